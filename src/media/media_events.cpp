#include "media/media_events.h"

#include <atomic>

namespace {

std::atomic<media_callback_fn> g_slots[MEDIA_EVENT_TYPE_COUNT];

bool has_slot(int type) {
  return type >= 0 && type < MEDIA_EVENT_TYPE_COUNT && type != 2 && type != 4;
}

template <class Fn>
media_callback_fn untyped(Fn fn) {
  return reinterpret_cast<media_callback_fn>(fn);
}

}  // namespace

void media_register_callback(int type, media_callback_fn fn) {
  if (has_slot(type)) g_slots[type].store(fn);
}

void media_register_callbacks(const media_event_callbacks* table) {
  const media_event_callbacks none{};
  const media_event_callbacks& t = table != nullptr ? *table : none;
  const struct {
    int type;
    media_callback_fn fn;
  } rows[] = {
      {MEDIA_EVENT_IDLE, untyped(t.idle)},
      {MEDIA_EVENT_GRANTED, untyped(t.granted)},
      {MEDIA_EVENT_LISTEN, untyped(t.listen)},
      {MEDIA_EVENT_CONNECT, untyped(t.connect)},
      {MEDIA_EVENT_DISCONNECT, untyped(t.disconnect)},
      {MEDIA_EVENT_CHAT_SHORTAGE, untyped(t.chat_shortage)},
      {MEDIA_EVENT_CHAT_ADDUSER, untyped(t.chat_adduser)},
      {MEDIA_EVENT_CHAT_DELUSER, untyped(t.chat_deluser)},
      {MEDIA_EVENT_IN_QUEUE, untyped(t.in_queue)},
      {MEDIA_EVENT_INQUEUE_REPLY, untyped(t.inqueue_reply)},
      {MEDIA_EVENT_OUTQUEUE_REPLY, untyped(t.outqueue_reply)},
      {MEDIA_EVENT_MESSAGE, untyped(t.message)},
      {MEDIA_EVENT_KICK_USER, untyped(t.kick_user)},
      {MEDIA_EVENT_FORBIDDEN, untyped(t.forbidden)},
      {MEDIA_EVENT_SHUTUP, untyped(t.shutup)},
      {MEDIA_EVENT_GIFT, untyped(t.gift)},
  };
  for (const auto& row : rows) media_register_callback(row.type, row.fn);
}

namespace kv::media {

media_callback_fn event_slot(int type) { return has_slot(type) ? g_slots[type].load() : nullptr; }

}  // namespace kv::media
