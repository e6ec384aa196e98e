// The enciphering functions against the openssl command line, which pads the same way.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "ane/ane_cipher.h"
#include "support/mc_cipher.h"
#include "support/openssl_enc.h"

namespace {

using kv::test::Bytes;

class OpensslEnc : public ::testing::Test {
 protected:
  // An empty optional compares unequal to any Bytes, so a command that yields no output bytes
  // object fails the comparisons below instead of passing as an empty result.
  std::optional<Bytes> openssl(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data) {
    return enc_.run(std::string(encrypt ? "-e" : "-d") + " -aes-128-cbc", key, iv, data);
  }

  kv::test::OpensslEnc enc_;
};

TEST_F(OpensslEnc, EveryLengthFrom0To100BothWays) {
  // The fixed seed makes a failing length fail again with the same key, IV and data.
  std::mt19937 gen(2024);
  auto random_bytes = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
  };
  // The range crosses six block edges: 15 bytes pad to 16, while 16 bytes pad to 32.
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
