// Script objects to engine records, property by property and by the record's field
// names, for the few functions that take whole objects. Everything read comes from the
// bridge's own heap and is freed by the bridge after the engine call with the a2c_free_
// functions; a value that is missing or of another kind reads as NULL, 0 or no array.
// They run inside a table function on the runtime's thread.
#pragma once

#include <cstdint>

#include "engine/ui_record_desc.h"
#include "kestrivox/ui_records.h"
#include "platform/fre/fre.h"

namespace kv::ane {

// Zero-fills `record` and reads every field of the description that the object may
// carry. Counts come from what was read: a ByteArray's length, a Vector's "length".
void read_record(const kv::ui::RecordDesc& desc, FREObject object, void* record);
// A Vector of objects into a new zero-filled array; NULL and 0 for anything else or an
// empty one.
void read_vector(const kv::ui::RecordDesc& desc, FREObject vector, void** records,
                 std::int32_t* count);
// What `count` records own (their own storage stays).
void free_entries(const kv::ui::RecordDesc& desc, void* records, std::int32_t count);

// The settings reader's three kinds of property; see a2c_t_ui_poc_setting.
void read_setting_text(FREObject object, const char* name, char* field, std::size_t capacity);
void read_setting_int(FREObject object, const char* name, std::int32_t* field);
void read_setting_byte(FREObject object, const char* name, std::uint8_t* field);

}  // namespace kv::ane

void a2c_t_ui_image(FREObject object, t_ui_image* record);
// With allocate 1 a new record is stored in *record first; nothing is read into NULL.
void a2c_t_ui_user(FREObject object, int allocate, t_ui_user** record);
// Always a new record in *record (NULL when it cannot be had).
void a2c_t_ui_chatroom_member_info(FREObject object, t_ui_chatroom_member_info** record);
void a2c_vector_t_ui_user(FREObject vector, t_ui_user** records, std::int32_t* count);
void a2c_vector_t_ui_chatroom_members(FREObject vector, t_ui_chatroom_members** records,
                                      std::int32_t* count);
// A Vector of Strings into a new array of texts; null and empty elements stay NULL.
void a2c_vector_string(FREObject vector, char*** texts, std::int32_t* count);

// Each frees what the record or records own; the record or array itself stays.
void a2c_free_t_ui_image(t_ui_image* record);
void a2c_free_t_ui_user(t_ui_user* record);
void a2c_free_vector_t_ui_user(t_ui_user* records, std::int32_t count);
void a2c_free_vector_t_ui_image(t_ui_image* records, std::int32_t count);
void a2c_free_vector_t_ui_gift(t_ui_gift* records, std::int32_t count);
void a2c_free_vector_t_ui_chatroom_members(t_ui_chatroom_members* records, std::int32_t count);

// The settings object into the engine's settings record, in place. Texts are cut at a
// whole character to their field (the centre address to the first 32 of its bytes) and
// zero-fill it when absent; integers that do not read leave the field as it was; the
// two flags keep the low byte of their unsigned value. A template because the record
// belongs to the engine: any record with these members will do.
template <class Setting>
void a2c_t_ui_poc_setting(FREObject object, Setting* record) {
  using kv::ane::read_setting_byte;
  using kv::ane::read_setting_int;
  using kv::ane::read_setting_text;
  if (record == nullptr) return;
  read_setting_text(object, "user_id", record->user_id, sizeof record->user_id);
  read_setting_text(object, "user_name", record->user_name, sizeof record->user_name);
  read_setting_text(object, "user_pwd", record->user_pwd, sizeof record->user_pwd);
  read_setting_text(object, "local_ip", record->local_ip, sizeof record->local_ip);
  read_setting_text(object, "sip_server_ip", record->sip_server_ip, sizeof record->sip_server_ip);
  read_setting_text(object, "sip_server_domain", record->sip_server_domain,
                    sizeof record->sip_server_domain);
  read_setting_int(object, "sip_server_port", &record->sip_server_port);
  read_setting_text(object, "xdm_server_ip", record->xdm_server_ip, sizeof record->xdm_server_ip);
  read_setting_int(object, "xdm_server_port", &record->xdm_server_port);
  read_setting_text(object, "apn", record->apn, sizeof record->apn);
  read_setting_byte(object, "setting_am", &record->setting_am);
  read_setting_byte(object, "setting_isb", &record->setting_isb);
  static_assert(sizeof record->xdm_center_server_ip >= 32);
  read_setting_text(object, "xdm_center_server_ip", record->xdm_center_server_ip, 32);
  read_setting_int(object, "xdm_center_port", &record->xdm_center_port);
}
