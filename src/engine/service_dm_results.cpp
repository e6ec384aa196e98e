// The facade's data-management result handlers. Each slot signature gets one typed
// adapter that runs the row's gate, event choice, wParam rule and record builder, then
// raises one event; what a slot does beyond that is an action beside its row.
#include "engine/service_dm_results.h"

#include <cstring>
#include <mutex>
#include <string>

#include "dm/dm_chatroom.h"
#include "dm/dm_chatroom_thread.h"
#include "dm/dm_contact.h"
#include "dm/dm_contact_prefer.h"
#include "dm/dm_core.h"
#include "dm/dm_gift.h"
#include "dm/dm_http.h"
#include "dm/dm_notice.h"
#include "dm/dm_resource.h"
#include "dm/dm_userinfo.h"
#include "dm/dm_version.h"
#include "engine/service_lower.h"
#include "engine/service_message.h"
#include "engine/service_state.h"
#include "engine/ui_alloc.h"
#include "engine/ui_event_dispatch.h"
#include "engine/ui_record_copy.h"
#include "foundation/utf8_cut.h"
#include "kestrivox/service_dm.h"
#include "kestrivox/ui_events.h"
#include "kestrivox/ui_records.h"
#include "kestrivox/ui_release.h"
#include "media/media_control.h"
#include "sip/poc_configuration.h"
#include "sip/sip_message.h"

namespace kv::engine {

int dm_wparam(DmWParam rule, int code) {
  if (code == 0) return 0;
  auto pass = [code](std::initializer_list<int> codes) {
    for (int c : codes)
      if (c == code) return code;
    return -1;
  };
  switch (rule) {
    case DmWParam::RU:
      return code == 431 || code == 432 ? 3 : code == 485 ? 8 : -1;
    case DmWParam::RP:
      return code == 433 ? 4 : code == 434 ? 6 : code == 455 ? 7 : -1;
    case DmWParam::RG:
      return pass({201, 456});
    case DmWParam::RN:
      return pass({451});
    case DmWParam::RC:
      return pass({444, 445, 446, 447, 450});
    case DmWParam::RR:
      return pass({444, 445, 446, 447});
    case DmWParam::RA:
      return pass({444});
    case DmWParam::zero:
      return 0;
    default:
      return -1;
  }
}

namespace {

bool gate_open(DmGate gate) {
  switch (gate) {
    case DmGate::login:
      return g_logged_in.load() != 0;
    case DmGate::dm:
      return g_dm_started.load() != 0;
    default:
      return true;
  }
}

// A family's count read only as far as the array it handed over.
template <class T>
int usable(const T* array, int count) {
  return array == nullptr || count < 0 ? 0 : count;
}

template <class T>
T* new_record() {
  return KV_UI_NEW(T, 1);
}

char* dup(const char* text) { return KV_UI_STRDUP(text); }

unsigned char* dup_bytes(const unsigned char* bytes, int len) {
  if (bytes == nullptr || len <= 0) return nullptr;
  auto* copy = KV_UI_NEW(unsigned char, static_cast<std::size_t>(len));
  if (copy != nullptr) std::memcpy(copy, bytes, static_cast<std::size_t>(len));
  return copy;
}

void copy_photo(t_ui_image& photo, const unsigned char* bytes, int len) {
  photo.buf = dup_bytes(bytes, len);
  photo.len = photo.buf != nullptr ? len : 0;
}

template <class T>
std::intptr_t as_lparam(T* record) {
  return reinterpret_cast<std::intptr_t>(record);
}

// ---- event choices: a fixed event, or one picked from the result (0: raise nothing)

template <int Event>
struct Fixed {
  static constexpr int kEvent = Event;
  template <class... A>
  static int event(const t_dm_error&, A...) {
    return Event;
  }
};

struct TagKind {
  static constexpr int kEvent = 0;
  static int event(const t_dm_error&, t_dm_tags* tags) {
    if (tags == nullptr) return 0;
    switch (tags->kind) {
      case 1:
        return EVENT_USERINFO_TAGS_HOBBY;
      case 2:
        return EVENT_USERINFO_TAGS_TRADE;
      case 3:
        return EVENT_USERINFO_TAGS_UNIVERSITY;
      default:
        return 0;
    }
  }
};

struct ListKind {
  static constexpr int kEvent = 0;
  static int event(const t_dm_error&, t_dm_resource*, int, int, int kind) {
    if (kind == 0) return EVENT_RESOURCE_LIST_HIT_MINE;
    return kind == 1 || kind == 2 ? EVENT_RESOURCE_LIST_HIT_TOP : 0;
  }
};

struct NoteType {
  static constexpr int kEvent = 0;
  template <class... A>
  static int event(const t_dm_error&, int, const char*, int type, A...) {
    return type == 3   ? EVENT_RES_NOTE_SCORE
           : type == 4 ? EVENT_RES_NOTE_REPLY
                       : EVENT_RES_NOTE_COMMENT;
  }
};

template <int Upload, int Download>
struct Direction {
  static constexpr int kEvent = 0;
  static int event(const t_dm_error&, t_dm_http_task* task) {
    if (task == nullptr) return 0;
    return task->isUpload != 0 ? Upload : Download;
  }
};

struct Operation {
  static constexpr int kEvent = 0;
  static int event(const t_dm_error&, t_dm_chatroom_info* room) {
    if (room == nullptr) return 0;
    return room->op_type == 1   ? EVENT_CHATROOM_PRIVATE_MEMBER_ADD
           : room->op_type == 2 ? EVENT_CHATROOM_PRIVATE_MEMBER_DEL
                                : 0;
  }
};

// Slot 58 says nothing on failure or without a room.
struct MembersQuery {
  static constexpr int kEvent = EVENT_CHATROOMS_MEMBER_GET;
  static int event(const t_dm_error& error, t_dm_chatroom_info* room) {
    return error.code == 0 && room != nullptr ? EVENT_CHATROOMS_MEMBER_GET : 0;
  }
};

// ---- record builders

struct NoRecord {
  template <class... A>
  static std::intptr_t build(const t_dm_error&, A...) {
    return 0;
  }
};

// The integer the result carries, as it came.
struct IntValue {
  static std::intptr_t build(const t_dm_error&, int value) { return value; }
};

// Slot 46 reports whether rooms are recommended: the request's inverse.
struct AllowInverse {
  static std::intptr_t build(const t_dm_error&, int value) { return value != 1 ? 1 : 0; }
};

// A copy of the result's first text when there is one.
struct TextCopy {
  template <class... A>
  static std::intptr_t build(const t_dm_error&, const char* text, A...) {
    return as_lparam(dup(text));
  }
};

// Slot 56: the server's reason on failure, the room on success.
struct ModifyText {
  static std::intptr_t build(const t_dm_error& error, const char* room_id) {
    return as_lparam(dup(error.code != 0 ? error.text : room_id));
  }
};

// Slot 52's wParam: the new state on success; -2 for a failed unsubscription.
struct SubscriptText : TextCopy {
  static int wparam(const t_dm_error& error, const char*, int subscribed) {
    if (error.code == 0) return subscribed;
    return subscribed == 0 ? -2 : -1;
  }
};

struct AccountCheck {
  static std::intptr_t build(const t_dm_error&, const char* vexoid, int flag) {
    if (vexoid == nullptr) return 0;
    auto* record = new_record<t_ui_event_param_vexoid>();
    if (record == nullptr) return 0;
    record->value = flag;
    record->vexoid = dup(vexoid);
    return as_lparam(record);
  }
};

struct Vexoids {
  static std::intptr_t build(const t_dm_error&, t_dm_vexoid_list* list) {
    if (list == nullptr) return 0;
    auto* record = new_record<t_ui_event_param_vexoids>();
    if (record == nullptr) return 0;
    const int count = usable(list->vexoids, list->count);
    record->vexoids = count > 0 ? KV_UI_NEW(char*, static_cast<std::size_t>(count)) : nullptr;
    record->count = record->vexoids != nullptr ? count : 0;
    for (int i = 0; i < record->count; ++i) record->vexoids[i] = dup(list->vexoids[i]);
    return as_lparam(record);
  }
};

struct Integral {
  static std::intptr_t build(const t_dm_error&, const char* vexoid, int integral, int mbill,
                             int mcoin) {
    if (vexoid == nullptr) return 0;
    auto* record = new_record<t_ui_event_integral>();
    if (record == nullptr) return 0;
    record->vexoid = dup(vexoid);
    record->integral = integral;
    record->mbill = mbill;
    record->mcoin = mcoin;
    return as_lparam(record);
  }
};

struct Tags {
  static std::intptr_t build(const t_dm_error&, t_dm_tags* tags) {
    auto* record = new_record<t_ui_tags>();
    if (record == nullptr) return 0;
    const int count = usable(tags->items, tags->count);
    record->items = count > 0 ? KV_UI_NEW(char*, static_cast<std::size_t>(count)) : nullptr;
    record->count = record->items != nullptr ? count : 0;
    for (int i = 0; i < record->count; ++i) record->items[i] = dup(tags->items[i]);
    return as_lparam(record);
  }
};

// ---- gift tail: the record always, the entries field for field

t_ui_gifts* gifts_with(const t_dm_gift* gifts, int count) {
  auto* record = new_record<t_ui_gifts>();
  if (record == nullptr) return nullptr;
  const int n = usable(gifts, count);
  record->gifts = n > 0 ? KV_UI_NEW(t_ui_gift, static_cast<std::size_t>(n)) : nullptr;
  record->count = record->gifts != nullptr ? n : 0;
  for (int i = 0; i < record->count; ++i) {
    const t_dm_gift& from = gifts[i];
    t_ui_gift& to = record->gifts[i];
    to.giftid = from.giftid;
    to.giftCount = from.giftCount;
    to.giftLevel = from.giftLevel;
    to.kind = from.kind;
    to.vexoid = dup(from.vexoid);
    to.to_vexoid = dup(from.to_vexoid);
    to.photoid = dup(from.photoid);
    to.display = dup(from.display);
    to.date = dup(from.date);
    to.content = dup(from.content);
    to.reserved = from.reserved;
    to.price = from.price;
  }
  return record;
}

struct GiftEntries {
  static std::intptr_t build(const t_dm_error&, t_dm_gift* gifts, int count) {
    return as_lparam(gifts_with(gifts, count));
  }
};

struct GiftTop {
  static std::intptr_t build(const t_dm_error&, t_dm_gift* gifts, int count, int gift_id) {
    t_ui_gifts* record = gifts_with(gifts, count);
    if (record != nullptr) record->gift_id = gift_id;
    return as_lparam(record);
  }
};

struct GiftRecv {
  static std::intptr_t build(const t_dm_error&, t_dm_gift* gifts, int count, int gift_id,
                             int offset) {
    t_ui_gifts* record = gifts_with(gifts, count);
    if (record != nullptr) {
      record->gift_id = gift_id;
      record->num_offset = offset;
    }
    return as_lparam(record);
  }
};

struct GiftSent {
  static std::intptr_t build(const t_dm_error&, t_dm_gift* gifts, int count, int gift_id, int begin,
                             int offset) {
    t_ui_gifts* record = gifts_with(gifts, count);
    if (record != nullptr) {
      record->gift_id = gift_id;
      record->num_begin = begin;
      record->num_offset = offset;
    }
    return as_lparam(record);
  }
};

struct GiftSend {
  static std::intptr_t build(const t_dm_error&, int gift_id, int count, int mbill, int mcoin,
                             const char* tip) {
    t_ui_gifts* record = gifts_with(nullptr, 0);
    if (record != nullptr) {
      record->gift_id = gift_id;
      record->num_offset = count;
      record->mbill = mbill;
      record->mcoin = mcoin;
      record->tip = dup(tip);
    }
    return as_lparam(record);
  }
};

struct GiftSendTry {
  static std::intptr_t build(const t_dm_error&, int gift_id, const char* to_vexoid,
                             const char* to_name, const char* tip) {
    t_ui_gifts* record = gifts_with(nullptr, 0);
    if (record != nullptr) {
      record->gift_id = gift_id;
      record->tip = dup(tip);
      record->to_vexoid = dup(to_vexoid);
      record->to_name = dup(to_name);
    }
    return as_lparam(record);
  }
};

// ---- resource and note tails

struct Resources {
  template <class... A>
  static std::intptr_t build(const t_dm_error&, t_dm_resource* list, int count, int restype, A...) {
    auto* record = new_record<t_ui_images>();
    if (record == nullptr) return 0;
    record->value = restype;
    const int n = usable(list, count);
    record->images = n > 0 ? KV_UI_NEW(t_ui_image, static_cast<std::size_t>(n)) : nullptr;
    record->count = record->images != nullptr ? n : 0;
    for (int i = 0; i < record->count; ++i) {
      t_ui_image& to = record->images[i];
      to.res_id = dup(list[i].res_id);
      to.count_comment = list[i].count_comment;
      to.count_score = dup(list[i].count_score);
      to.place = list[i].place;
      to.owner_vexoid = dup(list[i].owner_vexoid);
      to.owner_displayname = dup(list[i].owner_displayname);
    }
    return as_lparam(record);
  }
};

// Slots 24 and 25: the request's id, size and type.
struct ResourceRequest {
  static std::intptr_t build(const t_dm_error&, t_dm_resource* request) {
    auto* record = new_record<t_ui_image>();
    if (record == nullptr) return 0;
    if (request != nullptr) {
      record->res_id = dup(request->res_id);
      record->res_size = request->res_size;
      record->res_type = request->res_type;
    }
    return as_lparam(record);
  }
};

void copy_note(t_ui_note& to, const t_dm_res_note& from) {
  to.id = dup(from.id);
  to.vexoid = dup(from.vexoid);
  to.displayname = dup(from.displayname);
  to.photoid = dup(from.photoid);
  to.point = dup(from.point);
  to.content = dup(from.content);
  to.date = dup(from.date);
  to.tip = dup(from.tip);
  to.state = from.state;
}

t_ui_notes* notes_with(const t_dm_res_note* notes, int count) {
  auto* record = new_record<t_ui_notes>();
  if (record == nullptr) return nullptr;
  const int n = usable(notes, count);
  record->notes = n > 0 ? KV_UI_NEW(t_ui_note, static_cast<std::size_t>(n)) : nullptr;
  record->count = record->notes != nullptr ? n : 0;
  for (int i = 0; i < record->count; ++i) {
    const t_dm_res_note& from = notes[i];
    t_ui_note& to = record->notes[i];
    copy_note(to, from);
    to.res_id = dup(from.resid);
    to.type = from.type;
    to.owner_vexoid = dup(from.owner_vexoid);
    to.owner_displayname = dup(from.owner_displayname);
    const int replies = usable(from.replies, from.replynum);
    to.replies = replies > 0 ? KV_UI_NEW(t_ui_note, static_cast<std::size_t>(replies)) : nullptr;
    to.reply_count = to.replies != nullptr ? replies : 0;
    for (int r = 0; r < to.reply_count; ++r) copy_note(to.replies[r], from.replies[r]);
  }
  return record;
}

struct NoteList {
  static std::intptr_t build(const t_dm_error&, t_dm_res_note* notes, int count, int total,
                             const char* resid, int restype, int begin, int offset) {
    t_ui_notes* record = notes_with(notes, count);
    if (record != nullptr) {
      record->res_id = dup(resid);
      record->res_type = restype;
      record->num_begin = begin;
      record->num_offset = offset;
      record->total = total;
    }
    return as_lparam(record);
  }
};

struct News {
  static std::intptr_t build(const t_dm_error&, t_dm_res_note* notes, int count, int total,
                             int begin, int offset) {
    t_ui_notes* record = notes_with(notes, count);
    if (record != nullptr) {
      record->res_id = dup("");
      record->num_begin = begin;
      record->num_offset = offset;
      record->total = total;
    }
    return as_lparam(record);
  }
};

struct NoteSubmit {
  static std::intptr_t build(const t_dm_error&, int restype, const char* resid, int type,
                             const char* note_id, const char* reply_id, const char* point,
                             const char* content) {
    auto* record = new_record<t_ui_note>();
    if (record == nullptr) return 0;
    record->id = dup(reply_id);
    record->note_id = dup(note_id);
    record->res_id = dup(resid);
    record->res_type = restype;
    record->point = dup(point);
    record->content = dup(content);
    record->type = type;
    return as_lparam(record);
  }
};

struct NoteRemove {
  static std::intptr_t build(const t_dm_error&, int restype, const char* resid, const char* note_id,
                             const char* reply_id) {
    auto* record = new_record<t_ui_note>();
    if (record == nullptr) return 0;
    record->res_id = dup(resid);
    record->res_type = restype;
    if (note_id != nullptr) {
      record->note_id = dup(note_id);
      record->id = dup(reply_id);
    }
    return as_lparam(record);
  }
};

// ---- version and notices

struct Version {
  static std::intptr_t build(const t_dm_error&, t_dm_version* version) {
    if (version == nullptr) return 0;
    auto* record = new_record<t_ui_event_version>();
    if (record == nullptr) return 0;
    record->version = dup(version->version);
    record->flag = version->flag;
    record->url = dup(version->url);
    record->desc = dup(version->desc);
    return as_lparam(record);
  }
};

// A notice's creation date "date time" split at its first blank.
void split_date(t_ui_event_param_message& to, const char* cdate) {
  if (cdate == nullptr) return;
  const char* blank = std::strchr(cdate, ' ');
  if (blank == nullptr) {
    to.date = dup(cdate);
    return;
  }
  const std::size_t n = static_cast<std::size_t>(blank - cdate);
  to.date = KV_UI_NEW(char, n + 1);
  if (to.date != nullptr) std::memcpy(to.date, cdate, n);
  to.time = dup(blank + 1);
}

struct Notices {
  static std::intptr_t build(const t_dm_error&, t_dm_notice_list* list) {
    if (list == nullptr || list->notices == nullptr) return 0;
    auto* record = new_record<t_ui_event_param_notice>();
    if (record == nullptr) return 0;
    const int n = usable(list->notices, list->count);
    record->items =
        n > 0 ? KV_UI_NEW(t_ui_event_param_message, static_cast<std::size_t>(n)) : nullptr;
    record->count = record->items != nullptr ? n : 0;
    for (int i = 0; i < record->count; ++i) {
      record->items[i].vexoid = dup(list->notices[i].content);
      split_date(record->items[i], list->notices[i].cdate);
    }
    return as_lparam(record);
  }
};

// ---- rooms

struct RoomsOnline {
  static std::intptr_t build(const t_dm_error&, t_dm_room_online* rooms, int count) {
    if (rooms == nullptr) return 0;
    auto* record = new_record<t_ui_chat_info_multi>();
    if (record == nullptr) return 0;
    const int n = usable(rooms, count);
    record->rooms = n > 0 ? KV_UI_NEW(t_ui_chat_room_info, static_cast<std::size_t>(n)) : nullptr;
    record->count = record->rooms != nullptr ? n : 0;
    for (int i = 0; i < record->count; ++i) {
      utf8_copy(record->rooms[i].room_id, rooms[i].room_id);
      record->rooms[i].online_count = rooms[i].online;
    }
    return as_lparam(record);
  }
};

// Slots 45 and 51 hand over a list, slot 47 a tree of titled lists.
void room_list_copy(t_ui_chatroom_list& to, const t_dm_chatroom_list& from) {
  to.value = from.reserved;
  to.title = dup(from.title);
  to.version = from.version;
  const int n = usable(from.rooms, from.count);
  to.rooms = ui_util_dup_chatrooms(from.rooms, n);
  to.room_count = to.rooms != nullptr ? n : 0;
}

struct RoomList {
  static std::intptr_t build(const t_dm_error&, t_dm_chatroom_list* list) {
    if (list == nullptr) return 0;
    auto* record = new_record<t_ui_chatroom_list>();
    if (record != nullptr) room_list_copy(*record, *list);
    return as_lparam(record);
  }
};

struct RoomTree {
  static std::intptr_t build(const t_dm_error&, t_dm_chatroom_tree* tree) {
    if (tree == nullptr) return 0;
    auto* record = new_record<t_ui_chatroom_tree>();
    if (record == nullptr) return 0;
    record->version = tree->version;
    const int n = usable(tree->groups, tree->count);
    record->groups = n > 0 ? KV_UI_NEW(t_ui_chatroom_list, static_cast<std::size_t>(n)) : nullptr;
    record->count = record->groups != nullptr ? n : 0;
    for (int i = 0; i < record->count; ++i) room_list_copy(record->groups[i], tree->groups[i]);
    return as_lparam(record);
  }
};

struct Threads {
  static std::intptr_t build(const t_dm_error& error, const char* room_id,
                             t_dm_chatroom_thread* threads, int count, int version) {
    auto* record = new_record<t_ui_chatroom_threads>();
    if (record == nullptr) return 0;
    utf8_copy(record->room_id, 10, room_id);
    record->count = count;
    const int n = usable(threads, count);
    if (error.code == 0 && n > 0) {
      record->threads = KV_UI_NEW(t_ui_chatroom_thread, static_cast<std::size_t>(n));
      record->count = record->threads != nullptr ? n : 0;
      for (int i = 0; i < record->count; ++i) {
        record->threads[i].owner_vexoid = dup(threads[i].owner_vexoid);
        record->threads[i].owner_displayname = dup(threads[i].owner_displayname);
        record->threads[i].datetime = dup(threads[i].datetime);
        record->threads[i].content = dup(threads[i].content);
        record->threads[i].type = threads[i].type;
      }
      record->version = version;
    } else {
      // Entries that were not copied are not counted either.
      record->count = 0;
    }
    return as_lparam(record);
  }
};

// ---- private rooms: the room's names, limits and photo, and the members it names

enum RoomParts : unsigned {
  kNames = 1,   // room_name, room_desc
  kLimits = 2,  // memberMax, queueMax, talkDuration
  kPhoto = 4,
  kMembers = 8,      // cuser_type, vexo_id, user_name
  kMemberMore = 16,  // photoid, sex
  kKind = 32,        // croomtype, version
};

t_ui_chatroom_member_info* room_copy(const t_dm_chatroom_info* room, unsigned parts) {
  auto* record = new_record<t_ui_chatroom_member_info>();
  if (record == nullptr) return nullptr;
  utf8_copy(record->room_id, room->room_id);
  if (parts & kNames) {
    utf8_copy(record->room_name, room->room_name);
    utf8_copy(record->room_desc, room->room_desc);
  }
  if (parts & kKind) {
    record->croomtype = room->croomtype;
    record->version = room->version;
  }
  if (parts & kLimits) {
    record->memberMax = room->memberMax;
    record->queueMax = room->queueMax;
    record->talkDuration = room->talkDuration;
  }
  if (parts & kPhoto) copy_photo(record->photo, room->photo_data, room->photo_len);
  if (parts & kMembers) {
    const int n = usable(room->chatroom_members, room->member_count);
    record->chatroom_members =
        n > 0 ? KV_UI_NEW(t_ui_chatroom_members, static_cast<std::size_t>(n)) : nullptr;
    record->chatroom_members_count = record->chatroom_members != nullptr ? n : 0;
    for (int i = 0; i < record->chatroom_members_count; ++i) {
      const t_dm_chatroom_member& from = room->chatroom_members[i];
      t_ui_chatroom_members& to = record->chatroom_members[i];
      to.cuser_type = from.cusertype;
      to.vexo_id = dup(from.vexo_id);
      to.user_name = dup(from.user_name);
      if (parts & kMemberMore) {
        to.photoid = dup(from.photoid);
        to.sex = from.sex;
      }
    }
  }
  return record;
}

template <unsigned Parts>
struct Room {
  static std::intptr_t build(const t_dm_error&, t_dm_chatroom_info* room) {
    return room == nullptr ? 0 : as_lparam(room_copy(room, Parts));
  }
};

// ---- transfers

struct ImageTask {
  static std::intptr_t build(const t_dm_error& error, t_dm_http_task* task) {
    const bool ok = error.code == 0;
    if (task->isUpload != 0) {
      auto* record = new_record<t_ui_url>();
      if (record == nullptr) return 0;
      record->id = task->id;
      if (ok) {
        record->url = dup(task->url);
        record->file_name = dup(task->file_name);
      }
      return as_lparam(record);
    }
    auto* record = new_record<t_ui_image>();
    if (record == nullptr) return 0;
    record->id = task->id;
    if (ok) {
      copy_photo(*record, reinterpret_cast<const unsigned char*>(task->response),
                 task->response_len);
      record->file_name = dup(task->file_name);
    }
    return as_lparam(record);
  }
};

struct ResourceTask {
  static std::intptr_t build(const t_dm_error&, t_dm_http_task* task) {
    auto* record = new_record<t_ui_image>();
    if (record == nullptr) return 0;
    record->res_id = dup(task->resid);
    record->res_size = task->size;
    record->res_type = task->restype;
    if (task->isUpload != 0) {
      copy_photo(*record, task->data, task->len);
    } else {
      copy_photo(*record, reinterpret_cast<const unsigned char*>(task->response),
                 task->response_len);
    }
    return as_lparam(record);
  }
};

// ---- actions beside the rows

// What a slot does besides its event: `before` runs ahead of the event, `after` once
// it has been raised (and its record handed over).
struct NoAction {
  template <class... A>
  static void before(const t_dm_error&, A...) {}
  template <class... A>
  static void after(const t_dm_error&, A...) {}
};

// Slot 5: the looked-up id becomes the account.
struct AdoptVexoid : NoAction {
  static void before(const t_dm_error& error, const char* vexoid) {
    if (error.code != 0 || vexoid == nullptr) return;
    std::string password;
    {
      std::lock_guard lock(facade_lock());
      t_ui_poc_setting& setting = settings_record();
      utf8_copy(setting.user_id, vexoid);
      password = field_text(setting.user_pwd);
    }
    dm_set_account(vexoid, password.c_str());
  }
};

// Slot 11: the new password goes to the settings, the SIP account and the service.
struct AdoptPassword : NoAction {
  static void before(const t_dm_error& error, const char* password) {
    if (error.code != 0 || password == nullptr) return;
    t_poc_cfg_modify modify{};
    std::string user_id;
    {
      std::lock_guard lock(facade_lock());
      t_ui_poc_setting& setting = settings_record();
      utf8_copy(setting.user_pwd, password);
      FacadeState& state = facade_state();
      utf8_copy(state.sip_user.password, password);
      modify.part.user = state.sip_user;
      user_id = field_text(setting.user_id);
    }
    modify.cfgType = 0;
    PoC_configuration_modify(modify);
    dm_set_account(user_id.c_str(), password);
  }
};

// ---- user information (slots 0, 2, 4)

// Raises nothing without a user record.
template <int Event>
struct UserRecord {
  static constexpr int kEvent = Event;
  static int event(const t_dm_error&, t_dm_userinfo* user) { return user != nullptr ? Event : 0; }
};

struct UserTail {
  static std::intptr_t build(const t_dm_error& error, t_dm_userinfo* user) {
    t_ui_user* copy = ui_util_dup_user(user);
    if (copy == nullptr) return 0;
    // The shared copy leaves the SMS centre's neighbours and the profile to the tail.
    copy->birthday = dup(user->birthday);
    copy->address = dup(user->address);
    copy->sex = user->sex;
    copy->usertype = user->usertype;
    copy->version = dup(user->version);
    copy->referrer = dup(user->referrer);
    copy->hobby = dup(user->hobbys);
    copy->trade = dup(user->trade);
    copy->university = dup(user->university);
    copy->corporation = dup(user->corporation);
    copy->set_disturb = user->DND;
    copy->integral = user->integral;
    copy->mbill = user->mbill;
    copy->mcoin = user->mcoin;
    copy->info = dup(error.text);
    return as_lparam(copy);
  }
};

// Step four of the tail: a display name renames the SIP account and announces the
// own gift in session 1, while the engine runs.
void adopt_display_name(const t_dm_error& error, const t_dm_userinfo* user) {
  if (error.code != 0 || user == nullptr || user->displayname == nullptr) return;
  if (g_engine_started.load() == 0) return;
  t_poc_cfg_modify modify{};
  std::string own_id;
  {
    std::lock_guard lock(facade_lock());
    t_ui_poc_setting& setting = settings_record();
    FacadeState& state = facade_state();
    state.sip_user = t_poc_user_cfg{};
    utf8_copy(state.sip_user.displayname, user->displayname);
    if (user->vexoid != nullptr) {
      utf8_copy(state.sip_user.username, user->vexoid);
      utf8_copy(state.sip_user.auth_id, user->vexoid);
    }
    utf8_copy(state.sip_user.password, field_text(setting.user_pwd));
    utf8_copy(state.sip_user.local_ip, field_text(setting.local_ip));
    utf8_copy(setting.user_name, user->displayname);
    modify.part.user = state.sip_user;
    own_id = field_text(setting.user_id);
  }
  modify.cfgType = 0;
  PoC_configuration_modify(modify);
  dm_Gift_SetMyGiftId(1);
  media_message_chat_gift_notice(1, own_id.c_str(), dm_Gift_GetMyGiftCount(),
                                 dm_Gift_GetMyGiftId());
}

struct UserTailAction : NoAction {
  static void before(const t_dm_error& error, t_dm_userinfo* user) {
    adopt_display_name(error, user);
  }
};

// Slot 0: a registered account becomes the one in use, ahead of the tail.
struct AdoptRegistered : NoAction {
  static void before(const t_dm_error& error, t_dm_userinfo* user) {
    // A reply without the new id names no account to adopt.
    if (error.code == 0 && user != nullptr && user->vexoid != nullptr) {
      std::string vexoid;
      std::string password;
      {
        std::lock_guard lock(facade_lock());
        t_ui_poc_setting& setting = settings_record();
        utf8_copy(setting.user_id, user->vexoid);
        utf8_copy(setting.user_pwd, user->password);
        vexoid = field_text(setting.user_id);
        password = field_text(setting.user_pwd);
      }
      dm_set_account(vexoid.c_str(), password.c_str());
    }
    adopt_display_name(error, user);
  }
};

// Slot 2 starts the contact-notification poller whatever the answer.
struct StartPoller : NoAction {
  static void before(const t_dm_error& error, t_dm_userinfo* user) {
    lower::contact_notify_start();
    adopt_display_name(error, user);
  }
};

// ---- members online (slot 49)

// The room's members as user marks, ids and names cut inside their fields; NULL
// without members or a room.
t_ui_chat_info_one* room_marks(const char* room_id, const t_dm_online_member* members, int count) {
  const int n = usable(members, count);
  if (n == 0 || room_id == nullptr || room_id[0] == '\0') return nullptr;
  auto* record = new_record<t_ui_chat_info_one>();
  if (record == nullptr) return nullptr;
  utf8_copy(record->room_code, room_id);
  const int kept = n > 0xFFFF ? 0xFFFF : n;
  record->members = KV_UI_NEW(t_ui_usermark, static_cast<std::size_t>(kept));
  record->count = static_cast<std::uint16_t>(record->members != nullptr ? kept : 0);
  for (int i = 0; i < record->count; ++i) {
    utf8_copy(record->members[i].vexoid, members[i].user_id);
    utf8_copy(record->members[i].name, members[i].user_name);
  }
  return record;
}

struct MembersOnline {
  static std::intptr_t build(const t_dm_error&, const char* room_id, t_dm_online_member* members,
                             int count) {
    return as_lparam(room_marks(room_id, members, count));
  }
};

// After the members, their gifts: asked with the service's room id, since the raised
// record belongs to the user interface by then.
struct AskRoomGifts : NoAction {
  static void after(const t_dm_error& error, const char* room_id, t_dm_online_member*, int) {
    if (error.code == 0 && room_id != nullptr && room_id[0] != '\0') {
      dm_ChatRoom_Gifts_Online_Get(room_id);
    }
  }
};

// ---- contacts (slots 30 to 41)

// Rows that raise nothing of their own (32, 33, 36).
struct Silent {
  static constexpr int kEvent = 0;
  template <class... A>
  static int event(const t_dm_error&, A...) {
    return 0;
  }
};

// Contact tail: copies of the contacts when the result succeeded and some came, in the
// record every contact event carries, with the list's version for slot 30.
std::intptr_t contact_tail(const t_dm_error& error, const t_dm_contact* contacts, int count,
                           const char* version) {
  const int n = usable(contacts, count);
  t_ui_user* users = error.code == 0 && n > 0 ? ui_util_dup_contacts(contacts, n) : nullptr;
  return as_lparam(ui::users_param_info(error, users, users != nullptr ? n : 0, dup(version)));
}

struct ContactTail {
  static std::intptr_t build(const t_dm_error& error, t_dm_contact* contacts, int count,
                             const char* version) {
    return contact_tail(error, contacts, count, version);
  }
  static std::intptr_t build(const t_dm_error& error, t_dm_contact* contacts, int count) {
    return contact_tail(error, contacts, count, nullptr);
  }
  static std::intptr_t build(const t_dm_error& error, t_dm_contact* contact) {
    return contact_tail(error, contact, 1, nullptr);
  }
};

// Slot 35: a page of results, finished once the entries delivered since the last
// finished search reach the server's total.
struct ContactSearch {
  static std::intptr_t build(const t_dm_error& error, t_dm_contact* contacts, int count, int max) {
    const int n = usable(contacts, count);
    t_ui_user* users = n > 0 ? ui_util_dup_contacts_for_search(contacts, n) : nullptr;
    if (error.code != 0 && users == nullptr) return 0;
    auto* record = new_record<t_ui_event_param_info>();
    if (record == nullptr) {
      service_free_user(users, n);
      return 0;
    }
    record->contacts = users;
    record->contact_count = users != nullptr ? n : 0;
    record->max = max;
    std::lock_guard lock(facade_lock());
    int& total = facade_state().contact_search_total;
    total += record->contact_count;
    record->isSearchFinish = max != 0 && total < max ? 0 : 1;
    if (record->isSearchFinish != 0) total = 0;
    return as_lparam(record);
  }
};

struct Remark {
  static std::intptr_t build(const t_dm_error&, const char* contact_vexoid, const char* remark) {
    auto* record = new_record<t_ui_remark>();
    if (record == nullptr) return 0;
    utf8_copy(record->contact_vexoid, contact_vexoid);
    utf8_copy(record->remark, remark);
    return as_lparam(record);
  }
};

// Slot 39 speaks only of a contact it can name.
struct PhotoidFound {
  static constexpr int kEvent = EVENT_CONTACT_PHOTOID_GET;
  static int event(const t_dm_error& error, const char* contact_vexoid, const char*) {
    return error.code == 0 && contact_vexoid != nullptr ? kEvent : 0;
  }
};

struct Photoid {
  static std::intptr_t build(const t_dm_error&, const char* contact_vexoid, const char* photo_id) {
    auto* record = new_record<t_ui_event_param_vexoid>();
    if (record == nullptr) return 0;
    record->vexoid = dup(contact_vexoid);
    record->text = dup(photo_id);
    return as_lparam(record);
  }
};

// Slot 40: one list per group, its count in wParam (0 on failure or without groups).
struct PreferTree {
  static int wparam(const t_dm_error& error, t_dm_prefer_list* lists, int count) {
    return error.code == 0 ? usable(lists, count) : 0;
  }
  static void copy_user(t_ui_user& to, const t_dm_contact& from) {
    to.vexoid = dup(from.vexoid);
    to.name = dup(from.displayname);
    to.tag = dup(from.tag);
    to.birthday = dup(from.birthday);
    to.sex = static_cast<std::int8_t>(from.sex);
    to.photoId = dup(from.photoid);
    copy_photo(to.photo, from.photo_data, from.photo_len);
    to.gift_flag = from.giftCount;
  }
  static std::intptr_t build(const t_dm_error& error, t_dm_prefer_list* lists, int count) {
    const int n = wparam(error, lists, count);
    if (n == 0) return 0;
    auto* groups = KV_UI_NEW(t_ui_user_list, static_cast<std::size_t>(n));
    for (int g = 0; groups != nullptr && g < n; ++g) {
      const t_dm_prefer_list& from = lists[g];
      t_ui_user_list& to = groups[g];
      to.title = dup(from.title);
      to.value = from.reserved;
      const int users = usable(from.contacts, from.count);
      to.users = users > 0 ? KV_UI_NEW(t_ui_user, static_cast<std::size_t>(users)) : nullptr;
      to.user_count = to.users != nullptr ? users : 0;
      for (int u = 0; u < to.user_count; ++u) copy_user(to.users[u], from.contacts[u]);
    }
    return as_lparam(groups);
  }
};

// Slot 32: an accepted request goes on to the contact as a relation invitation. An id
// longer than the peer's field is not cut: it would name someone else.
struct RelationInvite : NoAction {
  static void before(const t_dm_error& error, const char* contact_vexoid, const char* display,
                     const char* message, const char* photo_id) {
    t_sip_peer peer{};
    if (error.code != 0 || contact_vexoid == nullptr ||
        std::strlen(contact_vexoid) >= sizeof peer.username) {
      return;
    }
    std::strcpy(peer.username, contact_vexoid);
    utf8_copy(peer.displayname, display);
    {
      std::lock_guard lock(facade_lock());
      utf8_copy(peer.host, field_text(settings_record().sip_server_domain));
    }
    ui_to_session_ipa_relation_invite(peer, message, photo_id);
  }
};

// Slot 36: the synced phone book changed the list; ask for it with the kept version.
struct AskContactsAgain : NoAction {
  static void before(const t_dm_error& error, t_dm_contact*, int) {
    // The field itself, not a copy: the request reads it under the lock.
    if (error.code == 0) service_Contact_Get(facade_state().contact_version);
  }
};

// ---- the typed adapter: one per slot signature, the row's columns as parameters

template <class Fn>
struct Adapter;

template <class... A>
struct Adapter<void (*)(t_dm_error, A...)> {
  template <DmGate G, DmWParam W, class Event, class Build, DmLParam P, class Action>
  static void handle(t_dm_error error, A... args) {
    if (!gate_open(G)) return;
    Action::before(error, args...);
    const int event = Event::event(error, args...);
    if (event == 0) return;
    int wParam = dm_wparam(W, error.code);
    if constexpr (W == DmWParam::own) wParam = Build::wparam(error, args...);
    std::intptr_t lParam = 0;
    if (P == DmLParam::always || P == DmLParam::present ||
        (P == DmLParam::success && error.code == 0)) {
      lParam = Build::build(error, args...);
    }
    if (W == DmWParam::R0_record && lParam == 0) wParam = -1;
    dispatch_event(event, wParam, lParam);
    Action::after(error, args...);
  }
};

// Slots that come without an error record (37, 41) run as a success.
template <class... A>
struct Adapter<void (*)(A...)> {
  template <DmGate G, DmWParam W, class Event, class Build, DmLParam P, class Action>
  static void handle(A... args) {
    Adapter<void (*)(t_dm_error, A...)>::template handle<G, W, Event, Build, P, Action>(
        t_dm_error{}, args...);
  }
};

template <DmGate G, DmWParam W, class Event, class Build, DmLParam P, class Action, class Fn>
void assign(Fn& member) {
  member = &Adapter<Fn>::template handle<G, W, Event, Build, P, Action>;
}

#define KV_DM_RESULT(slot, member, handler, gate, wparam, event, build, lparam, action)      \
  {                                                                                          \
    slot, #handler, DmGate::gate, DmWParam::wparam, event::kEvent, #build, DmLParam::lparam, \
        [](t_dm_callbacks& table) {                                                          \
          assign<DmGate::gate, DmWParam::wparam, event, build, DmLParam::lparam, action>(    \
              table.member);                                                                 \
        }                                                                                    \
  }

using ImageDirection = Direction<EVENT_IMAGE_UPLOAD, EVENT_IMAGE_DOWNLOAD>;
using ResourceDirection = Direction<EVENT_RESOURCE_UPLOAD, EVENT_RESOURCE_DOWNLOAD>;

// clang-format off
// In slot order. Absent here: 50 (the room-gift raiser, with the media layer's gift
// notices), 57 (registered with the login handlers) and 67 (left empty).
const DmResultRow kRows[] = {
    KV_DM_RESULT(0, On_UserInfoRegister, ui_event_UserInfo_Register, none, R0, UserRecord<EVENT_USERINFO_REGISTER>, UserTail, success, AdoptRegistered),
    KV_DM_RESULT(1, On_UserInfoUnregister, ui_event_UserInfo_Unregister, none, R0, Fixed<EVENT_USERINFO_UNREGISTER>, NoRecord, none, NoAction),
    KV_DM_RESULT(2, On_UserInfoGet, ui_event_UserInfo_Get, none, R0, UserRecord<EVENT_USERINFO_GET>, UserTail, success, StartPoller),
    KV_DM_RESULT(3, On_UserInfoSetting, ui_event_UserInfo_Setting, none, R0, Fixed<EVENT_USERINFO_SETTING>, IntValue, always, NoAction),
    KV_DM_RESULT(4, On_UserInfoUpdate, ui_event_UserInfo_Update, none, R0, UserRecord<EVENT_USERINFO_UPDATE>, UserTail, success, UserTailAction),
    KV_DM_RESULT(5, On_UserInfoGetVexoid, ui_event_UserInfo_GetVexoid, none, RU, Fixed<EVENT_USERINFO_GET_VEXOID>, TextCopy, success, AdoptVexoid),
    KV_DM_RESULT(6, On_UserInfoAccountCheck, ui_event_UserInfo_AccountCheck, none, R0, Fixed<EVENT_USERINFO_ACCOUNT_CHECK>, AccountCheck, success, NoAction),
    KV_DM_RESULT(7, On_UserInfoGenerateTempCode, ui_event_UserInfo_GenerateTempCode, none, R0, Fixed<EVENT_USERINFO_GENERATE_TEMPCODE>, NoRecord, none, NoAction),
    KV_DM_RESULT(8, On_UserInfoBindPhoneNumTempCode, ui_event_UserInfo_BindPhoneNumTempCode, none, R0, Fixed<EVENT_USERINFO_BIND_PHONE_TEMPCODE>, NoRecord, none, NoAction),
    KV_DM_RESULT(9, On_UserInfoRegisterByPhoneNumber, ui_event_UserInfo_RegisterByPhoneNumber, none, RP, Fixed<EVENT_USERINFO_REGISTER_BY_PHONE>, TextCopy, present, NoAction),
    KV_DM_RESULT(10, On_UserInfoGetbackAccount, ui_event_UserInfo_GetbackAccountByPhoneNumber, none, RP, Fixed<EVENT_USERINFO_GETBACK_ACCOUNT>, Vexoids, success, NoAction),
    KV_DM_RESULT(11, On_UserInfoSetPassword, ui_event_UserInfo_SetPassword, none, R0, Fixed<EVENT_USERINFO_SET_PASSWORD>, NoRecord, none, AdoptPassword),
    KV_DM_RESULT(12, On_UserIntegral, ui_event_User_Integral, none, R0, Fixed<EVENT_USER_INTEGRAL>, Integral, success, NoAction),
    KV_DM_RESULT(13, On_UserInfoUpdatePhoneNum, ui_event_UserInfo_Update_PhoneNum, none, R0, Fixed<EVENT_USERINFO_UPDATE_PHONENUM>, NoRecord, none, NoAction),
    KV_DM_RESULT(14, On_UserInfoTags, ui_event_UserInfo_Tags, none, R0, TagKind, Tags, always, NoAction),
    KV_DM_RESULT(15, On_GiftListGet, ui_event_Gift_ListGet, none, RG, Fixed<EVENT_GIFT_LIST_GET>, GiftEntries, always, NoAction),
    KV_DM_RESULT(16, On_GiftSend, ui_event_Gift_Send, none, RG, Fixed<EVENT_GIFT_SEND>, GiftSend, always, NoAction),
    KV_DM_RESULT(17, On_GiftSendTry, ui_event_Gift_SendTry, none, RG, Fixed<EVENT_GIFT_SEND_TRY>, GiftSendTry, always, NoAction),
    KV_DM_RESULT(18, On_GiftListTopUser, ui_event_Gift_ListTopUser, none, RG, Fixed<EVENT_GIFT_LIST_TOP_USER>, GiftTop, always, NoAction),
    KV_DM_RESULT(19, On_GiftListCount, ui_event_Gift_ListCount, none, RG, Fixed<EVENT_GIFT_LIST_COUNT>, GiftEntries, always, NoAction),
    KV_DM_RESULT(20, On_GiftListRecordRecv, ui_event_Gift_ListRecordRecv, none, RG, Fixed<EVENT_GIFT_LIST_RECORD_RECV>, GiftRecv, always, NoAction),
    KV_DM_RESULT(21, On_GiftListRecordSent, ui_event_Gift_ListRecordSent, none, RG, Fixed<EVENT_GIFT_LIST_RECORD_SENT>, GiftSent, always, NoAction),
    KV_DM_RESULT(22, On_ResourceListGet, ui_event_resource_list_get, none, R0, Fixed<EVENT_RESOURCE_LIST_GET>, Resources, always, NoAction),
    KV_DM_RESULT(23, On_ResourceListHit, ui_event_resource_list_hit, none, R0, ListKind, Resources, always, NoAction),
    KV_DM_RESULT(24, On_ResourcePhotoChange, ui_event_resource_photo_change, none, R0, Fixed<EVENT_RESOURCE_PHOTO_CHANGE>, ResourceRequest, always, NoAction),
    KV_DM_RESULT(25, On_ResourceRemove, ui_event_resource_remove, none, R0, Fixed<EVENT_RESOURCE_REMOVE>, ResourceRequest, always, NoAction),
    KV_DM_RESULT(26, On_ResNoteListGet, ui_event_res_note_list_get, none, R0, Fixed<EVENT_RES_NOTE_LIST_GET>, NoteList, always, NoAction),
    KV_DM_RESULT(27, On_ResNoteSubmit, ui_event_res_note_submit, none, RN, NoteType, NoteSubmit, always, NoAction),
    KV_DM_RESULT(28, On_ResNoteRemove, ui_event_res_note_remove, none, R0, Fixed<EVENT_RES_NOTE_REMOVE>, NoteRemove, always, NoAction),
    KV_DM_RESULT(29, On_MyNews, ui_event_my_news, none, R0, Fixed<EVENT_MY_NEWS>, News, always, NoAction),
    KV_DM_RESULT(30, On_ContactGet, ui_event_info_contact_get_cb, login, R0, Fixed<EVENT_CONTACT_GET>, ContactTail, success, NoAction),
    KV_DM_RESULT(31, On_ContactInfo, ui_event_info_contact_info_cb, login, R0, Fixed<EVENT_CONTACT_INFO>, ContactTail, success, NoAction),
    KV_DM_RESULT(32, On_ContactAdd, ui_event_info_contact_add_cb, none, R0, Silent, NoRecord, none, RelationInvite),
    KV_DM_RESULT(33, On_ContactAddConfirm, ui_event_info_contact_add_confirm_cb, none, R0, Silent, NoRecord, none, NoAction),
    KV_DM_RESULT(34, On_ContactDelete, ui_event_info_contact_delete_cb, login, R0, Fixed<EVENT_CONTACT_DELETE>, TextCopy, success, NoAction),
    KV_DM_RESULT(35, On_ContactSearch, ui_event_info_contact_search_cb, login, R0, Fixed<EVENT_CONTACT_SEARCH>, ContactSearch, always, NoAction),
    KV_DM_RESULT(36, On_ContactSync, ui_event_info_contact_sync_cb, login, R0, Silent, NoRecord, none, AskContactsAgain),
    KV_DM_RESULT(37, On_ContactPhonebookSynced, ui_event_info_synced_contact_cb, none, zero, Fixed<EVENT_CONTACT_SYNCED>, ContactTail, success, NoAction),
    KV_DM_RESULT(38, On_ContactRemark, ui_event_info_contact_remark, none, R0, Fixed<EVENT_CONTACT_REMARK>, Remark, always, NoAction),
    KV_DM_RESULT(39, On_ContactPhotoidGet, ui_event_info_contact_photoid_cb, none, zero, PhotoidFound, Photoid, success, NoAction),
    KV_DM_RESULT(40, On_ContactPreferTree, ui_event_info_contact_prefer_tree_cb, none, own, Fixed<EVENT_CONTACT_PREFER_TREE>, PreferTree, success, NoAction),
    KV_DM_RESULT(41, On_ContactNotify, ui_event_info_contact_notify_to_sync_cb, none, zero, Fixed<EVENT_CONTACT_NOTIFY_TO_SYNC>, NoRecord, none, NoAction),
    KV_DM_RESULT(42, On_VersionCheck, ui_event_Version_Check, none, R0_record, Fixed<EVENT_VERSION_CHECK>, Version, success, NoAction),
    KV_DM_RESULT(43, On_NoticeGet, ui_event_info_notice_cb, none, R0_record, Fixed<EVENT_NOTICE_GET>, Notices, success, NoAction),
    KV_DM_RESULT(44, On_MessageGet, ui_event_info_message_cb, none, R0, OfflineMessagesEvent, OfflineMessages, success, NoAction),
    KV_DM_RESULT(45, On_ChatRoomRecommendGet, ui_event_ChatRooms_Recommend_Get, login, R0_record, Fixed<EVENT_CHATROOMS_RECOMMEND_GET>, RoomList, present, NoAction),
    KV_DM_RESULT(46, On_ChatRoomRecommendAllow, ui_event_ChatRooms_Recommend_Allow, login, R0, Fixed<EVENT_CHATROOMS_RECOMMEND_ALLOW>, AllowInverse, always, NoAction),
    KV_DM_RESULT(47, On_ChatRoomTreeGet, ui_event_ChatRooms_Tree_Get, login, R0_record, Fixed<EVENT_CHATROOMS_TREE_GET>, RoomTree, present, NoAction),
    KV_DM_RESULT(48, On_ChatRoomsOnline, ui_event_ChatRooms_State_Get_Multi, login, R0_record, Fixed<EVENT_CHATROOMS_STATE_MULTI>, RoomsOnline, success, NoAction),
    KV_DM_RESULT(49, On_ChatRoomMembersOnline, ui_event_ChatRooms_State_Get_One, login, R0_record, Fixed<EVENT_CHATROOMS_STATE_ONE>, MembersOnline, success, AskRoomGifts),
    KV_DM_RESULT(51, On_ChatRoomSearch, ui_event_ChatRoom_Search, login, R0_record, Fixed<EVENT_CHATROOM_SEARCH>, RoomList, present, NoAction),
    KV_DM_RESULT(52, On_ChatRoomSubscript, ui_event_ChatRoom_Subscript, login, own, Fixed<EVENT_CHATROOM_SUBSCRIPT>, SubscriptText, present, NoAction),
    KV_DM_RESULT(53, On_ChatRoomApply, ui_event_ChatRoom_Apply, login, RA, Fixed<EVENT_CHATROOM_APPLY>, TextCopy, present, NoAction),
    KV_DM_RESULT(54, On_ChatRoomExit, ui_event_ChatRoom_Exit, login, R0, Fixed<EVENT_CHATROOM_EXIT>, TextCopy, present, NoAction),
    KV_DM_RESULT(55, On_ChatRoomConfirm, ui_event_ChatRoom_Confrim, login, R0, Fixed<EVENT_CHATROOM_CONFRIM>, TextCopy, present, NoAction),
    KV_DM_RESULT(56, On_ChatRoomModify, ui_event_ChatRoom_Modify, login, R0, Fixed<EVENT_CHATROOM_MODIFY>, ModifyText, present, NoAction),
    KV_DM_RESULT(58, On_ChatRoomMembersGet, ui_event_ChatRooms_Member_Get, login, zero, MembersQuery, Room<kKind | kMembers | kMemberMore>, success, NoAction),
    KV_DM_RESULT(59, On_ChatRoomThreadGet, ui_event_ChatRoom_Thread_Get, login, R0, Fixed<EVENT_CHATROOM_THREAD_GET>, Threads, always, NoAction),
    KV_DM_RESULT(60, On_ChatRoomThreadPut, ui_event_ChatRoom_Thread_Put, login, R0, Fixed<EVENT_CHATROOM_THREAD_PUT>, TextCopy, present, NoAction),
    KV_DM_RESULT(61, On_ImageTransfer, ui_event_ImageTransfer, dm, R0, ImageDirection, ImageTask, always, NoAction),
    KV_DM_RESULT(62, On_ResourceTransfer, ui_event_ResourceTransfer, dm, R0, ResourceDirection, ResourceTask, always, NoAction),
    KV_DM_RESULT(63, On_ChatRoomPrivateCreate, ui_event_ChatRoomPrivate_Create, login, RC, Fixed<EVENT_CHATROOM_PRIVATE_CREATE>, Room<kNames | kKind | kLimits | kPhoto | kMembers>, present, NoAction),
    KV_DM_RESULT(64, On_ChatRoomPrivateUpdate, ui_event_ChatRoomPrivate_Update, login, RR, Fixed<EVENT_CHATROOM_PRIVATE_UPDATE>, Room<kNames | kKind | kLimits | kPhoto>, present, NoAction),
    KV_DM_RESULT(65, On_ChatRoomPrivateMember, ui_event_ChatRoomPrivate_Member, login, RR, Operation, Room<kKind | kMembers>, present, NoAction),
    KV_DM_RESULT(66, On_ChatRoomPrivateSetting, ui_event_ChatRoomPrivate_Setting, login, R0, Fixed<EVENT_CHATROOM_PRIVATE_SETTING>, Room<kLimits>, present, NoAction),
};
// clang-format on
#undef KV_DM_RESULT

}  // namespace

t_ui_chat_info_one* room_gift_marks(const char* room_id, const t_dm_online_member* members,
                                    int count, int value) {
  t_ui_chat_info_one* record = room_marks(room_id, members, count);
  if (record == nullptr) return nullptr;
  record->value = value;
  for (int i = 0; i < record->count; ++i) {
    record->members[i].giftId = members[i].gift_id;
    record->members[i].giftCount = members[i].gift_count;
    record->members[i].giftLevel = members[i].giftLevel;
  }
  return record;
}

std::span<const DmResultRow> dm_result_rows() { return kRows; }

}  // namespace kv::engine
