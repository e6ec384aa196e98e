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

/* The room-manager commands and the gift-rose export with the types a C caller gives
 * them: a declaration that drifts from these fails to compile here. */
int (*const kv_c_room_index_commands[])(int) = {
    service_chat_rooms_manager_insert, service_chat_rooms_manager_grab, service_chat_clean_rwl};
int (*const kv_c_room_member_commands[])(int, const char*, const char*) = {
    service_chat_rooms_manager_kick, service_chat_rooms_manager_shutup,
    service_chat_rooms_manager_point};
void (*const kv_c_room_list_delete)(int, const char**, int) = service_chat_del_rwl;
void (*const kv_c_gift_rose_get)(void) = service_ChatRoom_GiftRoseGet;
