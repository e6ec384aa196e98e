// Life cycle, flags, account and the registered result table of the data-management
// service. Shared state sits under locks; readers take copies.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "dm/dm_types.h"

// Starts (or restarts) the service with the data-management centre's address. Forgets
// the result table, the user id and password (not the digest) and the learned SIP and
// data-management servers.
void dm_init(const char* centre_host, int centre_port);
// Clears the running flag and waits at most five 1-second steps for request threads.
void dm_stop();
void dm_set_started();
void dm_clear_started();
int dm_is_started();
int dm_is_running();
// Keeps its own copy of all 68 slots.
void dm_register_callbacks(t_dm_callbacks callbacks);
// Stores the user id and password (cut to 31 bytes) and the password's MD5 in hex.
void dm_set_account(const char* vexoid, const char* password);

namespace kv::dm {

struct Account {
  std::string vexoid;
  std::string password;
  std::string password_md5;  // 32 lower-case hex digits
  bool known() const { return !vexoid.empty() && !password.empty(); }
};

struct Centre {
  std::string host;
  int port = 0;
};

Account account();
Centre centre();
t_dm_callbacks callbacks();

// Request threads: counted from submission until the thread has released everything.
void runner_enter();
void runner_leave();
int runner_count();
// Waits up to `limit` (real time) for every request thread to finish; true when none runs.
bool runners_wait_idle(std::chrono::milliseconds limit);

}  // namespace kv::dm
