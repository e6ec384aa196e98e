// Copies of data-management results into the user-interface records the engine raises.
// Exported with the other record functions; they take data-management records, so
// their declarations stay in the engine rather than the public headers.
#pragma once

#include "dm/dm_server_cfg.h"
#include "dm/dm_userinfo.h"
#include "kestrivox/export.h"
#include "kestrivox/ui_records.h"

extern "C" {

// A new user holding copies of the user id, name, password, display name, tag, phone,
// e-mail, QQ, MSN, SMS centre and photo id, and the photo bytes when there are some;
// release it with service_free_user(user, 1). NULL for NULL or when memory ran out.
KV_API t_ui_user* ui_util_dup_user(const t_dm_userinfo* user);
// A new configuration with copies of the four hosts and the three ports (not the web
// address); release it with service_free_server_cfg. NULL for NULL or no memory.
KV_API t_ui_server_cfg* ui_util_dup_serverCfg(const t_dm_server_cfg* cfg);

}  // extern "C"
