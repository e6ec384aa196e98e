#include "support/sip_udp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback.h"

namespace kv::test {

SipUdpPeer::SipUdpPeer() { fd_ = bind_loopback(SOCK_DGRAM, &port_); }

SipUdpPeer::~SipUdpPeer() {
  if (fd_ >= 0) close(fd_);
}

bool SipUdpPeer::send_to(int port, const std::vector<std::uint8_t>& bytes) {
  const sockaddr_in to = loopback_address(port);
  return sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr*>(&to),
                sizeof to) == static_cast<ssize_t>(bytes.size());
}

bool SipUdpPeer::send_to(int port, const std::string& text) {
  return send_to(port, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::optional<UdpDatagram> SipUdpPeer::receive(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  std::vector<std::uint8_t> buffer(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t got =
      recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (got < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(got));
  return UdpDatagram{std::move(buffer), ntohs(from.sin_port), std::chrono::steady_clock::now()};
}

int free_loopback_port() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int port = 0;
    const int udp = bind_loopback(SOCK_DGRAM, &port);
    if (udp >= 0) {
      int tcp_port = port;
      const int tcp = bind_loopback(SOCK_STREAM, &tcp_port);
      if (tcp >= 0) {
        close(tcp);
      } else {
        port = 0;
      }
      close(udp);
    }
    if (port != 0) return port;
  }
  return 0;
}

}  // namespace kv::test
