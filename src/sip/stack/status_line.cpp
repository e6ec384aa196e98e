#include "sip/stack/status_line.h"

#include <strings.h>

namespace kv::sipstack {
namespace {

constexpr std::string_view kVersion = "SIP/2.0 ";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int answer_status(std::string_view text) {
  // Blank lines before a message are allowed, as between messages on a stream.
  while (text.substr(0, 2) == "\r\n") text.remove_prefix(2);
  int status = 0;
  if (text.size() >= kVersion.size() + 4 &&
      strncasecmp(text.data(), kVersion.data(), kVersion.size()) == 0) {
    const std::string_view code = text.substr(kVersion.size(), 3);
    const char after = text[kVersion.size() + 3];
    if (is_digit(code[0]) && is_digit(code[1]) && is_digit(code[2]) &&
        (after == ' ' || after == '\r')) {
      status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      if (status < 100 || status > 699) status = 0;
    }
  }
  return status;
}

}  // namespace kv::sipstack
