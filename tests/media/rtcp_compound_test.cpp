#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "media/media_keepalive.h"
#include "media/rtcp_compound.h"

namespace {

// A sub-packet of `words` 32-bit words after its header word.
std::vector<std::uint8_t> sub(std::uint8_t first, std::uint8_t type, std::uint16_t words) {
  std::vector<std::uint8_t> p(4 + 4 * words, 0);
  p[0] = first;
  p[1] = type;
  p[2] = static_cast<std::uint8_t>(words >> 8);
  p[3] = static_cast<std::uint8_t>(words);
  return p;
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RtcpCompoundTest, FindsTheAppSubPacket) {
  const auto sr = sub(0x80, 200, 6);
  const auto rr = sub(0x81, 201, 7);
  const auto sdes = sub(0x81, 202, 2);
  const auto app = sub(0x90, 204, 2);
  auto overlong = sub(0x80, 200, 6);
  overlong[3] = 7;  // one word more than the datagram holds
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::optional<std::size_t> app_at;
  } cases[] = {
      {"APP alone", app, 0},
      {"SR then APP", cat({sr, app}), sr.size()},
      {"RR, SDES, APP", cat({rr, sdes, app}), rr.size() + sdes.size()},
      {"SR only", sr, std::nullopt},
      {"version 1 first", cat({sub(0x40, 204, 2), app}), std::nullopt},
      {"declared size beyond the datagram", cat({overlong}), std::nullopt},
      {"unknown type before APP", cat({sub(0x80, 205, 1), app}), std::nullopt},
      {"three stray bytes", {0x80, 204, 0}, std::nullopt},
      {"our own keep-alive is an APP", kv::media::keepalive_rtcp("1234567"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::media::rtcp_find_app(c.datagram), c.app_at);
  }
}

}  // namespace
