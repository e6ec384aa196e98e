/* The user-interface records that events carry and requests take. Both libraries
 * read them field by field, so this layout is binding; the field lists live in
 * ui_record_fields.h. A record raised with an event is released only through its
 * service_free_ function (ui_release.h). */
#ifndef KESTRIVOX_UI_RECORDS_H
#define KESTRIVOX_UI_RECORDS_H

#include <stdint.h>

#include "kestrivox/ui_record_fields.h"

#define KV_UI_C_FIELD(kind, name, a, b) KV_UI_C_FIELD_##kind(name, a, b)
#define KV_UI_C_FIELD_TEXT(name, a, b) char* name;
#define KV_UI_C_FIELD_CHARS(name, n, b) char name[n];
#define KV_UI_C_FIELD_BYTES(name, len, b) unsigned char* name;
#define KV_UI_C_FIELD_I32(name, a, b) int32_t name;
#define KV_UI_C_FIELD_I8(name, a, b) int8_t name;
#define KV_UI_C_FIELD_U16(name, a, b) uint16_t name;
#define KV_UI_C_FIELD_RECORD(name, type, b) type name;
#define KV_UI_C_FIELD_PTR(name, type, b) type* name;
#define KV_UI_C_FIELD_ARRAY(name, type, count) type* name;
#define KV_UI_C_FIELD_TEXTS(name, count, b) char** name;

#define KV_UI_C_FORWARD(type) typedef struct type type;
#define KV_UI_C_RECORD(type)           \
  struct type {                        \
    KV_UI_FIELDS_##type(KV_UI_C_FIELD) \
  };

#ifdef __cplusplus
extern "C" {
#endif

KV_UI_RECORDS(KV_UI_C_FORWARD)
KV_UI_RECORDS(KV_UI_C_RECORD)

#ifdef __cplusplus
}
#endif

#endif /* KESTRIVOX_UI_RECORDS_H */
