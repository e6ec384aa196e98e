// Gifts: the catalogue, sends and trial sends, top givers, counts and record lists, the
// user's own gift id and count, and the gift-rose queue the facade shows one at a time.
#pragma once

#include <string>

#include "dm/dm_types.h"

struct QueueNode;

// One gift entry of every list of the family (and of the gift-rose queue).
struct t_dm_gift {
  int giftid;
  int giftCount;
  int giftLevel;
  int kind;  // counts: 0 received, 1 sent, 2 "gifts"
  char* vexoid;
  char* to_vexoid;
  char* photoid;
  char* display;
  char* date;
  char* content;
  int reserved;
  int price;
};

// The request record of every gift type.
struct t_dm_gift_param {
  char* vexoid;
  char* password;
  char* croomid;
  char* content;  // a trial send's tip lands here
  char* toid;
  int toall;
  char* toname;
  int giftid;
  int count;
  int begin;
  int offset;
};

struct t_dm_thread_arg;

// Frees the six texts of each of `count` entries, then the array.
void dm_UtilGiftFree(t_dm_gift* gifts, int count);
// Frees the record's texts and the record.
void dm_Util_GiftParamFree(t_dm_gift_param* param);
// The "Request" document of a gift type for `param`; empty when it cannot be built.
std::string dm_Util_GiftRequestXmlBuild(int type, const t_dm_gift_param* param);

// -1 without the account; 0 without memory (dm_Gift_ListGet: -1); else the request id.
int dm_Gift_Send(const char* toid, int giftid, int giftcount, const char* roomid,
                 const char* content, int toall);
int dm_Gift_SendTry(const char* toid, const char* toname, int giftid);
int dm_Gift_ListGet();
int dm_Gift_ListTopUser(const char* vexoid, int giftid, int topNum);
int dm_Gift_ListCount();
int dm_Gift_ListRecordRecv(int giftId, int numBegin, int numOffset);
int dm_Gift_ListRecordSent(int giftId, int numBegin, int numOffset);

// Types 16 to 22 on the request road; a catalogue already held answers type 18 at once.
void dm_Do_Gift(t_dm_thread_arg* arg);
void dm_Do_Gift_Count(t_dm_thread_arg* arg);

int dm_Gift_GetMyGiftId();
void dm_Gift_SetMyGiftId(int id);
int dm_Gift_GetMyGiftCount();
void dm_Gift_SetMyGiftCount(int count);

// The gift-rose queue. Every call takes the queue's lock.
int dm_Gift_Rose_IsEmpty();
int dm_Gift_Rose_Append(int session, const char* user_id, const char* user_name, int gift_id,
                        int gift_count, int level);
// A copy of the first node and its entry, or NULL; free it with dm_Gift_Rose_Free.
QueueNode* dm_Gift_Rose_Get();
void dm_Gift_Rose_Free(QueueNode* node);
void dm_Gift_Rose_Remove();
void dm_Gift_Rose_Clean();
// Appends as dm_Gift_Rose_Append does; 1 when the queue was empty before, 0 when not,
// -1 when nothing was appended.
int dm_Gift_Rose_AppendFirst(int session, const char* user_id, const char* user_name, int gift_id,
                             int gift_count, int level);
// Removes the first node and returns a copy of the one after it (NULL when none).
QueueNode* dm_Gift_Rose_Next();

namespace kv::dm {

struct Family;
extern const Family kGiftSendFamily;
extern const Family kGiftSendTryFamily;
extern const Family kGiftListFamily;
extern const Family kGiftTopUserFamily;
extern const Family kGiftCountFamily;
extern const Family kGiftRecordRecvFamily;
extern const Family kGiftRecordSentFamily;

// The "giftlevel" a send of `count` gifts carries: the level of the first catalogue
// entry of that bundle size, 0 without one.
int gift_level(int count);
struct Table;
// The rows of every member of t_dm_gift, for copies and releases of whole entries.
const Table& gift_table();
// Forgets the catalogue; tests only (the process keeps it for its life).
void gift_catalogue_forget_for_tests();

}  // namespace kv::dm
