// The media layer's fixed formats, pinned row by row from their descriptions: the
// dispatch request and reply, the RTCP APP header and the RTP-port keep-alive.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "media/media_control_wire.h"
#include "media/media_dispatch.h"
#include "media/media_keepalive.h"
#include "media/rtcp_app.h"
#include "support/wire_layout_rows.h"

namespace {

using kv::wire::Kind;
using Bytes = std::vector<std::uint8_t>;

TEST(MediaWireLayout, TablesMatchTheFormats) {
  kv::test::expect_layout(kv::media::kDispatchRequest, 18,
                          {{"command", 0, 6, Kind::text}, {"channel_id", 6, 12, Kind::text}});
  kv::test::expect_layout(kv::media::kDispatchReply, 46,
                          {{"command", 0, 6, Kind::text},
                           {"session_id", 6, 10, Kind::text},
                           {"server_ip", 16, 24, Kind::text},
                           {"server_port", 40, 6, Kind::text}});
  kv::test::expect_layout(kv::media::kRtcpAppHeader, 12,
                          {{"first_byte", 0, 1, Kind::uint},
                           {"packet_type", 1, 1, Kind::uint},
                           {"length", 2, 2, Kind::uint},
                           {"ssrc", 4, 4, Kind::uint},
                           {"name", 8, 4, Kind::text}});
  kv::test::expect_layout(kv::media::kRtcpAppReceived, 12,
                          {{"first_byte", 0, 1, Kind::uint},
                           {"packet_type", 1, 1, Kind::uint},
                           {"length", 2, 2, Kind::uint},
                           {"ssrc", 4, 4, Kind::uint},
                           {"sequence", 8, 4, Kind::uint}});
  kv::test::expect_layout(kv::media::kUserMark, 32,
                          {{"vexo_id", 0, 12, Kind::text}, {"user_name", 12, 20, Kind::text}});
  kv::test::expect_layout(kv::media::kControlExt, 34,
                          {{"mark", 0, 32, Kind::bytes},
                           {"command", 32, 1, Kind::uint},
                           {"after_command", 33, 1, Kind::uint}});
  kv::test::expect_layout(kv::media::kExtGift, 33,
                          {{"vexo_id", 0, 12, Kind::text},
                           {"count", 12, 4, Kind::text},
                           {"gift_id", 16, 4, Kind::text},
                           {"command", 32, 1, Kind::uint}});
  kv::test::expect_layout(kv::media::kExtGiftSent, 33,
                          {{"gift_id", 0, 6, Kind::text},
                           {"count", 6, 6, Kind::text},
                           {"level", 12, 2, Kind::text},
                           {"giver", 14, 4, Kind::uint},
                           {"command", 32, 1, Kind::uint}});
  kv::test::expect_layout(kv::media::kExtShutup, 33,
                          {{"vexo_id", 0, 12, Kind::text},
                           {"user_name", 12, 20, Kind::text},
                           {"command", 32, 1, Kind::uint}});
  kv::test::expect_layout(kv::media::kTalkQueue, 2, {{"count", 0, 2, Kind::uint}});
  kv::test::expect_layout(kv::media::kChatText, 2, {{"type", 0, 2, Kind::text}});
  kv::test::expect_layout(kv::media::kKeepaliveRtp, 16,
                          {{"marker", 0, 4, Kind::uint},
                           {"zero", 4, 4, Kind::uint},
                           {"ssrc", 8, 4, Kind::uint},
                           {"zero_after_ssrc", 12, 4, Kind::uint}});
}

TEST(RtcpAppWrite, HeaderAndUnpaddedData) {
  const Bytes mark(32, 0x55);
  const Bytes text = {'0', '1', 'h', 'i', 0};  // a chat text: type, text, NUL
  struct Case {
    const char* name;
    std::uint8_t subtype;
    const char* app_name;
    Bytes data;
    Bytes header;
  } cases[] = {
      {"talk request",
       1,
       "vExO",
       {},
       {0x81, 204, 0, 2, 0x00, 0x12, 0xD6, 0x87, 'v', 'E', 'x', 'O'}},
      {"channel connect",
       4,
       "vExO",
       mark,
       {0x84, 204, 0, 10, 0x00, 0x12, 0xD6, 0x87, 'v', 'E', 'x', 'O'}},
      {"chat text of 2 bytes: the length counts fewer bytes than are sent",
       6,
       "vExO",
       text,
       {0x86, 204, 0, 3, 0x00, 0x12, 0xD6, 0x87, 'v', 'E', 'x', 'O'}},
      {"room-manager name",
       1,
       "101",
       {},
       {0x81, 204, 0, 2, 0x00, 0x12, 0xD6, 0x87, '1', '0', '1', 0}},
      {"subtype kept to 5 bits",
       0x29,
       "vExO",
       {},
       {0x89, 204, 0, 2, 0x00, 0x12, 0xD6, 0x87, 'v', 'E', 'x', 'O'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(12 + c.data.size(), 0xEE);
    ASSERT_EQ(kv::media::rtcp_app_write(out, c.subtype, 1234567, c.app_name, c.data), out.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), c.header);
    EXPECT_EQ(Bytes(out.begin() + 12, out.end()), c.data);
  }
  Bytes small(11);
  EXPECT_EQ(kv::media::rtcp_app_write(small, 1, 1, "vExO", {}), 0u);
  Bytes short_of_data(12 + 31);
  EXPECT_EQ(kv::media::rtcp_app_write(short_of_data, 4, 1, "vExO", mark), 0u);
}

TEST(RtcpAppRead, HeaderFieldsAndEveryByteAfterThem) {
  // Subtype 19, length word 3 (16 bytes) while 17 arrived, SSRC 777, sequence 0x01020304.
  const Bytes queue = {0x93, 204, 0, 3, 0, 0, 3, 9, 1, 2, 3, 4, 0, 1, 'a', 'b', 'c'};
  const auto app = kv::media::rtcp_app_read(queue);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->subtype, 19);
  EXPECT_EQ(app->ssrc, 777u);
  EXPECT_EQ(app->sequence, 0x01020304u);
  EXPECT_EQ(Bytes(app->data.begin(), app->data.end()), (Bytes{0, 1, 'a', 'b', 'c'}));
  const struct {
    const char* name;
    Bytes datagram;
  } refused[] = {
      {"shorter than the header", Bytes(queue.begin(), queue.begin() + 11)},
      {"a BYE", {0x81, 203, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"version 1", {0x50, 204, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"empty", {}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(kv::media::rtcp_app_read(c.datagram));
  }
  const auto bare = kv::media::rtcp_app_read(Bytes(queue.begin(), queue.begin() + 12));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->data.empty());
}

}  // namespace
