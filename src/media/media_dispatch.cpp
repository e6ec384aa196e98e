#include "media/media_dispatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/trace.h"

namespace kv::media {
namespace {

using namespace std::chrono_literals;
constexpr auto kConnectLimit = 5s;
constexpr auto kReplyLimit = 5s;

// A terminated copy of a NUL-padded text field.
std::string field_text(std::span<const std::uint8_t> field) {
  const auto end = std::find(field.begin(), field.end(), 0);
  return {field.begin(), end};
}

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

int remaining_ms(clock::MonoTime deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::mono_now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

bool connect_within(int fd, const sockaddr_in& to) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::scaled(kConnectLimit)).count());
  if (::poll(&p, 1, std::max(ms, 1)) != 1) return false;
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

bool send_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) != 1) return false;
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the reply is whole, the server closes, or the limit passes.
std::size_t read_reply(int fd, std::array<std::uint8_t, kDispatchReplySize>& reply) {
  const auto deadline = clock::mono_now() + clock::scaled(kReplyLimit);
  std::size_t got = 0;
  while (got < reply.size()) {
    pollfd p{fd, POLLIN, 0};
    const int ms = remaining_ms(deadline);
    if (ms == 0 || ::poll(&p, 1, ms) != 1) break;
    const ssize_t n = ::recv(fd, reply.data() + got, reply.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

std::array<std::uint8_t, kDispatchRequestSize> dispatch_request(std::string_view channel_id) {
  std::array<std::uint8_t, kDispatchRequestSize> request{};
  std::memcpy(request.data(), "6006", 4);
  std::copy_n(channel_id.begin(), std::min<std::size_t>(channel_id.size(), 12),
              request.begin() + 6);
  return request;
}

std::optional<MediaServer> dispatch_reply_parse(std::span<const std::uint8_t> reply) {
  std::array<std::uint8_t, kDispatchReplySize> whole{};
  std::copy_n(reply.begin(), std::min(reply.size(), whole.size()), whole.begin());
  const std::span<const std::uint8_t> bytes(whole);
  if (std::atoi(field_text(bytes.subspan(0, 6)).c_str()) != 6007) return std::nullopt;
  MediaServer server;
  server.ip = field_text(bytes.subspan(16, 23));
  server.port = std::atoi(field_text(bytes.subspan(40, 6)).c_str());
  if (server.ip.empty() || server.port <= 0 || server.port > 65535) return std::nullopt;
  return server;
}

std::optional<MediaServer> dispatch_exchange(const std::string& ip, int port,
                                             std::string_view channel_id) {
  if (channel_id.empty() || port <= 0 || port > 65535) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return std::nullopt;
  const Socket socket;
  if (socket.fd() < 0 || !connect_within(socket.fd(), to)) {
    KV_TRACE("dispatch_exchange: no connection to %s:%d", ip.c_str(), port);
    return std::nullopt;
  }
  if (!send_all(socket.fd(), dispatch_request(channel_id))) return std::nullopt;
  std::array<std::uint8_t, kDispatchReplySize> reply{};
  const std::size_t got = read_reply(socket.fd(), reply);
  if (got == 0) return std::nullopt;
  return dispatch_reply_parse(std::span<const std::uint8_t>(reply.data(), got));
}

}  // namespace kv::media
