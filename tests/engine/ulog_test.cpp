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

#include "engine/service_state.h"
#include "engine/service_worker.h"
#include "foundation/clock.h"
#include "support/http_upload_peer.h"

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
  }
  void TearDown() override {
    kv::engine::worker_join();
    kv::engine::ulog_close();
    kv::clock::set_wall_source(nullptr);
    kv::engine::set_engine_settings(kv::engine::EngineSettings{});
    fs::remove_all(folder_);
  }
  void use(const kv::test::HttpUploadPeer& peer) {
    kv::engine::EngineSettings own;
    own.trace_folder = folder_.string();
    own.log_host = "127.0.0.1:" + std::to_string(peer.port());
    kv::engine::set_engine_settings(own);
  }
  fs::path trace() const { return folder_ / "ZozUzodo.txt"; }
  fs::path rotated(const std::string& suffix = "") const {
    return folder_ / ("ZozUzodo.txt_" + std::to_string(kSeconds) + suffix);
  }
  fs::path folder_;
};

TEST_F(Ulog, AShortFileStaysWithItsEntriesAsWritten) {
  kv::test::HttpUploadPeer peer;
  ASSERT_GT(peer.port(), 0);
  use(peer);
  // "[1356998400.000005]7:" is 21 bytes; 19 more make 40.
  EXPECT_EQ(ulog_write("dev", 7, "hello %s", "x1", "extra-2"), 40);
  EXPECT_EQ(read_file(trace()), "[1356998400.000005]7:hello %s|x1|extra-2");
  g_micros = 250000;
  EXPECT_EQ(ulog_write("dev", 8, nullptr, nullptr, "z"), 40 + 23);
  EXPECT_EQ(read_file(trace()).substr(40), "[1356998400.250000]8:|z");
  struct stat st {};
  ASSERT_EQ(::stat(trace().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  kv::test::UploadRequest request;
  EXPECT_FALSE(peer.next(&request, 300ms));
}

TEST_F(Ulog, PastTheThresholdTheFileMovesAsideAndUploads) {
  kv::test::HttpUploadPeer peer;
  ASSERT_GT(peer.port(), 0);
  use(peer);
  ASSERT_EQ(ulog_write("phone-1", 1, std::string(79, 'a').c_str(), nullptr, nullptr), 100);
  EXPECT_TRUE(fs::exists(trace())) << "100 bytes stay";
  EXPECT_EQ(ulog_write("phone-1", 1, "", nullptr, nullptr), 121);
  EXPECT_FALSE(fs::exists(trace()));
  kv::test::UploadRequest request;
  ASSERT_TRUE(peer.next(&request));
  EXPECT_EQ(request.path, "/upload/ulog");
  ASSERT_EQ(request.parts.size(), 1u);
  EXPECT_EQ(request.parts[0].file_name, "phone-1.txt");
  EXPECT_EQ(request.parts[0].content.size(), 121u);
  EXPECT_EQ(request.parts[0].content.substr(0, 21), "[1356998400.000005]1:");
  kv::engine::worker_join();
  EXPECT_FALSE(fs::exists(rotated())) << "deleted once uploaded";
  EXPECT_EQ(ulog_write("phone-1", 2, "next", nullptr, nullptr), 25) << "a fresh file";
}

TEST_F(Ulog, AFailedUploadKeepsTheMovedFile) {
  kv::test::HttpUploadPeer peer(500);
  ASSERT_GT(peer.port(), 0);
  use(peer);
  ulog_write("phone", 1, std::string(90, 'b').c_str(), nullptr, nullptr);
  kv::test::UploadRequest request;
  ASSERT_TRUE(peer.next(&request));
  kv::engine::worker_join();
  ASSERT_TRUE(fs::exists(rotated()));
  EXPECT_EQ(read_file(rotated()).size(), 111u);
}

TEST_F(Ulog, RotationsInOneSecondGetDistinctNames) {
  kv::test::HttpUploadPeer peer(500);
  ASSERT_GT(peer.port(), 0);
  use(peer);
  ulog_write("phone", 1, std::string(90, 'c').c_str(), nullptr, nullptr);
  ulog_write("phone", 2, std::string(90, 'd').c_str(), nullptr, nullptr);
  kv::test::UploadRequest first, second;
  ASSERT_TRUE(peer.next(&first));
  ASSERT_TRUE(peer.next(&second));
  kv::engine::worker_join();
  EXPECT_EQ(read_file(rotated()).substr(21, 1), "c");
  EXPECT_EQ(read_file(rotated("-1")).substr(21, 1), "d");
  EXPECT_NE(first.parts[0].content, second.parts[0].content);
}

TEST_F(Ulog, UnsafeNamesUploadNothingAndKeepTheFile) {
  kv::test::HttpUploadPeer peer;
  ASSERT_GT(peer.port(), 0);
  use(peer);
  const std::string long_name(60, 'n');
  const char* names[] = {"../up", "a b", "name/x", "", nullptr, long_name.c_str()};
  int n = 0;
  for (const char* name : names) {
    SCOPED_TRACE(name == nullptr ? "(null)" : name);
    ulog_write(name, 1, std::string(90, 'e').c_str(), nullptr, nullptr);
    EXPECT_TRUE(fs::exists(rotated(n == 0 ? "" : "-" + std::to_string(n))));
    ++n;
  }
  kv::test::UploadRequest request;
  EXPECT_FALSE(peer.next(&request, 500ms));
  ulog_write(std::string(59, 'n').c_str(), 1, std::string(90, 'e').c_str(), nullptr, nullptr);
  EXPECT_TRUE(peer.next(&request)) << "59 characters are allowed";
}

TEST_F(Ulog, ALinkIsNotFollowed) {
  kv::test::HttpUploadPeer peer;
  ASSERT_GT(peer.port(), 0);
  use(peer);
  const fs::path target = folder_ / "elsewhere";
  { std::ofstream(target) << "kept"; }
  fs::create_symlink(target, trace());
  EXPECT_EQ(ulog_write("phone", 1, "into the link", nullptr, nullptr), 0);
  EXPECT_EQ(read_file(target), "kept");
}

}  // namespace
