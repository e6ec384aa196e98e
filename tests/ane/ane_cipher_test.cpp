// The enciphering functions through the runtime interface, with the padding rules and
// the malformed inputs that must end in null.
#include "ane/ane_cipher.h"

#include <gtest/gtest.h>

#include "ane/ane_mappings.h"
#include "platform/fre/fre_host.h"
#include "support/mc_cipher.h"

namespace {

using kv::test::Bytes;
using kv::test::from_hex;

const Bytes kNistKey = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kNistIv = from_hex("000102030405060708090a0b0c0d0e0f");
const Bytes kNistPlain = from_hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kNistCipher = from_hex(
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");

// The cases reach the cipher two ways: the Bytes functions directly, for vectors and padding, and
// call(), which wraps the arguments as runtime objects as a script call would and shows a null
// result as nullopt.
class CipherTest : public ::testing::Test {
 protected:
  CipherTest() { host_.register_mapping_classes(kv::ane::kMappingsPackage); }

  // Calls a table function with its three arguments; nullopt for a null result.
  std::optional<Bytes> call(fre_table_fn function, const kv::fre::ValuePtr& data,
                            const kv::fre::ValuePtr& key, const kv::fre::ValuePtr& iv) {
    // Opened before the argument handles are made, because both they and the reading of the result
    // go through it.
    kv::fre::Host::Scope scope(host_);
    FREObject argv[3] = {scope.handle(data), scope.handle(key), scope.handle(iv)};
    // Context and function data are null here, so the two functions have to work from their three
    // arguments alone.
    const kv::fre::ValuePtr result = scope.value(function(nullptr, nullptr, 3, argv));
    if (!result) return std::nullopt;
    // A non-fatal check, since the fatal ASSERT forms cannot be used in a function that returns a
    // value.
    EXPECT_EQ(result->kind, kv::fre::Kind::bytearray);
    return result->bytes;
  }

  kv::fre::Host host_;
};

TEST_F(CipherTest, NistCbcVector) {
  const Bytes out = encrypt_AES_CBC_128(kNistPlain, kNistKey, kNistIv);
  ASSERT_EQ(out.size(), kNistPlain.size() + 16);  // a whole block of padding follows
  // CBC chains forwards, so the padding block after the 64 bytes of plaintext cannot alter the
  // four blocks before it, and they must equal the vector exactly.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 64), kNistCipher);
  EXPECT_EQ(decrypt_AES_CBC_128(out, kNistKey, kNistIv), kNistPlain);
  // Without our padding block the last plaintext byte, 0x10, is taken as padding.
  EXPECT_EQ(decrypt_AES_CBC_128(kNistCipher, kNistKey, kNistIv),
            Bytes(kNistPlain.begin(), kNistPlain.begin() + 48));
}

TEST_F(CipherTest, PaddingRules) {
  const Bytes key(16, 0x11);
  const Bytes zero_iv(16, 0);
  // Enciphering nothing gives one block of sixteen 16s, enciphered.
  EXPECT_EQ(encrypt_AES_CBC_128({}, key, zero_iv),
            kv::test::aes_cbc_nopad(key, Bytes(16, 16), true));
  // Sixteen bytes gain a whole block of padding and seventeen gain fifteen bytes, so both come to
  // 32.
  EXPECT_EQ(encrypt_AES_CBC_128(Bytes(16, 1), key, zero_iv).size(), 32u);
  EXPECT_EQ(encrypt_AES_CBC_128(Bytes(17, 1), key, zero_iv).size(), 32u);

  // Deciphered blocks whose last byte is b: up to 16 removes b bytes, above keeps all.
  const struct {
    const char* name;
    std::uint8_t last;
    // Length left of the 32 deciphered bytes: 32 - last for 1 to 16, otherwise the full 32.
    std::size_t kept;
  } cases[] = {{"last byte 0 removes nothing", 0, 32},
               {"last byte 1", 1, 31},
               {"last byte 16", 16, 16},
               {"last byte 17 keeps all", 17, 32},
               {"last byte 0xff keeps all", 0xff, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Just the last byte is set to the case's value. With 16 there, the fifteen bytes before it
    // are still 0xab, yet sixteen bytes must go: the last byte alone decides, and the rest of the
    // padding is not compared.
    Bytes plain(32, 0xab);
    plain.back() = c.last;
    // Enciphered without padding, so that the chosen byte really is the last one the function sees
    // after deciphering.
    const Bytes out = decrypt_AES_CBC_128(kv::test::aes_cbc_nopad(key, plain, true), key, zero_iv);
    EXPECT_EQ(out, Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(c.kept)));
  }
}

TEST_F(CipherTest, ThroughTheRuntimeInterface) {
  using kv::fre::bytes;
  const Bytes key = from_hex("000102030405060708090a0b0c0d0e0f10111213");  // 20 bytes
  const Bytes iv(16, 0x42);
  // Kept in a variable so that the same object can be looked at after the call; a CBC routine that
  // chains in its IV buffer would have changed it.
  const auto iv_value = bytes(iv);
  const auto data = bytes(Bytes{'h', 'e', 'l', 'l', 'o'});

  const auto sealed = call(ane_encrypt_AES_CBC_128, data, bytes(key), iv_value);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 16u);
  EXPECT_EQ(iv_value->bytes, iv);  // the caller's IV is left alone
  // A longer key is cut to 16 bytes.
  EXPECT_EQ(
      call(ane_encrypt_AES_CBC_128, data, bytes(Bytes(key.begin(), key.begin() + 16)), iv_value),
      sealed);
  EXPECT_EQ(call(ane_decrypt_AES_CBC_128, bytes(*sealed), bytes(key), iv_value), data->bytes);

  // One block that is nothing but padding: it deciphers to sixteen 16s, all sixteen are removed,
  // and the empty remainder must come back as null, not as an empty ByteArray. It is built with
  // the first 16 key bytes because the function cuts the 20-byte key to those.
  const Bytes pure_padding =
      kv::test::aes_cbc_nopad(Bytes(key.begin(), key.begin() + 16), Bytes(16, 16), true);
  const Bytes zero_iv(16, 0);
  // Apart from the first row, whose input is well formed but leaves nothing, a row spoils a single
  // argument and keeps the others usable, so the null can be put down to that argument.
  const struct {
    const char* name;
    fre_table_fn function;
    kv::fre::ValuePtr data, key, iv;
  } nulls[] = {
      {"decipher to nothing", ane_decrypt_AES_CBC_128, bytes(pure_padding), bytes(key),
       bytes(zero_iv)},
      {"empty cipher text", ane_decrypt_AES_CBC_128, bytes({}), bytes(key), iv_value},
      {"cipher text of 17 bytes", ane_decrypt_AES_CBC_128, bytes(Bytes(17, 1)), bytes(key),
       iv_value},
      {"cipher text of 15 bytes", ane_decrypt_AES_CBC_128, bytes(Bytes(15, 1)), bytes(key),
       iv_value},
      {"key of 15 bytes", ane_encrypt_AES_CBC_128, data, bytes(Bytes(15, 1)), iv_value},
      {"empty key", ane_decrypt_AES_CBC_128, bytes(*sealed), bytes({}), iv_value},
      {"iv of 15 bytes", ane_encrypt_AES_CBC_128, data, bytes(key), bytes(Bytes(15, 1))},
      {"data not a ByteArray", ane_encrypt_AES_CBC_128, kv::fre::string("hello"), bytes(key),
       iv_value},
      {"key not a ByteArray", ane_encrypt_AES_CBC_128, data, kv::fre::array(), iv_value},
      {"iv missing", ane_decrypt_AES_CBC_128, bytes(*sealed), bytes(key), nullptr},
  };
  for (const auto& c : nulls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.function, c.data, c.key, c.iv), std::nullopt);
  }
  kv::fre::Host::Scope scope(host_);
  // With a count of 0 there is no argument array to read, so the count has to be checked before
  // argv is touched.
  EXPECT_EQ(ane_encrypt_AES_CBC_128(nullptr, nullptr, 0, nullptr), nullptr);
  // Every call above used this host, so this also shows that bad input is turned down without
  // recording a fault.
  EXPECT_TRUE(host_.faults().empty());
}

}  // namespace
