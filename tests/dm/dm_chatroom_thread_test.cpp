// Notice boards "0094" and "0091" against a fake server: requests whole, the board field
// by field with the request's own room id, every status, and the board's list rules.
#include <gtest/gtest.h>

#include <string>

#include "dm/dm_chatroom_thread.h"
#include "dm_family_calls.h"

namespace {

using kv::test::arg;
using kv::test::DmAnswer;
using Elements = std::vector<std::pair<std::string, std::string>>;
using Args = std::vector<std::string>;

const char kRoom[] = "r&<\xE4\xB8\xAD>";

const char kBoard[] =
    "<Response><info>ignored</info><notice_count>2</notice_count><version>7</version><notices>"
    "<a><content>c&amp;1</content><cdate>d1</cdate><owner_id>o1</owner_id><owner_name>n1"
    "</owner_name><notice_type>3</notice_type></a><b><content>c2</content></b><c/></notices>"
    "<croomid>not this one</croomid></Response>";

class NoticeBoard : public kv::test::TwoServers {};

TEST_F(NoticeBoard, RequestsAndTheBoardFieldByField) {
  dm_server_.set_script([](const kv::test::DmRequest& r) {
    return DmAnswer::response("0200", r.code == "0094" ? kBoard : "<Response/>");
  });
  EXPECT_GT(dm_ChatRoomThreadGet(kRoom, -5), 0);
  auto calls = this->calls(1);
  ASSERT_EQ(kv::test::slots_of(calls), std::vector<int>{59});
  EXPECT_EQ(calls[0].error.code, 0);
  EXPECT_EQ(calls[0].args,
            (Args{arg("room", kRoom), arg("count", 2), arg("version", 7), arg("owner_vexoid", "o1"),
                  arg("owner_displayname", "n1"), arg("datetime", "d1"), arg("content", "c&1"),
                  arg("type", 3), arg("owner_vexoid", nullptr), arg("owner_displayname", nullptr),
                  arg("datetime", nullptr), arg("content", "c2"), arg("type", 0)}));
  kv::test::slot_calls().clear();
  EXPECT_GT(dm_ChatRoomThreadPut(kRoom, "post & <b>\xE4\xB8\xAD</b>"), 0);
  calls = this->calls(1);
  EXPECT_EQ(calls[0].slot, 60);
  EXPECT_EQ(calls[0].args, Args{arg("room", kRoom)});

  const auto requests = dm_server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(requests[0].code, "0094");
  EXPECT_EQ(requests[0].children, (Elements{{"mc", "1"},
                                            {"vexoid", kv::test::kUser},
                                            {"password", kv::test::kPassword},
                                            {"croomid", kRoom},
                                            {"version", "-5"}}));
  EXPECT_EQ(requests[1].code, "0091");
  EXPECT_EQ(requests[1].children, (Elements{{"mc", "1"},
                                            {"vexoid", kv::test::kUser},
                                            {"password", kv::test::kPassword},
                                            {"croomid", kRoom},
                                            {"content", "post & <b>\xE4\xB8\xAD</b>"}}));
}

TEST_F(NoticeBoard, TheBoardsListRules) {
  const kv::test::ReplyCase cases[] = {
      {"notices before their count",
       "<notices><a/></notices><notice_count>2</notice_count>",
       {arg("room", "r"), arg("count", 2), arg("version", 0), "notices=<null>"}},
      {"a negative count",
       "<notice_count>-1</notice_count><notices><a/></notices>",
       {arg("room", "r"), arg("count", 0), arg("version", 0), "notices=<null>"}},
      {"a huge count",
       "<notice_count>999999999999</notice_count><notices><a><content>x"
       "</content></a></notices>",
       {arg("room", "r"), arg("count", 1), arg("version", 0), arg("owner_vexoid", nullptr),
        arg("owner_displayname", nullptr), arg("datetime", nullptr), arg("content", "x"),
        arg("type", 0)}},
      {"a repeated board replaces the earlier",
       "<notice_count>1</notice_count><notices><a><content>x</content></a></notices>"
       "<notices><b><content>y</content></b></notices><version>2</version><version>4</version>",
       {arg("room", "r"), arg("count", 1), arg("version", 4), arg("owner_vexoid", nullptr),
        arg("owner_displayname", nullptr), arg("datetime", nullptr), arg("content", "y"),
        arg("type", 0)}},
  };
  expect_replies(cases, {59}, [] { return dm_ChatRoomThreadGet("r", 0); });
}

TEST_F(NoticeBoard, EveryStatusReachesTheSlotWithTheRoom) {
  struct Want {
    int code;
    bool text;
  };
  const Want wants[] = {{0, false}, {431, false}, {1, false}, {1, true}, {1, true}, {1, false}};
  const auto answers = kv::test::matrix_answers(kBoard);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(answers[i].name);
    for (const bool get : {true, false}) {
      const auto calls = answer_and_submit(answers[i], false, 1, [&] {
        return get ? dm_ChatRoomThreadGet(kRoom, 1) : dm_ChatRoomThreadPut(kRoom, "c");
      });
      ASSERT_EQ(kv::test::slots_of(calls), std::vector<int>{get ? 59 : 60});
      EXPECT_EQ(calls[0].error.code, wants[i].code);
      EXPECT_EQ(calls[0].error.text.has_value(), wants[i].text);
      EXPECT_EQ(calls[0].args[0], arg("room", kRoom));
      if (get && wants[i].code != 0) {
        EXPECT_EQ(calls[0].args,
                  (Args{arg("room", kRoom), arg("count", 0), arg("version", 0), "notices=<null>"}));
      }
    }
  }
}

TEST_F(NoticeBoard, WithoutTheAccountNothingIsSent) {
  dm_init("127.0.0.1", server_.port());
  EXPECT_EQ(dm_ChatRoomThreadGet("r", 0), 0);
  EXPECT_EQ(dm_ChatRoomThreadPut("r", "c"), 0);
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(server_.connections() + dm_server_.connections(), 0);
  EXPECT_EQ(dm_Util_ChatRoomThreadRequestXmlBuild(DM_OT_Notice_Get, nullptr), "");
  dm_Util_ChatRoomThreadsFree(nullptr, 3);
}

}  // namespace
