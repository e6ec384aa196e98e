// A room's media server for end-to-end tests, over a floor peer: it sends the server's
// APP packets on cue, each with a new command sequence word, laid out from the wire
// format on its own, and speaks what the engine sent back to it as another member.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/media_floor_peer.h"

namespace kv::test {

using Members = std::vector<std::pair<std::string, std::string>>;  // id, name

class RoomServer {
 public:
  RoomServer(FloorPeer& peer, int engine_rtp_port)
      : peer_(peer), rtp_(engine_rtp_port), rtcp_(engine_rtp_port + 1) {}

  // A packet of `subtype` without data, or with `data`.
  void send(int subtype, const Bytes& data = {}, std::uint32_t ssrc = FloorPeer::kServerSsrc);

  void grant() { send(17); }
  void idle() { send(16); }
  void listen(const std::string& id, const std::string& name) {
    send(18, user_mark_bytes(id, name));
  }
  void queue(const Members& members);
  void add_member(const std::string& id, const std::string& name) {
    send(20, user_mark_bytes(id, name));
  }
  void del_member(const std::string& id, const std::string& name) {
    send(21, user_mark_bytes(id, name));
  }
  void kick(const std::string& id, const std::string& name) { send(29, user_mark_bytes(id, name)); }
  void forbidden() { send(30); }
  // The extension block: a member reference, then the command byte and a zero.
  void shutup(const std::string& id, const std::string& name);
  // A chat text from member `sender`: the two-character type, the text and a NUL.
  void chat(std::uint32_t sender, const std::string& type, const std::string& text);
  // A gift that member `id` received: count and gift id as four digits each.
  void gift_received(const std::string& id, int count, int gift_id);
  // A gift that `giver` sent to `receiver`: gift id and count in six digits, level in
  // two, the giver as a 32-bit number.
  void gift_sent(std::uint32_t receiver, std::uint32_t giver, int gift_id, int count, int level);

  // The engine's own RTP packets sent back to it as member `ssrc`'s speech, `gap_ms`
  // apart; keep-alives are left out.
  void echo(const std::vector<Bytes>& packets, std::uint32_t ssrc, int gap_ms);

 private:
  FloorPeer& peer_;
  int rtp_;
  int rtcp_;
  std::uint32_t sequence_ = 1000;
};

}  // namespace kv::test
