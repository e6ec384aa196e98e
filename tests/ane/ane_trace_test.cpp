// The trace and dump files, byte for byte, in a directory of each test's own.
#include "ane/ane_trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ane/ane_clock_text.h"
#include "ane/ane_dump.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kBom = "\xEF\xBB\xBF";

// Each of the bridge's three files and a call that writes it.
struct BridgeFile {
  const char* name;
  void (*write)();
};

const BridgeFile kBridgeFiles[] = {
    {"AneTrace.txt", [] { ane_trace_line("line"); }},
    {"AnePlayerBytes.txt", [] { kv::ane::PlayerDump(nullptr).finish(nullptr, {}); }},
    {"AneRecorderBytes.txt", [] { kv::ane::dump_recorder(nullptr, {}); }},
};

mode_t mode_of(const char* name) {
  struct stat st {};
  return ::stat(name, &st) == 0 ? st.st_mode & 0777 : 0;
}

// 09:05:07.042 on some day, in UTC.
kv::clock::WallTime fixed_time() {
  using namespace std::chrono;
  return system_clock::time_point(seconds(1798362307) + milliseconds(42));
}

class TraceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    kv::clock::set_wall_source(fixed_time);
    dir_ = fs::temp_directory_path() /
           ("kv_ane_trace_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);
    kv::ane::trace_reset_file();
    ane_debug_enabled = 0;
  }
  void TearDown() override {
    ane_debug_enabled = 0;
    kv::ane::trace_reset_file();
    kv::clock::set_wall_source(nullptr);
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  static std::string read(const char* name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A sample of every writer.
  static void write_every_kind() {
    ane_trace("Calling service_get_session_type()");
    ane_trace_param_int("sessionId", 1);
    ane_trace_return_int(0);
    ane_trace_param_string("vexoId", "12345");
    ane_trace_param_string("roomId", nullptr);
    ane_trace_return_string("code");
    ane_trace_return_string(nullptr);
    ane_trace_param_int("wParam", -1);
    ane_trace_line("\t\t\tNo parameter");
  }

  fs::path dir_;
  fs::path previous_;
};

TEST_F(TraceFiles, ClockTextIsLocalTimeToTheMillisecond) {
  EXPECT_STREQ(kv::ane::clock_text(fixed_time()).data(), "09:05:07.042");
  EXPECT_STREQ(kv::ane::clock_text_now().data(), "09:05:07.042");
}

TEST_F(TraceFiles, NothingIsCreatedWhileTheSwitchIsOff) {
  for (int i = 0; i < 5; ++i) write_every_kind();
  kv::ane::PlayerDump player(nullptr);
  player.finish(nullptr, {});
  const std::uint8_t pcm[4] = {1, 2, 3, 4};
  kv::ane::dump_recorder(pcm, pcm);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(TraceFiles, TheFirstLineCreatesTheFileWithTheByteOrderMark) {
  ane_debug_enabled = 1;
  write_every_kind();
  EXPECT_EQ(read("AneTrace.txt"), std::string(kBom) +
                                      "09:05:07.042\tCalling service_get_session_type()\r\n"
                                      "\t\t\tsessionId: 1\r\n"
                                      "\t\t\tReturned: 0\r\n"
                                      "\t\t\tvexoId: 12345\r\n"
                                      "\t\t\troomId: NULL\r\n"
                                      "\t\t\tReturned: code\r\n"
                                      "\t\t\tReturned: NULL\r\n"
                                      "\t\t\twParam: -1\r\n"
                                      "\t\t\tNo parameter\r\n");
  EXPECT_EQ(mode_of("AneTrace.txt"), 0600u);
}

TEST_F(TraceFiles, ParameterAndReturnLinesNeverOpenTheFile) {
  ane_debug_enabled = 1;
  const struct {
    const char* name;
    void (*write)();
  } writers[] = {
      {"param string", [] { ane_trace_param_string("vexoId", "1"); }},
      {"param null", [] { ane_trace_param_string("vexoId", nullptr); }},
      {"param int", [] { ane_trace_param_int("sessionId", 1); }},
      {"return string", [] { ane_trace_return_string("code"); }},
      {"return int", [] { ane_trace_return_int(0); }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    w.write();
    EXPECT_FALSE(fs::exists(fs::symlink_status("AneTrace.txt")));
  }
  ane_trace_line("opened");
  ane_trace_return_int(3);
  EXPECT_EQ(read("AneTrace.txt"), std::string(kBom) + "opened\r\n\t\t\tReturned: 3\r\n");
}

TEST_F(TraceFiles, TheSwitchStopsAndStartsLinesAtOnce) {
  ane_debug_enabled = 5;
  ane_trace_line("one");
  ane_debug_enabled = 0;
  ane_trace_line("two");
  ane_debug_enabled = 1;
  ane_trace_line("three");
  EXPECT_EQ(read("AneTrace.txt"), std::string(kBom) + "one\r\nthree\r\n");
}

TEST_F(TraceFiles, ANewRunEmptiesTheTraceWhileDumpsKeepGrowing) {
  ane_debug_enabled = 1;
  const std::uint8_t pcm[2] = {0xab, 0x01};
  ane_trace_line("first run");
  kv::ane::dump_recorder(nullptr, {});
  kv::ane::trace_reset_file();  // as the next process
  ane_trace_line("second run");
  kv::ane::dump_recorder(nullptr, pcm);
  EXPECT_EQ(read("AneTrace.txt"), std::string(kBom) + "second run\r\n");
  const std::string zero = "Pointer Address: 0x" + std::string(sizeof(void*) * 2, '0') + "\r\n";
  EXPECT_EQ(read("AneRecorderBytes.txt"),
            zero +
                "Data Length: 0\r\n========== Start of Data ==========\r\n"
                "\r\n========== End of Data ==========\r\n" +
                zero +
                "Data Length: 2\r\n========== Start of Data ==========\r\nab01"
                "\r\n========== End of Data ==========\r\n");
}

TEST_F(TraceFiles, ASymbolicLinkIsNeverFollowed) {
  ane_debug_enabled = 1;
  for (const auto& file : kBridgeFiles) {
    SCOPED_TRACE(file.name);
    kv::ane::trace_reset_file();
    std::ofstream("target.txt") << "keep";
    fs::create_symlink("target.txt", file.name);
    file.write();
    EXPECT_EQ(read("target.txt"), "keep");
    // Once the link is gone the next write makes a file of its own.
    fs::remove(file.name);
    file.write();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file.name)));
    EXPECT_FALSE(read(file.name).empty());
    EXPECT_EQ(read("target.txt"), "keep");
  }
}

TEST_F(TraceFiles, AFileThatAlreadyExistsIsMadeReadableByTheUserAlone) {
  ane_debug_enabled = 1;
  for (const auto& file : kBridgeFiles) {
    SCOPED_TRACE(file.name);
    kv::ane::trace_reset_file();
    std::ofstream(file.name) << "earlier\r\n";
    ASSERT_EQ(::chmod(file.name, 0644), 0);
    file.write();
    EXPECT_EQ(mode_of(file.name), 0600u);
    EXPECT_NE(read(file.name), "earlier\r\n");
  }
}

TEST_F(TraceFiles, LongTextsAreCutAtAWholeCharacterWithinTheLine) {
  ane_debug_enabled = 1;
  const std::string wide = "\xE4\xB8\xAD";  // three bytes
  std::string text;
  while (text.size() < 1100) text += wide;
  ane_trace_line(std::string(2000, 'a').c_str());
  ane_trace_line(text.c_str());
  ane_trace_param_string(std::string(1030, 'n').c_str(), "value");
  const std::string all = read("AneTrace.txt").substr(3);
  const std::string first = std::string(1021, 'a') + "\r\n";
  std::string second;
  while (second.size() + 3 <= 1021) second += wide;
  const std::string third = "\t\t\t" + std::string(1018, 'n') + "\r\n";
  EXPECT_EQ(all, first + second + "\r\n" + third);
}

TEST_F(TraceFiles, LinesFromManyThreadsStayWhole) {
  ane_debug_enabled = 1;
  constexpr int kThreads = 6;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string mine = "thread " + std::to_string(t) + " " + std::string(300, 'a' + t);
      for (int i = 0; i < kLines; ++i) ane_trace(mine.c_str());
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream lines(read("AneTrace.txt").substr(3));
  const std::regex whole(R"(09:05:07\.042\tthread ([0-5]) ([a-f])\2{299}\r)");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 40);
    EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(TraceFiles, PlayerDumpRecords) {
  ane_debug_enabled = 1;
  const std::uint8_t pcm[3] = {0x00, 0x7f, 0xff};
  const void* buffer = reinterpret_cast<const void*>(std::uintptr_t{0x12345678abcdef});
  const std::string address = sizeof(void*) == 8 ? "Pointer Address: 0x0012345678abcdef\r\n"
                                                 : "Pointer Address: 0x78abcdef\r\n";
  { kv::ane::PlayerDump stopped_at_its_checks(buffer); }
  kv::ane::PlayerDump(buffer).finish(buffer, {});
  kv::ane::PlayerDump(buffer).finish(buffer, pcm);
  EXPECT_EQ(read("AnePlayerBytes.txt"),
            address +                                           // checks failed
                address + address + "Data Length: 0\r\n\r\n" +  // nothing waiting
                address + address +
                "Data Length: 3\r\n========== Start of Data ==========\r\n"
                "007fff\r\n========== End of Data ==========\r\n\r\n");
}

// Hex digits built here, not by the code under test.
std::string hex_of(std::uintmax_t value, std::size_t digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(digits, '0');
  for (std::size_t i = digits; i-- > 0; value >>= 4) out[i] = kDigits[value & 0xF];
  return out;
}

TEST_F(TraceFiles, LongDumpsAreWholeByteForByte) {
  ane_debug_enabled = 1;
  const struct {
    const char* file;
    bool player;
    std::size_t size;
  } cases[] = {
      {"AneRecorderBytes.txt", false, 320},
      {"AneRecorderBytes.txt", false, 3200},  // more than one slice of hex
      {"AnePlayerBytes.txt", true, 3200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.size));
    fs::remove(c.file);
    std::vector<std::uint8_t> pcm(c.size);
    for (std::size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    std::string data;
    for (const std::uint8_t b : pcm) data += hex_of(b, 2);
    const std::string address =
        "Pointer Address: 0x" +
        hex_of(reinterpret_cast<std::uintptr_t>(pcm.data()), sizeof(void*) * 2) + "\r\n";
    const std::string body = "Data Length: " + std::to_string(c.size) +
                             "\r\n========== Start of Data ==========\r\n" + data +
                             "\r\n========== End of Data ==========\r\n";
    if (c.player) {
      kv::ane::PlayerDump(pcm.data()).finish(pcm.data(), pcm);
      EXPECT_EQ(read(c.file), address + address + body + "\r\n");
    } else {
      kv::ane::dump_recorder(pcm.data(), pcm);
      EXPECT_EQ(read(c.file), address + body);
    }
  }
}

TEST_F(TraceFiles, UserTextIsWrittenAsItIsNeverAsAFormat) {
  ane_debug_enabled = 1;
  const char* text = "%s%n%x%d%%";
  const struct {
    const char* name;
    void (*write)(const char*);
    std::string line;
  } writers[] = {
      {"trace", [](const char* t) { ane_trace(t); }, std::string("09:05:07.042\t") + text},
      {"line", [](const char* t) { ane_trace_line(t); }, text},
      {"param name", [](const char* t) { ane_trace_param_string(t, "v"); },
       std::string("\t\t\t") + text + ": v"},
      {"param value", [](const char* t) { ane_trace_param_string("name", t); },
       std::string("\t\t\tname: ") + text},
      {"param int name", [](const char* t) { ane_trace_param_int(t, 7); },
       std::string("\t\t\t") + text + ": 7"},
      {"return", [](const char* t) { ane_trace_return_string(t); },
       std::string("\t\t\tReturned: ") + text},
  };
  std::string expected = kBom;
  for (const auto& w : writers) {
    w.write(text);
    expected += w.line + "\r\n";
  }
  EXPECT_EQ(read("AneTrace.txt"), expected);
}

}  // namespace
