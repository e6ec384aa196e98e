#include "dm/dm_submit.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "dm/dm_core.h"
#include "dm/dm_request_types.h"
#include "dm/dm_road.h"
#include "foundation/mem.h"
#include "foundation/trace.h"

namespace {

std::atomic<unsigned> g_next_id{1};

}  // namespace

int dm_next_request_id() {
  unsigned current = g_next_id.load();
  unsigned id = 0;
  unsigned next = 0;
  do {
    id = current == 0 || current > INT_MAX ? 1 : current;
    next = id == INT_MAX ? 1 : id + 1;
  } while (!g_next_id.compare_exchange_weak(current, next));
  return static_cast<int>(id);
}

namespace kv::dm {
void set_next_request_id(unsigned next) { g_next_id.store(next); }
}  // namespace kv::dm

namespace {

// A request that never runs: its family releases what the record owns.
void release_unrun(int type, void* record) {
  const kv::dm::RequestType* row = kv::dm::request_type(type);
  if (row != nullptr && row->family != nullptr && row->family->release_record != nullptr) {
    row->family->release_record(record);
  } else {
    KV_FREE(record);
  }
}

}  // namespace

int dm_submit(int type, void* record) {
  auto* arg = static_cast<t_dm_thread_arg*>(KV_CALLOC(1, sizeof(t_dm_thread_arg)));
  if (arg == nullptr) {
    release_unrun(type, record);
    return 0;  // nothing was submitted, so no id is given out
  }
  const int id = dm_next_request_id();
  arg->operation = type;
  arg->param = record;
  // Counted before the thread exists, so a dm_stop right after this sees it.
  kv::dm::runner_enter();
  try {
    std::thread(ThreadRunner, arg).detach();
  } catch (const std::system_error& e) {
    KV_TRACE("dm_submit type %d: no thread (%s)", type, e.what());
    release_unrun(type, arg->param);
    arg->param = nullptr;
    dm_Util_Free_ThreadArg(arg);
    kv::dm::runner_leave();
  }
  return id;
}

int ThreadRunner(t_dm_thread_arg* arg) {
  const kv::dm::RequestType* row = kv::dm::request_type(arg->operation);
  // A handler, where a row has one, decides first and may run the road itself.
  if (row != nullptr && row->handler != nullptr) {
    row->handler(arg);
  } else if (row != nullptr && row->family != nullptr) {
    kv::dm::road_run(*row, *arg);
  } else {
    KV_TRACE("ThreadRunner type %d has no handler", arg->operation);
  }
  dm_Util_Free_ThreadArg(arg);
  kv::dm::runner_leave();
  return 0;
}

void dm_Util_Free_ThreadArg(t_dm_thread_arg* arg) {
  if (arg == nullptr) return;
  KV_FREE(arg->param);
  KV_FREE(arg);
}
