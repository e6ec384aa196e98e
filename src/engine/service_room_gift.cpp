// Room gifts: the one raiser behind the data-management answer, the media layer's gift
// notices and the gift-rose export. Roses go through the gift-rose queue's compound
// steps, so a rose is neither lost nor shown twice when the media thread appends while
// the user interface takes the next one.
#include "engine/service_room_gift.h"

#include <cstring>

#include "dm/dm_chatroom.h"
#include "dm/dm_gift.h"
#include "engine/service_dm_results.h"
#include "engine/service_session.h"
#include "engine/service_state.h"
#include "engine/ui_alloc.h"
#include "engine/ui_event_dispatch.h"
#include "foundation/queue_list.h"
#include "foundation/utf8_cut.h"
#include "kestrivox/service_dm.h"
#include "kestrivox/ui_events.h"

namespace kv::engine {
namespace {

constexpr int kRoseGiftId = 1;

t_dm_online_member member_of(const char* user_id, const char* name, int gift_id, int count,
                             int level) {
  t_dm_online_member entry{};
  utf8_copy(entry.user_id, user_id);
  utf8_copy(entry.user_name, name);
  entry.gift_id = gift_id;
  entry.gift_count = count;
  entry.giftLevel = level;
  return entry;
}

void deliver(const std::string& code, const t_dm_online_member& entry, int value) {
  t_dm_online_member copy = entry;
  ui_event_ChatRooms_Gift(t_dm_error{}, code.c_str(), &copy, 1, value);
}

}  // namespace

void ui_event_ChatRooms_Gift(t_dm_error error, const char* room_id, t_dm_online_member* members,
                             int count, int value) {
  if (g_logged_in.load() == 0) return;
  if (error.code != 0 || members == nullptr || count <= 0 || room_id == nullptr ||
      room_id[0] == '\0') {
    dispatch_event(EVENT_CHATROOMS_GIFT, -1, 0);
    return;
  }
  t_ui_chat_info_one* record = room_gift_marks(room_id, members, count, value);
  dispatch_event(EVENT_CHATROOMS_GIFT, 0, reinterpret_cast<std::intptr_t>(record));
}

void ui_event_ChatRooms_Gift_Media(int session, int kind, const char* user_id, const char* name,
                                   int gift_id, int count, int level) {
  if (g_logged_in.load() == 0 || user_id == nullptr || user_id[0] == '\0') return;
  const std::string code = session_code(session);
  if (!code.empty()) {
    const t_dm_online_member entry = member_of(user_id, name, gift_id, count, level);
    if (kind != 0 && gift_id == kRoseGiftId) {
      // A sent rose is shown now only when none waits before it; the rest wait their turn.
      if (dm_Gift_Rose_AppendFirst(session, user_id, name, gift_id, count, level) == 1) {
        deliver(code, entry, kind);
      }
    } else {
      deliver(code, entry, kind);
    }
  }
  if (std::string_view(user_id) == field_text(settings_record().user_id)) {
    dm_Gift_SetMyGiftId(gift_id);
    dm_Gift_SetMyGiftCount(count);
  }
}

}  // namespace kv::engine

using namespace kv::engine;

extern "C" {

void service_ChatRoom_GiftRoseGet() {
  // The head is the rose shown last; what follows it is the one to show now.
  QueueNode* next = dm_Gift_Rose_Next();
  if (next == nullptr) return;
  const auto* rose = static_cast<const t_dm_gift*>(next->data);
  const std::string code = session_code(next->key);
  if (code.empty()) {
    dm_Gift_Rose_Clean();
  } else if (rose != nullptr) {
    deliver(
        code,
        member_of(rose->to_vexoid, rose->vexoid, rose->giftid, rose->giftCount, rose->giftLevel),
        1);
  }
  dm_Gift_Rose_Free(next);
}

}  // extern "C"
