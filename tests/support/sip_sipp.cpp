#include "support/sip_sipp.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // "  sl  local_address rem_address ...": the local address is hex "0100007F:5BA0".
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    if (!(fields >> slot >> local)) continue;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    const std::string address = local.substr(0, colon);
    if (address != "0100007F" && address != "00000000") continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
  }
  return false;
}

}  // namespace kv::test
