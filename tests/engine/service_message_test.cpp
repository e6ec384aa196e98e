// One-to-one instant messages in the facade: the kind and result tables, the received
// and sent handlers record by record, the sends' refusals, and the offline messages
// and room gifts from fake servers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dm/dm_chatroom.h"
#include "dm/dm_chatroom_current.h"
#include "dm/dm_core.h"
#include "dm/dm_server_cfg.h"
#include "dm/xml_operator.h"
#include "engine/service_message.h"
#include "engine/service_state.h"
#include "foundation/mem.h"
#include "kestrivox/kestrivox.h"
#include "support/alloc_faults.h"
#include "support/dm_fake_server.h"
#include "support/engine_event_sink.h"
#include "support/message_records.h"
#include "support/room_query_server.h"

namespace {

using kv::test::DmAnswer;
using kv::test::DmRequest;

// The expected one-to-one codes further down carry the digits of this id and of the peer 45:
// 00000001450000000023 is 0000000145 followed by 0000000023. A change of either id has to be
// checked against those literals.
constexpr char kOwnId[] = "123";
constexpr char kPassword[] = "pw-5";

// ---- the tables, as the interface gives them

TEST(MessageTables, KindsAndTheirXmlTypes) {
  struct Case {
    // One number goes into three functions and means something else in each: a kind to send, an
    // XML type received live, and the type of an offline message. A row therefore does not
    // describe a single message.
    int value;
    int sent_as;  // message_xml_type(kind)
    int live;     // received_kind(xml type)
    int offline;  // offline_kind(type)
  };
  // The picture shows how the columns interlock: kind 5 is sent as XML type 3, and the row for 3
  // turns that type back into kind 5. Read as an XML type, 5 has no received kind and gives 0,
  // while offline it gives 7. Kind 3 arrives from XML type 2 but has no XML type of its own to be
  // sent as, hence -1.
  const Case cases[] = {
      {0, -1, 0, 0}, {1, 1, 1, 1},  {2, -1, 3, 3}, {3, -1, 5, 5}, {4, 4, 4, 4},   {5, 3, 0, 7},
      {6, -1, 0, 0}, {7, -1, 0, 0}, {8, -1, 0, 0}, {9, -1, 0, 0}, {10, -1, 0, 0}, {-1, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(kv::engine::message_xml_type(c.value), c.sent_as);
    EXPECT_EQ(kv::engine::received_kind(c.value), c.live);
    EXPECT_EQ(kv::engine::offline_kind(c.value), c.offline);
  }
}

TEST(MessageTables, SentResultsByStatus) {
  // The match is on exact codes and not on the 2xx class: 200 gives 0 and 202 gives 1, but 201
  // falls to -1 like 404 or 0. A new status needs its own entry in the function, or it ends as -1.
  const std::pair<int, int> cases[] = {{200, 0},  {202, 1},  {606, 3},  {422, 4}, {486, 5},
                                       {255, -1}, {201, -1}, {404, -1}, {0, -1},  {600, -1}};
  for (const auto& [status, result] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(kv::engine::sent_result(status), result);
  }
}

using Fields = kv::test::MessageFields;
using Seen = kv::test::SeenMessage;
using kv::test::describe;
using kv::test::shown;

// The user interface's side: each message event with its record told field by field.
class MessageEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ui_poc_setting* setting = servicePocSetting();
    // The settings record is reached through a pointer and stays in place between calls, so it is
    // cleared before the strings are copied in. Otherwise fields set by an earlier test would
    // carry over into this one.
    std::memset(setting, 0, sizeof *setting);
    std::strcpy(setting->user_id, kOwnId);
    std::strcpy(setting->user_pwd, kPassword);
    std::strcpy(setting->sip_server_domain, "poc.test");
  }
  // Taking also empties the log. The table tests rely on that: they call this after every case and
  // compare the result with what that one case raised.
  std::vector<Seen> take() { return log.take(); }

  // The sink has to stay declared before the log, because members are built in declaration order
  // and the log is constructed on the sink.
  kv::test::EventSink sink;
  kv::test::MessageLog log{sink};
};

// The peer starts zeroed, so fields not set here are empty. The texts are copied without a length
// check and must fit the arrays. An empty user gives the case of a message without a sender id.
t_sip_peer sender(const char* display, const char* user) {
  t_sip_peer p{};
  std::strcpy(p.displayname, display);
  std::strcpy(p.username, user);
  std::strcpy(p.host, "127.0.0.1");
  return p;
}

// A null pointer stands for an element the message did not carry, and "" for one that came empty.
// The handler treats the two differently for the session code, so the cases must keep them apart.
struct Ipa {
  int type;
  const char* sessioncode;
  const char* content;
  const char* croomid;
  const char* photo;
  const char* date;
};

// The message has plain char pointers, hence the casts; they point at literals, so a handler that
// wrote through them would have undefined behaviour. The room name is the same for every call and
// appears in no expected record, so a handler that put it in a field compared here would fail the
// test.
void receive(t_sip_peer from, const Ipa& in) {
  t_ipa_message message{};
  message.type = in.type;
  message.sessioncode = const_cast<char*>(in.sessioncode);
  message.content = const_cast<char*>(in.content);
  message.croomid = const_cast<char*>(in.croomid);
  message.croomname = const_cast<char*>("room name");
  message.photo = const_cast<char*>(in.photo);
  message.date = const_cast<char*>(in.date);
  kv::engine::ui_event_message_recv_cb(from, &message);
}

// The single space is where the handlers split the text: the record's date becomes 2026-12-27 and
// its time 10:11:12.
constexpr char kDate[] = "2026-12-27 10:11:12";

TEST_F(MessageEvents, EachReceivedTypeRaisesItsEventWithItsRecord) {
  const t_sip_peer bob = sender("Bob", "45");
  struct Case {
    const char* name;
    t_sip_peer from;
    Ipa in;
    int event;  // 0: nothing raised
    Fields want;
  };
  // Rules worth noting in the rows: the date splits at the first space, so "a b c" gives "a" and
  // "b c", while a date without a space leaves both parts empty. A plain message with a null code
  // gets a derived one, but an empty code drops it, and an alert with a null code is dropped as
  // well. Relation accept and reject share one event and differ in the result, 1 against 0. The
  // black list record has no sender or date.
  const Case cases[] = {
      {"message",
       bob,
       {1, "s1", "hi", "r1", "p1", kDate},
       EVENT_MESSAGE_RECEIVED,
       {"45", 1, "Bob", "p1", "hi", 0, nullptr, "s1", "2026-12-27", "10:11:12"}},
      {"message without a code gets the one-to-one code",
       bob,
       {1, nullptr, "hi", nullptr, nullptr, nullptr},
       EVENT_MESSAGE_RECEIVED,
       {"45", 1, "Bob", nullptr, "hi", 0, nullptr, "00000001450000000023", "", ""}},
      {"picture",
       bob,
       {3, "s3", "pic", nullptr, nullptr, "2026-12-27"},
       EVENT_MESSAGE_RECEIVED,
       {"45", 5, "Bob", nullptr, "pic", 0, nullptr, "s3", "", ""}},
      {"action",
       bob,
       {4, "s4", "act", nullptr, "p4", "a b c"},
       EVENT_MESSAGE_RECEIVED,
       {"45", 4, "Bob", "p4", "act", 0, nullptr, "s4", "a", "b c"}},
      {"message without content", bob, {1, "s1", nullptr, nullptr, nullptr, kDate}, 0, {}},
      {"message with empty content", bob, {1, "s1", "", nullptr, nullptr, kDate}, 0, {}},
      {"message with an empty code", bob, {1, "", "hi", nullptr, nullptr, kDate}, 0, {}},
      {"message without a sender id",
       sender("Bob", ""),
       {1, "s1", "hi", nullptr, nullptr, kDate},
       0,
       {}},
      {"alert",
       bob,
       {2, "s2", "look", nullptr, "p2", kDate},
       EVENT_MESSAGE_IPA_RECEIVED,
       {"45", 3, "Bob", "p2", "look", 0, nullptr, "s2", "2026-12-27", "10:11:12"}},
      {"alert without a code", bob, {2, nullptr, "look", nullptr, nullptr, kDate}, 0, {}},
      {"alert without content", bob, {2, "s2", nullptr, nullptr, nullptr, kDate}, 0, {}},
      {"relation invite",
       bob,
       {5, "s5", "be friends", "r5", "p5", kDate},
       EVENT_RELATION_INVITE,
       {"45", 0, "Bob", "p5", "be friends", 0, nullptr, nullptr, "2026-12-27", "10:11:12"}},
      {"relation invite without content",
       sender("", "46"),
       {5, nullptr, nullptr, nullptr, nullptr, nullptr},
       EVENT_RELATION_INVITE,
       {"46", 0, "", nullptr, nullptr, 0, nullptr, nullptr, "", ""}},
      {"relation accept",
       bob,
       {6, "s6", "ignored", nullptr, "p6", kDate},
       EVENT_RELATION_ANSWER,
       {"45", 0, "Bob", "p6", nullptr, 1, nullptr, nullptr, "2026-12-27", "10:11:12"}},
      {"relation reject",
       bob,
       {7, nullptr, nullptr, nullptr, nullptr, nullptr},
       EVENT_RELATION_ANSWER,
       {"45", 0, "Bob", nullptr, nullptr, 0, nullptr, nullptr, "", ""}},
      {"channel application", bob, {8, "s8", "let me in", "r8", nullptr, kDate}, 0, {}},
      {"black list",
       bob,
       {9, "s9", "you are out", "r9", "p9", kDate},
       EVENT_SYSTEM_NOTICE_CHATROOM_BLACK,
       {nullptr, 0, nullptr, nullptr, "you are out", 0, "r9", nullptr, nullptr, nullptr}},
      {"black list without texts",
       bob,
       {9, nullptr, nullptr, nullptr, nullptr, nullptr},
       EVENT_SYSTEM_NOTICE_CHATROOM_BLACK,
       {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr}},
      {"no type", bob, {0, "s0", "hi", nullptr, nullptr, kDate}, 0, {}},
      {"unknown type", bob, {11, "s0", "hi", nullptr, nullptr, kDate}, 0, {}},
  };
  // The block count is taken before the first case and compared after the last, so a record or
  // partial record left behind by any row shows up, including rows that raise nothing.
  const std::int64_t live = kv::mem::live_blocks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receive(c.from, c.in);
    const std::vector<Seen> seen = take();
    if (c.event == 0) {
      // front() is reached only when the expectation fails, which means the vector is not empty;
      // the macro does not evaluate the streamed part on success.
      EXPECT_TRUE(seen.empty()) << seen.front();
      continue;
    }
    // This must be an ASSERT, since the next line indexes the vector. A wrong count ends the whole
    // test and not just this case.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (Seen{c.event, 0, describe(c.want)}));
  }
  EXPECT_EQ(kv::mem::live_blocks(), live);
}

TEST_F(MessageEvents, NewsCarriesItsContentAsText) {
  receive(sender("Bob", "45"), {10, "s", "fresh news", nullptr, nullptr, kDate});
  receive(sender("Bob", "45"), {10, "s", nullptr, nullptr, nullptr, kDate});
  // A null message raises nothing at all, unlike a message with null content, which still raises
  // the news event with no text. That is why three calls lead to two events.
  kv::engine::ui_event_message_recv_cb(sender("Bob", "45"), nullptr);
  EXPECT_EQ(take(), (std::vector<Seen>{{EVENT_NEWS_UPDATE, 0, "\"fresh news\""},
                                       {EVENT_NEWS_UPDATE, 0, "none"}}));
}

TEST_F(MessageEvents, ReceivedWhileLoggedOut) {
  // Received messages do not depend on the login flag, in contrast to room gifts, which are
  // dropped while logged out.
  kv::engine::g_logged_in = 0;
  receive(sender("Bob", "45"), {1, "s1", "hi", nullptr, nullptr, kDate});
  ASSERT_EQ(take().size(), 1u);
}

// A record that cannot be built whole is not raised, and nothing is kept.
TEST_F(MessageEvents, ARecordThatCannotBeBuiltIsNotRaised) {
  // The lambda tells the helper whether the attempt succeeded, here by exactly one raised event.
  // The code is null on purpose, so that deriving the one-to-one code is part of the path being
  // tried.
  kv::test::expect_each_allocation_failure_reported([this] {
    receive(sender("Bob", "45"), {1, nullptr, "hi", nullptr, "p1", kDate});
    return take().size() == 1;
  });
  kv::test::expect_each_allocation_failure_reported([this] {
    kv::engine::ui_event_message_sent_cb(1, 200, "45", "call-1");
    const std::vector<Seen> seen = take();
    // Counting events is not enough for the sent handler: it can raise EVENT_MESSAGE_SENT without
    // a record, as the rows with missing ids in the next test show. Success therefore also needs a
    // record.
    return seen.size() == 1 && seen[0].record != "none";
  });
}

TEST_F(MessageEvents, SentResultsByTheAnswersStatus) {
  struct Case {
    int one;
    int status;
    const char* to;
    const char* call_id;
    std::vector<Seen> want;
  };
  // A message received from 45 without a code gets this same value, so both directions of a
  // conversation end up under one session code.
  const std::string code = "00000001450000000023";
  // Three fields of a sent record are filled: the result, the call id and the session code. Fields
  // keeps bare pointers, so the code string has to outlive the call to describe.
  const auto record = [&](int result) {
    return describe(Fields{nullptr, 0, nullptr, nullptr, nullptr, result, "call-1", code.c_str(),
                           nullptr, nullptr});
  };
  // The event's own value and the record's result are separate: 202 raises 0 with result 1, 606
  // raises -1 with result 3. Statuses 100 and 180 are provisional in SIP and raise nothing, since
  // the final answer is still to come. A missing peer or call id, or a first argument of 0, raises
  // -1 without a record even when the status is 200.
  const Case cases[] = {
      {1, 200, "45", "call-1", {{EVENT_MESSAGE_SENT, 0, record(0)}}},
      {1, 202, "45", "call-1", {{EVENT_MESSAGE_SENT, 0, record(1)}}},
      {1, 606, "45", "call-1", {{EVENT_MESSAGE_SENT, -1, record(3)}}},
      {1, 422, "45", "call-1", {{EVENT_MESSAGE_SENT, -1, record(4)}}},
      {1, 486, "45", "call-1", {{EVENT_MESSAGE_SENT, -1, record(5)}}},
      {1, 404, "45", "call-1", {{EVENT_MESSAGE_SENT, -1, record(-1)}}},
      {1, 255, "45", "call-1", {{EVENT_MESSAGE_SENT, -1, record(-1)}}},
      {1, 100, "45", "call-1", {}},
      {1, 180, "45", "call-1", {}},
      {1, 200, "", "call-1", {{EVENT_MESSAGE_SENT, -1, "none"}}},
      {1, 200, nullptr, "call-1", {{EVENT_MESSAGE_SENT, -1, "none"}}},
      {1, 200, "45", "", {{EVENT_MESSAGE_SENT, -1, "none"}}},
      {1, 200, "45", nullptr, {{EVENT_MESSAGE_SENT, -1, "none"}}},
      {0, 200, "45", "call-1", {{EVENT_MESSAGE_SENT, -1, "none"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.one) + " " + std::to_string(c.status) + " " + shown(c.to) + " " +
                 shown(c.call_id));
    kv::engine::ui_event_message_sent_cb(c.one, c.status, c.to, c.call_id);
    EXPECT_EQ(take(), c.want);
  }
}

// Refusals before the SIP layer: nothing reaches it, the out-parameter is left alone.
TEST_F(MessageEvents, SendsRefuseWhatTheyCannotSend) {
  const std::string too_long(32, '7');
  // A recognisable start value makes a write to the out-parameter visible. It is checked once at
  // the end, after the whole series of refusals.
  const char* id = "untouched";
  // These are kinds for which message_xml_type gives -1, so there is no XML type to send them
  // with. Kind 3 is among them although alerts do arrive with it.
  for (int kind : {0, 2, 3, 6, 7, 8, 9, -1}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(service_message_send_1to1(kind, &id, "s", "45", "hi"), -1);
  }
  EXPECT_EQ(service_message_send_1to1(1, &id, "s", nullptr, "hi"), -1);
  EXPECT_EQ(service_message_send_1to1(1, &id, "s", "", "hi"), -1);
  EXPECT_EQ(service_message_send_1to1(1, &id, "s", "45", nullptr), -1);
  // A peer id of 32 characters is refused outright and not shortened, so no message can go to a
  // different, truncated id.
  EXPECT_EQ(service_message_send_1to1(1, &id, "s", too_long.c_str(), "hi"), -1);
  EXPECT_EQ(service_message_ipa(&id, "s", nullptr, "hi"), -1);
  EXPECT_EQ(service_message_ipa(&id, "s", "45", nullptr), -1);
  EXPECT_EQ(service_message_ipa(&id, "s", too_long.c_str(), "hi"), -1);
  EXPECT_STREQ(id, "untouched");
  // A refusal is told by the return value alone. Callers get no EVENT_MESSAGE_SENT for it and must
  // not wait for one.
  EXPECT_TRUE(take().empty());
}

// ---- offline messages and room gifts from the fake servers

class MessageResults : public MessageEvents {
 protected:
  // The fake servers are members and so already exist when this runs, which is what allows their
  // ports to be read here. The base set-up comes first, so the settings are cleared before
  // anything below runs.
  void SetUp() override {
    MessageEvents::SetUp();
    dm_set_started();
    dm_init("127.0.0.1", centre.port());
    dm_set_account(kOwnId, kPassword);
    dm_set_server("127.0.0.1", server.port());
    // The media dispatch address is stored as configuration text, which is why the port goes
    // through to_string. Room requests take their port from here even when the room has an address
    // of its own.
    kv::dm::server_cfg_store(kv::dm::ServerField::mdsc_ip, "127.0.0.1");
    kv::dm::server_cfg_store(kv::dm::ServerField::mdsc_port,
                             std::to_string(dispatch.port()).c_str());
    // This puts the facade's handlers in place; without them the replies would not become user
    // interface events. The handler test below reads the same table back from the facade state.
    serviceRegisterDmEvent();
    kv::engine::g_dm_started = 1;
    kv::engine::g_logged_in = 1;
  }
  // The order matters: stop first, then wait for the workers, and only then clear the flags. The
  // fake servers are destroyed after this returns, so a worker still running could otherwise be
  // talking to a server that is gone.
  void TearDown() override {
    dm_stop();
    dm_clear_started();
    EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
    kv::engine::g_dm_started = 0;
    kv::engine::g_logged_in = 0;
  }
  // What the requests raised once every worker has finished.
  std::vector<Seen> settled() {
    // The wait must come before the take. Several cases expect no event, and without the wait they
    // would pass simply because the worker had not got that far.
    EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
    return take();
  }

  kv::test::DmFakeServer centre;
  kv::test::DmFakeServer server;
  // Port 0 lets the system choose a free one. The room server must then listen on that same port
  // at another loopback address, so it has to be declared after this member.
  kv::test::RoomQueryServer dispatch{"127.0.0.1", 0};
  kv::test::RoomQueryServer room_server{"127.0.0.2", dispatch.port()};
};

TEST_F(MessageResults, OfflineMessagesAsTheServerListsThem) {
  // The first entry is complete and has escaped text; the others leave elements out, to show what
  // each absence becomes in the record.
  server.set_script([](const DmRequest&) {
    return DmAnswer::response(
        "0200",
        "<Response><list>"
        "<message><vexoid>45</vexoid><displayname>Bob</displayname><photo>p1</photo>"
        "<type>MESSAGE</type><sessioncode>s1</sessioncode><content>1 &lt; 2 &amp; "
        "caf\xC3\xA9</content><date>2026-12-27 10:11:12</date></message>"
        "<message><type>IPA</type><date>2026-12-27</date></message>"
        "<message><type>PICTURE</type></message>"
        "<message><type>ACTION</type></message>"
        "<message><type>RELATION_INVITE</type><content>friends?</content></message>"
        "<message><type>RELATION_ACCEPT</type></message>"
        "<message><type>CHANNEL_BLACK</type></message>"
        "</list></Response>");
  });
  const std::int64_t live = kv::mem::live_blocks();
  // A positive return means the request was started. The list itself arrives later as an event
  // from a worker.
  EXPECT_GT(service_Message_Get(), 0);
  ASSERT_TRUE(server.wait_requests(1));
  EXPECT_EQ(server.requests()[0].code, "0209");
  // Builds the line of an entry that had nothing but its type. Its date and time are null, unlike
  // those of a live message without a date, which are empty strings.
  const auto entry = [](int type) {
    return "\n" + describe(Fields{nullptr, type, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                  nullptr, nullptr});
  };
  // The entities come out decoded, so "1 &lt; 2 &amp;" reads "1 < 2 &". The IPA entry has a date
  // without a space and gets two empty strings. An invite is listed as type 7, while an accept and
  // a black list entry have type 0 and still count, which is how the count reaches 7.
  const std::string want =
      "count=7\n" +
      describe(Fields{"45", 1, "Bob", "p1", "1 < 2 & caf\xC3\xA9", 0, nullptr, "s1", "2026-12-27",
                      "10:11:12"}) +
      "\n" + describe(Fields{nullptr, 3, nullptr, nullptr, nullptr, 0, nullptr, nullptr, "", ""}) +
      entry(5) + entry(4) + "\n" +
      describe(
          Fields{nullptr, 7, nullptr, nullptr, "friends?", 0, nullptr, nullptr, nullptr, nullptr}) +
      entry(0) + entry(0);
  EXPECT_EQ(settled(), (std::vector<Seen>{{EVENT_MESSAGE_GET, 0, want}}));
  EXPECT_EQ(kv::mem::live_blocks(), live);
}

TEST_F(MessageResults, OfflineMessagesFailingOrWithoutAList) {
  // There are two distinct outcomes: a failed request raises -1 without a record, even if the
  // reply held a list, and a successful one with nothing to list raises no event. A caller cannot
  // treat silence as failure.
  const struct {
    const char* name;
    DmAnswer answer;
    std::vector<Seen> want;
  } cases[] = {
      {"server failure",
       DmAnswer::response("0500", "<Response/>"),
       {{EVENT_MESSAGE_GET, -1, "none"}}},
      {"failure with a list",
       DmAnswer::response("0431",
                          "<Response><list><message><type>MESSAGE</type></message></list>"
                          "</Response>"),
       {{EVENT_MESSAGE_GET, -1, "none"}}},
      {"no reply", DmAnswer::of(DmAnswer::Kind::close), {{EVENT_MESSAGE_GET, -1, "none"}}},
      {"success without a list", DmAnswer::response("0200", "<Response/>"), {}},
      {"success with an empty list",
       DmAnswer::response("0200", "<Response><list/></Response>"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script stays with the server after this round of the loop, so it captures its own copy
    // of the answer and does not depend on the loop variable.
    const DmAnswer answer = c.answer;
    server.set_script([answer](const DmRequest&) { return answer; });
    EXPECT_GT(service_Message_Get(), 0);
    EXPECT_EQ(settled(), c.want);
  }
}

// Writes exactly width bytes: longer text is cut and shorter text is filled with zeros. "45" in a
// field of 12 becomes two characters and ten zeros, while a 12-character id leaves no room for a
// terminator.
void put(std::vector<std::uint8_t>& out, const std::string& text, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    out.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
}

// A "6009" reply: room id (10), count (2, big-endian), then per entry the user id (12)
// and the gift id and count (4 each, little-endian).
std::vector<std::uint8_t> gifts_reply(const std::string& room,
                                      const std::vector<std::tuple<std::string, int, int>>& gifts) {
  std::vector<std::uint8_t> rest;
  put(rest, room, 10);
  // High byte first: two gifts are written as 00 02.
  rest.push_back(static_cast<std::uint8_t>(gifts.size() >> 8));
  rest.push_back(static_cast<std::uint8_t>(gifts.size()));
  for (const auto& [id, gift_id, count] : gifts) {
    put(rest, id, 12);
    // Low byte first, the opposite of the count above: 0x01020304 goes out as 04 03 02 01 and is
    // read back as 16909060. A reader that mixed up the two orders would fail on this value.
    for (int v : {gift_id, count})
      for (int i = 0; i < 4; ++i) rest.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return kv::test::room_reply("6009", rest);
}

TEST_F(MessageResults, RoomGiftsFromTheRoomsMediaServer) {
  ASSERT_TRUE(room_server.ok()) << "127.0.0.2 must be a loopback address";
  // Ties the room to the second loopback address, so the query goes to room_server and not to the
  // dispatch server.
  dm_ChatRooms_Set_CurrentRoomIdAndIp("6006", "127.0.0.2");
  // A 12-character id fills its field on the wire: the record keeps 11 and a terminator.
  room_server.set_script([](const kv::test::RoomQuery&) {
    return gifts_reply("6006", {{"45", 3, 9}, {"123456789012", 0x01020304, 1}});
  });
  const std::int64_t live = kv::mem::live_blocks();
  // Zero says that the query was taken on; whether it brought gifts is told by the event. The
  // reply has no names or levels, so the expected entries show an empty name and level 0.
  EXPECT_EQ(dm_ChatRoom_Gifts_Online_Get("6006"), 0);
  ASSERT_TRUE(room_server.wait_queries(1));
  EXPECT_EQ(room_server.queries()[0].code, "6008");
  EXPECT_EQ(
      settled(),
      (std::vector<Seen>{{EVENT_CHATROOMS_GIFT, 0,
                          "room=6006 count=2 value=0 [45/ 3 9 0] [12345678901/ 16909060 1 0]"}}));

  // An empty list, and a logged-out user.
  room_server.set_script([](const kv::test::RoomQuery&) { return gifts_reply("6006", {}); });
  // An empty list counts as a failure for the user interface: the event carries -1 and no record.
  EXPECT_EQ(dm_ChatRoom_Gifts_Online_Get("6006"), 0);
  EXPECT_EQ(settled(), (std::vector<Seen>{{EVENT_CHATROOMS_GIFT, -1, "none"}}));
  kv::engine::g_logged_in = 0;
  room_server.set_script([](const kv::test::RoomQuery&) {
    return gifts_reply("6006", {{"45", 3, 9}});
  });
  EXPECT_EQ(dm_ChatRoom_Gifts_Online_Get("6006"), 0);
  EXPECT_TRUE(settled().empty());
  // The third query was sent although the user was logged out, so the login flag holds back the
  // event and not the request.
  EXPECT_EQ(room_server.queries().size(), 3u);
  EXPECT_EQ(kv::mem::live_blocks(), live);
}

// The members first, then their gifts: "6002" answered, "6008" follows on its own.
TEST_F(MessageResults, MembersOnlineAskForTheirGifts) {
  ASSERT_TRUE(room_server.ok()) << "127.0.0.2 must be a loopback address";
  dm_ChatRooms_Set_CurrentRoomIdAndIp("6006", "127.0.0.2");
  // One script serves both queries and tells them apart by code. The members reply has the room
  // id, a two-byte count of 1, then a 12-byte id and a 20-byte name.
  room_server.set_script([](const kv::test::RoomQuery& query) {
    if (query.code != "6002") return gifts_reply("6006", {{"45", 3, 9}});
    std::vector<std::uint8_t> rest;
    put(rest, "6006", 10);
    rest.insert(rest.end(), {0, 1});
    put(rest, "45", 12);
    put(rest, "Bob", 20);
    return kv::test::room_reply("6003", rest);
  });
  EXPECT_EQ(service_ChatRoom_Members_Online_Get("6006"), 0);
  // The gift query starts by itself after the members reply, so the test waits for the logged
  // event and the second query before it looks at index 1. The room state event is missing from
  // this log, so the order of the two events is read from the sink.
  ASSERT_TRUE(log.wait(1));
  ASSERT_TRUE(room_server.wait_queries(2));
  EXPECT_EQ(room_server.queries()[1].code, "6008");
  EXPECT_EQ(
      settled(),
      (std::vector<Seen>{{EVENT_CHATROOMS_GIFT, 0, "room=6006 count=1 value=0 [45/ 3 9 0]"}}));
  std::vector<int> order;
  for (const kv::test::SeenEvent& e : sink.events()) order.push_back(e.code);
  EXPECT_EQ(order, (std::vector<int>{EVENT_CHATROOMS_STATE_ONE, EVENT_CHATROOMS_GIFT}));
}

// The handler as the media layer also calls it: the value comes through, and an
// empty room code or a NULL array fails.
TEST_F(MessageResults, RoomGiftsHandlerEdges) {
  t_dm_callbacks table{};
  {
    // The table is copied under the lock and the handlers are called after its release, so the
    // lock is not held while they run.
    std::lock_guard lock(kv::engine::facade_lock());
    table = kv::engine::facade_state().dm_handlers;
  }
  ASSERT_NE(table.On_ChatRoomGift, nullptr);
  // After id and name come gift id, count and level, shown as "45/Bob 7 2 3". The 5 passed to the
  // handler is the record's value and not part of a member.
  t_dm_online_member members[1] = {{"45", "Bob", 7, 2, 3}};
  const t_dm_error ok{};
  t_dm_error failed{};
  failed.code = 1;
  table.On_ChatRoomGift(ok, "R1", members, 1, 5);
  table.On_ChatRoomGift(ok, "", members, 1, 5);
  table.On_ChatRoomGift(ok, "R1", nullptr, 1, 5);
  // A count of 0 fails even with a valid array, just like a null array with a count of 1 or a
  // non-zero error code. Every failure still raises one event with -1.
  table.On_ChatRoomGift(ok, "R1", members, 0, 5);
  table.On_ChatRoomGift(failed, "R1", members, 1, 5);
  EXPECT_EQ(take(),
            (std::vector<Seen>{{EVENT_CHATROOMS_GIFT, 0, "room=R1 count=1 value=5 [45/Bob 7 2 3]"},
                               {EVENT_CHATROOMS_GIFT, -1, "none"},
                               {EVENT_CHATROOMS_GIFT, -1, "none"},
                               {EVENT_CHATROOMS_GIFT, -1, "none"},
                               {EVENT_CHATROOMS_GIFT, -1, "none"}}));
}

}  // namespace
