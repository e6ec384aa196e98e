#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "media/media_keepalive.h"

namespace {

TEST(MediaKeepaliveTest, PacketsByteForByte) {
  // id 1234567 = 0x0012D687
  const std::vector<std::uint8_t> rtcp = {0x83, 0xCC, 0x00, 0x04, 0x00, 0x12, 0xD6, 0x87, 0,   0,
                                          0,    0,    '1',  '2',  '3',  '4',  '5',  '6',  '7', 0};
  const std::vector<std::uint8_t> rtp = {0xFF, 0xFF, 0xFF, 0xFF, 0,   0,   0,   0,
                                         0x00, 0x12, 0xD6, 0x87, 0,   0,   0,   0,
                                         '1',  '2',  '3',  '4',  '5', '6', '7', 0};
  EXPECT_EQ(kv::media::keepalive_rtcp("1234567"), rtcp);
  EXPECT_EQ(kv::media::keepalive_rtp("1234567"), rtp);
}

TEST(MediaKeepaliveTest, LengthFieldAndSsrcOfOtherIds) {
  struct Case {
    const char* id;
    std::size_t rtcp_size;
    std::uint8_t length_field;
    std::uint32_t ssrc;
  } cases[] = {
      {"1", 14, 2, 1},
      {"10000001", 21, 4, 10000001},
      {"13800138000", 24, 5, static_cast<std::uint32_t>(13800138000ULL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto p = kv::media::keepalive_rtcp(c.id);
    ASSERT_EQ(p.size(), c.rtcp_size);
    EXPECT_EQ(p[3], c.length_field);
    EXPECT_EQ(kv::media::ssrc_of_id(c.id), c.ssrc);
    const std::uint32_t wire = (std::uint32_t{p[4]} << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
    EXPECT_EQ(wire, c.ssrc);
    EXPECT_EQ(kv::media::keepalive_rtp(c.id).size(), c.rtcp_size + 4);
  }
}

}  // namespace
