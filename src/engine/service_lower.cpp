#include "engine/service_lower.h"

#include "dm/dm_contact_notify.h"
#include "kestrivox/service_engine.h"
#include "sip/sip_session.h"

namespace kv::engine::lower {

void contact_notify_start() { dm_start_contact_notify_service(); }

void contact_notify_stop() { dm_stop_contact_notify_service(); }

void leave_one_to_one_call() {
  const t_sip_session slot = SessionDB_get(0);
  if (slot.in_use != 0) service_session_leave_call(slot.index);
}

int leave_call(int index) { return ui_to_session_leave_call(index); }

}  // namespace kv::engine::lower
