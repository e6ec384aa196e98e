#include "support/sip_udp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::test {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

SipUdpPeer::SipUdpPeer() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(0);
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    port_ = bound_port(fd_);
}

SipUdpPeer::~SipUdpPeer() {
  if (fd_ >= 0) close(fd_);
}

bool SipUdpPeer::send_to(int port, const std::vector<std::uint8_t>& bytes) {
  const sockaddr_in to = loopback(port);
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
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    int port = 0;
    if (bind(udp, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      port = bound_port(udp);
      addr = loopback(port);
      if (bind(tcp, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) port = 0;
    }
    close(udp);
    close(tcp);
    if (port != 0) return port;
  }
  return 0;
}

}  // namespace kv::test
