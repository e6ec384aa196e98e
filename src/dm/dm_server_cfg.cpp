#include "dm/dm_server_cfg.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/mem.h"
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

constexpr struct {
  const char* name;
  kv::dm::ServerField field;
} kFieldNames[] = {
    {"sip_ip", kv::dm::ServerField::sip_ip},       {"sip_port", kv::dm::ServerField::sip_port},
    {"dm_ip", kv::dm::ServerField::dm_ip},         {"dm_port", kv::dm::ServerField::dm_port},
    {"mdsc_ip", kv::dm::ServerField::mdsc_ip},     {"mdsc_port", kv::dm::ServerField::mdsc_port},
    {"smscenter", kv::dm::ServerField::smscenter}, {"dm_web", kv::dm::ServerField::dm_web},
};

}  // namespace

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

namespace kv::dm {

ServerCfg server_cfg() {
  const std::lock_guard lock(g_lock);
  return {g_store.sip_ip,  g_store.sip_port,  g_store.dm_ip,     g_store.dm_port,
          g_store.mdsc_ip, g_store.mdsc_port, g_store.smscenter, g_store.dm_web};
}

void server_cfg_store(ServerField field, const char* text) {
  const char* value = text != nullptr ? text : "";
  const std::lock_guard lock(g_lock);
  switch (field) {
    case ServerField::sip_ip:
      utf8_copy(g_store.sip_ip, value);
      break;
    case ServerField::sip_port:
      g_store.sip_port = std::atoi(value);
      break;
    case ServerField::dm_ip:
      utf8_copy(g_store.dm_ip, value);
      break;
    case ServerField::dm_port:
      g_store.dm_port = std::atoi(value);
      break;
    case ServerField::mdsc_ip:
      utf8_copy(g_store.mdsc_ip, value);
      break;
    case ServerField::mdsc_port:
      g_store.mdsc_port = std::atoi(value);
      break;
    case ServerField::smscenter:
      utf8_copy(g_store.smscenter, value);
      break;
    case ServerField::dm_web:
      utf8_copy(g_store.dm_web, value);
      break;
  }
}

bool server_field_from_name(const char* name, ServerField* field) {
  if (name == nullptr || field == nullptr) return false;
  for (const auto& entry : kFieldNames) {
    if (std::strcmp(entry.name, name) == 0) {
      *field = entry.field;
      return true;
    }
  }
  return false;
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

namespace kv::dm {

bool server_cfg_take(const char* name, const char* text, t_dm_server_cfg* record, SmsCentre sms) {
  ServerField field{};
  if (!server_field_from_name(name, &field)) return false;
  if (field == ServerField::smscenter && sms == SmsCentre::skip) return false;
  server_cfg_store(field, text);
  if (record == nullptr) return true;
  const char* value = text != nullptr ? text : "";
  const auto replace = [value](char*& slot) {
    KV_FREE(slot);
    slot = KV_STRDUP(value);
  };
  switch (field) {
    case ServerField::sip_ip:
      replace(record->sip_ip);
      break;
    case ServerField::sip_port:
      record->sip_port = std::atoi(value);
      break;
    case ServerField::dm_ip:
      replace(record->dm_ip);
      break;
    case ServerField::dm_port:
      record->dm_port = std::atoi(value);
      break;
    case ServerField::mdsc_ip:
      replace(record->mdsc_ip);
      break;
    case ServerField::mdsc_port:
      record->mdsc_port = std::atoi(value);
      break;
    case ServerField::smscenter:
      replace(record->smscenter);
      break;
    case ServerField::dm_web:
      replace(record->dm_web);
      break;
  }
  return true;
}

}  // namespace kv::dm
