// Cuts the byte stream of one TCP connection into SIP messages by the header's
// end and its Content-Length. Bounded: a connection whose buffered bytes pass
// kMaxBuffered without yielding a message is to be closed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kv::sipstack {

inline constexpr std::size_t kMaxTcpBuffered = 64 * 1024;

class TcpFramer {
 public:
  enum class Status { ok, overflow };

  // Appends `bytes` and moves every complete message into `out`.
  Status feed(std::string_view bytes, std::vector<std::string>& out);
  // What is still waiting for the rest of its message.
  std::size_t buffered() const { return buffer_.size(); }
  void clear() { buffer_.clear(); }

 private:
  std::string buffer_;
};

// The Content-Length value of a header block (the text before the blank line):
// the header named exactly "Content-Length", without regard to case, followed by
// ":"; its value is the decimal number at the start of the text after the colon
// and its blanks. -1 when absent, -2 when that text does not start with a digit.
long content_length_of(std::string_view header);

}  // namespace kv::sipstack
