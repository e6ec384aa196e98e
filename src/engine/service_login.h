// Login routing and the results of registration: the handlers the life cycle registers
// with the SIP layer and the data-management service.
#pragma once

#include "dm/dm_server_cfg.h"
#include "dm/dm_types.h"

// gSipCallbacks.On_Result: call progress (0), accepted calls (1), REGISTER (12) and
// un-REGISTER (13) results.
void ui_event_res_cb(int session, int op, int status, const char* contact);
// gSipCallbacks.On_PublishResult: nothing to do.
void ui_event_publish_res_cb(int pub_event, int status);
// The SIP stack's read-failure hook and unexpected REGISTER statuses.
void ui_event_sip_exception_cb();
// A REGISTER that got no answer.
void ui_event_sip_timeout();
// gDmCallbacks.On_ServerCfgGet (slot 57).
void ui_event_ServerCfg_Get(t_dm_error_code error, t_dm_server_cfg* cfg, int from_login);

namespace kv::engine {

// What a REGISTER status becomes: an EVENT_LOGIN_RESULT with its wParam, the no-answer
// count, or a SIP exception.
enum class RegisterOutcome { login_result, timeout, exception };
struct RegisterMapping {
  RegisterOutcome outcome;
  int wparam;
};
RegisterMapping map_register_status(int status);

// The server configuration a login can use: both addresses fit where they go and
// every port is 1 to 65535.
bool server_cfg_usable(const char* sip_ip, int sip_port, const char* dm_ip, int dm_port,
                       int mdsc_port);

}  // namespace kv::engine
