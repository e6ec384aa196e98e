// Floor control between the engine and a floor peer on loopback: a test table stands in
// for the audio state machine and logs each call, and every media event is logged with
// its session, so a test reads what happened in order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "loopback_call.h"
#include "media/media_control.h"
#include "media/media_engine.h"
#include "support/media_floor_peer.h"

namespace floor_test {

using kv::test::AppPacket;
using kv::test::Bytes;
using kv::test::FloorPeer;
using namespace std::chrono_literals;

inline constexpr char kOwnId[] = "1234567";
inline constexpr std::uint32_t kOwnSsrc = 1234567;

// What the audio machine and the layer above were told, one line each.
class Log {
 public:
  void add(std::string line) {
    {
      const std::lock_guard lock(lock_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  std::vector<std::string> take() {
    const std::lock_guard lock(lock_);
    return std::exchange(lines_, {});
  }
  std::vector<std::string> lines() {
    const std::lock_guard lock(lock_);
    return lines_;
  }
  // Waits (bounded) until `line` was logged.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l == line) return true;
      }
      return false;
    });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

inline Log& audio_log() {
  static Log log;
  return log;
}
inline Log& event_log() {
  static Log log;
  return log;
}

// The audio machine's callbacks into the media layer, as media_init registered them.
struct AudioCallbacks {
  std::atomic<void (*)(int)> talk_release{nullptr};
  std::atomic<void (*)(int)> listen_release{nullptr};
};
inline AudioCallbacks& audio_callbacks() {
  static AudioCallbacks c;
  return c;
}

inline const media_audio_ops& test_audio_ops() {
  static const media_audio_ops ops = {
      [] { audio_log().add("start"); },
      [] { audio_log().add("stop"); },
      [] { audio_log().add("player_stop"); },
      [] { audio_log().add("recorder_stop"); },
      [] { audio_log().add("player_start"); },
      [] { audio_log().add("recorder_start"); },
      [] { audio_log().add("player_timeout_reset"); },
      [] { audio_log().add("recorder_timeout_reset"); },
      [](void (*fn)(int)) { audio_callbacks().talk_release = fn; },
      [](void (*fn)(int)) { audio_callbacks().listen_release = fn; },
  };
  return ops;
}

inline std::string at(int s) { return "@" + std::to_string(s); }
inline std::string text_or_null(const char* t) { return t != nullptr ? t : "(null)"; }

inline const media_event_callbacks& logging_events() {
  static const media_event_callbacks table = {
      [](int s, int t) { event_log().add("idle(" + std::to_string(t) + ")" + at(s)); },
      [](int s) { event_log().add("granted" + at(s)); },
      [](int s) { event_log().add("listen" + at(s)); },
      [](int s, int r) { event_log().add("connect(" + std::to_string(r) + ")" + at(s)); },
      [](int s) { event_log().add("disconnect" + at(s)); },
      [](int s) { event_log().add("chat_shortage" + at(s)); },
      [](int s, const char* id, const char* name) {
        event_log().add("adduser(" + text_or_null(id) + "," + text_or_null(name) + ")" + at(s));
      },
      [](int s, const char* id, const char* name) {
        event_log().add("deluser(" + text_or_null(id) + "," + text_or_null(name) + ")" + at(s));
      },
      [](int s) { event_log().add("in_queue" + at(s)); },
      [](int s, int r) { event_log().add("inqueue_reply(" + std::to_string(r) + ")" + at(s)); },
      [](int s) { event_log().add("outqueue_reply" + at(s)); },
      [](int s, const char* id, const char* type, const char* text) {
        event_log().add("message(" + text_or_null(id) + "," + text_or_null(type) + "," +
                        text_or_null(text) + ")" + at(s));
      },
      [](int s, const char* id, const char* name) {
        event_log().add("kick(" + text_or_null(id) + "," + text_or_null(name) + ")" + at(s));
      },
      [](int s) { event_log().add("forbidden" + at(s)); },
      [](int s, const char* id, const char* name) {
        event_log().add("shutup(" + text_or_null(id) + "," + text_or_null(name) + ")" + at(s));
      },
      [](int s, int kind, const char* t1, const char* t2, int gift, int count, int level) {
        event_log().add("gift(" + std::to_string(kind) + "," + text_or_null(t1) + "," +
                        text_or_null(t2) + "," + std::to_string(gift) + "," +
                        std::to_string(count) + "," + std::to_string(level) + ")" + at(s));
      },
  };
  return table;
}

class FloorFixture : public ::testing::Test {
 protected:
  virtual unsigned time_scale() const { return 20; }
  virtual bool chat_enabled() const { return false; }

  void SetUp() override {
    kv::clock::set_time_scale(time_scale());
    media_set_audio_ops(&test_audio_ops());
    media_init(kOwnId);
    media_register_callbacks(&logging_events());
    media_set_chat_enable(chat_enabled() ? 1 : 0);
    audio_log().take();
    event_log().take();
  }
  void TearDown() override {
    for (int s = 0; s < 8; ++s) rtp_media_stop(s);
    media_exit();
    media_register_callbacks(nullptr);
    media_set_audio_ops(nullptr);
    media_timer_clear();
  }

  // Opens session `sip_index` towards `peer`; a chat session when `chat`.
  static void open(int sip_index, FloorPeer& peer, bool chat) {
    media_param_t p = loopback_call(peer.rtp_port());
    p.entry_of_rtp_proc = chat ? 1 : 0;
    ASSERT_EQ(rtp_media_start(sip_index, &p), 1);
  }

  static int engine_port(int sip_index, bool rtcp) {
    int port = 0;
    kv::media::with_session(sip_index, [&](rtp_session_db_t& e) {
      if (e.channel) port = rtcp ? e.channel->local_rtcp_port() : e.channel->local_rtp_port();
    });
    return port;
  }

  static void set_entry(int sip_index, const std::function<void(rtp_session_db_t&)>& fn) {
    ASSERT_TRUE(kv::media::with_session(sip_index, fn));
  }

  static int floor_state(int sip_index) {
    int state = -1;
    kv::media::with_session(sip_index,
                            [&](rtp_session_db_t& e) { state = static_cast<int>(e.controlState); });
    return state;
  }
};

}  // namespace floor_test
