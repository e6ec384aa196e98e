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

}  // namespace kv::test
