#include "support/media_speech.h"

#include "support/media_rtp_peer.h"

#include <unistd.h>

#include <algorithm>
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

// Mean square of each 160-sample frame.
std::vector<double> frame_energy(const std::vector<std::int16_t>& pcm) {
  std::vector<double> out;
  for (std::size_t at = 0; at + 160 <= pcm.size(); at += 160) {
    double sum = 0;
    for (std::size_t i = at; i < at + 160; ++i) sum += double(pcm[i]) * pcm[i];
    out.push_back(sum / 160);
  }
  return out;
}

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

std::vector<std::int16_t> ffmpeg_decode_amr(const std::vector<std::vector<std::uint8_t>>& frames,
                                            const std::string& dir) {
  const fs::path amr = fs::path(dir) / "frames.amr";
  const fs::path out = fs::path(dir) / "decoded.raw";
  if (!write_amr_file(amr.string(), frames)) return {};
  if (run("ffmpeg -hide_banner -loglevel error -y -c:a amrnb -i " + amr.string() +
          " -f s16le -ac 1 -ar 8000 " + out.string()) != 0) {
    return {};
  }
  return read_pcm(out.string());
}

SpeechMatch match_speech(const std::vector<std::int16_t>& spoken,
                         const std::vector<std::int16_t>& decoded) {
  const auto in = frame_energy(spoken);
  const auto got = frame_energy(decoded);
  double peak = 0;
  for (double e : in) peak = std::max(peak, e);
  SpeechMatch m;
  for (std::size_t i = 2; i + 2 < std::min(in.size(), got.size()); ++i) {
    if (in[i] > peak / 100) {
      ++m.loud;
      if (got[i] > peak / 1000) ++m.loud_matched;
    } else if (std::max({in[i - 2], in[i], in[i + 2]}) < peak / 100000) {
      ++m.quiet;
      if (got[i] < peak / 1000) ++m.quiet_matched;
    }
  }
  return m;
}

}  // namespace kv::test
