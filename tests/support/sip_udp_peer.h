// A loopback UDP endpoint for SIP tests: an ephemeral port, sends, and bounded
// receives (never a wait without a limit).
#pragma once

#include <netinet/in.h>

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

struct UdpDatagram {
  std::vector<std::uint8_t> bytes;
  int from_port = 0;
  std::chrono::steady_clock::time_point at;  // the kernel's arrival stamp
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

class SipUdpPeer {
 public:
  SipUdpPeer();
  ~SipUdpPeer();
  SipUdpPeer(const SipUdpPeer&) = delete;
  SipUdpPeer& operator=(const SipUdpPeer&) = delete;

  int port() const { return port_; }
  int fd() const { return fd_; }
  bool send_to(int port, const std::vector<std::uint8_t>& bytes);
  bool send_to(int port, const std::string& text);
  std::optional<UdpDatagram> receive(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Kernel arrival stamps for a datagram socket, and one datagram read with its
// stamp on the steady clock (a reader that wakes late does not move it).
void enable_arrival_stamps(int fd);
ssize_t receive_stamped(int fd, std::vector<std::uint8_t>& buffer, sockaddr_in* from,
                        std::chrono::steady_clock::time_point& at);

// A port that was free a moment ago on loopback for both UDP and TCP.
int free_loopback_port();

}  // namespace kv::test
