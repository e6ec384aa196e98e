// Floor control's APP receive hook on every kind of entry: the first input byte picks
// the entry's kind, channel state and floor state, the rest is the datagram. Every text
// an event hands on is read whole, so an unterminated one shows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "media/media_control.h"
#include "media/media_engine.h"

namespace {

void read_text(const char* text) {
  if (text != nullptr && std::strlen(text) > 4096) __builtin_trap();
}
void read_mark(int, const char* id, const char* name) {
  read_text(id);
  read_text(name);
}

const media_event_callbacks kEvents = {
    [](int, int) {},
    [](int) {},
    [](int) {},
    [](int, int) {},
    [](int) {},
    [](int) {},
    read_mark,
    read_mark,
    [](int) {},
    [](int, int) {},
    [](int) {},
    [](int, const char* id, const char* type, const char* text) {
      read_text(id);
      read_text(type);
      read_text(text);
    },
    read_mark,
    [](int) {},
    read_mark,
    [](int, int, const char* t1, const char* t2, int, int, int) {
      read_text(t1);
      read_text(t2);
    },
};

// One entry with a session towards the discard port, and no media thread.
RtpSession* session() {
  static RtpSession* s = [] {
    media_init("1234567");
    media_register_callbacks(&kEvents);
    media_param_t p{};
    std::strcpy(p.local_ip, "127.0.0.1");
    std::strcpy(p.remote_ip, "127.0.0.1");
    p.local_port = -1;
    p.remote_port = 9;
    p.payload_type = 104;
    p.entry_of_rtp_proc = 1;
    kv::media::SessionTable& t = kv::media::session_table();
    const std::lock_guard lock(t.lock);
    if (!kv::media::open_entry_locked(t.rtpSessionDb[0], 0, p, 1)) std::abort();
    return t.rtpSessionDb[0].session();
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RtpSession* s = session();
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  kv::media::with_entry(0, [pick](rtp_session_db_t& e) {
    e.entry = (pick & 1) != 0 ? kv::media::SessionKind::chat : kv::media::SessionKind::call;
    e.chat_state = static_cast<kv::media::ChatState>((pick >> 1) & 3);
    e.controlState = static_cast<kv::media::FloorState>(((pick >> 3) & 7) % 5);
  });
  media_control_recv_parse(s, data + 1, static_cast<int>(size - 1));
  user_mark* queue = nullptr;
  const std::uint16_t count = media_get_users_in_queue(0, &queue);
  for (std::uint16_t i = 0; i < count; ++i) read_text(queue[i].vexo_id);
  std::free(queue);
  return 0;
}
