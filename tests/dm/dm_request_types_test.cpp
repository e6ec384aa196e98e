// The request-type table pinned row by row: code, destination, how a failed reply is
// judged, result slot and the family that runs it, each row written out from the
// request-type list and the families' own reply rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "dm/dm_chatroom.h"
#include "dm/dm_chatroom_private.h"
#include "dm/dm_chatroom_thread.h"
#include "dm/dm_contact.h"
#include "dm/dm_contact_prefer.h"
#include "dm/dm_gift.h"
#include "dm/dm_message.h"
#include "dm/dm_notice.h"
#include "dm/dm_request_types.h"
#include "dm/dm_resource.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_userinfo.h"
#include "dm/dm_version.h"

namespace {

using kv::dm::Destination;
using kv::dm::MissingReply;
using kv::dm::StatusPolicy;

struct Judging {
  bool judged;  // false: nothing on the request road reads the rule of this row
  StatusPolicy on_status;
  MissingReply on_missing;
};

// A status other than 200: code 1; code = the status; code = the status, then an "info"
// gives code 1 and its text; parsed anyway, an "info" gives code 1 and its text. A
// missing reply document gives code 1 with the failure text, except where "no text".
constexpr Judging code_one{true, StatusPolicy::code_one, MissingReply::text};
constexpr Judging status_code{true, StatusPolicy::code_status, MissingReply::text};
constexpr Judging status_code_no_text{true, StatusPolicy::code_status, MissingReply::no_text};
constexpr Judging status_then_info{true, StatusPolicy::status_then_info, MissingReply::text};
constexpr Judging parse_info{true, StatusPolicy::parse_info, MissingReply::text};
// The poller sends 41 itself and reports nothing; 61 is no type.
constexpr Judging not_judged{false, StatusPolicy::code_one, MissingReply::text};

constexpr Destination none = Destination::none;
constexpr Destination centre = Destination::centre;
constexpr Destination server = Destination::server;
constexpr Destination web = Destination::web;
constexpr Destination room = Destination::room;

struct Row {
  int type;
  const char* name;
  const char* code;  // nullptr: several codes (50) or none (61)
  Destination destination;
  Judging judging;
  int slot;             // 50 answers through 48, 49 or 50 by the reply; the row holds 48
  const char* handler;  // the family's handler; nullptr: nothing runs
};

// clang-format off
const Row kRows[] = {
    {0, "DM_OT_UserInfo_Register", "0201", centre, status_code, 0, "dm_Do_UserInfo"},
    {1, "DM_OT_UserInfo_Unregister", "0002", centre, status_code, 1, "dm_Do_UserInfo"},
    {2, "DM_OT_UserInfo_Get", "0010", server, status_code, 2, "dm_Do_UserInfo"},
    {3, "DM_OT_UserInfo_Setting", "0208", server, status_code, 3, "dm_Do_UserInfo"},
    {4, "DM_OT_UserInfo_Update", "0011", server, status_code, 4, "dm_Do_UserInfo"},
    {5, "DM_OT_UserInfo_GetVexoid", "0109", centre, status_code, 5, "dm_Do_UserInfo"},
    {6, "DM_OT_UserInfo_AccountCheck", "0100", centre, status_code, 6, "dm_Do_UserInfo"},
    {7, "DM_OT_UserInfo_GenerateTempCode", "0102", centre, status_code, 7, "dm_Do_UserInfo"},
    {8, "DM_OT_UserInfo_BindPhoneNumTempCode", "0202", server, status_code, 8, "dm_Do_UserInfo"},
    {9, "DM_OT_UserInfo_RegisterByPhoneNumber", "0105", centre, status_code, 9, "dm_Do_UserInfo"},
    {10, "DM_OT_UserInfo_GetbackAccount", "0104", centre, status_code, 10, "dm_Do_UserInfo"},
    {11, "DM_OT_UserInfo_SetPassword", "0103", server, status_code, 11, "dm_Do_UserInfo"},
    {12, "DM_OT_UserInfo_UpdatePhoneNum", "0204", server, status_code, 13, "dm_Do_UserInfo"},
    {13, "DM_OT_User_Integral", "0015", server, code_one, 12, "dm_Do_Contacts"},
    {14, "DM_OT_UserInfo_Tags", "0210", server, code_one, 14, "dm_Do_UserInfoTags"},
    {15, "DM_OT_UserInfo_TagsUniversitySearch", "0227", server, code_one, 14, "dm_Do_UserInfoTags"},
    {16, "DM_OT_Gift_Send", "0306", web, status_code, 16, "dm_Do_Gift"},
    {17, "DM_OT_Gift_SendTry", "0207", server, status_then_info, 17, "dm_Do_Gift"},
    {18, "DM_OT_Gift_ListGet", "0322", web, status_code, 15, "dm_Do_Gift"},
    {19, "DM_OT_Gift_ListTopUser", "0307", web, status_code, 18, "dm_Do_Gift"},
    {20, "DM_OT_Gift_ListCount", "0114", server, status_code, 19, "dm_Do_Gift_Count"},
    {21, "DM_OT_Gift_ListRecordRecv", "0308", web, status_code, 20, "dm_Do_Gift"},
    {22, "DM_OT_Gift_ListRecordSent", "0309", web, status_code, 21, "dm_Do_Gift"},
    {23, "DM_OT_Resource_ListGet", "0313", web, status_code, 22, "dm_Do_Resource"},
    {24, "DM_OT_Resource_ListHit", "0321", web, status_code, 23, "dm_Do_Resource"},
    {25, "DM_OT_Resource_PhotoChange", "0315", web, status_code, 24, "dm_Do_Resource"},
    {26, "DM_OT_Resource_Remove", "0314", web, status_code, 25, "dm_Do_Resource"},
    {27, "DM_OT_ResNote_ListGet", "0316", web, status_code_no_text, 26, "dm_Do_ResourceNotes"},
    {28, "DM_OT_ResNote_Submit", "0318", web, status_code_no_text, 27, "dm_Do_ResourceNotes"},
    {29, "DM_OT_ResNote_Remove", "0317", web, status_code_no_text, 28, "dm_Do_ResourceNotes"},
    {30, "DM_OT_My_News", "0206", server, status_code_no_text, 29, "dm_Do_MyNews"},
    {31, "DM_OT_Location_Report", "0203", server, status_code, 67, "dm_Do_Location"},
    {32, "DM_OT_Contact_Remark", "0219", server, code_one, 38, "dm_Do_Contacts"},
    {33, "DM_OT_Contact_Get", "0020", server, code_one, 30, "dm_Do_Contacts"},
    {34, "DM_OT_Contact_Info", "0026", server, code_one, 31, "dm_Do_Contact"},
    {35, "DM_OT_Contact_InfoM", "0026", server, code_one, 31, "dm_Do_ContactInfoM"},
    {36, "DM_OT_Contact_Add", "0021", server, code_one, 32, "dm_Do_Contacts"},
    {37, "DM_OT_Contact_AddConfirm", "0022", server, code_one, 33, "dm_Do_Contacts"},
    {38, "DM_OT_Contact_Delete", "0023", server, code_one, 34, "dm_Do_Contacts"},
    {39, "DM_OT_Contact_Search", "0024", server, code_one, 35, "dm_Do_Contacts"},
    {40, "DM_OT_Contact_Sync", "0035", server, code_one, 36, "dm_Do_Contacts"},
    {41, "DM_OT_Contact_Notify", "0006", server, not_judged, 41, nullptr},
    {42, "DM_OT_Contact_PhotoidGet", "0226", server, code_one, 39, "dm_Do_Contacts"},
    {43, "DM_OT_ContactPrefer_TreeGet", "0113", server, status_code, 40, "dm_Do_ContactPrefer"},
    {44, "DM_OT_Version_Check", "0030", server, code_one, 42, "dm_Do_Version"},
    {45, "DM_OT_Notice_Get", "0093", server, code_one, 43, "dm_Do_Notice"},
    {46, "DM_OT_Message_Get", "0209", server, code_one, 44, "dm_Do_Message"},
    {47, "DM_OT_ChatRoom_Recommend_Get", "0078", server, parse_info, 45, "dm_Do_ChatRooms"},
    {48, "DM_OT_ChatRoom_Recommend_Allow", "0081", server, status_code, 46, "dm_Do_ChatRoomsChange"},
    {49, "DM_OT_ChatRoom_Tree_Get", "0079", server, parse_info, 47, "dm_Do_ChatRoomTree"},
    {50, "DM_OT_ChatRoom_State_Get", nullptr, room, code_one, 48, "dm_Do_ChatRooms_Dynamic"},
    {51, "DM_OT_ServerCfg_Get", "0009", centre, code_one, 57, "dm_Do_ServerCfg"},
    {52, "DM_OT_ChatRoom_Members_Get", "0271", server, code_one, 58, "dm_Do_ChatRoomMembers"},
    {53, "DM_OT_ChatRoom_Search", "0044", server, parse_info, 51, "dm_Do_ChatRooms"},
    {54, "DM_OT_ChatRoom_Subscript", "0045", server, status_code, 52, "dm_Do_ChatRoomsChange"},
    {55, "DM_OT_ChatRoom_Apply", "0041", server, status_code, 53, "dm_Do_ChatRoomsChange"},
    {56, "DM_OT_ChatRoom_Exit", "0043", server, status_code, 54, "dm_Do_ChatRoomsChange"},
    {57, "DM_OT_ChatRoom_Confirm", "0042", server, status_code, 55, "dm_Do_ChatRoomsChange"},
    {58, "DM_OT_ChatRoom_Modify", "0046", server, parse_info, 56, "dm_Do_ChatRoomsChange"},
    {59, "DM_OT_ChatRoom_Thread_Get", "0094", server, status_code, 59, "dm_Do_ChatRoomThread"},
    {60, "DM_OT_ChatRoom_Thread_Put", "0091", server, status_code, 60, "dm_Do_ChatRoomThread"},
    {61, "", nullptr, none, not_judged, -1, nullptr},
    {62, "DM_OT_ChatRoomPrivate_Create", "0301", web, status_code, 63, "dm_Do_ChatRoomPrivate"},
    {63, "DM_OT_ChatRoomPrivate_Update", "0302", web, status_code, 64, "dm_Do_ChatRoomPrivate"},
    {64, "DM_OT_ChatRoomPrivate_Member", "0303", web, status_code, 65, "dm_Do_ChatRoomPrivate"},
    {65, "DM_OT_ChatRoomPrivate_Setting", "0304", web, status_code, 66, "dm_Do_ChatRoomPrivate"},
};
// clang-format on

// The families that run on the request road today; every other row has none yet.
const kv::dm::Family* built_family(int type, const char* handler) {
  switch (type) {
    case 16:
      return &kv::dm::kGiftSendFamily;
    case 17:
      return &kv::dm::kGiftSendTryFamily;
    case 18:
      return &kv::dm::kGiftListFamily;
    case 19:
      return &kv::dm::kGiftTopUserFamily;
    case 20:
      return &kv::dm::kGiftCountFamily;
    case 21:
      return &kv::dm::kGiftRecordRecvFamily;
    case 22:
      return &kv::dm::kGiftRecordSentFamily;
    case 23:
      return &kv::dm::kResourceListFamily;
    case 24:
      return &kv::dm::kResourceHitFamily;
    case 25:
      return &kv::dm::kResourcePhotoFamily;
    case 26:
      return &kv::dm::kResourceRemoveFamily;
    case 27:
      return &kv::dm::kResNoteListFamily;
    case 28:
      return &kv::dm::kResNoteSubmitFamily;
    case 29:
      return &kv::dm::kResNoteRemoveFamily;
    case 30:
      return &kv::dm::kMyNewsFamily;
    default:
      break;
  }
  if (handler != nullptr && std::strcmp(handler, "dm_Do_UserInfo") == 0) {
    return &kv::dm::kUserInfoFamilies[type];
  }
  struct Built {
    const char* handler;
    const kv::dm::Family* family;
  };
  const Built built[] = {
      {"dm_Do_ServerCfg", &kv::dm::kServerCfgFamily}, {"dm_Do_Version", &kv::dm::kVersionFamily},
      {"dm_Do_Notice", &kv::dm::kNoticeFamily},       {"dm_Do_Message", &kv::dm::kMessageFamily},
      {"dm_Do_Location", &kv::dm::kLocationFamily},
  };
  for (const Built& b : built) {
    if (handler != nullptr && std::strcmp(handler, b.handler) == 0) return b.family;
  }
  const std::pair<int, const kv::dm::Family*> contacts[] = {
      {DM_OT_User_Integral, &kv::dm::kContactIntegralFamily},
      {DM_OT_Contact_Remark, &kv::dm::kContactRemarkFamily},
      {DM_OT_Contact_Get, &kv::dm::kContactGetFamily},
      {DM_OT_Contact_Info, &kv::dm::kContactInfoFamily},
      {DM_OT_Contact_InfoM, &kv::dm::kContactInfoMFamily},
      {DM_OT_Contact_Add, &kv::dm::kContactAddFamily},
      {DM_OT_Contact_AddConfirm, &kv::dm::kContactAddConfirmFamily},
      {DM_OT_Contact_Delete, &kv::dm::kContactDeleteFamily},
      {DM_OT_Contact_Search, &kv::dm::kContactSearchFamily},
      {DM_OT_Contact_Sync, &kv::dm::kContactSyncFamily},
      {DM_OT_Contact_PhotoidGet, &kv::dm::kContactPhotoidFamily},
      {DM_OT_ContactPrefer_TreeGet, &kv::dm::kContactPreferFamily},
  };
  for (const auto& [contact_type, family] : contacts) {
    if (type == contact_type) return family;
  }
  if (type == DM_OT_ChatRoom_Thread_Get) return &kv::dm::kChatRoomThreadGetFamily;
  if (type == DM_OT_ChatRoom_Thread_Put) return &kv::dm::kChatRoomThreadPutFamily;
  if (type == DM_OT_UserInfo_Tags) return &kv::dm::kTagsFamily;
  if (type == DM_OT_UserInfo_TagsUniversitySearch) return &kv::dm::kUniversityFamily;
  const std::pair<int, const kv::dm::Family*> rooms[] = {
      {DM_OT_ChatRoom_Recommend_Get, &kv::dm::kChatRoomRecommendFamily},
      {DM_OT_ChatRoom_Recommend_Allow, &kv::dm::kChatRoomAllowFamily},
      {DM_OT_ChatRoom_Tree_Get, &kv::dm::kChatRoomTreeFamily},
      {DM_OT_ChatRoom_Members_Get, &kv::dm::kChatRoomMembersFamily},
      {DM_OT_ChatRoom_Search, &kv::dm::kChatRoomSearchFamily},
      {DM_OT_ChatRoom_Subscript, &kv::dm::kChatRoomSubscriptFamily},
      {DM_OT_ChatRoom_Apply, &kv::dm::kChatRoomApplyFamily},
      {DM_OT_ChatRoom_Exit, &kv::dm::kChatRoomExitFamily},
      {DM_OT_ChatRoom_Confirm, &kv::dm::kChatRoomConfirmFamily},
      {DM_OT_ChatRoom_Modify, &kv::dm::kChatRoomModifyFamily},
      {DM_OT_ChatRoomPrivate_Create, &kv::dm::kChatRoomPrivateFamilies[0]},
      {DM_OT_ChatRoomPrivate_Update, &kv::dm::kChatRoomPrivateFamilies[1]},
      {DM_OT_ChatRoomPrivate_Member, &kv::dm::kChatRoomPrivateFamilies[2]},
      {DM_OT_ChatRoomPrivate_Setting, &kv::dm::kChatRoomPrivateFamilies[3]},
  };
  for (const auto& [room_type, family] : rooms) {
    if (type == room_type) return family;
  }
  return nullptr;
}

const char* destination_name(Destination to) {
  switch (to) {
    case Destination::none:
      return "none";
    case Destination::centre:
      return "centre";
    case Destination::server:
      return "server";
    case Destination::web:
      return "web";
    case Destination::room:
      return "room";
  }
  return "?";
}

const char* status_name(StatusPolicy policy) {
  switch (policy) {
    case StatusPolicy::code_one:
      return "code_one";
    case StatusPolicy::code_status:
      return "code_status";
    case StatusPolicy::status_then_info:
      return "status_then_info";
    case StatusPolicy::parse_info:
      return "parse_info";
  }
  return "?";
}

const char* missing_name(MissingReply missing) {
  return missing == MissingReply::text ? "text" : "no_text";
}

std::string or_none(const char* text) { return text == nullptr ? "(none)" : text; }

TEST(DmRequestTypes, EveryRowIsAsGiven) {
  ASSERT_EQ(std::size(kRows), static_cast<std::size_t>(kDmOperationCount));
  for (const Row& want : kRows) {
    SCOPED_TRACE(std::to_string(want.type) + " " + want.name);
    const kv::dm::RequestType* row = kv::dm::request_type(want.type);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->type, want.type);
    EXPECT_STREQ(row->name, want.name);
    EXPECT_EQ(or_none(row->code), or_none(want.code));
    EXPECT_STREQ(destination_name(row->destination), destination_name(want.destination));
    if (want.judging.judged) {
      EXPECT_STREQ(status_name(row->on_status), status_name(want.judging.on_status));
      EXPECT_STREQ(missing_name(row->on_missing), missing_name(want.judging.on_missing));
    }
    EXPECT_EQ(row->slot, want.slot);
    EXPECT_EQ(row->family, built_family(want.type, want.handler));
    if (want.handler == nullptr) {
      EXPECT_EQ(row->handler, nullptr);
    }
    // The plain room queries leave the road: their own handler sends and reads them.
    if (want.type == DM_OT_ChatRoom_State_Get) {
      EXPECT_EQ(row->handler, &dm_Do_ChatRooms_Dynamic);
    }
    // The many-contacts run takes its entries in turn on one thread.
    if (want.type == DM_OT_Contact_InfoM) {
      EXPECT_EQ(row->handler, &dm_Do_ContactInfoM);
    }
  }
}

TEST(DmRequestTypes, NumbersOutsideTheTableHaveNoRow) {
  for (const int type : {-1, kDmOperationCount, 1000}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(kv::dm::request_type(type), nullptr);
  }
}

}  // namespace
