#include "support/openssl_enc.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kv::test {
namespace fs = std::filesystem;

namespace {
std::atomic<int> g_serial{0};
}

OpensslEnc::OpensslEnc()
    : dir_(fs::temp_directory_path() / ("kv_openssl_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(g_serial.fetch_add(1)))) {
  fs::create_directories(dir_);
}

OpensslEnc::~OpensslEnc() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::optional<Bytes> OpensslEnc::run(const std::string& options, const Bytes& key, const Bytes& iv,
                                     const Bytes& data) {
  const fs::path in = dir_ / "in.bin";
  const fs::path out = dir_ / "out.bin";
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  fs::remove(out);
  const std::string command = "openssl enc " + options + " -K " + to_hex(key) + " -iv " +
                              to_hex(iv) + " -in " + in.string() + " -out " + out.string() +
                              " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::ifstream result(out, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(result), {});
}

}  // namespace kv::test
