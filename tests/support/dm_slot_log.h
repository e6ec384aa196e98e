// What the data-management slots delivered, gathered for tests: each slot handler
// pushes a copy of its arguments; tests wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dm/dm_server_cfg.h"
#include "dm/dm_types.h"

namespace kv::test {

template <class Call>
class SlotLog {
 public:
  void push(Call call) {
    {
      const std::lock_guard lock(lock_);
      calls_.push_back(std::move(call));
    }
    arrived_.notify_all();
  }
  // Waits (at most `limit`, a guard against a hung test) for n calls.
  bool wait(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(lock_);
    return arrived_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> calls() const {
    const std::lock_guard lock(lock_);
    return calls_;
  }
  void clear() {
    const std::lock_guard lock(lock_);
    calls_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<Call> calls_;
};

// The error record as a slot saw it.
struct ErrorSeen {
  std::uint32_t reserved = 0;
  int code = 0;
  std::optional<std::string> text;
};

inline ErrorSeen seen(const t_dm_error_code& error) {
  ErrorSeen out{error.reserved, error.code, std::nullopt};
  if (error.text != nullptr) out.text = error.text;
  return out;
}

inline std::optional<std::string> text_or_null(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

struct ServerCfgCall {
  ErrorSeen error;
  bool has_record = false;
  std::optional<std::string> sip_ip, dm_ip, mdsc_ip, smscenter, dm_web;
  int sip_port = 0, dm_port = 0, mdsc_port = 0;
  int from_login = 0;
};

inline SlotLog<ServerCfgCall>& server_cfg_log() {
  static SlotLog<ServerCfgCall> log;
  return log;
}

// A slot-57 handler that records into server_cfg_log().
inline void record_server_cfg(t_dm_error_code error, t_dm_server_cfg* cfg, int from_login) {
  ServerCfgCall call;
  call.error = seen(error);
  call.from_login = from_login;
  if (cfg != nullptr) {
    call.has_record = true;
    call.sip_ip = text_or_null(cfg->sip_ip);
    call.dm_ip = text_or_null(cfg->dm_ip);
    call.mdsc_ip = text_or_null(cfg->mdsc_ip);
    call.smscenter = text_or_null(cfg->smscenter);
    call.dm_web = text_or_null(cfg->dm_web);
    call.sip_port = cfg->sip_port;
    call.dm_port = cfg->dm_port;
    call.mdsc_port = cfg->mdsc_port;
  }
  server_cfg_log().push(std::move(call));
}

}  // namespace kv::test
