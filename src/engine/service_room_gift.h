// The room-gift raiser and the media layer's gift handler.
#pragma once

#include "dm/dm_types.h"

namespace kv::engine {

// Slot 50, and the way every room gift reaches the user interface: 0x773 with a
// t_ui_chat_info_one, or -1 without one for a failure or nothing to show.
void ui_event_ChatRooms_Gift(t_dm_error error, const char* room_id, t_dm_online_member* members,
                             int count, int value);
// The media layer's gift notice for `session`, delivered, queued as a rose, or kept as
// the own current gift.
void ui_event_ChatRooms_Gift_Media(int session, int kind, const char* user_id, const char* name,
                                   int gift_id, int count, int level);

}  // namespace kv::engine
