#include "media/media_dispatch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "foundation/clock.h"
#include "foundation/net_io.h"
#include "foundation/trace.h"

namespace kv::media {
namespace {

using namespace std::chrono_literals;
constexpr auto kConnectLimit = 5s;
constexpr auto kReplyLimit = 5s;
constexpr auto kSendLimit = 1s;

constexpr std::size_t kMaxServerIp = 23;

// Reads until the reply is whole, the server closes, or the limit passes.
std::size_t read_reply(int fd, std::array<std::uint8_t, kDispatchReplySize>& reply) {
  const auto deadline = clock::mono_now() + clock::scaled(kReplyLimit);
  std::size_t got = 0;
  while (got < reply.size()) {
    if (net::wait_until(fd, POLLIN, deadline) != 1) break;
    const ssize_t n = ::recv(fd, reply.data() + got, reply.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

std::array<std::uint8_t, kDispatchRequestSize> dispatch_request(std::string_view channel_id) {
  std::array<std::uint8_t, kDispatchRequestSize> request{};
  wire::Writer out(request);
  out.text(kDispatchRequest.field("command"), "6006");
  out.text(kDispatchRequest.field("channel_id"), channel_id);
  return request;
}

std::optional<MediaServer> dispatch_reply_parse(std::span<const std::uint8_t> reply) {
  std::array<std::uint8_t, kDispatchReplySize> whole{};
  std::copy_n(reply.begin(), std::min(reply.size(), whole.size()), whole.begin());
  wire::Reader in(whole);
  const int command = std::atoi(in.text(kDispatchReply.field("command")).c_str());
  MediaServer server;
  server.ip = in.text(kDispatchReply.field("server_ip")).substr(0, kMaxServerIp);
  server.port = std::atoi(in.text(kDispatchReply.field("server_port")).c_str());
  if (!in.ok() || command != 6007) return std::nullopt;
  // Only a dotted IPv4 literal: the RTP session is opened with the session table locked,
  // and a name there would be looked up with no time limit.
  in_addr literal{};
  if (::inet_pton(AF_INET, server.ip.c_str(), &literal) != 1 || server.port <= 0 ||
      server.port > 65535) {
    return std::nullopt;
  }
  return server;
}

std::optional<MediaServer> dispatch_exchange(const std::string& ip, int port,
                                             std::string_view channel_id) {
  if (channel_id.empty() || port <= 0 || port > 65535) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return std::nullopt;
  const net::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket || !net::connect_within(socket.get(), reinterpret_cast<const sockaddr*>(&to),
                                      sizeof to, kConnectLimit)) {
    KV_TRACE("dispatch_exchange: no connection to %s:%d", ip.c_str(), port);
    return std::nullopt;
  }
  if (!net::send_all(socket.get(), dispatch_request(channel_id), kSendLimit)) return std::nullopt;
  std::array<std::uint8_t, kDispatchReplySize> reply{};
  const std::size_t got = read_reply(socket.get(), reply);
  if (got == 0) return std::nullopt;
  return dispatch_reply_parse(std::span<const std::uint8_t>(reply.data(), got));
}

}  // namespace kv::media
