// Notices "0093" and the location report "0203" against a fake server: the request as
// the server sees it, the reply field by field, every status, the list's edge cases.
#include <gtest/gtest.h>

#include <string>

#include "dm/dm_notice.h"
#include "dm_family_calls.h"

namespace {

using kv::test::arg;
using kv::test::dm_response;
using kv::test::DmAnswer;
using Elements = std::vector<std::pair<std::string, std::string>>;
using Args = std::vector<std::string>;

const Elements kEnvelope = {
    {"mc", "1"}, {"vexoid", kv::test::kUser}, {"password", kv::test::kPassword}};

class Notices : public kv::test::TwoServers {};

TEST_F(Notices, RequestsCarryTheAccountAndTheReplyFillsTheSlots) {
  dm_server_.set_script([](const kv::test::DmRequest& r) {
    if (r.code == "0203") return DmAnswer::response("0200", dm_response({{"interval", "300"}}));
    return DmAnswer::response(
        "0200",
        "<Response><info>ignored</info><noticecount>2</noticecount><noticelist>"
        "<notice><content>c&amp;1</content><cdate>d1</cdate><x/></notice>"
        "<notice><cdate>d\xE4\xB8\xAD</cdate></notice></noticelist></Response>");
  });
  EXPECT_GT(dm_notice_get(), 0);
  auto calls = this->calls(1);
  ASSERT_EQ(kv::test::slots_of(calls), std::vector<int>{43});
  EXPECT_EQ(calls[0].error.code, 0);
  EXPECT_EQ(calls[0].args, (Args{arg("count", 2), arg("content", "c&1"), arg("cdate", "d1"),
                                 arg("content", nullptr), arg("cdate", "d\xE4\xB8\xAD")}));

  kv::test::slot_calls().clear();
  EXPECT_GT(dm_Location_Report(99, "31.2&<", "\xE4\xB8\xAD"), 0);
  calls = this->calls(1);
  EXPECT_EQ(calls[0].args, Args{arg("period", 300)});
  kv::test::slot_calls().clear();
  EXPECT_GT(dm_Location_Report(0, "1.5", nullptr), 0);
  this->calls(1);

  const auto requests = dm_server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(requests[0].code, "0093");
  EXPECT_EQ(requests[0].children, kEnvelope);
  EXPECT_EQ(requests[1].code, "0203");
  Elements location = kEnvelope;
  location.insert(location.end(), {{"x", "31.2&<"}, {"y", "\xE4\xB8\xAD"}});
  EXPECT_EQ(requests[1].children, location);
  location = kEnvelope;
  location.insert(location.end(), {{"x", "1.5"}, {"y", ""}});
  EXPECT_EQ(requests[2].children, location);
}

TEST_F(Notices, ListsAreReadAsFarAsTheyCame) {
  const kv::test::ReplyCase cases[] = {
      {"count 2 of 3",
       "<noticecount>2</noticecount><noticelist><notice><content>a</content>"
       "</notice><notice><content>b</content></notice><notice><content>c"
       "</content></notice></noticelist>",
       {arg("count", 2), arg("content", "a"), arg("cdate", nullptr), arg("content", "b"),
        arg("cdate", nullptr)}},
      {"noticecount 0 with notices",
       "<noticecount>0</noticecount><noticelist><notice/></noticelist>",
       {arg("count", 0), "notices=<null>"}},
      {"a list before its count",
       "<noticelist><notice/></noticelist><noticecount>3</noticecount>",
       {arg("count", 3), "notices=<null>"}},
      {"a negative count",
       "<noticecount>-2</noticecount><noticelist><notice/></noticelist>",
       {arg("count", 0), "notices=<null>"}},
      {"a huge count",
       "<noticecount>2147483647</noticecount><noticelist><notice><content>a"
       "</content></notice><other/></noticelist>",
       {arg("count", 1), arg("content", "a"), arg("cdate", nullptr)}},
      {"a repeated count after the list",
       "<noticecount>1</noticecount><noticelist><notice>"
       "<content>a</content></notice></noticelist>"
       "<noticecount>50</noticecount>",
       {arg("count", 1), arg("content", "a"), arg("cdate", nullptr)}},
  };
  expect_replies(cases, {43}, [] { return dm_notice_get(); });

  // Another root is success with nothing read.
  restart();
  answer_both(DmAnswer::response("0200", "<Other><noticecount>1</noticecount></Other>"));
  EXPECT_GT(dm_notice_get(), 0);
  const auto calls = this->calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].error.code, 0);
  EXPECT_EQ(calls[0].args, (Args{arg("count", 0), "notices=<null>"}));
}

TEST_F(Notices, EveryStatusReachesTheSlot) {
  struct Want {
    int code;
    bool text;
  };
  // 200, 431, "0000", 12 bytes, a cut-off document, a refused port.
  const Want notice[] = {{0, false}, {1, false}, {1, false}, {1, true}, {1, true}, {1, false}};
  const Want location[] = {{0, false}, {431, false}, {1, false}, {1, true}, {1, true}, {1, false}};
  const auto answers = kv::test::matrix_answers(
      "<Response><noticecount>1</noticecount><noticelist><notice><content>x</content></notice>"
      "</noticelist><interval>60</interval></Response>");
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(answers[i].name);
    for (const bool is_location : {false, true}) {
      const auto calls = answer_and_submit(answers[i], false, 1, [&] {
        return is_location ? dm_Location_Report(0, "1", "2") : dm_notice_get();
      });
      ASSERT_EQ(kv::test::slots_of(calls), std::vector<int>{is_location ? 67 : 43});
      const Want want = is_location ? location[i] : notice[i];
      EXPECT_EQ(calls[0].error.code, want.code);
      EXPECT_EQ(calls[0].error.text.has_value(), want.text);
      const Args empty =
          is_location ? Args{arg("period", 0)} : Args{arg("count", 0), "notices=<null>"};
      const Args full = is_location
                            ? Args{arg("period", 60)}
                            : Args{arg("count", 1), arg("content", "x"), arg("cdate", nullptr)};
      EXPECT_EQ(calls[0].args, want.code != 0 ? empty : full);
    }
  }
}

TEST_F(Notices, WithoutTheAccountNothingIsSent) {
  dm_init("127.0.0.1", server_.port());
  EXPECT_EQ(dm_notice_get(), 0);
  EXPECT_EQ(dm_Location_Report(0, "1", "2"), -1);
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(server_.connections() + dm_server_.connections(), 0);
}

}  // namespace
