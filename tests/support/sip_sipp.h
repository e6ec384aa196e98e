// Runs Debian's sipp for one scenario in a scratch directory, its output kept.
#pragma once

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

}  // namespace kv::test
