// The background keep-alive against a raw loopback keep-alive server and the fake
// configuration server, on a clock running 30 times fast: the request bytes, the
// answer rules, the schedule each answer sets, the five configuration attempts, and a
// running service left as it was.
#include "dm/dm_background.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dm/dm_core.h"
#include "foundation/clock.h"
#include "support/dm_fake_server.h"
#include "support/dm_slot_log.h"
#include "support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using kv::test::Bytes;
using kv::test::DmAnswer;
using kv::test::DmFakeServer;
using kv::test::DmRequest;

constexpr unsigned kScale = 30;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Reads one keep-alive (the 12-character head, then the id and its NUL) per connection,
// records it with its arrival time and answers the next scripted bytes (the last one
// repeats).
class KeepAliveServer {
 public:
  struct Seen {
    Bytes request;
    Clock::time_point at;
  };
  explicit KeepAliveServer(std::vector<Bytes> answers) : answers_(std::move(answers)) {
    fd_ = kv::test::bind_loopback(SOCK_STREAM, &port_);
    ::listen(fd_, 8);
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~KeepAliveServer() {
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int port() const { return port_; }
  bool wait(std::size_t n) {
    std::unique_lock lock(lock_);
    return seen_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_.size() >= n; });
  }
  std::vector<Seen> seen() {
    const std::lock_guard lock(lock_);
    return seen_;
  }

 private:
  bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return false;
      const ssize_t got = ::recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void run() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) return;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      Bytes request(12);
      bool ok = read_exact(client, request.data(), 12);
      if (ok) {
        const int length = std::atoi(std::string(request.begin(), request.begin() + 8).c_str());
        request.resize(12 + static_cast<std::size_t>(length) + 1);
        ok = length >= 0 && length < 64 &&
             read_exact(client, request.data() + 12, static_cast<std::size_t>(length) + 1);
      }
      Bytes answer;
      {
        const std::lock_guard lock(lock_);
        if (ok) seen_.push_back({request, Clock::now()});
        answer = answers_[std::min(next_++, answers_.size() - 1)];
      }
      seen_cv_.notify_all();
      if (ok) (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::vector<Bytes> answers_;
  std::size_t next_ = 0;
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex lock_;
  std::condition_variable seen_cv_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

kv::test::SlotLog<std::string>& codes() {
  static kv::test::SlotLog<std::string> log;
  return log;
}
void record_code(const char* code) { codes().push(code); }
void record_other(const char* code) { codes().push(std::string("other:") + code); }

// 12 unread bytes, the four interval characters, then the code.
Bytes answer(const std::string& interval, const std::string& code) {
  return bytes_of("000000070000" + interval + code);
}

class Background : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::clock::set_time_scale(kScale);
    kv::dm::background_forget_server();
    codes().clear();
  }
  void TearDown() override {
    dm_background_stop();
    kv::dm::background_join();
    kv::dm::background_forget_server();
    kv::clock::set_time_scale(1);
  }
  // A configuration server that names `port` as the data-management server.
  void names(int port) {
    config_.set_script([port](const DmRequest&) {
      return DmAnswer::response("0200", kv::test::dm_response({{"dm_ip", "127.0.0.1"},
                                                               {"dm_port", std::to_string(port)}}));
    });
  }
  static double nominal_seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count() * kScale;
  }
  DmFakeServer config_;
};

TEST(BackgroundWire, RequestAndAnswerLayouts) {
  const std::vector<std::uint8_t> request = kv::dm::keep_alive_request("12345678901");
  const std::string expected = std::string("00000011") + "0230" + "12345678901" + '\0';
  EXPECT_EQ(std::string(request.begin(), request.end()), expected);
  EXPECT_EQ(request.size(), 24u);

  struct Case {
    const char* name;
    Bytes bytes;
    int interval;
    std::string code;
  };
  const Case cases[] = {
      {"19 bytes", answer("0120", "ABC"), 120, "ABC"},
      {"zeros", answer("0000", "XYZ"), 0, "XYZ"},
      {"letters", answer("abcd", "QQQ"), 0, "QQQ"},
      {"digits then letters", answer("12ab", "Q"), 12, "Q"},
      {"16 bytes: no code", answer("0030", ""), 30, ""},
      {"longer code cut to three", answer("0030", "ABCDEF"), 30, "ABC"},
      {"code ends at a NUL",
       [] {
         Bytes b = answer("0030", "A");
         b.push_back(0);
         b.push_back('B');
         return b;
       }(),
       30, "A"},
      {"10 bytes", bytes_of("0000000000"), 0, ""},
      {"15 bytes", bytes_of("000000000000012"), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kv::dm::KeepAliveAnswer read = kv::dm::read_keep_alive_answer(c.bytes);
    EXPECT_EQ(read.interval, c.interval);
    EXPECT_EQ(read.code, c.code);
  }
}

TEST_F(Background, EachAnswerSetsTheNextKeepAlive) {
  KeepAliveServer keep_alive({answer("0120", "ABC"), answer("0000", "XYZ"), answer("ab12", "LET"),
                              bytes_of("0000000000"), answer("0060", "END")});
  names(keep_alive.port());
  dm_background_start("127.0.0.1", config_.port(), "12345678901", record_code);
  ASSERT_TRUE(keep_alive.wait(5));
  ASSERT_TRUE(codes().wait(5));
  const auto seen = keep_alive.seen();
  EXPECT_EQ(std::string(seen[0].request.begin(), seen[0].request.end()),
            std::string("000000110230") + "12345678901" + '\0');
  // 120 s after "0120"; 60 s after "0000", letters and a 10-byte answer.
  const double expected[] = {120, 60, 60, 60};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const double spacing = nominal_seconds(seen[i + 1].at - seen[i].at);
    EXPECT_GE(spacing, expected[i] - 5);
    EXPECT_LT(spacing, expected[i] + 30);
  }
  const std::vector<std::string> got = codes().calls();
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5),
            (std::vector<std::string>{"ABC", "XYZ", "LET", "", "END"}));
  ASSERT_TRUE(config_.wait_requests(1));
  const DmRequest request = config_.requests().front();
  EXPECT_EQ(request.code, "0009");
  EXPECT_EQ(request.children, (std::vector<std::pair<std::string, std::string>>{
                                  {"mc", "1"}, {"vexoid", "12345678901"}, {"type", "3"}}));
  EXPECT_EQ(config_.requests().size(), 1u);
}

TEST_F(Background, FiveFailedConfigurationAttemptsEndTheThreadAndLeaveItEnabled) {
  config_.set_script([](const DmRequest&) {
    return DmAnswer::response("0200", kv::test::dm_response({{"dm_ip", "127.0.0.1"}}));
  });
  const auto start = Clock::now();
  dm_background_start("127.0.0.1", config_.port(), "u1", record_code);
  ASSERT_TRUE(kv::dm::background_wait_end(std::chrono::seconds(60)));
  const double took = nominal_seconds(Clock::now() - start);
  EXPECT_GE(took, 145);
  EXPECT_LT(took, 200);
  EXPECT_EQ(config_.requests().size(), 5u);
  EXPECT_TRUE(codes().calls().empty());

  dm_background_start("127.0.0.1", config_.port(), "u1", record_code);
  EXPECT_FALSE(kv::dm::background_running()) << "still enabled: no new thread";
  dm_background_stop();
  dm_background_start("127.0.0.1", config_.port(), "u1", record_code);
  EXPECT_TRUE(kv::dm::background_running());
}

TEST_F(Background, StopAndStartWhileItSleepsKeepTheOldThread) {
  KeepAliveServer keep_alive({answer("0001", "OLD")});
  names(keep_alive.port());
  dm_background_start("127.0.0.1", config_.port(), "first", record_code);
  ASSERT_TRUE(codes().wait(1));
  dm_background_stop();
  dm_background_start("127.0.0.2", 9, "second", record_other);
  ASSERT_TRUE(codes().wait(2));
  const auto seen = keep_alive.seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(std::string(seen[1].request.begin() + 12, seen[1].request.end() - 1), "first");
  EXPECT_EQ(codes().calls()[1], "OLD");
  dm_background_stop();
  EXPECT_TRUE(kv::dm::background_wait_end(std::chrono::seconds(20)));
  EXPECT_EQ(config_.requests().size(), 1u);
}

TEST_F(Background, TheLearnedServerServesTheNextStartWithTheSameHostOnly) {
  KeepAliveServer keep_alive({answer("0060", "K")});
  names(keep_alive.port());
  dm_background_start("127.0.0.1", config_.port(), "u", record_code);
  ASSERT_TRUE(codes().wait(1));
  dm_background_stop();
  ASSERT_TRUE(kv::dm::background_wait_end(std::chrono::seconds(20)));
  // Known already: the first keep-alive goes out at once, with no configuration request.
  dm_background_start("127.0.0.1", config_.port(), "u", record_code);
  ASSERT_TRUE(codes().wait(2));
  EXPECT_EQ(config_.requests().size(), 1u);
  dm_background_stop();
  ASSERT_TRUE(kv::dm::background_wait_end(std::chrono::seconds(20)));
  dm_background_start("localhost", config_.port(), "u", record_code);
  ASSERT_TRUE(codes().wait(3));
  EXPECT_EQ(config_.requests().size(), 2u) << "another host forgets the learned port";
}

TEST_F(Background, ARunningServiceKeepsItsStateAndAStoppedOneIsNoHindrance) {
  KeepAliveServer keep_alive({answer("0060", "RUN")});
  names(keep_alive.port());
  dm_set_started();
  dm_init("127.0.0.1", 4321);
  t_dm_callbacks table{};
  table.On_ServerCfgGet = [](t_dm_error_code, t_dm_server_cfg*, int) {};
  dm_register_callbacks(table);
  dm_set_account("acct", "pw");
  dm_stop();  // the running flag is down; the poller does not need it
  dm_background_start("127.0.0.1", config_.port(), "bg", record_code);
  ASSERT_TRUE(codes().wait(1));
  EXPECT_EQ(codes().calls()[0], "RUN");
  EXPECT_NE(kv::dm::callbacks().On_ServerCfgGet, nullptr);
  EXPECT_EQ(kv::dm::account().vexoid, "acct");
  EXPECT_EQ(kv::dm::centre().port, 4321);
  EXPECT_EQ(dm_is_started(), 1);
  EXPECT_EQ(dm_is_running(), 0);
  dm_clear_started();
}

}  // namespace
