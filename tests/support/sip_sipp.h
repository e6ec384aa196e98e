// Runs Debian's sipp for one scenario in a scratch directory, its output kept.
#pragma once

#include <chrono>
#include <future>
#include <string>

namespace kv::test {

struct SippRun {
  int exit_code = -1;
  std::string output;  // sipp's screen and error log
};

// `arguments` are sipp's own (ports, -sf, -m ...), built by the test from numbers
// and fixed paths.
SippRun run_sipp(const std::string& arguments);

// True while some UDP socket is bound to 127.0.0.1:port or the wildcard address, read
// from the kernel's table so that asking never holds the port itself.
bool udp_port_bound(int port);

// Waits, at most `limit`, until sipp started as `run` holds UDP `port` (a loaded machine
// may start it slowly, and what is sent before is lost); false when sipp ended first.
template <class Run>
bool wait_until_bound(int port, const Run& run,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!udp_port_bound(port)) {
    if (run.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready ||
        std::chrono::steady_clock::now() >= until) {
      return false;
    }
  }
  return true;
}

}  // namespace kv::test
