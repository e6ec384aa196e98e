// Engine records to script objects. Each record becomes an instance of its mapping
// class built with positional arguments that follow the record's description: one
// argument per field, an array or byte block together with its count as one vector or
// ByteArray argument. The converters read their record only; a NULL record, text or
// empty list gives null. They run inside a table function on the runtime's thread.
#pragma once

#include <cstdint>

#include "engine/ui_record_desc.h"
#include "kestrivox/ui_records.h"
#include "platform/fre/fre.h"

namespace kv::ane {

// Any described record, and `count` consecutive ones as a fixed vector.
FREObject c2a_record(const kv::ui::RecordDesc& desc, const void* record);
FREObject c2a_vector(const kv::ui::RecordDesc& desc, const void* records, std::int64_t count);
// An out Array's element 0 set to `value`, the Array lengthened to 1 first when shorter;
// a value that is not an Array is left alone.
void c2a_out_int(FREObject list, std::int32_t value);

}  // namespace kv::ane

// The helpers and converters by their record names.
FREObject c2a_string(const char* text);
FREObject c2a_bytearray(const unsigned char* data, std::int64_t length);
FREObject c2a_vector_string(std::int64_t count, char* const* texts);

#define KV_ANE_C2A_DECLARE(type) FREObject c2a_##type(const type* record);
#define KV_ANE_C2A_VECTOR_DECLARE(type) \
  FREObject c2a_vector_##type(const type* records, std::int64_t count);

#define KV_ANE_C2A_RECORDS(X)  \
  X(t_ui_user)                 \
  X(t_ui_image)                \
  X(t_ui_images)               \
  X(t_ui_url)                  \
  X(t_ui_note)                 \
  X(t_ui_notes)                \
  X(t_ui_user_list)            \
  X(t_ui_tags)                 \
  X(t_ui_chatroom_list)        \
  X(t_ui_chatroom_tree)        \
  X(t_ui_usermark)             \
  X(t_ui_chat_info_multi)      \
  X(t_ui_chat_info_one)        \
  X(t_ui_event_inqueue)        \
  X(t_chat_room_msg)           \
  X(t_ui_chatroom_member_info) \
  X(t_ui_chatroom_threads)     \
  X(t_ui_event_param_info)     \
  X(t_ui_event_param_message)  \
  X(t_ui_event_param_notice)   \
  X(t_ui_event_version)        \
  X(t_ui_event_integral)       \
  X(t_ui_event_param_vexoid)   \
  X(t_ui_event_param_vexoids)  \
  X(t_ui_gifts)                \
  X(t_ui_remark)

#define KV_ANE_C2A_VECTORS(X) \
  X(t_ui_user)                \
  X(t_ui_image)               \
  X(t_ui_note)                \
  X(t_ui_chatroom)            \
  X(t_ui_chatroom_list)       \
  X(t_ui_chat_room_info)      \
  X(t_ui_usermark)            \
  X(t_ui_chatroom_members)    \
  X(t_ui_chatroom_thread)     \
  X(t_ui_group)               \
  X(t_ui_event_param_message) \
  X(t_ui_gift)

KV_ANE_C2A_RECORDS(KV_ANE_C2A_DECLARE)
KV_ANE_C2A_VECTORS(KV_ANE_C2A_VECTOR_DECLARE)
// The server configuration, delivered in the account-check class with seven arguments.
FREObject c2a_server_cfg(const t_ui_server_cfg* record);
