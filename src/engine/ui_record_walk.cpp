#include "engine/ui_record_walk.h"

namespace kv::ui {

namespace {

template <class T>
T* pointer_at(void* record, const FieldDesc& f) {
  return *static_cast<T**>(field_at(record, f));
}

}  // namespace

void release_owned(const RecordDesc& desc, void* record, Deallocate deallocate) {
  if (record == nullptr) return;
  for (const FieldDesc& f : desc.fields) {
    switch (f.kind) {
      case FieldKind::text:
      case FieldKind::bytes:
        deallocate(pointer_at<void>(record, f));
        break;
      case FieldKind::record:
        release_owned(f.element(), field_at(record, f), deallocate);
        break;
      case FieldKind::record_ptr:
        release_array(f.element(), pointer_at<void>(record, f), 1, deallocate);
        break;
      case FieldKind::record_array:
        release_array(f.element(), pointer_at<void>(record, f), field_count(record, f), deallocate);
        break;
      case FieldKind::text_array: {
        char** texts = pointer_at<char*>(record, f);
        if (texts == nullptr) break;
        const std::int64_t count = field_count(record, f);
        for (std::int64_t i = 0; i < count; ++i) deallocate(texts[i]);
        deallocate(texts);
        break;
      }
      case FieldKind::chars:
      case FieldKind::i32:
      case FieldKind::i8:
      case FieldKind::u16:
        break;
    }
  }
}

void release_array(const RecordDesc& desc, void* records, std::int64_t count,
                   Deallocate deallocate) {
  if (records == nullptr) return;
  auto* at = static_cast<unsigned char*>(records);
  for (std::int64_t i = 0; i < count; ++i) release_owned(desc, at + i * desc.size, deallocate);
  deallocate(records);
}

}  // namespace kv::ui
