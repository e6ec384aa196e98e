// Life-cycle calls made inside the event callback would wait for, or join, the very
// thread that raised the event (the SIP stack's, a data-management request's). They are
// handed to one facade worker instead, which runs them in order after the callback
// returned; the next such call from outside the callback, and unload, join it.
#pragma once

#include <functional>

namespace kv::engine {

// True while this thread is inside the user interface's event callback.
bool in_event_callback();

// Queues `job` on the facade worker, starting it when none runs.
void worker_post(std::function<void()> job);
// Waits until every queued job ran and joins the worker; nothing on the worker itself.
void worker_join();

// A life-cycle call: handed to the worker inside the event callback, else run here
// once what the worker still holds has run.
void run_life_cycle(const std::function<void()>& call);

}  // namespace kv::engine
