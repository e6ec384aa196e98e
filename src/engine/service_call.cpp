// The one-to-one call: placing, answering, refusing it, and what the SIP layer reports
// of it. The session code of a call is stored for whatever index the SIP layer wrote,
// even when the call failed, so the user interface and the message bodies can name it.
#include "engine/service_call.h"

#include <cstring>

#include "engine/service_lower.h"
#include "engine/service_session.h"
#include "engine/service_state.h"
#include "engine/ui_alloc.h"
#include "foundation/trace.h"
#include "foundation/utf8_cut.h"
#include "kestrivox/service_engine.h"
#include "kestrivox/ui_events.h"
#include "kestrivox/ui_records.h"
#include "media/media_session_table.h"
#include "sip/sip_session.h"

namespace kv::engine {
namespace {

struct ReleaseRow {
  int status;
  int reason;
};
// Statuses not listed (200 and 255 among them) give 0.
constexpr ReleaseRow kReleaseReasons[] = {
    {0, 1},   {400, 3}, {403, 4}, {404, 2}, {408, 6}, {412, 7},
    {480, 5}, {486, 6}, {487, 6}, {500, 1}, {503, 3}, {603, 5},
};

void store_call_code(int index, std::string_view peer_id) {
  const std::string code = one_to_one_code(field_text(settings_record().user_id), peer_id);
  service_set_sessionCode_by_sessionId(index, code.c_str());
}

// A call that ended is no longer the one talk goes to.
void forget_active(int session) {
  if (media_get_active_session() == session) media_set_active_session(-1);
}

}  // namespace

int release_reason(int status) {
  for (const ReleaseRow& row : kReleaseReasons) {
    if (row.status == status) return row.reason;
  }
  return 0;
}

void call_result(int session, int op, int status) {
  if (op == SIP_OP_CALL) {
    if (status == 100 || status == 180) {
      dispatch_event(EVENT_SESSION_CALL_PROCEEDING, session, 0);
    } else if (status == 200) {
      dispatch_event(EVENT_SESSION_CALL_ESTABLISHED, session, 0);
      trace_timestamp(__FILE__, __LINE__, "TIMESTUMP: Outgoing Call showed on UI");
    } else {
      dispatch_event(EVENT_SESSION_RELEASED, session, 0);
      forget_active(session);
    }
  } else if (op == SIP_OP_ACCEPT && status == 200) {
    dispatch_event(EVENT_SESSION_ACCEPTED, session, 0);
  }
}

}  // namespace kv::engine

using namespace kv::engine;

void ui_event_incoming_call_cb(int session, t_sip_peer caller, const char* /*contact*/) {
  if (g_logged_in.load() != 1) {
    lower::leave_call(session);
    return;
  }
  const std::string id = field_text(caller.username);
  auto* user = KV_UI_NEW(t_ui_user, 1);
  if (user != nullptr) {
    user->name = KV_UI_STRDUP(field_text(caller.displayname).c_str());
    user->vexoid = KV_UI_STRDUP(id.c_str());
  }
  store_call_code(session, id);
  dispatch_event(EVENT_SESSION_INCOMING_CALL, session, reinterpret_cast<intptr_t>(user));
}

void ui_event_release_call_cb(int session, int status) {
  if (status == 412) KV_TRACE("CALLBACK: ui_event_release_call_cb [412] recv!!");
  dispatch_event(EVENT_SESSION_RELEASED, session, release_reason(status));
  forget_active(session);
}

extern "C" {

int service_session_call_1to1(int* index, const char* peer_id) {
  trace_timestamp(__FILE__, __LINE__, "TIMESTUMP: Outgoing Call start");
  t_sip_peer callee{};
  if (index == nullptr || peer_id == nullptr || std::strlen(peer_id) >= sizeof callee.username) {
    return -1;
  }
  std::memcpy(callee.username, peer_id, std::strlen(peer_id));
  kv::utf8_copy(callee.host, field_text(settings_record().sip_server_domain));
  const int result = ui_to_session_new_call(index, callee, POC_SESSION_1_1, nullptr);
  store_call_code(*index, peer_id);
  return result == 0 ? 0 : -1;
}

int service_session_accept_call(int index) { return ui_to_session_accept_call(index); }

int service_session_reject_call(int index) { return lower::leave_call(index); }

}  // extern "C"
