// The room's media server as floor control sees it, for tests: it reads the engine's
// RTCP APP packets with its own reader (timestamped as they arrive) and writes its own,
// with a command sequence word in the name bytes as the server does.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/media_rtp_peer.h"

namespace kv::test {

struct AppPacket {
  int version = 0;
  bool padding = false;
  int subtype = 0;
  int packet_type = 0;
  std::uint16_t length = 0;  // the length field as sent
  std::uint32_t ssrc = 0;
  std::string name;                          // the 4 name bytes up to their first NUL
  std::uint32_t sequence = 0;                // the same 4 bytes as a big-endian number
  Bytes data;                                // everything after the 12 header bytes
  Bytes raw;                                 // the whole datagram
  std::chrono::system_clock::time_point at;  // when the kernel took it in
};

// Reads a datagram as one APP packet; nothing when it is shorter than 12 bytes or of
// another packet type.
std::optional<AppPacket> parse_app(const Bytes& datagram);
// An APP packet as the server sends it: version 2, `subtype`, the length word of the
// data, `ssrc`, `sequence` in bytes 8-11, then `data` unpadded.
Bytes build_app(int subtype, std::uint32_t ssrc, std::uint32_t sequence, const Bytes& data = {});
// 32 bytes: the id in 12 and the name in 20, NUL-padded, cut to fit.
Bytes user_mark_bytes(const std::string& id, const std::string& name);

class FloorPeer {
 public:
  int rtp_port() const { return sockets_.rtp_port(); }
  RtpPeer& sockets() { return sockets_; }

  // The next APP packet the engine sent, passing over RTCP-port keep-alives (subtype 3)
  // unless `keepalives` is set; nothing after `ms` without one.
  std::optional<AppPacket> next_app(int ms = 5000, bool keepalives = false);
  // Every APP packet that arrives within `ms`, keep-alives left out.
  std::vector<AppPacket> collect(int ms);
  // Sends to the engine's RTCP port.
  void send_app(int engine_rtcp_port, int subtype, std::uint32_t sequence, const Bytes& data = {},
                std::uint32_t ssrc = kServerSsrc);

  static constexpr std::uint32_t kServerSsrc = 777;

 private:
  RtpPeer sockets_;
};

}  // namespace kv::test
