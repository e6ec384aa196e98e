#include "support/media_rtp_peer.h"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "support/loopback.h"

namespace kv::test {
namespace {

constexpr int kSpeechBytes[8] = {12, 13, 15, 17, 19, 20, 26, 31};

std::optional<Bytes> recv_on(int fd, int ms, std::chrono::system_clock::time_point* arrived) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return std::nullopt;
  Bytes buf(2048);
  iovec io{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  if (arrived != nullptr) {
    *arrived = std::chrono::system_clock::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        *arrived = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
      }
    }
  }
  return buf;
}

void send_on(int fd, int port, const Bytes& datagram) {
  const sockaddr_in to = loopback_address(port);
  ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace

std::optional<RtpPacket> parse_rtp(const Bytes& d) {
  if (d.size() < 12) return std::nullopt;
  RtpPacket p;
  p.version = d[0] >> 6;
  p.marker = (d[1] & 0x80) != 0;
  p.payload_type = d[1] & 0x7F;
  p.sequence = static_cast<std::uint16_t>((d[2] << 8) | d[3]);
  p.timestamp = (std::uint32_t{d[4]} << 24) | (d[5] << 16) | (d[6] << 8) | d[7];
  p.ssrc = (std::uint32_t{d[8]} << 24) | (d[9] << 16) | (d[10] << 8) | d[11];
  p.payload.assign(d.begin() + 12, d.end());
  return p;
}

Bytes build_rtp(bool marker, int payload_type, std::uint16_t sequence, std::uint32_t timestamp,
                std::uint32_t ssrc, const Bytes& payload) {
  Bytes d = {0x80,
             static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F)),
             static_cast<std::uint8_t>(sequence >> 8),
             static_cast<std::uint8_t>(sequence),
             static_cast<std::uint8_t>(timestamp >> 24),
             static_cast<std::uint8_t>(timestamp >> 16),
             static_cast<std::uint8_t>(timestamp >> 8),
             static_cast<std::uint8_t>(timestamp),
             static_cast<std::uint8_t>(ssrc >> 24),
             static_cast<std::uint8_t>(ssrc >> 16),
             static_cast<std::uint8_t>(ssrc >> 8),
             static_cast<std::uint8_t>(ssrc)};
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

std::vector<Bytes> amr_payload_frames(const Bytes& payload) {
  std::vector<int> types;
  std::size_t at = 1;  // past the CMR byte
  for (bool more = true; more && at < payload.size(); ++at) {
    more = (payload[at] & 0x80) != 0;
    types.push_back((payload[at] >> 3) & 0x0F);
  }
  std::vector<Bytes> frames;
  for (const int type : types) {
    if (type > 7) return {};
    const auto n = static_cast<std::size_t>(kSpeechBytes[type]);
    if (at + n > payload.size()) return {};
    Bytes frame = {static_cast<std::uint8_t>((type << 3) | 0x04)};
    frame.insert(frame.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                 payload.begin() + static_cast<std::ptrdiff_t>(at + n));
    frames.push_back(std::move(frame));
    at += n;
  }
  return frames;
}

Bytes amr_payload(const std::vector<Bytes>& frames, std::uint8_t cmr) {
  Bytes p = {cmr};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::uint8_t type = frames[i].empty() ? 15 : (frames[i][0] >> 3) & 0x0F;
    p.push_back(static_cast<std::uint8_t>((i + 1 < frames.size() ? 0x80 : 0) | (type << 3) | 0x04));
  }
  for (const auto& f : frames) {
    if (!f.empty()) p.insert(p.end(), f.begin() + 1, f.end());
  }
  return p;
}

bool write_amr_file(const std::string& path, const std::vector<Bytes>& frames) {
  std::ofstream out(path, std::ios::binary);
  out << "#!AMR\n";
  for (const auto& f : frames)
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  return static_cast<bool>(out);
}

std::size_t receive_queue_bytes(int fd) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0) return 0;
  return info[SK_MEMINFO_RMEM_ALLOC];
}

bool wait_receive_queue_bytes(int fd, std::size_t bytes, int ms) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return false;
  // Edge-triggered: every arrival wakes the wait, also into a queue that is not empty.
  epoll_event watch{};
  watch.events = EPOLLIN | EPOLLET;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &watch) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (receive_queue_bytes(fd) < bytes) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      epoll_event got{};
      ::epoll_wait(ep, &got, 1, static_cast<int>(left));
    }
  }
  ::close(ep);
  return receive_queue_bytes(fd) >= bytes;
}

RtpPeer::RtpPeer() {
  // An even port whose successor is free too, as RTP and RTCP pairs go.
  for (int attempt = 0; attempt < 200 && rtcp_fd_ < 0; ++attempt) {
    int port = 0;
    const int fd = bind_loopback(SOCK_DGRAM, &port);
    if (port % 2 == 0) {
      int rtcp_port = port + 1;
      rtcp_fd_ = bind_loopback(SOCK_DGRAM, &rtcp_port);
      if (rtcp_fd_ >= 0) {
        rtp_fd_ = fd;
        rtp_port_ = port;
        continue;
      }
    }
    ::close(fd);
  }
  // The kernel stamps each datagram's arrival, so a peer's timings do not depend on when
  // the test thread gets to read.
  const int on = 1;
  for (const int fd : {rtp_fd_, rtcp_fd_}) {
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
}

RtpPeer::~RtpPeer() {
  if (rtp_fd_ >= 0) ::close(rtp_fd_);
  if (rtcp_fd_ >= 0) ::close(rtcp_fd_);
}

std::optional<Bytes> RtpPeer::recv_rtp(int ms) { return recv_on(rtp_fd_, ms, nullptr); }
std::optional<Bytes> RtpPeer::recv_rtcp(int ms) { return recv_on(rtcp_fd_, ms, nullptr); }
std::optional<Bytes> RtpPeer::recv_rtp(int ms, std::chrono::system_clock::time_point& arrived) {
  return recv_on(rtp_fd_, ms, &arrived);
}
std::optional<Bytes> RtpPeer::recv_rtcp(int ms, std::chrono::system_clock::time_point& arrived) {
  return recv_on(rtcp_fd_, ms, &arrived);
}
void RtpPeer::send_rtp(int port, const Bytes& datagram) { send_on(rtp_fd_, port, datagram); }
void RtpPeer::send_rtcp(int port, const Bytes& datagram) { send_on(rtcp_fd_, port, datagram); }

}  // namespace kv::test
