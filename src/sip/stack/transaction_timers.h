// The timers of one transaction, read the way libosip2's own timer scans read
// them, so the stack can run a transaction only when one of its timers is due.
#pragma once

#include <sys/time.h>

#include "sip/stack/osip_headers.h"

namespace kv::sipstack {

// Queues the timer event that is due for `tr` now, in libosip2's order for its
// kind (B, A, D; I, H, G; K, F, E; J), as its timer scan would.
void transaction_add_due_timer(osip_transaction_t* tr);

// The earliest deadline that the state of `tr` arms, on libosip2's clock;
// tv_sec -1 when none is armed.
timeval transaction_deadline(const osip_transaction_t* tr);

// libosip2's clock, the one its deadlines count on.
timeval transaction_clock_now();

bool earlier(const timeval& a, const timeval& b);

}  // namespace kv::sipstack
