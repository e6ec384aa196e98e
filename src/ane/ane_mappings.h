// Where the script side's mapping classes live. The package is ours to name and is
// named here only; every class and vector type name is built from it.
#pragma once

#include <string>
#include <string_view>

namespace kv::ane {

inline constexpr std::string_view kMappingsPackage = "com.kestrivox.ane.mappings";

// The full class name of a record's mapping class.
inline std::string mapping_class(std::string_view record) {
  std::string name(kMappingsPackage);
  name += '.';
  name += record;
  return name;
}

// The type name of a vector of a record's mapping class.
inline std::string mapping_vector(std::string_view record) {
  return "Vector.<" + mapping_class(record) + ">";
}

}  // namespace kv::ane
