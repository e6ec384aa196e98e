// Chat rooms: recommended rooms and the permission to recommend ("0078", "0081"), the
// room tree ("0079"), search ("0044"), a room's member list ("0271"), subscribing,
// applying, leaving, confirming and modifying ("0045", "0041", "0043", "0042", "0046"),
// and the plain room queries of the media side ("6004", "6002", "6008").
#pragma once

#include <cstdint>
#include <string>

#include "dm/dm_types.h"

struct t_dm_account {
  char* vexoid;
  char* password;
};

struct t_dm_chatroom_param {
  t_dm_account* account;
  char* croomid;
  char* member_vexoid;  // confirm: the applicant; modify: the member changed
  char* content;
  int version;  // member list: the known version
  int flag;     // allow: status; subscribe: 1 or 2; confirm: result; modify: flag
};

struct t_dm_chatroom_search_param {
  char* keyword;
  int sort;
  int begin;
  int offset;
  int flag;
  t_dm_account* account;
};

struct t_dm_chatroom {
  char* croomid;
  char* croomname;
  char* croomdisplay;
  char* croomtype;
  unsigned char* photo_data;
  int photo_len;
  int croomcount;
  int notice;
  int reserved;
};

struct t_dm_chatroom_list {
  int reserved;
  char* title;  // tree groups only
  int count;
  t_dm_chatroom* rooms;
  int version;
};

struct t_dm_chatroom_tree {
  int count;
  t_dm_chatroom_list* groups;
  int version;
};

struct t_dm_chatroom_member {
  int cusertype;
  char* vexo_id;
  char* user_name;
  char* photoid;
  int sex;
};

// Room ids have room for 10 characters and their terminator.
inline constexpr int kDmRoomIdSize = 11;

struct t_dm_chatroom_info {
  int version;
  int croomtype;
  char room_id[kDmRoomIdSize];
  char room_name[60];
  char room_desc[120];
  char code[64];
  unsigned char* photo_data;
  int photo_len;
  int memberMax;
  int queueMax;
  int talkDuration;
  int op_type;  // private-room members: 1 add, 2 delete
  int member_count;
  t_dm_chatroom_member* chatroom_members;
};

struct t_dm_room_online {
  char room_id[kDmRoomIdSize];
  std::uint16_t online;
};

struct t_dm_online_member {
  char user_id[12];    // cut to whole characters, always terminated
  char user_name[20];  // empty in "6008" answers
  int gift_id;
  int gift_count;
  int giftLevel;
};

struct t_dm_thread_arg;

// Submits; 0 without the account or memory unless said otherwise.
int dm_ChatRooms_Recommend_Get();
int dm_ChatRooms_Recommend_Allow(int status);
int dm_ChatRooms_List_Get();
int dmChatRoomMemberGet(const char* croomid, int version);
// -1 (not 0) for a NULL keyword, without the account or memory.
int dmChatRoomSearch(const char* keyword, int sort, int begin, int offset, int flag);
// Stores flag 1 for 1, 2 for any other value.
int dmChatRoomSubscript(const char* croomid, int flag);
int dmChatRoomApply(const char* croomid, const char* content);
int dmChatRoomExit(const char* croomid);
int dmChatRoomConfrim(int result, const char* member_vexoid, const char* croomid,
                      const char* content);
int dmChatRoomModify(int flag, const char* member_vexoid, const char* croomid);

// Plain room queries. State_Get checks no account; 0 for a code other than 6004, 6002
// and 6008, else the request id.
int dm_ChatRooms_State_Get(unsigned int code);
// -1 when "6004" was submitted, 0 when not.
int dm_ChatRooms_Online();
// 0 when submitted, -1 when not; a room other than the current one sends nothing (0).
int dm_ChatRoom_Members_Online_Get(const char* room_id);
int dm_ChatRoom_Gifts_Online_Get(const char* room_id);

// Reads a plain room reply of `length` bytes: *status gets its code, *block a malloc'd
// copy of what follows the code (nothing for n = 0, another code, or a reply shorter
// than its count announces); returns n when a block was handed over, else 0.
int dm_Util_MdsResponseParse(const unsigned char* reply, int length, int* status, char** block);

// The documents of types 47, 49 (a bare account), 53 (search) and 48, 52, 54-58;
// empty for a NULL record or another type.
std::string dm_Util_ChatRoomListRequestXmlBuild(const t_dm_account* account);
std::string dm_Util_ChatRoomSearchRequestXmlBuild(const t_dm_chatroom_search_param* param);
std::string dm_Util_ChatRoomMemberListRequestXmlBuild(const t_dm_chatroom_param* param);
std::string dm_Util_ChatRoomsChangeXmlBuild(int type, const t_dm_chatroom_param* param);

// Releases; each takes NULL.
void dm_Util_ChatRoomArrayFree(t_dm_chatroom* rooms, int count);
void dm_Util_ChatRoomListFree(t_dm_chatroom_list* list);
void dm_Util_ChatRoomTreeFree(t_dm_chatroom_tree* tree);
void dm_Util_AccountFree(t_dm_account* account);
void dm_Util_ChatRoomParamFree(t_dm_chatroom_param* param);
void dm_Util_ChatRoomSearchParamFree(t_dm_chatroom_search_param* param);
void dm_Util_ChatRoomsInfoFree(t_dm_chatroom_info* info);

void dm_Do_ChatRooms(t_dm_thread_arg* arg);
void dm_Do_ChatRoomTree(t_dm_thread_arg* arg);
void dm_Do_ChatRoomMembers(t_dm_thread_arg* arg);
void dm_Do_ChatRoomsChange(t_dm_thread_arg* arg);
void dm_Do_ChatRooms_Dynamic(t_dm_thread_arg* arg);

namespace kv::dm {

struct Family;
struct Table;
extern const Family kChatRoomRecommendFamily;
extern const Family kChatRoomSearchFamily;
extern const Family kChatRoomTreeFamily;
extern const Family kChatRoomMembersFamily;
extern const Family kChatRoomAllowFamily;
extern const Family kChatRoomSubscriptFamily;
extern const Family kChatRoomApplyFamily;
extern const Family kChatRoomExitFamily;
extern const Family kChatRoomConfirmFamily;
extern const Family kChatRoomModifyFamily;

// The rows of one member (reply of "0271"; what every member release walks).
const Table& chatroom_member_table();
// The rows of one room of a list, and of a list.
const Table& chatroom_table();
const Table& chatroom_list_table();

}  // namespace kv::dm
