#include "sip/stack/sip_stack.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/trace.h"
#include "foundation/utf8_cut.h"
#include "sip/stack/stack_internal.h"
#include "sip/stack/turn_wait.h"

namespace kv::sipstack {
namespace {

// Settings read by builders that already hold the stack lock, and written by
// other threads: a leaf lock of their own.
std::mutex g_settings_lock;
std::mutex g_credentials_lock;
std::vector<Credential> g_credentials;
t_sip_credentials g_credential_block{};

constexpr long kMaxWaitSec = 10;

std::chrono::nanoseconds nominal_of(timeval real) {
  // The transaction layer counts real time; the wait rule counts nominal time.
  if (real.tv_sec < 0) real = {0, 0};
  if (real.tv_sec > kMaxWaitSec) real = {kMaxWaitSec, 0};
  const auto ns = std::chrono::seconds(real.tv_sec) + std::chrono::microseconds(real.tv_usec);
  return ns * static_cast<long>(kv::clock::time_scale());
}

int poll_timeout_ms(timeval next_timer_real) {
  const std::chrono::nanoseconds nominal = nominal_of(next_timer_real);
  timeval nominal_tv{};
  nominal_tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(nominal).count();
  nominal_tv.tv_usec = static_cast<suseconds_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(nominal).count() % 1000000);
  const timeval wait = turn_wait(nominal_tv);
  const auto real = kv::clock::scaled(std::chrono::seconds(wait.tv_sec) +
                                      std::chrono::microseconds(wait.tv_usec));
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(real).count();
  return ms < 1 ? 1 : static_cast<int>(ms);
}

void drain_wake(int fd) {
  std::uint64_t value = 0;
  while (read(fd, &value, sizeof value) > 0) {
  }
}

void worker_main() {
  Stack& s = stack();
  while (!s.stop.load()) {
    const bool ended = eXosip_execute() == -2000;
    s.turn_done.notify_all();
    if (ended) break;
  }
  {
    // A waiter reading `running` under the lock cannot miss the change.
    const std::lock_guard lock(s.lock);
    s.running.store(false);
  }
  s.turn_done.notify_all();
}

// The keep-alive step of a turn: 0, or the transport's failure when a due
// keep-alive could not be sent.
int _eXosip_keep_alive() {
  Stack& s = stack();
  const int interval_ms = settings_keepalive_ms();
  int result = 0;
  if (interval_ms <= 0) return result;
  const auto now = kv::clock::mono_now();
  const auto interval = kv::clock::scaled(std::chrono::milliseconds(interval_ms));
  const std::lock_guard lock(s.lock);
  if (!s.keepalive_due.has_value()) {
    s.keepalive_due = now + interval;
  } else if (now >= *s.keepalive_due) {
    s.keepalive_due = now + interval;
    result = udp_tl_keepalive(s);
  }
  return result;
}

}  // namespace

Stack::~Stack() {
  if (worker.joinable()) {
    // Nothing above the stack may run any more: it may be gone already.
    after_turn.store(nullptr);
    keepalive_failed.store(nullptr);
    read_error_cb.store(nullptr);
    stop.store(true);
    wake(*this);
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();  // the exit came from the stack thread itself, which ends on return
    } else {
      worker.join();
    }
  }
}

Stack& stack() {
  static Stack instance;
  return instance;
}

void wake(Stack& s) {
  if (s.wake_fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(s.wake_fd, &one, sizeof one);
  }
}

bool wait_for_turns(std::chrono::milliseconds limit, const std::function<bool(Stack&)>& done) {
  Stack& s = stack();
  std::unique_lock lock(s.lock);
  return s.turn_done.wait_for(lock, limit, [&] { return done(s); });
}

int scaled_ms(int nominal_ms) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      kv::clock::scaled(std::chrono::milliseconds(nominal_ms)))
                      .count();
  return ms < 1 ? 1 : static_cast<int>(ms);
}

}  // namespace kv::sipstack

using kv::sipstack::Stack;
using kv::sipstack::stack;

int eXosip_init() {
  Stack& s = stack();
  const std::lock_guard lock(s.lock);
  int result = -1;
  if (!s.initialised) {
    s.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.wake_fd >= 0 && kv::sipstack::transactions_init(s) == 0) {
      s.initialised = true;
      s.stop.store(false);
      s.keepalive_ms = kv::sipstack::kKeepAliveMs;
      s.use_rport = true;
      s.no_101 = false;
      s.unanswered_cap.store(kv::sipstack::kUnansweredCap);
      s.keepalive_due.reset();
      s.keep_alives_received = 0;
      s.turns = 0;
      s.request_transport = SIP_TRANSPORT_UDP;
      result = 0;
    } else if (s.wake_fd >= 0) {
      close(s.wake_fd);
      s.wake_fd = -1;
    }
  }
  return result;
}

bool eXosip_on_stack_thread() {
  const Stack& s = stack();
  return s.worker.joinable() && s.worker.get_id() == std::this_thread::get_id();
}

void eXosip_quit() {
  Stack& s = stack();
  if (eXosip_on_stack_thread()) {
    // The worker cannot join itself; a stop belongs to the thread that started it.
    KV_TRACE("eXosip_quit: refused on the stack thread");
    return;
  }
  s.stop.store(true);
  kv::sipstack::wake(s);
  if (s.worker.joinable()) s.worker.join();
  s.hops.stop();
  const std::lock_guard lock(s.lock);
  if (s.udp_fd >= 0) close(s.udp_fd);
  if (s.tcp_fd >= 0) close(s.tcp_fd);
  s.udp_fd = s.tcp_fd = -1;
  kv::sipstack::tcp_close_all(s);
  if (s.initialised) kv::sipstack::transactions_release(s);
  kv::sipstack::registrations_clear(s);
  kv::sipstack::calls_clear(s);
  kv::sipstack::subscriptions_clear(s);
  eXosip_publish_remove_all();
  s.retransmissions.clear();
  s.events.clear();
  if (s.wake_fd >= 0) close(s.wake_fd);
  s.wake_fd = -1;
  s.initialised = false;
  s.running.store(false);
  s.keepalive_due.reset();
  {
    const std::lock_guard settings(kv::sipstack::g_settings_lock);
    s.via_ip.clear();
    s.user_agent.clear();
  }
  eXosip_clear_authentication_info();
}

bool eXosip_running() { return stack().running.load(); }

int eXosip_set_socket(int transport, int socket_fd, int port) {
  Stack& s = stack();
  int result = -1;
  if (socket_fd >= 0 && (transport == SIP_TRANSPORT_UDP || transport == SIP_TRANSPORT_TCP)) {
    const std::lock_guard lock(s.lock);
    if (s.initialised) {
      (transport == SIP_TRANSPORT_UDP ? s.udp_fd : s.tcp_fd) = socket_fd;
      s.request_transport = transport;
      s.port = port;
      if (!s.worker.joinable()) {
        s.running.store(true);
        s.worker = std::thread(kv::sipstack::worker_main);
      }
      kv::sipstack::wake(s);
      result = 0;
    }
  }
  return result;
}

void eXosip_lock() { stack().lock.lock(); }
void eXosip_unlock() { stack().lock.unlock(); }

int eXosip_execute() {
  Stack& s = stack();
  timeval next{};
  std::vector<pollfd> fds;
  int udp_fd = -1;
  {
    const std::lock_guard lock(s.lock);
    if (s.osip == nullptr) return -2000;
    next = kv::sipstack::transactions_next(s);
    const timeval resend = kv::sipstack::retransmissions_next(s);
    if (resend.tv_sec < next.tv_sec ||
        (resend.tv_sec == next.tv_sec && resend.tv_usec < next.tv_usec))
      next = resend;
    udp_fd = s.udp_fd;
    fds.push_back({s.wake_fd, POLLIN, 0});
    if (s.udp_fd >= 0) fds.push_back({s.udp_fd, POLLIN, 0});
    if (s.tcp_fd >= 0) fds.push_back({s.tcp_fd, POLLIN, 0});
    for (const auto& slot : s.tcp_slots)
      if (slot.socket > 0) fds.push_back({slot.socket, POLLIN, 0});
  }

  // The pump hands on one event per turn: while more wait, the next turn comes at once.
  const bool pumping = s.after_turn.load() != nullptr && s.events.count() > 0;
  const int ready = poll(fds.data(), fds.size(), pumping ? 0 : kv::sipstack::poll_timeout_ms(next));
  // A transport socket that is no longer open fails the wait as surely as poll itself.
  bool dead_socket = false;
  for (const pollfd& p : fds) {
    if ((p.revents & POLLNVAL) == 0) continue;
    const std::lock_guard lock(s.lock);
    // Not ours to close any more: forget it so that quit leaves the number alone.
    if (p.fd == s.udp_fd || p.fd == s.tcp_fd || p.fd == s.wake_fd) dead_socket = true;
    if (p.fd == s.udp_fd) s.udp_fd = -1;
    if (p.fd == s.tcp_fd) s.tcp_fd = -1;
  }
  if ((ready < 0 && errno != EINTR) || dead_socket) {
    KV_TRACE("eXosip_execute: socket wait failed (%d)", errno);
    const t_sip_read_error_cb cb = s.read_error_cb.load();
    if (cb != nullptr) cb();
    return -2000;
  }
  std::vector<int> readable;
  bool udp_ready = false;
  for (const pollfd& p : fds) {
    if ((p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
    if (p.fd == s.wake_fd) {
      kv::sipstack::drain_wake(p.fd);
    } else if (p.fd == udp_fd) {
      udp_ready = true;
    } else {
      readable.push_back(p.fd);
    }
  }
  {
    const std::lock_guard lock(s.lock);
    // What arrived together is taken together, up to a bound that keeps the
    // timers served under a flood.
    for (int i = 0; udp_ready && i < kv::sipstack::kUdpReadsPerTurn; ++i)
      udp_ready = kv::sipstack::udp_tl_read_message(s);
    if (!readable.empty()) kv::sipstack::tcp_tl_read_message(s, readable);
    kv::sipstack::tcp_close_idle(s);
    kv::sipstack::transactions_run(s);
    kv::sipstack::retransmissions_run(s);
    ++s.turns;
  }
  const t_sip_turn_hook after = s.after_turn.load();
  if (after != nullptr) after();
  if (kv::sipstack::_eXosip_keep_alive() != 0) {
    const t_sip_turn_hook failed = s.keepalive_failed.load();
    if (failed != nullptr) failed();
  }
  return 0;
}

void eXosip_set_turn_hooks(t_sip_turn_hook after_turn, t_sip_turn_hook keepalive_failed) {
  stack().after_turn.store(after_turn);
  stack().keepalive_failed.store(keepalive_failed);
}

void eXosip_set_read_error_callback(t_sip_read_error_cb cb) { stack().read_error_cb.store(cb); }

int eXosip_set_option(int option, const void* value) {
  Stack& s = stack();
  int result = 0;
  if (value == nullptr) return -1;
  const std::lock_guard settings(kv::sipstack::g_settings_lock);
  switch (option) {
    case SIP_OPT_KEEP_ALIVE:
      s.keepalive_ms = *static_cast<const int*>(value);
      break;
    case SIP_OPT_USE_RPORT:
      s.use_rport = *static_cast<const int*>(value) != 0;
      break;
    case SIP_OPT_IPV4_FOR_VIA:
      s.via_ip = static_cast<const char*>(value);
      break;
    case SIP_OPT_NO_101_ANSWERS:
      s.no_101 = *static_cast<const int*>(value) != 0;
      break;
    case SIP_OPT_UNANSWERED_CAP:
      s.unanswered_cap.store(*static_cast<const int*>(value));
      break;
    default:
      result = -1;
      break;
  }
  return result;
}

void eXosip_set_user_agent(const char* user_agent) {
  const std::lock_guard settings(kv::sipstack::g_settings_lock);
  stack().user_agent = user_agent != nullptr ? user_agent : "";
}

int eXosip_clear_authentication_info() {
  const std::lock_guard lock(kv::sipstack::g_credentials_lock);
  kv::sipstack::g_credentials.clear();
  return 0;
}

int eXosip_add_authentication_info(const char* username, const char* userid, const char* passwd,
                                   const char* ha1, const char* realm) {
  int result = -1;
  if (username != nullptr && *username != '\0' && userid != nullptr && *userid != '\0' &&
      ((passwd != nullptr && *passwd != '\0') || (ha1 != nullptr && *ha1 != '\0'))) {
    const std::lock_guard lock(kv::sipstack::g_credentials_lock);
    kv::sipstack::g_credentials.push_back(
        {username, userid, passwd != nullptr ? passwd : "", realm != nullptr ? realm : ""});
    result = 0;
  }
  return result;
}

t_sip_credentials* eXosip_register_get_credentials() { return &kv::sipstack::g_credential_block; }

int eXosip_guess_ip_for_via(int /*family*/, char* address, int size) {
  if (address == nullptr || size <= 0) return -1;
  const std::lock_guard settings(kv::sipstack::g_settings_lock);
  kv::utf8_copy(address, static_cast<std::size_t>(size), stack().via_ip);
  return 0;
}

eXosip_event_t* eXosip_event_get() { return stack().events.pop(); }
eXosip_event_t* eXosip_event_wait(int timeout_ms) { return stack().events.wait(timeout_ms); }
void eXosip_event_free(eXosip_event_t* event) { kv::sipstack::event_free(event); }
int eXosip_event_count() { return stack().events.count(); }

void eXosip_automatic_action() {
  Stack& s = stack();
  for (kv::sipstack::Registration& reg : s.registrations)
    kv::sipstack::registration_automatic(s, reg);
  kv::sipstack::calls_automatic(s);
  kv::sipstack::publications_automatic(s);
  kv::sipstack::subscriptions_automatic(s);
}

namespace kv::sipstack {

bool credential_for(std::string_view realm, Credential& out) {
  const std::lock_guard lock(g_credentials_lock);
  for (const Credential& c : g_credentials) {
    if (c.realm.empty() || c.realm == realm) {
      out = c;
      return true;
    }
  }
  return false;
}

std::string settings_via_ip() {
  const std::lock_guard settings(g_settings_lock);
  return stack().via_ip;
}

std::string settings_user_agent() {
  const std::lock_guard settings(g_settings_lock);
  return stack().user_agent;
}

bool settings_use_rport() {
  const std::lock_guard settings(g_settings_lock);
  return stack().use_rport;
}

bool settings_no_101() {
  const std::lock_guard settings(g_settings_lock);
  return stack().no_101;
}

int settings_keepalive_ms() {
  const std::lock_guard settings(g_settings_lock);
  return stack().keepalive_ms;
}

}  // namespace kv::sipstack
