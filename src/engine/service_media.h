// The facade's handlers in the media layer's event table and the audio machine's
// callbacks, and the chat-room text prefixes.
#pragma once

#include <span>
#include <string_view>

#include "media/media_events.h"

namespace kv::engine {

struct MediaHandler {
  int type;
  media_callback_fn handler;
};
// The media handlers in the order they are registered.
std::span<const MediaHandler> media_handlers();

// The two-character prefix a chat-room text of `kind` goes out with; empty for an
// unlisted kind.
std::string_view chat_prefix(int kind);
// The kind of a received prefix: 0 without one, 1 for one the table does not list.
int chat_kind(const char* prefix);

void ui_event_audio_action(int action, int argument);
void ui_event_audio_exception_cb();

}  // namespace kv::engine
