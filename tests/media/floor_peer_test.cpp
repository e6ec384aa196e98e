// Our floor-control packets as outside tools see them, and packets from the library's own
// APP sender as the engine takes them.
#include <gtest/gtest.h>

#include <ortp/ortp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "floor_fixture.h"
#include "support/loopback.h"
#include "support/pcap_text.h"

namespace {

namespace fs = std::filesystem;
using namespace floor_test;
using kv::test::user_mark_bytes;
using Lines = std::vector<std::string>;

class FloorPeerTest : public FloorFixture {
 protected:
  void SetUp() override {
    FloorFixture::SetUp();
    dir_ = fs::temp_directory_path() / ("kv-floor-peer-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    FloorFixture::TearDown();
    if (!HasFailure()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(FloorPeerTest, TsharkDissectsOurAppPackets) {
  FloorPeer peer;
  open(1, peer, true);
  ASSERT_EQ(media_message_send_chatroom(1, "01", "hi"), 0);
  media_message_chat_gift_notice(1, kOwnId, 3, 25);
  ASSERT_EQ(media_send_request(1), 0);
  ASSERT_EQ(media_message_chat_rooms_manager_insert(1), 0);
  std::vector<Bytes> captured;
  for (int i = 0; i < 4; ++i) {
    const auto p = peer.next_app();
    ASSERT_TRUE(p);
    captured.push_back(p->raw);
  }
  media_timer_clear();
  const int port = peer.rtp_port() + 1;
  const fs::path pcap = dir_ / "floor.pcap";
  ASSERT_TRUE(kv::test::write_udp_pcap(captured, port, pcap));
  const auto table = kv::test::tshark_fields(
      pcap,
      "-d udp.port==" + std::to_string(port) +
          ",rtcp -e rtcp.app.subtype -e rtcp.app.name -e rtcp.ssrc.identifier -e rtcp.length -e "
          "rtcp.app.data -e rtcp.app.data_str -e udp.payload -e _ws.expert.message",
      8);
  ASSERT_TRUE(table);
  const auto& rows = *table;
  ASSERT_EQ(rows.size(), 4u);
  // tshark takes only a name of four printable characters as a string and reports the
  // room-manager names ("105\0", "101\0") as an error; their bytes are read from the
  // UDP payload it shows.
  const char* not_a_string = "Application name is not a string";
  const struct {
    const char* subtype;
    const char* name;
    const char* name_bytes;
    const char* length;
    const char* data;      // as tshark's data bytes, within what the length counts
    const char* data_str;  // as its data text
    const char* expert;
  } want[] = {
      {"6", "vExO", "7645784f", "3", "", "01hi", ""},
      {"9", "", "31303500", "10",
       "3132333435363700000000003030303330303235000000000000000000000000", "", not_a_string},
      {"1", "vExO", "7645784f", "2", "", "", ""},
      {"1", "", "31303100", "2", "", "", not_a_string},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = rows[i];
    EXPECT_EQ(r[0], want[i].subtype);
    EXPECT_EQ(r[1], want[i].name);
    EXPECT_EQ(r[6].substr(16, 8), want[i].name_bytes);
    EXPECT_EQ(std::stoul(r[2], nullptr, 16), kOwnSsrc);
    EXPECT_EQ(r[3], want[i].length);
    EXPECT_EQ(r[4], want[i].data);
    EXPECT_EQ(r[5], want[i].data_str);
    EXPECT_EQ(r[7], want[i].expert);
  }
  EXPECT_EQ(captured[0].size(), 12u + 5u) << "5 data bytes sent, length field 3";
}

// The far end as the library itself builds APP packets, on an RTP and RTCP port pair
// towards which the engine's session is opened, as towards a room's server.
class LibraryPeer {
 public:
  LibraryPeer() : session_(rtp_session_new(RTP_SESSION_SENDRECV)) {
    // A port pair the kernel offers: a kernel-picked even port whose successor binds too.
    for (int attempt = 0; attempt < 200; ++attempt) {
      int port = 0;
      const int probe = kv::test::bind_loopback(SOCK_DGRAM, &port);
      if (probe >= 0) ::close(probe);
      if (probe < 0 || port % 2 != 0) continue;
      if (rtp_session_set_local_addr(session_, "127.0.0.1", port, port + 1) == 0) break;
    }
    rtp_session_set_ssrc(session_, 4242);
  }
  int rtp_port() const { return rtp_session_get_local_port(session_); }
  int rtcp_port() const { return rtp_session_get_local_rtcp_port(session_); }
  void send_to(int engine_rtp_port, int engine_rtcp_port) {
    rtp_session_set_remote_addr_and_port(session_, "127.0.0.1", engine_rtp_port, engine_rtcp_port);
  }
  ~LibraryPeer() { rtp_session_destroy(session_); }
  LibraryPeer(const LibraryPeer&) = delete;
  LibraryPeer& operator=(const LibraryPeer&) = delete;

  void send_app(int subtype, const Bytes& data) {
    rtp_session_send_rtcp_APP(session_, static_cast<uint8_t>(subtype), "vExO", data.data(),
                              static_cast<int>(data.size()));
  }

 private:
  RtpSession* session_;
};

TEST_F(FloorPeerTest, PacketsFromTheLibrarysAppSender) {
  LibraryPeer library;
  ASSERT_EQ(library.rtcp_port(), library.rtp_port() + 1);
  media_param_t p = loopback_call(library.rtp_port());
  ASSERT_EQ(rtp_media_start(1, &p), 1);
  library.send_to(engine_port(1, false), engine_port(1, true));
  library.send_app(6, {'0', '1', 'h', 'i', 0});
  ASSERT_TRUE(event_log().wait_for("message(4242,01,hi)@1"));
  library.send_app(18, user_mark_bytes("8001", "carol"));
  // A queue notice after the LISTEN shows that it was taken.
  library.send_app(19, {0, 0, 0, 0});
  ASSERT_TRUE(event_log().wait_for("in_queue@1"));
  EXPECT_EQ(floor_state(1), 2);
  library.send_app(17, {0, 0, 0, 0});
  ASSERT_TRUE(event_log().wait_for("granted@1"));
  EXPECT_EQ(floor_state(1), 1);
  EXPECT_EQ(event_log().lines(), (Lines{"message(4242,01,hi)@1", "in_queue@1", "granted@1"}));
  char id[12];
  char name[19];
  ASSERT_EQ(media_get_current_speaker(1, id, name), 1);
  EXPECT_STREQ(id, "8001");
}

}  // namespace
