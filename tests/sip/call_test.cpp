// Calls in the stack against a loopback peer that writes its side by hand:
// INVITEs both ways, answers, ACKs, CANCEL, BYE, and Timers A and G.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sip/stack/stack_internal.h"
#include "support/sip_wire.h"
#include "tests/sip/stack_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::Event;
using kv::test::next_event;
using kv::test::sip_header_line;
using kv::test::SipUdpPeer;

// What the peer answers to one of our requests, with its own To tag.
std::string answer_text(const std::string& request, const std::string& status_line,
                        const std::string& extra = "", const std::string& body = "") {
  return kv::test::sip_answer_with_body(request, status_line, extra, body, "peer1");
}

std::string tag_in(const std::string& header_line) { return kv::test::sip_tag_in(header_line); }

constexpr char kSdp[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000/1\r\n";

// The peer's INVITE to us, and what it sends inside the dialog.
std::string peer_invite(int peer_port, const std::string& call_id, const std::string& branch) {
  const std::string body = kSdp;
  return "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
         std::to_string(peer_port) + ";rport;branch=z9hG4bK" + branch +
         "\r\nFrom: <sip:peer@127.0.0.1>;tag=p1\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: " +
         call_id +
         "\r\nCSeq: 1 INVITE\r\nContact: <sip:peer@127.0.0.1:" + std::to_string(peer_port) +
         ">\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string peer_in_dialog(const char* method, int cseq, int peer_port, const std::string& call_id,
                           const std::string& to_tag, const std::string& branch) {
  return std::string(method) +
         " sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer_port) +
         ";rport;branch=z9hG4bK" + branch +
         "\r\nFrom: <sip:peer@127.0.0.1>;tag=p1\r\nTo: <sip:alice@127.0.0.1>;tag=" + to_tag +
         "\r\nCall-ID: " + call_id + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
         "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

class Calls : public kv::test::StackTest {
 protected:
  // The next SIP text the peer receives whose first line starts with `start`;
  // others are collected in `skipped`.
  std::string receive_starting(const std::string& start, std::chrono::milliseconds limit = 5s) {
    return kv::test::sip_receive_starting(peer, start, limit, &skipped);
  }

  Event event_of(int type, int real_ms = 5000) {
    for (;;) {
      Event e = next_event(real_ms);
      if (!e || e->type == type) return e;
      seen.push_back(e->type);
    }
  }

  int call(const std::string& to) {
    eXosip_lock();
    osip_message_t* invite = nullptr;
    int cid = eXosip_call_build_initial_invite(&invite, to.c_str(), "<sip:alice@127.0.0.1>",
                                               nullptr, nullptr);
    if (cid == 0) cid = eXosip_call_send_initial_invite(invite);
    eXosip_unlock();
    return cid;
  }

  int locked(const std::function<int()>& step) {
    eXosip_lock();
    const int result = step();
    eXosip_unlock();
    return result;
  }

  std::string peer_uri() const { return "<sip:bob@127.0.0.1:" + std::to_string(peer.port()) + ">"; }

  SipUdpPeer peer;
  std::vector<std::string> skipped;
  std::vector<int> seen;
};

TEST_F(Calls, AnOutgoingCallIsAnsweredAcknowledgedAndClosed) {
  const int cid = call(peer_uri());
  ASSERT_GT(cid, 0);
  const std::string invite = receive_starting("INVITE ");
  ASSERT_FALSE(invite.empty());
  EXPECT_NE(sip_header_line(invite, "Contact").find("<sip:alice@127.0.0.1:"), std::string::npos);
  peer.send_to(port_, answer_text(invite, "180 Ringing"));
  Event ringing = event_of(9);
  ASSERT_TRUE(ringing);
  EXPECT_EQ(ringing->cid, cid);
  EXPECT_GT(ringing->did, 0);
  const std::string contact =
      "Contact: <sip:bob@127.0.0.1:" + std::to_string(peer.port()) + ">\r\n";
  const std::string ok = answer_text(invite, "200 OK", contact, kSdp);
  peer.send_to(port_, ok);
  Event answered = event_of(10);
  ASSERT_TRUE(answered);
  ASSERT_NE(answered->response, nullptr);
  EXPECT_EQ(answered->did, ringing->did);
  const int did = answered->did;
  ASSERT_EQ(locked([&] {
              osip_message_t* ack = nullptr;
              return eXosip_call_build_ack(did, &ack) == 0 ? eXosip_call_send_ack(did, ack) : -1;
            }),
            0);
  const std::string ack = receive_starting("ACK ");
  ASSERT_FALSE(ack.empty());
  EXPECT_NE(ack.find("CSeq: 20 ACK"), std::string::npos) << ack;
  EXPECT_EQ(tag_in(sip_header_line(ack, "To")), "peer1");
  // The 2xx again, as if the ACK was lost: the same ACK again, each time.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    peer.send_to(port_, ok);
    EXPECT_EQ(receive_starting("ACK "), ack);
  }
  ASSERT_EQ(locked([&] { return eXosip_call_terminate(cid, did); }), 0);
  const std::string bye = receive_starting("BYE ");
  ASSERT_FALSE(bye.empty());
  EXPECT_EQ(bye.rfind("BYE sip:bob@127.0.0.1:", 0), 0u) << "to the remote target";
  EXPECT_NE(bye.find("CSeq: 21 BYE"), std::string::npos) << bye;
  peer.send_to(port_, answer_text(bye, "200 OK"));
  Event closed = event_of(20);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->cid, cid);
  Event released = event_of(26);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->cid, cid);
  EXPECT_EQ(locked([] { return eXosip_call_count(); }), 0);
}

TEST_F(Calls, FailuresAndSilenceEndTheCall) {
  const struct {
    const char* status;
    int event;
  } cases[] = {{"486 Busy Here", 12},
               {"503 Service Unavailable", 13},
               {"603 Decline", 14},
               {"302 Moved", 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const int cid = call(peer_uri());
    const std::string invite = receive_starting("INVITE ");
    ASSERT_FALSE(invite.empty());
    peer.send_to(port_, answer_text(invite, c.status));
    Event failed = event_of(c.event);
    ASSERT_TRUE(failed);
    ASSERT_NE(failed->response, nullptr);
    EXPECT_EQ(receive_starting("ACK ").empty(), false) << "the transaction acknowledges it";
    Event released = event_of(26);
    ASSERT_TRUE(released);
    EXPECT_EQ(released->cid, cid);
  }
}

TEST_F(Calls, AChallengedInviteGoesAgainWithCredentialsThreeTimesAtMost) {
  ASSERT_EQ(eXosip_add_authentication_info("alice", "alice", "secret", nullptr, nullptr), 0);
  const int cid = call(peer_uri());
  std::string invite = receive_starting("INVITE ");
  ASSERT_FALSE(invite.empty());
  const std::string call_id = sip_header_line(invite, "Call-ID");
  const std::string challenge =
      "WWW-Authenticate: Digest realm=\"poc\", nonce=\"n1\", algorithm=MD5\r\n";
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    peer.send_to(port_, answer_text(invite, "401 Unauthorized", challenge));
    Event failed = event_of(12);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(receive_starting("ACK ").empty());
    locked([] {
      eXosip_automatic_action();
      return 0;
    });
    if (round == 4) break;
    EXPECT_EQ(locked([&] { return eXosip_call_get_retry(cid); }), round);
    invite = receive_starting("INVITE ");
    ASSERT_FALSE(invite.empty());
    EXPECT_EQ(sip_header_line(invite, "Call-ID"), call_id);
    EXPECT_NE(invite.find("CSeq: " + std::to_string(20 + round) + " INVITE"), std::string::npos);
    EXPECT_NE(sip_header_line(invite, "Authorization").find("nonce=\"n1\""), std::string::npos)
        << invite;
  }
  EXPECT_EQ(receive_starting("INVITE ", 300ms), "") << "no fourth re-send";
  EXPECT_TRUE(event_of(26));
}

TEST_F(Calls, AChallengeThenAnAnswer) {
  ASSERT_EQ(eXosip_add_authentication_info("alice", "alice", "secret", nullptr, nullptr), 0);
  const int cid = call(peer_uri());
  const std::string first = receive_starting("INVITE ");
  peer.send_to(port_, answer_text(first, "407 Proxy Authentication Required",
                                  "Proxy-Authenticate: Digest realm=\"poc\", nonce=\"n2\"\r\n"));
  ASSERT_TRUE(event_of(12));
  locked([] {
    eXosip_automatic_action();
    return 0;
  });
  const std::string second = receive_starting("INVITE ");
  ASSERT_FALSE(second.empty());
  EXPECT_NE(sip_header_line(second, "Proxy-Authorization").find("realm=\"poc\""),
            std::string::npos);
  peer.send_to(
      port_,
      answer_text(second, "200 OK",
                  "Contact: <sip:bob@127.0.0.1:" + std::to_string(peer.port()) + ">\r\n", kSdp));
  Event answered = event_of(10);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->cid, cid);
  EXPECT_EQ(locked([&] {
              sdp_message_t* sdp = eXosip_get_remote_sdp_from_tid(answered->tid);
              const int found = sdp != nullptr ? 1 : 0;
              if (sdp != nullptr) sdp_message_free(sdp);
              return found;
            }),
            1)
      << "the answer's SDP outlives its transaction";
}

TEST_F(Calls, TimerAResendsAnUnansweredInviteUntilTimerB) {
  constexpr int kScale = 10;
  constexpr long kEarlyMs = 800;
  constexpr long kLateMs = 3500;
  constexpr long kTimerB = 32000;
  speed_up(kScale);
  const auto start = std::chrono::steady_clock::now();
  const auto nominal_ms = [](std::chrono::steady_clock::duration real) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(real).count() * kScale;
  };
  ASSERT_GT(call(peer_uri()), 0);
  std::vector<long> offsets_ms;
  Event event;
  while (!event || event->type != 7) {
    if (auto datagram = peer.receive(20ms)) {
      offsets_ms.push_back(nominal_ms(datagram->at - start));
      continue;
    }
    event = Event(eXosip_event_get());
    ASSERT_LT(nominal_ms(std::chrono::steady_clock::now() - start), kTimerB + 20 * kLateMs);
  }
  const long ended_ms = nominal_ms(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(event->response, nullptr);
  EXPECT_GE(ended_ms, kTimerB - kEarlyMs) << "Timer B";
  std::string list;
  for (const long o : offsets_ms) list += std::to_string(o) + " ";
  // Sent at once, then after 2, 6, 14 and 30 s: Timer A doubles without a cap.
  const long expected[] = {0, 2000, 6000, 14000, 30000};
  ASSERT_EQ(offsets_ms.size(), std::size(expected)) << list;
  for (std::size_t i = 0; i < offsets_ms.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(offsets_ms[i], expected[i] - kEarlyMs) << list;
    EXPECT_LE(offsets_ms[i], expected[i] + kLateMs) << list;
  }
  EXPECT_TRUE(event_of(26));
}

TEST_F(Calls, ALeaveBeforeAnyProvisionalCancelsWhenOneComes) {
  const int cid = call(peer_uri());
  const std::string invite = receive_starting("INVITE ");
  ASSERT_FALSE(invite.empty());
  ASSERT_EQ(locked([&] { return eXosip_call_terminate(cid, 0); }), 0);
  EXPECT_EQ(receive_starting("CANCEL ", 300ms), "") << "nothing to cancel before a provisional";
  peer.send_to(port_, answer_text(invite, "180 Ringing"));
  const std::string cancel = receive_starting("CANCEL ");
  ASSERT_FALSE(cancel.empty());
  EXPECT_EQ(sip_header_line(cancel, "Via"), sip_header_line(invite, "Via"));
  EXPECT_NE(cancel.find("CSeq: 20 CANCEL"), std::string::npos);
  EXPECT_EQ(tag_in(sip_header_line(cancel, "To")), "");
  peer.send_to(port_, answer_text(cancel, "200 OK"));
  // A 2xx that crossed the CANCEL: ACK and BYE, nothing reported but the release.
  peer.send_to(
      port_,
      answer_text(invite, "200 OK",
                  "Contact: <sip:bob@127.0.0.1:" + std::to_string(peer.port()) + ">\r\n", kSdp));
  EXPECT_FALSE(receive_starting("ACK ").empty());
  const std::string bye = receive_starting("BYE ");
  ASSERT_FALSE(bye.empty());
  peer.send_to(port_, answer_text(bye, "200 OK"));
  Event released = event_of(26);
  ASSERT_TRUE(released);
  for (const int type : seen) EXPECT_TRUE(type == 20) << "reported " << type;
}

class IncomingCalls : public Calls {
 protected:
  // The peer's INVITE, its 101 and the new-call event.
  Event ring(const std::string& call_id) {
    invite = peer_invite(peer.port(), call_id, call_id);
    peer.send_to(port_, invite);
    early = receive_starting("SIP/2.0 101");
    local_tag = tag_in(sip_header_line(early, "To"));
    return event_of(5);
  }

  std::string invite;
  std::string early;
  std::string local_tag;
};

TEST_F(IncomingCalls, ANewInviteGetsA101WithAToTag) {
  Event incoming = ring("in-101");
  ASSERT_TRUE(incoming);
  EXPECT_FALSE(early.empty());
  EXPECT_FALSE(local_tag.empty()) << early;
  EXPECT_GT(incoming->cid, 0);
  EXPECT_GT(incoming->did, 0);
  ASSERT_NE(incoming->request, nullptr);
  kv::sipstack::Stack& s = kv::sipstack::stack();
  // Taken by the layer above, it no longer counts as unanswered.
  EXPECT_EQ(locked([&] { return static_cast<int>(s.unanswered.size()); }), 1);
  ASSERT_EQ(locked([&] { return eXosip_call_set_reference(incoming->cid, &s); }), 0);
  EXPECT_EQ(locked([&] { return static_cast<int>(s.unanswered.size()); }), 0);
  EXPECT_EQ(locked([&] { return eXosip_call_find_last_invite(incoming->cid); }), incoming->tid);
}

TEST_F(IncomingCalls, AcceptedThenClosedByTheOtherSide) {
  Event incoming = ring("in-accept");
  ASSERT_TRUE(incoming);
  const int tid = incoming->tid;
  ASSERT_EQ(locked([&] {
              osip_message_t* ok = nullptr;
              return eXosip_call_build_answer(tid, 200, &ok) == 0
                         ? eXosip_call_send_answer(tid, 200, ok)
                         : -1;
            }),
            0);
  const std::string ok = receive_starting("SIP/2.0 200");
  ASSERT_FALSE(ok.empty());
  EXPECT_EQ(tag_in(sip_header_line(ok, "To")), local_tag) << "the 101's tag";
  EXPECT_NE(sip_header_line(ok, "Contact").find("sip:alice@127.0.0.1:"), std::string::npos);
  std::string ack = "ACK sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                    std::to_string(peer.port()) +
                    ";rport;branch=z9hG4bKack1\r\nFrom: <sip:peer@127.0.0.1>;tag=p1\r\nTo: "
                    "<sip:alice@127.0.0.1>;tag=" +
                    local_tag +
                    "\r\nCall-ID: in-accept\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\n"
                    "Content-Length: 0\r\n\r\n";
  peer.send_to(port_, ack);
  Event acked = event_of(15);
  ASSERT_TRUE(acked);
  EXPECT_EQ(acked->cid, incoming->cid);
  EXPECT_NE(acked->ack, nullptr);
  peer.send_to(port_, ack);  // only the ACK that stops the re-sending is reported
  peer.send_to(port_, peer_in_dialog("BYE", 2, peer.port(), "in-accept", local_tag, "bye1"));
  EXPECT_FALSE(receive_starting("SIP/2.0 200").empty());
  Event in_dialog = event_of(18);
  ASSERT_TRUE(in_dialog);
  EXPECT_TRUE(event_of(25));
  EXPECT_TRUE(event_of(26));
  for (const int type : seen) EXPECT_NE(type, 15) << "a second ACK event";
}

TEST_F(IncomingCalls, ACancelGets200AndTheInvite487) {
  Event incoming = ring("in-cancel");
  ASSERT_TRUE(incoming);
  std::string cancel = "CANCEL sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                       std::to_string(peer.port()) +
                       ";rport;branch=z9hG4bKin-cancel\r\nFrom: <sip:peer@127.0.0.1>;tag=p1\r\n"
                       "To: <sip:alice@127.0.0.1>\r\nCall-ID: in-cancel\r\nCSeq: 1 CANCEL\r\n"
                       "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  peer.send_to(port_, cancel);
  const std::string ok = receive_starting("SIP/2.0 200");
  EXPECT_NE(ok.find("CSeq: 1 CANCEL"), std::string::npos) << ok;
  const std::string terminated = receive_starting("SIP/2.0 487");
  EXPECT_NE(terminated.find("CSeq: 1 INVITE"), std::string::npos) << terminated;
  EXPECT_EQ(tag_in(sip_header_line(terminated, "To")), local_tag);
  Event cancelled = event_of(16);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->cid, incoming->cid);
}

TEST_F(IncomingCalls, TimerGResendsARejectUntilItsAck) {
  constexpr int kScale = 10;
  constexpr long kEarlyMs = 800;
  constexpr long kLateMs = 3500;
  speed_up(kScale);
  Event incoming = ring("in-reject");
  ASSERT_TRUE(incoming);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(locked([&] { return eXosip_call_terminate(incoming->cid, incoming->did); }), 0);
  const auto nominal_ms = [](std::chrono::steady_clock::duration real) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(real).count() * kScale;
  };
  std::vector<long> offsets_ms;
  std::string decline;
  while (offsets_ms.size() < 4) {
    const auto datagram = peer.receive(10s);
    ASSERT_TRUE(datagram);
    const auto text = kv::test::sip_wire_decode(datagram->bytes);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->rfind("SIP/2.0 603", 0), 0u) << *text;
    decline = *text;
    offsets_ms.push_back(nominal_ms(datagram->at - start));
  }
  std::string list;
  for (const long o : offsets_ms) list += std::to_string(o) + " ";
  // At once, then 2 s, then doubling to T2: 4 s, 4 s.
  const long expected[] = {0, 2000, 6000, 10000};
  for (std::size_t i = 0; i < offsets_ms.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(offsets_ms[i], expected[i] - kEarlyMs) << list;
    EXPECT_LE(offsets_ms[i], expected[i] + kLateMs) << list;
  }
  std::string ack = "ACK sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                    std::to_string(peer.port()) +
                    ";rport;branch=z9hG4bKin-reject\r\nFrom: <sip:peer@127.0.0.1>;tag=p1\r\n" +
                    sip_header_line(decline, "To") +
                    "\r\nCall-ID: in-reject\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\n"
                    "Content-Length: 0\r\n\r\n";
  peer.send_to(port_, ack);
  EXPECT_TRUE(event_of(26, 15000));
  EXPECT_FALSE(peer.receive(std::chrono::milliseconds(6000 / kScale))) << "nothing after the ACK";
}

TEST_F(IncomingCalls, RequestsOfNoDialogAreRefused) {
  peer.send_to(port_, peer_in_dialog("BYE", 2, peer.port(), "nowhere", "none", "b1"));
  EXPECT_NE(receive_starting("SIP/2.0 481").find("CSeq: 2 BYE"), std::string::npos);
  std::string cancel = "CANCEL sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                       std::to_string(peer.port()) +
                       ";rport;branch=z9hG4bKc1\r\nFrom: <sip:peer@127.0.0.1>;tag=p1\r\n"
                       "To: <sip:alice@127.0.0.1>\r\nCall-ID: nowhere\r\nCSeq: 1 CANCEL\r\n"
                       "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  peer.send_to(port_, cancel);
  EXPECT_NE(receive_starting("SIP/2.0 481").find("CSeq: 1 CANCEL"), std::string::npos);
  EXPECT_FALSE(next_event(300));
}

}  // namespace
