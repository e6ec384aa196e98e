// The version check "0030" against a fake centre and server: the request as the server
// sees it, the reply field by field, every status, and the record copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dm/dm_version.h"
#include "dm_family_calls.h"

namespace {

using kv::test::arg;
using kv::test::dm_response;
using kv::test::DmAnswer;
using Elements = std::vector<std::pair<std::string, std::string>>;
using Args = std::vector<std::string>;

t_dm_version client() {
  t_dm_version v{};
  std::strcpy(v.vexoid, "1000&7");
  std::strcpy(v.platform, "win<32>");
  std::strcpy(v.type, "\xE4\xB8\xAD\xE6\x96\x87");
  std::strcpy(v.version, "2.1.0");
  return v;
}

class VersionCheck : public kv::test::TwoServers {};

TEST_F(VersionCheck, RequestGoesToTheServerWithoutAnAccountAndTheReplyFillsTheRecord) {
  answer_both(DmAnswer::response("0200", dm_response({{"flag", "2"},
                                                      {"url", "http://u/?a=1&b=<2>"},
                                                      {"version", "3.0"},
                                                      {"other", "x"},
                                                      {"desc", "\xE6\x96\xB0 & more"}})));
  dm_init("127.0.0.1", server_.port());  // forgets the account
  dm_register_callbacks(kv::test::family_callbacks());
  dm_set_server("127.0.0.1", dm_server_.port());
  const t_dm_version record = client();
  EXPECT_GT(dm_version_check(&record), 0);
  const auto calls = this->calls(1);

  ASSERT_EQ(dm_server_.requests().size(), 1u);
  EXPECT_TRUE(server_.requests().empty()) << "the centre got it";
  const kv::test::DmRequest request = dm_server_.requests().front();
  EXPECT_EQ(request.code, "0030");
  EXPECT_TRUE(request.well_formed) << request.document;
  EXPECT_EQ(request.children, (Elements{{"mc", "1"},
                                        {"vexoid", "1000&7"},
                                        {"platform", "win<32>"},
                                        {"type", "\xE4\xB8\xAD\xE6\x96\x87"},
                                        {"version", "2.1.0"}}));

  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].slot, 42);
  EXPECT_EQ(calls[0].error.code, 0);
  EXPECT_FALSE(calls[0].error.text);
  EXPECT_EQ(calls[0].args, (Args{arg("vexoid", "1000&7"), arg("platform", "win<32>"),
                                 arg("type", "\xE4\xB8\xAD\xE6\x96\x87"), arg("version", "3.0"),
                                 arg("url", "http://u/?a=1&b=<2>"), arg("flag", 2),
                                 arg("desc", "\xE6\x96\xB0 & more")}));
}

TEST_F(VersionCheck, EmptyFieldsAreSentAsEmptyElements) {
  const t_dm_version empty{};
  EXPECT_GT(dm_version_check(&empty), 0);
  calls(1);
  ASSERT_EQ(dm_server_.requests().size(), 1u);
  EXPECT_EQ(
      dm_server_.requests().front().children,
      (Elements{{"mc", "1"}, {"vexoid", ""}, {"platform", ""}, {"type", ""}, {"version", ""}}));
  EXPECT_EQ(dm_version_check(nullptr), 0);
}

TEST_F(VersionCheck, RepliesAreReadAsTheRecordAllows) {
  const std::string forty(40, '9');
  struct Case {
    const char* name;
    Elements reply;
    const char* version;
    const char* url;
    int flag;
  };
  const Case cases[] = {
      {"an empty flag keeps 0", {{"flag", ""}, {"url", "u"}}, "2.1.0", "u", 0},
      {"a flag of 2", {{"flag", "2"}}, "2.1.0", "", 2},
      {"no url: empty url, the client's own version", {{"desc", "d"}}, "2.1.0", "", 0},
      {"a long version is cut to 31",
       {{"version", forty}},
       "9999999999999999999999999999999",
       "",
       0},
      {"a repeated element replaces the earlier", {{"url", "a"}, {"url", "b"}}, "2.1.0", "b", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    answer_both(DmAnswer::response("0200", dm_response(c.reply)));
    const t_dm_version record = client();
    EXPECT_GT(dm_version_check(&record), 0);
    const auto calls = this->calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[3], arg("version", c.version));
    EXPECT_EQ(calls[0].args[4], arg("url", c.url));
    EXPECT_EQ(calls[0].args[5], arg("flag", c.flag));
  }
}

TEST_F(VersionCheck, EveryStatusReachesSlot42) {
  const std::string full =
      dm_response({{"flag", "1"}, {"url", "http://new"}, {"version", "3.0"}, {"desc", "d"}});
  struct Want {
    int code;
    bool text;
  };
  const Want wants[] = {{0, false}, {1, false}, {1, false}, {1, true}, {1, true}, {1, false}};
  const auto answers = kv::test::matrix_answers(full);
  ASSERT_EQ(std::size(wants), answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(answers[i].name);
    const t_dm_version record = client();
    const auto calls =
        answer_and_submit(answers[i], false, 1, [&] { return dm_version_check(&record); });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].slot, 42);
    EXPECT_EQ(calls[0].error.code, wants[i].code);
    EXPECT_EQ(calls[0].error.text.has_value(), wants[i].text);
    if (wants[i].text) {
      EXPECT_EQ(*calls[0].error.text, kDmNetworkFailText);
    }
    if (wants[i].code != 0) {
      EXPECT_EQ(calls[0].args[3], arg("version", "2.1.0")) << "what was sent";
      EXPECT_EQ(calls[0].args[4], arg("url", ""));
      EXPECT_EQ(calls[0].args[5], arg("flag", 0));
    }
  }
}

TEST_F(VersionCheck, AServerGivenByNameIsResolved) {
  dm_set_server("localhost", dm_server_.port());
  answer_both(DmAnswer::response("0200", dm_response({{"flag", "1"}})));
  const t_dm_version record = client();
  EXPECT_GT(dm_version_check(&record), 0);
  const auto calls = this->calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].error.code, 0);
  EXPECT_EQ(dm_server_.requests().size(), 1u);
}

TEST(VersionCopy, ReadsFixedFieldsWithinThemAndLeavesDescToTheCaller) {
  t_dm_version source{};
  std::memset(source.vexoid, 'v', sizeof source.vexoid);  // no terminator
  std::strcpy(source.platform, "p");
  std::strcpy(source.url, "http://x");
  source.flag = 5;
  char desc[] = "the caller's";
  source.desc = desc;
  t_dm_version* copy = dm_Util_VersionCopy(&source);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy->vexoid), std::string(31, 'v'));
  EXPECT_STREQ(copy->platform, "p");
  EXPECT_STREQ(copy->url, "http://x");
  EXPECT_EQ(copy->flag, 5);
  EXPECT_EQ(copy->desc, nullptr);
  dm_Util_VersionFree(copy);
  EXPECT_EQ(dm_Util_VersionCopy(nullptr), nullptr);
}

TEST(VersionDocument, OtherTypesGetAnEmptyRequest) {
  const t_dm_version record = client();
  const std::string other = dm_Util_VersionRequestXmlBuild(DM_OT_Notice_Get, &record);
  EXPECT_NE(other.find("<Request/>"), std::string::npos) << other;
  EXPECT_EQ(other.find("vexoid"), std::string::npos) << other;
}

}  // namespace
