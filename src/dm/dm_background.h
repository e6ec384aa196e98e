// The background keep-alive: while the engine and the service are stopped, one thread
// learns the data-management server from the configuration server ("0009") and then
// sends the user id in the plain exchange "0230" at the interval each answer sets,
// handing each answer's code to a callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/wire_buffer.h"

using t_dm_background_callback = void (*)(const char* code);

// Starts the poller unless it runs or is enabled (then only enables it); needs a host
// and a port other than 0.
void dm_background_start(const char* host, int port, const char* user_id,
                         t_dm_background_callback callback);
// Clears the enabled flag; the thread ends at its next turn.
void dm_background_stop();
void dm_background_thread();
// One configuration attempt; true when a data-management port was learned.
bool dm_background_config_get();
// One keep-alive exchange with the learned server; false when it failed.
bool dm_background_access(int* interval, char code[4]);

namespace kv::dm {

// The keep-alive request: "%08d" of the id's length, "0230", the id, then a NUL.
inline constexpr wire::Field kKeepAliveFields[] = {
    {"id_length", 0, 8, wire::Kind::digits},
    {"code", 8, 4, wire::Kind::text},
};
inline constexpr wire::Layout kKeepAlive{"background keep-alive", 12, kKeepAliveFields};
static_assert(kKeepAlive.valid());

// Its answer: bytes 0-11 unread, the interval in seconds as text, then up to three
// characters of code in the tail.
inline constexpr wire::Field kKeepAliveAnswerFields[] = {
    {"unread", 0, 12, wire::Kind::bytes},
    {"interval", 12, 4, wire::Kind::text},
};
inline constexpr wire::Layout kKeepAliveAnswer{"background keep-alive answer", 16,
                                               kKeepAliveAnswerFields};
static_assert(kKeepAliveAnswer.valid());

std::vector<std::uint8_t> keep_alive_request(const std::string& user_id);

struct KeepAliveAnswer {
  int interval = 0;
  std::string code;
};
// An answer of fewer than 16 bytes gives interval 0 and no code.
KeepAliveAnswer read_keep_alive_answer(std::span<const std::uint8_t> answer);

// Whether the poller thread runs; waits (at most `limit`) for it to end.
bool background_running();
bool background_wait_end(std::chrono::milliseconds limit);
// Forgets the learned address (tests).
void background_forget_server();
// Ends the thread now, cutting its sleep short, and joins it (engine exit and tests).
void background_join();

}  // namespace kv::dm
