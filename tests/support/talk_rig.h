// The media layer and the audio machine joined as the engine joins them, for tests and
// benchmarks that talk to a floor peer: the wave backend set, both codecs, the test
// action callback, chat enabled; the stop in the engine's order.
#pragma once

#include <cstring>
#include <optional>

#include "media/audio/audio_codec.h"
#include "media/audio/audio_manager.h"
#include "media/audio/audio_media_link.h"
#include "media/audio/audio_player_wm.h"
#include "media/audio/audio_recorder.h"
#include "media/media_audio_link.h"
#include "media/media_center.h"
#include "media/media_engine.h"
#include "platform/audio/wave_device.h"
#include "support/audio_actions.h"
#include "support/media_floor_peer.h"

namespace kv::test {

class TalkRig {
 public:
  TalkRig(kv::wave::WaveBackend& backend, const char* own_id, const media_event_callbacks* events) {
    kv::wave::set_backend(&backend);
    codecs_ = audio_codec_encoder_init() != nullptr && audio_codec_decoder_init() != nullptr;
    audio_player_wm_set_mute(0);
    AudioActions::get().install();
    media_link_audio();
    media_init(own_id);
    media_register_callbacks(events);
    media_set_chat_enable(1);
  }
  ~TalkRig() {
    for (int s = 0; s < 8; ++s) rtp_media_stop(s);
    media_channel_join_all();
    media_exit();
    audio_manager_shutdown();
    audio_player_wm_join();
    audio_recorder_wavein_stop();
    media_register_callbacks(nullptr);
    media_set_audio_ops(nullptr);
    audio_set_media_ops(nullptr);
    AudioActions::get().uninstall();
    media_timer_clear();
    kv::wave::set_backend(nullptr);
    audio_codec_encoder_exit();
    audio_codec_decoder_exit();
  }
  TalkRig(const TalkRig&) = delete;
  TalkRig& operator=(const TalkRig&) = delete;

  bool codecs() const { return codecs_; }

  // Opens session `sip_index` towards `peer` (a chat session when `chat`); false when the
  // engine refused it.
  static bool open(int sip_index, FloorPeer& peer, bool chat) {
    media_param_t p{};
    std::strcpy(p.local_ip, "127.0.0.1");
    std::strcpy(p.remote_ip, "127.0.0.1");
    p.local_port = -1;
    p.remote_port = peer.rtp_port();
    p.payload_type = 104;
    p.ptime = 80;
    p.entry_of_rtp_proc = chat ? 1 : 0;
    return rtp_media_start(sip_index, &p) == 1;
  }
  static int engine_port(int sip_index, bool rtcp) {
    int port = 0;
    kv::media::with_session(sip_index, [&](rtp_session_db_t& e) {
      if (e.channel) port = rtcp ? e.channel->local_rtcp_port() : e.channel->local_rtp_port();
    });
    return port;
  }
  static int floor_state(int sip_index) {
    int state = -1;
    kv::media::with_session(sip_index,
                            [&](rtp_session_db_t& e) { state = static_cast<int>(e.controlState); });
    return state;
  }
  static int chat_state(int sip_index) {
    int state = -1;
    kv::media::with_session(sip_index,
                            [&](rtp_session_db_t& e) { state = static_cast<int>(e.chat_state); });
    return state;
  }

 private:
  bool codecs_ = false;
};

// The next RTP packet from the engine, keep-alives passed over, with its arrival.
inline std::optional<RtpPacket> next_engine_rtp(
    FloorPeer& peer, int ms = 5000, std::chrono::system_clock::time_point* arrived = nullptr) {
  for (;;) {
    std::chrono::system_clock::time_point at;
    const auto d = peer.sockets().recv_rtp(ms, at);
    if (!d) return std::nullopt;
    if (d->size() >= 4 && (*d)[0] == 0xFF) continue;
    if (arrived != nullptr) *arrived = at;
    return parse_rtp(*d);
  }
}

}  // namespace kv::test
