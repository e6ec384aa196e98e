// What the converters and readers ask of a record's description besides its fields.
#pragma once

#include <algorithm>
#include <string_view>

#include "engine/ui_record_desc.h"

namespace kv::ane {

inline bool is_record(const kv::ui::RecordDesc& desc, std::string_view name) {
  return name == desc.name;
}

// Whether `f` is the count or length of another field (an array or byte block), which
// travels with that field rather than on its own.
inline bool counts_another_field(const kv::ui::RecordDesc& desc, const kv::ui::FieldDesc& f) {
  return std::any_of(desc.fields.begin(), desc.fields.end(), [&](const kv::ui::FieldDesc& other) {
    return other.count_name != nullptr && std::string_view(other.count_name) == f.name;
  });
}

}  // namespace kv::ane
