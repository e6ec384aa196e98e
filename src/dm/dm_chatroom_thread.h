// A chat room's notice board: reading it with its version ("0094") and posting a notice
// on it ("0091").
#pragma once

#include <string>

struct t_dm_chatroom_thread_param {
  char* vexoid;
  char* password;
  char* croomid;
  char* content;  // post: the notice text
  int version;    // get: the board version the caller knows
};

struct t_dm_chatroom_thread {
  char* owner_vexoid;
  char* owner_displayname;
  char* datetime;
  char* content;
  int type;
};

struct t_dm_thread_arg;

// 0 without the account or when memory ran out.
int dm_ChatRoomThreadGet(const char* croomid, int version);
int dm_ChatRoomThreadPut(const char* croomid, const char* content);
// The "Request" of type 59 or 60; empty for another type or a NULL record.
std::string dm_Util_ChatRoomThreadRequestXmlBuild(int type,
                                                  const t_dm_chatroom_thread_param* param);
void dm_Util_ChatRoomThreadParamFree(t_dm_chatroom_thread_param* param);
// The four texts of each of `count` entries, then the array; NULL does nothing.
void dm_Util_ChatRoomThreadsFree(t_dm_chatroom_thread* threads, int count);
void dm_Do_ChatRoomThread(t_dm_thread_arg* arg);

namespace kv::dm {
struct Family;
extern const Family kChatRoomThreadGetFamily;
extern const Family kChatRoomThreadPutFamily;
}  // namespace kv::dm
