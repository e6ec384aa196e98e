#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dm/dm_chatroom_current.h"
#include "dm/dm_server_cfg.h"
#include "foundation/clock.h"
#include "media/media_center.h"
#include "media/media_dispatch.h"
#include "media/media_engine.h"
#include "support/loopback.h"
#include "support/media_dispatch_server.h"
#include "support/media_rtp_peer.h"

namespace {

using kv::test::MediaDispatchServer;
using Bytes = std::vector<std::uint8_t>;

Bytes good_reply() { return MediaDispatchServer::reply("6007", "127.0.0.1", "40000"); }

// A loopback port that refuses connections: bound, never listened on.
class ClosedPort {
 public:
  ClosedPort() { fd_ = kv::test::bind_loopback(SOCK_STREAM, &port_); }
  ~ClosedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(MediaDispatchTest, RequestLayout) {
  const auto request = kv::media::dispatch_request("123456789012345");
  const Bytes expected = {'6', '0', '0', '6', 0,   0,   '1', '2', '3',
                          '4', '5', '6', '7', '8', '9', '0', '1', '2'};
  EXPECT_EQ(Bytes(request.begin(), request.end()), expected) << "12 id bytes, no terminating NUL";
  const auto short_id = kv::media::dispatch_request("42");
  EXPECT_EQ(short_id[6], '4');
  EXPECT_EQ(short_id[8], 0);
}

TEST(MediaDispatchTest, ReplyParsing) {
  const Bytes good = good_reply();
  Bytes unterminated = good;
  std::memset(unterminated.data() + 16, '9', 24);  // an address filling its whole field
  struct Case {
    const char* name;
    Bytes reply;
    bool ok;
    std::string ip;
    int port;
  } cases[] = {
      {"good", good, true, "127.0.0.1", 40000},
      {"port text 0", MediaDispatchServer::reply("6007", "127.0.0.1", "0"), false, "", 0},
      {"command 6008", MediaDispatchServer::reply("6008", "127.0.0.1", "40000"), false, "", 0},
      {"empty address", MediaDispatchServer::reply("6007", "", "40000"), false, "", 0},
      {"port above 65535", MediaDispatchServer::reply("6007", "127.0.0.1", "70000"), false, "", 0},
      {"only 20 bytes", Bytes(good.begin(), good.begin() + 20), false, "", 0},
      {"address filling its whole field", unterminated, false, "", 0},
      {"host name", MediaDispatchServer::reply("6007", "localhost", "40000"), false, "", 0},
      {"IPv6 address", MediaDispatchServer::reply("6007", "::1", "40000"), false, "", 0},
      {"address with a trailing space", MediaDispatchServer::reply("6007", "127.0.0.1 ", "40000"),
       false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto server = kv::media::dispatch_reply_parse(c.reply);
    ASSERT_EQ(server.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(server->ip, c.ip);
      EXPECT_EQ(server->port, c.port);
    }
  }
}

TEST(MediaDispatchTest, ExchangeAgainstTheServer) {
  // 5 s limits become 250 ms: the silent case stays short, a loaded build still answers.
  kv::clock::set_time_scale(20);
  const Bytes good = good_reply();
  struct Case {
    const char* name;
    MediaDispatchServer::Script script;
    bool ok;
  } cases[] = {
      {"good", {{good}, false}, true},
      {"split in two",
       {{Bytes(good.begin(), good.begin() + 17), Bytes(good.begin() + 17, good.end())}, false},
       true},
      {"short, then closed", {{Bytes(good.begin(), good.begin() + 30)}, false}, false},
      {"silent", {{}, true}, false},
      {"closed at once", {{}, false}, false},
      {"wrong command", {{MediaDispatchServer::reply("6008", "127.0.0.1", "40000")}, false}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaDispatchServer server(c.script);
    const auto answer = kv::media::dispatch_exchange("127.0.0.1", server.port(), "room-7");
    server.release();
    EXPECT_EQ(answer.has_value(), c.ok);
    ASSERT_EQ(server.requests().size(), 1u);
    const Bytes expected = {'6', '0', '0', '6', 0, 0, 'r', 'o', 'o',
                            'm', '-', '7', 0,   0, 0, 0,   0,   0};
    EXPECT_EQ(server.requests()[0], expected);
  }
  const ClosedPort refused;
  EXPECT_FALSE(kv::media::dispatch_exchange("127.0.0.1", refused.port(), "room-7").has_value());
  EXPECT_FALSE(kv::media::dispatch_exchange("localhost", 1, "room-7").has_value())
      << "names are not resolved";
  EXPECT_FALSE(kv::media::dispatch_exchange("127.0.0.1", 1, "").has_value());
}

// Channel connects through the media layer, with the events they raise.
class ChannelConnectTest : public ::testing::Test {
 protected:
  static void on_connect(int session, int result) {
    const std::lock_guard lock(lock_);
    connects_.push_back({session, result});
  }

  void SetUp() override {
    kv::clock::set_time_scale(20);
    media_init("1234567");
    media_event_callbacks table{};
    table.connect = on_connect;
    media_register_callbacks(&table);
    const std::lock_guard lock(lock_);
    connects_.clear();
  }
  void TearDown() override {
    media_channel_join_all();
    for (int s = 0; s < 4; ++s) rtp_media_stop(s);
    media_exit();
    media_register_callbacks(nullptr);
  }

  static void point_at(const MediaDispatchServer& server) {
    kv::dm::server_cfg_store(kv::dm::ServerField::mdsc_ip, "127.0.0.1");
    kv::dm::server_cfg_store(kv::dm::ServerField::mdsc_port, std::to_string(server.port()).c_str());
  }

  static media_param_t chat_param(const char* room) {
    media_param_t p{};
    std::memcpy(p.channelid, room, std::min(sizeof p.channelid, std::strlen(room)));
    std::strcpy(p.local_ip, "127.0.0.1");
    p.local_port = -1;
    p.payload_type = 104;
    p.ptime = 80;
    p.reserved2 = 1;
    p.entry_of_rtp_proc = 1;
    return p;
  }

  static bool in_use(int session) {
    const int at = kv::media::find_entry(session);
    bool open = false;
    if (at >= 0) kv::media::with_entry(at, [&](rtp_session_db_t& e) { open = e.in_use; });
    return open;
  }

  // The port a reply names: the test's own peer, so the opened session's keep-alives
  // reach no other test's socket.
  std::string media_port() const { return std::to_string(peer_.rtp_port()); }

  static std::vector<std::pair<int, int>> connects() {
    const std::lock_guard lock(lock_);
    return connects_;
  }

  kv::test::RtpPeer peer_;
  static inline std::mutex lock_;
  static inline std::vector<std::pair<int, int>> connects_;
};

TEST_F(ChannelConnectTest, AnsweredChannelOpensItsSessionAndBecomesTheCurrentRoom) {
  MediaDispatchServer server(
      {{MediaDispatchServer::reply("6007", "127.0.0.1", media_port())}, false});
  point_at(server);
  const media_param_t p = chat_param("123456789012");  // 12 characters, no NUL
  EXPECT_EQ(media_channel_connect(1, &p), 0);
  media_channel_join_all();
  EXPECT_TRUE(in_use(1));
  EXPECT_TRUE(connects().empty());
  EXPECT_STREQ(dm_ChatRooms_Get_CurrentRoomId(), "1234567890");
  EXPECT_EQ(kv::dm::current_room().media_ip, "127.0.0.1");
  const int at = kv::media::find_entry(1);
  kv::media::with_entry(at, [this](rtp_session_db_t& e) {
    EXPECT_STREQ(e.rtpconfig.remote_ip, "127.0.0.1");
    EXPECT_EQ(e.rtpconfig.remote_port, peer_.rtp_port());
    EXPECT_EQ(e.entry, kv::media::SessionKind::chat);
  });
}

TEST_F(ChannelConnectTest, FailedExchangesRaiseConnectFailure) {
  for (const auto& reply : {MediaDispatchServer::reply("6007", "127.0.0.1", "0"),
                            MediaDispatchServer::reply("6008", "127.0.0.1", media_port())}) {
    MediaDispatchServer server({{reply}, false});
    point_at(server);
    const media_param_t p = chat_param("room-9");
    media_channel_connect(1, &p);
    media_channel_join_all();
  }
  // A name is never looked up: the open would resolve it with the session table locked.
  MediaDispatchServer named(
      {{MediaDispatchServer::reply("6007", "localhost", media_port())}, false});
  point_at(named);
  const media_param_t p = chat_param("room-9");
  media_channel_connect(2, &p);
  media_channel_join_all();
  const media_param_t no_room = chat_param("");
  media_channel_connect(3, &no_room);
  media_channel_join_all();
  EXPECT_EQ(connects(), (std::vector<std::pair<int, int>>{{1, -1}, {1, -1}, {2, -1}, {3, -1}}));
  EXPECT_FALSE(in_use(1));
  EXPECT_FALSE(in_use(2));
}

TEST_F(ChannelConnectTest, LeavingDuringTheExchangeOpensNothingAndRaisesNothing) {
  MediaDispatchServer server({{}, true});
  point_at(server);
  const media_param_t p = chat_param("room-5");
  media_channel_connect(1, &p);
  ASSERT_TRUE(server.wait_requests(1));
  media_channel_disconnect(1);
  server.release();
  media_channel_join_all();
  EXPECT_FALSE(in_use(1));
  EXPECT_TRUE(connects().empty());
}

TEST_F(ChannelConnectTest, LeavingOneSessionKeepsAnotherSessionsConnect) {
  MediaDispatchServer server(
      {{MediaDispatchServer::reply("6007", "127.0.0.1", media_port())}, false});
  point_at(server);
  const media_param_t two = chat_param("room-2");
  const media_param_t one = chat_param("room-1");
  media_channel_connect(2, &two);
  media_channel_connect(1, &one);
  media_channel_disconnect(2);  // whatever stage session 2 has reached, only it is left
  media_channel_join_all();
  EXPECT_TRUE(in_use(1));
  EXPECT_FALSE(in_use(2));
  EXPECT_TRUE(connects().empty());
}

}  // namespace
