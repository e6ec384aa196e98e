#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sip/stack/request_builder.h"
#include "sip/stack/stack_internal.h"
#include "support/loopback.h"
#include "support/sip_wire.h"
#include "tests/sip/stack_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::Event;
using kv::test::next_event;
using kv::test::SipUdpPeer;

class UdpTransport : public kv::test::StackTest {};

std::string target(const SipUdpPeer& peer) {
  return "<sip:bob@127.0.0.1:" + std::to_string(peer.port()) + ">";
}

// The next datagram `peer` receives is a framed SIP message containing `line`.
void expect_datagram_with(SipUdpPeer& peer, const std::string& line) {
  const auto datagram = peer.receive(5s);
  ASSERT_TRUE(datagram.has_value());
  const auto text = kv::test::sip_wire_decode(datagram->bytes);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(line), std::string::npos) << *text;
}

TEST_F(UdpTransport, RequestsLeaveCompressedAndIntact) {
  SipUdpPeer peer;
  ASSERT_EQ(send_request("MESSAGE", target(peer), "hello over a compressed datagram"), 0);
  const auto datagram = peer.receive(5s);
  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ(datagram->from_port, port_);
  ASSERT_TRUE(kv::test::sip_wire_is_framed(datagram->bytes)) << "every SIP datagram is framed";
  const auto text = kv::test::sip_wire_decode(datagram->bytes);
  ASSERT_TRUE(text.has_value());
  ASSERT_FALSE(text->empty());
  EXPECT_EQ(text->back(), '\0') << "the text travels with its NUL";
  EXPECT_EQ(text->rfind("MESSAGE sip:bob@127.0.0.1:", 0), 0u);
  EXPECT_NE(
      text->find("Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) + ";rport;branch=z9hG4bK"),
      std::string::npos);
  EXPECT_NE(text->find("User-Agent: kv-test"), std::string::npos);
  EXPECT_NE(text->find("\r\n\r\nhello over a compressed datagram"), std::string::npos);
}

TEST_F(UdpTransport, AcceptsPlainAndCompressedAndDropsKeepAlivesAndJunk) {
  SipUdpPeer peer;
  const struct {
    const char* name;
    std::vector<std::uint8_t> wire;
    bool keep_alive;
  } dropped[] = {
      {"compressed keep-alive", kv::test::sip_wire_encode("00000"), true},
      {"compressed text of five bytes", kv::test::sip_wire_encode("OPTIO"), true},
      {"plain keep-alive of five bytes", {'0', '0', '0', '0', '0'}, false},
      {"plain text under 8 bytes", {'O', 'P', 'T', 'I', 'O', 'N', 'S'}, false},
      {"broken frame", {'m', 'c', '=', '1', ';', 0x47, 0x01, 0x02, 0x03}, false},
      {"unparsable text", std::vector<std::uint8_t>(40, 'x'), false},
  };
  int keep_alives = 0;
  for (const auto& d : dropped) {
    ASSERT_TRUE(peer.send_to(port_, d.wire)) << d.name;
    keep_alives += d.keep_alive ? 1 : 0;
  }
  ASSERT_TRUE(peer.send_to(port_, kv::test::peer_request("OPTIONS", peer.port(), "plain-1")));
  ASSERT_TRUE(peer.send_to(
      port_, kv::test::sip_wire_encode(kv::test::peer_request("OPTIONS", peer.port(), "mc-2") +
                                       std::string(1, '\0'))));
  for (const char* expected : {"plain-1", "mc-2"}) {
    SCOPED_TRACE(expected);
    const Event event = next_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, SIP_EVT_MESSAGE_NEW) << "nothing before it: the junk was dropped";
    EXPECT_EQ(kv::test::call_id_of(event->request), expected);
    ASSERT_EQ(answer(event->tid, 200), 0);
    const auto reply = peer.receive(5s);
    ASSERT_TRUE(reply.has_value());
    const auto text = kv::test::sip_wire_decode(reply->bytes);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->rfind("SIP/2.0 200 OK\r\n", 0), 0u);
    EXPECT_NE(text->find("rport=" + std::to_string(peer.port())), std::string::npos);
  }
  EXPECT_EQ(kv::sipstack::udp_keep_alives_received(), keep_alives)
      << "what restores to under 6 bytes is taken as a keep-alive";
}

// Requests nobody answers are let go after 32 s: an OPTIONS the layer above saw,
// and an INVITE that nothing above took into a session (its call goes with it).
// Counted on the real clock first, so the two are surely held before the clock
// runs a hundred times fast.
TEST_F(UdpTransport, UnansweredRequestsAreLetGoAfterTimerJ) {
  SipUdpPeer peer;
  ASSERT_TRUE(peer.send_to(port_, kv::test::peer_request("INVITE", peer.port(), "no-taker")));
  const Event call = next_event();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->type, 5);
  ASSERT_TRUE(peer.send_to(port_, kv::test::peer_request("OPTIONS", peer.port(), "ignored")));
  const Event event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(kv::test::call_id_of(event->request), "ignored");
  EXPECT_EQ(kv::sipstack::transactions_in_use(), 2);
  kv::clock::set_time_scale(100);  // 32 s become 320 ms
  kv::sipstack::wake(kv::sipstack::stack());
  EXPECT_TRUE(kv::sipstack::wait_for_turns(10s, [](kv::sipstack::Stack& s) {
    return kv::sipstack::transactions_count(s) == 0 && s.calls.empty();
  }));
  EXPECT_EQ(answer(event->tid, 200), -1) << "too late: the transaction is gone";
  const Event released = next_event();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->type, 26);
}

// An answer's destination is taken as numbers only: a name in the Via's maddr,
// even one the resolver knows, is never looked up, and the answer is dropped.
TEST_F(UdpTransport, AnAnswerToANamedDestinationIsDropped) {
  SipUdpPeer peer;
  for (const char* name : {"localhost", "some.host.name"}) {
    SCOPED_TRACE(name);
    std::string named = kv::test::peer_request("OPTIONS", peer.port(), std::string("m-") + name);
    named.insert(named.find(";rport"), std::string(";maddr=") + name);
    ASSERT_TRUE(peer.send_to(port_, named));
    const Event dropped = next_event();
    ASSERT_TRUE(dropped);
    answer(dropped->tid, 200);
    ASSERT_TRUE(peer.send_to(
        port_, kv::test::peer_request("OPTIONS", peer.port(), std::string("n-") + name)));
    const Event plain = next_event();
    ASSERT_TRUE(plain);
    ASSERT_EQ(answer(plain->tid, 200), 0);
    expect_datagram_with(peer, std::string("Call-ID: n-") + name);
  }
}

// Sends the server's keep-alive after what `peer` sent before, and waits until
// the stack counted it: by then it surely took everything before it.
void settle(SipUdpPeer& peer, int port) {
  const int counted = kv::sipstack::udp_keep_alives_received();
  ASSERT_TRUE(peer.send_to(port, kv::test::sip_wire_encode("00000")));
  ASSERT_TRUE(kv::sipstack::wait_for_turns(
      10s, [&](kv::sipstack::Stack& s) { return s.keep_alives_received > counted; }));
}

// The state of the newest client transaction of `method`; -1 when there is none.
int client_state(kv::sipstack::Stack& s, const char* method) {
  const osip_transaction_t* newest = nullptr;
  for (const auto& [tid, entry] : s.transactions) {
    const bool of_method = entry.tr != nullptr && entry.tr->orig_request != nullptr &&
                           std::string(entry.tr->orig_request->sip_method) == method &&
                           (entry.tr->ctx_type == ICT || entry.tr->ctx_type == NICT);
    if (of_method && (newest == nullptr || tid > newest->transactionid)) newest = entry.tr;
  }
  return newest != nullptr ? newest->state : -1;
}

// Answers whose status line is not three digits from 100 to 699 never reach the
// transaction: it stays as it was, reports nothing and sends no ACK, and a proper
// answer after them still completes it.
TEST_F(UdpTransport, AnswersOutsideTheStatusRangeNeverReachATransaction) {
  const struct {
    const char* method;
    int waiting_state;
    const char* proper;
    int event;  // 0: an INVITE client transaction reports nothing yet
  } requests[] = {
      {"OPTIONS", NICT_TRYING, "404 Not Found", SIP_EVT_MESSAGE_REQUESTFAILURE},
      {"REGISTER", NICT_TRYING, "200 OK", SIP_EVT_REG_SUCCESS},
      {"INVITE", ICT_CALLING, "486 Busy Here", 0},
  };
  const char* odd[] = {"4294967301 Odd", "-486 Busy Here", "099 Odd", "700 Odd"};
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method);
    SipUdpPeer peer;
    if (std::string(r.method) == "REGISTER") {
      ASSERT_GT(
          send_register("sip:127.0.0.1:" + std::to_string(peer.port()), "<sip:alice@127.0.0.1>"),
          0);
    } else {
      ASSERT_EQ(send_request(r.method, target(peer)), 0);
    }
    const auto datagram = peer.receive(5s);
    ASSERT_TRUE(datagram.has_value());
    const std::string request = kv::test::sip_wire_decode(datagram->bytes).value_or("");
    ASSERT_EQ(request.rfind(std::string(r.method) + " ", 0), 0u) << request;
    for (const char* status : odd) {
      SCOPED_TRACE(status);
      ASSERT_TRUE(peer.send_to(port_, kv::test::sip_answer_of(request, status)));
      settle(peer, port_);
      eXosip_lock();
      const int state = client_state(kv::sipstack::stack(), r.method);
      eXosip_unlock();
      EXPECT_EQ(state, r.waiting_state);
      EXPECT_EQ(eXosip_event_count(), 0);
    }
    ASSERT_TRUE(peer.send_to(port_, kv::test::sip_answer_of(request, r.proper)));
    if (r.event != 0) {
      const Event event = next_event();
      ASSERT_TRUE(event);
      EXPECT_EQ(event->type, r.event);
      ASSERT_NE(event->response, nullptr);
      EXPECT_EQ(event->response->status_code, std::atoi(r.proper));
      continue;
    }
    // Retransmissions of the INVITE may come first; then the ACK of the proper answer.
    std::string next;
    while (next.empty() || next.rfind("INVITE ", 0) == 0) {
      const auto got = peer.receive(5s);
      ASSERT_TRUE(got.has_value());
      next = kv::test::sip_wire_decode(got->bytes).value_or("");
    }
    EXPECT_EQ(next.rfind("ACK ", 0), 0u) << next;
    EXPECT_EQ(kv::test::sip_header_line(next, "CSeq"), "CSeq: 20 ACK");
  }
}

osip_transaction_t* held_of_kind(kv::sipstack::Stack& s, osip_fsm_type_t kind) {
  for (auto& [tid, entry] : s.transactions)
    if (entry.tr != nullptr && entry.tr->ctx_type == kind) return entry.tr;
  return nullptr;
}

// A CANCEL opens its own transaction beside the INVITE it names, retransmissions
// of either find theirs, and the ACK of a non-2xx answer confirms the INVITE's.
TEST_F(UdpTransport, RequestsFindTheirServerTransactionByKey) {
  SipUdpPeer peer;
  const std::string invite = kv::test::peer_request("INVITE", peer.port(), "key-1");
  std::string cancel = invite;
  cancel.replace(0, 6, "CANCEL");
  cancel.replace(cancel.find("CSeq: 1 INVITE"), 14, "CSeq: 1 CANCEL");
  ASSERT_TRUE(peer.send_to(port_, invite));
  const Event call = next_event();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->type, 5);
  expect_datagram_with(peer, "SIP/2.0 101");
  ASSERT_TRUE(peer.send_to(port_, cancel));
  const auto ok = peer.receive(5s);
  ASSERT_TRUE(ok.has_value());
  EXPECT_NE(kv::test::sip_wire_decode(ok->bytes).value_or("").find("CSeq: 1 CANCEL"),
            std::string::npos);
  const auto terminated = peer.receive(5s);
  ASSERT_TRUE(terminated.has_value());
  EXPECT_NE(kv::test::sip_wire_decode(terminated->bytes).value_or("").find("SIP/2.0 487"),
            std::string::npos);
  const Event cancelled = next_event();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->type, 16);
  ASSERT_TRUE(peer.send_to(port_, cancel));
  const auto again = peer.receive(5s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes, ok->bytes) << "the same answer for the retransmitted CANCEL";
  ASSERT_TRUE(peer.send_to(port_, invite));
  const auto invite_again = peer.receive(5s);
  ASSERT_TRUE(invite_again.has_value());
  EXPECT_EQ(invite_again->bytes, terminated->bytes) << "the INVITE's final answer again";
  EXPECT_EQ(kv::sipstack::transactions_in_use(), 2);
  EXPECT_EQ(eXosip_event_count(), 0) << "retransmissions found their transactions";

  int ist_id = 0;
  {
    kv::sipstack::Stack& s = kv::sipstack::stack();
    const std::lock_guard lock(s.lock);
    osip_transaction_t* ist = held_of_kind(s, IST);
    ASSERT_NE(ist, nullptr);
    ist_id = ist->transactionid;
  }
  std::string ack = invite;
  ack.replace(0, 6, "ACK");
  ack.replace(ack.find("CSeq: 1 INVITE"), 14, "CSeq: 1 ACK");
  ASSERT_TRUE(peer.send_to(port_, ack));
  // Confirmed, the INVITE's transaction only waits out Timer I, as a compact record.
  EXPECT_TRUE(kv::sipstack::wait_for_turns(5s, [ist_id](kv::sipstack::Stack& held) {
    const auto it = held.transactions.find(ist_id);
    return it != held.transactions.end() && it->second.retained == kv::sipstack::Retained::absorb;
  }));
}

// The retention the transaction of `mark` (its branch, or its Call-ID where it
// sends again) waits out: Retained::no while its libosip2 transaction lives, or
// what its compact record does.
kv::sipstack::Retained retention_of(const std::string& mark) {
  kv::sipstack::Stack& s = kv::sipstack::stack();
  const std::lock_guard lock(s.lock);
  for (const auto& [tid, entry] : s.transactions)
    if (entry.key.find(mark) != std::string::npos || entry.resend.find(mark) != std::string::npos)
      return entry.retained;
  return kv::sipstack::Retained::no;
}

// Completed transactions wait out their retention as compact records: a server
// transaction answers a retransmitted request with its final answer, byte for
// byte; a client transaction takes a retransmitted answer without a second
// event; an INVITE client transaction sends its ACK again for each.
TEST_F(UdpTransport, CompletedTransactionsAnswerFromTheirRecords) {
  SipUdpPeer peer;
  const std::string options = kv::test::peer_request("OPTIONS", peer.port(), "kept-1");
  ASSERT_TRUE(peer.send_to(port_, options));
  const Event event = next_event();
  ASSERT_TRUE(event);
  ASSERT_EQ(answer(event->tid, 200), 0);
  const auto first = peer.receive(5s);
  ASSERT_TRUE(first.has_value());
  settle(peer, port_);
  EXPECT_EQ(retention_of("kept-1"), kv::sipstack::Retained::answer_requests);
  for (int again = 0; again < 2; ++again) {
    ASSERT_TRUE(peer.send_to(port_, options));
    const auto resent = peer.receive(5s);
    ASSERT_TRUE(resent.has_value());
    EXPECT_EQ(resent->bytes, first->bytes) << "the stored answer, byte for byte";
  }

  ASSERT_EQ(send_request("OPTIONS", target(peer)), 0);
  const std::string ours = kv::test::sip_wire_decode(peer.receive(5s)->bytes).value_or("");
  ASSERT_EQ(ours.rfind("OPTIONS ", 0), 0u);
  ASSERT_TRUE(peer.send_to(port_, kv::test::sip_answer_of(ours, "200 OK")));
  const Event answered = next_event();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->type, SIP_EVT_MESSAGE_ANSWERED);
  ASSERT_TRUE(peer.send_to(port_, kv::test::sip_answer_of(ours, "200 OK")));
  settle(peer, port_);
  EXPECT_EQ(eXosip_event_count(), 0) << "a stray answer makes no event";
  const std::string via = kv::test::sip_header_line(ours, "Via");
  EXPECT_EQ(retention_of(via.substr(via.find("branch=") + 7)), kv::sipstack::Retained::absorb);

  ASSERT_EQ(send_request("INVITE", target(peer)), 0);
  const std::string invite = kv::test::sip_wire_decode(peer.receive(5s)->bytes).value_or("");
  ASSERT_EQ(invite.rfind("INVITE ", 0), 0u);
  std::vector<std::vector<std::uint8_t>> acks;
  while (acks.size() < 3) {
    ASSERT_TRUE(peer.send_to(port_, kv::test::sip_answer_of(invite, "486 Busy Here")));
    std::string text;
    std::optional<kv::test::UdpDatagram> got;
    while (text.empty() || text.rfind("INVITE ", 0) == 0) {  // retransmissions may cross
      got = peer.receive(5s);
      ASSERT_TRUE(got.has_value());
      text = kv::test::sip_wire_decode(got->bytes).value_or("");
    }
    ASSERT_EQ(text.rfind("ACK ", 0), 0u) << text;
    acks.push_back(got->bytes);
  }
  EXPECT_EQ(acks[1], acks[0]);
  EXPECT_EQ(acks[2], acks[0]);
  const std::string invite_id = kv::test::sip_header_line(invite, "Call-ID").substr(9);
  EXPECT_EQ(retention_of(invite_id), kv::sipstack::Retained::ack_final_answers);
}

// Past Timer J a request with the same key is new again: an event, no answer.
TEST_F(UdpTransport, ARequestAfterTheRetentionIsNew) {
  kv::clock::set_time_scale(20);  // Timer J: 1.6 s
  SipUdpPeer peer;
  const std::string options = kv::test::peer_request("OPTIONS", peer.port(), "kept-2");
  ASSERT_TRUE(peer.send_to(port_, options));
  const Event event = next_event();
  ASSERT_TRUE(event);
  ASSERT_EQ(answer(event->tid, 200), 0);
  ASSERT_TRUE(peer.receive(5s).has_value());
  ASSERT_TRUE(kv::sipstack::wait_for_turns(
      10s, [](kv::sipstack::Stack& s) { return kv::sipstack::transactions_count(s) == 0; }));
  ASSERT_TRUE(peer.send_to(port_, options));
  const Event again = next_event();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->type, SIP_EVT_MESSAGE_NEW);
  EXPECT_EQ(kv::test::call_id_of(again->request), "kept-2");
  EXPECT_NE(again->tid, event->tid);
}

// The answer and a retransmission of its request met in one turn: the
// transaction runs twice in that turn and still keeps its record afterwards,
// so a later retransmission gets the stored answer, not a second event.
TEST_F(UdpTransport, ARecordMadeInATurnThatRanItTwiceIsKept) {
  SipUdpPeer peer;
  const std::string options = kv::test::peer_request("OPTIONS", peer.port(), "twice-1");
  ASSERT_TRUE(peer.send_to(port_, options));
  const Event event = next_event();
  ASSERT_TRUE(event);
  {
    kv::sipstack::Stack& s = kv::sipstack::stack();
    const std::lock_guard lock(s.lock);
    ASSERT_EQ(eXosip_message_send_answer(event->tid, 200, nullptr), 0);
    kv::sipstack::incoming_message(s, options.data(), options.size(), nullptr, "127.0.0.1",
                                   peer.port());
  }
  const auto first = peer.receive(5s);
  ASSERT_TRUE(first.has_value());
  const auto second = peer.receive(5s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->bytes, first->bytes);
  settle(peer, port_);
  EXPECT_EQ(retention_of("twice-1"), kv::sipstack::Retained::answer_requests);
  ASSERT_TRUE(peer.send_to(port_, options));
  const auto third = peer.receive(5s);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->bytes, first->bytes) << "the stored answer, byte for byte";
  EXPECT_EQ(eXosip_event_count(), 0) << "the retransmission is no new request";
}

// Datagrams that wait together are taken in one turn, not one per turn: held
// off by the stack lock, thirty requests arrive, and one or two turns take them.
TEST_F(UdpTransport, DatagramsThatWaitTogetherAreTakenInOneTurn) {
  SipUdpPeer peer;
  kv::sipstack::Stack& s = kv::sipstack::stack();
  std::uint64_t before = 0;
  {
    const std::lock_guard lock(s.lock);
    for (int i = 0; i < 30; ++i)
      ASSERT_TRUE(peer.send_to(
          port_, kv::test::peer_request("OPTIONS", peer.port(), "burst-" + std::to_string(i))));
    before = s.turns;
  }
  ASSERT_TRUE(kv::sipstack::wait_for_turns(10s, [](auto&) { return eXosip_event_count() == 30; }));
  const std::lock_guard lock(s.lock);
  EXPECT_LE(s.turns - before, 2u);
}

// A flood of requests nobody answers: the stack holds as many as its cap, drops
// the rest, and takes a new one as soon as one held has its final answer, long
// before that transaction ends.
TEST_F(UdpTransport, AFloodPastTheCapIsDropped) {
  const struct {
    const char* name;
    int cap;  // 0: the default
    int sent;
    int held;
  } cases[] = {
      {"the default cap", 0, 1200, 1000},
      {"a cap of five", 5, 8, 5},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cap > 0) {
      ASSERT_EQ(eXosip_set_option(SIP_OPT_UNANSWERED_CAP, &c.cap), 0);
    }
    const int before = kv::sipstack::transactions_in_use();
    const std::string tag = "flood" + std::to_string(++round) + "-";
    SipUdpPeer peer;
    for (int i = 0; i < c.sent;) {
      // In batches the socket buffer surely holds.
      for (const int end = std::min(c.sent, i + 20); i < end; ++i)
        ASSERT_TRUE(peer.send_to(
            port_, kv::test::peer_request("OPTIONS", peer.port(), tag + std::to_string(i))));
      settle(peer, port_);
    }
    EXPECT_EQ(kv::sipstack::transactions_in_use() - before, c.held);
    ASSERT_EQ(eXosip_event_count(), c.held);
    const Event first = next_event();
    ASSERT_TRUE(first);
    EXPECT_EQ(kv::test::call_id_of(first->request), tag + "0");
    ASSERT_EQ(answer(first->tid, 200), 0);
    expect_datagram_with(peer, "Call-ID: " + tag + "0");
    ASSERT_TRUE(peer.send_to(port_, kv::test::peer_request("OPTIONS", peer.port(), tag + "late")));
    ASSERT_TRUE(peer.send_to(port_, kv::test::peer_request("OPTIONS", peer.port(), tag + "later")));
    settle(peer, port_);
    EXPECT_EQ(kv::sipstack::transactions_in_use() - before, c.held + 1)
        << "the answered one waits out Timer J; one new request took its place";
    std::vector<std::string> ids;
    while (const Event event = Event(eXosip_event_get())) {
      ids.push_back(kv::test::call_id_of(event->request));
      // Answered, they no longer count for the next case.
      ASSERT_EQ(answer(event->tid, 200), 0);
    }
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(c.held));
    EXPECT_EQ(ids[ids.size() - 2], tag + std::to_string(c.held - 1));
    EXPECT_EQ(ids.back(), tag + "late");
    // They count until their answers are sent, in a turn of the stack.
    ASSERT_TRUE(kv::sipstack::wait_for_turns(
        10s, [](kv::sipstack::Stack& s) { return s.unanswered.empty(); }));
  }
}

// A MESSAGE whose text is exactly `size` bytes, its body letters in no pattern
// the compressor could shorten much.
osip_message_t* message_of_size(const SipUdpPeer& peer, std::size_t size) {
  std::string body;
  std::uint32_t seed = 7;
  osip_message_t* msg = nullptr;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (msg != nullptr) osip_message_free(msg);
    msg = nullptr;
    eXosip_message_build_request(&msg, "MESSAGE", target(peer).c_str(), "<sip:alice@127.0.0.1>",
                                 nullptr);
    if (msg == nullptr) return nullptr;
    osip_message_set_content_type(msg, "text/plain");
    if (!body.empty()) osip_message_set_body(msg, body.c_str(), body.size());
    char* text = nullptr;
    std::size_t len = 0;
    osip_message_to_str(msg, &text, &len);
    osip_free(text);
    if (len == size) return msg;
    // The Content-Length digits grow with the body: a few rounds settle it.
    const long grow = static_cast<long>(size) - static_cast<long>(len);
    for (long i = 0; i < grow; ++i) {
      seed = seed * 1103515245u + 12345u;
      body += static_cast<char>('a' + (seed >> 16) % 26);
    }
    if (grow < 0) body.resize(body.size() + static_cast<std::size_t>(grow));
  }
  osip_message_free(msg);
  return nullptr;
}

// 2,596 bytes of text with its NUL is the most one compressed datagram carries;
// a longer text fails at once and nothing of it leaves.
TEST_F(UdpTransport, TheLongestTextThatFitsGoesOutAndOneByteMoreFails) {
  SipUdpPeer peer;
  const struct {
    const char* name;
    std::size_t size;
    int result;
  } cases[] = {
      {"2,596 bytes with its NUL", 2595, 0},
      {"2,597 bytes with its NUL", 2596, -1},
      {"a MESSAGE of 3,000 bytes", 3000, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    eXosip_lock();
    osip_message_t* msg = message_of_size(peer, c.size);
    const int result = msg != nullptr ? eXosip_message_send_request(msg) : -2;
    eXosip_unlock();
    ASSERT_EQ(result, c.result);
  }
  ASSERT_EQ(send_request("MESSAGE", target(peer), "marker"), 0);
  const auto datagram = peer.receive(5s);
  ASSERT_TRUE(datagram.has_value());
  const auto text = kv::test::sip_wire_decode(datagram->bytes);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 2596u) << "the longest text, whole, with its NUL";
  EXPECT_EQ(text->back(), '\0');
  EXPECT_EQ(text->find("marker"), std::string::npos);
  const auto marker = peer.receive(5s);
  ASSERT_TRUE(marker.has_value());
  const auto marker_text = kv::test::sip_wire_decode(marker->bytes);
  ASSERT_TRUE(marker_text.has_value());
  EXPECT_NE(marker_text->find("\r\n\r\nmarker"), std::string::npos) << "the longer text never left";
}

// A next hop our side names is looked up once, off the stack lock, and kept:
// both requests to it leave after one lookup. A name without an address fails
// its request at once (Timer F would take 32 s), as a send that cannot leave does.
TEST_F(UdpTransport, NamedNextHopsAreLookedUpOnceAndKept) {
  SipUdpPeer peer;
  const std::string named = "<sip:bob@localhost:" + std::to_string(peer.port()) + ">";
  ASSERT_EQ(send_request("MESSAGE", named, "first"), 0);
  ASSERT_EQ(send_request("MESSAGE", named, "second"), 0);
  for (const char* body : {"first", "second"}) {
    SCOPED_TRACE(body);
    expect_datagram_with(peer, std::string("\r\n\r\n") + body);
  }
  {
    kv::sipstack::Stack& s = kv::sipstack::stack();
    const std::lock_guard lock(s.lock);
    EXPECT_EQ(s.hops.lookups(), 1);
  }
  ASSERT_EQ(send_request("MESSAGE", "<sip:bob@no-such-host.invalid>", "lost"), 0);
  const Event event = next_event(10000);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, SIP_EVT_MESSAGE_REQUESTFAILURE);
  EXPECT_EQ(event->response, nullptr);
}

// The REGISTER is answered on the real clock, so no loaded build can time it out;
// then the clock runs fifty times fast and keep-alives follow every 600 ms.
TEST_F(UdpTransport, KeepAlivesGoToTheRegistrarsLearnedAddress) {
  SipUdpPeer registrar;
  const int rid =
      send_register("sip:127.0.0.1:" + std::to_string(registrar.port()), "<sip:alice@127.0.0.1>");
  ASSERT_GT(rid, 0);
  const auto datagram = registrar.receive(10s);
  ASSERT_TRUE(datagram.has_value());
  const auto text = kv::test::sip_wire_decode(datagram->bytes);
  ASSERT_TRUE(text.has_value());
  ASSERT_EQ(text->rfind("REGISTER ", 0), 0u);
  registrar.send_to(port_, kv::test::sip_answer_of(*text, "200 OK"));
  const Event event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, SIP_EVT_REG_SUCCESS);
  EXPECT_EQ(event->rid, rid);
  speed_up(50);
  int keep_alives = 0;
  while (keep_alives < 3) {
    const auto next = registrar.receive(10s);
    ASSERT_TRUE(next.has_value()) << "after " << keep_alives << " keep-alives";
    EXPECT_EQ(next->from_port, port_);
    if (next->text() == "00000") {
      ++keep_alives;
      continue;
    }
    // A retransmission that crossed the 200 is all else that may come.
    const auto again = kv::test::sip_wire_decode(next->bytes);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->rfind("REGISTER ", 0), 0u);
  }
}

// One keep-alive step: five "0" to each learned address; the first send that
// fails ends the step with -1 and the registrations after it get none.
TEST_F(UdpTransport, AKeepAliveStepStopsAtTheFirstFailedSend) {
  SipUdpPeer first, second;
  const sockaddr_in unsendable = [] {
    sockaddr_in a = kv::test::loopback_address(6096);
    a.sin_addr.s_addr = htonl(INADDR_BROADCAST);  // refused without SO_BROADCAST
    return a;
  }();
  const struct {
    const char* name;
    std::vector<sockaddr_in> learned;  // port 0: the REGISTER never left
    int result;
    bool first_gets, second_gets;
  } cases[] = {
      {"no registration", {}, 0, false, false},
      {"a REGISTER that never left", {kv::test::loopback_address(0)}, 0, false, false},
      {"two learned addresses",
       {kv::test::loopback_address(first.port()), kv::test::loopback_address(second.port())},
       0,
       true,
       true},
      {"the first send fails",
       {unsendable, kv::test::loopback_address(second.port())},
       -1,
       false,
       false},
      {"a later send fails",
       {kv::test::loopback_address(first.port()), unsendable},
       -1,
       true,
       false},
  };
  kv::sipstack::Stack& s = kv::sipstack::stack();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const std::lock_guard lock(s.lock);
      int rid = 1000;
      for (const sockaddr_in& a : c.learned) {
        kv::sipstack::Registration reg;
        reg.rid = ++rid;
        if (a.sin_port != 0) {
          reg.learned = a;
          reg.learned_len = sizeof a;
        }
        s.registrations.push_back(reg);
      }
      EXPECT_EQ(kv::sipstack::udp_tl_keepalive(s), c.result);
      s.registrations.clear();
      // A mark from the same socket after the step: whatever the step sent is before it.
      for (const SipUdpPeer* peer : {&first, &second}) {
        const sockaddr_in to = kv::test::loopback_address(peer->port());
        ASSERT_EQ(sendto(s.udp_fd, "mark", 4, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to),
                  4);
      }
    }
    for (const auto& [peer, gets] : {std::pair{&first, c.first_gets}, {&second, c.second_gets}}) {
      std::vector<std::string> got;
      while (got.empty() || got.back() != "mark") {
        const auto datagram = peer->receive(5s);
        ASSERT_TRUE(datagram.has_value());
        got.push_back(datagram->text());
      }
      const std::vector<std::string> expected =
          gets ? std::vector<std::string>{"00000", "mark"} : std::vector<std::string>{"mark"};
      EXPECT_EQ(got, expected);
    }
  }
}

// T1 = 2 s, doubling to T2 = 4 s, Timer F = 32 s, on a clock ten times fast. Each
// gap is measured on its own from the kernel's arrival stamps: a late turn on a
// loaded, sanitized build delays what follows it but never shortens a gap, so
// gaps may run late by far more than they may run early.
TEST_F(UdpTransport, NonInviteRetransmissionsFollowTheTimers) {
  constexpr int kScale = 10;
  constexpr long kEarlyMs = 800;  // nominal: 80 ms of real time
  constexpr long kLateMs = 3500;  // nominal: 350 ms; a gap of 8 s instead of 4 s still fails
  constexpr long kTimerF = 32000;
  kv::clock::set_time_scale(kScale);
  SipUdpPeer silent;
  const auto start = std::chrono::steady_clock::now();
  const auto nominal_ms = [](std::chrono::steady_clock::duration real) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(real).count() * kScale;
  };
  ASSERT_EQ(send_request("OPTIONS", target(silent)), 0);
  std::vector<long> offsets_ms;
  Event event;
  while (!event) {
    if (auto datagram = silent.receive(20ms)) {
      offsets_ms.push_back(nominal_ms(datagram->at - start));
      continue;
    }
    event = Event(eXosip_event_get());
    ASSERT_LT(nominal_ms(std::chrono::steady_clock::now() - start), kTimerF + 20 * kLateMs)
        << "no time-out";
  }
  const long ended_ms = nominal_ms(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(event->type, SIP_EVT_MESSAGE_REQUESTFAILURE);
  EXPECT_EQ(event->response, nullptr) << "a time-out carries no answer";
  EXPECT_GE(ended_ms, kTimerF - kEarlyMs) << "Timer F";
  std::string seen;
  for (const long o : offsets_ms) seen += std::to_string(o) + " ";
  ASSERT_GE(offsets_ms.size(), 2u) << seen;
  EXPECT_LT(offsets_ms.front(), kLateMs) << "the request leaves at once";
  for (std::size_t i = 1; i < offsets_ms.size(); ++i) {
    SCOPED_TRACE(i);
    const long expected = i == 1 ? 2000 : 4000;  // T1, then doubled and held at T2
    const long gap = offsets_ms[i] - offsets_ms[i - 1];
    EXPECT_GE(gap, expected - kEarlyMs) << seen;
    EXPECT_LE(gap, expected + kLateMs) << seen;
  }
  EXPECT_LT(offsets_ms.back(), kTimerF + kEarlyMs) << "nothing after Timer F: " << seen;
  EXPECT_GE(offsets_ms.back() + 4000, kTimerF - kEarlyMs)
      << "no retransmission missing before Timer F: " << seen;
  EXPECT_LE(offsets_ms.size(), 9u) << seen;
}

// The turn waits for the earliest deadline of what is held: nothing held, an
// hour; an OPTIONS just sent, its Timer E (T1, 2 s on the real clock).
TEST_F(UdpTransport, TheNextTimeoutIsTheEarliestDeadline) {
  kv::sipstack::Stack& s = kv::sipstack::stack();
  const auto next_ms = [&s] {
    const std::lock_guard lock(s.lock);
    const timeval next = kv::sipstack::transactions_next(s);
    return next.tv_sec * 1000L + next.tv_usec / 1000;
  };
  EXPECT_EQ(next_ms(), 3600L * 1000);
  SipUdpPeer silent;
  ASSERT_EQ(send_request("OPTIONS", target(silent)), 0);
  const auto sent = silent.receive(5s);
  ASSERT_TRUE(sent.has_value());
  const long next = next_ms();
  const long since = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - sent->at)
                                           .count());
  if (since > 1500) GTEST_SKIP() << "the machine held the test " << since << " ms";
  EXPECT_NEAR(next, 2000 - since, 250) << "Timer E, counted from the send";
}

// A process may end without stopping the stack, or after its thread died on a
// failed wait; either way the exit is clean, not an abort.
TEST_F(UdpTransport, TheProcessEndsCleanlyWithoutAStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool thread_died : {false, true}) {
    SCOPED_TRACE(thread_died ? "after the stack thread died" : "stack thread running");
    EXPECT_EXIT(
        {
          if (thread_died) {
            kv::sipstack::Stack& s = kv::sipstack::stack();
            {
              const std::lock_guard lock(s.lock);
              close(s.udp_fd);
            }
            kv::sipstack::wake(s);
            if (!kv::sipstack::wait_for_turns(5s, [](auto&) { return !eXosip_running(); }))
              std::_Exit(3);
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

osip_message_t* parsed(const std::string& text) {
  osip_message_t* msg = nullptr;
  osip_message_init(&msg);
  if (osip_message_parse(msg, text.c_str(), text.size()) != 0) {
    osip_message_free(msg);
    msg = nullptr;
  }
  return msg;
}

const char kInvite200[] =
    "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKinv\r\n"
    "From: <sip:peer@127.0.0.1>;tag=p1\r\nTo: <sip:alice@127.0.0.1>;tag=a1\r\n"
    "Call-ID: call-2xx\r\nCSeq: 7 INVITE\r\nContent-Length: 0\r\n\r\n";

// 2010 ms, then doubling to 4000 ms, ten times, on a clock ten times fast.
TEST_F(UdpTransport, A2xxIsResentOnTheDialogSchedule) {
  constexpr int kScale = 10;
  kv::clock::set_time_scale(kScale);
  SipUdpPeer peer;
  osip_message_t* ok = parsed(kInvite200);
  ASSERT_NE(ok, nullptr);
  const auto start = std::chrono::steady_clock::now();
  eXosip_lock();
  EXPECT_GT(eXosip_retransmit_start(ok, "127.0.0.1", peer.port()), 0);
  eXosip_unlock();
  osip_message_free(ok);
  std::vector<long> offsets_ms;
  while (auto datagram = peer.receive(1s)) {
    offsets_ms.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(datagram->at - start).count() *
        kScale);
    const auto text = kv::test::sip_wire_decode(datagram->bytes);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->rfind("SIP/2.0 200 OK", 0), 0u);
  }
  ASSERT_EQ(offsets_ms.size(), 10u);
  for (std::size_t i = 0; i < offsets_ms.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(offsets_ms[i], 2010 + 4000 * static_cast<long>(i), 800) << "nominal milliseconds";
  }
  eXosip_lock();
  EXPECT_EQ(eXosip_retransmit_count(), 0);
  eXosip_unlock();
}

TEST_F(UdpTransport, TheAckOfA2xxStopsItsResending) {
  kv::clock::set_time_scale(20);
  SipUdpPeer peer;
  osip_message_t* ok = parsed(kInvite200);
  ASSERT_NE(ok, nullptr);
  eXosip_lock();
  ASSERT_GT(eXosip_retransmit_start(ok, "127.0.0.1", peer.port()), 0);
  eXosip_unlock();
  osip_message_free(ok);
  ASSERT_TRUE(peer.receive(5s).has_value());
  ASSERT_TRUE(peer.send_to(
      port_, std::string("ACK sip:alice@127.0.0.1 SIP/2.0\r\n"
                         "Via: SIP/2.0/UDP 127.0.0.1:5999;rport;branch=z9hG4bKack\r\n"
                         "From: <sip:peer@127.0.0.1>;tag=p1\r\nTo: <sip:alice@127.0.0.1>;tag=a1\r\n"
                         "Call-ID: call-2xx\r\nCSeq: 7 ACK\r\nContent-Length: 0\r\n\r\n")));
  EXPECT_TRUE(kv::sipstack::wait_for_turns(
      5s, [](kv::sipstack::Stack& s) { return s.retransmissions.empty(); }));
}

// --- TCP -----------------------------------------------------------------

class TcpClient {
 public:
  explicit TcpClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each write its own segment
    const sockaddr_in addr = kv::test::loopback_address(port);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~TcpClient() { close(); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool write(const std::string& text) {
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads up to the end of the first header block the stack sends.
  std::string read_header() {
    std::string got;
    char buffer[2048];
    pollfd p{fd_, POLLIN, 0};
    while (got.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 5000) > 0) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // True when the stack closed the connection within the limit.
  bool closed_by_peer(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    char byte = 0;
    return poll(&p, 1, static_cast<int>(limit.count())) > 0 && recv(fd_, &byte, 1, 0) <= 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The stack's side of the connection of `client`: its descriptor (0 when the
// stack holds none) and the bytes waiting for the rest of their message.
struct SlotView {
  int socket = 0;
  std::size_t buffered = 0;
};
SlotView slot_of(kv::sipstack::Stack& s, const TcpClient& client) {
  const int port = kv::test::local_port(client.fd());
  SlotView view;
  for (const auto& slot : s.tcp_slots)
    if (slot.socket > 0 && slot.remote_port == port) view = {slot.socket, slot.framer.buffered()};
  return view;
}
SlotView stack_slot_of(const TcpClient& client) {
  kv::sipstack::Stack& s = kv::sipstack::stack();
  const std::lock_guard lock(s.lock);
  return slot_of(s, client);
}
bool slots_become(int count) {
  return kv::sipstack::wait_for_turns(
      10s, [count](kv::sipstack::Stack& s) { return kv::sipstack::tcp_slots_count(s) == count; });
}

class TcpTransport : public kv::test::StackTest {
 protected:
  std::string request(const std::string& call_id, const std::string& body = "") {
    return kv::test::peer_request("OPTIONS", 5999, call_id, "TCP", body);
  }
  // The Call-IDs of the events that arrive before (and including) `last`.
  std::vector<std::string> call_ids_until(const std::string& last) {
    std::vector<std::string> ids;
    while (ids.empty() || ids.back() != last) {
      const Event event = next_event();
      if (!event) break;
      ids.push_back(kv::test::call_id_of(event->request));
    }
    return ids;
  }
};

TEST_F(TcpTransport, FramingByContentLength) {
  const struct {
    const char* name;
    std::vector<std::string> (*writes)(const std::string& one, const std::string& two,
                                       const std::string& zero, const std::string& no_length);
    std::vector<std::string> ids;
  } cases[] = {
      {"two messages in one write",
       [](auto& one, auto& two, auto&, auto&) { return std::vector<std::string>{one + two}; },
       {"one", "two"}},
      {"one message split across writes",
       [](auto& one, auto&, auto&, auto&) {
         return std::vector<std::string>{one.substr(0, 50), one.substr(50)};
       },
       {"one"}},
      {"zero length then another message",
       [](auto&, auto& two, auto& zero, auto&) { return std::vector<std::string>{zero + two}; },
       {"zero", "two"}},
      {"no length: one message, the rest goes",
       [](auto& one, auto&, auto&, auto& no_length) {
         return std::vector<std::string>{no_length + one};
       },
       {"nolen"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh Call-IDs each round, or the stack takes them for retransmissions.
    const std::string tag = std::to_string(++round) + "-";
    std::string no_length = request(tag + "nolen");
    no_length.erase(no_length.find("Content-Length: 0\r\n"), 19);
    TcpClient client(port_);
    ASSERT_TRUE(client.connected());
    const std::vector<std::string> writes =
        c.writes(request(tag + "one", "body of one"), request(tag + "two", "second body"),
                 request(tag + "zero"), no_length);
    std::size_t written = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      ASSERT_TRUE(client.write(writes[i]));
      written += writes[i].size();
      if (i + 1 == writes.size()) break;
      // The next part leaves only once the stack holds this one, so the two are
      // surely separate reads.
      ASSERT_TRUE(kv::sipstack::wait_for_turns(
          10s, [&](kv::sipstack::Stack& s) { return slot_of(s, client).buffered >= written; }));
      ASSERT_EQ(stack_slot_of(client).buffered, written);
    }
    std::vector<std::string> expected;
    for (const std::string& id : c.ids) expected.push_back(tag + id);
    std::vector<std::string> got;
    while (got.size() < expected.size()) {
      const Event event = next_event();
      if (!event) break;
      got.push_back(kv::test::call_id_of(event->request));
    }
    // A last message on the same connection: nothing of the case comes after it.
    ASSERT_TRUE(client.write(request(tag + "marker")));
    const Event marker = next_event();
    ASSERT_TRUE(marker);
    got.push_back(kv::test::call_id_of(marker->request));
    expected.push_back(tag + "marker");
    EXPECT_EQ(got, expected);
  }
}

// The stack closes a connection idle for 300 s, and one whose bytes it cannot
// cut into messages within its buffer.
TEST_F(TcpTransport, IdleAndUnframeableConnectionsAreClosed) {
  std::string too_long = request("too-long");
  too_long.replace(too_long.find("Content-Length: 0"), 17, "Content-Length: 70000");
  const struct {
    const char* name;
    std::string bytes;
    unsigned scale;
  } cases[] = {
      {"a body longer than the buffer", too_long, 1},
      {"a header that never ends", std::string(kv::sipstack::kMaxTcpBuffered + 1, 'x'), 1},
      {"idle for 300 s", "", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::clock::set_time_scale(c.scale);
    TcpClient client(port_);
    ASSERT_TRUE(client.connected());
    if (!c.bytes.empty()) {
      ASSERT_TRUE(client.write(c.bytes));
    }
    EXPECT_TRUE(client.closed_by_peer(10s));
    kv::clock::set_time_scale(1);
  }
  TcpClient after(port_);
  ASSERT_TRUE(after.write(request("after")));
  EXPECT_EQ(call_ids_until("after"), std::vector<std::string>{"after"});
}

TEST_F(TcpTransport, AnswersGoBackPlainOnTheSameConnection) {
  TcpClient client(port_);
  ASSERT_TRUE(client.write(request("tcp-answer")));
  const Event event = next_event();
  ASSERT_TRUE(event);
  ASSERT_EQ(answer(event->tid, 200), 0);
  const std::string got = client.read_header();
  EXPECT_EQ(got.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << "plain text, no frame";
  EXPECT_NE(got.find("Call-ID: tcp-answer"), std::string::npos);
}

// A request over TCP whose connection closed before its answer: the answer goes
// neither to a later connection that got the same descriptor, nor as a datagram
// to the Via address.
TEST_F(TcpTransport, AnAnswerForAClosedConnectionGoesNowhere) {
  for (const bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "descriptor taken by a new connection" : "no connection left");
    const std::string tag = reuse ? "r-" : "n-";
    SipUdpPeer via_host;
    auto first = std::make_unique<TcpClient>(port_);
    ASSERT_TRUE(
        first->write(kv::test::peer_request("OPTIONS", via_host.port(), tag + "gone", "TCP")));
    const Event gone = next_event();
    ASSERT_TRUE(gone);
    const int old_fd = stack_slot_of(*first).socket;
    ASSERT_GT(old_fd, 0);
    first.reset();
    ASSERT_TRUE(slots_become(0));
    std::unique_ptr<TcpClient> second;
    Event fresh;
    if (reuse) {
      second = std::make_unique<TcpClient>(port_);
      ASSERT_TRUE(second->write(request(tag + "new")));
      fresh = next_event();
      ASSERT_TRUE(fresh);
      ASSERT_EQ(stack_slot_of(*second).socket, old_fd) << "the case needs the number taken again";
    }
    answer(gone->tid, 200);
    if (reuse) {
      ASSERT_EQ(answer(fresh->tid, 200), 0);
      const std::string got = second->read_header();
      EXPECT_EQ(got.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
      EXPECT_NE(got.find("Call-ID: " + tag + "new"), std::string::npos) << got;
      EXPECT_EQ(got.find("Call-ID: " + tag + "gone"), std::string::npos) << got;
    }
    // The first datagram the Via address gets is the answer to its own request.
    ASSERT_TRUE(
        via_host.send_to(port_, kv::test::peer_request("OPTIONS", via_host.port(), tag + "udp")));
    const Event own = next_event();
    ASSERT_TRUE(own);
    ASSERT_EQ(answer(own->tid, 200), 0);
    expect_datagram_with(via_host, "Call-ID: " + tag + "udp");
  }
}

TEST_F(TcpTransport, APeerClosingMidMessageDeliversNothing) {
  {
    TcpClient client(port_);
    const std::string one = request("cut", "a body that never ends");
    ASSERT_TRUE(client.write(one.substr(0, one.size() - 5)));
  }
  TcpClient marker(port_);
  ASSERT_TRUE(marker.write(request("marker")));
  EXPECT_EQ(call_ids_until("marker"), std::vector<std::string>{"marker"});
}

TEST_F(TcpTransport, TheConnectionAfterTwoHundredIsAcceptedAndClosed) {
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < kv::sipstack::kTcpSlots; ++i) {
    clients.push_back(std::make_unique<TcpClient>(port_));
    ASSERT_TRUE(clients.back()->connected());
  }
  ASSERT_TRUE(slots_become(kv::sipstack::kTcpSlots));
  TcpClient extra(port_);
  ASSERT_TRUE(extra.connected());
  EXPECT_TRUE(extra.closed_by_peer(5s));
  // A freed slot takes the next connection again.
  clients.front()->close();
  ASSERT_TRUE(slots_become(kv::sipstack::kTcpSlots - 1));
  TcpClient again(port_);
  ASSERT_TRUE(again.write(request("again")));
  EXPECT_EQ(call_ids_until("again"), std::vector<std::string>{"again"});
}

}  // namespace
