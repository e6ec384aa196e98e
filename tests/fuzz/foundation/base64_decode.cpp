#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  unsigned char* bytes = nullptr;
  if (base64_decode(text.c_str(), &bytes) >= 0) std::free(bytes);
  char* coded = nullptr;
  if (base64_encode(data, static_cast<int>(size), &coded) >= 0) std::free(coded);
  return 0;
}
