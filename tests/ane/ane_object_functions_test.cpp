// The functions whose arguments are objects, arrays and byte arrays, called by the host
// as the script calls them: what reaches the engine, what comes back, and what the
// debug trace and the speech dump say.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ane/ane_mappings.h"
#include "kestrivox/kestrivox.h"
#include "platform/fre/fre_host.h"

namespace {

namespace fs = std::filesystem;
using kv::fre::ValuePtr;

// A file that does not exist yet reads as an empty string, so callers can take its size as 0 and
// use that as a starting offset. Binary mode keeps each "\r\n" as two bytes, which keeps string
// positions equal to file offsets.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits on "\r\n" and returns only finished lines: "a\r\nb" gives just "a", because the tail has
// no line end yet. The mark-skipping start matters only when the text is read from offset 0; text
// cut at a later mark begins with an ordinary line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  // The file's first line follows its byte-order mark.
  std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// The extension loaded once for the binary, in a directory of its own: the trace file
// stays open where its first line was written.
class ObjectFunctions : public ::testing::Test {
 protected:
  // Runs once before the first test. The order matters: the old directory is remembered before it
  // is left, and the working directory is changed before the library is loaded, so that files
  // opened by relative name land in dir_, where the tests look for them.
  static void SetUpTestSuite() {
    previous_ = new fs::path(fs::current_path());
    // The process id in the name keeps two runs of the binary at the same time out of each other's
    // trace and dump files.
    dir_ =
        new fs::path(fs::temp_directory_path() / ("kv-ane-objects-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    fs::current_path(*dir_);
    host_ = new kv::fre::Host();
    host_->register_mapping_classes(kv::ane::kMappingsPackage);
    std::string error;
    ASSERT_TRUE(host_->load(KV_ANE_LIBRARY, &error)) << error;
    ctx_ = host_->open_context();
    ASSERT_NE(ctx_, nullptr);
  }
  // Undoes the setup in reverse: the context goes before the host that opened it, and the process
  // leaves the directory before it is removed. The two paths are freed last because the steps
  // above still read them.
  static void TearDownTestSuite() {
    host_->close_context(ctx_);
    delete host_;
    fs::current_path(*previous_);
    fs::remove_all(*dir_);
    delete dir_;
    delete previous_;
  }
  // Tracing is switched on before the mark is taken, so lines written by the switch itself fall
  // before the mark and do not count as the test's own. Faults are cleared last, which also drops
  // those left by that call.
  void SetUp() override {
    debug(1);
    // A byte offset into the trace file, which keeps growing over the whole suite. Tests with
    // several calls move it forward themselves so that each check sees only the latest call.
    mark_ = read_file(*dir_ / "AneTrace.txt").size();
    host_->clear_faults();
  }
  // Switching tracing off is itself a call into the extension, so a fault it raises also fails the
  // test. The message reads front() only when the check fails, that is, when the list has an
  // entry.
  void TearDown() override {
    debug(0);
    EXPECT_TRUE(host_->faults().empty()) << host_->faults().front();
  }

  static void debug(int enabled) { call("ane_service_Debug_Mode", {kv::fre::number(enabled)}); }
  // Two kinds of nothing meet here: an empty optional fails the test, while a null value inside
  // the optional is an ordinary answer. Both are returned as nullptr, so a caller comparing with
  // nullptr relies on the check here to tell them apart.
  static ValuePtr call(const char* name, std::vector<ValuePtr> args = {}) {
    const std::optional<ValuePtr> result = host_->call(ctx_, name, std::move(args));
    EXPECT_TRUE(result.has_value()) << name;
    return result.value_or(nullptr);
  }
  // The trace lines written since the test began.
  std::vector<std::string> trace() const {
    // substr throws if mark_ lies past the end of the file, so the trace must never shrink during
    // a test. A mark equal to the size gives no lines.
    return lines_of(read_file(*dir_ / "AneTrace.txt").substr(mark_));
  }
  // Matches a whole line, or the end of a line after a tab. "Calling service_ImageUpload()" is
  // therefore found behind whatever prefix the line starts with, while an indented detail such as
  // "\t\t\ttype: jpg" must match with its tabs.
  bool traced(const std::string& line) const {
    for (const std::string& got : trace())
      if (got == line || got.ends_with("\t" + line)) return true;
    return false;
  }

  // The host, context and directory are static because the suite shares one loaded extension.
  // mark_ is per object, and googletest builds a new fixture object for each test.
  static inline kv::fre::Host* host_ = nullptr;
  static inline FREContext ctx_ = nullptr;
  static inline fs::path* dir_ = nullptr;
  static inline fs::path* previous_ = nullptr;
  std::size_t mark_ = 0;
};

TEST_F(ObjectFunctions, SettingsAreWrittenIntoTheEnginesRecordFieldByField) {
  t_ui_poc_setting* setting = servicePocSetting();
  // The test writes straight into the engine's own record. Filling it with 'x' makes a byte the
  // call did not touch distinguishable from one it set to zero.
  std::memset(setting, 'x', sizeof *setting);
  // Known values for the two ports the call must leave alone: sip_server_port arrives as a String,
  // and xdm_center_port is not in the object at all.
  setting->sip_server_port = 7;
  setting->xdm_center_port = 8;
  // Longer than the field's limit on purpose: of the 40 characters 31 are kept, byte 31 is the
  // terminator, and byte 32 must still hold the 'x' from the fill.
  const std::string centre(40, 'c');
  call("ane_service_Poc_Setting",
       {kv::fre::object({{"user_id", kv::fre::string("1000777")},
                         {"user_name", kv::fre::string("")},
                         {"user_pwd", nullptr},
                         {"local_ip", kv::fre::string("127.0.0.1")},
                         {"sip_server_domain", kv::fre::string("kv.example")},
                         {"sip_server_port", kv::fre::string("5060")},
                         {"xdm_server_port", kv::fre::number(9001)},
                         {"apn", kv::fre::string("an-apn-longer-than-fifteen")},
                         {"setting_am", kv::fre::number(257)},
                         {"setting_isb", kv::fre::number(2)},
                         {"xdm_center_server_ip", kv::fre::string(centre)}})});
  EXPECT_STREQ(setting->user_id, "1000777");
  EXPECT_STREQ(setting->user_name, "") << "an empty text leaves an empty field";
  // Compares all 32 bytes by giving the length explicitly. EXPECT_STREQ would stop at the first
  // zero and miss leftover 'x' bytes behind it.
  EXPECT_EQ(std::string(setting->user_pwd, sizeof setting->user_pwd), std::string(32, '\0'))
      << "no text zero-fills the field";
  // This property is missing from the object, and it has the same effect as the null password
  // above: the field is zeroed, not left as it was.
  EXPECT_EQ(std::string(setting->sip_server_ip, 32), std::string(32, '\0'));
  EXPECT_STREQ(setting->sip_server_domain, "kv.example");
  EXPECT_EQ(setting->sip_server_port, 7) << "a String does not convert: unchanged";
  EXPECT_EQ(setting->xdm_server_port, 9001);
  // The argument has 26 characters; 15 are kept, which leaves room for the terminator in 16 bytes.
  EXPECT_STREQ(setting->apn, "an-apn-longer-t");
  EXPECT_EQ(setting->setting_am, 1) << "the low byte of 257";
  EXPECT_EQ(setting->setting_isb, 2);
  EXPECT_EQ(std::string(setting->xdm_center_server_ip), std::string(31, 'c'));
  EXPECT_EQ(setting->xdm_center_server_ip[32], 'x') << "only the first 32 bytes are written";
  EXPECT_EQ(setting->xdm_center_port, 8);

  const std::vector<std::string> lines = trace();
  // One "Calling" line plus the 18 expected below. This is an ASSERT because the loop indexes up
  // to lines[18].
  ASSERT_GE(lines.size(), 19u);
  EXPECT_TRUE(lines[0].ends_with("\tCalling servicePocSetting()"));
  // The values are those the record holds after the write, not the arguments: the port shows 7
  // although "5060" was passed, and the texts appear already shortened.
  const std::vector<std::string> expected = {
      "\t\t\tNo parameter",
      "\t\t\tNo return",
      "\t\t\tCalling a2c_t_ui_poc_setting()",
      "\t\t\tSet t_ui_poc_setting to:",
      "\t\t\tuser_id: 1000777",
      "\t\t\tuser_name: ",
      "\t\t\tuser_pwd: ",
      "\t\t\tlocal_ip: 127.0.0.1",
      "\t\t\tsip_server_ip: ",
      "\t\t\tsip_server_domain: kv.example",
      "\t\t\tsip_server_port: 7",
      "\t\t\txdm_server_ip: ",
      "\t\t\txdm_server_port: 9001",
      "\t\t\tapn: an-apn-longer-t",
      "\t\t\tsetting_am: 1",
      "\t\t\tsetting_isb: 2",
      "\t\t\txdm_center_server_ip: " + std::string(31, 'c'),
      "\t\t\txdm_center_port: 8",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    // The password line is matched by its label alone, since what follows it is a mask rather than
    // the field's text.
    if (expected[i] == "\t\t\tuser_pwd: ") {
      EXPECT_TRUE(lines[i + 1].starts_with("\t\t\tuser_pwd: ")) << lines[i + 1];
    } else {
      EXPECT_EQ(lines[i + 1], expected[i]);
    }
  }

  // Moves the mark so that traced() below sees only the second call. The search for the password
  // itself reads the file from its beginning.
  mark_ = read_file(*dir_ / "AneTrace.txt").size();
  call("ane_service_Poc_Setting", {kv::fre::object({{"user_pwd", kv::fre::string("s3cret-pw")}})});
  EXPECT_STREQ(setting->user_pwd, "s3cret-pw");
  EXPECT_EQ(read_file(*dir_ / "AneTrace.txt").find("s3cret-pw"), std::string::npos)
      << "the password is masked";
  // With a password set, the line must show something after the label; a bare label would look the
  // same as having no password.
  EXPECT_FALSE(traced("\t\t\tuser_pwd: "));
  // The record outlives this test, so the fill and the settings are wiped before another test can
  // meet them.
  std::memset(setting, 0, sizeof *setting);
}

// What a byte-array argument may be instead of one with bytes in it.
struct NoBytes {
  const char* name;
  // A plain function pointer, which works because the lambdas below capture nothing. The out array
  // is passed in so that the test can inspect the very object the call received.
  std::vector<ValuePtr> (*args)(const ValuePtr& out);
};

const NoBytes kNoBytes[] = {
    {"no arguments at all", [](const ValuePtr&) { return std::vector<ValuePtr>{}; }},
    {"fewer than it reads",
     [](const ValuePtr& out) {
       // Two arguments where a full call passes four.
       return std::vector<ValuePtr>{out, kv::fre::string("u")};
     }},
    {"an empty ByteArray",
     [](const ValuePtr& out) {
       return std::vector<ValuePtr>{out, kv::fre::string("u"), kv::fre::string("t"),
                                    kv::fre::bytes({})};
     }},
    {"a String",
     [](const ValuePtr& out) {
       return std::vector<ValuePtr>{out, kv::fre::string("u"), kv::fre::string("t"),
                                    kv::fre::string("bytes")};
     }},
    {"an Object",
     [](const ValuePtr& out) {
       return std::vector<ValuePtr>{out, kv::fre::string("u"), kv::fre::string("t"),
                                    kv::fre::object()};
     }},
    {"null",
     [](const ValuePtr& out) {
       return std::vector<ValuePtr>{out, kv::fre::string("u"), kv::fre::string("t"), nullptr};
     }},
};

TEST_F(ObjectFunctions, ImageUploadWithoutBytesAnswersZeroAndLeavesTheOutArray) {
  for (const NoBytes& c : kNoBytes) {
    SCOPED_TRACE(c.name);
    mark_ = read_file(*dir_ / "AneTrace.txt").size();
    // Seeded with 5 so that both a changed element and a lengthened array would show.
    const ValuePtr out = kv::fre::array({kv::fre::number(5)});
    const ValuePtr result = call("ane_service_Image_Upload", c.args(out));
    EXPECT_TRUE(kv::fre::is_int(result, 0));
    ASSERT_EQ(out->elements.size(), 1u);
    EXPECT_TRUE(kv::fre::is_int(out->elements[0], 5));
    EXPECT_TRUE(trace().empty()) << "nothing is traced";
  }
  const std::uint8_t data[] = {1, 2, 3};
  // Starts empty, so the element found afterwards must have been added by the call. The returned
  // value is checked only for being there.
  const ValuePtr out = kv::fre::array();
  const ValuePtr result =
      call("ane_service_Image_Upload", {out, kv::fre::string("http://127.0.0.1:1/up"),
                                        kv::fre::string("jpg"), kv::fre::bytes(data)});
  ASSERT_TRUE(result);
  EXPECT_TRUE(traced("Calling service_ImageUpload()"));
  EXPECT_TRUE(traced("\t\t\turl: http://127.0.0.1:1/up"));
  EXPECT_TRUE(traced("\t\t\ttype: jpg"));
  EXPECT_TRUE(traced("\t\t\tbufferLength: 3"));
  ASSERT_EQ(out->elements.size(), 1u) << "the transfer id is stored in a lengthened array";
  ASSERT_TRUE(out->elements[0]);
  EXPECT_EQ(out->elements[0]->kind, kv::fre::Kind::number);
}

TEST_F(ObjectFunctions, ResourceUploadWithoutBytesStillCallsTheEngineWithNone) {
  // Null, an empty ByteArray and a String. Unlike the image upload, which stops before the engine
  // for such data, this function goes on with a length of 0 and traces the rest of its arguments.
  for (const ValuePtr& data : {ValuePtr(), kv::fre::bytes({}), kv::fre::string("x")}) {
    mark_ = read_file(*dir_ / "AneTrace.txt").size();
    EXPECT_EQ(
        call("ane_service_Resource_Upload", {kv::fre::number(2), data, kv::fre::string("a note")}),
        nullptr);
    EXPECT_TRUE(traced("Calling service_Resource_Upload()"));
    EXPECT_TRUE(traced("\t\t\tresType: 2"));
    EXPECT_TRUE(traced("\t\t\tbufLen: 0"));
    EXPECT_TRUE(traced("\t\t\tcontent: a note"));
    EXPECT_TRUE(traced("\t\t\tNo return"));
  }
}

TEST_F(ObjectFunctions, PlayerDataWithNothingWaitingGivesLengthZeroAndLeavesPcm) {
  // A recognisable pattern, so that any write into the buffer shows when it is compared with the
  // filler afterwards.
  std::vector<std::uint8_t> filler(3200, 0xAB);
  const ValuePtr pcm = kv::fre::bytes(filler);
  const ValuePtr len = kv::fre::array();
  EXPECT_EQ(call("ane_service_Audio_Player_Data", {pcm, len}), nullptr);
  ASSERT_EQ(len->elements.size(), 1u);
  EXPECT_TRUE(kv::fre::is_int(len->elements[0], 0));
  EXPECT_EQ(pcm->bytes, filler);
  EXPECT_TRUE(traced("Calling service_audio_player_data()"));
  EXPECT_TRUE(traced("Wrote length:"));
  // Reads the dump from its first byte, not from a mark. The check for missing banners therefore
  // holds only while no earlier test in the same process has dumped player data.
  const std::string dump = read_file(*dir_ / "AnePlayerBytes.txt");
  EXPECT_NE(dump.find("Data Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(dump.find("Start of Data"), std::string::npos) << "no data banners for no data";

  // Not a byte array: nothing called, lenOut left alone.
  for (const ValuePtr& wrong : {ValuePtr(), kv::fre::string("pcm"), kv::fre::bytes({})}) {
    mark_ = read_file(*dir_ / "AneTrace.txt").size();
    const ValuePtr untouched = kv::fre::array({kv::fre::number(9)});
    EXPECT_EQ(call("ane_service_Audio_Player_Data", {wrong, untouched}), nullptr);
    EXPECT_TRUE(kv::fre::is_int(untouched->elements[0], 9));
    EXPECT_FALSE(traced("Calling service_audio_player_data()"));
  }
}

TEST_F(ObjectFunctions, RecorderDataHandsOverAndDumpsExactlyItsBytes) {
  std::vector<std::uint8_t> speech(320);
  // The cast wraps modulo 256: index 36 gives 252 and index 37 gives 259, stored as 3.
  // Neighbouring bytes differ, so a shifted or repeated byte in the dump is noticed.
  for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = static_cast<std::uint8_t>(i * 7);
  // The dump is appended to, so its earlier size is cut off below. It is 0 if the file has not
  // been created yet.
  const std::size_t before = read_file(*dir_ / "AneRecorderBytes.txt").size();
  EXPECT_EQ(call("ane_service_Audio_Recorder_Data", {kv::fre::bytes(speech)}), nullptr);
  EXPECT_TRUE(traced("Calling service_audio_recorder_data()"));
  EXPECT_FALSE(traced("\t\t\tNo return")) << "no parameter, Returned or No return line";
  const std::string dump = read_file(*dir_ / "AneRecorderBytes.txt").substr(before);
  EXPECT_NE(dump.find("Data Length: 320\r\n"), std::string::npos);
  const std::size_t start = dump.find("Start of Data ==========\r\n");
  const std::size_t end = dump.find("\r\n========== End of Data");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // 26 is the length of the opening banner text searched for above: 14 characters with the space,
  // 10 equals signs and the line end. What remains up to the closing banner is the data alone.
  const std::string hex = dump.substr(start + 26, end - start - 26);
  // Two hex digits for each of the 320 bytes, with no separators. The loop depends on this, since
  // byte i is read at position 2 * i.
  ASSERT_EQ(hex.size(), 640u);
  for (std::size_t i = 0; i < speech.size(); ++i) {
    ASSERT_EQ(std::stoi(hex.substr(2 * i, 2), nullptr, 16), speech[i]) << "byte " << i;
  }

  const std::size_t again = read_file(*dir_ / "AneRecorderBytes.txt").size();
  // An Object holds no bytes, yet the call still adds a dump entry, with a null address and length
  // 0. The player function, by contrast, makes no engine call for a wrong argument.
  EXPECT_EQ(call("ane_service_Audio_Recorder_Data", {kv::fre::object()}), nullptr);
  const std::string none = read_file(*dir_ / "AneRecorderBytes.txt").substr(again);
  EXPECT_NE(none.find("Pointer Address: 0x0000000000000000"), std::string::npos);
  EXPECT_NE(none.find("Data Length: 0\r\n"), std::string::npos);
}

TEST_F(ObjectFunctions, UserUpdateTracesEveryFieldInOrderWithThePasswordMasked) {
  // Five of the 34 fields are given; the others must still appear in the trace, each in its place.
  call("ane_service_User_Info_Update", {kv::fre::object({{"vexoid", kv::fre::string("1000777")},
                                                         {"password", kv::fre::string("pw-hidden")},
                                                         {"name", kv::fre::string("Ann")},
                                                         {"sex", kv::fre::number(2)},
                                                         {"ref_type", kv::fre::number(4)}})});
  const std::vector<std::string> lines = trace();
  const char* names[] = {"vexoid",      "imsi",         "user",     "password", "name",
                         "tag",         "iphonenumber", "iemail",   "iqq",      "imsn",
                         "photoId",     "photoCount",   "birthday", "sex",      "usertype",
                         "smscenter",   "referrer",     "address",  "hobby",    "trade",
                         "corporation", "university",   "state",    "index",    "indexgroup",
                         "gift_flag",   "set_disturb",  "integral", "mbill",    "mcoin",
                         "info",        "version",      "remark",   "ref_type"};
  ASSERT_EQ(std::size(names), 34u);
  // The "Calling" line, 34 fields and the "Returned" line. names[i] is thus found at lines[i + 1]:
  // sex is names[13] and is checked at lines[14].
  ASSERT_GE(lines.size(), 36u);
  EXPECT_TRUE(lines[0].ends_with("\tCalling service_UserInfo_Update()"));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(lines[i + 1].starts_with(std::string("\t\t\t") + names[i] + ": ")) << lines[i + 1];
  }
  EXPECT_EQ(lines[1], "\t\t\tvexoid: 1000777");
  // A text missing from the object is traced as NULL here, whereas the settings record shows it as
  // an empty value.
  EXPECT_EQ(lines[3], "\t\t\tuser: NULL");
  EXPECT_NE(lines[4], "\t\t\tpassword: pw-hidden");
  EXPECT_EQ(lines[14], "\t\t\tsex: 2");
  EXPECT_EQ(lines[34], "\t\t\tref_type: 4");
  EXPECT_TRUE(lines[35].starts_with("\t\t\tReturned: "));
  EXPECT_EQ(read_file(*dir_ / "AneTrace.txt").find("pw-hidden"), std::string::npos);
}

TEST_F(ObjectFunctions, VectorsThatYieldNothingSayInvalidVector) {
  // No argument, an empty vector, a String and a null. All four must end the same way: answer 0,
  // the message, and no engine call.
  const std::vector<std::vector<ValuePtr>> nothing = {
      {}, {kv::fre::vector("Object", {})}, {kv::fre::string("v")}, {nullptr}};
  for (const std::vector<ValuePtr>& args : nothing) {
    mark_ = read_file(*dir_ / "AneTrace.txt").size();
    EXPECT_TRUE(kv::fre::is_int(call("ane_service_Contact_Info_M", args), 0));
    EXPECT_TRUE(traced("\t\t\tInvalid vector"));
    EXPECT_FALSE(traced("Calling service_Contact_InfoM()"));
  }
  mark_ = read_file(*dir_ / "AneTrace.txt").size();
  call("ane_service_Contact_Info_M",
       {kv::fre::vector("Object", {kv::fre::object({{"vexoid", kv::fre::string("1")}}),
                                   kv::fre::object({{"vexoid", kv::fre::string("2")}})})});
  EXPECT_TRUE(traced("Calling service_Contact_InfoM()"));
  EXPECT_TRUE(traced("\t\t\tusersLength: 2"));
  EXPECT_FALSE(traced("\t\t\tInvalid vector"));

  mark_ = read_file(*dir_ / "AneTrace.txt").size();
  // The same message for a vector of strings, but the answer is null rather than 0.
  EXPECT_EQ(
      call("ane_service_Chat_Delete_Rwl", {kv::fre::number(1), kv::fre::vector("String", {})}),
      nullptr);
  EXPECT_TRUE(traced("\t\t\tInvalid vector"));
  mark_ = read_file(*dir_ / "AneTrace.txt").size();
  EXPECT_EQ(call("ane_service_Chat_Delete_Rwl",
                 {kv::fre::number(1), kv::fre::vector("String", {kv::fre::string("1000778"),
                                                                 kv::fre::string("1000779")})}),
            nullptr);
  EXPECT_FALSE(traced("\t\t\tInvalid vector")) << "ids that were read go to the engine";
}

// Fills the record only in part on purpose. The photo lacks res_size, res_type, count_comment,
// place and owner_displayname, and the second member has no user_name, so the trace also shows
// what missing properties become.
ValuePtr private_room_object() {
  const std::uint8_t photo[] = {1, 2, 3, 4};
  return kv::fre::object(
      {{"room_id", kv::fre::string("r-9")},
       {"room_name", kv::fre::string("Room")},
       {"room_desc", kv::fre::string("About")},
       {"version", kv::fre::number(3)},
       {"croomtype", kv::fre::number(2)},
       {"photo", kv::fre::object({{"id", kv::fre::number(11)},
                                  {"file_name", kv::fre::string("p.jpg")},
                                  {"buf", kv::fre::bytes(photo)},
                                  {"res_id", kv::fre::string("res")},
                                  {"count_score", kv::fre::string("4.5")},
                                  {"owner_vexoid", kv::fre::string("1000777")}})},
       {"memberMax", kv::fre::number(20)},
       {"queueMax", kv::fre::number(4)},
       {"talkDuration", kv::fre::number(60)},
       {"chatroom_members",
        kv::fre::vector("Object", {kv::fre::object({{"vexo_id", kv::fre::string("1000778")},
                                                    {"user_name", kv::fre::string("Bo")}}),
                                   kv::fre::object({{"vexo_id", kv::fre::string("1000779")}})})}});
}

TEST_F(ObjectFunctions, PrivateRoomsTraceTheirRecordAndReleaseIt) {
  struct Row {
    const char* name;
    const char* calling;
  };
  // Each function paired with the engine call it must trace. The names are not always alike:
  // Member_Delete is traced as Member_Del.
  const Row rows[] = {
      {"ane_service_Chatrooms_Private_Create", "Calling service_Chatrooms_Private_Create()"},
      {"ane_service_Chatrooms_Private_Update", "Calling service_Chatrooms_Private_Update()"},
      {"ane_service_Chatrooms_Private_Member_Add",
       "Calling service_Chatrooms_Private_Member_Add()"},
      {"ane_service_Chatrooms_Private_Member_Delete",
       "Calling service_Chatrooms_Private_Member_Del()"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mark_ = read_file(*dir_ / "AneTrace.txt").size();
    // Only the create function takes a second argument, the code, and it is traced after the
    // record's own lines.
    const bool create = std::string_view(row.name).ends_with("Create");
    std::vector<ValuePtr> args = {private_room_object()};
    if (create) args.push_back(kv::fre::string("invite-code"));
    const ValuePtr result = call(row.name, args);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, kv::fre::Kind::number);
    const std::vector<std::string> lines = trace();
    // Missing numbers are traced as 0 and the missing text as NULL. The photo's bytes appear only
    // as their length, 4, and the members only as their count, 2.
    std::vector<std::string> expected = {
        "\t\t\tinfo.room_id: r-9",
        "\t\t\tinfo.room_name: Room",
        "\t\t\tinfo.room_desc: About",
        "\t\t\tinfo.version: 3",
        "\t\t\tinfo.croomtype: 2",
        "\t\t\tinfo.photo.id: 11",
        "\t\t\tinfo.photo.file_name: p.jpg",
        "\t\t\tinfo.photo.len: 4",
        "\t\t\tinfo.photo.res_id: res",
        "\t\t\tinfo.photo.res_size: 0",
        "\t\t\tinfo.photo.res_type: 0",
        "\t\t\tinfo.photo.count_comment: 0",
        "\t\t\tinfo.photo.count_score: 4.5",
        "\t\t\tinfo.photo.place: 0",
        "\t\t\tinfo.photo.owner_vexoid: 1000777",
        "\t\t\tinfo.photo.owner_displayname: NULL",
        "\t\t\tinfo.memberMax: 20",
        "\t\t\tinfo.queueMax: 4",
        "\t\t\tinfo.talkDuration: 60",
        "\t\t\tinfo.chatroom_members_count: 2",
    };
    if (create) expected.push_back("\t\t\tcode: invite-code");
    // The expected lines sit between "Calling" and "Returned", hence the two extra: at least 22
    // lines, or 23 for create with its code line.
    ASSERT_GE(lines.size(), expected.size() + 2);
    EXPECT_TRUE(lines[0].ends_with(std::string("\t") + row.calling)) << lines[0];
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i + 1], expected[i]);
    EXPECT_TRUE(lines[expected.size() + 1].starts_with("\t\t\tReturned: "));
  }
  // With nothing to read the record is empty and still released.
  EXPECT_TRUE(call("ane_service_Chatrooms_Private_Update", {}));
}

TEST_F(ObjectFunctions, DebugModeZeroStopsTheLinesAtOnce) {
  // SetUp has already switched tracing on and set the mark, so the empty trace shows that neither
  // this switch nor the call after it wrote a line.
  debug(0);
  call("ane_service_Resource_Upload", {kv::fre::number(1)});
  EXPECT_TRUE(trace().empty());
  // A value other than 1 also turns tracing on. The upload gets one of its three arguments in both
  // calls, so the mode is what differs.
  debug(5);
  call("ane_service_Resource_Upload", {kv::fre::number(1)});
  EXPECT_TRUE(traced("Calling service_Resource_Upload()"));
}

}  // namespace
