#include "dm/dm_contact_notify.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "dm/dm_core.h"
#include "dm/dm_family.h"
#include "dm/dm_road.h"
#include "dm/dm_userinfo.h"
#include "foundation/clock.h"
#include "foundation/mem.h"
#include "foundation/trace.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kTurn = 30s;

struct Notify {
  std::mutex control;  // orders starts and stops, and owns `thread`
  std::thread thread;
  std::mutex lock;  // the state the poller reads
  std::condition_variable wake;
  bool enabled = false;
  bool ask = false;  // a start while running: ask again now
  bool running = false;
  std::atomic<std::thread::id> poller{};
};
Notify& notify() {
  static Notify* n = new Notify();
  return *n;
}

bool on_poller() { return notify().poller.load() == std::this_thread::get_id(); }

}  // namespace

namespace kv::dm {

bool contact_notify_running() {
  Notify& n = notify();
  const std::lock_guard lock(n.lock);
  return n.running;
}

}  // namespace kv::dm

int dm_start_contact_notify_service() {
  Notify& n = notify();
  if (on_poller()) {
    const std::lock_guard lock(n.lock);
    n.enabled = true;
    n.ask = true;
    return 0;
  }
  const std::lock_guard control(n.control);
  {
    const std::lock_guard lock(n.lock);
    n.enabled = true;
    if (n.running) {
      n.ask = true;
      n.wake.notify_all();
      return 0;
    }
  }
  // A poller that ended by itself is joined before the next one starts.
  if (n.thread.joinable()) n.thread.join();
  {
    const std::lock_guard lock(n.lock);
    n.running = true;
  }
  try {
    n.thread = std::thread(dm_contact_notify_thread);
  } catch (const std::system_error& e) {
    KV_TRACE("dm_start_contact_notify_service: no thread (%s)", e.what());
    const std::lock_guard lock(n.lock);
    n.running = false;
  }
  return 0;
}

void dm_stop_contact_notify_service() {
  Notify& n = notify();
  if (on_poller()) {
    const std::lock_guard lock(n.lock);
    n.enabled = false;
    return;
  }
  const std::lock_guard control(n.control);
  {
    const std::lock_guard lock(n.lock);
    n.enabled = false;
    n.ask = false;
  }
  n.wake.notify_all();
  if (n.thread.joinable()) n.thread.join();
}

char* contact_notify_service_get_user_phone_number() {
  using namespace kv::dm;
  const Account a = account();
  if (!a.known()) return nullptr;
  t_dm_userinfo user{};
  user.vexoid = const_cast<char*>(a.vexoid.c_str());
  user.password = const_cast<char*>(a.password.c_str());
  const std::string document = dm_Util_UserInfoRequestXmlBuild(DM_OT_Contact_Notify, &user);
  if (document.empty()) return nullptr;
  Outcome out;
  road_exchange(*request_type(DM_OT_Contact_Notify), document.c_str(), out);
  std::string number;
  for_each_element(out.response(), [&](const xmlNode* element) {
    if (node_is(element, "info_phoneid")) number = node_text(element);
  });
  return number.empty() ? nullptr : text_dup(number.c_str());
}

void dm_contact_notify_thread() {
  Notify& n = notify();
  n.poller.store(std::this_thread::get_id());
  for (;;) {
    {
      const std::lock_guard lock(n.lock);
      // Deciding to end and saying so happen together, so a start never counts on a
      // poller that is already leaving.
      if (!n.enabled) {
        n.running = false;
        break;
      }
      n.ask = false;
    }
    char* number = contact_notify_service_get_user_phone_number();
    if (number != nullptr) {
      KV_FREE(number);
      {
        const std::lock_guard lock(n.lock);
        n.enabled = false;
      }
      if (auto slot = kv::dm::callbacks().On_ContactNotify) slot();
      continue;
    }
    std::unique_lock lock(n.lock);
    kv::clock::wait_for(n.wake, lock, kTurn, [&] { return !n.enabled || n.ask; });
  }
  n.poller.store(std::thread::id{});
}
