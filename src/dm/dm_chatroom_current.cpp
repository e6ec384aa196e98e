#include "dm/dm_chatroom_current.h"

#include <cstring>
#include <mutex>

#include "foundation/utf8_cut.h"

namespace {

constexpr std::size_t kRoomIdCopied = 10;

struct Store {
  char room_id[12];  // longer than the 10 bytes copied, so always terminated
  char media_ip[32];
};

std::mutex g_lock;
Store g_store;
thread_local char t_room_id[sizeof(Store::room_id)];

}  // namespace

int dm_ChatRooms_Set_CurrentRoomIdAndIp(const char* room_id, const char* media_ip) {
  Store fresh{};
  kv::utf8_copy(fresh.room_id, kRoomIdCopied + 1, room_id);
  kv::utf8_copy(fresh.media_ip, media_ip);
  const std::lock_guard lock(g_lock);
  g_store = fresh;
  return 1;
}

const char* dm_ChatRooms_Get_CurrentRoomId() {
  const std::lock_guard lock(g_lock);
  std::memcpy(t_room_id, g_store.room_id, sizeof(t_room_id));
  return t_room_id;
}

namespace kv::dm {

CurrentRoom current_room() {
  const std::lock_guard lock(g_lock);
  return {g_store.room_id, g_store.media_ip};
}

}  // namespace kv::dm
