// Cutting UTF-8 text to a byte budget without splitting a character.
#pragma once

#include <cstddef>
#include <string_view>

// Cuts `text` in place so that it holds whole characters only and fits `budget`
// bytes with its terminating NUL; a stray continuation byte ends the text.
void media_util_filter_name(char* text, int budget);

namespace kv {

// Length of the longest prefix of `text` made of whole characters that fits `max_bytes`.
std::size_t utf8_fit(std::string_view text, std::size_t max_bytes);

// Bounded copy into a fixed text field of `capacity` bytes (NUL included): whole
// characters only, always terminated, the rest of the field zeroed. NULL copies as "".
void utf8_copy(char* field, std::size_t capacity, const char* text);
void utf8_copy(char* field, std::size_t capacity, std::string_view text);

template <std::size_t N>
void utf8_copy(char (&field)[N], std::string_view text) {
  utf8_copy(field, N, text);
}
template <std::size_t N>
void utf8_copy(char (&field)[N], const char* text) {
  utf8_copy(field, N, text);
}

}  // namespace kv
