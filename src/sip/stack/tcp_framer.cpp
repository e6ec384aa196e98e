#include "sip/stack/tcp_framer.h"

#include <strings.h>

#include "foundation/trace.h"

namespace kv::sipstack {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kName = "Content-Length";
constexpr long kMaxBody = static_cast<long>(kMaxTcpBuffered);

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

long content_length_of(std::string_view header) {
  long result = -1;
  std::size_t at = 0;
  while (at < header.size() && result == -1) {
    std::size_t end = header.find("\r\n", at);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view line = header.substr(at, end - at);
    if (line.size() > kName.size() && line[kName.size()] == ':' &&
        strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
      std::size_t i = kName.size() + 1;
      while (i < line.size() && is_blank(line[i])) ++i;
      long value = 0;
      bool digits = false;
      for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        // Saturates just past the largest body we take, so long numbers cannot overflow.
        if (value <= kMaxBody) value = value * 10 + (line[i] - '0');
        digits = true;
      }
      // What follows the number does not count: "5x" is 5.
      result = digits ? value : -2;
    }
    at = end + 2;
  }
  return result;
}

TcpFramer::Status TcpFramer::feed(std::string_view bytes, std::vector<std::string>& out) {
  buffer_.append(bytes);
  bool more = true;
  while (more && !buffer_.empty()) {
    more = false;
    const std::size_t header_end = buffer_.find(kHeaderEnd);
    if (header_end == std::string::npos) break;
    const std::size_t header_len = header_end + kHeaderEnd.size();
    const long length = content_length_of(std::string_view(buffer_).substr(0, header_end));
    if (length < 0) {
      // Without a usable length the stream cannot be cut: the whole buffer is taken
      // as one message and nothing after it survives.
      KV_TRACE("TCP Message: (Content len <= 0)");
      out.push_back(std::move(buffer_));
      buffer_.clear();
    } else if (length > kMaxBody) {
      buffer_.clear();
      return Status::overflow;
    } else if (buffer_.size() >= header_len + static_cast<std::size_t>(length)) {
      const std::size_t total = header_len + static_cast<std::size_t>(length);
      out.push_back(buffer_.substr(0, total));
      buffer_.erase(0, total);
      more = true;
    }
  }
  Status status = Status::ok;
  if (buffer_.size() > kMaxTcpBuffered) {
    buffer_.clear();
    status = Status::overflow;
  }
  return status;
}

}  // namespace kv::sipstack
