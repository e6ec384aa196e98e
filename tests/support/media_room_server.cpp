#include "support/media_room_server.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace kv::test {
namespace {

constexpr int kExtension = 9;
constexpr std::size_t kCommandAt = 32;

Bytes digits(int width, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*d", width, value);
  return Bytes(text, text + width);
}

Bytes extension(Bytes mark, std::uint8_t command) {
  mark.resize(kCommandAt + 2, 0);
  mark[kCommandAt] = command;
  return mark;
}

}  // namespace

void RoomServer::send(int subtype, const Bytes& data, std::uint32_t ssrc) {
  peer_.send_app(rtcp_, subtype, ++sequence_, data, ssrc);
}

void RoomServer::queue(const Members& members) {
  Bytes data = {static_cast<std::uint8_t>(members.size() >> 8),
                static_cast<std::uint8_t>(members.size())};
  for (const auto& [id, name] : members) {
    const Bytes mark = user_mark_bytes(id, name);
    data.insert(data.end(), mark.begin(), mark.end());
  }
  send(19, data);
}

void RoomServer::shutup(const std::string& id, const std::string& name) {
  send(kExtension, extension(user_mark_bytes(id, name), 128));
}

void RoomServer::chat(std::uint32_t sender, const std::string& type, const std::string& text) {
  Bytes data(type.begin(), type.end());
  data.resize(2, 0);
  data.insert(data.end(), text.begin(), text.end());
  data.push_back(0);
  send(6, data, sender);
}

void RoomServer::gift_received(const std::string& id, int count, int gift_id) {
  Bytes block = user_mark_bytes(id, "");
  const Bytes c = digits(4, count);
  const Bytes g = digits(4, gift_id);
  std::copy(c.begin(), c.end(), block.begin() + 12);
  std::copy(g.begin(), g.end(), block.begin() + 16);
  send(kExtension, extension(block, 12));
}

void RoomServer::gift_sent(std::uint32_t receiver, std::uint32_t giver, int gift_id, int count,
                           int level) {
  Bytes block(32, 0);
  const Bytes g = digits(6, gift_id);
  const Bytes c = digits(6, count);
  const Bytes l = digits(2, level);
  std::copy(g.begin(), g.end(), block.begin());
  std::copy(c.begin(), c.end(), block.begin() + 6);
  std::copy(l.begin(), l.end(), block.begin() + 12);
  for (int i = 0; i < 4; ++i) block[14 + i] = static_cast<std::uint8_t>(giver >> (24 - 8 * i));
  send(kExtension, extension(block, 13), receiver);
}

void RoomServer::echo(const std::vector<Bytes>& packets, std::uint32_t ssrc, int gap_ms) {
  for (Bytes d : packets) {
    if (d.size() < 12 || d[0] == 0xFF) continue;
    for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    peer_.sockets().send_rtp(rtp_, d);
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
  }
}

}  // namespace kv::test
