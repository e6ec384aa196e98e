// The user-interface records as data: one constexpr field table per record, expanded
// from the same lists as the C layout (kestrivox/ui_record_fields.h). Releases, the
// test comparison and the ActionScript converters and readers walk these tables
// instead of naming fields one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kestrivox/ui_records.h"

namespace kv::ui {

enum class FieldKind {
  text,          // char*: owned text or NULL
  chars,         // char[size]: fixed text
  bytes,         // unsigned char*: owned block, length in the count field
  i32,           // int32_t
  i8,            // int8_t
  u16,           // uint16_t
  record,        // element record embedded at offset
  record_ptr,    // element*: one owned element or NULL
  record_array,  // element*: owned block of count elements or NULL
  text_array,    // char**: owned block of count owned texts (entries may be NULL)
};

struct RecordDesc;
using RecordDescFn = const RecordDesc& (*)();

struct FieldDesc {
  const char* name;
  FieldKind kind;
  std::size_t offset;
  std::size_t size;  // sizeof the member; for chars the capacity with its NUL
  // record, record_ptr, record_array: the element's description.
  RecordDescFn element = nullptr;
  // bytes, record_array, text_array: the integer field that counts the entries.
  const char* count_name = nullptr;
  std::size_t count_offset = 0;
  std::size_t count_size = 0;  // 4 for int32_t, 2 for uint16_t
};

struct RecordDesc {
  const char* name;
  std::size_t size;
  std::size_t align;
  std::span<const FieldDesc> fields;

  // The field of that name, or nullptr.
  constexpr const FieldDesc* field(std::string_view field_name) const {
    for (const FieldDesc& f : fields) {
      if (field_name == f.name) return &f;
    }
    return nullptr;
  }
};

// True when `f` is the count or length of another field of `desc` (converters fold it
// into the array, text list or byte block it counts).
constexpr bool is_count_field(const RecordDesc& desc, const FieldDesc& f) {
  for (const FieldDesc& other : desc.fields) {
    if (other.count_name != nullptr && std::string_view(other.count_name) == f.name) return true;
  }
  return false;
}

// Specialised for every record below.
template <class Record>
struct Describe;

// The description of a record type; defined once every Describe<> below is complete,
// since the tables refer to one another (and a note's to itself).
template <class Record>
constexpr const RecordDesc& record_desc();

// The address of a field inside a record.
inline void* field_at(void* record, const FieldDesc& f) {
  return static_cast<unsigned char*>(record) + f.offset;
}
inline const void* field_at(const void* record, const FieldDesc& f) {
  return static_cast<const unsigned char*>(record) + f.offset;
}

// The number of entries that a counted field announces (int32_t or uint16_t count).
inline std::int64_t field_count(const void* record, const FieldDesc& f) {
  const auto* at = static_cast<const unsigned char*>(record) + f.count_offset;
  if (f.count_size == sizeof(std::uint16_t)) return *reinterpret_cast<const std::uint16_t*>(at);
  return *reinterpret_cast<const std::int32_t*>(at);
}

// Stores a count into the counted field's count member.
inline void set_field_count(void* record, const FieldDesc& f, std::int64_t count) {
  auto* at = static_cast<unsigned char*>(record) + f.count_offset;
  if (f.count_size == sizeof(std::uint16_t)) {
    *reinterpret_cast<std::uint16_t*>(at) = static_cast<std::uint16_t>(count);
  } else {
    *reinterpret_cast<std::int32_t*>(at) = static_cast<std::int32_t>(count);
  }
}

// clang-format off
#define KV_UI_DESC_FIELD(kind, name, a, b) KV_UI_DESC_FIELD_##kind(name, a, b),
#define KV_UI_DESC_PLAIN(name, kind, element_fn) \
  FieldDesc{#name, FieldKind::kind, offsetof(Rec, name), sizeof(Rec::name), element_fn}
#define KV_UI_DESC_COUNTED(name, kind, element_fn, count)                                \
  FieldDesc{#name, FieldKind::kind, offsetof(Rec, name), sizeof(Rec::name), element_fn, \
            #count, offsetof(Rec, count), sizeof(Rec::count)}
#define KV_UI_DESC_FIELD_TEXT(name, a, b) KV_UI_DESC_PLAIN(name, text, nullptr)
#define KV_UI_DESC_FIELD_CHARS(name, n, b) KV_UI_DESC_PLAIN(name, chars, nullptr)
#define KV_UI_DESC_FIELD_I32(name, a, b) KV_UI_DESC_PLAIN(name, i32, nullptr)
#define KV_UI_DESC_FIELD_I8(name, a, b) KV_UI_DESC_PLAIN(name, i8, nullptr)
#define KV_UI_DESC_FIELD_U16(name, a, b) KV_UI_DESC_PLAIN(name, u16, nullptr)
#define KV_UI_DESC_FIELD_RECORD(name, type, b) KV_UI_DESC_PLAIN(name, record, &record_desc<type>)
#define KV_UI_DESC_FIELD_PTR(name, type, b) KV_UI_DESC_PLAIN(name, record_ptr, &record_desc<type>)
#define KV_UI_DESC_FIELD_BYTES(name, len, b) KV_UI_DESC_COUNTED(name, bytes, nullptr, len)
#define KV_UI_DESC_FIELD_ARRAY(name, type, count) \
  KV_UI_DESC_COUNTED(name, record_array, &record_desc<type>, count)
#define KV_UI_DESC_FIELD_TEXTS(name, count, b) KV_UI_DESC_COUNTED(name, text_array, nullptr, count)

#define KV_UI_DESCRIBE(type)                                                       \
  template <>                                                                      \
  struct Describe<type> {                                                          \
    using Rec = type;                                                              \
    static constexpr FieldDesc fields[] = {KV_UI_FIELDS_##type(KV_UI_DESC_FIELD)}; \
    static constexpr RecordDesc desc{#type, sizeof(Rec), alignof(Rec), fields};    \
  };
// clang-format on

KV_UI_RECORDS(KV_UI_DESCRIBE)

template <class Record>
constexpr const RecordDesc& record_desc() {
  return Describe<Record>::desc;
}

#define KV_UI_DESC_ENTRY(type) &record_desc<type>(),
// Every record, in declaration order.
inline constexpr const RecordDesc* kAllRecords[] = {KV_UI_RECORDS(KV_UI_DESC_ENTRY)};
#undef KV_UI_DESC_ENTRY

// The description of the record named `record_name`, or nullptr.
constexpr const RecordDesc* find_record(std::string_view record_name) {
  for (const RecordDesc* d : kAllRecords) {
    if (record_name == d->name) return d;
  }
  return nullptr;
}

#undef KV_UI_DESCRIBE
#undef KV_UI_DESC_FIELD
#undef KV_UI_DESC_PLAIN
#undef KV_UI_DESC_COUNTED
#undef KV_UI_DESC_FIELD_TEXT
#undef KV_UI_DESC_FIELD_CHARS
#undef KV_UI_DESC_FIELD_I32
#undef KV_UI_DESC_FIELD_I8
#undef KV_UI_DESC_FIELD_U16
#undef KV_UI_DESC_FIELD_RECORD
#undef KV_UI_DESC_FIELD_PTR
#undef KV_UI_DESC_FIELD_BYTES
#undef KV_UI_DESC_FIELD_ARRAY
#undef KV_UI_DESC_FIELD_TEXTS

}  // namespace kv::ui
