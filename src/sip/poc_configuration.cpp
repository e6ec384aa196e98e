#include "sip/poc_configuration.h"

#include <cstdio>
#include <mutex>

#include "foundation/trace.h"
#include "foundation/utf8_cut.h"
#include "sip/sip_reg_record.h"
#include "sip/stack/sip_stack.h"

namespace {

constexpr char kDefaultUserAgent[] = "Vu-orb Client v1.0";
constexpr std::uint16_t kDefaultRegExpires = 360;
constexpr std::uint32_t kDefaultPublishExpires = 3600;
constexpr std::uint16_t kDefaultSessionExpires = 4000;
constexpr std::uint16_t kDefaultRtpPort = 9002;
constexpr std::uint16_t kDefaultTbcpPort = 9003;

// The record, its derived URIs and the state flags are written on the caller's
// thread and read on the stack thread: one lock for all three.
std::mutex g_lock;
t_poc_configuration g_cfg{};
t_poc_local_uri g_uri{};
t_sip_state gSipState{};
kv::sip::PocDefaults g_defaults;

template <class Number>
void default_number(Number& field, Number value) {
  if (field == 0) field = value;
}

template <std::size_t N>
void default_text(char (&field)[N], const std::string& value) {
  if (field[0] == '\0') kv::utf8_copy(field, value);
}

void apply_defaults_locked(t_poc_configuration& cfg) {
  t_poc_user_cfg& user = cfg.user;
  default_text(user.auth_id, user.username);
  default_text(user.password, g_defaults.password);
  default_number<std::uint16_t>(user.sip_port, kv::sip::kDefaultSipPort);
  default_number<std::uint16_t>(user.reg_expires, kDefaultRegExpires);
  default_number<std::uint32_t>(user.poc_settings_expires, kDefaultPublishExpires);
  default_number<std::uint16_t>(user.presence_expires, kDefaultPublishExpires);
  default_number<std::uint16_t>(user.subscribe_expires, kDefaultPublishExpires);
  default_number<std::uint16_t>(user.session_expires, kDefaultSessionExpires);
  default_text(user.user_agent, kDefaultUserAgent);

  default_number<std::uint16_t>(cfg.media.rtp_port, kDefaultRtpPort);
  default_number<std::uint16_t>(cfg.media.tbcp_port, kDefaultTbcpPort);

  t_poc_server_cfg& server = cfg.server;
  default_text(server.domain, g_defaults.domain);
  default_text(server.adhoc_uri, "<sip:adhoc@" + g_defaults.adhoc_host + ">");
  default_text(server.presence_uri, g_defaults.presence_uri);
  default_number<std::uint16_t>(server.proxy_port, kv::sip::kDefaultSipPort);
}

void derive_uris_locked() {
  g_uri = t_poc_local_uri{};
  if (gSipState.started == 0) kv::sip::reg_record_clear();
  const t_poc_user_cfg& user = g_cfg.user;
  const t_poc_server_cfg& server = g_cfg.server;
  std::snprintf(g_uri.aor, sizeof g_uri.aor, "<sip:%s@%s>", user.username, server.domain);
  std::snprintf(g_uri.contact, sizeof g_uri.contact, "<sip:%s@%s:%d>", user.username, user.local_ip,
                user.sip_port);
  std::snprintf(g_uri.registrar, sizeof g_uri.registrar, "sip:%s", server.domain);
  if (server.proxy_port == kv::sip::kDefaultSipPort) {
    std::snprintf(g_uri.route, sizeof g_uri.route, "<sip:%s;lr>", server.proxy_ip);
  } else {
    std::snprintf(g_uri.route, sizeof g_uri.route, "<sip:%s:%i;lr>", server.proxy_ip,
                  server.proxy_port);
  }
  kv::sip::reg_record_set_contact(g_uri.contact);
}

void set_default_locked(t_poc_configuration& cfg) {
  apply_defaults_locked(cfg);
  derive_uris_locked();
  gSipState.configured = 1;
}

// Replaces the stack's credentials with the configured account; false when the
// stack refuses them.
bool refresh_credentials(const t_poc_configuration& cfg) {
  eXosip_clear_authentication_info();
  if (eXosip_add_authentication_info(cfg.user.username, cfg.user.auth_id, cfg.user.password,
                                     nullptr, cfg.server.domain) != 0) {
    return false;
  }
  kv::sip::store_credentials(cfg);
  return true;
}

}  // namespace

int PoC_configuration_check(const void* part, int cfgType) {
  int result = 0;
  if (part == nullptr || cfgType < PoC_cfg_user || cfgType > PoC_cfg_settings) {
    KV_TRACE("[ERROR]PoC_configuration_check: NULL pointer found");
    result = -2;
  } else if (cfgType == PoC_cfg_user) {
    const auto* user = static_cast<const t_poc_user_cfg*>(part);
    if (user->username[0] == '\0' || user->local_ip[0] == '\0') {
      KV_TRACE("[ERROR]PoC_configuration_check: user cfg invalid");
      result = -1;
    }
  }
  return result;
}

int PoC_configuration_init(t_poc_configuration cfg) {
  {
    const std::lock_guard lock(g_lock);
    gSipState = t_sip_state{};
    g_uri = t_poc_local_uri{};
  }
  kv::sip::reg_record_clear();
  int result = 0;
  if (PoC_configuration_check(&cfg.user, PoC_cfg_user) != 0) {
    result = -4;
  } else if (PoC_configuration_check(&cfg.server, PoC_cfg_server) != 0) {
    result = -5;
  } else {
    const std::lock_guard lock(g_lock);
    g_cfg = cfg;
    set_default_locked(g_cfg);
  }
  return result;
}

void PoC_configuration_set_default(t_poc_configuration* cfg) {
  if (cfg == nullptr) return;
  const std::lock_guard lock(g_lock);
  if (cfg == &g_cfg) {
    set_default_locked(g_cfg);
  } else {
    apply_defaults_locked(*cfg);
    g_cfg = *cfg;
    derive_uris_locked();
    gSipState.configured = 1;
  }
}

void set_local_uri_info() {
  const std::lock_guard lock(g_lock);
  derive_uris_locked();
}

int PoC_configuration_modify(t_poc_cfg_modify modify) {
  int result = 0;
  t_poc_configuration updated{};
  {
    const std::lock_guard lock(g_lock);
    if (gSipState.configured == 0) return -1;
    if (modify.cfgType < PoC_cfg_user || modify.cfgType > PoC_cfg_settings) {
      KV_TRACE("[ERROR]PoC_configuration_modify: para cfgType[%d] invalid", modify.cfgType);
      return -2;
    }
    switch (modify.cfgType) {
      case PoC_cfg_media:
        g_cfg.media = modify.part.media;
        return 0;
      case PoC_cfg_settings:
        g_cfg.settings = modify.part.settings;
        return 0;
      case PoC_cfg_user:
        if (PoC_configuration_check(&modify.part.user, PoC_cfg_user) != 0) return -4;
        g_cfg.user = modify.part.user;
        break;
      default:
        if (PoC_configuration_check(&modify.part.server, PoC_cfg_server) != 0) return -5;
        g_cfg.server = modify.part.server;
        break;
    }
    set_default_locked(g_cfg);
    updated = g_cfg;
  }
  if (!refresh_credentials(updated)) {
    KV_TRACE("[ERROR]PoC_configuration_modify: eXosip_add_authentication_info failded");
    result = -1;
  }
  return result;
}

void PoC_configuration_modify_UserAgent(const char* user_agent) {
  const char* text = user_agent != nullptr ? user_agent : "";
  {
    const std::lock_guard lock(g_lock);
    kv::utf8_copy(g_cfg.user.user_agent, text);
  }
  eXosip_set_user_agent(text);
}

t_poc_configuration PoC_configuration_get() { return kv::sip::poc_config(); }

int PoC_configuration_get_reg_state() { return kv::sip::reg_record().reg_state; }

namespace kv::sip {

void store_credentials(const t_poc_configuration& cfg) {
  t_sip_credentials* block = eXosip_register_get_credentials();
  eXosip_lock();
  kv::utf8_copy(block->realm, cfg.server.domain);
  kv::utf8_copy(block->auth_id, cfg.user.auth_id);
  kv::utf8_copy(block->password, cfg.user.password);
  eXosip_unlock();
}

PocDefaults poc_defaults() {
  const std::lock_guard lock(g_lock);
  return g_defaults;
}

void set_poc_defaults(const PocDefaults& defaults) {
  const std::lock_guard lock(g_lock);
  g_defaults = defaults;
}

t_poc_configuration poc_config() {
  const std::lock_guard lock(g_lock);
  return g_cfg;
}

t_poc_local_uri poc_local_uri() {
  const std::lock_guard lock(g_lock);
  return g_uri;
}

t_sip_state sip_state() {
  const std::lock_guard lock(g_lock);
  return gSipState;
}

void sip_state_set_initialised(bool on) {
  const std::lock_guard lock(g_lock);
  gSipState.initialised = on ? 1 : 0;
}

void sip_state_set_started(bool on) {
  const std::lock_guard lock(g_lock);
  gSipState.started = on ? 1 : 0;
}

void sip_state_clear() {
  const std::lock_guard lock(g_lock);
  gSipState = t_sip_state{};
}

}  // namespace kv::sip
