// The enciphered body checked against the openssl command line: the CBC text inside
// a message, with its key header taken out, is plain AES-128-CBC with a zero IV.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "foundation/msg_codec.h"
#include "support/mc_cipher.h"
#include "support/openssl_enc.h"

namespace {

using kv::test::Bytes;

class OpensslCli : public ::testing::Test {
 protected:
  std::optional<Bytes> openssl(const std::string& mode, const Bytes& key, const Bytes& data) {
    return enc_.run(mode + " -aes-128-cbc -nopad", key, Bytes(16, 0), data);
  }

  kv::test::OpensslEnc enc_;
};

Bytes sample(std::size_t n) {
  std::mt19937 gen(static_cast<unsigned>(n) + 11);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

TEST_F(OpensslCli, EngineBodiesDecipherWithOpenssl) {
  const kv::MsgCodecSettings settings = kv::msg_codec_settings();
  for (const std::size_t n : {1, 15, 16, 17, 100, 120, 255, 1024}) {
    SCOPED_TRACE(n);
    const Bytes plain = sample(n);
    Bytes message(n + 64);
    int len = static_cast<int>(message.size());
    ASSERT_EQ(msg_codec_encrypt(message.data(), &len, plain.data(), static_cast<int>(n)), 0);
    message.resize(static_cast<std::size_t>(len));
    const auto parts = kv::test::mc_split(message, settings);
    ASSERT_TRUE(parts.has_value());
    Bytes padded = plain;
    padded.resize((n + 15) / 16 * 16, 0);
    EXPECT_EQ(openssl("-d", parts->key, parts->ciphertext), padded);
  }
}

TEST_F(OpensslCli, OpensslTextDeciphersInTheEngine) {
  const kv::MsgCodecSettings settings = kv::msg_codec_settings();
  for (const std::size_t blocks : {1, 2, 7, 64}) {
    SCOPED_TRACE(blocks);
    const Bytes plain = sample(blocks * 16);
    const std::uint8_t variable[8] = {0xde, 0xad, 0xbe, 0xef,
                                      0x01, 0x02, 0x03, static_cast<std::uint8_t>(blocks)};
    const kv::test::KeyHeader kh =
        kv::test::mc_key_header(settings, variable, static_cast<std::uint8_t>(blocks * 5));
    const auto cipher = openssl("-e", kh.key, plain);
    ASSERT_TRUE(cipher.has_value());
    const Bytes message = kv::test::mc_join(*cipher, kh.header);
    Bytes out(plain.size());
    int len = static_cast<int>(out.size());
    ASSERT_EQ(msg_codec_decrypt(out.data(), &len, message.data(), static_cast<int>(message.size())),
              0);
    EXPECT_EQ(out, plain);
  }
}

}  // namespace
