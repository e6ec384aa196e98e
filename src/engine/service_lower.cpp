#include "engine/service_lower.h"

namespace kv::engine::lower {

void contact_notify_start() {}

void contact_notify_stop() {}

void leave_one_to_one_call() {}

int leave_call(int /*index*/) { return -1; }

}  // namespace kv::engine::lower
