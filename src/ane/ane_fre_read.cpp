/*
 * Wraps the runtime's status-plus-out-parameter reads so that a failed status comes back as an
 * empty optional, NULL or false instead of a leftover default. fre_bytes first asks fre_is for the
 * kind, and only then acquires.
 */
#include "ane/ane_fre_read.h"

namespace kv::ane {

std::optional<std::int32_t> fre_int32(FREObject value) {
  std::int32_t out = 0;
  if (FREGetObjectAsInt32(value, &out) != FRE_STATUS_OK) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> fre_uint32(FREObject value) {
  std::uint32_t out = 0;
  if (FREGetObjectAsUint32(value, &out) != FRE_STATUS_OK) return std::nullopt;
  return out;
}

std::optional<std::string_view> fre_text(FREObject value) {
  std::uint32_t length = 0;
  const std::uint8_t* text = nullptr;
  // A null pointer counts as failure, while an empty String with a valid pointer still yields an
  // empty view.
  if (FREGetObjectAsUTF8(value, &length, &text) != FRE_STATUS_OK || text == nullptr)
    return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(text), length);
}

FREObject fre_property(FREObject object, const char* name) {
  FREObject value = nullptr;
  if (FREGetObjectProperty(object, reinterpret_cast<const std::uint8_t*>(name), &value, nullptr) !=
      FRE_STATUS_OK) {
    return nullptr;
  }
  return value;
}

bool fre_is(FREObject value, fre_kind kind) {
  fre_kind actual = FRE_KIND_NULL;
  return FREGetObjectType(value, &actual) == FRE_STATUS_OK && actual == kind;
}

std::optional<std::vector<std::uint8_t>> fre_bytes(FREObject value) {
  if (!fre_is(value, FRE_KIND_BYTES)) return std::nullopt;
  fre_byte_view acquired{};
  if (FREAcquireByteArray(value, &acquired) != FRE_STATUS_OK) return std::nullopt;
  std::vector<std::uint8_t> copy;
  // The bytes must be copied before the release below, because the acquired pointer is valid only
  // until then.
  if (acquired.data != nullptr) copy.assign(acquired.data, acquired.data + acquired.size);
  FREReleaseByteArray(value);
  return copy;
}

}  // namespace kv::ane
