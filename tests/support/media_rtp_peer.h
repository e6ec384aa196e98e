// The far end of an RTP session for tests: an RTP socket on an even loopback port and
// its RTCP socket on the next one, with its own reading of RTP headers and AMR payloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

using Bytes = std::vector<std::uint8_t>;

struct RtpPacket {
  int version = 0;
  bool marker = false;
  int payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  Bytes payload;
};

// Reads a 12-byte RTP header (no CSRCs, no extension expected); nothing when malformed.
std::optional<RtpPacket> parse_rtp(const Bytes& datagram);
// Builds a datagram with a 12-byte header.
Bytes build_rtp(bool marker, int payload_type, std::uint16_t sequence, std::uint32_t timestamp,
                std::uint32_t ssrc, const Bytes& payload);
// Splits an octet-aligned AMR payload (CMR, TOC entries while F = 1, speech) into
// storage frames ((type << 3) | 0x04, then the speech bytes).
std::vector<Bytes> amr_payload_frames(const Bytes& payload);
// The reverse: `cmr`, one TOC entry per storage frame (F set on all but the last, Q set),
// then each frame's speech bytes.
Bytes amr_payload(const std::vector<Bytes>& frames, std::uint8_t cmr);
// An ".amr" storage file: "#!AMR\n" and the frames.
bool write_amr_file(const std::string& path, const std::vector<Bytes>& frames);

// Bytes the kernel holds in a socket's receive queue; each datagram counts with its
// buffer overhead, which is the same for datagrams of one size.
std::size_t receive_queue_bytes(int fd);
// Waits at most `ms` until the socket's receive queue holds `bytes`, woken by each
// datagram's arrival; false when it does not.
bool wait_receive_queue_bytes(int fd, std::size_t bytes, int ms);

class RtpPeer {
 public:
  RtpPeer();
  ~RtpPeer();
  RtpPeer(const RtpPeer&) = delete;
  RtpPeer& operator=(const RtpPeer&) = delete;

  int rtp_port() const { return rtp_port_; }
  // A datagram from the RTP (or RTCP) socket, waiting at most `ms`.
  std::optional<Bytes> recv_rtp(int ms = 5000);
  std::optional<Bytes> recv_rtcp(int ms = 5000);
  // The same, with the time the kernel took the datagram in.
  std::optional<Bytes> recv_rtp(int ms, std::chrono::system_clock::time_point& arrived);
  std::optional<Bytes> recv_rtcp(int ms, std::chrono::system_clock::time_point& arrived);
  // Sends to 127.0.0.1:port from the RTP (or RTCP) socket.
  void send_rtp(int port, const Bytes& datagram);
  void send_rtcp(int port, const Bytes& datagram);

 private:
  int rtp_fd_ = -1;
  int rtcp_fd_ = -1;
  int rtp_port_ = 0;
};

}  // namespace kv::test
