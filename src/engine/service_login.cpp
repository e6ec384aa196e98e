// Login routing: registering at once or asking the data-management centre for the
// server configuration first, what that configuration changes, and how REGISTER and
// un-REGISTER results become events.
#include "engine/service_login.h"

#include <cstdio>
#include <cstring>

#include "dm/dm_core.h"
#include "engine/service_call.h"
#include "engine/service_lower.h"
#include "engine/service_state.h"
#include "engine/service_worker.h"
#include "engine/ui_record_copy.h"
#include "foundation/trace.h"
#include "foundation/utf8_cut.h"
#include "kestrivox/ui_events.h"
#include "kestrivox/ui_release.h"
#include "sip/poc_configuration.h"
#include "sip/sip_callbacks.h"
#include "sip/sip_register.h"

namespace kv::engine {
namespace {

bool port_usable(int port) { return port >= 1 && port <= 65535; }

// The data-management address enters a header ("DM=%s:%d;") and a URL: host characters only.
bool host_text(const char* host) {
  if (host == nullptr || *host == '\0') return false;
  for (const char* c = host; *c != '\0'; ++c) {
    const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                    (*c >= '0' && *c <= '9') || *c == '.' || *c == '-';
    if (!ok) return false;
  }
  return true;
}

void raise(int event, int wparam) { dispatch_event(event, wparam, 0); }

}  // namespace

bool server_cfg_usable(const char* sip_ip, int sip_port, const char* dm_ip, int dm_port,
                       int mdsc_port) {
  return sip_ip != nullptr && std::strlen(sip_ip) < sizeof(t_poc_server_cfg::proxy_ip) &&
         host_text(dm_ip) && port_usable(sip_port) && port_usable(dm_port) &&
         port_usable(mdsc_port);
}

RegisterMapping map_register_status(int status) {
  using enum RegisterOutcome;
  if (status == 200) return {login_result, 0};
  if (status == 431) return {login_result, 2};
  if (status == 432) return {login_result, 3};
  if (status == 433 || status == 435) return {login_result, 4};
  if (status >= 400 && status <= 499) return {login_result, 1};
  if (status >= 500 && status <= 599) return {login_result, 5};
  if (status == SIP_STATUS_TIMEOUT) return {timeout, 0};
  return {exception, 1};
}

}  // namespace kv::engine

using namespace kv::engine;

void ui_event_publish_res_cb(int, int) {}

void ui_event_sip_exception_cb() { dispatch_event(EVENT_SIP_EXCEPTION, 1, 0); }

void ui_event_sip_timeout() {
  bool report = false;
  {
    std::lock_guard lock(facade_lock());
    int& countdown = facade_state().sip_countdown;
    if (--countdown <= 0) {
      report = true;
      countdown = kSipCountdownStart;
    }
  }
  if (report) dispatch_event(EVENT_SIP_EXCEPTION, 1, 0);
}

void ui_event_res_cb(int session, int op, int status, const char*) {
  if (op == SIP_OP_CALL || op == SIP_OP_ACCEPT) {
    call_result(session, op, status);
  } else if (op == SIP_OP_REGISTER) {
    const RegisterMapping mapping = map_register_status(status);
    switch (mapping.outcome) {
      case RegisterOutcome::login_result:
        if (status == 200) g_logged_in.store(1);
        raise(EVENT_LOGIN_RESULT, mapping.wparam);
        if (status == 200) lower::contact_notify_start();
        break;
      case RegisterOutcome::timeout:
        ui_event_sip_timeout();
        break;
      case RegisterOutcome::exception:
        ui_event_sip_exception_cb();
        break;
    }
  } else if (op == SIP_OP_UNREGISTER) {
    lower::contact_notify_stop();
    raise(EVENT_LOGOUT_RESULT, status == 200 ? 0 : -1);
  }
}

void ui_event_ServerCfg_Get(t_dm_error_code error, t_dm_server_cfg* cfg, int from_login) {
  if (error.code != 0 || cfg == nullptr ||
      !server_cfg_usable(cfg->sip_ip, cfg->sip_port, cfg->dm_ip, cfg->dm_port, cfg->mdsc_port)) {
    raise(EVENT_LOGIN_RESULT, 5);
    return;
  }
  t_ui_server_cfg* copy = ui_util_dup_serverCfg(cfg);
  t_poc_cfg_modify server{};
  server.cfgType = PoC_cfg_server;
  char user_agent[sizeof FacadeState::user_agent];
  std::string dm_ip;
  int dm_port = 0;
  {
    std::lock_guard lock(facade_lock());
    FacadeState& state = facade_state();
    t_ui_poc_setting& setting = settings_record();
    state.sip_server = t_poc_server_cfg{};
    setting.xdm_server_port = cfg->dm_port;
    kv::utf8_copy(setting.xdm_server_ip, cfg->dm_ip);
    kv::utf8_copy(setting.sip_server_ip, cfg->sip_ip);
    setting.sip_server_port = cfg->sip_port;
    kv::utf8_copy(state.sip_server.proxy_ip, field_text(setting.sip_server_ip));
    kv::utf8_copy(state.sip_server.domain, field_text(setting.sip_server_domain));
    state.sip_server.proxy_port = static_cast<std::uint16_t>(setting.sip_server_port);
    dm_ip = field_text(setting.xdm_server_ip);
    dm_port = setting.xdm_server_port;
    char text[64];
    std::snprintf(text, sizeof text, "DM=%s:%d;", dm_ip.c_str(), dm_port);
    kv::utf8_copy(state.user_agent, text);
    std::memcpy(user_agent, state.user_agent, sizeof user_agent);
    server.part.server = state.sip_server;
  }
  dm_set_server(dm_ip.c_str(), dm_port);
  PoC_configuration_modify(server);
  PoC_configuration_modify_UserAgent(user_agent);
  dispatch_event(EVENT_SERVER_CFG_GET, 0, reinterpret_cast<intptr_t>(copy));
  if (from_login != 0) ui_register();
}

extern "C" {

int service_login() {
  const t_dm_server_cfg* known = dm_get_server_cfg();
  if (known != nullptr && server_cfg_usable(known->sip_ip, known->sip_port, known->dm_ip,
                                            known->dm_port, known->mdsc_port)) {
    return ui_register();
  }
  return dm_ServerCfg_Request();
}

int service_logout() {
  const auto logout = [] {
    g_logged_in.store(0);
    lower::leave_one_to_one_call();
    return ui_unregister();
  };
  if (in_event_callback()) {
    worker_post([logout] { logout(); });
    return 0;
  }
  worker_join();
  return logout();
}

int service_update_setting() { return 0; }

const char* service_sms_center() {
  const t_dm_server_cfg* cfg = dm_get_server_cfg();
  return cfg == nullptr ? nullptr : cfg->smscenter;
}

}  // extern "C"
