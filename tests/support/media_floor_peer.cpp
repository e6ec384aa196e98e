#include "support/media_floor_peer.h"

#include <algorithm>

namespace kv::test {

namespace {

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

void put32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

std::optional<AppPacket> parse_app(const Bytes& datagram) {
  if (datagram.size() < 12 || datagram[1] != 204) return std::nullopt;
  AppPacket p;
  p.version = datagram[0] >> 6;
  p.padding = (datagram[0] & 0x20) != 0;
  p.subtype = datagram[0] & 0x1F;
  p.packet_type = datagram[1];
  p.length = static_cast<std::uint16_t>((datagram[2] << 8) | datagram[3]);
  p.ssrc = be32(datagram, 4);
  p.sequence = be32(datagram, 8);
  const auto name_end = std::find(datagram.begin() + 8, datagram.begin() + 12, 0);
  p.name.assign(datagram.begin() + 8, name_end);
  p.data.assign(datagram.begin() + 12, datagram.end());
  p.raw = datagram;
  return p;
}

Bytes build_app(int subtype, std::uint32_t ssrc, std::uint32_t sequence, const Bytes& data) {
  Bytes b = {static_cast<std::uint8_t>(0x80 | (subtype & 0x1F)), 204};
  const std::size_t words = (12 + data.size()) / 4 - 1;
  b.push_back(static_cast<std::uint8_t>(words >> 8));
  b.push_back(static_cast<std::uint8_t>(words));
  put32(b, ssrc);
  put32(b, sequence);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes user_mark_bytes(const std::string& id, const std::string& name) {
  Bytes b(32, 0);
  std::copy_n(id.begin(), std::min<std::size_t>(id.size(), 12), b.begin());
  std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 20), b.begin() + 12);
  return b;
}

std::optional<AppPacket> FloorPeer::next_app(int ms, bool keepalives) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::chrono::system_clock::time_point arrived;
    const auto d = sockets_.recv_rtcp(static_cast<int>(std::max<long>(0, left.count())), arrived);
    if (!d) return std::nullopt;
    auto p = parse_app(*d);
    if (p) p->at = arrived;
    if (p && (keepalives || p->subtype != 3)) return p;
  }
}

std::vector<AppPacket> FloorPeer::collect(int ms) {
  std::vector<AppPacket> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto p = next_app(static_cast<int>(left.count()));
    if (!p) break;
    out.push_back(std::move(*p));
  }
  return out;
}

void FloorPeer::send_app(int engine_rtcp_port, int subtype, std::uint32_t sequence,
                         const Bytes& data, std::uint32_t ssrc) {
  sockets_.send_rtcp(engine_rtcp_port, build_app(subtype, ssrc, sequence, data));
}

}  // namespace kv::test
