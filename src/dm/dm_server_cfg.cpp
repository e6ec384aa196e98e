#include "dm/dm_server_cfg.h"

#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>

#include "dm/dm_family.h"
#include "foundation/utf8_cut.h"

namespace {

struct Store {
  char sip_ip[32];
  int sip_port;
  char dm_ip[32];
  int dm_port;
  char mdsc_ip[32];
  int mdsc_port;
  char smscenter[32];
  char dm_web[256];
};

std::mutex g_lock;
Store g_store;

struct ThreadCopy {
  Store texts;
  t_dm_server_cfg view;
};
thread_local ThreadCopy t_copy;

}  // namespace

namespace kv::dm {
namespace {

using C = t_dm_server_cfg;
using S = Store;
using R = ServerCfgRequest;

// In the order of the store's fields; ServerField numbers these rows.
constexpr auto kCfgRows = rows<C, S>({
    {"sip_ip", text<&C::sip_ip>, fixed_text<&S::sip_ip>},
    {"sip_port", integer<&C::sip_port>, integer<&S::sip_port>},
    {"dm_ip", text<&C::dm_ip>, fixed_text<&S::dm_ip>},
    {"dm_port", integer<&C::dm_port>, integer<&S::dm_port>},
    {"mdsc_ip", text<&C::mdsc_ip>, fixed_text<&S::mdsc_ip>},
    {"mdsc_port", integer<&C::mdsc_port>, integer<&S::mdsc_port>},
    {"smscenter", text<&C::smscenter>, fixed_text<&S::smscenter>},
    {"dm_web", text<&C::dm_web>, fixed_text<&S::dm_web>},
});
constexpr TableOf<C, S> kCfgTable = table(kCfgRows);

constexpr auto kRequestRows = rows<R>({
    {"vexoid", text<&R::vexoid>},
    {"type", literal("3")},
});
constexpr TableOf<R> kRequestTable = table(kRequestRows);

constexpr bool row_is(ServerField field, std::string_view element) {
  return kCfgRows.rows[static_cast<int>(field)].element == element;
}
static_assert(kCfgRows.rows.size() == 8 && row_is(ServerField::sip_ip, "sip_ip") &&
              row_is(ServerField::sip_port, "sip_port") && row_is(ServerField::dm_ip, "dm_ip") &&
              row_is(ServerField::dm_port, "dm_port") && row_is(ServerField::mdsc_ip, "mdsc_ip") &&
              row_is(ServerField::mdsc_port, "mdsc_port") &&
              row_is(ServerField::smscenter, "smscenter") && row_is(ServerField::dm_web, "dm_web"));

constexpr FamilyDesc<&t_dm_callbacks::On_ServerCfgGet, R, C, S> kDesc{
    &kRequestTable, &kCfgTable, &g_store, &g_lock,
    [](auto slot, t_dm_error error, C* cfg, R*) { slot(error, cfg, 1); }};

}  // namespace

const Family kServerCfgFamily = table_family<kDesc>();

const Table& server_cfg_table() { return kCfgTable.table; }

ServerCfg server_cfg() {
  const std::lock_guard lock(g_lock);
  return {g_store.sip_ip,  g_store.sip_port,  g_store.dm_ip,     g_store.dm_port,
          g_store.mdsc_ip, g_store.mdsc_port, g_store.smscenter, g_store.dm_web};
}

void server_cfg_store(ServerField field, const char* text) {
  const std::lock_guard lock(g_lock);
  take_text(kCfgRows.rows[static_cast<int>(field)].store, &g_store, text);
}

int server_cfg_take(const xmlNode* element, t_dm_server_cfg* record, SmsCentre sms) {
  if (sms == SmsCentre::skip && node_is(element, "smscenter")) return 0;
  const std::lock_guard lock(g_lock);
  return take_element(kCfgTable.table, element, record, &g_store);
}

ServerCfgRequest* server_cfg_request(const char* vexoid) {
  ServerCfgRequest* record = new_record(kRequestTable);
  if (record == nullptr) return nullptr;
  record->vexoid = text_dup(vexoid);
  if (record->vexoid == nullptr) {
    release_record(kRequestTable, record);
    return nullptr;
  }
  return record;
}

void server_cfg_forget_on_init() {
  const std::lock_guard lock(g_lock);
  std::memset(g_store.sip_ip, 0, sizeof g_store.sip_ip);
  std::memset(g_store.dm_ip, 0, sizeof g_store.dm_ip);
  std::memset(g_store.dm_web, 0, sizeof g_store.dm_web);
  g_store.sip_port = 0;
  g_store.dm_port = 0;
}

}  // namespace kv::dm

t_dm_server_cfg* dm_get_server_cfg() {
  {
    const std::lock_guard lock(g_lock);
    t_copy.texts = g_store;
  }
  Store& s = t_copy.texts;
  t_copy.view = {s.sip_ip,  s.dm_ip,     s.mdsc_ip,   s.sip_port,
                 s.dm_port, s.mdsc_port, s.smscenter, s.dm_web};
  return &t_copy.view;
}

void dm_set_server(const char* host, int port) {
  const std::lock_guard lock(g_lock);
  kv::utf8_copy(g_store.dm_ip, host);
  g_store.dm_port = port;
}

std::string dm_Util_ServerCfgRequestXmlBuild(const char* vexoid) {
  if (vexoid == nullptr) return {};
  const kv::dm::ServerCfgRequest record{const_cast<char*>(vexoid)};
  return kv::dm::build_document(kv::dm::kRequestTable, &record);
}

void dm_Util_ServerCfgFree(t_dm_server_cfg* cfg) { kv::dm::release_record(kv::dm::kCfgTable, cfg); }
