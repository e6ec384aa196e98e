// The facade's module state in one place: the settings record the user interface
// writes, the flags every facade handler reads, the SIP records built from them and
// the counters of login and sessions. Plain values sit under the one facade lock,
// which is held only to read or write them, never across a call into a lower layer
// or a dispatch: those layers call back in on their own threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "dm/dm_types.h"
#include "kestrivox/service_engine.h"
#include "sip/poc_configuration.h"

namespace kv::engine {

// The defaults that tests move to free ports and a temporary folder.
struct EngineSettings {
  std::uint16_t sip_port = 6096;
  std::uint16_t rtp_port = 9002;
  std::uint16_t tbcp_port = 9003;
  int chat_port_first = 9010;
  // Host (and port) of the log-upload address "http://<log_host>/upload/ulog".
  std::string log_host = "log.kestrivox.net";
  long ulog_threshold = 100;
  std::string trace_folder = ".";
};
EngineSettings engine_settings();
void set_engine_settings(const EngineSettings& settings);

inline constexpr int kSipCountdownStart = 10;
inline constexpr int kSessionCodeSize = 21;  // 20 characters and the terminator

struct FacadeState {
  // Each life-cycle call runs alone; a second caller waits on `changed`.
  bool engine_busy = false;
  bool dm_busy = false;
  t_poc_configuration sip_config{};
  t_poc_server_cfg sip_server{};  // what the last server configuration gave
  t_poc_user_cfg sip_user{};      // what the account results changed since
  char user_agent[32]{};
  char session_codes[2][kSessionCodeSize]{};
  char one_to_one_code[kSessionCodeSize]{};
  t_dm_callbacks dm_handlers{};
  int contact_search_total = 0;
  // The version given to the last contact-list request ("0" for none), asked again
  // after a phone-book sync.
  char contact_version[16]{};
  int sip_countdown = kSipCountdownStart;
  int next_chat_port = 9010;
};

// The facade lock and what it guards.
std::mutex& facade_lock();
std::condition_variable& facade_changed();
FacadeState& facade_state();  // only under facade_lock()

// Word-sized flags read on every thread.
extern std::atomic<int> g_engine_started;
extern std::atomic<int> g_dm_started;
extern std::atomic<int> g_logged_in;

// The settings record as the user interface writes it, unlocked.
t_ui_poc_setting& settings_record();
// A settings text read no further than its field: the user interface writes the
// record raw and may leave a field unterminated.
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string(field, n);
}

}  // namespace kv::engine
