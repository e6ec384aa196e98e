// Offline messages "0209" against a fake server: the request, the list field by
// field with its type codes, every status, and the list's edge cases.
#include <gtest/gtest.h>

#include <string>

#include "dm/dm_message.h"
#include "dm_family_calls.h"

namespace {

using kv::test::arg;
using kv::test::DmAnswer;
using Args = std::vector<std::string>;

Args message(const char* vexoid, const char* displayname, const char* photo, int type,
             const char* sessioncode, const char* content, const char* date) {
  return {arg("vexoid", vexoid), arg("displayname", displayname), arg("photo", photo),
          arg("type", type),     arg("sessioncode", sessioncode), arg("content", content),
          arg("date", date)};
}

Args list_of(int count, std::initializer_list<Args> entries) {
  Args out{arg("count", count)};
  for (const Args& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

const Args kEmpty = message(nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr);

class Messages : public kv::test::TwoServers {};

TEST_F(Messages, RequestCarriesTheAccountAndTheListFillsTheSlot) {
  dm_server_.set_script([](const kv::test::DmRequest&) {
    return DmAnswer::response("0200",
                              "<Response><info>ignored</info><list><message><vexoid>v&amp;1</"
                              "vexoid><displayname>d"
                              "</displayname><photo>p</photo><type>PRESENT_SENT</"
                              "type><sessioncode>s</sessioncode>"
                              "<content>c\xE4\xB8\xAD</content><date>2026-01-01</"
                              "date><x>skipped</x></message>"
                              "<note/><message><type>NEWS_UPDATE</type></"
                              "message><message><type>news_update</type>"
                              "</message></list></Response>");
  });
  EXPECT_GT(dm_message_get(), 0);
  const auto calls = this->calls(1);
  ASSERT_EQ(kv::test::slots_of(calls), std::vector<int>{44});
  EXPECT_EQ(calls[0].error.code, 0);
  EXPECT_EQ(calls[0].args,
            list_of(4, {message("v&1", "d", "p", 1, "s", "c\xE4\xB8\xAD", "2026-01-01"),
                        message(nullptr, nullptr, nullptr, 10, nullptr, nullptr, nullptr), kEmpty,
                        kEmpty}));
  ASSERT_EQ(dm_server_.requests().size(), 1u);
  EXPECT_EQ(dm_server_.requests()[0].code, "0209");
  EXPECT_EQ(dm_server_.requests()[0].children,
            (std::vector<std::pair<std::string, std::string>>{
                {"mc", "1"}, {"vexoid", kv::test::kUser}, {"password", kv::test::kPassword}}));
}

TEST_F(Messages, ListsHoldOneEntryPerChild) {
  const kv::test::ReplyCase cases[] = {
      {"3 messages and one other give 4",
       "<list><message/><message/><other/><message><content>c</content></"
       "message></list>",
       list_of(4, {kEmpty, kEmpty, message(nullptr, nullptr, nullptr, 0, nullptr, "c", nullptr),
                   kEmpty})},
      {"no list", "<count>3</count>", Args{arg("count", 0), "messages=<null>"}},
      {"an empty list", "<list/>", Args{arg("count", 0), "messages=<null>"}},
      {"a repeated list replaces the earlier",
       "<list><message/><message/></list><list><message><date>d</date></"
       "message></list>",
       list_of(1, {message(nullptr, nullptr, nullptr, 0, nullptr, nullptr, "d")})},
  };
  expect_replies(cases, {44}, [] { return dm_message_get(); });
}

TEST_F(Messages, EveryStatusReachesTheSlot) {
  const bool text[] = {false, false, false, true, true, false};
  const auto answers = kv::test::matrix_answers(
      "<Response><list><message><content>c</content></"
      "message></list></Response>");
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(answers[i].name);
    const auto calls = answer_and_submit(answers[i], false, 1, [] { return dm_message_get(); });
    ASSERT_EQ(kv::test::slots_of(calls), std::vector<int>{44});
    EXPECT_EQ(calls[0].error.code, i == 0 ? 0 : 1);
    EXPECT_EQ(calls[0].error.text.has_value(), text[i]);
    const Args none{arg("count", 0), "messages=<null>"};
    const Args one = list_of(1, {message(nullptr, nullptr, nullptr, 0, nullptr, "c", nullptr)});
    EXPECT_EQ(calls[0].args, i == 0 ? one : none);
  }
}

TEST_F(Messages, WithoutTheAccountNothingIsSent) {
  dm_init("127.0.0.1", server_.port());
  EXPECT_EQ(dm_message_get(), 0);
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(server_.connections() + dm_server_.connections(), 0);
  dm_Util_MessageFree(nullptr, 4);
}

}  // namespace
