// An ALSA configuration of the test's own, in a folder of its own: "kvplay" plays into
// out.raw over the null device and "kvcap" captures from in.raw, so no sound card is
// needed. ALSA reads it at its first use in the process.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kv::test {

inline std::filesystem::path install_alsa_test_config(const std::string& tag) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kv-" + tag + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream conf(dir / "asound.conf");
  conf << "pcm.kvplay { type file slave.pcm { type null } file \"" << (dir / "out.raw").string()
       << "\" format \"raw\" }\n"
       << "pcm.kvcap { type file slave.pcm { type null } file \"/dev/null\" infile \""
       << (dir / "in.raw").string() << "\" format \"raw\" }\n";
  conf.close();
  ::setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
  return dir;
}

}  // namespace kv::test
