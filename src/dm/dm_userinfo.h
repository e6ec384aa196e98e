// The user's own account: registration, removal, user-id look-up, account check,
// temporary codes, phone number, password, profile, do-not-disturb, and the tag
// catalogues (hobbies and trades, cached; universities, searched).
#pragma once

#include <string>

struct t_dm_userinfo {
  char* vexoid;
  char* imsi;  // types 11 and 12 carry the new password here ("password_new")
  char* username;
  char* password;
  char* displayname;
  char* tag;
  char* info_phoneid;
  char* info_email;
  char* info_qq;
  char* info_msn;
  char* birthday;
  char* address;
  signed char sex;       // 0, 1 or 2
  signed char usertype;  // 0 to 3
  unsigned char* photo_data;
  int photo_len;
  char* photo;      // the photo id
  char* smscenter;  // types 9, 10 and 12 carry the temporary code here ("temp_code")
  char* marketcode;
  char* version;
  char* referrer;
  char* hobbys;
  char* trade;
  char* university;
  char* corporation;
  int DND;
  int integral;
  int mbill;
  int mcoin;
};

struct t_dm_vexoid_list {
  int count;
  char** vexoids;
};

struct t_dm_tags {
  char** items;
  int count;
  int loaded;  // 1 once filled from a reply
  int kind;    // 1 hobbies, 2 trades, 3 universities
};

// The request record of types 14 and 15.
struct t_dm_tags_param {
  char* vexoid;
  char* password;
  char* keyword;
  int begin;
  int offset;
  int kind;
};

struct t_dm_thread_arg;

int dm_UserInfo_Register(const t_dm_userinfo* user);
int dm_UserInfo_Unregister(const char* vexoid, const char* password);
int dm_UserInfo_Get(const char* version);
int dm_UserInfo_Setting(int dnd);
int dm_UserInfo_Update(const t_dm_userinfo* user);
int dm_UserInfo_GetVexoid(const char* username, const char* password);
int dm_UserInfo_AccountCheck(const char* imsi);
int dm_UserInfo_GenerateTempCode_ByPhoneNumber(const char* phone);
int dm_UserInfo_BindPhoneNumTempCode(const char* phone);
int dm_UserInfo_RegisterByPhoneNumber(const char* phone, const char* displayname,
                                      const char* temp_code, const char* password,
                                      const char* marketcode);
int dm_UserInfo_GetbackAccountByPhoneNumber(const char* vexoid, const char* phone,
                                            const char* temp_code, const char* password);
int dm_UserInfo_SetPassword(const char* vexoid, const char* old_password, const char* new_password);
int dm_UserInfo_Update_PhoneNum(const char* phone, const char* temp_code, const char* new_password);
// Answer slot 14 at once, on this thread, when their cache is loaded (0 returned).
int dm_UserInfo_TagsHobby();
int dm_UserInfo_TagsTrade();
int dm_UserInfo_TagsUniversitySearch(const char* keyword, int begin, int offset);

// A copy of every text but `version`, `sex` and `usertype`, and the photo: its bytes
// when there are some, else its id. No integers. NULL for NULL or when memory ran out.
t_dm_userinfo* dm_Util_UserInfoCopy(const t_dm_userinfo* user);
void dm_Util_UserInfoFree(t_dm_userinfo* user);
// gVexoID and gPassword, NULL while empty; valid until this thread calls again.
const char* dm_UserInfo_CurrentVexoid();
const char* dm_UserInfo_CurrentPassword();
void dm_UserInfo_TagsCacheInit();
void dm_UserInfo_TagsCacheFree();
// The "Request" of a type 0 to 12 or 41; empty for another type or a NULL record.
std::string dm_Util_UserInfoRequestXmlBuild(int type, const t_dm_userinfo* user);
std::string dm_Util_TagsRequestXmlBuild(int type, const t_dm_tags_param* param);
void dm_Do_UserInfo(t_dm_thread_arg* arg);
void dm_Do_UserInfoTags(t_dm_thread_arg* arg);

namespace kv::dm {
struct Family;
struct Table;
// The families of request types 0 to 12, by type.
extern const Family kUserInfoFamilies[13];
extern const Family kTagsFamily;
extern const Family kUniversityFamily;
// The rows of t_dm_userinfo, for new, parsed and released records.
const Table& userinfo_table();
}  // namespace kv::dm
