// Test helpers over the user-interface record descriptions: build a record with a
// distinct value in every field (nested records and arrays included), and compare
// two records field by field. Blocks come from the tracked allocator, the heap the
// engine's release family frees into; a failed allocation leaves its field empty.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/ui_record_desc.h"
#include "foundation/mem.h"

namespace kv::test {

struct RecordFill {
  // Nesting below this depth leaves pointers NULL and arrays empty, which bounds the
  // self-nesting of notes and their replies.
  int max_depth = 3;
  // Entries per array.
  int entries = 2;
  // Empty lists as zero-length blocks with count 0, instead of NULL.
  bool empty_blocks = false;
  // Source of the distinct values; every text, number and byte block differs.
  int next = 1;
  // Cleared when an allocation failed and the record is short of a value.
  bool complete = true;
};

inline void fill_record(const ui::RecordDesc& desc, void* record, RecordFill& fill, int depth = 0);

inline void* fill_calloc(std::size_t count, std::size_t size, RecordFill* fill = nullptr) {
  // calloc(0, n) may return NULL; an empty block must still be a block.
  void* block = KV_CALLOC(count == 0 ? 1 : count, size);
  if (block == nullptr && fill != nullptr) fill->complete = false;
  return block;
}

inline char* fill_text(const char* field, int value, RecordFill& fill) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s-%d", field, value);
  char* text = KV_STRDUP(buffer);
  if (text == nullptr) fill.complete = false;
  return text;
}

inline void* fill_array(const ui::RecordDesc& element, int count, RecordFill& fill, int depth) {
  void* block = fill_calloc(static_cast<std::size_t>(count), element.size, &fill);
  if (block == nullptr) return nullptr;
  auto* at = static_cast<unsigned char*>(block);
  for (int i = 0; i < count; ++i) fill_record(element, at + i * element.size, fill, depth + 1);
  return block;
}

inline void fill_record(const ui::RecordDesc& desc, void* record, RecordFill& fill, int depth) {
  const bool nest = depth < fill.max_depth;
  // Plain fields first: count fields are then overwritten by the arrays they count.
  for (const ui::FieldDesc& f : desc.fields) {
    void* at = ui::field_at(record, f);
    const int value = fill.next++;
    switch (f.kind) {
      case ui::FieldKind::text:
        *static_cast<char**>(at) = fill_text(f.name, value, fill);
        break;
      case ui::FieldKind::chars:
        // Longer than any field, so every fixed text is filled to its last byte.
        std::snprintf(static_cast<char*>(at), f.size, "%d%s-%s", value, f.name,
                      "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstu"
                      "vwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz");
        break;
      case ui::FieldKind::i32:
        *static_cast<std::int32_t*>(at) = 1000 + value;
        break;
      case ui::FieldKind::i8:
        *static_cast<std::int8_t*>(at) = static_cast<std::int8_t>(-(value % 100) - 1);
        break;
      case ui::FieldKind::u16:
        *static_cast<std::uint16_t*>(at) = static_cast<std::uint16_t>(40000 + value);
        break;
      case ui::FieldKind::record:
        fill_record(f.element(), at, fill, depth);
        break;
      default:
        break;
    }
  }
  for (const ui::FieldDesc& f : desc.fields) {
    void* at = ui::field_at(record, f);
    const int count = nest ? fill.entries : 0;
    const bool block = nest || fill.empty_blocks;
    switch (f.kind) {
      case ui::FieldKind::bytes: {
        const int length = 3 + fill.next % 5;
        auto* bytes = static_cast<unsigned char*>(KV_MALLOC(static_cast<std::size_t>(length)));
        if (bytes == nullptr) fill.complete = false;
        for (int i = 0; bytes != nullptr && i < length; ++i)
          bytes[i] = static_cast<unsigned char>(fill.next + i);
        ++fill.next;
        *static_cast<unsigned char**>(at) = bytes;
        ui::set_field_count(record, f, length);
        break;
      }
      case ui::FieldKind::record_ptr:
        *static_cast<void**>(at) = nest ? fill_array(f.element(), 1, fill, depth) : nullptr;
        break;
      case ui::FieldKind::record_array:
        *static_cast<void**>(at) = block ? fill_array(f.element(), count, fill, depth) : nullptr;
        ui::set_field_count(record, f, count);
        break;
      case ui::FieldKind::text_array: {
        // Three entries, the middle one absent, as the lists of ids and tags allow.
        const int texts = nest ? 3 : 0;
        auto** items = block ? static_cast<char**>(fill_calloc(static_cast<std::size_t>(texts),
                                                               sizeof(char*), &fill))
                             : nullptr;
        for (int i = 0; items != nullptr && i < texts; ++i)
          items[i] = i == 1 ? nullptr : fill_text(f.name, fill.next++, fill);
        *static_cast<char***>(at) = items;
        ui::set_field_count(record, f, texts);
        break;
      }
      default:
        break;
    }
  }
}

// A new record of `desc`, filled as `fill` says.
inline void* make_filled(const ui::RecordDesc& desc, RecordFill fill = {}) {
  void* record = fill_calloc(1, desc.size);
  if (record != nullptr) fill_record(desc, record, fill);
  return record;
}

// The path of the first field where `a` and `b` differ, or "" when they are equal.
inline std::string record_difference(const ui::RecordDesc& desc, const void* a, const void* b,
                                     const std::string& path = "") {
  for (const ui::FieldDesc& f : desc.fields) {
    const std::string here = path + (path.empty() ? "" : ".") + f.name;
    const void* fa = ui::field_at(a, f);
    const void* fb = ui::field_at(b, f);
    std::string diff;
    const bool list = f.kind == ui::FieldKind::record_array || f.kind == ui::FieldKind::text_array;
    if (list && ui::field_count(a, f) != ui::field_count(b, f)) return here + " count";
    switch (f.kind) {
      case ui::FieldKind::text: {
        const char* ta = *static_cast<char* const*>(fa);
        const char* tb = *static_cast<char* const*>(fb);
        if ((ta == nullptr) != (tb == nullptr) || (ta != nullptr && std::strcmp(ta, tb) != 0)) {
          diff = here;
        }
        break;
      }
      case ui::FieldKind::chars:
        if (std::strncmp(static_cast<const char*>(fa), static_cast<const char*>(fb), f.size) != 0) {
          diff = here;
        }
        break;
      case ui::FieldKind::i32:
      case ui::FieldKind::i8:
      case ui::FieldKind::u16:
        if (std::memcmp(fa, fb, f.size) != 0) diff = here;
        break;
      case ui::FieldKind::record:
        diff = record_difference(f.element(), fa, fb, here);
        break;
      case ui::FieldKind::bytes: {
        const auto* ba = *static_cast<unsigned char* const*>(fa);
        const auto* bb = *static_cast<unsigned char* const*>(fb);
        const std::int64_t length = ui::field_count(a, f);
        if (length != ui::field_count(b, f) || (ba == nullptr) != (bb == nullptr) ||
            (ba != nullptr && length > 0 &&
             std::memcmp(ba, bb, static_cast<std::size_t>(length)) != 0)) {
          diff = here;
        }
        break;
      }
      case ui::FieldKind::record_ptr: {
        const void* pa = *static_cast<void* const*>(fa);
        const void* pb = *static_cast<void* const*>(fb);
        if ((pa == nullptr) != (pb == nullptr)) {
          diff = here;
        } else if (pa != nullptr) {
          diff = record_difference(f.element(), pa, pb, here);
        }
        break;
      }
      case ui::FieldKind::record_array: {
        // Readers go by the count alone: an empty list may be NULL or an empty block.
        const std::int64_t count = ui::field_count(a, f);
        const auto* ea = *static_cast<unsigned char* const*>(fa);
        const auto* eb = *static_cast<unsigned char* const*>(fb);
        const std::size_t size = f.element().size;
        for (std::int64_t i = 0; i < count && diff.empty(); ++i) {
          diff = record_difference(f.element(), ea + i * size, eb + i * size,
                                   here + "[" + std::to_string(i) + "]");
        }
        break;
      }
      case ui::FieldKind::text_array: {
        const std::int64_t count = ui::field_count(a, f);
        char* const* ia = *static_cast<char** const*>(fa);
        char* const* ib = *static_cast<char** const*>(fb);
        for (std::int64_t i = 0; i < count && diff.empty(); ++i) {
          // An absent entry reads as an empty value.
          const char* ta = ia[i] == nullptr ? "" : ia[i];
          const char* tb = ib[i] == nullptr ? "" : ib[i];
          if (std::strcmp(ta, tb) != 0) diff = here + "[" + std::to_string(i) + "]";
        }
        break;
      }
    }
    if (!diff.empty()) return diff;
  }
  return "";
}

}  // namespace kv::test
