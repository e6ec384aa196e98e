// Records with a distinct value in every field, built from the records' description
// on the C heap (released with the description's walk and free), so that a converter
// or reader that takes one field for another, or one position for another, is caught.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/ui_record_desc.h"
#include "engine/ui_record_walk.h"

namespace kv::test {

inline char* heap_text(const std::string& text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Fills `record` (zeroed first); `next` numbers the values so that no two fields agree.
// Arrays get two entries down to `depth` levels of nesting, and nothing below.
inline void fill_record(const kv::ui::RecordDesc& desc, void* record, int& next, int depth = 2) {
  using kv::ui::FieldKind;
  std::memset(record, 0, desc.size);
  for (const kv::ui::FieldDesc& f : desc.fields) {
    void* at = kv::ui::field_at(record, f);
    const int n = ++next;
    const std::string text = std::string(f.name) + "#" + std::to_string(n);
    switch (f.kind) {
      case FieldKind::text:
        *static_cast<char**>(at) = heap_text(text);
        break;
      case FieldKind::chars:
        std::strncpy(static_cast<char*>(at), ("c" + std::to_string(n)).c_str(), f.size - 1);
        break;
      case FieldKind::i32:
        // Counts are set by their arrays, which come first or later in the list.
        if (*static_cast<std::int32_t*>(at) == 0) *static_cast<std::int32_t*>(at) = n * 1000 + 7;
        break;
      case FieldKind::i8:
        *static_cast<std::int8_t*>(at) = static_cast<std::int8_t>(-n);  // sign must survive
        break;
      case FieldKind::u16:
        if (*static_cast<std::uint16_t*>(at) == 0)
          *static_cast<std::uint16_t*>(at) = static_cast<std::uint16_t>(n);
        break;
      case FieldKind::bytes: {
        auto* block = static_cast<unsigned char*>(std::malloc(3));
        for (int i = 0; i < 3; ++i) block[i] = static_cast<unsigned char>(n + i);
        *static_cast<unsigned char**>(at) = block;
        kv::ui::set_field_count(record, f, 3);
        break;
      }
      case FieldKind::record:
        fill_record(f.element(), at, next, depth);
        break;
      case FieldKind::record_ptr:
        if (depth > 0) {
          void* one = std::calloc(1, f.element().size);
          fill_record(f.element(), one, next, depth - 1);
          *static_cast<void**>(at) = one;
        }
        break;
      case FieldKind::record_array:
        if (depth > 0) {
          auto* block = static_cast<unsigned char*>(std::calloc(2, f.element().size));
          fill_record(f.element(), block, next, depth - 1);
          fill_record(f.element(), block + f.element().size, next, depth - 1);
          *static_cast<void**>(at) = block;
          kv::ui::set_field_count(record, f, 2);
        }
        break;
      case FieldKind::text_array: {
        auto** texts = static_cast<char**>(std::calloc(3, sizeof(char*)));
        texts[0] = heap_text(text + "a");
        texts[2] = heap_text(text + "c");  // texts[1] stays NULL
        *static_cast<char***>(at) = texts;
        kv::ui::set_field_count(record, f, 3);
        break;
      }
    }
  }
}

inline void free_block(void* block) { std::free(block); }

// Owns one filled record of a described type.
class Filled {
 public:
  explicit Filled(const kv::ui::RecordDesc& desc, int first = 0) : desc_(desc) {
    record_ = std::calloc(1, desc.size);
    int next = first;
    fill_record(desc, record_, next);
  }
  ~Filled() {
    kv::ui::release_owned(desc_, record_, free_block);
    std::free(record_);
  }
  Filled(const Filled&) = delete;
  Filled& operator=(const Filled&) = delete;
  void* get() const { return record_; }
  template <class T>
  T* as() const {
    return static_cast<T*>(record_);
  }

 private:
  const kv::ui::RecordDesc& desc_;
  void* record_;
};

}  // namespace kv::test
