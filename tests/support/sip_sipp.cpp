#include "support/sip_sipp.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/loopback.h"

namespace kv::test {

SippRun run_sipp(const std::string& arguments) {
  SippRun run;
  char pattern[] = "/tmp/kv-sipp-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return run;
  const std::filesystem::path dir = pattern;
  const std::string command = "cd " + dir.string() + " && /usr/bin/sipp -nostdin -trace_err " +
                              arguments + " > screen.log 2>&1 < /dev/null";
  const int status = std::system(command.c_str());
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    run.output += "--- " + entry.path().filename().string() + "\n" + text.str();
  }
  std::filesystem::remove_all(dir);
  return run;
}

bool udp_port_bound(int port) {
  constexpr unsigned kLoopback = 0x0100007F;  // 127.0.0.1 as the table prints it
  for (const KernelSocket& s : kernel_sockets("/proc/net/udp")) {
    if (static_cast<int>(s.local_port) == port && (s.local_ip == kLoopback || s.local_ip == 0)) {
      return true;
    }
  }
  return false;
}

}  // namespace kv::test
