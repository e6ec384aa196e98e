#include "support/sip_udp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "support/loopback.h"

namespace kv::test {

namespace {

// When the kernel took the datagram in, on the steady clock: a test thread
// that wakes late on a loaded machine does not move the arrival.
std::chrono::steady_clock::time_point arrival(const msghdr& header) {
  const auto now = std::chrono::steady_clock::now();
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const auto age = std::chrono::seconds(wall.tv_sec - stamp.tv_sec) +
                     std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
    if (age.count() >= 0) return now - std::chrono::duration_cast<std::chrono::nanoseconds>(age);
  }
  return now;
}

}  // namespace

void enable_arrival_stamps(int fd) {
  const int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
}

ssize_t receive_stamped(int fd, std::vector<std::uint8_t>& buffer, sockaddr_in* from,
                        std::chrono::steady_clock::time_point& at) {
  sockaddr_in ignored{};
  iovec data{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))] = {};
  msghdr header{};
  header.msg_name = from != nullptr ? from : &ignored;
  header.msg_namelen = sizeof(sockaddr_in);
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(fd, &header, 0);
  if (got >= 0) at = arrival(header);
  return got;
}

SipUdpPeer::SipUdpPeer() {
  fd_ = bind_loopback(SOCK_DGRAM, &port_);
  enable_arrival_stamps(fd_);
}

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
  std::chrono::steady_clock::time_point at;
  const ssize_t got = receive_stamped(fd_, buffer, &from, at);
  if (got < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(got));
  return UdpDatagram{std::move(buffer), ntohs(from.sin_port), at};
}

int free_loopback_port() {
  // Chosen below the kernel's ephemeral range, so no connect's source port and no other
  // socket bound to port 0 takes it between this check and the bind that follows; the
  // start is random per call, so tests running at once seldom try the same port.
  constexpr int kFirst = 12000;
  constexpr int kEnd = 32000;
  static std::mutex lock;
  static std::mt19937 pick{std::random_device{}()};
  int start = 0;
  {
    const std::lock_guard hold(lock);
    start = std::uniform_int_distribution<int>(kFirst, kEnd - 1)(pick);
  }
  for (int i = 0; i < 400; ++i) {
    int port = kFirst + (start - kFirst + i * 7919) % (kEnd - kFirst);
    const int udp = bind_loopback(SOCK_DGRAM, &port);
    if (udp < 0) continue;
    int tcp_port = port;
    const int tcp = bind_loopback(SOCK_STREAM, &tcp_port);
    close(udp);
    if (tcp < 0) continue;
    close(tcp);
    return port;
  }
  return 0;
}

}  // namespace kv::test
