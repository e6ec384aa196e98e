// Pieces every TCP client of the engine shares: an owned descriptor, waits with a
// limit on the clock seam, a connect with a limit, and a send that finishes.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <span>

#include "foundation/clock.h"

namespace kv::net {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// 1 ready (or hung up, or in error: the next call says which), 0 limit passed, -1 error.
int wait_until(int fd, short events, clock::MonoTime deadline);
int wait_for(int fd, short events, std::chrono::nanoseconds nominal);

// Connects a non-blocking socket, waiting at most the scaled limit.
bool connect_within(int fd, const sockaddr* address, socklen_t length,
                    std::chrono::nanoseconds nominal);

// Sends every byte on a non-blocking socket without raising SIGPIPE; each stall
// may last the scaled limit.
bool send_all(int fd, std::span<const std::uint8_t> bytes, std::chrono::nanoseconds stall_limit);

}  // namespace kv::net
