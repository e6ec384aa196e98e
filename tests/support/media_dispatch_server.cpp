#include "support/media_dispatch_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/loopback.h"

namespace kv::test {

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
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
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
