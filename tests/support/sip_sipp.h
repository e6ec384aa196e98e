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

}  // namespace kv::test
