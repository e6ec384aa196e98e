#include "dm/dm_core.h"
#include "dm/dm_request_types.h"
#include "dm/dm_road.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_submit.h"

int dm_ServerCfg_Request() {
  const kv::dm::Account account = kv::dm::account();
  if (!account.known()) return 0;
  kv::dm::ServerCfgRequest* record = kv::dm::server_cfg_request(account.vexoid.c_str());
  if (record == nullptr) return 0;
  return dm_submit(DM_OT_ServerCfg_Get, record);
}

void dm_Util_ServerCfgParse(const xmlNode* response, t_dm_server_cfg* cfg) {
  kv::dm::for_each_element(response, [cfg](const xmlNode* element) {
    kv::dm::server_cfg_take(element, cfg, kv::dm::SmsCentre::store);
  });
}

void dm_Do_ServerCfg(t_dm_thread_arg* arg) {
  if (arg == nullptr) return;
  kv::dm::road_run(*kv::dm::request_type(DM_OT_ServerCfg_Get), *arg);
}
