#include "support/media_dispatch_server.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "support/loopback.h"

namespace kv::test {

namespace {

// Bytes the loopback client at `client_port` has not yet read of what came from
// `server_port`, from the kernel's table of TCP connections; 0 once the client is gone.
long client_unread(int client_port, int server_port) {
  for (const KernelSocket& s : kernel_sockets("/proc/net/tcp")) {
    if (static_cast<int>(s.local_port) == client_port &&
        static_cast<int>(s.remote_port) == server_port) {
      return static_cast<long>(s.rx_queue);
    }
  }
  return 0;
}

// Waits (bounded) until the client has read everything sent on `fd`: nothing left
// unacknowledged on this side and nothing unread on the client's.
void wait_client_read(int fd) {
  sockaddr_in self{};
  sockaddr_in client{};
  socklen_t len = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  len = sizeof client;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&client), &len);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int unacked = 0;
    if (::ioctl(fd, SIOCOUTQ, &unacked) != 0) return;
    if (unacked == 0 && client_unread(ntohs(client.sin_port), ntohs(self.sin_port)) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::vector<std::uint8_t> MediaDispatchServer::reply(const std::string& command,
                                                     const std::string& ip, const std::string& port,
                                                     const std::string& session) {
  std::vector<std::uint8_t> out(46, 0);
  auto put = [&out](std::size_t at, std::size_t width, const std::string& text) {
    std::memcpy(out.data() + at, text.data(), std::min(width, text.size()));
  };
  put(0, 6, command);
  put(6, 10, session);
  put(16, 24, ip);
  put(40, 6, port);
  return out;
}

MediaDispatchServer::MediaDispatchServer(Script script) : script_(std::move(script)) {
  int port = 0;
  listen_fd_ = bind_loopback(SOCK_STREAM, &port);
  if (listen_fd_ >= 0 && ::listen(listen_fd_, 8) == 0) port_ = port;
  if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { serve(); });
}

MediaDispatchServer::~MediaDispatchServer() {
  release();
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<std::vector<std::uint8_t>> MediaDispatchServer::requests() {
  const std::lock_guard lock(lock_);
  return requests_;
}

bool MediaDispatchServer::wait_requests(std::size_t n) {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
}

void MediaDispatchServer::release() {
  {
    const std::lock_guard lock(lock_);
    released_ = true;
  }
  changed_.notify_all();
}

void MediaDispatchServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void MediaDispatchServer::answer(int fd) {
  std::vector<std::uint8_t> request;
  while (request.size() < 18) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    std::uint8_t buf[18];
    const ssize_t n = ::recv(fd, buf, 18 - request.size(), 0);
    if (n <= 0) break;
    request.insert(request.end(), buf, buf + n);
  }
  {
    const std::lock_guard lock(lock_);
    requests_.push_back(request);
  }
  changed_.notify_all();
  for (std::size_t i = 0; i < script_.chunks.size(); ++i) {
    // Each part after the first goes out once the client has read the one before, so a
    // split reply arrives split whatever the scheduling.
    if (i > 0) wait_client_read(fd);
    const auto& chunk = script_.chunks[i];
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
  }
  if (!script_.hold_open) return;
  // Held until the client closes or the test lets go.
  for (;;) {
    {
      std::unique_lock lock(lock_);
      if (released_) return;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) == 1) {
      std::uint8_t b;
      if (::recv(fd, &b, 1, 0) <= 0) return;
    }
  }
}

}  // namespace kv::test
