// libKestrivox.so as a user interface sees it: the public interface and nothing else
// in its dynamic symbols, and records released through it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "engine/ui_event_table.h"
#include "support/engine_events.h"

namespace {

struct Library {
  void* handle = dlopen(KV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
};

// Every export, written from the interface's own lists: its functions and record releases.
std::set<std::string> public_interface() {
  std::set<std::string> names = {
      "serviceSetEventCallback", "dispatch_event", "dispatch_event_info_param",
      "dispatch_event_info_param_for_users", "ui_util_free", "ui_util_free_group",
      "ui_util_dup_user", "ui_util_dup_serverCfg", "ui_util_dup_contacts",
      "ui_util_dup_contacts_for_search", "ui_util_dup_chatrooms", "ui_util_dup_contact_pb",
      "ui_util_parse_datatime", "ui_util_free_contact_pb",
      // life cycle and settings
      "servicePocSetting", "serviceEngineDmStart", "serviceEngineDmStop", "serviceDmState",
      "serviceEngineStart", "serviceEngineStop", "serviceEngineState", "serviceStatusCheck",
      "serviceEngineSetApn", "serviceEngineTimerTriger", "service_audio_set_mute",
      "serviceMmiTrace", "serviceRegisterEvent", "serviceRegisterDmEvent",
      // login
      "service_login", "service_logout", "service_update_setting", "service_sms_center",
      // sessions
      "service_get_sessionCode_1to1", "service_get_sessionCode_by_sessionId",
      "service_set_sessionCode_by_sessionId", "service_get_sessionId_by_sessionCode",
      "service_get_sessionType", "printSessionCodeList", "service_session_enter_chat",
      "service_session_exit_chat", "service_session_leave_call", "service_session_call_1to1",
      "service_session_accept_call", "service_session_reject_call",
      // talk and audio
      "service_media_talk_request", "service_media_talk_release", "service_audio_action_complete",
      "service_audio_player_data", "service_audio_recorder_data", "service_message_send_chatroom",
      // messages
      "service_message_send_1to1", "service_message_ipa", "service_chat_rooms_manager_insert",
      "service_chat_rooms_manager_grab", "service_chat_rooms_manager_kick",
      "service_chat_rooms_manager_shutup", "service_chat_rooms_manager_point",
      "service_chat_clean_rwl", "service_chat_del_rwl",
      // data-management requests
      "service_UserInfo_Unregister", "service_UserInfo_AccountCheck", "service_UserInfo_Get",
      "service_UserInfo_Setting", "service_UserInfo_GetVexoid",
      "service_UserInfo_RegisterByPhoneNumber", "service_UserInfo_GetbackAccountByPhoneNumber",
      "service_UserInfo_GenerateTempCode_ByPhoneNumber", "service_UserInfo_BindPhoneNumTempCode",
      "service_UserInfo_Update_PhoneNum", "service_UserInfo_SetPassword", "service_User_Integral",
      "service_UserInfo_TagsHobby", "service_UserInfo_TagsTrade",
      "service_UserInfo_TagsUniversitySearch", "service_Gift_ListGet", "service_Gift_Send",
      "service_Gift_SendTry", "service_Gift_ListTopUser", "service_Gift_ListCount",
      "service_Gift_ListRecordRecv", "service_Gift_ListRecordSent", "service_Contact_Remark",
      "service_Contact_Photoid_Get", "service_Contact_Info", "service_Contact_InfoM",
      "service_Contact_InfoM_Terminate", "service_Contact_Add", "service_Contact_Delete",
      "service_ContactPreferTree_Get", "service_Message_Get", "service_Notice_Get",
      "service_Location_Report", "service_ChatRooms_Recommend_Get",
      "service_ChatRooms_Recommend_Allow", "service_ChatRooms_Tree_Get", "service_ChatRooms_Online",
      "service_ChatRoom_Members_Online_Get", "service_ChatRoom_Members_Get",
      "service_chat_room_search", "service_chat_room_subscript", "service_chat_room_confrim",
      "service_chat_room_apply", "service_chat_room_exit", "service_chat_room_modify",
      "service_chat_room_thread_get", "service_chat_room_thread_put", "service_ImageDownload",
      "service_ImageUpload", "service_ImageTerminate", "service_resource_photo_get_terminate",
      "service_resource_photo_change", "service_resource_upload", "service_resource_remove",
      "service_resource_list_get", "service_resource_list_hit_top",
      "service_resource_list_hit_mine", "service_res_note_list_get", "service_res_note_score",
      "service_res_note_comment", "service_res_note_reply", "service_res_note_remove",
      "service_my_news", "service_Version_Check", "service_resource_photo_get",
      "service_UserInfo_Register", "service_UserInfo_Update", "service_chat_room_private_create",
      "service_chat_room_private_update", "service_chat_room_private_member_add",
      "service_chat_room_private_member_del", "service_chat_room_private_setting_get",
      "service_Contact_Get", "service_Contact_AddConfirm", "service_Contact_Search",
      "service_Contact_Sync", "service_ChatRoom_GiftRoseGet",
      // record releases
      "service_free_chat_info_multi", "service_free_chat_info_one", "service_free_chatroom_list",
      "service_free_chatroom_member_info", "service_free_chatroom_msg",
      "service_free_chatroom_threads", "service_free_chatroom_tree", "service_free_gifts",
      "service_free_image", "service_free_images", "service_free_note", "service_free_notes",
      "service_free_notice", "service_free_param_info", "service_free_param_message",
      "service_free_param_userList", "service_free_param_vexoid", "service_free_param_vexoids",
      "service_free_remark", "service_free_server_cfg", "service_free_tags", "service_free_url",
      "service_free_user", "service_free_user_integral", "service_free_user_list",
      "service_free_user_mark", "service_free_version"};
  return names;
}

TEST(Library, ExportsThePublicInterface) {
  Library library;
  ASSERT_NE(library.handle, nullptr) << dlerror();
  const std::set<std::string> names = public_interface();
  EXPECT_EQ(names.size(), 163u);
  for (const std::string& name : names) {
    EXPECT_NE(dlsym(library.handle, name.c_str()), nullptr) << name;
  }
}

// The library's defined dynamic symbols, as the linker wrote them.
std::set<std::string> defined_dynamic_symbols() {
  std::set<std::string> names;
  const std::string command =
      std::string("nm -D --defined-only --format=just-symbols '") + KV_LIBRARY_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string name(line);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (!name.empty()) names.insert(name);
  }
  pclose(pipe);
  return names;
}

TEST(Library, ExportsNothingElse) { EXPECT_EQ(defined_dynamic_symbols(), public_interface()); }

std::intptr_t g_last = 0;
void keep(int, int, std::intptr_t lParam) { g_last = lParam; }

TEST(Library, RecordsGoBackThroughTheLibrary) {
  serviceSetEventCallback(keep);
  for (const kv::ui::EventDesc& e : kv::ui::kEvents) {
    SCOPED_TRACE(e.name);
    const kv::test::EventPayload payload = kv::test::make_payload(e);
    dispatch_event(e.code, payload.wParam, payload.lParam);
    EXPECT_EQ(g_last, payload.lParam);
    kv::ui::release_payload(e.code, payload.wParam, g_last);
  }
}

}  // namespace
