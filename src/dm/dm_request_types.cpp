#include "dm/dm_request_types.h"

#include <array>

#include "dm/dm_server_cfg.h"

namespace kv::dm {
namespace {

using D = Destination;
using S = StatusPolicy;

// In the order of the type numbers; 61 has no type.
constexpr RequestType kTypes[] = {
    {DM_OT_UserInfo_Register, "DM_OT_UserInfo_Register", "0201", D::centre, S::code_status, 0,
     nullptr},
    {DM_OT_UserInfo_Unregister, "DM_OT_UserInfo_Unregister", "0002", D::centre, S::code_status, 1,
     nullptr},
    {DM_OT_UserInfo_Get, "DM_OT_UserInfo_Get", "0010", D::server, S::code_status, 2, nullptr},
    {DM_OT_UserInfo_Setting, "DM_OT_UserInfo_Setting", "0208", D::server, S::code_status, 3,
     nullptr},
    {DM_OT_UserInfo_Update, "DM_OT_UserInfo_Update", "0011", D::server, S::code_status, 4, nullptr},
    {DM_OT_UserInfo_GetVexoid, "DM_OT_UserInfo_GetVexoid", "0109", D::centre, S::code_status, 5,
     nullptr},
    {DM_OT_UserInfo_AccountCheck, "DM_OT_UserInfo_AccountCheck", "0100", D::centre, S::code_status,
     6, nullptr},
    {DM_OT_UserInfo_GenerateTempCode, "DM_OT_UserInfo_GenerateTempCode", "0102", D::centre,
     S::code_status, 7, nullptr},
    {DM_OT_UserInfo_BindPhoneNumTempCode, "DM_OT_UserInfo_BindPhoneNumTempCode", "0202", D::server,
     S::code_status, 8, nullptr},
    {DM_OT_UserInfo_RegisterByPhoneNumber, "DM_OT_UserInfo_RegisterByPhoneNumber", "0105",
     D::centre, S::code_status, 9, nullptr},
    {DM_OT_UserInfo_GetbackAccount, "DM_OT_UserInfo_GetbackAccount", "0104", D::centre,
     S::code_status, 10, nullptr},
    {DM_OT_UserInfo_SetPassword, "DM_OT_UserInfo_SetPassword", "0103", D::server, S::code_status,
     11, nullptr},
    {DM_OT_UserInfo_UpdatePhoneNum, "DM_OT_UserInfo_UpdatePhoneNum", "0204", D::server,
     S::code_status, 13, nullptr},
    {DM_OT_User_Integral, "DM_OT_User_Integral", "0015", D::server, S::code_one, 12, nullptr},
    {DM_OT_UserInfo_Tags, "DM_OT_UserInfo_Tags", "0210", D::server, S::code_one, 14, nullptr},
    {DM_OT_UserInfo_TagsUniversitySearch, "DM_OT_UserInfo_TagsUniversitySearch", "0227", D::server,
     S::code_one, 14, nullptr},
    {DM_OT_Gift_Send, "DM_OT_Gift_Send", "0306", D::web, S::code_one, 16, nullptr},
    {DM_OT_Gift_SendTry, "DM_OT_Gift_SendTry", "0207", D::server, S::code_one, 17, nullptr},
    {DM_OT_Gift_ListGet, "DM_OT_Gift_ListGet", "0322", D::web, S::code_one, 15, nullptr},
    {DM_OT_Gift_ListTopUser, "DM_OT_Gift_ListTopUser", "0307", D::web, S::code_one, 18, nullptr},
    {DM_OT_Gift_ListCount, "DM_OT_Gift_ListCount", "0114", D::server, S::code_one, 19, nullptr},
    {DM_OT_Gift_ListRecordRecv, "DM_OT_Gift_ListRecordRecv", "0308", D::web, S::code_one, 20,
     nullptr},
    {DM_OT_Gift_ListRecordSent, "DM_OT_Gift_ListRecordSent", "0309", D::web, S::code_one, 21,
     nullptr},
    {DM_OT_Resource_ListGet, "DM_OT_Resource_ListGet", "0313", D::web, S::code_one, 22, nullptr},
    {DM_OT_Resource_ListHit, "DM_OT_Resource_ListHit", "0321", D::web, S::code_one, 23, nullptr},
    {DM_OT_Resource_PhotoChange, "DM_OT_Resource_PhotoChange", "0315", D::web, S::code_one, 24,
     nullptr},
    {DM_OT_Resource_Remove, "DM_OT_Resource_Remove", "0314", D::web, S::code_one, 25, nullptr},
    {DM_OT_ResNote_ListGet, "DM_OT_ResNote_ListGet", "0316", D::web, S::code_one, 26, nullptr},
    {DM_OT_ResNote_Submit, "DM_OT_ResNote_Submit", "0318", D::web, S::code_one, 27, nullptr},
    {DM_OT_ResNote_Remove, "DM_OT_ResNote_Remove", "0317", D::web, S::code_one, 28, nullptr},
    {DM_OT_My_News, "DM_OT_My_News", "0206", D::server, S::code_one, 29, nullptr},
    {DM_OT_Location_Report, "DM_OT_Location_Report", "0203", D::server, S::code_status, 67,
     nullptr},
    {DM_OT_Contact_Remark, "DM_OT_Contact_Remark", "0219", D::server, S::code_one, 38, nullptr},
    {DM_OT_Contact_Get, "DM_OT_Contact_Get", "0020", D::server, S::code_one, 30, nullptr},
    {DM_OT_Contact_Info, "DM_OT_Contact_Info", "0026", D::server, S::code_one, 31, nullptr},
    {DM_OT_Contact_InfoM, "DM_OT_Contact_InfoM", "0026", D::server, S::code_one, 31, nullptr},
    {DM_OT_Contact_Add, "DM_OT_Contact_Add", "0021", D::server, S::code_one, 32, nullptr},
    {DM_OT_Contact_AddConfirm, "DM_OT_Contact_AddConfirm", "0022", D::server, S::code_one, 33,
     nullptr},
    {DM_OT_Contact_Delete, "DM_OT_Contact_Delete", "0023", D::server, S::code_one, 34, nullptr},
    {DM_OT_Contact_Search, "DM_OT_Contact_Search", "0024", D::server, S::code_one, 35, nullptr},
    {DM_OT_Contact_Sync, "DM_OT_Contact_Sync", "0035", D::server, S::code_one, 36, nullptr},
    {DM_OT_Contact_Notify, "DM_OT_Contact_Notify", "0006", D::server, S::code_one, 41, nullptr},
    {DM_OT_Contact_PhotoidGet, "DM_OT_Contact_PhotoidGet", "0226", D::server, S::code_one, 39,
     nullptr},
    {DM_OT_ContactPrefer_TreeGet, "DM_OT_ContactPrefer_TreeGet", "0113", D::server, S::code_one, 40,
     nullptr},
    {DM_OT_Version_Check, "DM_OT_Version_Check", "0030", D::server, S::code_one, 42, nullptr},
    {DM_OT_Notice_Get, "DM_OT_Notice_Get", "0093", D::server, S::code_one, 43, nullptr},
    {DM_OT_Message_Get, "DM_OT_Message_Get", "0209", D::server, S::code_one, 44, nullptr},
    {DM_OT_ChatRoom_Recommend_Get, "DM_OT_ChatRoom_Recommend_Get", "0078", D::server, S::parse_info,
     45, nullptr},
    {DM_OT_ChatRoom_Recommend_Allow, "DM_OT_ChatRoom_Recommend_Allow", "0081", D::server,
     S::parse_info, 46, nullptr},
    {DM_OT_ChatRoom_Tree_Get, "DM_OT_ChatRoom_Tree_Get", "0079", D::server, S::parse_info, 47,
     nullptr},
    {DM_OT_ChatRoom_State_Get, "DM_OT_ChatRoom_State_Get", nullptr, D::room, S::code_one, 48,
     nullptr},
    {DM_OT_ServerCfg_Get, "DM_OT_ServerCfg_Get", "0009", D::centre, S::code_one, 57,
     dm_Do_ServerCfg},
    {DM_OT_ChatRoom_Members_Get, "DM_OT_ChatRoom_Members_Get", "0271", D::server, S::parse_info, 58,
     nullptr},
    {DM_OT_ChatRoom_Search, "DM_OT_ChatRoom_Search", "0044", D::server, S::parse_info, 51, nullptr},
    {DM_OT_ChatRoom_Subscript, "DM_OT_ChatRoom_Subscript", "0045", D::server, S::parse_info, 52,
     nullptr},
    {DM_OT_ChatRoom_Apply, "DM_OT_ChatRoom_Apply", "0041", D::server, S::parse_info, 53, nullptr},
    {DM_OT_ChatRoom_Exit, "DM_OT_ChatRoom_Exit", "0043", D::server, S::parse_info, 54, nullptr},
    {DM_OT_ChatRoom_Confirm, "DM_OT_ChatRoom_Confirm", "0042", D::server, S::parse_info, 55,
     nullptr},
    {DM_OT_ChatRoom_Modify, "DM_OT_ChatRoom_Modify", "0046", D::server, S::parse_info, 56, nullptr},
    {DM_OT_ChatRoom_Thread_Get, "DM_OT_ChatRoom_Thread_Get", "0094", D::server, S::code_one, 59,
     nullptr},
    {DM_OT_ChatRoom_Thread_Put, "DM_OT_ChatRoom_Thread_Put", "0091", D::server, S::code_one, 60,
     nullptr},
    {61, "", nullptr, D::none, S::code_one, -1, nullptr},
    {DM_OT_ChatRoomPrivate_Create, "DM_OT_ChatRoomPrivate_Create", "0301", D::web, S::code_one, 63,
     nullptr},
    {DM_OT_ChatRoomPrivate_Update, "DM_OT_ChatRoomPrivate_Update", "0302", D::web, S::code_one, 64,
     nullptr},
    {DM_OT_ChatRoomPrivate_Member, "DM_OT_ChatRoomPrivate_Member", "0303", D::web, S::code_one, 65,
     nullptr},
    {DM_OT_ChatRoomPrivate_Setting, "DM_OT_ChatRoomPrivate_Setting", "0304", D::web, S::code_one,
     66, nullptr},
};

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
