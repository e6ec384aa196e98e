// The extension's event path as the runtime sees it: the real libKestrivoxANE.so loaded
// by the host against the real libKestrivox.so, events raised through the engine's
// dispatch_event, announced, pulled with ane_ui_callback, and their payloads released.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ane/ane_mappings.h"
#include "ane_release_log.h"
#include "kestrivox/service_engine.h"
#include "kestrivox/ui_events.h"
#include "platform/fre/fre_host.h"
#include "platform/hotkey/kestrivox_global_hook.h"
#include "support/engine_records.h"

namespace {

using namespace std::chrono_literals;
using kv::fre::ValuePtr;

// Returns the command's standard output. Its exit status is dropped and a pipe that cannot be
// opened gives an empty text, so a failed nm shows up as missing names in the checks that use it.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return out;
}

// Names in `nm` output lines ("[address] type name").
std::set<std::string> symbol_names(const std::string& listing) {
  std::set<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // Taking what follows the last blank suits both listings, since undefined symbols have no
    // address column. Lines without a blank are skipped.
    const auto blank = line.find_last_of(' ');
    if (blank != std::string::npos) names.insert(line.substr(blank + 1));
  }
  return names;
}

// The local time of day as the bridge stamps events: "HH:MM:SS.mmm".
std::string time_of_day() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[16];
  // Seconds and milliseconds come from the same clock reading, so the text cannot combine the
  // milliseconds of one second with the next second. Twelve characters and the terminator fit in
  // the 16 bytes.
  std::snprintf(
      text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
      static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000));
  return text;
}

// The texts have a fixed width with leading zeros, so comparing them as strings compares the
// times. With before at 23:59:59.990 and after at 00:00:00.020, a stamp passes if it is at or past
// the first or at or below the second.
bool within(const std::string& before, const std::string& t, const std::string& after) {
  // Across midnight the order of the texts turns over.
  return before <= after ? before <= t && t <= after : t >= before || t <= after;
}

// One host with the extension loaded and a context open, the bridge's callback
// registered with the engine.
class Bridge {
 public:
  // Loads the library, opens the context and registers the callback, in that order, as each step
  // needs the one before. A constructor cannot use the fatal checks, so failure leaves ctx null
  // and the tests assert on that first.
  Bridge() {
    host.register_mapping_classes(kv::ane::kMappingsPackage);
    std::string error;
    loaded = host.load(KV_ANE_LIBRARY, &error);
    EXPECT_TRUE(loaded) << error;
    ctx = loaded ? host.open_context() : nullptr;
    if (ctx == nullptr) return;
    // Goes through the context's function table, as a script would, to connect the engine's
    // dispatch_event with the bridge.
    EXPECT_TRUE(call_slot(kSetEventCallback));
  }
  // Switches the trace off while the table can still be reached, then closes the context. A test
  // that closes the context itself must set ctx to null, or it would be closed a second time here.
  ~Bridge() {
    if (ctx != nullptr) {
      set_debug(0);
      host.close_context(ctx);
    }
    EXPECT_TRUE(host.faults().empty()) << host.faults().front();
  }

  // Through the table, so only while a context is open.
  void set_debug(int enabled) {
    if (ctx == nullptr) return;
    EXPECT_TRUE(call_slot(kDebugMode, {kv::fre::number(enabled)}));
  }

  // Calls the function in `slot` of the context's table, by the name the table gives it.
  bool call_slot(std::size_t slot, std::vector<ValuePtr> args = {}) {
    // The slot is looked up in the table and the call is then made by the name found there, so
    // these calls depend on the table's order. A slot past the end or without a name gives false.
    const std::vector<FRENamedFunction> table = host.functions(ctx);
    if (slot >= table.size() || table[slot].name == nullptr) return false;
    return host.call(ctx, reinterpret_cast<const char*>(table[slot].name), std::move(args))
        .has_value();
  }
  // The slots of serviceSetEventCallback and the debug switch.
  static constexpr std::size_t kSetEventCallback = 7, kDebugMode = 77;

  // The next announced event, pulled: [code, wParam, parameter, time].
  struct Event {
    // The announcement's own code, such as "ui_event" or "hotkey_event"; the number of the event
    // is in the field code.
    std::string status;
    ValuePtr code, wparam, param, time;
  };
  // Waits for an announcement on the given context, or on ctx when none is given, and takes the
  // event that was pulled for it. A timeout, a null result and an array of another length all give
  // nullopt, so callers assert on the result before using it.
  std::optional<Event> next(FREContext on = nullptr, std::chrono::milliseconds limit = 10s) {
    auto pumped = host.pump(on == nullptr ? ctx : on, limit);
    if (!pumped || !pumped->result || pumped->result->kind != kv::fre::Kind::array ||
        pumped->result->elements.size() != 4)
      return std::nullopt;
    const auto& e = pumped->result->elements;
    return Event{pumped->status.code, e[0], e[1], e[2], e[3]};
  }

  // Nothing announced within `limit`, and nothing waiting in the queue.
  bool quiet(std::chrono::milliseconds limit = 200ms) {
    // An announcement is the first sign of an unwanted event. The pull that follows also catches
    // one that was queued without being announced.
    if (host.wait_status(ctx, limit)) return false;
    const auto pulled = host.call(ctx, "ane_ui_callback");
    // The outer optional tells whether the call itself worked; a null inside it means the queue
    // was empty. Both are needed, or a failed call would pass for silence.
    return pulled && *pulled == nullptr;
  }

  kv::fre::Host host;
  bool loaded = false;
  FREContext ctx = nullptr;
};

TEST(BridgeSymbols, ItExportsItsFiveEntriesAndTakesTheEngineFromLibKestrivox) {
  const auto defined = symbol_names(run(std::string("nm -D --defined-only ") + KV_ANE_LIBRARY));
  // Compared as a whole set, so an additional exported name fails as well as a missing one.
  EXPECT_EQ(defined,
            (std::set<std::string>{"CtxFin", "CtxInit", "ExtFin", "ExtInit", "onGlobalHotkey"}));

  // The names the extension expects some other library to supply when it is loaded.
  const auto undefined = symbol_names(run(std::string("nm -D --undefined-only ") + KV_ANE_LIBRARY));
  const auto engine = symbol_names(run(std::string("nm -D --defined-only ") + KV_ENGINE_LIBRARY));
  const char* used[] = {"ui_util_free",      "service_free_user",   "service_free_user_list",
                        "service_free_note", "service_free_remark", "service_free_server_cfg",
                        "serviceEngineState"};
  // These must be open in the extension and defined in the engine; a copy linked into the
  // extension would fail the first check.
  for (const char* name : used) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(undefined.count(name)) << "not taken from another library";
    EXPECT_TRUE(engine.count(name)) << "not exported by libKestrivox.so";
  }
  for (const std::string& name : undefined) {
    // A search from the back limited to position 0 can match at the start alone, so this is a
    // prefix test. It extends the check beyond the list above to whatever else the extension takes
    // under the engine's name patterns.
    const bool engine_name = name.rfind("service", 0) == 0 || name.rfind("ui_util_", 0) == 0 ||
                             name.rfind("dispatch_event", 0) == 0;
    if (engine_name) {
      EXPECT_TRUE(engine.count(name)) << name;
    }
  }
}

// What the script receives for each code, and what gives the payload back, as the
// event tables of the bridge and the engine state them.
enum class Param { integer, null, text, record };

// One row of the table: the payload to send, the parameter the script should see, and the release
// that should follow. The fields are independent, because 0x789 carries a record that must be
// released although its parameter is null.
struct Expected {
  Param param;
  const char* record = nullptr;  // the payload's record, when it carries one
  const char* cls = nullptr;     // the mapping class of the parameter
  // Null when nothing is to be given back, as with integer rows.
  const char* release = nullptr;
  bool counted = false;  // the release takes a count
};

std::map<int, Expected> expected_events() {
  std::map<int, Expected> rows;
  // A code listed twice would silently take its later row; the size check in the test that uses
  // the table would then show one code too few.
  auto set = [&](std::initializer_list<int> codes, Expected e) {
    for (int code : codes) rows[code] = e;
  };
  // Covers the usual case in which the class bears the record's name. The server configuration is
  // set without this helper because its two names differ.
  auto record = [](const char* rec, const char* release, bool counted = false) {
    return Expected{Param::record, rec, rec, release, counted};
  };
  set({0x720, 0x721, 0x722, 0x723, 0x724, 0x725, 0x727, 0x748, 0x749, 0x74B, 0x74C, 0x763, 0x78B,
       0x78E},
      {Param::integer});
  set({0x726, 0x72B, 0x72D, 0x72E}, record("t_ui_user", "service_free_user", true));
  set({0x728, 0x729, 0x72A, 0x732, 0x733, 0x772},
      record("t_ui_event_param_message", "service_free_param_message"));
  // The engine sends nothing with these but 0x789, whose record the script never sees.
  set({0x72C, 0x737, 0x73C, 0x73D, 0x73E, 0x73F, 0x740, 0x742, 0x750, 0x759, 0x75B, 0x76C, 0x76D},
      {Param::null});
  set({0x789}, {Param::null, "t_ui_event_param_vexoid", nullptr, "service_free_param_vexoid"});
  set({0x72F, 0x734, 0x738, 0x757, 0x75D, 0x75E, 0x75F, 0x760, 0x761, 0x765, 0x788, 0x78A},
      {Param::text, nullptr, nullptr, "ui_util_free"});
  // Text rows whose events the engine raises without a text.
  set({0x739, 0x74A}, {Param::null});
  set({0x730, 0x731, 0x735, 0x736, 0x756},
      record("t_ui_event_param_info", "service_free_param_info"));
  set({0x73A, 0x746, 0x747, 0x74F, 0x766}, record("t_ui_usermark", "service_free_user_mark"));
  set({0x73B}, record("t_ui_event_inqueue", "service_free_param_userList"));
  set({0x741}, record("t_ui_event_version", "service_free_version"));
  set({0x743}, record("t_ui_chatroom_tree", "service_free_chatroom_tree"));
  set({0x744}, record("t_ui_chat_info_multi", "service_free_chat_info_multi"));
  set({0x745, 0x773}, record("t_ui_chat_info_one", "service_free_chat_info_one"));
  set({0x74D},
      {Param::record, "t_ui_server_cfg", "t_ui_event_param_vexoid", "service_free_server_cfg"});
  set({0x74E}, record("t_chat_room_msg", "service_free_chatroom_msg"));
  set({0x751, 0x767, 0x768, 0x769, 0x76A, 0x76B},
      record("t_ui_chatroom_member_info", "service_free_chatroom_member_info"));
  set({0x752, 0x78D}, record("t_ui_event_param_notice", "service_free_notice"));
  set({0x753}, record("t_ui_event_integral", "service_free_user_integral"));
  set({0x754, 0x77B, 0x77C, 0x77D, 0x77E}, record("t_ui_image", "service_free_image"));
  set({0x755}, record("t_ui_url", "service_free_url"));
  set({0x758}, record("t_ui_event_param_vexoids", "service_free_param_vexoids"));
  set({0x75A}, record("t_ui_event_param_vexoid", "service_free_param_vexoid"));
  set({0x75C, 0x762}, record("t_ui_chatroom_list", "service_free_chatroom_list"));
  set({0x764}, record("t_ui_chatroom_threads", "service_free_chatroom_threads"));
  set({0x76E}, record("t_ui_remark", "service_free_remark"));
  set({0x76F, 0x770, 0x771}, record("t_ui_tags", "service_free_tags"));
  set({0x774, 0x775, 0x776, 0x777, 0x778, 0x779, 0x78C},
      record("t_ui_gifts", "service_free_gifts"));
  set({0x77A}, record("t_ui_user_list", "service_free_user_list", true));
  set({0x77F, 0x780, 0x781}, record("t_ui_images", "service_free_images"));
  set({0x782, 0x787}, record("t_ui_notes", "service_free_notes"));
  set({0x783, 0x784, 0x785, 0x786}, record("t_ui_note", "service_free_note", true));
  return rows;
}

// Constructor argument counts of the mapping classes, as the converters give them.
const std::map<std::string, std::size_t> kArgumentCounts = {
    {"t_ui_user", 37},
    {"t_ui_event_param_message", 10},
    {"t_ui_event_param_info", 6},
    {"t_ui_usermark", 5},
    {"t_ui_event_inqueue", 1},
    {"t_ui_event_version", 4},
    {"t_ui_chatroom_tree", 2},
    {"t_ui_chat_info_multi", 1},
    {"t_ui_chat_info_one", 3},
    {"t_ui_server_cfg", 7},
    {"t_chat_room_msg", 4},
    {"t_ui_chatroom_member_info", 4},
    {"t_ui_event_param_notice", 1},
    {"t_ui_event_integral", 4},
    {"t_ui_image", 11},
    {"t_ui_url", 3},
    {"t_ui_event_param_vexoids", 1},
    {"t_ui_event_param_vexoid", 3},
    {"t_ui_chatroom_list", 4},
    {"t_ui_chatroom_threads", 3},
    {"t_ui_remark", 2},
    {"t_ui_tags", 1},
    {"t_ui_gifts", 9},
    {"t_ui_user_list", 3},
    {"t_ui_images", 2},
    {"t_ui_notes", 6},
    {"t_ui_note", 17},
};

// A record (or `count` of them) with a distinct value in every field.
void* filled(const char* record, int count = 1) {
  const kv::ui::RecordDesc* desc = kv::ui::find_record(record);
  // An unknown name gives null, which the event test checks for before it sends anything.
  if (desc == nullptr) return nullptr;
  // A new fill for each call starts from the same point, which is what lets a second record of a
  // kind repeat the values of the first.
  kv::test::RecordFill fill;
  // The records lie in one block, matching the releases that take one pointer and a count.
  auto* block = static_cast<unsigned char*>(kv::test::fill_calloc(count, desc->size));
  for (int i = 0; i < count; ++i) kv::test::fill_record(*desc, block + i * desc->size, fill);
  return block;
}

// The first argument of a converted record, checked against the record's first field
// where that field is a plain text or integer of its own.
void expect_first_argument(const char* record, const void* payload, const ValuePtr& object) {
  // The name must be known to the record table, because the description is used without a check.
  const kv::ui::RecordDesc* desc = kv::ui::find_record(record);
  const kv::ui::FieldDesc& f = desc->fields.front();
  // A count travels inside its vector, not as an argument of its own.
  if (kv::ui::is_count_field(*desc, f)) return;
  // Relies on the class taking the record's first field as its first argument. Kinds other than
  // text, characters and 32-bit integers are left unchecked here.
  const ValuePtr first = kv::fre::arg(object, 0);
  if (f.kind == kv::ui::FieldKind::text) {
    EXPECT_TRUE(kv::fre::is_string(first, *static_cast<char* const*>(kv::ui::field_at(payload, f))))
        << f.name;
  } else if (f.kind == kv::ui::FieldKind::chars) {
    EXPECT_TRUE(kv::fre::is_string(first, static_cast<const char*>(kv::ui::field_at(payload, f))))
        << f.name;
  } else if (f.kind == kv::ui::FieldKind::i32) {
    EXPECT_TRUE(
        kv::fre::is_int(first, *static_cast<const std::int32_t*>(kv::ui::field_at(payload, f))))
        << f.name;
  }
}

TEST(BridgeEvents, EveryCodeArrivesConvertedStampedAndReleasedOnce) {
  Bridge bridge;
  ASSERT_NE(bridge.ctx, nullptr);
  const auto rows = expected_events();
  // With 111 rows, the first at 0x720 and the last at 0x78E, there are no gaps: 0x78E - 0x720 is
  // 110, which leaves room for exactly 111 codes.
  ASSERT_EQ(rows.size(), 111u);
  ASSERT_EQ(rows.begin()->first, 0x720);
  ASSERT_EQ(rows.rbegin()->first, 0x78E);
  // Drops what earlier tests logged, so the releases found below belong to this one.
  kv::test::clear_releases();

  for (const auto& [code, row] : rows) {
    char name[16];
    std::snprintf(name, sizeof name, "0x%X", code);
    SCOPED_TRACE(name);
    // A preference tree is an array of as many groups as wParam says.
    const int wparam = code == EVENT_CONTACT_PREFER_TREE ? 2 : -1;
    const int entries = code == EVENT_CONTACT_PREFER_TREE ? wparam : 1;
    std::intptr_t lparam = 0;
    // Negative and different for each code: 0x720 sends -32. This shows a lost sign as well as a
    // value that belongs to another event.
    if (row.param == Param::integer) lparam = -(code - 0x700);
    // A heap copy, because the bridge gives text payloads back through ui_util_free. The text is
    // the code itself, which ties the answer to its event.
    if (row.param == Param::text) lparam = reinterpret_cast<std::intptr_t>(KV_STRDUP(name));
    if (row.record != nullptr) {
      lparam = reinterpret_cast<std::intptr_t>(filled(row.record, entries));
      ASSERT_NE(lparam, 0);
    }
    // Kept for its address alone. Once the event has been pulled, the memory behind it may already
    // be released and must not be read.
    const auto* payload = reinterpret_cast<const void*>(lparam);

    // The stamp is made when the event is queued, inside dispatch_event, so a reading on either
    // side of that call bounds it however late the event is pulled.
    const std::string before = time_of_day();
    dispatch_event(code, wparam, lparam);
    const std::string after = time_of_day();
    const auto event = bridge.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->status, "ui_event");
    EXPECT_TRUE(kv::fre::is_int(event->code, code));
    // The script sees wParam as an unsigned 32-bit number, so -1 arrives as 4294967296 - 1 =
    // 4294967295.
    EXPECT_TRUE(kv::fre::is_int(event->wparam, wparam == -1 ? 4294967295 : wparam));
    ASSERT_TRUE(event->time && event->time->kind == kv::fre::Kind::string);
    EXPECT_TRUE(within(before, event->time->text, after))
        << before << " " << event->time->text << " " << after;

    switch (row.param) {
      case Param::integer:
        EXPECT_TRUE(kv::fre::is_int(event->param, lparam));
        break;
      case Param::null:
        EXPECT_EQ(event->param, nullptr);
        break;
      case Param::text:
        EXPECT_TRUE(kv::fre::is_string(event->param, name));
        break;
      case Param::record:
        ASSERT_TRUE(event->param);
        EXPECT_EQ(event->param->class_name, kv::ane::mapping_class(row.cls));
        // Looked up by record and not by class, since the server configuration shares a class with
        // another record but passes seven arguments, not three.
        EXPECT_EQ(event->param->args.size(), kArgumentCounts.at(row.record));
        break;
    }
    std::vector<kv::test::Release> expected;
    if (row.release != nullptr) {
      // The log writes -1 for a release that takes no count, so a counted release and a plain one
      // cannot be confused.
      expected.push_back({row.release, payload, row.counted ? entries : -1});
    }
    // Comparing the whole list fails on a missing release, a second one, a wrong function or a
    // wrong count. Rows without a release expect an empty list.
    EXPECT_EQ(kv::test::take_releases({payload}), expected);
    if (row.param == Param::record) {
      // The fill follows a counter, so a second fill holds the values the first held
      // before the bridge released it.
      void* twin = filled(row.record, entries);
      // The parameter is the one converted from the first record, whose memory is gone; the twin
      // stands in as the source of the expected value.
      expect_first_argument(row.record, twin, event->param);
      // Sending the twin as an event has the bridge release it. It must be pulled too, or it would
      // come out ahead of the next code's event.
      dispatch_event(code, wparam, reinterpret_cast<std::intptr_t>(twin));
      ASSERT_TRUE(bridge.next());
      // Clears the twin's entry from the log, since a later payload could be given the same
      // address.
      kv::test::take_releases({twin});
    }
  }
}

TEST(BridgeEvents, CodesOutsideTheTableGiveTheirValueUnsigned) {
  Bridge bridge;
  ASSERT_NE(bridge.ctx, nullptr);
  // 0x800 lies past the last table row, 0x78E. Its parameter is passed on as unsigned, so -3
  // becomes 4294967296 - 3 = 4294967293.
  dispatch_event(0x800, 7, -3);
  auto event = bridge.next();
  ASSERT_TRUE(event);
  EXPECT_TRUE(kv::fre::is_int(event->code, 0x800));
  EXPECT_TRUE(kv::fre::is_int(event->param, 4294967293));
  // An integer row keeps the low 32 bits of a pointer-sized value, signed.
  dispatch_event(EVENT_SESSION_RELEASED, 1, static_cast<std::intptr_t>(0x1FFFFFFFEll));
  event = bridge.next();
  ASSERT_TRUE(event);
  // The low 32 bits of 0x1FFFFFFFE are 0xFFFFFFFE, which is -2 as a signed number.
  EXPECT_TRUE(kv::fre::is_int(event->param, -2));
}

TEST(BridgeEvents, ATextThatIsNotUtf8ArrivesAsNullAndIsStillReleased) {
  Bridge bridge;
  ASSERT_NE(bridge.ctx, nullptr);
  kv::test::clear_releases();
  const char* texts[] = {"\xB7\xBF\xBC\xE4\xC3\xFB\xB3\xC6", "\xC0\xAF", "\xED\xA0\x80",
                         "\xF4\x90\x80\x80", "ok\xE2\x82"};
  // The last text starts with two good characters, so the null expected here also shows that a bad
  // text is dropped whole and not cut down to its valid beginning.
  for (const char* text : texts) {
    char* payload = KV_STRDUP(text);
    dispatch_event(EVENT_CHATROOM_MODIFY, -1, reinterpret_cast<std::intptr_t>(payload));
    const auto event = bridge.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->param, nullptr);
    // The release must not depend on the conversion having worked, or every malformed text would
    // leak.
    EXPECT_EQ(kv::test::take_releases({payload}),
              (std::vector<kv::test::Release>{{"ui_util_free", payload, -1}}));
  }
  // The counterpart: valid text with characters of several bytes must arrive unchanged, so the
  // nulls above are not simply the answer to every byte above 127.
  char* fine = KV_STRDUP("房间 r-1");
  dispatch_event(EVENT_CHATROOM_MODIFY, 0, reinterpret_cast<std::intptr_t>(fine));
  const auto event = bridge.next();
  ASSERT_TRUE(event);
  EXPECT_TRUE(kv::fre::is_string(event->param, "房间 r-1"));
}

TEST(BridgeEvents, ThreeThreadsEventsComeOutInQueueingOrder) {
  Bridge bridge;
  ASSERT_NE(bridge.ctx, nullptr);
  // A baton passes round the three threads, so the queueing order is known.
  std::mutex mutex;
  std::condition_variable turn_changed;
  int turn = 0;
  constexpr int kRounds = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::unique_lock lock(mutex);
        // Thread t waits until the turn modulo 3 is its own number, so turns 0, 3, 6 and 9 belong
        // to thread 0.
        turn_changed.wait(lock, [&] { return turn % 3 == t; });
        // Sent while the mutex is held, so that no other thread can queue between this event and
        // the step of the turn. The turn goes along as the parameter and serves as the expected
        // position.
        dispatch_event(EVENT_SESSION_RELEASED, t, turn);
        ++turn;
        // All three threads wait on the same condition; waking just one could pick a thread whose
        // turn it is not, and the round would stall.
        turn_changed.notify_all();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::string previous;
  // Twelve events are waiting by now. Event i came from thread i % 3 and carries i, so event 7
  // must show wParam 1 and parameter 7.
  for (int i = 0; i < 3 * kRounds; ++i) {
    SCOPED_TRACE(i);
    const auto event = bridge.next();
    ASSERT_TRUE(event);
    EXPECT_TRUE(kv::fre::is_int(event->wparam, i % 3));
    EXPECT_TRUE(kv::fre::is_int(event->param, i));
    EXPECT_LE(previous, event->time->text);
    previous = event->time->text;
  }
  EXPECT_TRUE(bridge.quiet());
}

TEST(BridgeEvents, AnEmptyQueueGivesNull) {
  Bridge bridge;
  ASSERT_NE(bridge.ctx, nullptr);
  const auto pulled = bridge.host.call(bridge.ctx, "ane_ui_callback");
  // The first check is that the call went through; the null on the next line is its result, not a
  // failure.
  ASSERT_TRUE(pulled);
  EXPECT_EQ(*pulled, nullptr);
}

TEST(BridgeEvents, EventsWithoutAContextAreReleasedAndNotQueued) {
  std::vector<const void*> payloads;
  {
    Bridge bridge;
    ASSERT_NE(bridge.ctx, nullptr);
    // Queued and never pulled: the context's end gives them back.
    for (int i = 0; i < 3; ++i) {
      void* remark = filled("t_ui_remark");
      payloads.push_back(remark);
      dispatch_event(EVENT_CONTACT_REMARK, 0, reinterpret_cast<std::intptr_t>(remark));
    }
    // Cleared just before the close, so the log shows what ending the context released.
    kv::test::clear_releases();
    bridge.host.close_context(bridge.ctx);
    // Keeps the Bridge destructor from closing the context again and from calling through its
    // table.
    bridge.ctx = nullptr;
    std::vector<kv::test::Release> drained;
    for (const void* p : payloads) drained.push_back({"service_free_remark", p, -1});
    // The expected list is in queueing order, so the order of the releases is checked along with
    // their number.
    EXPECT_EQ(kv::test::take_releases(payloads), drained);

    void* late = filled("t_ui_user");
    char* text = KV_STRDUP("room-9");
    // No context is open now, so nobody could pull these. Their payloads must already be released
    // when dispatch_event returns, which is why the log is read without waiting.
    dispatch_event(EVENT_USERINFO_GET, 0, reinterpret_cast<std::intptr_t>(late));
    dispatch_event(EVENT_CHATROOM_EXIT, 0, reinterpret_cast<std::intptr_t>(text));
    EXPECT_EQ(kv::test::take_releases({late, text}),
              (std::vector<kv::test::Release>{{"service_free_user", late, 1},
                                              {"ui_util_free", text, -1}}));
  }
}

TEST(BridgeEvents, ASecondContextReleasesWhatTheFirstLeftAndIsServedAlone) {
  Bridge bridge;
  ASSERT_NE(bridge.ctx, nullptr);
  void* left = filled("t_ui_tags");
  dispatch_event(EVENT_USERINFO_TAGS_HOBBY, 0, reinterpret_cast<std::intptr_t>(left));
  // Takes the announcement but leaves the event in the queue. That is the state the second context
  // must clean up, and it also keeps this announcement from being mistaken for a new one further
  // down.
  ASSERT_TRUE(bridge.host.wait_status(bridge.ctx, 5s));
  kv::test::clear_releases();

  FREContext second = bridge.host.open_context();
  ASSERT_NE(second, nullptr);
  // The left-over payload must be released by the opening of the new context, before anything is
  // pulled on it.
  EXPECT_EQ(kv::test::take_releases({left}),
            (std::vector<kv::test::Release>{{"service_free_tags", left, -1}}));
  EXPECT_EQ(bridge.host.functions(second).size(), 115u);

  dispatch_event(EVENT_SESSION_RELEASED, 0, 4);
  // Pulled on the second context explicitly, because bridge.ctx still names the first one.
  auto event = bridge.next(second);
  ASSERT_TRUE(event);
  EXPECT_TRUE(kv::fre::is_int(event->param, 4));
  EXPECT_FALSE(bridge.host.wait_status(bridge.ctx, 100ms)) << "the replaced context hears nothing";

  // The replaced context's end leaves the newer one served.
  bridge.host.close_context(bridge.ctx);
  // From here the Bridge helpers work on the second context, and its destructor closes that one.
  bridge.ctx = second;
  dispatch_event(EVENT_SESSION_RELEASED, 0, 5);
  event = bridge.next();
  ASSERT_TRUE(event);
  EXPECT_TRUE(kv::fre::is_int(event->param, 5));
}

TEST(BridgeEvents, TheEndOfAContextWhileEngineThreadsRaiseEventsGivesEachBackOnce) {
  auto bridge = std::make_unique<Bridge>();
  ASSERT_NE(bridge->ctx, nullptr);
  kv::test::clear_releases();
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  // One list per thread, so the threads can append without a lock. The lists are read after the
  // joins.
  std::vector<std::vector<const void*>> raised(kThreads);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++started;
      for (int i = 0; i < kEach; ++i) {
        void* remark = filled("t_ui_remark");
        // The address is noted before the event is sent; afterwards the record may already have
        // been released by another thread.
        raised[t].push_back(remark);
        dispatch_event(EVENT_CONTACT_REMARK, 0, reinterpret_cast<std::intptr_t>(remark));
      }
    });
  }
  // Some events are pulled, then the context ends in the middle of the stream.
  int pulled = 0;
  while (pulled < 20 && bridge->next()) ++pulled;
  // The threads may still be sending here. An event that got into the queue is released by the
  // close, one that comes later by the bridge at once, and none may fall between the two or be
  // taken by both.
  bridge->host.close_context(bridge->ctx);
  bridge->ctx = nullptr;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(pulled, 20);

  std::vector<const void*> all;
  for (const auto& r : raised) all.insert(all.end(), r.begin(), r.end());
  // A freed block's address may come back for a later record, so addresses are counted.
  std::map<const void*, int> times;
  // Counts how often an address was used. If one block served three records in turn, three
  // releases of it are due.
  for (const void* p : all) ++times[p];
  for (const auto& r : kv::test::take_releases(all)) {
    EXPECT_EQ(r.function, "service_free_remark");
    --times[r.record];
  }
  // Zero means as many releases as records. A positive rest is a record that was not given back, a
  // negative one a record released too often.
  for (const auto& [p, n] : times) EXPECT_EQ(n, 0) << p;
  bridge.reset();
}

class BridgeHotKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address is put in the settings before the engine starts.
    std::strcpy(servicePocSetting()->local_ip, "127.0.0.1");
    serviceEngineStart();
    // The hot key's result depends on the engine's state, so the tests require a running engine
    // before they begin.
    ASSERT_EQ(serviceEngineState(), 1);
  }
  // Runs after the test body has ended, so a Bridge declared there is gone before the engine
  // stops.
  void TearDown() override { serviceEngineStop(); }
};

TEST_F(BridgeHotKey, F8DownAndUpBecomeTwoHotKeyEvents) {
  Bridge bridge;
  ASSERT_NE(bridge.ctx, nullptr);
  // 0x77 is the virtual key code of F8. The second argument is 0 for the key going down and 1 for
  // it coming up, and it returns as the event's parameter.
  EXPECT_EQ(KestrivoxGlobalHook_Fire(0x77, 0), FRE_STATUS_OK);
  EXPECT_EQ(KestrivoxGlobalHook_Fire(0x77, 1), FRE_STATUS_OK);
  for (int up = 0; up < 2; ++up) {
    SCOPED_TRACE(up);
    const auto event = bridge.next();
    ASSERT_TRUE(event);
    // Hot keys share the queue with engine events but are announced under a status of their own.
    EXPECT_EQ(event->status, "hotkey_event");
    EXPECT_TRUE(kv::fre::is_int(event->code, 2048));
    EXPECT_TRUE(kv::fre::is_int(event->wparam, 0x77));
    EXPECT_TRUE(kv::fre::is_int(event->param, up));
  }
  // Any other key: the engine's state comes back and nothing is queued.
  EXPECT_EQ(KestrivoxGlobalHook_Fire(0x76, 0), 1);
  EXPECT_EQ(KestrivoxGlobalHook_Fire(0x0D, 1), 1);
  EXPECT_TRUE(bridge.quiet());
}

TEST_F(BridgeHotKey, NothingComesWithTheEngineStoppedOrAfterTheContextEnds) {
  Bridge bridge;
  ASSERT_NE(bridge.ctx, nullptr);
  serviceEngineStop();
  // With the engine stopped even the hot key just reports the state, now 0, and no event may
  // follow.
  EXPECT_EQ(KestrivoxGlobalHook_Fire(0x77, 0), 0);
  EXPECT_TRUE(bridge.quiet());
  // Started again so that the -1 below comes from the closed context and not from a stopped
  // engine.
  serviceEngineStart();
  bridge.host.close_context(bridge.ctx);
  bridge.ctx = nullptr;
  EXPECT_EQ(KestrivoxGlobalHook_Fire(0x77, 0), -1) << "the hook is removed with the context";
}

class BridgeTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs that happen side by side out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("kv_ane_events_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    previous_ = std::filesystem::current_path();
    // The trace is read under a relative name, so the working directory is changed before a test
    // starts the bridge.
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // The working directory is restored first, so that the directory being removed is no longer in
    // use.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  // The trace's lines, with each time stamp replaced by "T".
  static std::vector<std::string> lines() {
    std::ifstream in("AneTrace.txt", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    // Drops the three bytes of a UTF-8 byte order mark, which would otherwise become part of the
    // first line and shift its time stamp.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find("\r\n", at);
      // When no line end is found, end - at is far larger than the text, and substr cuts it to
      // what is left. That takes in a last line without a line end.
      std::string line = text.substr(at, end - at);
      // A stamp such as "09:05:07.042" has its separators at 2, 5 and 8 and is followed by a tab
      // at 12. The length is checked first so that index 12 exists.
      if (line.size() > 12 && line[2] == ':' && line[5] == ':' && line[8] == '.' &&
          line[12] == '\t')
        line = "T" + line.substr(12);
      out.push_back(line);
      if (end == std::string::npos) break;
      at = end + 2;
    }
    return out;
  }

 private:
  std::filesystem::path dir_, previous_;
};

TEST_F(BridgeTrace, EventsAndTheirRetrievalWriteTheirLines) {
  std::strcpy(servicePocSetting()->local_ip, "127.0.0.1");
  serviceEngineStart();
  {
    Bridge bridge;
    ASSERT_NE(bridge.ctx, nullptr);
    // Switched on after the callback is registered, so the trace starts with the first event.
    bridge.set_debug(1);
    dispatch_event(EVENT_SESSION_RELEASED, 1, 5);
    ASSERT_TRUE(bridge.next());
    // This pull finds the queue empty. The trace still gets the heading and the closing line, but
    // no line with an event between them.
    ASSERT_TRUE(bridge.host.call(bridge.ctx, "ane_ui_callback"));
    // The key coming up, hence lParam 1 in the expected lines; 0x77 appears there as 119.
    KestrivoxGlobalHook_Fire(0x77, 1);
    ASSERT_TRUE(bridge.next());
    bridge.set_debug(0);
    bridge.host.close_context(bridge.ctx);
    bridge.ctx = nullptr;
    // Sent with the trace off and the context closed; its value 6 must not turn up in the file.
    dispatch_event(EVENT_SESSION_RELEASED, 1, 6);
  }
  serviceEngineStop();
  const std::vector<std::string> expected = {
      "T\tLibrary Event:",
      "\t\t\teventId=1831, wParam=1, lParam=0x00000005",
      "T\tANE Retrieving Event:",
      "\t\t\teventId=1831, wParam=1, lParam=0x00000005",
      "\t\t\tEvent retrieved. Returning to AIR.",
      "T\tANE Retrieving Event:",
      "\t\t\tEvent retrieved. Returning to AIR.",
      "T\tHotKey Event:",
      "\t\t\teventId=2048, wParam=119, lParam=0x00000001",
      "T\tANE Retrieving Event:",
      "\t\t\teventId=2048, wParam=119, lParam=0x00000001",
      "\t\t\tEvent retrieved. Returning to AIR.",
  };
  // The whole file is compared, so additional lines fail as well as missing ones.
  EXPECT_EQ(lines(), expected);
}

}  // namespace
