// The one-to-one call: its exports, and the SIP layer's call events as the facade turns
// them into user-interface events.
#pragma once

#include "sip/sip_callbacks.h"

// gSipCallbacks.On_IncomingCall: refused at once while logged out.
void ui_event_incoming_call_cb(int session, t_sip_peer caller, const char* contact);
// gSipCallbacks.On_CallReleased: 0x727 with the release reason of `status`.
void ui_event_release_call_cb(int session, int status);

namespace kv::engine {

// ui_event_res_cb's call operations: SIP_OP_CALL (outgoing progress) and SIP_OP_ACCEPT.
void call_result(int session, int op, int status);

// The release reason (0 to 7) a released call's status gives.
int release_reason(int status);

}  // namespace kv::engine
