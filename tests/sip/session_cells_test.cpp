// Every cell of the two session tables driven one at a time: a session is
// brought to the cell's state over the wire with a loopback peer, then the cell's
// user operation is called or its network event is handed to the dispatchers as
// the test builds it, and the result, the next state, the reports and what the
// peer receives for that call are compared with the tables as the interface
// writes them (action names in its words, effects from its list of actions).
#include <gtest/gtest.h>
#include <osipparser2/osip_parser.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sip/sip_sdk.h"
#include "sip/sip_session.h"
#include "sip/stack/sip_stack.h"
#include "support/sip_wire.h"
#include "tests/sip/session_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::kPeerSdp;
using kv::test::sip_header_line;

// The UI table: state x operation 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11.
constexpr int kUiColumns[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const char* const kUi[8][11] = {
    {"send INVITE", "", "", "send INVITE", "", "", "", "", "", "", ""},
    {"", "", "", "", "leave", "", "", "", "", "", ""},
    {"", "", "", "", "leave", "", "", "", "", "", ""},
    {"", "", "", "", "leave", "send re-INVITE", "send re-INVITE", "send REFER", "send re-INVITE",
     "send re-INVITE", "send re-INVITE"},
    {"", "", "", "", "leave", "", "", "", "", "", ""},
    {"", "send 180", "send 200", "", "leave", "", "", "", "", "", ""},
    {"", "", "send 200", "", "leave", "", "", "", "", "", ""},
    {"", "", "", "", "leave", "", "", "", "", "", ""},
};

// The NET table: state x network event 0, 1, 2, 3, 4, 5, 7, 8, 9.
constexpr int kNetColumns[] = {0, 1, 2, 3, 4, 5, 7, 8, 9};
const char* const kNet[8][9] = {
    {"new incoming call", "", "", "", "", "", "", "", ""},
    {"", "", "INVITE failed", "ringing", "INVITE answered", "", "", "", ""},
    {"", "", "INVITE failed", "", "INVITE answered", "", "", "", ""},
    {"", "accept silently", "", "", "", "", "", "", "close"},
    {"", "", "", "", "update answered", "", "request answered", "request failed", "close"},
    {"", "", "", "", "", "", "", "", "close"},
    {"", "", "", "", "", "", "", "", "close"},
    {"", "", "", "", "", "ACK", "", "", "close"},
};

// A stack event standing for each network event.
constexpr int kStackEventOf[10] = {5, 6, 12, 9, 10, 15, -1, 20, 21, 25};

constexpr int kFreed = -1;

// What a cell must do: the operation's result, the next state (kFreed), the
// reports in order ("<contact>" is the peer's Contact) and the first line of what
// the peer must receive for the call ("" for nothing).
struct Effect {
  int result;
  int next;
  std::vector<std::string> reports;
  std::string sent;
};

const std::string kContact = "<contact>";

// What a leave ends the stack's call with, by state.
std::string termination_of(int state) {
  switch (state) {
    case SESSION_INVITE_SENT:
      return "";  // the CANCEL waits for a provisional answer
    case SESSION_RINGING:
      return "CANCEL ";
    case SESSION_INVITE_RECEIVED:
    case SESSION_180_SENT:
      return "SIP/2.0 603";
    default:
      return "BYE ";
  }
}

Effect ui_effect(int state, int op, const std::string& action) {
  if (action == "send INVITE") return {0, SESSION_INVITE_SENT, {}, "INVITE "};
  if (action == "leave") return {0, kFreed, {}, termination_of(state)};
  if (action == "send 180") return {0, SESSION_180_SENT, {}, "SIP/2.0 180"};
  if (action == "send 200") return {0, SESSION_200_SENT, {}, "SIP/2.0 200"};
  if (action == "send re-INVITE") return {0, SESSION_REQUEST_PENDING, {}, "INVITE "};
  if (action == "send REFER") return {0, SESSION_REQUEST_PENDING, {}, "REFER "};
  // Empty cells, by the operation's own rule.
  if (op == UI_OP_NEW_CALL || op == UI_OP_CALL_URI) return {-1, state, {}, ""};  // no free slot
  if (op == UI_OP_ACCEPT) {
    if (state == SESSION_IDLE) return {-1, state, {}, ""};
    return {-1, kFreed, {"released 0 0"}, termination_of(state)};
  }
  if (op == UI_OP_LEAVE) return {-1, state, {}, ""};
  return {0, state, {}, ""};  // alert and updates without an action
}

Effect net_effect(int state, const std::string& action) {
  if (action == "new incoming call") return {0, SESSION_INVITE_RECEIVED, {"incoming"}, ""};
  if (action == "INVITE failed") return {0, kFreed, {"released 0 486"}, ""};
  if (action == "ringing") return {0, SESSION_RINGING, {"result 0 0 180"}, ""};
  if (action == "INVITE answered")
    return {0, SESSION_CONNECTED, {"result 0 0 200 " + kContact}, "ACK "};
  if (action == "accept silently") return {0, SESSION_CONNECTED, {}, ""};
  if (action == "update answered") return {0, SESSION_CONNECTED, {"updated 0 6"}, "ACK "};
  if (action == "request answered") return {0, SESSION_CONNECTED, {"result 0 8 200"}, ""};
  if (action == "request failed") return {0, SESSION_CONNECTED, {"result 0 8 403"}, ""};
  if (action == "ACK") return {0, SESSION_CONNECTED, {"result 0 1 200"}, ""};
  if (action == "close") return {0, kFreed, {"released 0 200"}, ""};
  return {0, state, {}, ""};
}

// --- events as the test builds them ---

void dispatch(eXosip_event_t* e) {
  if (e->type <= 17) {
    ua_ev_call_invite_event_handle(e);
  } else if (e->type <= 25) {
    ua_ev_call_noninvite_event_handle(e);
  } else {
    ua_ev_call_released_event_handle(e);
  }
}

osip_message_t* parse(const std::string& text) {
  osip_message_t* m = nullptr;
  if (osip_message_init(&m) != 0) return nullptr;
  if (osip_message_parse(m, text.data(), text.size()) != 0) {
    osip_message_free(m);
    return nullptr;
  }
  return m;
}

struct Event {
  eXosip_event_t e{};
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    for (osip_message_t* m : {e.request, e.response, e.ack})
      if (m != nullptr) osip_message_free(m);
  }
};

// The stack's own call events pass through, except one type the test holds:
// its ids and messages are copied for the test to hand over itself.
std::atomic<int> g_hold_type{-1};
std::mutex g_held_lock;
std::condition_variable g_held_changed;
std::unique_ptr<Event> g_held;

void gate(eXosip_event_t* e) {
  int held = e->type;
  if (!g_hold_type.compare_exchange_strong(held, -1)) {
    dispatch(e);
    return;
  }
  auto copy = std::make_unique<Event>();
  copy->e = *e;
  copy->e.request = copy->e.response = copy->e.ack = nullptr;
  if (e->request != nullptr) osip_message_clone(e->request, &copy->e.request);
  if (e->response != nullptr) osip_message_clone(e->response, &copy->e.response);
  const std::lock_guard hold(g_held_lock);
  g_held = std::move(copy);
  g_held_changed.notify_all();
}

void on_updated(int session, int kind) {
  kv::test::g_reports->add("updated " + std::to_string(session) + " " + std::to_string(kind));
}

constexpr const char* kMembers[] = {"sip:bob@poc.kestrivox.net"};
const t_sip_adhoc_group kGroup{kMembers, 1};

class Cells : public kv::test::Sessions, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    Sessions::SetUp();
    SIP_SDK_set_callback(5, reinterpret_cast<t_sip_any_callback>(on_updated));
    kv::sip::set_event_handler(kv::sip::EventFamily::call_invite, gate);
    kv::sip::set_event_handler(kv::sip::EventFamily::call_noninvite, gate);
    kv::sip::set_event_handler(kv::sip::EventFamily::call_released, gate);
  }
  void TearDown() override {
    g_hold_type = -1;
    {
      const std::lock_guard hold(g_held_lock);
      g_held.reset();
    }
    Sessions::TearDown();
  }

  // Every text the peer received, in order; `seen_` are the ones before the cell.
  void pump(std::chrono::milliseconds limit) {
    const auto datagram = peer.receive(limit);
    if (!datagram) return;
    auto text = kv::test::sip_wire_decode(datagram->bytes);
    if (!text) return;
    while (!text->empty() && text->back() == '\0') text->pop_back();
    inbox_.push_back(*text);
  }
  // The first text not taken yet that starts with `start` (for call `call_id` when
  // given): taken, or "" after `limit`.
  std::string take(const std::string& start, const std::string& call_id = "",
                   std::chrono::milliseconds limit = 3s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (std::size_t i = 0; i < inbox_.size(); ++i) {
        const std::string& t = inbox_[i];
        if (t.rfind(start, 0) == 0 &&
            (call_id.empty() || sip_header_line(t, "Call-ID") == "Call-ID: " + call_id)) {
          std::string found = t;
          inbox_.erase(inbox_.begin() + static_cast<std::ptrdiff_t>(i));
          seen_.insert(found);
          return found;
        }
      }
      if (std::chrono::steady_clock::now() >= until) return "";
      pump(50ms);
    }
  }
  // New texts for `call_id` (not the same bytes as one received before).
  std::vector<std::string> fresh_for(const std::string& call_id, std::chrono::milliseconds window) {
    const auto until = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < until) pump(20ms);
    std::vector<std::string> fresh;
    for (const std::string& t : inbox_)
      if (sip_header_line(t, "Call-ID") == "Call-ID: " + call_id && seen_.count(t) == 0)
        fresh.push_back(t);
    for (const std::string& t : inbox_) seen_.insert(t);
    inbox_.clear();
    return fresh;
  }

  std::unique_ptr<Event> held(std::chrono::milliseconds limit = 5s) {
    std::unique_lock hold(g_held_lock);
    g_held_changed.wait_for(hold, limit, [] { return g_held != nullptr; });
    return std::move(g_held);
  }

  // Brings a session to `state`; the call's Call-ID and the request of the dialog
  // the peer answers (our INVITE, or the peer's own INVITE). `refer` enters state 4
  // with a REFER, else a re-INVITE; `hold` holds the event of that type instead
  // of the last step's normal course (state 0: the peer's new INVITE).
  bool reach(int state, std::string& call_id, std::string& request, std::string& pending,
             bool refer, int hold) {
    static int n = 0;
    const bool incoming = state >= SESSION_INVITE_RECEIVED || state == SESSION_IDLE;
    if (state == SESSION_IDLE) {
      if (hold < 0) return true;
      call_id = "cell-" + std::to_string(++n);
      g_hold_type = hold;
      request = invite_from_peer(call_id);
      peer.send_to(port_, request);
      return !take("SIP/2.0 101", call_id).empty();
    }
    if (incoming) {
      call_id = "cell-" + std::to_string(++n);
      request = invite_from_peer(call_id);
      peer.send_to(port_, request);
      if (take("SIP/2.0 101", call_id).empty()) return false;
      if (!reports.wait_for("incoming 0 bob@127.0.0.1 " + contact())) return false;
      if (state == SESSION_180_SENT)
        return ui_to_session_alert_call(0) == 0 && !take("SIP/2.0 180", call_id).empty();
      if (state == SESSION_200_SENT)
        return ui_to_session_accept_call(0) == 0 && !take("SIP/2.0 200", call_id).empty();
      return true;
    }
    int index = -1;
    if (state == SESSION_INVITE_SENT && hold >= 0) g_hold_type = hold;
    if (ui_to_session_new_call(&index, callee(), POC_SESSION_1_1, nullptr) != 0) return false;
    request = take("INVITE ");
    if (request.empty()) return false;
    call_id = sip_header_line(request, "Call-ID").substr(9);
    if (state == SESSION_INVITE_SENT) return true;
    if (state == SESSION_RINGING) {
      if (hold >= 0) g_hold_type = hold;
      peer.send_to(port_, answer(request, "180 Ringing"));
      return reports.wait_for("result 0 0 180");
    }
    peer.send_to(port_, answer(request, "200 OK", contact_line(), kPeerSdp));
    if (take("ACK ", call_id).empty() || !reports.wait_for("result 0 0 200 " + contact()))
      return false;
    if (state == SESSION_CONNECTED) return true;
    t_sip_session_update update{};
    update.updateType = refer ? 3 : 1;
    update.group = &kGroup;
    if (ui_to_session_update(0, update) != 0) return false;
    pending = take(refer ? "REFER " : "INVITE ", call_id);
    if (pending.empty()) return false;
    if (hold >= 0) {
      g_hold_type = hold;
      peer.send_to(port_, answer(pending, "200 OK", contact_line(), kPeerSdp));
    }
    return true;
  }

  std::string contact() const { return "<sip:bob@127.0.0.1:" + std::to_string(peer.port()) + ">"; }

  void clear_reports() {
    const std::lock_guard hold(reports.lock);
    reports.lines.clear();
  }

  // Ends what a cell left and waits until the slot is free.
  void end_cell() {
    ui_to_session_leave_call(0);
    EXPECT_TRUE(slot_free());
    fresh_for("", 50ms);
    clear_reports();
  }

  void check(const Effect& want, int result, const std::string& call_id) {
    EXPECT_EQ(result, want.result);
    for (const std::string& r : want.reports) {
      if (r == "incoming") {
        EXPECT_TRUE(reports.wait_for("incoming 0 bob@127.0.0.1 " + contact())) << reports.all();
      } else {
        const std::string line = r.substr(0, r.find(kContact)) +
                                 (r.find(kContact) != std::string::npos ? contact() : "");
        EXPECT_TRUE(reports.wait_for(line)) << line << ": " << reports.all();
      }
    }
    if (!want.sent.empty()) {
      EXPECT_NE(take(want.sent, call_id), "") << want.sent;
    }
    const std::vector<std::string> fresh = fresh_for(call_id, 150ms);
    for (const std::string& t : fresh) ADD_FAILURE() << "also sent: " << t;
    EXPECT_EQ(reports.count(""), static_cast<int>(want.reports.size())) << reports.all();
    const t_sip_session s = SessionDB_get(0);
    if (want.next == kFreed) {
      EXPECT_EQ(s.in_use, 0);
    } else if (want.next != SESSION_IDLE) {
      EXPECT_EQ(s.in_use, 1);
      EXPECT_EQ(s.sessionState, want.next);
    }
  }

  std::vector<std::string> inbox_;
  std::set<std::string> seen_;
};

TEST_P(Cells, EveryUiCellOfTheState) {
  const int state = GetParam();
  for (std::size_t col = 0; col < std::size(kUiColumns); ++col) {
    const int op = kUiColumns[col];
    const std::string action = kUi[state][col];
    SCOPED_TRACE(testing::Message()
                 << "state " << state << " operation " << op << " [" << action << "]");
    std::string call_id;
    std::string request;
    std::string pending;
    ASSERT_TRUE(reach(state, call_id, request, pending, false, -1)) << reports.all();
    clear_reports();
    int result = 0;
    t_sip_session_update update{};
    update.group = &kGroup;
    int index = -7;
    switch (op) {
      case UI_OP_NEW_CALL:
        result = ui_to_session_new_call(&index, callee(), POC_SESSION_1_1, nullptr);
        break;
      case UI_OP_ALERT:
        result = ui_to_session_alert_call(0);
        break;
      case UI_OP_ACCEPT:
        result = ui_to_session_accept_call(0);
        break;
      case UI_OP_CALL_URI:
        result = ui_to_session_new_call_uri(
            &index, ("sip:bob@127.0.0.1:" + std::to_string(peer.port())).c_str());
        break;
      case UI_OP_LEAVE:
        result = ui_to_session_leave_call(0);
        break;
      default:
        update.updateType = static_cast<std::uint8_t>(op - UI_OP_UPDATE_FIRST + 1);
        result = ui_to_session_update(0, update);
        break;
    }
    const Effect want = ui_effect(state, op, action);
    if (op == UI_OP_NEW_CALL || op == UI_OP_CALL_URI) {
      EXPECT_EQ(index, want.result == 0 ? 0 : -1);
      if (want.result == 0) {
        const std::string invite = take("INVITE ");
        ASSERT_FALSE(invite.empty());
        call_id = sip_header_line(invite, "Call-ID").substr(9);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(SessionDB_get(0).sessionState, SESSION_INVITE_SENT);
        end_cell();
        continue;
      }
    }
    check(want, result, call_id);
    end_cell();
  }
}

TEST_P(Cells, EveryNetCellOfTheState) {
  const int state = GetParam();
  for (std::size_t col = 0; col < std::size(kNetColumns); ++col) {
    const int net = kNetColumns[col];
    const std::string action = kNet[state][col];
    SCOPED_TRACE(testing::Message()
                 << "state " << state << " event " << net << " [" << action << "]");
    const int type = kStackEventOf[net];
    // The stack's own event stands in where the action reads what the stack holds
    // for it (the INVITE's offer, the answer's dialog).
    const bool real =
        (state == SESSION_IDLE && net == NET_NEW_INVITE) ||
        (net == NET_ANSWERED && (state == SESSION_INVITE_SENT || state == SESSION_RINGING ||
                                 state == SESSION_REQUEST_PENDING));
    const bool refer = net == NET_REQUEST_2XX || net == NET_REQUEST_FAILED;
    std::string call_id;
    std::string request;
    std::string pending;
    ASSERT_TRUE(reach(state, call_id, request, pending, refer, real ? type : -1)) << reports.all();
    if (real && (state == SESSION_INVITE_SENT || state == SESSION_RINGING))
      peer.send_to(port_, answer(request, "200 OK", contact_line(), kPeerSdp));
    std::unique_ptr<Event> event;
    if (real) {
      event = held();
      ASSERT_NE(event, nullptr);
    } else {
      event = std::make_unique<Event>();
      const t_sip_session s = SessionDB_get(0);
      event->e.type = type;
      event->e.cid = s.in_use != 0 ? s.cid : 9999;
      event->e.did = s.did;
      if (s.in_use != 0) {
        eXosip_lock();
        event->e.tid = eXosip_call_find_last_invite(s.cid);
        eXosip_unlock();
      }
      const std::string base =
          !pending.empty() ? pending : (!request.empty() ? request : invite_from_peer("none"));
      event->e.request = parse(base);
      if (net == NET_INVITE_FAILED) event->e.response = parse(answer(base, "486 Busy Here"));
      if (net == NET_RINGING) event->e.response = parse(answer(base, "180 Ringing"));
      if (net == NET_ANSWERED)
        event->e.response = parse(answer(base, "200 OK", contact_line(), kPeerSdp));
      if (net == NET_REQUEST_2XX) event->e.response = parse(answer(base, "200 OK"));
      if (net == NET_REQUEST_FAILED) event->e.response = parse(answer(base, "403 Forbidden"));
    }
    clear_reports();
    dispatch(&event->e);
    check(net_effect(state, action), 0, call_id);
    end_cell();
  }
}

INSTANTIATE_TEST_SUITE_P(States, Cells, testing::Range(0, 8),
                         [](const testing::TestParamInfo<int>& state) {
                           return "State" + std::to_string(state.param);
                         });

}  // namespace
