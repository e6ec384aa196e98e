/* What the C translation unit of the public headers tells the C++ tests. */
#ifndef KV_TESTS_ENGINE_PUBLIC_HEADERS_C_H
#define KV_TESTS_ENGINE_PUBLIC_HEADERS_C_H

#include <stddef.h>

#include "kestrivox/ui_records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  const char* name;
  size_t size;
  size_t align;
} kv_c_record_layout;

typedef struct {
  int code;
  const char* name;
} kv_c_event;

typedef struct {
  const char* name;
  size_t offset;
  size_t size;
} kv_c_field;

extern const kv_c_field kv_c_setting_fields[];
extern const int kv_c_setting_field_count;
extern const kv_c_record_layout kv_c_records[];
extern const int kv_c_record_count;
extern const kv_c_event kv_c_events[];
extern const int kv_c_event_count;

void kv_c_release_nothing(void);
void kv_c_write_tail_fields(t_ui_user* user, t_ui_chat_info_one* one,
                            t_ui_chatroom_member_info* room);
int kv_c_messages_without_peer(void);

#ifdef __cplusplus
}
#endif

#endif /* KV_TESTS_ENGINE_PUBLIC_HEADERS_C_H */
