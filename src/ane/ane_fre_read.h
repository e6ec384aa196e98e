// Reading script values through the runtime interface. A value that is absent or of
// another kind reads as nothing; nothing here writes to the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/fre/fre.h"

namespace kv::ane {

std::optional<std::int32_t> fre_int32(FREObject value);
std::optional<std::uint32_t> fre_uint32(FREObject value);
// The text and its length, valid until the current call returns; nullopt when the
// value is not a String.
std::optional<std::string_view> fre_text(FREObject value);
// The named property, or NULL when the object has none.
FREObject fre_property(FREObject object, const char* name);
bool fre_is(FREObject value, fre_kind kind);
// A copy of a ByteArray's bytes (acquired and released here); nullopt when the value
// is not a ByteArray.
std::optional<std::vector<std::uint8_t>> fre_bytes(FREObject value);

}  // namespace kv::ane
