#include "dm/dm_request_types.h"

#include <array>

#include "dm/dm_chatroom.h"
#include "dm/dm_chatroom_private.h"
#include "dm/dm_chatroom_thread.h"
#include "dm/dm_contact.h"
#include "dm/dm_contact_prefer.h"
#include "dm/dm_gift.h"
#include "dm/dm_message.h"
#include "dm/dm_notice.h"
#include "dm/dm_resource.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_userinfo.h"
#include "dm/dm_version.h"

namespace kv::dm {
namespace {

// In the order of the type numbers; 61 has no type.
#define KV_ROW(type, code, to, status, slot, family)                                            \
  {                                                                                             \
    type, #type, code, Destination::to, StatusPolicy::status, MissingReply::text, slot, family, \
        nullptr                                                                                 \
  }
// The notes and news rows report a missing reply without the failure text.
#define KV_ROW_NO_TEXT(type, code, to, status, slot, family)                                       \
  {                                                                                                \
    type, #type, code, Destination::to, StatusPolicy::status, MissingReply::no_text, slot, family, \
        nullptr                                                                                    \
  }
// A row whose handler decides first, then may run the road itself.
#define KV_ROW_HANDLER(type, code, to, status, slot, family, handler)                           \
  {                                                                                             \
    type, #type, code, Destination::to, StatusPolicy::status, MissingReply::text, slot, family, \
        handler                                                                                 \
  }
// clang-format off
constexpr RequestType kTypes[] = {
    KV_ROW(DM_OT_UserInfo_Register, "0201", centre, code_status, 0, &kUserInfoFamilies[DM_OT_UserInfo_Register]),
    KV_ROW(DM_OT_UserInfo_Unregister, "0002", centre, code_status, 1, &kUserInfoFamilies[DM_OT_UserInfo_Unregister]),
    KV_ROW(DM_OT_UserInfo_Get, "0010", server, code_status, 2, &kUserInfoFamilies[DM_OT_UserInfo_Get]),
    KV_ROW(DM_OT_UserInfo_Setting, "0208", server, code_status, 3, &kUserInfoFamilies[DM_OT_UserInfo_Setting]),
    KV_ROW(DM_OT_UserInfo_Update, "0011", server, code_status, 4, &kUserInfoFamilies[DM_OT_UserInfo_Update]),
    KV_ROW(DM_OT_UserInfo_GetVexoid, "0109", centre, code_status, 5, &kUserInfoFamilies[DM_OT_UserInfo_GetVexoid]),
    KV_ROW(DM_OT_UserInfo_AccountCheck, "0100", centre, code_status, 6, &kUserInfoFamilies[DM_OT_UserInfo_AccountCheck]),
    KV_ROW(DM_OT_UserInfo_GenerateTempCode, "0102", centre, code_status, 7, &kUserInfoFamilies[DM_OT_UserInfo_GenerateTempCode]),
    KV_ROW(DM_OT_UserInfo_BindPhoneNumTempCode, "0202", server, code_status, 8, &kUserInfoFamilies[DM_OT_UserInfo_BindPhoneNumTempCode]),
    KV_ROW(DM_OT_UserInfo_RegisterByPhoneNumber, "0105", centre, code_status, 9, &kUserInfoFamilies[DM_OT_UserInfo_RegisterByPhoneNumber]),
    KV_ROW(DM_OT_UserInfo_GetbackAccount, "0104", centre, code_status, 10, &kUserInfoFamilies[DM_OT_UserInfo_GetbackAccount]),
    KV_ROW(DM_OT_UserInfo_SetPassword, "0103", server, code_status, 11, &kUserInfoFamilies[DM_OT_UserInfo_SetPassword]),
    KV_ROW(DM_OT_UserInfo_UpdatePhoneNum, "0204", server, code_status, 13, &kUserInfoFamilies[DM_OT_UserInfo_UpdatePhoneNum]),
    KV_ROW(DM_OT_User_Integral, "0015", server, code_one, 12, &kContactIntegralFamily),
    KV_ROW(DM_OT_UserInfo_Tags, "0210", server, code_one, 14, &kTagsFamily),
    KV_ROW(DM_OT_UserInfo_TagsUniversitySearch, "0227", server, code_one, 14, &kUniversityFamily),
    KV_ROW(DM_OT_Gift_Send, "0306", web, code_status, 16, &kGiftSendFamily),
    KV_ROW(DM_OT_Gift_SendTry, "0207", server, status_then_info, 17, &kGiftSendTryFamily),
    KV_ROW_HANDLER(DM_OT_Gift_ListGet, "0322", web, code_status, 15, &kGiftListFamily, dm_Do_Gift),
    KV_ROW(DM_OT_Gift_ListTopUser, "0307", web, code_status, 18, &kGiftTopUserFamily),
    KV_ROW(DM_OT_Gift_ListCount, "0114", server, code_status, 19, &kGiftCountFamily),
    KV_ROW(DM_OT_Gift_ListRecordRecv, "0308", web, code_status, 20, &kGiftRecordRecvFamily),
    KV_ROW(DM_OT_Gift_ListRecordSent, "0309", web, code_status, 21, &kGiftRecordSentFamily),
    KV_ROW(DM_OT_Resource_ListGet, "0313", web, code_status, 22, &kResourceListFamily),
    KV_ROW(DM_OT_Resource_ListHit, "0321", web, code_status, 23, &kResourceHitFamily),
    KV_ROW(DM_OT_Resource_PhotoChange, "0315", web, code_status, 24, &kResourcePhotoFamily),
    KV_ROW(DM_OT_Resource_Remove, "0314", web, code_status, 25, &kResourceRemoveFamily),
    KV_ROW_NO_TEXT(DM_OT_ResNote_ListGet, "0316", web, code_status, 26, &kResNoteListFamily),
    KV_ROW_NO_TEXT(DM_OT_ResNote_Submit, "0318", web, code_status, 27, &kResNoteSubmitFamily),
    KV_ROW_NO_TEXT(DM_OT_ResNote_Remove, "0317", web, code_status, 28, &kResNoteRemoveFamily),
    KV_ROW_NO_TEXT(DM_OT_My_News, "0206", server, code_status, 29, &kMyNewsFamily),
    KV_ROW(DM_OT_Location_Report, "0203", server, code_status, 67, &kLocationFamily),
    KV_ROW(DM_OT_Contact_Remark, "0219", server, code_one, 38, &kContactRemarkFamily),
    KV_ROW(DM_OT_Contact_Get, "0020", server, code_one, 30, &kContactGetFamily),
    KV_ROW(DM_OT_Contact_Info, "0026", server, code_one, 31, &kContactInfoFamily),
    KV_ROW_HANDLER(DM_OT_Contact_InfoM, "0026", server, code_one, 31, &kContactInfoMFamily, dm_Do_ContactInfoM),
    KV_ROW(DM_OT_Contact_Add, "0021", server, code_one, 32, &kContactAddFamily),
    KV_ROW(DM_OT_Contact_AddConfirm, "0022", server, code_one, 33, &kContactAddConfirmFamily),
    KV_ROW(DM_OT_Contact_Delete, "0023", server, code_one, 34, &kContactDeleteFamily),
    KV_ROW(DM_OT_Contact_Search, "0024", server, code_one, 35, &kContactSearchFamily),
    KV_ROW(DM_OT_Contact_Sync, "0035", server, code_one, 36, &kContactSyncFamily),
    KV_ROW(DM_OT_Contact_Notify, "0006", server, code_one, 41, nullptr),
    KV_ROW(DM_OT_Contact_PhotoidGet, "0226", server, code_one, 39, &kContactPhotoidFamily),
    KV_ROW(DM_OT_ContactPrefer_TreeGet, "0113", server, code_status, 40, &kContactPreferFamily),
    KV_ROW(DM_OT_Version_Check, "0030", server, code_one, 42, &kVersionFamily),
    KV_ROW(DM_OT_Notice_Get, "0093", server, code_one, 43, &kNoticeFamily),
    KV_ROW(DM_OT_Message_Get, "0209", server, code_one, 44, &kMessageFamily),
    KV_ROW(DM_OT_ChatRoom_Recommend_Get, "0078", server, parse_info, 45, &kChatRoomRecommendFamily),
    KV_ROW(DM_OT_ChatRoom_Recommend_Allow, "0081", server, code_status, 46, &kChatRoomAllowFamily),
    KV_ROW(DM_OT_ChatRoom_Tree_Get, "0079", server, parse_info, 47, &kChatRoomTreeFamily),
    KV_ROW_HANDLER(DM_OT_ChatRoom_State_Get, nullptr, room, code_one, 48, nullptr, dm_Do_ChatRooms_Dynamic),
    KV_ROW(DM_OT_ServerCfg_Get, "0009", centre, code_one, 57, &kServerCfgFamily),
    KV_ROW(DM_OT_ChatRoom_Members_Get, "0271", server, code_one, 58, &kChatRoomMembersFamily),
    KV_ROW(DM_OT_ChatRoom_Search, "0044", server, parse_info, 51, &kChatRoomSearchFamily),
    KV_ROW(DM_OT_ChatRoom_Subscript, "0045", server, code_status, 52, &kChatRoomSubscriptFamily),
    KV_ROW(DM_OT_ChatRoom_Apply, "0041", server, code_status, 53, &kChatRoomApplyFamily),
    KV_ROW(DM_OT_ChatRoom_Exit, "0043", server, code_status, 54, &kChatRoomExitFamily),
    KV_ROW(DM_OT_ChatRoom_Confirm, "0042", server, code_status, 55, &kChatRoomConfirmFamily),
    KV_ROW(DM_OT_ChatRoom_Modify, "0046", server, parse_info, 56, &kChatRoomModifyFamily),
    KV_ROW(DM_OT_ChatRoom_Thread_Get, "0094", server, code_status, 59, &kChatRoomThreadGetFamily),
    KV_ROW(DM_OT_ChatRoom_Thread_Put, "0091", server, code_status, 60, &kChatRoomThreadPutFamily),
    {61, "", nullptr, Destination::none, StatusPolicy::code_one, MissingReply::text, -1, nullptr, nullptr},
    KV_ROW(DM_OT_ChatRoomPrivate_Create, "0301", web, code_status, 63, &kChatRoomPrivateFamilies[0]),
    KV_ROW(DM_OT_ChatRoomPrivate_Update, "0302", web, code_status, 64, &kChatRoomPrivateFamilies[1]),
    KV_ROW(DM_OT_ChatRoomPrivate_Member, "0303", web, code_status, 65, &kChatRoomPrivateFamilies[2]),
    KV_ROW(DM_OT_ChatRoomPrivate_Setting, "0304", web, code_status, 66, &kChatRoomPrivateFamilies[3]),
};
// clang-format on
#undef KV_ROW
#undef KV_ROW_NO_TEXT
#undef KV_ROW_HANDLER

static_assert(std::size(kTypes) == kDmOperationCount);

constexpr bool rows_in_order() {
  for (int i = 0; i < kDmOperationCount; ++i) {
    if (kTypes[i].type != i) return false;
  }
  return true;
}
static_assert(rows_in_order(), "row i must describe type i");

}  // namespace

const RequestType* request_type(int type) {
  if (type < 0 || type >= kDmOperationCount) return nullptr;
  return &kTypes[type];
}

}  // namespace kv::dm
