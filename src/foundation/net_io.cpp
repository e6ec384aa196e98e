#include "foundation/net_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kv::net {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

int wait_until(int fd, short events, clock::MonoTime deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::mono_now());
    const int result = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (result > 0) return (entry.revents & (events | POLLHUP | POLLERR)) != 0 ? 1 : -1;
    if (result == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int wait_for(int fd, short events, std::chrono::nanoseconds nominal) {
  return wait_until(fd, events, clock::mono_now() + clock::scaled(nominal));
}

bool connect_within(int fd, const sockaddr* address, socklen_t length,
                    std::chrono::nanoseconds nominal) {
  if (::connect(fd, address, length) == 0) return true;
  if (errno != EINPROGRESS) return false;
  if (wait_for(fd, POLLOUT, nominal) != 1) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool send_all(int fd, std::span<const std::uint8_t> bytes, std::chrono::nanoseconds stall_limit) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (wait_for(fd, POLLOUT, stall_limit) != 1) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace kv::net
