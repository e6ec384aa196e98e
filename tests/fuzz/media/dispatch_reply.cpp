#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "media/media_dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto server = kv::media::dispatch_reply_parse(std::span<const std::uint8_t>(data, size));
  in_addr literal{};
  if (server && (server->ip.size() > 23 || inet_pton(AF_INET, server->ip.c_str(), &literal) != 1 ||
                 server->port <= 0 || server->port > 65535)) {
    __builtin_trap();
  }
  return 0;
}
