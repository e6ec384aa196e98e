// Service notices for the user ("0093") and the location report ("0203").
#pragma once

#include <string>

struct t_dm_notice {
  char* content;
  char* cdate;
};

struct t_dm_notice_list {
  t_dm_notice* notices;  // NULL until a notice list is read
  int count;             // "noticecount"; without a list it stays as read
};

// The location report's request record.
struct t_dm_location_param {
  char* vexoid;
  char* password;
  char* y;
  char* x;
};

struct t_dm_thread_arg;

// 0 without the account or when memory ran out.
int dm_notice_get();
// -1 without the account, 0 when memory ran out; the first argument is not used. A NULL
// position text is sent as an empty element.
int dm_Location_Report(int unused, const char* x, const char* y);
std::string dm_Util_NoticeRequestXmlBuild();
std::string dm_Util_LocationRequestXmlBuild(const t_dm_location_param* param);
void dm_Util_NoticeFree(t_dm_notice_list* list);
void dm_Util_LocationFree(t_dm_location_param* param);
void dm_Do_Notice(t_dm_thread_arg* arg);
void dm_Do_Location(t_dm_thread_arg* arg);

namespace kv::dm {
struct Family;
extern const Family kNoticeFamily;
extern const Family kLocationFamily;
}  // namespace kv::dm
