#include "foundation/utf8_cut.h"

#include <cstring>

namespace {

// Length a lead byte announces; 0 for a continuation byte where a character should begin.
int lead_length(unsigned char lead) {
  if (lead <= 0x7F) return 1;
  if (lead <= 0xBF) return 0;
  if (lead <= 0xDF) return 2;
  if (lead <= 0xEF) return 3;
  if (lead <= 0xF7) return 4;
  if (lead <= 0xFB) return 5;
  if (lead <= 0xFD) return 6;
  return 0;
}

}  // namespace

void media_util_filter_name(char* text, int budget) {
  if (text == nullptr || budget <= 0) return;
  int pos = 0;
  int last = 0;
  while (pos < budget) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    // The terminator ends the walk: nothing past it belongs to the text.
    if (lead == 0) return;
    const int length = lead_length(lead);
    if (length == 0) {
      last = pos;
      break;
    }
    last = pos;
    // A character reaching the budget leaves no room for the terminator, so it goes
    // whatever its bytes hold; nothing at or past the budget is read.
    if (length >= budget - pos) break;
    // A character cut short by the terminator is not a whole character.
    if (std::memchr(text + pos + 1, '\0', static_cast<std::size_t>(length - 1)) != nullptr) break;
    pos += length;
  }
  text[last] = '\0';
}

namespace kv {

std::size_t utf8_fit(std::string_view text, std::size_t max_bytes) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const int length = lead_length(static_cast<unsigned char>(text[pos]));
    if (length == 0 || pos + static_cast<std::size_t>(length) > text.size() ||
        pos + static_cast<std::size_t>(length) > max_bytes) {
      break;
    }
    pos += static_cast<std::size_t>(length);
  }
  return pos;
}

void utf8_copy(char* field, std::size_t capacity, std::string_view text) {
  if (field == nullptr || capacity == 0) return;
  const std::size_t length = utf8_fit(text, capacity - 1);
  if (length > 0) std::memcpy(field, text.data(), length);
  std::memset(field + length, 0, capacity - length);
}

void utf8_copy(char* field, std::size_t capacity, const char* text) {
  utf8_copy(field, capacity, text == nullptr ? std::string_view{} : std::string_view{text});
}

}  // namespace kv
