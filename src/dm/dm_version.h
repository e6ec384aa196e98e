// The version check: whether a newer client exists for a platform and version.
#pragma once

#include <string>

struct t_dm_version {
  char vexoid[32];
  char platform[32];
  char type[32];
  char version[32];  // the client's version; the reply's newest version replaces it
  char url[256];
  int flag;
  char* desc;  // a heap text owned by the record
};

struct t_dm_thread_arg;

// Submits DM_OT_Version_Check with a copy of `version`; needs no account. 0 for NULL.
int dm_version_check(const t_dm_version* version);
// A copy of the fixed fields (each read within its field and terminated) with no
// `desc`; NULL for NULL or when memory ran out.
t_dm_version* dm_Util_VersionCopy(const t_dm_version* version);
// Frees the record and its `desc`.
void dm_Util_VersionFree(t_dm_version* version);
// The "Request" of DM_OT_Version_Check; for any other type an empty "Request".
std::string dm_Util_VersionRequestXmlBuild(int type, const t_dm_version* version);
void dm_Do_Version(t_dm_thread_arg* arg);

namespace kv::dm {
struct Family;
extern const Family kVersionFamily;
}  // namespace kv::dm
