// One whole run as the user interface makes it from ActionScript, through the host
// loading the real libKestrivoxANE.so against the real libKestrivox.so and the rig:
// settings, the event callback, both starts, login, a room, a talk burst whose speech the
// script hands over itself, the room's answer heard through the player data, leaving,
// logout and stop. Every status event is pumped and its parameter checked; the room
// server reads the speech with its own AMR reader, and opencore judges the PCM.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ane/ane_mappings.h"
#include "audio/amr_reference.h"
#include "kestrivox/ui_events.h"
#include "platform/fre/fre_host.h"
#include "support/engine_rig.h"
#include "support/media_room_server.h"
#include "support/media_rtp_peer.h"

namespace {

using namespace std::chrono_literals;
using kv::fre::ValuePtr;
using kv::test::Bytes;

// The engine runs on its default ports: SIP 6096, its first room's RTP on 9010.
constexpr int kEngineSipPort = 6096;
constexpr int kEngineRtp = 9010;
constexpr int kSessionIndex = 1;
constexpr int kPcmFrameBytes = 320;
constexpr int kPacketPcmBytes = 4 * kPcmFrameBytes;
constexpr int kAmrPayloadType = 104;
// APP subtypes as the room server numbers them.
constexpr int kRequest = 1, kRelease = 2, kConnect = 4, kDisconnect = 5, kConnectOk = 22;

struct Seen {
  int code = 0;
  std::int64_t wparam = 0;
  ValuePtr param;
};

// 16-bit little-endian bytes of the samples.
Bytes pcm_bytes(const std::vector<std::int16_t>& samples, std::size_t first, std::size_t count) {
  Bytes bytes;
  for (std::size_t i = first; i < first + count; ++i) {
    const auto s = static_cast<std::uint16_t>(samples[i]);
    bytes.push_back(static_cast<std::uint8_t>(s & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  return bytes;
}

bool is_time_of_day(const ValuePtr& v) {
  if (!v || v->kind != kv::fre::Kind::string || v->text.size() != 12) return false;
  const std::string& t = v->text;
  return t[2] == ':' && t[5] == ':' && t[8] == '.';
}

// The script's side of the run: calls by name, and every announced event pulled,
// checked and, for the audio actions, confirmed as the user interface must.
class Script {
 public:
  Script() {
    host.register_mapping_classes(kv::ane::kMappingsPackage);
    std::string error;
    loaded = host.load(KV_ANE_LIBRARY, &error);
    EXPECT_TRUE(loaded) << error;
    ctx = loaded ? host.open_context() : nullptr;
  }
  ~Script() {
    // A run cut short still stops the engine before the rig goes.
    if (started && ctx != nullptr) stop();
    if (ctx != nullptr) host.close_context(ctx);
    EXPECT_TRUE(host.faults().empty()) << host.faults().front();
  }

  ValuePtr call(const char* name, std::vector<ValuePtr> args = {}) {
    const std::optional<ValuePtr> result = host.call(ctx, name, std::move(args));
    EXPECT_TRUE(result.has_value()) << name;
    return result.value_or(nullptr);
  }

  // Pumps events until one of `code` arrives; nothing when none did within `limit`.
  std::optional<Seen> until(int code, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      std::optional<Seen> seen = pump_one(std::max(left, 1ms));
      if (seen && seen->code == code) return seen;
    }
    return std::nullopt;
  }
  // Pumps whatever arrives within `limit`.
  void drain(std::chrono::milliseconds limit) {
    while (pump_one(limit)) {
    }
  }
  bool seen(int code) const { return codes_.count(code) != 0; }

  void start(const std::string& centre, int port) {
    call("ane_service_Engine_Dm_Start", {kv::fre::string(centre), kv::fre::number(port)});
    call("ane_service_Engine_Start");
    started = true;
  }
  void stop() {
    call("ane_service_Engine_Stop");
    call("ane_service_Engine_Dm_Stop");
    started = false;
  }

  // The checks of element 2 for the codes this run raises.
  std::map<int, std::function<void(const ValuePtr&)>> params;

  kv::fre::Host host;
  bool loaded = false;
  bool started = false;
  FREContext ctx = nullptr;

 private:
  std::optional<Seen> pump_one(std::chrono::milliseconds limit) {
    const auto pumped = host.pump(ctx, limit);
    if (!pumped) return std::nullopt;
    EXPECT_EQ(pumped->status.code, "ui_event");
    const ValuePtr& r = pumped->result;
    if (!r || r->kind != kv::fre::Kind::array || r->elements.size() != 4 || !r->elements[0] ||
        r->elements[0]->kind != kv::fre::Kind::number || !r->elements[1] ||
        r->elements[1]->kind != kv::fre::Kind::number) {
      ADD_FAILURE() << "an announced event did not arrive as [code, wParam, param, time]";
      return Seen{};
    }
    Seen seen{static_cast<int>(r->elements[0]->number),
              static_cast<std::int64_t>(r->elements[1]->number), r->elements[2]};
    char name[16];
    std::snprintf(name, sizeof name, "0x%X", static_cast<unsigned>(seen.code));
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_time_of_day(r->elements[3]));
    const auto check = params.find(seen.code);
    if (check == params.end()) {
      ADD_FAILURE() << "an event this run does not raise";
    } else {
      check->second(seen.param);
    }
    codes_[seen.code]++;
    if (seen.code >= EVENT_AUDIO_PLAYER_START && seen.code <= EVENT_AUDIO_RECORDER_STOP) {
      call("ane_service_Audio_Action_Complete");
    }
    return seen;
  }

  std::map<int, int> codes_;
};

// The next APP packet of `subtype` the engine sent to the room server.
bool app_until(kv::test::FloorPeer& floor, int subtype) {
  for (int i = 0; i < 20; ++i) {
    const auto p = floor.next_app();
    if (!p) return false;
    if (p->subtype == subtype) return true;
  }
  return false;
}

// The next speech packet from the engine, keep-alives passed over.
std::optional<kv::test::RtpPacket> next_speech(kv::test::FloorPeer& floor, int ms) {
  for (;;) {
    const auto d = floor.sockets().recv_rtp(ms);
    if (!d) return std::nullopt;
    if (!d->empty() && (*d)[0] == 0xFF) continue;
    return kv::test::parse_rtp(*d);
  }
}

std::int64_t out_int(const ValuePtr& out) {
  if (!out || out->elements.empty() || !out->elements[0]) return -1000;
  return static_cast<std::int64_t>(out->elements[0]->number);
}

TEST(WholeRun, FromSettingsToStopAsTheScriptMakesIt) {
  // The script plays and captures itself: the engine has neither device.
  setenv("KV_WAVE_CAPTURE", "none", 1);
  setenv("KV_WAVE_OUTPUT", "none", 1);
  kv::test::EngineRig rig(kEngineSipPort);
  rig.start_registrar("registrar_login.xml");
  kv::test::RoomServer room(rig.floor, kEngineRtp);
  Script script;
  ASSERT_NE(script.ctx, nullptr);

  const auto is_int = [](std::int64_t v) {
    return [v](const ValuePtr& p) { EXPECT_TRUE(kv::fre::is_int(p, v)); };
  };
  const auto null = [](const ValuePtr& p) { EXPECT_EQ(p, nullptr); };
  const std::string sip_port = rig.server_cfg()[1].second;
  script.params = {
      {EVENT_LOGIN_RESULT, is_int(0)},
      {EVENT_LOGOUT_RESULT, is_int(0)},
      {EVENT_SERVER_CFG_GET,
       [&sip_port](const ValuePtr& p) {
         ASSERT_TRUE(p);
         EXPECT_EQ(p->class_name, kv::ane::mapping_class("t_ui_event_param_vexoid"));
         ASSERT_EQ(p->args.size(), 7u);
         EXPECT_TRUE(kv::fre::is_string(kv::fre::arg(p, 0), "127.0.0.1"));
         EXPECT_TRUE(kv::fre::is_int(kv::fre::arg(p, 3), std::stoi(sip_port)));
       }},
      {EVENT_MEDIA_STATE_CONNECT, is_int(kSessionIndex)},
      {EVENT_MEDIA_STATE_DISCONNECT, is_int(kSessionIndex)},
      {EVENT_MEDIA_STATE_GRANTED, null},
      {EVENT_MEDIA_STATE_IDLE,
       [](const ValuePtr& p) { EXPECT_TRUE(kv::fre::is_string(p, "IDLE")); }},
      {EVENT_MEDIA_STATE_LISTEN,
       [](const ValuePtr& p) {
         ASSERT_TRUE(p);
         EXPECT_EQ(p->class_name, kv::ane::mapping_class("t_ui_usermark"));
         EXPECT_TRUE(kv::fre::is_string(kv::fre::arg(p, 0), "8001"));
         EXPECT_TRUE(kv::fre::is_string(kv::fre::arg(p, 1), "carol"));
       }},
      {EVENT_AUDIO_PLAYER_START, null},
      {EVENT_AUDIO_PLAYER_STOP, null},
      {EVENT_AUDIO_RECORDER_START, null},
      {EVENT_AUDIO_RECORDER_STOP, null},
  };

  // Settings, the callback and both starts.
  script.call("ane_service_Poc_Setting",
              {kv::fre::object({{"user_id", kv::fre::string("13800000001")},
                                {"user_pwd", kv::fre::string("run-password")},
                                {"local_ip", kv::fre::string("127.0.0.1")},
                                {"sip_server_domain", kv::fre::string("poc.kestrivox.net")}})});
  script.call("ane_service_Set_Event_Callback");
  script.start("127.0.0.1", rig.centre.port());

  ASSERT_TRUE(kv::fre::is_int(script.call("ane_service_Login"), 1));
  auto seen = script.until(EVENT_LOGIN_RESULT);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->wparam, 0);
  EXPECT_TRUE(script.seen(EVENT_SERVER_CFG_GET)) << "the centre's answer came first";
  const std::vector<std::string> registers = rig.registers();
  ASSERT_FALSE(registers.empty());
  EXPECT_NE(registers[0].find("13800000001@poc.kestrivox.net"), std::string::npos)
      << "the script's settings reached the engine";

  // The room: the server hears the connect and answers it.
  const ValuePtr index = kv::fre::array();
  ASSERT_TRUE(kv::fre::is_int(
      script.call("ane_service_Session_Enter_Chat", {index, kv::fre::string("6006")}), 0));
  EXPECT_EQ(out_int(index), kSessionIndex);
  ASSERT_TRUE(app_until(rig.floor, kConnect));
  room.send(kConnectOk);
  seen = script.until(EVENT_MEDIA_STATE_CONNECT);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->wparam, 0);

  // Talk: requested, granted; without a capture device the recorder stops at once and
  // the script hands over its own speech while it holds the floor.
  ASSERT_TRUE(kv::fre::is_int(
      script.call("ane_service_Media_Talk_Request", {kv::fre::number(kSessionIndex)}), 0));
  ASSERT_TRUE(app_until(rig.floor, kRequest));
  room.grant();
  seen = script.until(EVENT_MEDIA_STATE_GRANTED);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->wparam, kSessionIndex);
  ASSERT_TRUE(script.until(EVENT_AUDIO_RECORDER_STOP));
  EXPECT_TRUE(script.seen(EVENT_AUDIO_RECORDER_START));

  // Each push of 320 bytes is one frame; a shorter one is none. The fourth frame
  // completes a packet.
  const std::vector<std::int16_t> own = kv::test::test_tone(4 * 160);
  const auto push = [&script](const Bytes& pcm) {
    script.call("ane_service_Audio_Recorder_Data", {kv::fre::bytes(pcm)});
  };
  push(pcm_bytes(own, 0, 160));
  push(Bytes(kPcmFrameBytes - 1, 0x55));
  for (std::size_t frame = 1; frame < 4; ++frame) push(pcm_bytes(own, frame * 160, 160));
  const auto speech = next_speech(rig.floor, 5000);
  ASSERT_TRUE(speech) << "no speech reached the room server";
  EXPECT_EQ(speech->payload_type, kAmrPayloadType);
  EXPECT_EQ(kv::test::amr_payload_frames(speech->payload), kv::test::amr_encode(own, 1))
      << "the four frames of 320 bytes, encoded in mode 1, and nothing of the short push";
  EXPECT_FALSE(next_speech(rig.floor, 300)) << "one packet for four frames";

  ASSERT_TRUE(kv::fre::is_int(
      script.call("ane_service_Media_Talk_Release", {kv::fre::number(kSessionIndex)}), 0));
  seen = script.until(EVENT_MEDIA_STATE_IDLE);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->wparam, kSessionIndex);
  EXPECT_TRUE(app_until(rig.floor, kRelease));

  // Another member speaks: six packets of four mode-7 frames.
  room.listen("8001", "carol");
  const std::vector<kv::test::Frame> frames =
      kv::test::amr_encode(kv::test::test_tone(24 * 160), 7);
  ASSERT_EQ(frames.size(), 24u);
  std::vector<Bytes> packets;
  for (std::size_t p = 0; p < frames.size() / 4; ++p) {
    const std::vector<Bytes> four(frames.begin() + 4 * p, frames.begin() + 4 * p + 4);
    packets.push_back(kv::test::build_rtp(p == 0, kAmrPayloadType, static_cast<std::uint16_t>(p),
                                          static_cast<std::uint32_t>(1600 * p), 8001,
                                          kv::test::amr_payload(four, 0x70)));
  }
  room.echo(packets, 8001, 20);
  seen = script.until(EVENT_MEDIA_STATE_LISTEN);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->wparam, kSessionIndex);

  // The PCM as opencore decodes the frames; the third packet is taken into a byte array
  // shorter than it, which keeps what fits.
  const Bytes expected = kv::test::amr_decode(frames);
  constexpr std::size_t kShortPcm = 1000;
  Bytes heard;
  std::size_t taken = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (taken < packets.size() && std::chrono::steady_clock::now() < end) {
    const bool short_one = taken == 2;
    const ValuePtr pcm = kv::fre::bytes(Bytes(short_one ? kShortPcm : 3200, 0xAB));
    const ValuePtr len = kv::fre::array();
    EXPECT_EQ(script.call("ane_service_Audio_Player_Data", {pcm, len}), nullptr);
    const std::int64_t n = out_int(len);
    if (n == 0) {
      script.drain(10ms);
      continue;
    }
    SCOPED_TRACE("packet " + std::to_string(taken));
    ASSERT_EQ(n, short_one ? static_cast<std::int64_t>(kShortPcm) : kPacketPcmBytes)
        << "lenOut is what was copied";
    const auto at = expected.begin() + static_cast<std::ptrdiff_t>(taken * kPacketPcmBytes);
    EXPECT_TRUE(std::equal(pcm->bytes.begin(), pcm->bytes.begin() + n, at));
    if (!short_one) {
      EXPECT_TRUE(std::all_of(pcm->bytes.begin() + n, pcm->bytes.end(),
                              [](std::uint8_t b) { return b == 0xAB; }));
    }
    ++taken;
  }
  EXPECT_EQ(taken, packets.size());
  room.idle();
  seen = script.until(EVENT_MEDIA_STATE_IDLE);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->wparam, kSessionIndex);

  // Leaving, logout and stop.
  ASSERT_TRUE(kv::fre::is_int(
      script.call("ane_service_Session_Exit_Chat", {kv::fre::number(kSessionIndex)}), 0));
  seen = script.until(EVENT_MEDIA_STATE_DISCONNECT);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->wparam, 0);
  EXPECT_TRUE(app_until(rig.floor, kDisconnect));
  ASSERT_TRUE(kv::fre::is_int(script.call("ane_service_Logout"), 0));
  seen = script.until(EVENT_LOGOUT_RESULT);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->wparam, 0);
  script.stop();
  script.drain(300ms);
  EXPECT_EQ(script.call("ane_ui_callback"), nullptr) << "every event was pumped";
  EXPECT_TRUE(script.seen(EVENT_AUDIO_PLAYER_START));
  EXPECT_EQ(rig.registrar_result().exit_code, 0) << "registration and its removal";
}

}  // namespace
