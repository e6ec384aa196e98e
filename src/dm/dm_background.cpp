#include "dm/dm_background.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dm/dm_frame.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_transfer_worker.h"
#include "dm/dm_transport.h"
#include "dm/dm_xml.h"
#include "foundation/clock.h"
#include "foundation/trace.h"
#include "foundation/utf8_cut.h"

namespace {

using namespace std::chrono_literals;

constexpr int kConfigAttempts = 5;
constexpr auto kTurn = 30s;
constexpr auto kDefaultInterval = 60s;
constexpr std::size_t kHostBytes = 64;
constexpr std::size_t kUserBytes = 32;

// The keep-alive answers at once and closes; the limits only bound a peer that does not.
constexpr kv::dm::TcpLimits kKeepAliveLimits{10s, 10s, 4096, false};
// The configuration attempt runs while the service is stopped.
constexpr kv::dm::TcpLimits kConfigLimits{20s, 20s, kv::dm::kMaxReplyBytes, false};

struct Background {
  std::mutex lock;
  std::condition_variable wake;  // cuts a turn's sleep short only for background_join
  std::condition_variable ended;
  char host[kHostBytes] = {};
  int port = 0;
  char user_id[kUserBytes] = {};
  char learned_host[kHostBytes] = {};
  int learned_port = 0;
  t_dm_background_callback callback = nullptr;
  bool enabled = false;
  bool running = false;
  bool quit = false;
  kv::dm::WorkerThread thread;
};
Background& background() {
  static Background* b = new Background();
  return *b;
}

struct Snapshot {
  std::string host, user_id, learned_host;
  int port = 0, learned_port = 0;
  t_dm_background_callback callback = nullptr;
};
Snapshot snapshot() {
  Background& b = background();
  const std::lock_guard lock(b.lock);
  return {b.host, b.user_id, b.learned_host, b.port, b.learned_port, b.callback};
}

// Sleeps one turn; false when the poller is being joined.
bool sleep_turn() {
  Background& b = background();
  std::unique_lock lock(b.lock);
  return !kv::clock::wait_for(b.wake, lock, kTurn, [&] { return b.quit; });
}

bool enabled() {
  Background& b = background();
  const std::lock_guard lock(b.lock);
  return b.enabled && !b.quit;
}

}  // namespace

namespace kv::dm {

std::vector<std::uint8_t> keep_alive_request(const std::string& user_id) {
  std::vector<std::uint8_t> packet(kKeepAlive.size + user_id.size() + 1, 0);
  wire::Writer writer(packet);
  writer.digits(kKeepAlive.field("id_length"), static_cast<std::uint32_t>(user_id.size()));
  writer.text(kKeepAlive.field("code"), "0230");
  writer.tail(kKeepAlive.size,
              std::span(reinterpret_cast<const std::uint8_t*>(user_id.data()), user_id.size()));
  return writer.ok() ? packet : std::vector<std::uint8_t>{};
}

KeepAliveAnswer read_keep_alive_answer(std::span<const std::uint8_t> answer) {
  KeepAliveAnswer out;
  if (answer.size() < kKeepAliveAnswer.size) return out;
  wire::Reader reader(answer);
  out.interval = std::atoi(reader.text(kKeepAliveAnswer.field("interval")).c_str());
  const std::span<const std::uint8_t> tail = reader.tail(kKeepAliveAnswer.size);
  for (std::size_t i = 0; i < tail.size() && i < 3 && tail[i] != 0; ++i) {
    out.code.push_back(static_cast<char>(tail[i]));
  }
  if (!reader.ok()) return {};
  return out;
}

bool background_running() {
  Background& b = background();
  const std::lock_guard lock(b.lock);
  return b.running;
}

bool background_wait_end(std::chrono::milliseconds limit) {
  Background& b = background();
  std::unique_lock lock(b.lock);
  return b.ended.wait_for(lock, limit, [&] { return !b.running; });
}

void background_forget_server() {
  Background& b = background();
  const std::lock_guard lock(b.lock);
  b.learned_port = 0;
  b.learned_host[0] = '\0';
}

void background_join() {
  Background& b = background();
  {
    const std::lock_guard lock(b.lock);
    b.quit = true;
  }
  b.wake.notify_all();
  b.thread.join();
  const std::lock_guard lock(b.lock);
  b.quit = false;
}

}  // namespace kv::dm

void dm_background_start(const char* host, int port, const char* user_id,
                         t_dm_background_callback callback) {
  Background& b = background();
  {
    const std::lock_guard lock(b.lock);
    if (b.running || b.enabled) {
      b.enabled = true;
      return;
    }
    if (host == nullptr || port == 0) return;
    b.enabled = true;
    if (std::strcmp(host, b.host) != 0) b.learned_port = 0;
    kv::utf8_copy(b.host, host);
    kv::utf8_copy(b.user_id, user_id != nullptr ? user_id : "");
    b.port = port;
    b.callback = callback;
    // Set before the thread exists, so no second start slips in meanwhile.
    b.running = true;
  }
  if (!b.thread.start(dm_background_thread)) {
    const std::lock_guard lock(b.lock);
    b.running = false;
    b.ended.notify_all();
  }
}

void dm_background_stop() {
  Background& b = background();
  const std::lock_guard lock(b.lock);
  b.enabled = false;
}

bool dm_background_config_get() {
  const Snapshot s = snapshot();
  const std::string document = dm_Util_ServerCfgRequestXmlBuild(s.user_id.c_str());
  const auto frame = kv::dm::build_frame("0009", document);
  if (!frame) return false;
  const auto reply = kv::dm::tcp_exchange(s.host.c_str(), s.port, *frame, kConfigLimits);
  int status = 0;
  char* text = nullptr;
  if (!reply || !kv::dm::decode_reply(*reply, &status, &text)) return false;
  const kv::dm::XmlDoc doc = kv::dm::parse_reply(text);
  std::free(text);
  if (status != 200) return false;
  std::string host;
  int port = -1;
  kv::dm::for_each_element(kv::dm::response_root(doc.get()), [&](const xmlNode* element) {
    if (kv::dm::node_is(element, "dm_ip")) host = kv::dm::node_text(element);
    if (kv::dm::node_is(element, "dm_port")) port = kv::dm::node_number(element);
  });
  Background& b = background();
  const std::lock_guard lock(b.lock);
  if (!host.empty() || port >= 0) {
    if (!host.empty()) kv::utf8_copy(b.learned_host, host.c_str());
    if (port >= 0) b.learned_port = port;
  }
  return b.learned_port != 0;
}

bool dm_background_access(int* interval, char code[4]) {
  const Snapshot s = snapshot();
  const std::vector<std::uint8_t> request = kv::dm::keep_alive_request(s.user_id);
  if (request.empty()) return false;
  const auto answer =
      kv::dm::tcp_exchange(s.learned_host.c_str(), s.learned_port, request, kKeepAliveLimits);
  if (!answer) return false;
  const kv::dm::KeepAliveAnswer read = kv::dm::read_keep_alive_answer(*answer);
  *interval = read.interval;
  std::memset(code, 0, 4);
  std::memcpy(code, read.code.data(), read.code.size());
  return true;
}

void dm_background_thread() {
  auto due = kv::clock::mono_now();
  int attempts_left = kConfigAttempts;
  while (enabled()) {
    const Snapshot s = snapshot();
    if (s.learned_port != 0) {
      if (kv::clock::mono_now() >= due) {
        int interval = 0;
        char code[4] = {};
        const bool ok = dm_background_access(&interval, code);
        const auto wait = ok && interval > 0 ? std::chrono::seconds(interval) : kDefaultInterval;
        due = kv::clock::mono_now() + kv::clock::scaled(wait);
        if (ok && s.callback != nullptr) s.callback(code);
      }
    } else {
      if (attempts_left == 0) break;
      --attempts_left;
      if (!dm_background_config_get()) KV_TRACE("dm_background: no data-management port yet");
    }
    if (!sleep_turn()) break;
  }
  Background& b = background();
  const std::lock_guard lock(b.lock);
  b.running = false;
  b.ended.notify_all();
}
