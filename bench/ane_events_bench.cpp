// What an engine thread pays to hand an event to the extension: onLibraryEvent with its
// queue push (a node, the time of day, the locked append) and the runtime's
// announcement, against a bare locked list append with a clock read. Batches of each
// run in turn so both meet the same load; the queues are emptied between batches,
// outside the timing. "cost_vs_locked_append" is onLibraryEvent's time over the bare
// time (at most 2 is the goal); "push_vs_locked_append" is the queue push alone, without
// the announcement that the runtime (here the in-process host) charges.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>

#include "ane/ane_events.h"
#include "foundation/clock.h"
#include "kestrivox/ui_events.h"
#include "platform/fre/fre_host.h"

namespace {

constexpr int kBatch = 512;

struct BareEvent {
  int code;
  int wParam;
  std::intptr_t lParam;
  kv::clock::WallTime time;
};

struct BareQueue {
  std::mutex lock;
  std::list<BareEvent> events;

  void push(int code, int wParam, std::intptr_t lParam) {
    const kv::clock::WallTime now = kv::clock::wall_now();
    const std::lock_guard guard(lock);
    events.push_back({code, wParam, lParam, now});
  }
};

template <class Body>
double timed(Body body) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBatch; ++i) body(i);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LibraryEventOverLockedAppend(benchmark::State& state) {
  kv::fre::Host host;
  FREContext ctx = host.new_context();
  ane_queue_open();
  ane_set_context(ctx);
  BareQueue bare;
  double bridge_time = 0;
  double push_time = 0;
  double bare_time = 0;
  for (auto _ : state) {
    const double bridge = timed(
        [](int i) { onLibraryEvent(EVENT_SESSION_RELEASED, 0, static_cast<std::intptr_t>(i)); });
    bare_time += timed([&bare](int i) { bare.push(EVENT_SESSION_RELEASED, 0, i); });
    push_time += timed([](int i) { ane_event_queue_push(EVENT_SESSION_RELEASED, 0, i); });
    bridge_time += bridge;
    state.SetIterationTime(bridge);

    ane_queue_close();
    ane_set_context(ctx);
    host.take_status(ctx);
    {
      const std::lock_guard guard(bare.lock);
      bare.events.clear();
    }
  }
  ane_queue_close();
  host.delete_context(ctx);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
  if (bare_time <= 0) return;
  state.counters["cost_vs_locked_append"] = bridge_time / bare_time;
  state.counters["push_vs_locked_append"] = push_time / bare_time;
}
BENCHMARK(BM_LibraryEventOverLockedAppend)->UseManualTime();

}  // namespace
