// The contact-notification poller: one thread asks the server for the user's own phone
// number ("0006") every 30 s until it knows one, then raises slot 41 once.
#pragma once

// Enables the poller and starts its thread; while it runs, asks again at once on that
// thread instead of starting another. Returns 0.
int dm_start_contact_notify_service();
// Disables the poller, wakes it and joins it (on the poller's own thread, e.g. from
// slot 41, it only disables it).
void dm_stop_contact_notify_service();
// The own phone number as a new heap text, or NULL (no account, failed exchange, no or
// an empty "info_phoneid").
char* contact_notify_service_get_user_phone_number();
// The poller's body.
void dm_contact_notify_thread();

namespace kv::dm {
// Whether a poller thread is alive; for tests.
bool contact_notify_running();
}  // namespace kv::dm
