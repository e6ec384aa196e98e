// Contacts: the contact list and its version, one contact in full (and many in one
// run), adding, confirming, deleting, searching, remarks, photo ids, a user's points,
// and the upload of new phone-book numbers after the local phone-book compare.
#pragma once

#include <cstdint>
#include <string>

#include "dm/dm_types.h"

struct t_dm_gift;
struct t_dm_resource;
struct _xmlNode;

struct t_dm_contact {
  char* vexoid;
  char* displayname;
  char* tag;
  char* info_phoneid;
  char* info_email;
  char* info_qq;
  char* info_msn;
  char* birthday;
  char* address;
  unsigned char sex;       // 1 or 2; 0 for anything else
  unsigned char usertype;  // 0, 1 or 2
  int index;
  int indexgroup;
  int state;
  unsigned char* photo_data;
  int photo_len;
  char* photoid;
  int photo_count;
  char* version;
  char* remark;
  int ref_type;
  char* hobbys;
  char* trade;
  char* university;
  char* corporation;
  t_dm_gift* gifts;
  int giftCount;
  t_dm_resource* resources;
  int resCount;
};

struct t_dm_phonebook_entry {
  char* phone;  // the compare key
  char* name;
};

// The request record of the family. The account comes first, as every record the
// account envelope fills.
struct t_dm_contact_param {
  char* vexoid;
  char* password;
  t_dm_phonebook_entry* entries;  // sync: the numbers to upload
  int entry_count;
  char* contact_vexoid;
  int accept;  // add-confirm: 1 accepts, 0 refuses
  char* keyword;
  char* version;  // get: list version; info: contact version; add: the photo id
  char* display;
  char* text;  // remark: the remark; add: the message
  int begin;
  int offset;
};

// The many-contacts request: one type-34 exchange per entry, in turn.
struct t_dm_contact_infom {
  t_dm_contact_param* entries;  // contact_vexoid and version only
  int count;
  unsigned epoch;  // the terminations seen at submission
};

struct t_dm_thread_arg;

// Submits: 0 without the account or memory, else the request id.
int dm_Contact_Integral(const char* vexoid);
int dm_Contact_Remark(const char* contact_vexoid, const char* remark);
int dm_Contact_Get(const char* version);
int dm_Contact_Info(const char* contact_vexoid, const char* version);
int dm_Contact_InfoM(const t_dm_contact* contacts, int count);
// Ends every many-contacts run submitted before it; later runs go on.
void dm_Contact_InfoM_Terminate();
int dm_Contact_Add(const char* contact_vexoid, const char* display, const char* message,
                   const char* photo_id);
int dm_Contact_AddConfirm(const char* contact_vexoid, const char* display, int accept);
int dm_Contact_Del(const char* contact_vexoid);
int dm_Contact_Search(const char* keyword, int begin, int offset);
// Compares on this thread and calls slot 37 before it submits the upload.
int dm_Contact_Sync(const t_dm_phonebook_entry* entries, int count,
                    const t_dm_phonebook_entry* old_entries, int old_count);
int dm_Contact_Photoid_Get(const char* contact_vexoid);

// The phone-book compare: the entries to upload (copies, at most 350) in *upload and
// their number; slot 37 is called with the uploads, then the old entries. False when
// memory ran out (nothing is left allocated).
bool dm_ContactPhonebook_Compare(const t_dm_phonebook_entry* entries, int count,
                                 const t_dm_phonebook_entry* old_entries, int old_count,
                                 t_dm_phonebook_entry** upload, int* upload_count);
// The PJW hash of `text`'s bytes taken as signed 8-bit values; below 2^28, 0 for "".
std::uint32_t dm_Util_ElfHash(const char* text);
// Whether `key` is among the `count` ascending `hashes`.
bool dm_Util_HashBisect(const std::uint32_t* hashes, int count, std::uint32_t key);

// Releases; each takes NULL.
void dm_Util_ContactsFree(t_dm_contact* contacts, int count);
void dm_Util_PhonebookEntriesFree(t_dm_phonebook_entry* entries, int count);
void dm_Util_ContactParamFree(t_dm_contact_param* param);
void dm_Util_ContactInfoMParamFree(t_dm_contact_infom* infom);

// The "Request" document of type 13, 32 to 34 or 36 to 42; empty otherwise.
std::string dm_Util_ContactRequestXmlBuild(int type, const t_dm_contact_param* param);

void dm_Do_Contacts(t_dm_thread_arg* arg);
void dm_Do_Contact(t_dm_thread_arg* arg);
void dm_Do_ContactInfoM(t_dm_thread_arg* arg);

namespace kv::dm {

inline constexpr int kPhonebookUploadCap = 350;

struct Family;
struct Table;
extern const Family kContactIntegralFamily;
extern const Family kContactRemarkFamily;
extern const Family kContactGetFamily;
extern const Family kContactInfoFamily;
extern const Family kContactInfoMFamily;  // releases a record that never ran
extern const Family kContactAddFamily;
extern const Family kContactAddConfirmFamily;
extern const Family kContactDeleteFamily;
extern const Family kContactSearchFamily;
extern const Family kContactSyncFamily;
extern const Family kContactPhotoidFamily;
// "sex" by its first character: "1" gives 1, "2" gives 2, anything else 0.
unsigned char contact_sex(const _xmlNode* element);
// The rows of every member of t_dm_contact, for releases of whole entries.
const Table& contact_table();

}  // namespace kv::dm
