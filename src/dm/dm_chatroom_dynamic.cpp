// The plain room queries: online counts of the rooms ("6004" to the media dispatch
// server), the online members and their gifts in the current room ("6002", "6008" to
// the room's media server), answered by fixed-layout replies.
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "dm/dm_chatroom.h"
#include "dm/dm_chatroom_current.h"
#include "dm/dm_core.h"
#include "dm/dm_family.h"
#include "dm/dm_gift.h"
#include "dm/dm_road.h"
#include "dm/dm_room_wire.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_slots.h"
#include "dm/dm_submit.h"
#include "dm/dm_transport.h"
#include "foundation/mem.h"
#include "foundation/trace.h"
#include "foundation/utf8_cut.h"

namespace {

namespace rw = kv::dm::room_wire;

constexpr int kOnline = 6005;
constexpr int kMembers = 6003;
constexpr int kGifts = 6009;

struct BlockFree {
  void operator()(char* block) const { KV_FREE(block); }
};

// The reply code: the decimal digits that open its NUL-padded field.
int code_value(const std::string& text) {
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::uint32_t little_endian(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes.size(); i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

std::span<const std::uint8_t> entry_bytes(std::span<const std::uint8_t> block,
                                          const kv::wire::Layout& head,
                                          const kv::wire::Layout& entry, int i) {
  return block.subspan(head.size + static_cast<std::size_t>(i) * entry.size, entry.size);
}

template <class Entry>
Entry* new_entries(int n) {
  return static_cast<Entry*>(KV_CALLOC(static_cast<std::size_t>(n), sizeof(Entry)));
}

void deliver_online(const t_dm_callbacks& slots, kv::dm::ErrorRecord& error,
                    std::span<const std::uint8_t> block, int n) {
  t_dm_room_online* rooms = block.empty() ? nullptr : new_entries<t_dm_room_online>(n);
  if (!block.empty() && rooms == nullptr) error.set(1, kDmNetworkFailText);
  for (int i = 0; rooms != nullptr && i < n; ++i) {
    kv::wire::Reader r(entry_bytes(block, rw::kOnlineHead, rw::kOnlineEntry, i));
    kv::utf8_copy(rooms[i].room_id, r.text(rw::kOnlineEntry.field("room_id")));
    rooms[i].online = static_cast<std::uint16_t>(r.uint(rw::kOnlineEntry.field("online")));
  }
  if (slots.On_ChatRoomsOnline != nullptr) {
    slots.On_ChatRoomsOnline(error.get(), rooms, rooms != nullptr ? n : 0);
  }
  KV_FREE(rooms);
}

void deliver_members(const t_dm_callbacks& slots, kv::dm::ErrorRecord& error, int code,
                     std::span<const std::uint8_t> block, int n) {
  char room_id[kDmRoomIdSize] = {};
  t_dm_online_member* members = nullptr;
  if (!block.empty()) {
    kv::wire::Reader head(block);
    kv::utf8_copy(room_id, head.text(rw::kMembersHead.field("room_id")));
    members = new_entries<t_dm_online_member>(n);
    if (members == nullptr) error.set(1, kDmNetworkFailText);
  }
  const std::string own = kv::dm::account().vexoid;
  for (int i = 0; members != nullptr && i < n; ++i) {
    t_dm_online_member& m = members[i];
    if (code == kMembers) {
      kv::wire::Reader r(entry_bytes(block, rw::kMembersHead, rw::kMemberEntry, i));
      kv::utf8_copy(m.user_id, r.text(rw::kMemberEntry.field("user_id")));
      kv::utf8_copy(m.user_name, r.text(rw::kMemberEntry.field("user_name")));
      continue;
    }
    kv::wire::Reader r(entry_bytes(block, rw::kMembersHead, rw::kGiftEntry, i));
    const std::string user = r.text(rw::kGiftEntry.field("user_id"));
    kv::utf8_copy(m.user_id, user);
    if (!own.empty() && user == own) {
      m.gift_id = dm_Gift_GetMyGiftId();
      m.gift_count = dm_Gift_GetMyGiftCount();
    } else {
      m.gift_id = static_cast<int>(little_endian(r.bytes(rw::kGiftEntry.field("gift_id"))));
      m.gift_count = static_cast<int>(little_endian(r.bytes(rw::kGiftEntry.field("gift_count"))));
    }
  }
  const int count = members != nullptr ? n : 0;
  if (code == kMembers && slots.On_ChatRoomMembersOnline != nullptr) {
    slots.On_ChatRoomMembersOnline(error.get(), room_id, members, count);
  } else if (code == kGifts && slots.On_ChatRoomGift != nullptr) {
    slots.On_ChatRoomGift(error.get(), room_id, members, count, 0);
  }
  KV_FREE(members);
}

// The block's size for `code` and n entries; 0 for a code without a block.
std::size_t block_size(int code, std::uint32_t n) {
  switch (code) {
    case kOnline:
      return rw::kOnlineHead.size + n * rw::kOnlineEntry.size;
    case kMembers:
      return rw::kMembersHead.size + n * rw::kMemberEntry.size;
    case kGifts:
      return rw::kMembersHead.size + n * rw::kGiftEntry.size;
    default:
      return 0;
  }
}

}  // namespace

int dm_Util_MdsResponseParse(const unsigned char* reply, int length, int* status, char** block) {
  if (status == nullptr || block == nullptr) return 0;
  *status = 0;
  *block = nullptr;
  if (reply == nullptr || length <= 0) return 0;
  const std::span<const std::uint8_t> bytes(reply, static_cast<std::size_t>(length));
  kv::wire::Reader code_reader(bytes);
  const std::string code_text = code_reader.text(rw::kCode.field("code"));
  if (!code_reader.ok()) return 0;
  *status = code_value(code_text);
  const std::span<const std::uint8_t> rest = bytes.subspan(rw::kCode.size);
  kv::wire::Reader head(rest);
  std::uint32_t n = 0;
  if (*status == kOnline) {
    n = head.uint(rw::kOnlineHead.field("count"));
  } else if (*status == kMembers || *status == kGifts) {
    n = head.uint(rw::kMembersHead.field("count"));
  } else {
    return 0;
  }
  if (!head.ok() || n == 0) return 0;
  const std::size_t size = block_size(*status, n);
  if (rest.size() < size) {
    KV_TRACE("dm_Util_MdsResponseParse: %d announces %u entries in %zu bytes", *status, n,
             rest.size());
    return 0;
  }
  auto* copy = static_cast<char*>(KV_MALLOC(size));
  if (copy == nullptr) return 0;
  std::memcpy(copy, rest.data(), size);
  *block = copy;
  return static_cast<int>(n);
}

int dm_ChatRooms_State_Get(unsigned int code) {
  char text[16];
  std::snprintf(text, sizeof text, "%u", code);
  if (std::strcmp(text, "6004") != 0 && std::strcmp(text, "6002") != 0 &&
      std::strcmp(text, "6008") != 0) {
    return 0;
  }
  char* record = kv::dm::text_dup(text);
  if (record == nullptr) return 0;
  kv::dm::set_room_reply_parser(dm_Util_MdsResponseParse);
  return dm_submit(DM_OT_ChatRoom_State_Get, record);
}

int dm_ChatRooms_Online() { return dm_ChatRooms_State_Get(6004) > 0 ? -1 : 0; }

namespace {

int current_room_query(const char* room_id, unsigned int code) {
  if (kv::dm::current_room().room_id != (room_id != nullptr ? room_id : "")) return 0;
  return dm_ChatRooms_State_Get(code) > 0 ? 0 : -1;
}

}  // namespace

int dm_ChatRoom_Members_Online_Get(const char* room_id) {
  return current_room_query(room_id, 6002);
}

int dm_ChatRoom_Gifts_Online_Get(const char* room_id) { return current_room_query(room_id, 6008); }

void dm_Do_ChatRooms_Dynamic(t_dm_thread_arg* arg) {
  if (arg == nullptr || arg->param == nullptr) return;
  const std::string code(static_cast<const char*>(arg->param));
  const kv::dm::ServerCfg cfg = kv::dm::server_cfg();
  const kv::dm::CurrentRoom room = kv::dm::current_room();
  const bool to_dispatch = code == "6004";
  kv::dm::ErrorRecord error;
  char* raw = nullptr;
  int status = 0;
  int n = 0;
  dm_DmTcpPost(code.c_str(), nullptr, &raw, &status, error.transport_out(),
               to_dispatch ? cfg.mdsc_ip.c_str() : room.media_ip.c_str(), cfg.mdsc_port,
               to_dispatch ? nullptr : room.room_id.c_str(), &n);
  const std::unique_ptr<char, BlockFree> block_owner(raw);
  if (error.code() != 0) return;
  std::span<const std::uint8_t> block;
  if (raw == nullptr || n <= 0) {
    error.set(1, kDmNetworkFailText);
    n = 0;
  } else {
    block = {reinterpret_cast<const std::uint8_t*>(raw),
             block_size(status, static_cast<std::uint32_t>(n))};
  }
  const t_dm_callbacks slots = kv::dm::callbacks();
  if (status == kOnline) {
    deliver_online(slots, error, block, n);
  } else if (status == kMembers || status == kGifts) {
    deliver_members(slots, error, status, block, n);
  }
}
