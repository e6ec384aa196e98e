#include "support/media_speech.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kv::test {
namespace {

namespace fs = std::filesystem;

int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

bool speech_tools_present() {
  return run("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") == 0;
}

std::vector<std::int16_t> speech_8k(const std::string& sentence, double pad_seconds) {
  if (sentence.find('\'') != std::string::npos) return {};
  static std::atomic<int> serial{0};
  const fs::path dir = fs::temp_directory_path() /
                       ("kv-speech-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  const fs::path wav = dir / "speech.wav";
  const fs::path raw = dir / "speech.raw";
  const std::string pad = std::to_string(pad_seconds);
  std::vector<std::int16_t> pcm;
  if (run("espeak-ng -w " + wav.string() + " '" + sentence + "' 2>/dev/null") == 0 &&
      run("sox -D " + wav.string() + " -r 8000 -c 1 -b 16 -e signed-integer -t raw " +
          raw.string() + " pad " + pad + " " + pad) == 0) {
    pcm = read_pcm(raw.string());
  }
  fs::remove_all(dir, ignored);
  return pcm;
}

std::vector<std::int16_t> read_pcm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  std::vector<std::int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

}  // namespace kv::test
