#include <cstdlib>
#include <cstring>

#include "dm/dm_core.h"
#include "dm/dm_request_types.h"
#include "dm/dm_road.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_submit.h"
#include "dm/dm_xml.h"
#include "foundation/mem.h"

int dm_ServerCfg_Request() {
  const kv::dm::Account account = kv::dm::account();
  if (!account.known()) return 0;
  char* vexoid = KV_STRDUP(account.vexoid.c_str());
  if (vexoid == nullptr) return 0;
  return dm_submit(DM_OT_ServerCfg_Get, vexoid);
}

std::string dm_Util_ServerCfgRequestXmlBuild(const char* vexoid) {
  if (vexoid == nullptr) return {};
  kv::dm::RequestDocument document;
  document.add("vexoid", vexoid);
  document.add("type", "3");
  return document.serialise();
}

void dm_Util_ServerCfgFree(t_dm_server_cfg* cfg) {
  if (cfg == nullptr) return;
  KV_FREE(cfg->sip_ip);
  KV_FREE(cfg->dm_ip);
  KV_FREE(cfg->mdsc_ip);
  KV_FREE(cfg->smscenter);
  KV_FREE(cfg->dm_web);
  KV_FREE(cfg);
}

void dm_Util_ServerCfgParse(const xmlNode* response, t_dm_server_cfg* cfg) {
  kv::dm::for_each_element(response, [cfg](const xmlNode* element) {
    kv::dm::server_cfg_take(reinterpret_cast<const char*>(element->name),
                            kv::dm::node_text(element).c_str(), cfg, kv::dm::SmsCentre::store);
  });
}

namespace kv::dm {
namespace {

std::string build(const void* record) {
  return dm_Util_ServerCfgRequestXmlBuild(static_cast<const char*>(record));
}

void* make_result(void*) { return KV_CALLOC(1, sizeof(t_dm_server_cfg)); }

void parse(const xmlNode* response, void* result, void*) {
  dm_Util_ServerCfgParse(response, static_cast<t_dm_server_cfg*>(result));
}

void deliver(AnySlot slot, t_dm_error error, void* result, void*) {
  slot_as<decltype(t_dm_callbacks::On_ServerCfgGet)>(slot)(
      error, static_cast<t_dm_server_cfg*>(result), 1);
}

void release(void* result) { dm_Util_ServerCfgFree(static_cast<t_dm_server_cfg*>(result)); }

}  // namespace

const Family kServerCfgFamily{build, make_result, parse, deliver, release, nullptr};

}  // namespace kv::dm

void dm_Do_ServerCfg(t_dm_thread_arg* arg) {
  if (arg == nullptr) return;
  kv::dm::road_run(*kv::dm::request_type(DM_OT_ServerCfg_Get), *arg);
}
