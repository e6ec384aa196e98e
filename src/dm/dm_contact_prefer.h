// The contact preference tree ("0113"): titled lists of users.
#pragma once

#include <string>

#include "dm/dm_types.h"

struct t_dm_contact;

struct t_dm_prefer_list {
  t_dm_contact* contacts;
  int count;  // entries in contacts ("contact_num")
  char* title;
  int reserved;  // always 0 here
};

struct t_dm_thread_arg;

// -1 without the account; else the request id (0 without memory). Answers in slot 40.
int dm_Contact_Prefer_Tree();
// Frees each title and each contact array, then the array; NULL does nothing.
void dm_Util_ContactPreferFree(t_dm_prefer_list* lists, int count);
// The "Request" from the stored account; empty without it.
std::string dm_Util_ContactPreferRequestXmlBuild();
void dm_Do_ContactPrefer(t_dm_thread_arg* arg);

namespace kv::dm {
struct Family;
extern const Family kContactPreferFamily;
}  // namespace kv::dm
