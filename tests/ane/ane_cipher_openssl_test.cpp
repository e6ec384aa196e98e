// The enciphering functions against the openssl command line, which pads the same way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ane/ane_cipher.h"
#include "support/mc_cipher.h"

namespace {

using kv::test::Bytes;
namespace fs = std::filesystem;

class OpensslEnc : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kv_ane_openssl_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Bytes openssl(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data) {
    const fs::path in = dir_ / "in.bin";
    const fs::path out = dir_ / "out.bin";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    const std::string command = std::string("openssl enc ") + (encrypt ? "-e" : "-d") +
                                " -aes-128-cbc -K " + kv::test::to_hex(key) + " -iv " +
                                kv::test::to_hex(iv) + " -in " + in.string() + " -out " +
                                out.string() + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream result(out, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(result), {});
  }

  fs::path dir_;
};

TEST_F(OpensslEnc, EveryLengthFrom0To100BothWays) {
  std::mt19937 gen(2024);
  auto random_bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
  };
  for (std::size_t n = 0; n <= 100; ++n) {
    SCOPED_TRACE(n);
    const Bytes key = random_bytes(16);
    const Bytes iv = random_bytes(16);
    const Bytes plain = random_bytes(n);
    const Bytes ours = encrypt_AES_CBC_128(plain, key, iv);
    ASSERT_EQ(ours, openssl(true, key, iv, plain));
    EXPECT_EQ(openssl(false, key, iv, ours), plain);
    EXPECT_EQ(decrypt_AES_CBC_128(ours, key, iv), plain);
  }
}

}  // namespace
