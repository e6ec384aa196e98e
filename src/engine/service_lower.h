// The facade's calls into lower services kept in one place: the contact-notification
// poller and the SIP layer's one session slot.
#pragma once

namespace kv::engine::lower {

void contact_notify_start();  // dm_start_contact_notify_service
void contact_notify_stop();   // dm_stop_contact_notify_service
// Leaves the SIP layer's one session slot when it is in use (SessionDB_get with 0,
// service_session_leave_call with its index).
void leave_one_to_one_call();
// ui_to_session_leave_call.
int leave_call(int index);

}  // namespace kv::engine::lower
