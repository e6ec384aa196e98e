// The TCP framing: the input is cut into reads at points taken from its first
// bytes, and every message the framer yields must be a whole, bounded piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sip/stack/tcp_framer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = 1 + (data[0] % 64);
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  kv::sipstack::TcpFramer framer;
  std::vector<std::string> messages;
  std::size_t fed = 0;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    const std::string_view chunk = stream.substr(at, step);
    fed += chunk.size();
    framer.feed(chunk, messages);
    if (framer.buffered() > kv::sipstack::kMaxTcpBuffered) std::abort();
  }
  std::size_t out = framer.buffered();
  for (const std::string& m : messages) out += m.size();
  if (out > fed) std::abort();  // nothing is invented
  return 0;
}
