// The chat room the user is in and the address of its media server, recorded by the
// media layer once the media dispatch server has answered, read by the room queries.
#pragma once

#include <string>

// Replaces the current room: at most 10 bytes of `room_id` and 31 of `media_ip`, whole
// characters only and always terminated. Returns 1.
int dm_ChatRooms_Set_CurrentRoomIdAndIp(const char* room_id, const char* media_ip);
// The current room id as this thread last read it: a copy taken under the store's
// lock, valid until the same thread calls again.
const char* dm_ChatRooms_Get_CurrentRoomId();

namespace kv::dm {

struct CurrentRoom {
  std::string room_id;
  std::string media_ip;
};

// A consistent copy of the id and the address.
CurrentRoom current_room();

}  // namespace kv::dm
