/* Every public header compiled as C, the language of the engine's callers. The
 * tables below are the C compiler's view of the records and events, compared with
 * the C++ side by ui_records_test.cpp. */
#include <stddef.h>

#include "kestrivox/export.h"
#include "kestrivox/kestrivox.h"
#include "kestrivox/service_dm.h"
#include "kestrivox/service_engine.h"
#include "kestrivox/ui_events.h"
#include "kestrivox/ui_record_fields.h"
#include "kestrivox/ui_records.h"
#include "kestrivox/ui_release.h"
#include "public_headers_c.h"

#define KV_C_RECORD_ROW(type) {#type, sizeof(type), _Alignof(type)},
const kv_c_record_layout kv_c_records[] = {KV_UI_RECORDS(KV_C_RECORD_ROW)};
const int kv_c_record_count = (int)(sizeof kv_c_records / sizeof kv_c_records[0]);

#define KV_C_EVENT_ROW(code, name, wparam, lparam, release) {name, #name},
const kv_c_event kv_c_events[] = {KV_UI_EVENTS(KV_C_EVENT_ROW)};
const int kv_c_event_count = (int)(sizeof kv_c_events / sizeof kv_c_events[0]);

/* A caller written in C: it releases what an event gave it, NULL included. */
void kv_c_release_nothing(void) {
  service_free_user(NULL, 1);
  service_free_note(NULL, 0);
  service_free_user_list(NULL, -1);
  service_free_param_info(NULL);
  service_free_chatroom_member_info(NULL);
  ui_util_free(NULL);
  ui_util_free_group(NULL);
}

/* Writes the last fields of a few records by their C names, for the C++ side to read
 * back through the field tables. */
void kv_c_write_tail_fields(t_ui_user* user, t_ui_chat_info_one* one,
                            t_ui_chatroom_member_info* room) {
  user->photo.len = 11;
  user->sex = -3;
  user->usertype = 4;
  user->ref_type = 37;
  one->count = 65000;
  one->value = -9;
  room->room_desc[118] = 'z';
  room->talkDuration = 60;
  room->chatroom_members_count = 5;
}

/* The settings record as C lays it out, field by field in declaration order. */
#define KV_C_SETTING(field) \
  {#field, offsetof(t_ui_poc_setting, field), sizeof(((t_ui_poc_setting*)0)->field)},
const kv_c_field kv_c_setting_fields[] = {
    KV_C_SETTING(user_id) KV_C_SETTING(user_name) KV_C_SETTING(user_pwd) KV_C_SETTING(local_ip)
        KV_C_SETTING(sip_server_ip) KV_C_SETTING(sip_server_domain) KV_C_SETTING(sip_server_port)
            KV_C_SETTING(xdm_server_ip) KV_C_SETTING(xdm_server_port) KV_C_SETTING(apn)
                KV_C_SETTING(setting_am) KV_C_SETTING(setting_isb)
                    KV_C_SETTING(xdm_center_server_ip) KV_C_SETTING(xdm_center_port)};
const int kv_c_setting_field_count =
    (int)(sizeof kv_c_setting_fields / sizeof kv_c_setting_fields[0]);

/* The one-to-one call exports with the prototypes a C caller relies on. */
int (*const kv_c_call_1to1)(int*, const char*) = service_session_call_1to1;
int (*const kv_c_accept_call)(int) = service_session_accept_call;
int (*const kv_c_reject_call)(int) = service_session_reject_call;
/* The contact requests as a C caller's function pointers: each declaration is checked
 * against the header's. */
int (*const kv_c_user_integral)(const char*) = service_User_Integral;
int (*const kv_c_contact_remark)(const char*, const char*) = service_Contact_Remark;
void (*const kv_c_contact_photoid_get)(const char*) = service_Contact_Photoid_Get;
int (*const kv_c_contact_info)(const char*, const char*) = service_Contact_Info;
int (*const kv_c_contact_infom)(const t_ui_user*, int) = service_Contact_InfoM;
void (*const kv_c_contact_infom_terminate)(void) = service_Contact_InfoM_Terminate;
int (*const kv_c_contact_add)(const char*, const char*, const char*,
                              const char*) = service_Contact_Add;
int (*const kv_c_contact_delete)(const char*) = service_Contact_Delete;
int (*const kv_c_contact_prefer_tree_get)(void) = service_ContactPreferTree_Get;
int (*const kv_c_contact_get)(const char*) = service_Contact_Get;
int (*const kv_c_contact_add_confirm)(const char*, const char*, int) = service_Contact_AddConfirm;
int (*const kv_c_contact_search)(const char*, int, int, int) = service_Contact_Search;
int (*const kv_c_contact_sync)(const t_ui_user*, int, const t_ui_user*, int) = service_Contact_Sync;
/* A caller written in C sends messages through a text pointer it owns; without a peer
 * both sends are refused and the pointer is left alone. */
int kv_c_messages_without_peer(void) {
  const char* message_id = NULL;
  int refused = 0;
  refused += service_message_send_1to1(1, &message_id, "code", NULL, "text") == -1;
  refused += service_message_ipa(&message_id, "code", NULL, "text") == -1;
  return message_id == NULL ? refused : -1;
}
/* The room-manager commands and the gift-rose export with the types a C caller gives
 * them: a declaration that drifts from these fails to compile here. */
int (*const kv_c_room_index_commands[])(int) = {
    service_chat_rooms_manager_insert, service_chat_rooms_manager_grab, service_chat_clean_rwl};
int (*const kv_c_room_member_commands[])(int, const char*, const char*) = {
    service_chat_rooms_manager_kick, service_chat_rooms_manager_shutup,
    service_chat_rooms_manager_point};
void (*const kv_c_room_list_delete)(int, const char**, int) = service_chat_del_rwl;
void (*const kv_c_gift_rose_get)(void) = service_ChatRoom_GiftRoseGet;
