// Resources and their notes: the user's resource lists and hit lists, the photo change,
// removal, the note list with replies, submitting and removing notes, and my news.
#pragma once

#include <string>

#include "dm/dm_types.h"

// One resource; also the request record of types 23 to 26.
struct t_dm_resource {
  char* res_id;
  int res_size;  // a hit-list request's "sex"
  int res_type;
  int count_comment;
  char* count_score;
  int place;  // a hit-list request's hit type
  char* owner_vexoid;
  char* owner_displayname;
};

// One note (comment, score or news item) or one reply.
struct t_dm_res_note {
  char* id;
  char* resid;
  int type;
  char* owner_vexoid;
  char* owner_displayname;
  char* vexoid;
  char* displayname;
  char* photoid;
  char* point;
  char* content;
  char* date;
  char* tip;
  int state;
  t_dm_res_note* replies;  // NULL when none were read
  int replynum;
};

// The request record of types 27 to 30.
struct t_dm_res_note_param {
  char* resid;
  int restype;
  char* noteid;
  int type;  // 1 comment, 3 score, 4 reply; 0 for the other requests
  char* replyid;
  char* point;
  char* content;
  int begin;
  int offset;
};

struct t_dm_thread_arg;

// Frees the texts of each of `count` entries, then the array.
void dm_Util_ResResourceFree(t_dm_resource* resources, int count);
// Frees the texts and the replies (read only where an array exists) of each entry.
void dm_Util_ResNotesFree(t_dm_res_note* notes, int count);
void dm_Util_ResNoteParamFree(t_dm_res_note_param* param);
// The "Request" documents of types 23 to 26 and 27 to 30; empty when none can be built.
std::string dm_Util_ResRequestXmlBuild(int type, const t_dm_resource* record);
std::string dm_Util_ResNoteRequestXmlBuild(int type, const t_dm_res_note_param* record);

// 0 without the account or memory; else the request id.
int dm_Resource_List_Get(int restype);
int dm_Resource_List_HitTop(int restype, int hit_type, int sex);
int dm_Resource_List_HitMine(int restype, const char* resid, int sex);
void dm_Resource_PhotoChange(const char* resid);
int dm_Resource_Remove(int restype, const char* resid);
int dm_ResNote_List_Get(int restype, const char* resid, int begin, int offset);
int dm_ResNoteSumbit(int restype, const char* resid, const char* noteid, int type,
                     const char* point, const char* content);
int dm_ResNote_Remove(int restype, const char* resid, const char* noteid, const char* replyid);
int dm_My_News(int begin, int offset);

void dm_Do_Resource(t_dm_thread_arg* arg);
void dm_Do_ResourceNotes(t_dm_thread_arg* arg);
void dm_Do_MyNews(t_dm_thread_arg* arg);

namespace kv::dm {

struct Family;
extern const Family kResourceListFamily;
extern const Family kResourceHitFamily;
extern const Family kResourcePhotoFamily;
extern const Family kResourceRemoveFamily;
extern const Family kResNoteListFamily;
extern const Family kResNoteSubmitFamily;
extern const Family kResNoteRemoveFamily;
extern const Family kMyNewsFamily;

}  // namespace kv::dm
