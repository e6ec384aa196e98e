#include "engine/service_lower.h"

#include "dm/dm_contact_notify.h"

namespace kv::engine::lower {

void contact_notify_start() { dm_start_contact_notify_service(); }

void contact_notify_stop() { dm_stop_contact_notify_service(); }

void leave_one_to_one_call() {}

int leave_call(int /*index*/) { return -1; }

}  // namespace kv::engine::lower
