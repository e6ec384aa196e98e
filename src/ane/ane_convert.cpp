/*
 * Builds script objects from engine records by walking each record's field descriptions.
 * c2a_record asks pass_of how a field reaches the constructor, field_argument converts it by its
 * kind, and new_instance calls the mapping class with the arguments collected in field order.
 * Nested records and arrays lead back into c2a_record and c2a_vector, so one call converts a whole
 * tree. The macros at the end define typed wrappers that only look up the description.
 */
#include "ane/ane_convert.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ane/ane_fre_read.h"
#include "ane/ane_mappings.h"
#include "ane/ane_record_rules.h"

namespace kv::ane {

namespace {

using kv::ui::FieldDesc;
using kv::ui::FieldKind;
using kv::ui::RecordDesc;

const std::uint8_t* u8(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

FREObject new_int(std::int32_t value) {
  FREObject out = nullptr;
  FRENewObjectFromInt32(value, &out);
  return out;
}

// The arguments are positional, so a field added, dropped or moved in a description shifts what
// the class's constructor receives.
FREObject new_instance(const std::string& class_name, std::vector<FREObject>& args) {
  FREObject out = nullptr;
  FRENewObject(u8(class_name.c_str()), static_cast<std::uint32_t>(args.size()), args.data(), &out,
               nullptr);
  return out;
}

// An empty text gives null as well, not an empty String. The length is passed on explicitly, so
// the text needs no terminating NUL.
FREObject new_text(const char* text, std::size_t length) {
  if (text == nullptr || length < 1) return nullptr;
  FREObject out = nullptr;
  FRENewObjectFromUTF8(static_cast<std::uint32_t>(length), u8(text), &out);
  return out;
}

// A fixed vector of `count` elements, each made by `element(i)`.
template <class Element>
FREObject new_vector(const std::string& type_name, std::int64_t count, Element element) {
  // The two constructor arguments of a Vector: its length, and the fixed flag that the next line
  // sets to true. The loop then only assigns elements that already exist.
  std::vector<FREObject> args{new_int(static_cast<std::int32_t>(count)), nullptr};
  FRENewObjectFromBool(1, &args[1]);
  FREObject vector = new_instance(type_name, args);
  for (std::int64_t i = 0; i < count; ++i) {
    FRESetArrayElementAt(vector, static_cast<std::uint32_t>(i), element(i));
  }
  return vector;
}

// How a field reaches the constructor.
enum class Pass { argument, skip, empty_object };

// The description gives one argument per field, a count folded into its array or
// byte block; these are the mapping classes' departures from that, all of them.
Pass pass_of(const RecordDesc& desc, const FieldDesc& f) {
  const std::string_view name = f.name;
  if (is_record(desc, "t_ui_note")) {
    // Replies are not converted: an empty object holds their place, their count stays.
    if (name == "replies") return Pass::empty_object;
    // Must come before the general rule at the end, which skips count fields.
    if (name == "reply_count") return Pass::argument;
  }
  if (is_record(desc, "t_ui_chatroom_member_info")) {
    // A private room's object carries only its id, version, type and members.
    constexpr std::string_view kept[] = {"room_id", "version", "croomtype", "chatroom_members"};
    return std::find(std::begin(kept), std::end(kept), name) != std::end(kept) ? Pass::argument
                                                                               : Pass::skip;
  }
  // A skipped count is not lost: field_argument reads it from the record through field_count when
  // it converts the array or byte block.
  return kv::ui::is_count_field(desc, f) ? Pass::skip : Pass::argument;
}

std::string_view class_of(const RecordDesc& desc) {
  // The server configuration has no class of its own.
  return is_record(desc, "t_ui_server_cfg") ? "t_ui_event_param_vexoid" : desc.name;
}

template <class T>
T value_at(const void* record, const FieldDesc& f) {
  // Copied bytewise because the field is known only by its place in the record; T must match the
  // field's kind, or the copy takes the wrong number of bytes.
  T out;
  std::memcpy(&out, kv::ui::field_at(record, f), sizeof out);
  return out;
}

FREObject field_argument(const RecordDesc& desc, const FieldDesc& f, const void* record) {
  const void* at = kv::ui::field_at(record, f);
  switch (f.kind) {
    case FieldKind::text:
      return c2a_string(value_at<const char*>(record, f));
    case FieldKind::chars: {
      const auto* chars = static_cast<const char*>(at);
      // The text may fill its array to the end without a NUL, so the search stops at the field's
      // size.
      return new_text(chars, strnlen(chars, f.size));
    }
    case FieldKind::bytes:
      return c2a_bytearray(value_at<const unsigned char*>(record, f),
                           kv::ui::field_count(record, f));
    case FieldKind::i32:
      return new_int(value_at<std::int32_t>(record, f));
    case FieldKind::i8:
      // Small integers widen by their own signedness: the byte 0xFF arrives as -1 here, while
      // 0xFFFF in a u16 field arrives as 65535.
      return new_int(value_at<std::int8_t>(record, f));
    case FieldKind::u16:
      return new_int(value_at<std::uint16_t>(record, f));
    case FieldKind::record:
      // An embedded record is converted where it lies; a record_ptr field holds an address that is
      // loaded first, and NULL there gives null.
      return c2a_record(f.element(), at);
    case FieldKind::record_ptr:
      return c2a_record(f.element(), value_at<const void*>(record, f));
    case FieldKind::record_array:
      return c2a_vector(f.element(), value_at<const void*>(record, f),
                        kv::ui::field_count(record, f));
    case FieldKind::text_array:
      return c2a_vector_string(kv::ui::field_count(record, f), value_at<char* const*>(record, f));
  }
  (void)desc;
  return nullptr;
}

// A room control message carries its mode as the fourth argument: the text's first
// byte, signed, for the mode-change kind; -1 otherwise.
FREObject room_message_mode(const t_chat_room_msg& message) {
  if (message.type == 4 && message.text != nullptr) {
    // The cast fixes the sign whatever plain char is on the platform: byte 0x31 gives 49, 0xFF
    // gives -1, and an empty text gives 0 from its NUL.
    return new_int(static_cast<std::int8_t>(message.text[0]));
  }
  return new_int(-1);
}

}  // namespace

void c2a_out_int(FREObject list, std::int32_t value) {
  if (!fre_is(list, FRE_KIND_ARRAY)) return;
  std::uint32_t length = 0;
  if (FREGetArrayLength(list, &length) != FRE_STATUS_OK) return;
  // Only ever lengthens: a longer Array keeps its length and its other elements.
  if (length < 1 && FRESetArrayLength(list, 1) != FRE_STATUS_OK) return;
  FREObject element = nullptr;
  if (FRENewObjectFromInt32(value, &element) == FRE_STATUS_OK) {
    FRESetArrayElementAt(list, 0, element);
  }
}

FREObject c2a_record(const RecordDesc& desc, const void* record) {
  if (record == nullptr) return nullptr;
  std::vector<FREObject> args;
  // One place more than the fields, for the mode that a t_chat_room_msg gets after the loop.
  args.reserve(desc.fields.size() + 1);
  for (const FieldDesc& f : desc.fields) {
    switch (pass_of(desc, f)) {
      case Pass::argument:
        args.push_back(field_argument(desc, f, record));
        break;
      case Pass::empty_object: {
        FREObject empty = nullptr;
        FRENewObject(u8("Object"), 0, nullptr, &empty, nullptr);
        args.push_back(empty);
        break;
      }
      case Pass::skip:
        break;
    }
  }
  if (is_record(desc, "t_chat_room_msg")) {
    args.push_back(room_message_mode(*static_cast<const t_chat_room_msg*>(record)));
  }
  return new_instance(mapping_class(class_of(desc)), args);
}

FREObject c2a_vector(const RecordDesc& desc, const void* records, std::int64_t count) {
  if (records == nullptr || count < 1) return nullptr;
  const auto* base = static_cast<const unsigned char*>(records);
  // The records lie back to back, so element i starts i * desc.size bytes in: with a size of 40,
  // element 2 starts at byte 80.
  return new_vector(mapping_vector(class_of(desc)), count, [&](std::int64_t i) {
    return c2a_record(desc, base + static_cast<std::size_t>(i) * desc.size);
  });
}

}  // namespace kv::ane

FREObject c2a_string(const char* text) {
  return kv::ane::new_text(text, text == nullptr ? 0 : std::strlen(text));
}

FREObject c2a_bytearray(const unsigned char* data, std::int64_t length) {
  if (data == nullptr || length < 1) return nullptr;
  FREObject array = nullptr;
  FRENewObject(kv::ane::u8("flash.utils.ByteArray"), 0, nullptr, &array, nullptr);
  // Setting the length gives the ByteArray its storage, so it has to come before the acquire that
  // looks at that storage.
  FRESetObjectProperty(array, kv::ane::u8("length"),
                       kv::ane::new_int(static_cast<std::int32_t>(length)), nullptr);
  fre_byte_view acquired{};
  // The runtime allows no other FRE call between acquire and release, so the int for the length is
  // made earlier and only the copy happens in between.
  if (FREAcquireByteArray(array, &acquired) == FRE_STATUS_OK) {
    if (acquired.data != nullptr) {
      // Bounded by the smaller size, so the copy stays inside the storage even if the ByteArray is
      // shorter than asked for.
      std::memcpy(acquired.data, data,
                  std::min<std::size_t>(acquired.size, static_cast<std::size_t>(length)));
    }
    // Runs for every successful acquire, also when there was no data pointer to copy to.
    FREReleaseByteArray(array);
  }
  return array;
}

FREObject c2a_vector_string(std::int64_t count, char* const* texts) {
  if (texts == nullptr || count < 1) return nullptr;
  return kv::ane::new_vector("Vector.<String>", count,
                             [&](std::int64_t i) { return c2a_string(texts[i]); });
}

#define KV_ANE_C2A_DEFINE(type)                                      \
  FREObject c2a_##type(const type* record) {                         \
    return kv::ane::c2a_record(kv::ui::record_desc<type>(), record); \
  }
#define KV_ANE_C2A_VECTOR_DEFINE(type)                                       \
  FREObject c2a_vector_##type(const type* records, std::int64_t count) {     \
    return kv::ane::c2a_vector(kv::ui::record_desc<type>(), records, count); \
  }

// The header declares its functions from these same two lists, so adding a type to a list yields
// both the declaration and the definition.
KV_ANE_C2A_RECORDS(KV_ANE_C2A_DEFINE)
KV_ANE_C2A_VECTORS(KV_ANE_C2A_VECTOR_DEFINE)

FREObject c2a_server_cfg(const t_ui_server_cfg* record) {
  // Written out by hand because its name does not follow the c2a_##type pattern; class_of supplies
  // the borrowed class name.
  return kv::ane::c2a_record(kv::ui::record_desc<t_ui_server_cfg>(), record);
}
