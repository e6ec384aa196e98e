// Private rooms over the web road against the fake server's HTTP side: documents whole
// with their nested members, what the reply writes into the record, statuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dm/dm_chatroom_private.h"
#include "dm/dm_server_cfg.h"
#include "dm_family_calls.h"

namespace {

using kv::test::arg;
using kv::test::DmAnswer;
using Args = std::vector<std::string>;

Args room_args(const t_dm_chatroom_info* r) {
  if (r == nullptr) return {"room=<null>"};
  Args out{arg("room_id", r->room_id),           arg("room_name", r->room_name),
           arg("croomtype", r->croomtype),       arg("memberMax", r->memberMax),
           arg("talkDuration", r->talkDuration), arg("queueMax", r->queueMax),
           arg("photo_len", r->photo_len),       arg("count", r->member_count)};
  for (int i = 0; r->chatroom_members != nullptr && i < r->member_count; ++i) {
    out.insert(out.end(), {arg("vexo_id", r->chatroom_members[i].vexo_id),
                           arg("user_name", r->chatroom_members[i].user_name),
                           arg("photoid", r->chatroom_members[i].photoid)});
  }
  return out;
}

class PrivateRooms : public kv::test::DmService {
 protected:
  PrivateRooms() : DmService(kv::test::DmFakeServer::Mode::http) {}
  void SetUp() override {
    DmService::SetUp();
    t_dm_callbacks t{};
    using E = t_dm_error_code;
    t.On_ChatRoomPrivateCreate = [](E e, t_dm_chatroom_info* r) {
      kv::test::record_call(63, e, room_args(r));
    };
    t.On_ChatRoomPrivateUpdate = [](E e, t_dm_chatroom_info* r) {
      kv::test::record_call(64, e, room_args(r));
    };
    t.On_ChatRoomPrivateMember = [](E e, t_dm_chatroom_info* r) {
      kv::test::record_call(65, e, room_args(r));
    };
    t.On_ChatRoomPrivateSetting = [](E e, t_dm_chatroom_info* r) {
      kv::test::record_call(66, e, room_args(r));
    };
    dm_register_callbacks(t);
    kv::dm::server_cfg_store(kv::dm::ServerField::dm_web, server_.url().c_str());
    kv::test::slot_calls().clear();
  }
  kv::test::SlotCall round(const DmAnswer& answer, void (*submit)()) {
    kv::test::slot_calls().clear();
    server_.set_script([answer](const kv::test::DmRequest&) { return answer; });
    submit();
    EXPECT_TRUE(kv::test::slot_calls().wait(1));
    EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
    const auto calls = kv::test::slot_calls().calls();
    return calls.empty() ? kv::test::SlotCall{} : calls.back();
  }

  // The caller's record, released right after each submit.
  static t_dm_chatroom_info* caller_room(int members, bool picture) {
    static t_dm_chatroom_member list[2];
    static unsigned char bytes[3] = {1, 2, 3};
    static t_dm_chatroom_info room;
    room = {};
    std::strcpy(room.room_id, "rid");
    std::memset(room.room_name, 'n', sizeof room.room_name);  // fills its field, unterminated
    std::strcpy(room.room_desc, "d&<\xE4\xB8\xAD>");
    std::strcpy(room.code, "c0de");
    room.memberMax = 20;
    room.talkDuration = 60;
    room.queueMax = 3;
    room.op_type = 2;
    list[0] = {1, const_cast<char*>("m1"), const_cast<char*>("N1"), const_cast<char*>("p"), 1};
    list[1] = {2, const_cast<char*>("m&2"), nullptr, nullptr, 0};
    room.member_count = members;
    room.chatroom_members = members > 0 ? list : nullptr;
    room.photo_data = picture ? bytes : nullptr;
    room.photo_len = picture ? 3 : 0;
    return &room;
  }
};

const std::string kAccount =
    std::string("mc=1;vexoid=") + kv::test::kUser + ";password=" + kv::test::kPassword;
const std::string kName(59, 'n');

TEST_F(PrivateRooms, DocumentsWholeAndTheReplyInTheRecord) {
  struct Case {
    const char* name;
    void (*submit)();
    const char* code;
    std::string tree;
    int slot;
  };
  const Case cases[] = {
      {"create with two members and a picture",
       [] { dm_ChatRoomPrivate_Create(caller_room(2, true)); }, "0301",
       kAccount + ";croomname=" + kName +
           ";display=d&<\xE4\xB8\xAD>;membernumber=20;talkduration=60;countinqueue=3;code=c0de;"
           "photo=AQID;members_num=2;members{member{memberid=m1;membertype=1};"
           "member{memberid=m&2;membertype=2}}",
       63},
      {"create without members or picture",
       [] { dm_ChatRoomPrivate_Create(caller_room(0, false)); }, "0301",
       kAccount + ";croomname=" + kName +
           ";display=d&<\xE4\xB8\xAD>;membernumber=20;talkduration=60;countinqueue=3;code=c0de;"
           "members_num=0",
       63},
      {"a negative member count", [] { dm_ChatRoomPrivate_Member(caller_room(-2, false)); }, "0303",
       kAccount + ";croomid=rid;op_type=2;members_num=0", 65},
      {"update", [] { dm_ChatRoomPrivate_Update(caller_room(1, true)); }, "0302",
       kAccount + ";croomid=rid;croomname=" + kName +
           ";display=d&<\xE4\xB8\xAD>;membernumber=20;talkduration=60;countinqueue=3;photo=AQID",
       64},
      {"setting", [] { dm_ChatRoomPrivate_Setting_Get("0123456789ab"); }, "0304",
       kAccount + ";croomid=012345678", 66},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = round(DmAnswer::response("0200", "<Response/>"), c.submit);
    EXPECT_EQ(got.slot, c.slot);
    EXPECT_EQ(got.error.code, 0);
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().code, c.code);
    EXPECT_EQ(requests.back().tree, c.tree);
  }

  const auto created =
      round(DmAnswer::response("0200",
                               "<Response><croomtype>4</croomtype><croomid>abcdefghijkl</croomid>"
                               "<membernumber>30</membernumber><info>x</info></Response>"),
            [] { dm_ChatRoomPrivate_Create(caller_room(2, true)); });
  EXPECT_EQ(
      created.args,
      (Args{arg("room_id", "abcdefghi"), arg("room_name", kName.c_str()), arg("croomtype", 4),
            arg("memberMax", 30), arg("talkDuration", 60), arg("queueMax", 3), arg("photo_len", 3),
            arg("count", 2), arg("vexo_id", "m1"), arg("user_name", "N1"), arg("photoid", nullptr),
            arg("vexo_id", "m&2"), arg("user_name", nullptr), arg("photoid", nullptr)}));
  const auto setting =
      round(DmAnswer::response("0200",
                               "<Response><membernumber>20</membernumber><talkduration>60"
                               "</talkduration><countinqueue>3</countinqueue></Response>"),
            [] { dm_ChatRoomPrivate_Setting_Get("r"); });
  EXPECT_EQ(setting.args, (Args{arg("room_id", "r"), arg("room_name", ""), arg("croomtype", 0),
                                arg("memberMax", 20), arg("talkDuration", 60), arg("queueMax", 3),
                                arg("photo_len", 0), arg("count", 0)}));
}

TEST_F(PrivateRooms, AStatusBecomesTheCodeAndTheRecordStaysAsSent) {
  const auto got = round(DmAnswer::response("0445", "<Response><croomid>x</croomid></Response>"),
                         [] { dm_ChatRoomPrivate_Create(caller_room(0, false)); });
  EXPECT_EQ(got.error.code, 445);
  EXPECT_EQ(got.args, (Args{arg("room_id", "rid"), arg("room_name", kName.c_str()),
                            arg("croomtype", 0), arg("memberMax", 20), arg("talkDuration", 60),
                            arg("queueMax", 3), arg("photo_len", 0), arg("count", 0)}));
}

TEST_F(PrivateRooms, WithoutTheAccountNothingIsSent) {
  dm_set_account("", "");
  dm_ChatRoomPrivate_Create(caller_room(2, true));
  dm_ChatRoomPrivate_Setting_Get("r");
  dm_ChatRoomPrivate_Create(nullptr);
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(server_.connections(), 0);
  EXPECT_EQ(dm_Util_ChatRoomPrivateCopy(nullptr), nullptr);
  dm_Util_ChatRoomPrivateFree(nullptr);
  EXPECT_EQ(dm_Util_ChatRoomPrivateXmlBuild(DM_OT_ChatRoom_Exit, caller_room(0, false)), "");
}

}  // namespace
