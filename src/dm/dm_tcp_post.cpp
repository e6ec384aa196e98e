#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "dm/dm_core.h"
#include "dm/dm_frame.h"
#include "dm/dm_room_wire.h"
#include "dm/dm_transport.h"
#include "foundation/clock.h"
#include "foundation/net_io.h"
#include "foundation/platform_bearer.h"
#include "foundation/trace.h"

namespace {

using namespace std::chrono_literals;

constexpr int kAttempts = 3;
constexpr auto kRetryPause = 200ms;
constexpr auto kConnectLimit = 20s;
constexpr auto kFirstByteLimit = 20s;
// The server closes after its reply. A peer that goes quiet after sending is given as
// long again for each further chunk; then what has arrived is the reply, and the
// deciphering and parsing judge it.
constexpr auto kNextChunkLimit = 20s;
constexpr std::size_t kChunk = 256;

std::atomic<kv::dm::RoomReplyParser> g_room_parser{nullptr};

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// One name look-up, shared by the request thread that waits for it and the thread that
// runs it: a look-up that outlives the wait frees its own result.
struct Lookup {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  addrinfo* result = nullptr;
};

// The first IPv4 stream addresses of host:port, a name looked up within the connect
// limit (the system resolver has none of its own); nullptr when there are none in time.
// The look-up's thread is counted like a request thread, so a stop waits for it too.
addrinfo* resolve_within(const char* host, int port, std::chrono::nanoseconds nominal) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICHOST;
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, service.c_str(), &hints, &found) == 0) return found;
  hints.ai_flags = 0;
  auto lookup = std::make_shared<Lookup>();
  kv::dm::runner_enter();
  try {
    std::thread([lookup, name = std::string(host), service, hints] {
      addrinfo* result = nullptr;
      if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &result) != 0) result = nullptr;
      {
        const std::lock_guard hold(lookup->lock);
        if (lookup->abandoned && result != nullptr) freeaddrinfo(result);
        if (!lookup->abandoned) lookup->result = result;
        lookup->done = true;
      }
      lookup->finished.notify_all();
      kv::dm::runner_leave();
    }).detach();
  } catch (const std::system_error&) {
    kv::dm::runner_leave();
    return nullptr;
  }
  std::unique_lock hold(lookup->lock);
  if (!kv::clock::wait_for(lookup->finished, hold, nominal, [&] { return lookup->done; })) {
    lookup->abandoned = true;
    KV_TRACE("tcp_exchange: no address for %s within the limit", host);
    return nullptr;
  }
  return lookup->result;
}

int new_socket() {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd >= 0) return fd;
    kv::clock::sleep_for(kRetryPause);
  }
  return -1;
}

// A fresh socket for every attempt: a socket whose connect failed is not reused.
int connect_to(const addrinfo& address) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int fd = new_socket();
    if (fd < 0) return -1;
    platform_socket_hook(fd);
    if (kv::net::connect_within(fd, address.ai_addr, address.ai_addrlen, kConnectLimit)) return fd;
    ::close(fd);
    if (attempt + 1 < kAttempts) kv::clock::sleep_for(kRetryPause);
  }
  return -1;
}

std::optional<std::vector<std::uint8_t>> receive_all(int fd, const kv::dm::TcpLimits& limits) {
  std::vector<std::uint8_t> reply;
  auto limit = std::chrono::nanoseconds(limits.first_byte);
  for (;;) {
    if (kv::net::wait_for(fd, POLLIN, limit) != 1) {
      if (reply.empty()) return std::nullopt;
      KV_TRACE("receive_all: no close after %zu bytes; taking them", reply.size());
      break;
    }
    std::uint8_t chunk[kChunk];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) break;
    if (reply.size() + static_cast<std::size_t>(n) > limits.max_reply) {
      KV_TRACE("receive_all: reply above %zu bytes", limits.max_reply);
      return std::nullopt;
    }
    reply.insert(reply.end(), chunk, chunk + n);
    limit = limits.next_chunk;
  }
  if (reply.empty()) return std::nullopt;
  return reply;
}

bool is_room_query(std::string_view code) {
  return code == "6002" || code == "6004" || code == "6008";
}

std::vector<std::uint8_t> room_packet(std::string_view code, std::string_view id) {
  namespace rw = kv::dm::room_wire;
  std::vector<std::uint8_t> packet(rw::kQuery.size, 0);
  kv::wire::Writer writer(packet);
  writer.text(rw::kQuery.field("code"), code.substr(0, 4));
  writer.text(rw::kQuery.field("id"), id);
  return packet;
}

}  // namespace

namespace kv::dm {

void set_room_reply_parser(RoomReplyParser parser) { g_room_parser.store(parser); }

std::optional<std::vector<std::uint8_t>> tcp_exchange(const char* host, int port,
                                                      std::span<const std::uint8_t> packet) {
  return tcp_exchange(host, port, packet,
                      TcpLimits{kFirstByteLimit, kNextChunkLimit, kMaxReplyBytes, true});
}

std::optional<std::vector<std::uint8_t>> tcp_exchange(const char* host, int port,
                                                      std::span<const std::uint8_t> packet,
                                                      const TcpLimits& limits) {
  if (limits.needs_running && dm_is_running() == 0) return std::nullopt;
  if (host == nullptr || host[0] == '\0') return std::nullopt;
  addrinfo* found = resolve_within(host, port, kConnectLimit);
  if (found == nullptr) {
    KV_TRACE("tcp_exchange: cannot resolve %s", host);
    return std::nullopt;
  }
  const std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);
  const kv::net::UniqueFd socket(connect_to(*addresses));
  if (!socket) {
    KV_TRACE("tcp_exchange: no connection to %s:%d", host, port);
    return std::nullopt;
  }
  if (!kv::net::send_all(socket.get(), packet, kNextChunkLimit)) return std::nullopt;
  return receive_all(socket.get(), limits);
}

}  // namespace kv::dm

void dm_DmTcpPost(const char* code, const char* document, char** reply, int* status,
                  t_dm_error_code* error, const char* host, int port, const char* room_id,
                  int* count) {
  if (error == nullptr) return;
  error->code = 1;
  error->text = nullptr;
  if (code == nullptr || reply == nullptr || status == nullptr) return;
  const std::string_view code_text(code);
  std::vector<std::uint8_t> packet;
  if (is_room_query(code_text)) {
    const std::string vexoid = kv::dm::account().vexoid;
    const char* id = code_text == "6004" ? vexoid.c_str() : room_id;
    if (id == nullptr || id[0] == '\0') return;
    packet = room_packet(code_text, id);
  } else {
    if (document == nullptr) return;
    auto frame = kv::dm::build_frame(code_text, document);
    if (!frame) {
      error->code = 0;
      return;
    }
    packet = std::move(*frame);
  }
  const auto received = kv::dm::tcp_exchange(host, port, packet);
  if (!received) return;
  error->code = 0;
  if (is_room_query(code_text)) {
    const kv::dm::RoomReplyParser parser = g_room_parser.load();
    const int entries =
        parser != nullptr
            ? parser(received->data(), static_cast<int>(received->size()), status, reply)
            : 0;
    if (count != nullptr) *count = entries;
    return;
  }
  kv::dm::decode_reply(*received, status, reply);
}
