#include "ane/ane_read.h"

#include <cstdlib>
#include <cstring>

#include "ane/ane_fre_read.h"
#include "ane/ane_record_rules.h"
#include "engine/ui_record_walk.h"
#include "foundation/mem.h"
#include "foundation/utf8_cut.h"

namespace kv::ane {

namespace {

using kv::ui::FieldDesc;
using kv::ui::FieldKind;
using kv::ui::RecordDesc;

void free_block(void* block) { KV_FREE(block); }

// A heap copy with its terminator, or NULL for no text or an empty one.
char* copy_text(FREObject value) {
  const auto text = fre_text(value);
  if (!text || text->empty()) return nullptr;
  auto* copy = static_cast<char*>(KV_MALLOC(text->size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text->data(), text->size());
  copy[text->size()] = '\0';
  return copy;
}

template <class T>
void store(void* record, const FieldDesc& f, T value) {
  std::memcpy(kv::ui::field_at(record, f), &value, sizeof value);
}

// The user's photo, gifts and images are not read; counts travel with their arrays.
bool is_read(const RecordDesc& desc, const FieldDesc& f) {
  if (is_record(desc, "t_ui_user") &&
      (f.kind == FieldKind::record || f.kind == FieldKind::record_ptr)) {
    return false;
  }
  return !kv::ui::is_count_field(desc, f);
}

// The entries of a Vector (an Array is not accepted), with the count its "length" gives.
std::int32_t vector_length(FREObject vector) {
  if (!fre_is(vector, FRE_KIND_VECTOR)) return 0;
  const auto length = fre_int32(fre_property(vector, "length"));
  return length && *length > 0 ? *length : 0;
}

FREObject element_at(FREObject vector, std::int32_t i) {
  FREObject element = nullptr;
  if (FREGetArrayElementAt(vector, static_cast<std::uint32_t>(i), &element) != FRE_STATUS_OK)
    return nullptr;
  return element;
}

void read_field(const FieldDesc& f, FREObject value, void* record) {
  void* at = kv::ui::field_at(record, f);
  switch (f.kind) {
    case FieldKind::text:
      store(record, f, copy_text(value));
      break;
    case FieldKind::chars:
      if (const auto text = fre_text(value)) kv::utf8_copy(static_cast<char*>(at), f.size, *text);
      break;
    case FieldKind::i32:
      store(record, f, fre_int32(value).value_or(0));
      break;
    case FieldKind::i8:
      store(record, f, static_cast<std::int8_t>(fre_int32(value).value_or(0) & 0xFF));
      break;
    case FieldKind::u16:
      store(record, f, static_cast<std::uint16_t>(fre_int32(value).value_or(0) & 0xFFFF));
      break;
    case FieldKind::bytes: {
      const auto bytes = fre_bytes(value);
      if (!bytes || bytes->empty()) break;
      auto* block = static_cast<unsigned char*>(KV_MALLOC(bytes->size()));
      if (block == nullptr) break;
      std::memcpy(block, bytes->data(), bytes->size());
      store(record, f, block);
      kv::ui::set_field_count(record, f, static_cast<std::int64_t>(bytes->size()));
      break;
    }
    case FieldKind::record:
      read_record(f.element(), value, at);
      break;
    case FieldKind::record_array: {
      void* entries = nullptr;
      std::int32_t count = 0;
      read_vector(f.element(), value, &entries, &count);
      store(record, f, entries);
      kv::ui::set_field_count(record, f, count);
      break;
    }
    case FieldKind::text_array: {
      char** texts = nullptr;
      std::int32_t count = 0;
      a2c_vector_string(value, &texts, &count);
      store(record, f, texts);
      kv::ui::set_field_count(record, f, count);
      break;
    }
    case FieldKind::record_ptr:
      break;
  }
}

}  // namespace

void read_record(const RecordDesc& desc, FREObject object, void* record) {
  if (record == nullptr) return;
  std::memset(record, 0, desc.size);
  for (const FieldDesc& f : desc.fields) {
    if (is_read(desc, f)) read_field(f, fre_property(object, f.name), record);
  }
}

void read_vector(const RecordDesc& desc, FREObject vector, void** records, std::int32_t* count) {
  *records = nullptr;
  *count = 0;
  const std::int32_t length = vector_length(vector);
  if (length < 1) return;
  auto* entries =
      static_cast<unsigned char*>(KV_CALLOC(static_cast<std::size_t>(length), desc.size));
  if (entries == nullptr) return;
  for (std::int32_t i = 0; i < length; ++i) {
    read_record(desc, element_at(vector, i), entries + static_cast<std::size_t>(i) * desc.size);
  }
  *records = entries;
  *count = length;
}

void free_entries(const RecordDesc& desc, void* records, std::int32_t count) {
  if (records == nullptr || count < 1) return;
  auto* at = static_cast<unsigned char*>(records);
  for (std::int32_t i = 0; i < count; ++i) {
    kv::ui::release_owned(desc, at + static_cast<std::size_t>(i) * desc.size, free_block);
  }
}

void read_setting_text(FREObject object, const char* name, char* field, std::size_t capacity) {
  const auto text = fre_text(fre_property(object, name));
  // An empty literal, not an empty view: the copy hands its data pointer to memcpy.
  kv::utf8_copy(field, capacity, text.value_or(std::string_view("")));
}

void read_setting_int(FREObject object, const char* name, std::int32_t* field) {
  if (const auto value = fre_int32(fre_property(object, name))) *field = *value;
}

void read_setting_byte(FREObject object, const char* name, std::uint8_t* field) {
  if (const auto value = fre_uint32(fre_property(object, name))) {
    *field = static_cast<std::uint8_t>(*value & 0xFF);
  }
}

}  // namespace kv::ane

using kv::ui::record_desc;

void a2c_t_ui_image(FREObject object, t_ui_image* record) {
  kv::ane::read_record(record_desc<t_ui_image>(), object, record);
}

void a2c_t_ui_user(FREObject object, int allocate, t_ui_user** record) {
  if (record == nullptr) return;
  if (allocate == 1) *record = static_cast<t_ui_user*>(KV_CALLOC(1, sizeof(t_ui_user)));
  if (*record == nullptr) return;
  kv::ane::read_record(record_desc<t_ui_user>(), object, *record);
}

void a2c_t_ui_chatroom_member_info(FREObject object, t_ui_chatroom_member_info** record) {
  if (record == nullptr) return;
  *record =
      static_cast<t_ui_chatroom_member_info*>(KV_CALLOC(1, sizeof(t_ui_chatroom_member_info)));
  kv::ane::read_record(record_desc<t_ui_chatroom_member_info>(), object, *record);
}

void a2c_vector_t_ui_user(FREObject vector, t_ui_user** records, std::int32_t* count) {
  void* entries = nullptr;
  kv::ane::read_vector(record_desc<t_ui_user>(), vector, &entries, count);
  *records = static_cast<t_ui_user*>(entries);
}

void a2c_vector_t_ui_chatroom_members(FREObject vector, t_ui_chatroom_members** records,
                                      std::int32_t* count) {
  void* entries = nullptr;
  kv::ane::read_vector(record_desc<t_ui_chatroom_members>(), vector, &entries, count);
  *records = static_cast<t_ui_chatroom_members*>(entries);
}

void a2c_vector_string(FREObject vector, char*** texts, std::int32_t* count) {
  *texts = nullptr;
  *count = 0;
  const std::int32_t length = kv::ane::vector_length(vector);
  if (length < 1) return;
  auto** entries = static_cast<char**>(KV_CALLOC(static_cast<std::size_t>(length), sizeof(char*)));
  if (entries == nullptr) return;
  for (std::int32_t i = 0; i < length; ++i)
    entries[i] = kv::ane::copy_text(kv::ane::element_at(vector, i));
  *texts = entries;
  *count = length;
}

void a2c_free_t_ui_image(t_ui_image* record) {
  kv::ane::free_entries(record_desc<t_ui_image>(), record, 1);
}

void a2c_free_t_ui_user(t_ui_user* record) {
  kv::ane::free_entries(record_desc<t_ui_user>(), record, 1);
}

void a2c_free_vector_t_ui_user(t_ui_user* records, std::int32_t count) {
  kv::ane::free_entries(record_desc<t_ui_user>(), records, count);
}

void a2c_free_vector_t_ui_image(t_ui_image* records, std::int32_t count) {
  kv::ane::free_entries(record_desc<t_ui_image>(), records, count);
}

void a2c_free_vector_t_ui_gift(t_ui_gift* records, std::int32_t count) {
  kv::ane::free_entries(record_desc<t_ui_gift>(), records, count);
}

void a2c_free_vector_t_ui_chatroom_members(t_ui_chatroom_members* records, std::int32_t count) {
  kv::ane::free_entries(record_desc<t_ui_chatroom_members>(), records, count);
}
