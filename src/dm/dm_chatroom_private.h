// Private rooms over the web road: creating one with its settings, picture and first
// members ("0301"), updating its settings ("0302"), adding or removing members ("0303")
// and reading its settings ("0304"). The record of every request and result is a
// private copy of the caller's t_dm_chatroom_info.
#pragma once

#include <string>

#include "dm/dm_chatroom.h"

// A copy of the caller's record: numbers and fixed texts (read within their fields, cut
// to whole characters), members with their type, id and name, the picture when it has
// data and a length above 0; NULL for NULL or without memory.
t_dm_chatroom_info* dm_Util_ChatRoomPrivateCopy(const t_dm_chatroom_info* room);
// Members' texts, the member array, the picture, the record; NULL does nothing.
void dm_Util_ChatRoomPrivateFree(t_dm_chatroom_info* room);
// The "Request" of type 62 to 65 with the stored account; empty for another type or NULL.
std::string dm_Util_ChatRoomPrivateXmlBuild(int type, const t_dm_chatroom_info* room);

// Nothing is sent without the account; the result always comes through the slot.
void dm_ChatRoomPrivate_Create(const t_dm_chatroom_info* room);
void dm_ChatRoomPrivate_Update(const t_dm_chatroom_info* room);
void dm_ChatRoomPrivate_Member(const t_dm_chatroom_info* room);
void dm_ChatRoomPrivate_Setting_Get(const char* room_id);

struct t_dm_thread_arg;
void dm_Do_ChatRoomPrivate(t_dm_thread_arg* arg);

namespace kv::dm {
struct Family;
// Types 62 to 65 in order.
extern const Family kChatRoomPrivateFamilies[4];
}  // namespace kv::dm
