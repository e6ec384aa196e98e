// Offline messages kept for the user ("0209").
#pragma once

#include <string>

struct t_dm_message {
  char* vexoid;
  char* displayname;
  char* photo;
  int type;  // an XML_MESSAGE_TYPE_ code, 0 for a type text not listed
  char* sessioncode;
  char* content;
  char* date;
};

struct t_dm_thread_arg;

// 0 without the account or when memory ran out.
int dm_message_get();
std::string dm_Util_MessageRequestXmlBuild();
// The texts of each of `count` entries, then the array; NULL does nothing.
void dm_Util_MessageFree(t_dm_message* messages, int count);
void dm_Do_Message(t_dm_thread_arg* arg);

namespace kv::dm {
struct Family;
extern const Family kMessageFamily;
}  // namespace kv::dm
