// Chat-room requests against the fake data-management server: every document compared
// whole, replies field by field, the status rules of each kind, and the list rules.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "dm/dm_chatroom.h"
#include "dm_family_calls.h"

namespace {

using kv::test::arg;
using kv::test::DmAnswer;
using Args = std::vector<std::string>;

const char kRoom[] = "r&<\xE4\xB8\xAD>";
const char kText[] = "t & <b>\xE4\xB8\xAD</b>";

Args list_args(const t_dm_chatroom_list* l) {
  if (l == nullptr) return {"list=<null>"};
  Args out{arg("version", l->version), arg("count", l->count), arg("title", l->title)};
  if (l->rooms == nullptr) out.push_back("rooms=<null>");
  for (int i = 0; l->rooms != nullptr && i < l->count; ++i) {
    const t_dm_chatroom& r = l->rooms[i];
    std::string photo = "photo=";
    for (int b = 0; r.photo_data != nullptr && b < r.photo_len; ++b) {
      photo += std::to_string(r.photo_data[b]) + ",";
    }
    out.insert(out.end(), {arg("croomid", r.croomid), arg("croomname", r.croomname),
                           arg("croomdisplay", r.croomdisplay), arg("croomtype", r.croomtype),
                           photo, arg("croomcount", r.croomcount), arg("notice", r.notice)});
  }
  return out;
}

Args tree_args(const t_dm_chatroom_tree* t) {
  if (t == nullptr) return {"tree=<null>"};
  Args out{arg("version", t->version), arg("count", t->count)};
  for (int i = 0; t->groups != nullptr && i < t->count; ++i) {
    const Args group = list_args(&t->groups[i]);
    out.insert(out.end(), group.begin(), group.end());
  }
  return out;
}

Args info_args(const t_dm_chatroom_info* info) {
  if (info == nullptr) return {"info=<null>"};
  Args out{arg("version", info->version), arg("croomtype", info->croomtype),
           arg("room_id", info->room_id), arg("count", info->member_count)};
  for (int i = 0; info->chatroom_members != nullptr && i < info->member_count; ++i) {
    const t_dm_chatroom_member& m = info->chatroom_members[i];
    out.insert(out.end(),
               {arg("cusertype", m.cusertype), arg("vexo_id", m.vexo_id),
                arg("user_name", m.user_name), arg("photoid", m.photoid), arg("sex", m.sex)});
  }
  return out;
}

t_dm_callbacks room_callbacks() {
  using E = t_dm_error_code;
  using kv::test::record_call;
  t_dm_callbacks t = kv::test::family_callbacks();
  t.On_ChatRoomRecommendGet = [](E e, t_dm_chatroom_list* l) { record_call(45, e, list_args(l)); };
  t.On_ChatRoomSearch = [](E e, t_dm_chatroom_list* l) { record_call(51, e, list_args(l)); };
  t.On_ChatRoomTreeGet = [](E e, t_dm_chatroom_tree* tr) { record_call(47, e, tree_args(tr)); };
  t.On_ChatRoomMembersGet = [](E e, t_dm_chatroom_info* i) { record_call(58, e, info_args(i)); };
  t.On_ChatRoomRecommendAllow = [](E e, int s) { record_call(46, e, {arg("status", s)}); };
  t.On_ChatRoomSubscript = [](E e, const char* r, int s) {
    record_call(52, e, {arg("room", r), arg("subscribed", s)});
  };
  t.On_ChatRoomApply = [](E e, const char* r) { record_call(53, e, {arg("room", r)}); };
  t.On_ChatRoomExit = [](E e, const char* r) { record_call(54, e, {arg("room", r)}); };
  t.On_ChatRoomConfirm = [](E e, const char* r) { record_call(55, e, {arg("room", r)}); };
  t.On_ChatRoomModify = [](E e, const char* r) { record_call(56, e, {arg("room", r)}); };
  return t;
}

class ChatRooms : public kv::test::TwoServers {
 protected:
  void SetUp() override {
    TwoServers::SetUp();
    dm_register_callbacks(room_callbacks());
  }
  void reset(int server_port) {
    restart(server_.port(), server_port);
    dm_register_callbacks(room_callbacks());
  }
  // The reply to one submit, and what its slot received.
  template <class Submit>
  kv::test::SlotCall round(const DmAnswer& answer, Submit submit) {
    reset(dm_server_.port());
    answer_both(answer);
    EXPECT_NE(submit(), 0);
    const auto got = calls(1);
    return got.empty() ? kv::test::SlotCall{} : got.back();
  }
};

TEST_F(ChatRooms, EveryDocumentWhole) {
  const std::string account =
      std::string("vexoid=") + kv::test::kUser + ";password=" + kv::test::kPassword;
  const std::string room = std::string("croomid=") + kRoom;
  struct Case {
    int (*submit)();
    const char* code;
    std::string tree;
    int slot;
    Args args;
  };
  const Case cases[] = {
      {[] { return dm_ChatRooms_Recommend_Get(); }, "0078", "mc=1;" + account, 45, {"list=<null>"}},
      {[] { return dm_ChatRooms_Recommend_Allow(-3); },
       "0081",
       "mc=1;" + account + ";status=-3",
       46,
       {arg("status", -3)}},
      {[] { return dm_ChatRooms_List_Get(); }, "0079", "mc=1;" + account, 47, {"tree=<null>"}},
      {[] { return dmChatRoomMemberGet(kRoom, 1234); },
       "0271",
       account + ";" + room + ";version=1234;mc=1",
       58,
       {"info=<null>"}},
      {[] { return dmChatRoomSearch(kText, 3, 20, 10, -1); },
       "0044",
       account + ";keyword=" + kText + ";sort=3;begrecordnum=20;offrecordnum=10;flag=-1;mc=1",
       51,
       {"list=<null>"}},
      {[] { return dmChatRoomSubscript(kRoom, 1); },
       "0045",
       "mc=1;" + account + ";" + room + ";flag=1",
       52,
       {arg("room", kRoom), arg("subscribed", 1)}},
      {[] { return dmChatRoomSubscript(kRoom, 5); },
       "0045",
       "mc=1;" + account + ";" + room + ";flag=2",
       52,
       {arg("room", kRoom), arg("subscribed", 0)}},
      {[] { return dmChatRoomApply(kRoom, kText); },
       "0041",
       "mc=1;" + account + ";" + room + ";content=" + kText,
       53,
       {arg("room", kRoom)}},
      {[] { return dmChatRoomExit(kRoom); },
       "0043",
       "mc=1;" + account + ";" + room,
       54,
       {arg("room", kRoom)}},
      {[] { return dmChatRoomConfrim(7, "m<&>", kRoom, kText); },
       "0042",
       "mc=1;" + account + ";result=7;confirmed_vexoid=m<&>;" + room + ";content=" + kText,
       55,
       {arg("room", kRoom)}},
      {[] { return dmChatRoomModify(9, "m2", kRoom); },
       "0046",
       "mc=1;" + account + ";flag=9;confirmed_vexoid=m2;" + room,
       56,
       {arg("room", kRoom)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A reply that no reader can take: refused results arrive without data.
    const kv::test::SlotCall got = round(DmAnswer::response("0200", "<Other/>"), c.submit);
    EXPECT_EQ(got.slot, c.slot);
    EXPECT_EQ(got.error.code, 0);
    EXPECT_EQ(got.args, c.args);
    const auto requests = dm_server_.requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(&c - cases) + 1);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(requests.back().code, c.code);
    EXPECT_EQ(requests.back().tree, c.tree);
  }
}

TEST_F(ChatRooms, StatusRulesOfEachKind) {
  const std::string listed =
      "<record_num>1</record_num><chatrooms><c><croomid>a</croomid></c></chatrooms>";
  const Args one_room{arg("version", 0),         arg("count", 1),
                      arg("title", nullptr),     arg("croomid", "a"),
                      arg("croomname", nullptr), arg("croomdisplay", nullptr),
                      arg("croomtype", nullptr), "photo=",
                      arg("croomcount", 0),      arg("notice", 0)};
  struct Case {
    const char* name;
    DmAnswer answer;
    int (*submit)();
    int code;
    const char* text;
    Args args;
  };
  const Case cases[] = {
      {"recommend 431 with info",
       DmAnswer::response("0431",
                          "<Response><info>full &amp; more</info>" + listed + "</Response>"),
       [] { return dm_ChatRooms_Recommend_Get(); }, 1, "full & more", one_room},
      {"recommend 431 without info",
       DmAnswer::response("0431", "<Response>" + listed + "</Response>"),
       [] { return dm_ChatRooms_Recommend_Get(); }, 0, nullptr, one_room},
      {"recommend 200 ignores info",
       DmAnswer::response("0200", "<Response><info>x</info>" + listed + "</Response>"),
       [] { return dm_ChatRooms_Recommend_Get(); }, 0, nullptr, one_room},
      {"search 12-byte reply",
       DmAnswer::bytes(kv::test::Bytes(12, '0')),
       [] { return dmChatRoomSearch("k", 0, 0, 0, 0); },
       1,
       kDmNetworkFailText,
       {"list=<null>"}},
      {"tree cut-off reply",
       DmAnswer::response("0200", std::string("<Response><version>3</ver")),
       [] { return dm_ChatRooms_List_Get(); },
       1,
       kDmNetworkFailText,
       {"tree=<null>"}},
      {"modify 500 without info",
       DmAnswer::response("0500", "<Response/>"),
       [] { return dmChatRoomModify(1, "m", "r"); },
       0,
       nullptr,
       {arg("room", "r")}},
      {"modify 500 with info",
       DmAnswer::response("0500", "<Response><info>no</info></Response>"),
       [] { return dmChatRoomModify(1, "m", "r"); },
       1,
       "no",
       {arg("room", "r")}},
      {"apply 500",
       DmAnswer::response("0500", "<Response><info>no</info></Response>"),
       [] { return dmChatRoomApply("r", "c"); },
       500,
       nullptr,
       {arg("room", "r")}},
      {"allow 431",
       DmAnswer::response("0431", "<Response/>"),
       [] { return dm_ChatRooms_Recommend_Allow(2); },
       431,
       nullptr,
       {arg("status", 2)}},
      {"members 500",
       DmAnswer::response("0500", "<Response><version>1</version></Response>"),
       [] { return dmChatRoomMemberGet("r", 1); },
       1,
       nullptr,
       {"info=<null>"}},
      {"members, the server closing at once",
       DmAnswer::of(DmAnswer::Kind::close),
       [] { return dmChatRoomMemberGet("r", 1); },
       1,
       nullptr,
       {"info=<null>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kv::test::SlotCall got = round(c.answer, c.submit);
    EXPECT_EQ(got.error.code, c.code);
    EXPECT_EQ(got.error.text.has_value(), c.text != nullptr);
    if (c.text != nullptr && got.error.text) {
      EXPECT_EQ(*got.error.text, c.text);
    }
    EXPECT_EQ(got.args, c.args);
  }
  // A refused port: the transport's code 1, and the slot still called without data.
  kv::test::RefusedPort refused;
  reset(refused.port());
  EXPECT_GT(dm_ChatRooms_Recommend_Get(), 0);
  const auto got = calls(1);
  ASSERT_EQ(kv::test::slots_of(got), std::vector<int>{45});
  EXPECT_EQ(got[0].error.code, 1);
  EXPECT_EQ(got[0].args, Args{"list=<null>"});
}

TEST_F(ChatRooms, RepliesFieldByFieldAndTheListRules) {
  struct Case {
    const char* name;
    int (*submit)();
    std::string reply;
    Args args;
  };
  const Case cases[] = {
      {"a room in full, 2 of 3",
       [] { return dmChatRoomSearch("k", 0, 0, 0, 0); },
       "<version>4</version><retrecordnum>2</retrecordnum><chatrooms><x><croomid>i&amp;1</croomid>"
       "<croomname>n\xE4\xB8\xAD</croomname><croomdisplay>d</croomdisplay><croomtype>t</croomtype>"
       "<croomphoto>AQID</croomphoto><croomcount>12</croomcount><notice>3</notice></x><y/><z>"
       "<croomid>no</croomid></z></chatrooms>",
       {arg("version", 4), arg("count", 2), arg("title", nullptr), arg("croomid", "i&1"),
        arg("croomname", "n\xE4\xB8\xAD"), arg("croomdisplay", "d"), arg("croomtype", "t"),
        "photo=1,2,3,", arg("croomcount", 12), arg("notice", 3), arg("croomid", nullptr),
        arg("croomname", nullptr), arg("croomdisplay", nullptr), arg("croomtype", nullptr),
        "photo=", arg("croomcount", 0), arg("notice", 0)}},
      {"a picture that is not Base64 is left out",
       [] { return dm_ChatRooms_Recommend_Get(); },
       "<record_num>1</record_num><chatrooms><x><croomphoto>AQ!D</croomphoto></x></chatrooms>",
       {arg("version", 0), arg("count", 1), arg("title", nullptr), arg("croomid", nullptr),
        arg("croomname", nullptr), arg("croomdisplay", nullptr), arg("croomtype", nullptr),
        "photo=", arg("croomcount", 0), arg("notice", 0)}},
      {"rooms before their count",
       [] { return dm_ChatRooms_Recommend_Get(); },
       "<chatrooms><x/></chatrooms><record_num>1</record_num>",
       {arg("version", 0), arg("count", 1), arg("title", nullptr), "rooms=<null>"}},
      {"a negative and a huge count",
       [] { return dm_ChatRooms_Recommend_Get(); },
       "<record_num>-4</record_num><chatrooms><x/></chatrooms><retrecordnum>99999999999"
       "</retrecordnum><chatrooms><x><croomid>h</croomid></x></chatrooms>",
       {arg("version", 0), arg("count", 1), arg("title", nullptr), arg("croomid", "h"),
        arg("croomname", nullptr), arg("croomdisplay", nullptr), arg("croomtype", nullptr),
        "photo=", arg("croomcount", 0), arg("notice", 0)}},
      {"tree children not named list take their place",
       [] { return dm_ChatRooms_List_Get(); },
       "<version>8</version><list_num>3</list_num><lists><other><title>skip</title></other>"
       "<list><title>T</title><record_num>1</record_num><chatrooms><c><croomid>c1</croomid></c>"
       "</chatrooms></list><list><title>U</title></list><list><title>beyond</title></list>"
       "</lists>",
       {arg("version", 8),         arg("count", 3),
        arg("version", 0),         arg("count", 0),
        arg("title", nullptr),     "rooms=<null>",
        arg("version", 0),         arg("count", 1),
        arg("title", "T"),         arg("croomid", "c1"),
        arg("croomname", nullptr), arg("croomdisplay", nullptr),
        arg("croomtype", nullptr), "photo=",
        arg("croomcount", 0),      arg("notice", 0),
        arg("version", 0),         arg("count", 0),
        arg("title", "U"),         "rooms=<null>"}},
      {"members in full, 1 of 2, the room id the request's",
       [] { return dmChatRoomMemberGet("0123456789abc", 0); },
       "<version>5</version><croomtype>2</croomtype><cmembercount>2</cmembercount><userlist><u>"
       "<vexoid>v</vexoid><display>d&lt;</display><cusertype>3</cusertype><photo>p</photo>"
       "<sex>2x</sex></u></userlist><croomid>not this</croomid>",
       {arg("version", 5), arg("croomtype", 2), arg("room_id", "0123456789"), arg("count", 1),
        arg("cusertype", 3), arg("vexo_id", "v"), arg("user_name", "d<"), arg("photoid", "p"),
        arg("sex", 2)}},
      {"member sex other than 1 or 2",
       [] { return dmChatRoomMemberGet("r", 0); },
       "<cmembercount>2</cmembercount><userlist><u><sex>7</sex></u><u><sex>1</sex></u></userlist>",
       {arg("version", 0), arg("croomtype", 0), arg("room_id", "r"), arg("count", 2),
        arg("cusertype", 0), arg("vexo_id", nullptr), arg("user_name", nullptr),
        arg("photoid", nullptr), arg("sex", 0), arg("cusertype", 0), arg("vexo_id", nullptr),
        arg("user_name", nullptr), arg("photoid", nullptr), arg("sex", 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kv::test::SlotCall got =
        round(DmAnswer::response("0200", "<Response>" + c.reply + "</Response>"), c.submit);
    EXPECT_EQ(got.error.code, 0);
    EXPECT_EQ(got.args, c.args);
  }
}

TEST_F(ChatRooms, WithoutTheAccountNothingIsSent) {
  dm_set_account("", "");
  EXPECT_EQ(dm_ChatRooms_Recommend_Get(), 0);
  EXPECT_EQ(dm_ChatRooms_List_Get(), 0);
  EXPECT_EQ(dmChatRoomMemberGet("r", 0), 0);
  EXPECT_EQ(dmChatRoomSearch("k", 0, 0, 0, 0), -1);
  EXPECT_EQ(dmChatRoomSubscript("r", 1), 0);
  EXPECT_EQ(dmChatRoomModify(1, "m", "r"), 0);
  dm_set_account(kv::test::kUser, kv::test::kPassword);
  EXPECT_EQ(dmChatRoomSearch(nullptr, 0, 0, 0, 0), -1);
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(server_.connections() + dm_server_.connections(), 0);
  dm_Util_ChatRoomListFree(nullptr);
  dm_Util_ChatRoomTreeFree(nullptr);
  dm_Util_ChatRoomsInfoFree(nullptr);
  dm_Util_ChatRoomArrayFree(nullptr, 3);
  EXPECT_EQ(dm_Util_ChatRoomsChangeXmlBuild(DM_OT_ChatRoom_Search, nullptr), "");
}

}  // namespace
