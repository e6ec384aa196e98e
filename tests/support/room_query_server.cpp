#include "support/room_query_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kv::test {
namespace {

// Reads exactly n bytes within about 5 s; false when the peer ends or goes quiet.
bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> room_reply(const std::string& code,
                                     const std::vector<std::uint8_t>& rest) {
  std::vector<std::uint8_t> out(6 + rest.size(), 0);
  std::memcpy(out.data(), code.data(), std::min<std::size_t>(code.size(), 6));
  if (!rest.empty()) std::memcpy(out.data() + 6, rest.data(), rest.size());
  return out;
}

RoomQueryServer::RoomQueryServer(const char* address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &at.sin_addr);
  socklen_t size = sizeof at;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(at.sin_port);
  thread_ = std::thread([this] { loop(); });
}

RoomQueryServer::~RoomQueryServer() {
  if (thread_.joinable()) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  for (const int w : wake_) {
    if (w >= 0) ::close(w);
  }
}

void RoomQueryServer::set_script(RoomScript script) {
  const std::lock_guard lock(lock_);
  script_ = std::move(script);
}

std::vector<RoomQuery> RoomQueryServer::queries() const {
  const std::lock_guard lock(lock_);
  return queries_;
}

bool RoomQueryServer::wait_queries(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(lock_);
  return recorded_.wait_for(lock, limit, [&] { return queries_.size() >= n; });
}

void RoomQueryServer::loop() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) return;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::uint8_t packet[16];
    if (read_exact(client, packet, sizeof packet)) {
      const auto* chars = reinterpret_cast<const char*>(packet);
      RoomQuery query{std::string(chars, 4), std::string(chars + 4, 2), std::string(chars + 6, 10)};
      std::vector<std::uint8_t> answer;
      {
        const std::lock_guard lock(lock_);
        queries_.push_back(query);
        if (script_) answer = script_(query);
      }
      recorded_.notify_all();
      std::size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(client);
  }
}

}  // namespace kv::test
