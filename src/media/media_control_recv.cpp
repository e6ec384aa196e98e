// Received floor-control and channel packets: one row per subtype, naming the data it
// needs, whether it answers a repeated request or release (and so clears the media
// timer), and its handler. Data is checked against what arrived before anything is read.
#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/mem.h"
#include "foundation/trace.h"
#include "media/media_control.h"
#include "media/media_control_wire.h"
#include "media/media_keepalive.h"
#include "media/media_session_table.h"
#include "media/media_thread.h"
#include "media/media_timer.h"
#include "media/rtcp_app.h"

namespace {

using kv::media::ChatState;
using kv::media::SessionKind;

enum class Need { none, user_mark, queue, extension, text };

struct Packet {
  int sip_index = 0;
  kv::media::RtcpAppIn app;
  ChatState chat_state = ChatState::none;  // as the packet found it
};

struct Row {
  std::uint8_t subtype;
  Need need;
  bool clears_timer;
  void (*handle)(const Packet& p);
};

template <class Fn, class... Args>
void raise(int type, Args... args) {
  kv::media::raise_event<Fn>(type, args...);
}

void feed(const Packet& p, std::uint16_t action) {
  media_control_sm({static_cast<std::uint16_t>(p.sip_index), action, 0});
}

bool connected(const Packet& p) { return p.chat_state == ChatState::connected; }

std::string signed_text(std::uint32_t value) {
  return std::to_string(static_cast<std::int32_t>(value));
}

using MarkEvent = decltype(media_event_callbacks::chat_adduser);

void raise_mark(int type, const Packet& p) {
  const auto mark = kv::media::read_user_mark(p.app.data);
  raise<MarkEvent>(type, p.sip_index, mark.id.c_str(), mark.name.c_str());
}

void on_message(const Packet& p) {
  kv::wire::Reader r(p.app.data);
  const std::string type = r.text(kv::media::kChatText.field("type"));
  const auto rest = r.tail(kv::media::kChatText.size);
  const std::string text(rest.begin(), std::find(rest.begin(), rest.end(), 0));
  const std::string sender = signed_text(p.app.ssrc);
  raise<decltype(media_event_callbacks::message)>(MEDIA_EVENT_MESSAGE, p.sip_index, sender.c_str(),
                                                  type.c_str(), text.c_str());
}

using GiftEvent = decltype(media_event_callbacks::gift);

void on_extension(const Packet& p) {
  const std::uint8_t command = p.app.data[32];
  kv::wire::Reader r(p.app.data);
  if (command == MEDIA_CONTROL_EXT_GIFT && connected(p)) {
    constexpr auto& g = kv::media::kExtGift;
    const std::string id = r.text(g.field("vexo_id"));
    const int count = kv::media::field_number(r.text(g.field("count")));
    const int gift_id = kv::media::field_number(r.text(g.field("gift_id")));
    raise<GiftEvent>(MEDIA_EVENT_GIFT, p.sip_index, 0, id.c_str(),
                     static_cast<const char*>(nullptr), gift_id, count, 0);
  } else if (command == MEDIA_CONTROL_EXT_GIFT_SENT && connected(p)) {
    constexpr auto& g = kv::media::kExtGiftSent;
    const int gift_id = kv::media::field_number(r.text(g.field("gift_id")));
    const int count = kv::media::field_number(r.text(g.field("count")));
    const int level = kv::media::field_number(r.text(g.field("level")));
    const std::string giver = signed_text(r.uint(g.field("giver")));
    const std::string receiver = signed_text(p.app.ssrc);
    raise<GiftEvent>(MEDIA_EVENT_GIFT, p.sip_index, 1, receiver.c_str(), giver.c_str(), gift_id,
                     count, level);
  } else if (command == MEDIA_CONTROL_EXT_SHUTUP) {
    raise_mark(MEDIA_EVENT_SHUTUP, p);
  }
}

void on_idle(const Packet& p) { feed(p, MEDIA_CONTROL_INPUT_IDLE); }
void on_granted(const Packet& p) { feed(p, MEDIA_CONTROL_INPUT_GRANTED); }
void on_listen(const Packet& p) { feed(p, MEDIA_CONTROL_INPUT_LISTEN); }
void on_queue(const Packet& p) {
  raise<decltype(media_event_callbacks::in_queue)>(MEDIA_EVENT_IN_QUEUE, p.sip_index);
}
void on_adduser(const Packet& p) {
  if (connected(p)) raise_mark(MEDIA_EVENT_CHAT_ADDUSER, p);
}
void on_deluser(const Packet& p) {
  if (connected(p)) raise_mark(MEDIA_EVENT_CHAT_DELUSER, p);
}
// The locked step has already moved a connecting entry to connected.
void on_connect_ok(const Packet& p) {
  if (p.chat_state != ChatState::connecting) return;
  raise<decltype(media_event_callbacks::connect)>(MEDIA_EVENT_CONNECT, p.sip_index, 0);
  feed(p, MEDIA_CONTROL_INPUT_IDLE);
  media_keepalive_reset();
}
void on_connect_fail(const Packet& p) {
  if (p.chat_state == ChatState::connecting) {
    raise<decltype(media_event_callbacks::connect)>(MEDIA_EVENT_CONNECT, p.sip_index, -1);
  } else if (connected(p)) {
    feed(p, MEDIA_CONTROL_INPUT_IDLE);
    raise<decltype(media_event_callbacks::disconnect)>(MEDIA_EVENT_DISCONNECT, p.sip_index);
  }
}
void on_shortage(const Packet& p) {
  if (connected(p)) {
    raise<decltype(media_event_callbacks::chat_shortage)>(MEDIA_EVENT_CHAT_SHORTAGE, p.sip_index);
  }
}
void on_inqueue_ok(const Packet& p) {
  raise<decltype(media_event_callbacks::inqueue_reply)>(MEDIA_EVENT_INQUEUE_REPLY, p.sip_index, 0);
}
void on_inqueue_full(const Packet& p) {
  raise<decltype(media_event_callbacks::inqueue_reply)>(MEDIA_EVENT_INQUEUE_REPLY, p.sip_index, -1);
}
void on_outqueue(const Packet& p) {
  raise<decltype(media_event_callbacks::outqueue_reply)>(MEDIA_EVENT_OUTQUEUE_REPLY, p.sip_index);
}
void on_kicked(const Packet& p) {
  if (connected(p)) raise_mark(MEDIA_EVENT_KICK_USER, p);
}
void on_forbidden(const Packet& p) {
  raise<decltype(media_event_callbacks::forbidden)>(MEDIA_EVENT_FORBIDDEN, p.sip_index);
}

constexpr Row kReceived[] = {
    {MEDIA_CONTROL_MSGDATA, Need::text, false, on_message},
    {MEDIA_CONTROL_EXT, Need::extension, false, on_extension},
    {MEDIA_CONTROL_IDLE, Need::none, true, on_idle},
    {MEDIA_CONTROL_GRANTED, Need::none, true, on_granted},
    {MEDIA_CONTROL_LISTEN, Need::user_mark, true, on_listen},
    {MEDIA_CONTROL_QUEUE, Need::queue, false, on_queue},
    {MEDIA_CONTROL_ADDUSER, Need::user_mark, false, on_adduser},
    {MEDIA_CONTROL_DELUSER, Need::user_mark, false, on_deluser},
    {MEDIA_CONTROL_CONNECT_OK, Need::none, true, on_connect_ok},
    {MEDIA_CONTROL_CONNECT_FAIL, Need::none, true, on_connect_fail},
    {MEDIA_CONTROL_SHORTAGE, Need::none, true, on_shortage},
    {MEDIA_CONTROL_INQUEUE_OK, Need::none, true, on_inqueue_ok},
    {MEDIA_CONTROL_INQUEUE_FULL, Need::none, true, on_inqueue_full},
    {MEDIA_CONTROL_OUTQUEUE, Need::none, true, on_outqueue},
    {MEDIA_CONTROL_KICKED, Need::user_mark, false, on_kicked},
    {MEDIA_CONTROL_VPS_FORBIDDEN, Need::none, false, on_forbidden},
};

const Row* row_of(std::uint8_t subtype) {
  for (const Row& row : kReceived) {
    if (row.subtype == subtype) return &row;
  }
  return nullptr;
}

// Whether the data holds what the subtype reads.
bool holds(Need need, std::span<const std::uint8_t> data) {
  switch (need) {
    case Need::none:
      return true;
    case Need::user_mark:
      return data.size() >= kv::media::kUserMark.size;
    case Need::extension:
      return data.size() >= kv::media::kExtGift.size;
    case Need::text:
      return data.size() >= kv::media::kChatText.size;
    case Need::queue: {
      kv::wire::Reader r(data);
      const std::size_t count = r.uint(kv::media::kTalkQueue.field("count"));
      return r.ok() &&
             data.size() - kv::media::kTalkQueue.size >= count * kv::media::kUserMark.size;
    }
  }
  return false;
}

void store_speaker(rtp_session_db_t& e, std::span<const std::uint8_t> data) {
  const auto mark = kv::media::read_user_mark(data);
  e.speaker = {};
  media_fill_user_mark(&e.speaker, mark.id.c_str(), mark.name.c_str());
}

void store_queue(rtp_session_db_t& e, std::span<const std::uint8_t> data) {
  KV_FREE(e.queue_list);
  e.queue_list = nullptr;
  e.queue_count = 0;
  kv::wire::Reader r(data);
  const auto count = static_cast<std::uint16_t>(r.uint(kv::media::kTalkQueue.field("count")));
  if (count == 0) return;
  auto* list = static_cast<user_mark*>(KV_CALLOC(count, sizeof(user_mark)));
  if (list == nullptr) return;
  const auto entries = r.tail(kv::media::kTalkQueue.size);
  for (std::size_t i = 0; i < count; ++i) {
    const auto mark = kv::media::read_user_mark(
        entries.subspan(i * kv::media::kUserMark.size, kv::media::kUserMark.size));
    media_fill_user_mark(&list[i], mark.id.c_str(), mark.name.c_str());
  }
  e.queue_list = list;
  e.queue_count = count;
}

// The table's part of a packet, in one access: the chat rules, the sequence word, and
// what the entry stores. False when the packet is dropped.
bool take_locked(rtp_session_db_t& e, Packet& p) {
  const std::uint8_t subtype = p.app.subtype;
  const bool chat = e.entry == SessionKind::chat;
  p.chat_state = e.chat_state;
  if (chat && subtype == MEDIA_CONTROL_LISTEN &&
      (e.chat_state == ChatState::none || e.chat_state == ChatState::disconnected)) {
    return false;
  }
  if (chat && subtype != MEDIA_CONTROL_MSGDATA) {
    if (p.app.sequence == e.last_sequence) return false;
    e.last_sequence = p.app.sequence;
  }
  if (subtype == MEDIA_CONTROL_LISTEN) store_speaker(e, p.app.data);
  if (subtype == MEDIA_CONTROL_QUEUE) store_queue(e, p.app.data);
  if (subtype == MEDIA_CONTROL_CONNECT_OK && e.chat_state == ChatState::connecting) {
    e.chat_state = ChatState::connected;
  }
  return true;
}

}  // namespace

void media_control_recv_parse(RtpSession* session, const std::uint8_t* datagram, int length) {
  if (datagram == nullptr || length <= 0) return;
  const auto app = kv::media::rtcp_app_read({datagram, static_cast<std::size_t>(length)});
  if (!app) {
    KV_TRACE("media_control_recv_parse: not an APP packet (%d bytes)", length);
    return;
  }
  Packet p;
  p.sip_index = kv::media::rtp_session_sip_index(session);
  p.app = *app;
  const Row* row = row_of(app->subtype);
  if (row != nullptr && !holds(row->need, app->data)) {
    KV_TRACE("media_control_recv_parse: subtype %d with %zu data bytes dropped", app->subtype,
             app->data.size());
    return;
  }
  bool take = false;
  const bool found =
      kv::media::with_session(p.sip_index, [&](rtp_session_db_t& e) { take = take_locked(e, p); });
  if (!found || !take || row == nullptr) return;
  if (row->clears_timer) media_timer_clear();
  row->handle(p);
}
