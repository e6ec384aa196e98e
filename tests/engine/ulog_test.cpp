// The trace file with upload in a temporary folder, against a loopback HTTP peer that
// reads the multipart upload from the wire.
#include "engine/ulog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dm/dm_core.h"
#include "dm/dm_http.h"
#include "engine/service_state.h"
#include "foundation/clock.h"
#include "support/http_peer.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr long kSeconds = 1356998400;
long g_micros = 5;

kv::clock::WallTime fixed_time() {
  return kv::clock::WallTime(std::chrono::seconds(kSeconds) + std::chrono::microseconds(g_micros));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class Ulog : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kv-ulog-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    g_micros = 5;
    kv::clock::set_wall_source(&fixed_time);
    // The transfer worker runs uploads only while the service counts as started.
    dm_set_started();
    ASSERT_TRUE(peer.ok());
    kv::engine::EngineSettings own;
    own.trace_folder = folder_.string();
    own.log_host = "127.0.0.1:" + std::to_string(peer.port());
    kv::engine::set_engine_settings(own);
  }
  void TearDown() override {
    kv::dm::image_worker_join();
    dm_clear_started();
    kv::engine::ulog_close();
    kv::clock::set_wall_source(nullptr);
    kv::engine::set_engine_settings(kv::engine::EngineSettings{});
    fs::remove_all(folder_);
  }
  fs::path trace() const { return folder_ / "ZozUzodo.txt"; }
  fs::path rotated(const std::string& suffix = "") const {
    return folder_ / ("ZozUzodo.txt_" + std::to_string(kSeconds) + suffix);
  }
  // The uploads sent so far, once each has completed.
  std::vector<kv::test::PeerRequest> uploads(std::size_t n) {
    auto got = peer.wait(n);
    kv::dm::image_worker_join();
    return got;
  }
  fs::path folder_;
  kv::test::HttpPeer peer;
};

constexpr char kAccepted[] = "url\thttp://127.0.0.1/ulog/phone.txt";
constexpr char kRefused[] = "hex\t500\t6e6f";

TEST_F(Ulog, AShortFileStaysWithItsEntriesAsWritten) {
  peer.script({kAccepted});
  // "[1356998400.000005]7:" is 21 bytes; 19 more make 40.
  EXPECT_EQ(ulog_write("dev", 7, "hello %s", "x1", "extra-2"), 40);
  EXPECT_EQ(read_file(trace()), "[1356998400.000005]7:hello %s|x1|extra-2");
  g_micros = 250000;
  EXPECT_EQ(ulog_write("dev", 8, nullptr, nullptr, "z"), 40 + 23);
  EXPECT_EQ(read_file(trace()).substr(40), "[1356998400.250000]8:|z");
  struct stat st {};
  ASSERT_EQ(::stat(trace().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(peer.wait(1, 300ms).empty());
}

TEST_F(Ulog, PastTheThresholdTheFileMovesAsideAndUploads) {
  peer.script({kAccepted});
  ASSERT_EQ(ulog_write("phone-1", 1, std::string(79, 'a').c_str(), nullptr, nullptr), 100);
  EXPECT_TRUE(fs::exists(trace())) << "100 bytes stay";
  EXPECT_EQ(ulog_write("phone-1", 1, "", nullptr, nullptr), 121);
  EXPECT_FALSE(fs::exists(trace()));
  const auto sent = uploads(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/upload/ulog");
  ASSERT_EQ(sent[0].parts.size(), 1u);
  EXPECT_EQ(sent[0].parts[0].file_name, "phone-1.txt");
  EXPECT_EQ(sent[0].parts[0].content.size(), 121u);
  EXPECT_EQ(sent[0].parts[0].content.substr(0, 21), "[1356998400.000005]1:");
  EXPECT_FALSE(fs::exists(rotated())) << "deleted once uploaded";
  EXPECT_EQ(ulog_write("phone-1", 2, "next", nullptr, nullptr), 25) << "a fresh file";
}

TEST_F(Ulog, AFailedUploadKeepsTheMovedFile) {
  peer.script({kRefused});
  ulog_write("phone", 1, std::string(90, 'b').c_str(), nullptr, nullptr);
  ASSERT_EQ(uploads(1).size(), 1u);
  ASSERT_TRUE(fs::exists(rotated()));
  EXPECT_EQ(read_file(rotated()).size(), 111u);
}

TEST_F(Ulog, RotationsInOneSecondGetDistinctNames) {
  peer.script({kRefused, kRefused});
  ulog_write("phone", 1, std::string(90, 'c').c_str(), nullptr, nullptr);
  ulog_write("phone", 2, std::string(90, 'd').c_str(), nullptr, nullptr);
  const auto sent = uploads(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(read_file(rotated()).substr(21, 1), "c");
  EXPECT_EQ(read_file(rotated("-1")).substr(21, 1), "d");
  EXPECT_NE(sent[0].parts[0].content, sent[1].parts[0].content);
}

TEST_F(Ulog, UnsafeNamesUploadNothingAndKeepTheFile) {
  peer.script({kAccepted});
  const std::string long_name(60, 'n');
  const char* names[] = {"../up", "a b", "name/x", "", nullptr, long_name.c_str()};
  int n = 0;
  for (const char* name : names) {
    SCOPED_TRACE(name == nullptr ? "(null)" : name);
    ulog_write(name, 1, std::string(90, 'e').c_str(), nullptr, nullptr);
    EXPECT_TRUE(fs::exists(rotated(n == 0 ? "" : "-" + std::to_string(n))));
    ++n;
  }
  EXPECT_TRUE(peer.wait(1, 500ms).empty());
  ulog_write(std::string(59, 'n').c_str(), 1, std::string(90, 'e').c_str(), nullptr, nullptr);
  EXPECT_EQ(uploads(1).size(), 1u) << "59 characters are allowed";
}

TEST_F(Ulog, ALinkIsNotFollowed) {
  const fs::path target = folder_ / "elsewhere";
  { std::ofstream(target) << "kept"; }
  fs::create_symlink(target, trace());
  EXPECT_EQ(ulog_write("phone", 1, "into the link", nullptr, nullptr), 0);
  EXPECT_EQ(read_file(target), "kept");
}

}  // namespace
