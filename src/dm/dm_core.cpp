#include "dm/dm_core.h"

#include <libxml/parser.h>
#include <libxml/xmlmemory.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dm/dm_http.h"
#include "dm/dm_resource_updown.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_userinfo.h"
#include "foundation/clock.h"
#include "foundation/md5_hex.h"
#include "foundation/trace.h"
#include "foundation/utf8_cut.h"

namespace {

struct AccountFields {
  char gVexoID[32];
  char gPassword[32];
  char gPasswordMd5[128];
  char xdm_center_ip[32];
  int xdm_center_port;
};

// Never destroyed: request threads are detached and may still finish while the
// process exits.
struct State {
  std::mutex lock;
  AccountFields account{};
  t_dm_callbacks gDmCallbacks{};
  std::mutex runner_lock;
  std::condition_variable runner_done;
  int threadRunnerCount = 0;  // counted from submission, so a stop never misses one
};
State& state() {
  static State* s = new State();
  return *s;
}

std::atomic<int> g_running{1};
std::atomic<int> g_started{0};
std::once_flag g_xml_once;

char* xml_strdup(const char* text) {
  return reinterpret_cast<char*>(xmlStrdup(reinterpret_cast<const xmlChar*>(text)));
}

void init_xml_once() {
  // Once per process: both calls change libxml2's globals, which other threads may
  // be using by the time a later dm_init runs.
  std::call_once(g_xml_once, [] {
    xmlMemSetup(std::free, std::malloc, std::realloc, xml_strdup);
    xmlInitParser();
  });
}

// Also at load, on the loading thread: a request submitted before any dm_init builds
// its document on a worker thread, and libxml2's lazy first initialisation is not safe
// from two threads at once (one of its global mutexes is made twice and one leaks).
[[maybe_unused]] const bool g_xml_ready_at_load = (init_xml_once(), true);

}  // namespace

void dm_init(const char* centre_host, int centre_port) {
  init_xml_once();
  {
    State& s = state();
    const std::lock_guard lock(s.lock);
    s.gDmCallbacks = {};
    // The password digest stays: the resource transfers still send it.
    std::memset(s.account.gVexoID, 0, sizeof s.account.gVexoID);
    std::memset(s.account.gPassword, 0, sizeof s.account.gPassword);
    kv::utf8_copy(s.account.xdm_center_ip, centre_host);
    s.account.xdm_center_port = centre_port;
  }
  kv::dm::server_cfg_forget_on_init();
  dm_UserInfo_TagsCacheInit();
  // Emptied in place: a worker may still be popping from them.
  dm_http_init();
  dm_resource_init();
  g_running.store(1);
  KV_TRACE("dm_init centre %s:%d", centre_host != nullptr ? centre_host : "", centre_port);
}

void dm_stop() {
  g_running.store(0);
  dm_http_stop();
  dm_resource_stop();
  kv::dm::image_worker_join();
  kv::dm::resource_worker_join();
  State& s = state();
  std::unique_lock lock(s.runner_lock);
  for (int step = 0; step < 5 && s.threadRunnerCount > 0; ++step) {
    kv::clock::wait_for(s.runner_done, lock, std::chrono::seconds(1),
                        [&] { return s.threadRunnerCount == 0; });
  }
  KV_TRACE("dm_stop with %d request threads still running", s.threadRunnerCount);
  lock.unlock();
  dm_UserInfo_TagsCacheFree();
}

void dm_set_started() { g_started.store(1); }
void dm_clear_started() { g_started.store(0); }
int dm_is_started() { return g_started.load(); }
int dm_is_running() { return g_running.load(); }

void dm_register_callbacks(t_dm_callbacks callbacks) {
  State& s = state();
  const std::lock_guard lock(s.lock);
  s.gDmCallbacks = callbacks;
}

void dm_set_account(const char* vexoid, const char* password) {
  State& s = state();
  const std::lock_guard lock(s.lock);
  kv::utf8_copy(s.account.gVexoID, vexoid);
  kv::utf8_copy(s.account.gPassword, password);
  kv::utf8_copy(s.account.gPasswordMd5, kv::md5_hex(s.account.gPassword));
}

namespace kv::dm {

Account account() {
  State& s = state();
  const std::lock_guard lock(s.lock);
  return {s.account.gVexoID, s.account.gPassword, s.account.gPasswordMd5};
}

Centre centre() {
  State& s = state();
  const std::lock_guard lock(s.lock);
  return {s.account.xdm_center_ip, s.account.xdm_center_port};
}

t_dm_callbacks callbacks() {
  State& s = state();
  const std::lock_guard lock(s.lock);
  return s.gDmCallbacks;
}

void runner_enter() {
  State& s = state();
  const std::lock_guard lock(s.runner_lock);
  ++s.threadRunnerCount;
}

void runner_leave() {
  State& s = state();
  const std::lock_guard lock(s.runner_lock);
  --s.threadRunnerCount;
  s.runner_done.notify_all();
}

int runner_count() {
  State& s = state();
  const std::lock_guard lock(s.runner_lock);
  return s.threadRunnerCount;
}

}  // namespace kv::dm

namespace kv::dm {

bool runners_wait_idle(std::chrono::milliseconds limit) {
  State& s = state();
  std::unique_lock lock(s.runner_lock);
  return s.runner_done.wait_for(lock, limit, [&] { return s.threadRunnerCount == 0; });
}

}  // namespace kv::dm
