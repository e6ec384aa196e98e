/*
 * Publishes the bridge's functions to the runtime: a constant table pairs each script-visible name
 * with a function, and ane_fill_function_table copies it into the array the runtime reads. A
 * script call then goes straight to the row's function, which is either an adapt instance wrapped
 * around an engine function or a hand-written one. Two hand-written ones are defined here, the
 * event-callback registration and the debug switch, each keeping its state in a process-wide
 * atomic. Engine events start to reach the queue only after slot 7 has registered onLibraryEvent;
 * slot 12 then hands them to the script one at a time.
 */
#include "ane/ane_functions.h"

#include <atomic>

#include "ane/ane_adapter.h"
#include "ane/ane_cipher.h"
#include "ane/ane_events.h"
#include "ane/ane_object_functions.h"
#include "kestrivox/service_dm.h"
#include "kestrivox/service_engine.h"
#include "kestrivox/ui_events.h"

namespace {

using kv::ane::adapt;
using kv::ane::Args;
using kv::ane::Int;
using kv::ane::IntUnpassed;
using kv::ane::Null;
using kv::ane::OutInt;
using kv::ane::OutText;
using kv::ane::Secret;
using kv::ane::Str;
using R = kv::ane::Result;

// One table entry, made only of constants so that kRows can be built and checked at compile time.
// Rows with four or more arguments inside adapt differ from the short rows only in where the
// function comes from: adapt yields a function pointer of the same type as a hand-written function
// such as ane_ui_callback, so the code that fills the runtime's table treats both alike.
struct Row {
  // The entry's index in the runtime's table. It repeats the row's own position in kRows, counted
  // from 0, so the row with slot 12 has to be the thirteenth. The number is written out so that a
  // misplaced row can be detected by rows_in_slot_order.
  std::uint32_t slot;
  // The name under which the script calls the function, so a change here must be matched by the
  // script's calls. It has to be a string literal or other text that lives as long as the process,
  // because only the pointer is handed to the runtime, not a copy.
  const char* name;
  // Called by the runtime with the context, the function data, the argument count and the
  // arguments. It must not be null: the pointer is passed on without a check.
  fre_table_fn call;
};

// Every row in slot order. A plain row reads: its argument kinds, its engine function,
// its result, its trace line.
// clang-format off
constexpr Row kRows[] = {
    {0, "ane_service_Engine_Start", adapt<Args<>, &serviceEngineStart, R::none, "Calling serviceEngineStart()">},
    {1, "ane_service_Engine_State", adapt<Args<>, &serviceEngineState, R::int32, "Calling serviceEngineState()">},
    {2, "ane_service_Engine_Stop", adapt<Args<>, &serviceEngineStop, R::none, "Calling serviceEngineStop()">},
    {3, "ane_service_Engine_Dm_Start", adapt<Args<Str<"xdm_server_ip">, Int<"xdm_server_port">>, &serviceEngineDmStart, R::none, "Calling serviceEngineDmStart()">},
    {4, "ane_service_Engine_Dm_State", adapt<Args<>, &serviceDmState, R::int32, "Calling serviceDmState()">},
    {5, "ane_service_Engine_Dm_Stop", adapt<Args<>, &serviceEngineDmStop, R::none, "Calling serviceEngineDmStop()">},
    {6, "ane_service_Poc_Setting", &ane_service_Poc_Setting},
    {7, "ane_service_Set_Event_Callback", &ane_service_Set_Event_Callback},
    {8, "ane_service_Login", adapt<Args<>, &service_login, R::int32, "Calling service_login()">},
    {9, "ane_service_Logout", adapt<Args<>, &service_logout, R::int32, "Calling service_logout()">},
    {10, "ane_service_Update_Setting", adapt<Args<>, &service_update_setting, R::int32, "Calling service_update_setting()">},
    {11, "ane_service_Get_Session_Type", adapt<Args<Int<"sessionId">>, &service_get_sessionType, R::int32, "Calling service_get_session_type()">},
    {12, "ane_ui_callback", &ane_ui_callback},
    {13, "ane_service_User_Info_Setting", adapt<Args<Int<"setDisturb">>, &service_UserInfo_Setting, R::int32, "Calling service_UserInfo_Setting()">},
    {14, "ane_service_Get_Session_Code_1to1", adapt<Args<Str<"vexoId">>, &service_get_sessionCode_1to1, R::text, "Calling service_get_sessionCode_1to1()">},
    {15, "ane_service_Get_Session_Code_By_Session_Id", adapt<Args<Int<"sessionId">>, &service_get_sessionCode_by_sessionId, R::text, "Calling service_get_sessionCode_by_sessionId()">},
    {16, "ane_service_Get_Session_Id_By_Session_Code", adapt<Args<Str<"sessionCode">>, &service_get_sessionId_by_sessionCode, R::int32, "Calling service_get_sessionId_by_sessionCode()">},
    {17, "ane_service_Message_Ipa", adapt<Args<OutText, Str<"sessionCode">, Str<"vexoId">, Str<"message">>, &service_message_ipa, R::out_text, "Calling service_message_ipa()">},
    {18, "ane_service_Message_Send_1to1", adapt<Args<Int<"type">, OutText, Str<"sessionCode">, Str<"vexoId">, Str<"message">>, &service_message_send_1to1, R::out_text, "Calling service_message_send_1to1()">},
    {19, "ane_service_Session_Call_1to1", adapt<Args<OutInt, Str<"vexoId">>, &service_session_call_1to1, R::int32, "Calling service_session_call_1to1()">},
    {20, "ane_service_Session_Accept_Call", adapt<Args<Int<"sessionIndex">>, &service_session_accept_call, R::int32, "Calling service_session_accept_call()">},
    {21, "ane_service_Session_Reject_Call", adapt<Args<Int<"sessionIndex">>, &service_session_reject_call, R::int32, "Calling service_session_reject_call()">},
    {22, "ane_service_Session_Leave_Call", adapt<Args<Int<"sessionIndex">>, &service_session_leave_call, R::int32, "Calling service_session_leave_call()">},
    {23, "ane_service_Session_Enter_Chat", adapt<Args<OutInt, Str<"roomId">>, &service_session_enter_chat, R::int32, "Calling service_session_enter_chat()">},
    {24, "ane_service_Session_Exit_Chat", adapt<Args<Int<"sessionIndex">>, &service_session_exit_chat, R::int32, "Calling service_session_exit_chat()">},
    {25, "ane_service_Media_Talk_Request", adapt<Args<Int<"sessionIndex">>, &service_media_talk_request, R::int32, "Calling service_media_talk_request()">},
    {26, "ane_service_Media_Talk_Release", adapt<Args<Int<"sessionIndex">>, &service_media_talk_release, R::int32, "Calling service_media_talk_release()">},
    {27, "ane_service_Notice_Get", adapt<Args<>, &service_Notice_Get, R::none, "Calling service_Notice_Get()">},
    {28, "ane_service_User_Integral", adapt<Args<Str<"vexoId">>, &service_User_Integral, R::int32, "Calling service_User_Integral()">},
    {29, "ane_service_Image_Upload", &ane_service_Image_Upload},
    {30, "ane_service_Image_Download", adapt<Args<OutInt, Str<"url">>, &service_ImageDownload, R::int32, "Calling service_ImageDownload()">},
    {31, "ane_service_Image_Terminate", adapt<Args<>, &service_ImageTerminate, R::int32, "Calling service_ImageTerminate()">},
    {32, "ane_service_Chatrooms_Manager_Insert", adapt<Args<Int<"sessionIndex">>, &service_chat_rooms_manager_insert, R::none, "Calling service_chat_rooms_manager_insert()">},
    {33, "ane_service_Chatrooms_Manager_Grab", adapt<Args<Int<"sessionIndex">>, &service_chat_rooms_manager_grab, R::none, "Calling service_chat_rooms_manager_grab()">},
    {34, "ane_service_Chatrooms_Manager_Shutup", adapt<Args<Int<"sessionIndex">, Str<"vexoId">, Str<"name">>, &service_chat_rooms_manager_shutup, R::none, "Calling service_chat_rooms_manager_shutup()">},
    {35, "ane_service_Chatrooms_Manager_Point", adapt<Args<Int<"sessionIndex">, Str<"vexoId">, Str<"name">>, &service_chat_rooms_manager_point, R::none, "Calling service_chat_rooms_manager_point()">},
    {36, "ane_service_Chatrooms_Manager_Kick", adapt<Args<Int<"sessionIndex">, Str<"vexoId">, Str<"name">>, &service_chat_rooms_manager_kick, R::none, "Calling service_chat_rooms_manager_kick()">},
    {37, "ane_service_Chatrooms_Members_Get", adapt<Args<Str<"roomId">, Int<"version">>, &service_ChatRoom_Members_Get, R::int32, "Calling service_ChatRoom_Members_Get()">},
    {38, "ane_service_Chatrooms_Message_Send", adapt<Args<Int<"sessionIndex">, Int<"type">, Str<"message">>, &service_message_send_chatroom, R::none, "Calling service_message_send_chatroom()">},
    {39, "ane_service_Chatrooms_Search", adapt<Args<Str<"keyword">, Int<"toSort">, Int<"beginNumber">, Int<"expectNumber">, Int<"flag">>, &service_chat_room_search, R::int32, "Calling service_chat_room_search()">},
    {40, "ane_service_Chatrooms_Subscribe", adapt<Args<Str<"roomId">, Int<"toSubcribe">>, &service_chat_room_subscript, R::int32, "Calling service_chat_room_subscript()">},
    {41, "ane_service_Chatrooms_Apply", adapt<Args<Str<"roomId">, Str<"content">>, &service_chat_room_apply, R::int32, "Calling service_chat_room_apply()">},
    {42, "ane_service_Chatrooms_Exit", adapt<Args<Str<"roomId">>, &service_chat_room_exit, R::int32, "Calling service_chat_room_exit()">},
    {43, "ane_service_Chatrooms_Confirm", adapt<Args<Int<"result">, Str<"vexoId">, Str<"roomId">, Str<"content">>, &service_chat_room_confrim, R::int32, "Calling service_chat_room_confrim()">},
    {44, "ane_service_Chatrooms_Modify", adapt<Args<Int<"flag">, Str<"vexoId">, Str<"roomId">>, &service_chat_room_modify, R::int32, "Calling service_chat_room_modify()">},
    {45, "ane_service_Chatrooms_Thread_Get", adapt<Args<Str<"roomId">, Int<"version">>, &service_chat_room_thread_get, R::int32, "Calling service_chat_room_thread_get()">},
    {46, "ane_service_Chatrooms_Thread_Put", adapt<Args<Str<"roomId">, Str<"content">>, &service_chat_room_thread_put, R::int32, "Calling service_chat_room_thread_put()">},
    {47, "ane_service_Audio_Player_Data", &ane_service_Audio_Player_Data},
    {48, "ane_service_Audio_Recorder_Data", &ane_service_Audio_Recorder_Data},
    {49, "ane_service_Audio_Action_Complete", adapt<Args<>, &service_audio_action_complete, R::none, "Calling service_audio_action_complete()">},
    {50, "ane_service_User_Info_Get", adapt<Args<Null>, &service_UserInfo_Get, R::int32, "Calling service_UserInfo_Get()">},
    {51, "ane_service_User_Info_Update", &ane_service_User_Info_Update},
    {52, "ane_service_User_Info_Get_Vexoid", adapt<Args<Str<"vexoId">, Secret<"password">>, &service_UserInfo_GetVexoid, R::int32, "Calling service_UserInfo_GetVexoid()">},
    {53, "ane_service_User_Info_Account_Check", adapt<Args<Str<"imsi">>, &service_UserInfo_AccountCheck, R::int32, "Calling service_UserInfo_AccountCheck()">},
    {54, "ane_service_User_Info_Set_Password", adapt<Args<Str<"id">, Secret<"oldPassword">, Secret<"newPassword">>, &service_UserInfo_SetPassword, R::int32, "Calling service_UserInfo_SetPassword()">},
    {55, "ane_service_Contact_Get", adapt<Args<Null>, &service_Contact_Get, R::int32, "Calling service_Contact_Get()">},
    {56, "ane_service_Contact_Add", adapt<Args<Str<"vexoId">, Str<"name">, Str<"message">, Str<"photoId">>, &service_Contact_Add, R::int32, "Calling service_Contact_Add()">},
    {57, "ane_service_Contact_Info", adapt<Args<Str<"vexoId">, Null>, &service_Contact_Info, R::int32, "Calling service_Contact_Info()">},
    {58, "ane_service_Contact_Info_M", &ane_service_Contact_Info_M},
    {59, "ane_service_Contact_Add_Confirm", adapt<Args<Str<"vexoId">, Str<"name">, Int<"accept">>, &service_Contact_AddConfirm, R::int32, "Calling service_Contact_AddConfirm()">},
    {60, "ane_service_Contact_Delete", adapt<Args<Str<"vexoId">>, &service_Contact_Delete, R::int32, "Calling service_Contact_Delete()">},
    {61, "ane_service_Contact_Search", adapt<Args<Str<"keyword">, Int<"beginNumber">, Int<"expectNumber">, Int<"isFirst">>, &service_Contact_Search, R::int32, "Calling service_Contact_Search()">},
    {62, "ane_service_Contact_Info_M_Terminate", adapt<Args<>, &service_Contact_InfoM_Terminate, R::none, "Calling service_Contact_Sync()">},
    {63, "ane_service_Version_Check", adapt<Args<Str<"vexoId">, Str<"platform">, Str<"type">, Str<"version">>, &service_Version_Check, R::none, "Calling service_Version_Check()">},
    {64, "ane_service_Chatrooms_Tree_Get", adapt<Args<>, &service_ChatRooms_Tree_Get, R::int32, "Calling service_ChatRooms_Tree_Get()">},
    {65, "ane_service_Chatrooms_Recommend_Get", adapt<Args<>, &service_ChatRooms_Recommend_Get, R::int32, "Calling service_ChatRooms_Recommend_Get()">},
    {66, "ane_service_Chatrooms_Recommend_Allow", adapt<Args<Int<"allow">>, &service_ChatRooms_Recommend_Allow, R::int32, "Calling service_ChatRooms_Recommend_Allow()">},
    {67, "ane_service_Chatrooms_Members_Online_Get", adapt<Args<Str<"roomId">>, &service_ChatRoom_Members_Online_Get, R::int32, "Calling service_ChatRoom_Members_Online_Get()">},
    {68, "ane_service_Chatrooms_Online", adapt<Args<>, &service_ChatRooms_Online, R::int32, "Calling service_ChatRooms_Online()">},
    {69, "ane_encrypt_AES_CBC_128", &ane_encrypt_AES_CBC_128},
    {70, "ane_decrypt_AES_CBC_128", &ane_decrypt_AES_CBC_128},
    {71, "ane_service_User_Info_Register_By_Phone_Number", adapt<Args<Str<"phoneNumber">, Str<"displayName">, Secret<"tempCode">, Secret<"password">, Str<"marketCode">>, &service_UserInfo_RegisterByPhoneNumber, R::int32, "Calling service_UserInfo_Register_By_Phone_Number()">},
    {72, "ane_service_User_Info_Get_Back_Account_By_Phone_Number", adapt<Args<Str<"vexoId">, Str<"phoneNumber">, Secret<"tempCode">, Secret<"passwordNew">>, &service_UserInfo_GetbackAccountByPhoneNumber, R::int32, "Calling service_UserInfo_Get_Back_Account_By_Phone_Number()">},
    {73, "ane_service_User_Info_Generate_Temp_Code_By_Phone_Number", adapt<Args<Str<"phoneNumber">>, &service_UserInfo_GenerateTempCode_ByPhoneNumber, R::int32, "Calling service_UserInfo_Generate_Temp_Code_By_Phone_Number()">},
    {74, "ane_service_User_Info_Bind_Phone_Number_Temp_Code", adapt<Args<Str<"phoneNumber">>, &service_UserInfo_BindPhoneNumTempCode, R::int32, "Calling service_UserInfo_Bind_Phone_Number_Temp_Code()">},
    {75, "ane_service_Status_Check", adapt<Args<>, &serviceStatusCheck, R::int32, "Calling serviceStatusCheck()">},
    {76, "ane_service_Audio_Set_Mute", adapt<Args<Int<"toMute">>, &service_audio_set_mute, R::int32, "Calling service_audio_set_mute()">},
    {77, "ane_service_Debug_Mode", &ane_service_Debug_Mode},
    {78, "ane_service_Contact_Remark", adapt<Args<Str<"contact_vexoid">, Str<"remark">>, &service_Contact_Remark, R::int32, "Calling service_Contact_Remark()">},
    // The tag lists take no version: it is read and traced only.
    {79, "ane_service_User_Info_Tags_Hobby", adapt<Args<IntUnpassed<"version">>, &service_UserInfo_TagsHobby, R::int32, "Calling service_UserInfo_Tags_Hobby()">},
    {80, "ane_service_User_Info_Tags_Trade", adapt<Args<IntUnpassed<"version">>, &service_UserInfo_TagsTrade, R::int32, "Calling service_UserInfo_Tags_Trade()">},
    {81, "ane_service_User_Info_Tags_University_Search", adapt<Args<Str<"keyword">, Int<"numbegin">, Int<"nummax">>, &service_UserInfo_TagsUniversitySearch, R::int32, "Calling service_UserInfo_University_Search()">},
    {82, "ane_service_Gift_List_Get", adapt<Args<>, &service_Gift_ListGet, R::int32, "Calling service_Gift_List_Get()">},
    {83, "ane_service_Gift_Send", adapt<Args<Str<"toid">, Int<"giftid">, Int<"giftcount">, Str<"roomid">, Str<"content">, Int<"toall">>, &service_Gift_Send, R::int32, "Calling service_Gift_Send()">},
    {84, "ane_service_Gift_Send_Try", adapt<Args<Str<"toid">, Str<"toname">, Int<"giftid">>, &service_Gift_SendTry, R::int32, "Calling service_Gift_Send_Try()">},
    {85, "ane_service_Gift_List_Top_User", adapt<Args<Str<"vexoid">, Int<"giftid">, Int<"topNum">>, &service_Gift_ListTopUser, R::int32, "Calling service_Gift_List_Top_User()">},
    {86, "ane_service_Gift_List_Count", adapt<Args<>, &service_Gift_ListCount, R::int32, "Calling service_Gift_List_Count()">},
    {87, "ane_service_Gift_List_Record_Recv", adapt<Args<Int<"giftId">, Int<"numBegin">, Int<"numOffset">>, &service_Gift_ListRecordRecv, R::int32, "Calling service_Gift_List_Record_Recv()">},
    {88, "ane_service_Gift_List_Record_Sent", adapt<Args<Int<"giftId">, Int<"numBegin">, Int<"numOffset">>, &service_Gift_ListRecordSent, R::int32, "Calling service_Gift_List_Record_Sent()">},
    {89, "ane_service_Chat_Clean_Rwl", adapt<Args<Int<"sessionIndex">>, &service_chat_clean_rwl, R::none, "Calling service_Chat_Clean_Rwl()">},
    {90, "ane_service_Chat_Delete_Rwl", &ane_service_Chat_Delete_Rwl},
    {91, "ane_service_User_Info_Update_Phone_Number", adapt<Args<Str<"phoneNumber">, Secret<"tempCode">, Secret<"password">>, &service_UserInfo_Update_PhoneNum, R::int32, "Calling service_UserInfo_Update_Phone_Number()">},
    // The engine function returns nothing: the script gets 0.
    {92, "ane_service_Contact_Photo_Id_Get", adapt<Args<Str<"contact_vexoid">>, &service_Contact_Photoid_Get, R::int32, "Calling service_Contact_Photo_Id_Get()">},
    {93, "ane_service_Contact_Prefer_Tree_Get", adapt<Args<>, &service_ContactPreferTree_Get, R::int32, "Calling service_Contact_Prefer_Tree_Get()">},
    {94, "ane_service_Message_Get", adapt<Args<>, &service_Message_Get, R::none, "Calling service_Message_Get()">},
    {95, "ane_service_Chatrooms_Private_Create", &ane_service_Chatrooms_Private_Create},
    {96, "ane_service_Chatrooms_Private_Update", &ane_service_Chatrooms_Private_Update},
    {97, "ane_service_Chatrooms_Private_Member_Add", &ane_service_Chatrooms_Private_Member_Add},
    {98, "ane_service_Chatrooms_Private_Member_Delete", &ane_service_Chatrooms_Private_Member_Delete},
    {99, "ane_service_Chatrooms_Private_Setting_Get", adapt<Args<Str<"roomId">>, &service_chat_room_private_setting_get, R::int32, "Calling service_ChatRooms_Private_Setting_Get()">},
    {100, "ane_service_Resource_Photo_Get", adapt<Args<Str<"photoId">, Int<"photoSize">>, &service_resource_photo_get, R::none, "Calling service_Resource_Photo_Get()">},
    {101, "ane_service_Resource_Photo_Get_Terminate", adapt<Args<>, &service_resource_photo_get_terminate, R::none, "Calling service_Resource_Photo_Get_Terminate()">},
    {102, "ane_service_Resource_Photo_Change", adapt<Args<Str<"photoId">>, &service_resource_photo_change, R::none, "Calling service_Resource_Photo_Change()">},
    {103, "ane_service_Resource_Upload", &ane_service_Resource_Upload},
    {104, "ane_service_Resource_Remove", adapt<Args<Int<"resType">, Str<"resId">>, &service_resource_remove, R::none, "Calling service_Resource_Remove()">},
    {105, "ane_service_Resource_List_Get", adapt<Args<Int<"resType">>, &service_resource_list_get, R::none, "Calling service_Resource_List_Get()">},
    {106, "ane_service_Resource_List_Hit_Top", adapt<Args<Int<"resType">, Int<"hitType">, Int<"sex">>, &service_resource_list_hit_top, R::none, "Calling service_Resource_List_Hit_Top()">},
    {107, "ane_service_Resource_List_Hit_Mine", adapt<Args<Int<"resType">, Str<"resId">, Int<"sex">>, &service_resource_list_hit_mine, R::none, "Calling service_Resource_List_Hit_Mine()">},
    {108, "ane_service_Resource_Note_List_Get", adapt<Args<Int<"resType">, Str<"resId">, Int<"numBegin">, Int<"numCount">>, &service_res_note_list_get, R::none, "Calling service_Resource_Note_List_Get()">},
    {109, "ane_service_Resource_Note_Score", adapt<Args<Int<"resType">, Str<"resId">, Str<"score">, Str<"content">>, &service_res_note_score, R::none, "Calling service_Resource_Note_Score()">},
    {110, "ane_service_Resource_Note_Comment", adapt<Args<Int<"resType">, Str<"resId">, Str<"content">>, &service_res_note_comment, R::none, "Calling service_Resource_Note_Comment()">},
    {111, "ane_service_Resource_Note_Reply", adapt<Args<Int<"resType">, Str<"resId">, Str<"noteId">, Str<"content">>, &service_res_note_reply, R::none, "Calling service_Resource_Note_Reply()">},
    {112, "ane_service_Resource_Note_Remove", adapt<Args<Int<"resType">, Str<"resId">, Str<"noteId">, Str<"noteReplyId">>, &service_res_note_remove, R::none, "Calling service_Resource_Note_Remove()">},
    {113, "ane_service_My_News", adapt<Args<Int<"numBegin">, Int<"numCount">>, &service_my_news, R::none, "Calling service_My_News()">},
    {114, "ane_service_Gift_Rose_Get", adapt<Args<>, &service_ChatRoom_GiftRoseGet, R::none, "Calling service_Gift_Rose_Get()">},
};
// clang-format on

constexpr bool rows_in_slot_order() {
  // Evaluated by the compiler through the static_assert below, so the walk costs nothing at run
  // time. The index has the same unsigned type as the slot, which keeps the comparison free of
  // sign conversions.
  for (std::uint32_t i = 0; i < std::size(kRows); ++i) {
    // A swap, a gap and a duplicate all show up as a mismatch at some position. With rows 40 and
    // 41 exchanged, i = 40 meets slot 41 and the check fails; with slot 5 written twice in a row,
    // i = 6 meets slot 5 and it fails there.
    if (kRows[i].slot != i) return false;
  }
  // Getting here means that position and slot agree for the whole table, so the slots run from 0
  // upwards without holes or repeats.
  return true;
}
// Ties the rows to the count that other code uses for the table's size. The last slot is 114 and
// numbering starts at 0, so the constant has to be 115. Adding a row at the end means raising
// kAneFunctionCount in the same change, or the build stops here.
static_assert(std::size(kRows) == kAneFunctionCount);
// Together with the count above, this proves that the slots are exactly 0 to kAneFunctionCount -
// 1. ane_fill_function_table relies on it when it uses a slot as an array index without a bounds
// check. A row inserted in the middle therefore needs all later slots renumbered, and whoever
// addresses a function by its slot has to follow.
static_assert(rows_in_slot_order());

// Set by the first call of slot 7 and never cleared, not even by a new context: the
// engine keeps one callback for the process and the callback follows the context.
std::atomic<bool> g_event_callback_set{false};

}  // namespace

// Writes one element per row and leaves no element below kAneFunctionCount unset. The caller
// provides the array, which must have room for at least that many entries; neither its size nor a
// null pointer is checked. Nothing is allocated: the entries point at string literals and
// functions that last as long as the library is loaded, so the array owns nothing and can be
// filled again with the same result.
void ane_fill_function_table(FRENamedFunction* table) {
  for (const Row& row : kRows) {
    // The braces follow the runtime's member order: name, function data, function. The names are
    // plain ASCII, so the cast to the byte type the runtime expects for UTF-8 changes no bytes.
    // The null is the data pointer that comes back as the second parameter of each call; the
    // functions defined here ignore it. For slot 7 this sets table[7] to the name
    // "ane_service_Set_Event_Callback", null and the function of that name.
    table[row.slot] = {reinterpret_cast<const std::uint8_t*>(row.name), nullptr, row.call};
  }
}

// Slot 7: connects the engine's events to the bridge. The engine is given onLibraryEvent, a free
// function that looks up the current context each time an event arrives, so no context is stored
// with the registration. That is why one registration serves a later context too, and why the
// context parameter is unused here. Arguments from the script are ignored.
FREObject ane_service_Set_Event_Callback(FREContext, void*, std::uint32_t, FREObject[]) {
  // A repeated call ends here, before any tracing, so these trace lines mark an actual
  // registration and not every script call. Relaxed order is enough for the flag because it
  // publishes no other data: a reader learns only that the registration was made.
  if (g_event_callback_set.load(std::memory_order_relaxed)) return nullptr;
  // Traced ahead of the engine call, so the entry is written before any event that the new
  // registration lets through can add its own trace.
  ane_trace("Calling serviceSetEventCallback()");
  ane_trace_line("\t\t\tNo parameter");
  // From this call on, events may arrive on engine threads, possibly before this function has
  // returned. onLibraryEvent copes with that by itself: it enters the context gate, queues the
  // event under the queue's lock and notifies the runtime asynchronously. With no context set, it
  // releases the event's payload and queues nothing.
  serviceSetEventCallback(&onLibraryEvent);
  // Set after the registration and not before it, so a true flag means that the call to the engine
  // has already returned.
  g_event_callback_set.store(true, std::memory_order_relaxed);
  ane_trace_line("\t\t\tNo return");
  // The script receives null here just as it does from the early return, so it cannot tell a first
  // call from a repeated one.
  return nullptr;
}

// Slot 77: stores the script's number as the debug setting, for the whole process and not per
// context, so the value stays in force when a new context is created. The call itself writes no
// trace entry, whether it turns the setting on or off.
FREObject ane_service_Debug_Mode(FREContext, void*, std::uint32_t argc, FREObject argv[]) {
  // The count is tested first because argv[0] may not be read when the script passed nothing. A
  // value that cannot be read as an int becomes 0 as well. So a call with 1 gives 1, while a call
  // with no argument or with a String gives 0; further arguments are ignored.
  const std::int32_t enabled = argc > 0 ? kv::ane::fre_int32(argv[0]).value_or(0) : 0;
  // The number is kept as given, not reduced to 0 or 1: passing 5 stores 5. Relaxed order means
  // that another thread may notice the change slightly later, which is acceptable because no other
  // data depends on the switch.
  ane_debug_enabled.store(enabled, std::memory_order_relaxed);
  // Null is returned in every case, so the script learns neither the previous setting nor whether
  // its argument was readable.
  return nullptr;
}
