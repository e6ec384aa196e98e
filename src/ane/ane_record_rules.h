// What the converters and readers ask of a record's description besides its fields.
#pragma once

#include <string_view>

#include "engine/ui_record_desc.h"

namespace kv::ane {

inline bool is_record(const kv::ui::RecordDesc& desc, std::string_view name) {
  return name == desc.name;
}

}  // namespace kv::ane
