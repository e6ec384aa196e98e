// The message codec with each of its allocations failing in turn: enciphering must
// answer -3 and deciphering -8, and neither may keep a block. Each call runs on a
// thread of its own, so nothing a thread keeps between calls hides an allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/msg_codec.h"
#include "support/alloc_faults.h"

namespace {

const std::string kSip =
    "SIP/2.0 180 Ringing\r\nVia: SIP/2.0/UDP 10.0.0.7:5060;branch=z9hG4bK776asdhds\r\n"
    "From: <sip:1000123@poc.example>;tag=1928301774\r\nTo: "
    "<sip:1000456@poc.example>;tag=a6c85cf\r\n"
    "Call-ID: a84b4c76e66710@10.0.0.7\r\nCSeq: 314159 INVITE\r\nContent-Length: 0\r\n\r\n";

template <class Call>
int on_own_thread(Call&& call) {
  int result = 0;
  std::thread([&] { result = call(); }).join();
  return result;
}

const auto* bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

TEST(MsgCodecShortOfMemory, EncipherAnswersMinus3AndDecipherMinus8) {
  std::vector<unsigned char> sealed(kSip.size() + 64);
  int sealed_len = 0;
  const std::uint64_t encrypt_points = kv::test::expect_each_allocation_failure_reported([&] {
    sealed_len = static_cast<int>(sealed.size());
    const int rc = on_own_thread([&] {
      return msg_codec_encrypt(sealed.data(), &sealed_len, bytes(kSip),
                               static_cast<int>(kSip.size()));
    });
    EXPECT_TRUE(rc == 0 || rc == -3) << rc;
    return rc == 0;
  });
  EXPECT_GE(encrypt_points, 1u);

  ASSERT_EQ(
      msg_codec_encrypt(sealed.data(), &sealed_len, bytes(kSip), static_cast<int>(kSip.size())), 0);
  std::vector<unsigned char> plain(sealed.size());
  const std::uint64_t decrypt_points = kv::test::expect_each_allocation_failure_reported([&] {
    int plain_len = static_cast<int>(plain.size());
    const int rc = on_own_thread(
        [&] { return msg_codec_decrypt(plain.data(), &plain_len, sealed.data(), sealed_len); });
    EXPECT_TRUE(rc == 0 || rc == -8) << rc;
    return rc == 0 && plain_len >= static_cast<int>(kSip.size()) &&
           std::memcmp(plain.data(), kSip.data(), kSip.size()) == 0;
  });
  EXPECT_GE(decrypt_points, 1u);
}

// The SIP path's compression: whatever it allocates, a failure is an error code.
TEST(MsgCodecShortOfMemory, CompressionReportsAnyFailedAllocation) {
  kv::test::expect_each_allocation_failure_reported([&] {
    return on_own_thread([&] {
             std::vector<unsigned char> packed(kSip.size() + kv::kMsgCodecCompressSlack);
             int packed_len = static_cast<int>(packed.size());
             if (msg_codec_compress(packed.data(), &packed_len, bytes(kSip),
                                    static_cast<int>(kSip.size())) != 0)
               return 0;
             std::vector<unsigned char> restored(kSip.size());
             int restored_len = static_cast<int>(restored.size());
             return msg_codec_decompress(restored.data(), &restored_len, packed.data(),
                                         packed_len) == 0 &&
                            restored_len == static_cast<int>(kSip.size()) &&
                            std::memcmp(restored.data(), kSip.data(), kSip.size()) == 0
                        ? 1
                        : 0;
           }) == 1;
  });
}

}  // namespace
