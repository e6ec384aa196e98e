// The floor state machine: one table of the 25 (state, input) cells, run one input at a
// time under the floor lock, and the audio machine's two release callbacks.
#include <array>
#include <chrono>
#include <mutex>

#include "media/media_control.h"
#include "media/media_session_table.h"

namespace {

using namespace std::chrono_literals;
using kv::media::FloorState;
using kv::media::SessionKind;

// What a cell does besides moving the state, in this order.
enum Op : unsigned {
  kGrant = 1 << 0,        // recorder start, its time-out reset unless local, `granted`
  kEndTalk = 1 << 1,      // local: `idle` (1); else recorder stop, `idle` (0)
  kServerGrant = 1 << 2,  // recorder time-out reset unless the grant is local
  kPlayerStart = 1 << 3,
  kPlayerStop = 1 << 4,
  kPlayerTimeoutReset = 1 << 5,
  kListen = 1 << 6,        // `listen`
  kListenIfChat = 1 << 7,  // `listen` in a chat session (the speaker changed)
  kIdle = 1 << 8,          // `idle` (0)
  // After playback timed out, the next RTP packet plays again: → 3, player start,
  // `listen`, 1; otherwise it stays and is not played.
  kResumeAfterTimeout = 1 << 9,
};

constexpr int kStay = -1;

struct Cell {
  int next;  // a FloorState, or kStay
  unsigned ops;
  int result;
};

constexpr int kInputCount = 5;
// Columns in this order: 16 IDLE, 17 GRANTED, 18 LISTEN, 32 RTP, 33 LISTEN_END.
constexpr std::array<std::array<Cell, kInputCount>, 5> kFloorTable = {{
    // 0 idle
    {{{kStay, 0, 0}, {1, kGrant, 0}, {2, 0, 1}, {kStay, kResumeAfterTimeout, 0}, {kStay, 0, 0}}},
    // 1 talking
    {{{0, kEndTalk, 1},
      {kStay, kServerGrant, 0},
      {3, kPlayerStart | kListen, 1},
      {kStay, 0, 0},
      {kStay, 0, 0}}},
    // 2 listen pending
    {{{0, kIdle, 0}, {1, kGrant, 0}, {kStay, 0, 0}, {3, kPlayerStart | kListen, 1}, {0, kIdle, 0}}},
    // 3 listening
    {{{4, kPlayerStop, 1},
      {1, kGrant, 0},
      {kStay, kListenIfChat, 1},
      {kStay, kPlayerTimeoutReset, 1},
      {0, kIdle, 0}}},
    // 4 listen ending
    {{{kStay, 0, 0}, {1, kGrant, 0}, {2, 0, 1}, {kStay, 0, 1}, {0, kIdle, 0}}},
}};

int column_of(std::uint16_t action) {
  switch (action) {
    case MEDIA_CONTROL_INPUT_IDLE:
      return 0;
    case MEDIA_CONTROL_INPUT_GRANTED:
      return 1;
    case MEDIA_CONTROL_INPUT_LISTEN:
      return 2;
    case MEDIA_CONTROL_RTP:
      return 3;
    case MEDIA_CONTROL_LISTEN_END:
      return 4;
    default:
      return -1;
  }
}

struct FloorControl {
  std::mutex lock;  // the floor lock: one input at a time
  // The sessions whose inputs started the recorder and the player: their release
  // callbacks belong to them, whatever session an input named since.
  int recorder_session = -1;
  int player_session = -1;
  bool audio_timeout = false;  // playback ended by its time-out
};

FloorControl g_floor;

enum class Event { none, idle, granted, listen };

void audio(void (*media_audio_ops::*slot)()) { kv::media::call_audio(slot); }

}  // namespace

int media_control_sm(media_control_input_t input) {
  const int column = column_of(input.action);
  if (column < 0) return 0;
  const int s = input.sessionIndex;
  const bool local = input.isTimeout == 1;
  const bool server = input.isTimeout == 0;
  Event event = Event::none;
  int idle_arg = 0;
  int result = 0;
  {
    const std::lock_guard floor(g_floor.lock);
    Cell cell{};
    bool chat = false;
    {
      kv::media::SessionTable& t = kv::media::session_table();
      const std::lock_guard lock(t.lock);
      rtp_session_db_t* e = t.find_locked(s);
      if (e == nullptr || !e->in_use) return 0;
      const auto state = static_cast<std::size_t>(e->controlState);
      if (state >= kFloorTable.size()) return 0;
      cell = kFloorTable[state][static_cast<std::size_t>(column)];
      chat = e->entry == SessionKind::chat;
      if ((cell.ops & kResumeAfterTimeout) != 0 && g_floor.audio_timeout) {
        g_floor.audio_timeout = false;
        cell = {static_cast<int>(FloorState::listening), kPlayerStart | kListen, 1};
      }
      if (cell.next != kStay) e->controlState = static_cast<FloorState>(cell.next);
    }
    result = cell.result;
    // Posts to the audio machine keep the order of the inputs; they never wait on it.
    if ((cell.ops & kGrant) != 0) {
      g_floor.recorder_session = s;
      audio(&media_audio_ops::recorder_start);
      if (server) audio(&media_audio_ops::recorder_timeout_reset);
      event = Event::granted;
    }
    if ((cell.ops & kEndTalk) != 0) {
      if (!local) audio(&media_audio_ops::recorder_stop);
      event = Event::idle;
      idle_arg = local ? 1 : 0;
    }
    if ((cell.ops & kServerGrant) != 0 && server) audio(&media_audio_ops::recorder_timeout_reset);
    if ((cell.ops & kPlayerStart) != 0) {
      g_floor.player_session = s;
      audio(&media_audio_ops::player_start);
    }
    if ((cell.ops & kPlayerStop) != 0) audio(&media_audio_ops::player_stop);
    if ((cell.ops & kPlayerTimeoutReset) != 0) audio(&media_audio_ops::player_timeout_reset);
    if ((cell.ops & kListen) != 0 || ((cell.ops & kListenIfChat) != 0 && chat)) {
      event = Event::listen;
    }
    if ((cell.ops & kIdle) != 0) event = Event::idle;
  }
  // After the floor lock: a handler may feed the next input (a `granted` may release).
  switch (event) {
    case Event::idle:
      kv::media::raise_event<decltype(media_event_callbacks::idle)>(MEDIA_EVENT_IDLE, s, idle_arg);
      break;
    case Event::granted:
      kv::media::raise_event<decltype(media_event_callbacks::granted)>(MEDIA_EVENT_GRANTED, s);
      break;
    case Event::listen:
      kv::media::raise_event<decltype(media_event_callbacks::listen)>(MEDIA_EVENT_LISTEN, s);
      break;
    case Event::none:
      break;
  }
  return result;
}

void media_talk_release_cb(int isTimeout) {
  int s = -1;
  {
    const std::lock_guard floor(g_floor.lock);
    s = g_floor.recorder_session;
  }
  if (s < 0) return;
  bool open = false;
  bool talking = false;
  kv::media::with_session(s, [&](rtp_session_db_t& e) {
    open = e.in_use && e.channel;
    talking = e.controlState == FloorState::talking;
  });
  if (!open) return;
  if (talking) kv::media::send_app(s, MEDIA_CONTROL_RELEASE, "vExO", {}, 3, 5ms);
  if (isTimeout == 1) {
    media_control_sm({static_cast<std::uint16_t>(s), MEDIA_CONTROL_INPUT_IDLE, 1});
  }
}

void media_listen_release_cb(int isTimeout) {
  int s = -1;
  {
    const std::lock_guard floor(g_floor.lock);
    if (isTimeout == 1) g_floor.audio_timeout = true;
    s = g_floor.player_session;
  }
  if (s < 0) return;
  media_control_sm({static_cast<std::uint16_t>(s), MEDIA_CONTROL_LISTEN_END,
                    static_cast<std::int32_t>(isTimeout)});
}

namespace kv::media {

void media_control_reset() {
  const std::lock_guard floor(g_floor.lock);
  g_floor.recorder_session = -1;
  g_floor.player_session = -1;
  g_floor.audio_timeout = false;
}

}  // namespace kv::media
