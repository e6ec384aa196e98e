// One-to-one calls end to end: the engine logs in through the rig, then sipp (behind the
// relay) takes or places the call with an SDP that names the floor peer as the other
// side's RTP and RTCP. sipp's scenarios judge the SIP the engine sends; the floor peer
// judges its talk requests and speech with its own readers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "audio/amr_reference.h"
#include "engine/service_state.h"
#include "foundation/clock.h"
#include "kestrivox/ui_events.h"
#include "kestrivox/ui_records.h"
#include "media/media_control.h"
#include "media/media_session_table.h"
#include "platform/audio/wave_device.h"
#include "platform/audio/wave_memory.h"
#include "support/engine_rig.h"
#include "tests/e2e/rig_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::FloorPeer;
using kv::test::SeenEvent;
using kv::test::SipRelay;

// Own id 13800000001 and peer 45: the last ten characters of each, both sides alike.
constexpr char kCallCode[] = "38000000450000000001";

// Reads the port from the session's live channel inside the callback. The result stays 0 when the
// session has no channel, so a caller must ask only once its media runs; the talk test calls it
// after call_established.
int engine_port(int index, bool rtcp) {
  int port = 0;
  kv::media::with_session(index, [&](rtp_session_db_t& e) {
    if (e.channel) port = rtcp ? e.channel->local_rtcp_port() : e.channel->local_rtp_port();
  });
  return port;
}

// Cuts at the first carriage return. A text without one comes back whole, since find then gives
// npos and substr takes everything.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\r')); }

class Call : public kv::test::RigTest {
 protected:
  // Puts the memory backend in place of real audio and answers the engine's events as a user
  // interface would. The handler runs outside the test body, so what it leaves for the tests is
  // either atomic or under caller_lock.
  void prepare() override {
    backend.set_capture_source(kv::test::test_tone(8000 * 3));
    kv::wave::set_backend(&backend);
    // What the user interface does here: it confirms each audio action and keeps what an
    // incoming call names before the sink releases the record.
    sink.on_event([this](int code, int, std::intptr_t lParam) {
      // The range test relies on the player and recorder start and stop codes being consecutive.
      // Each of them is confirmed right here in the callback.
      if (code >= EVENT_AUDIO_PLAYER_START && code <= EVENT_AUDIO_RECORDER_STOP) {
        service_audio_action_complete();
      }
      // Stamped with the system clock because the talk test compares it with the arrival time of
      // the talk requests at the floor peer.
      if (code == EVENT_MEDIA_STATE_GRANTED) granted_at = std::chrono::system_clock::now();
      if (code == EVENT_SESSION_INCOMING_CALL && lParam != 0) {
        const auto* user = reinterpret_cast<const t_ui_user*>(lParam);
        std::lock_guard hold(caller_lock);
        // Null fields become the text "(null)", as building a std::string from a null pointer is
        // undefined. A complete caller reads like "45/Bob".
        caller = std::string(user->vexoid == nullptr ? "(null)" : user->vexoid) + "/" +
                 (user->name == nullptr ? "(null)" : user->name);
      }
    });
  }
  void TearDown() override {
    // The base class tears down first, while the backend is still installed. The global pointer is
    // cleared afterwards, because the backend is a member of this fixture and dies with it.
    RigTest::TearDown();
    kv::wave::set_backend(nullptr);
  }

  void log_in() {
    rig->start_registrar_answering(200);
    // A result of at least 1 is that of a login that asks the centre first; a login that can
    // register at once returns 0. A failed ASSERT leaves only this helper, not the test that
    // called it.
    ASSERT_GE(service_login(), 1);
    SeenEvent seen;
    ASSERT_TRUE(sink.wait(EVENT_LOGIN_RESULT, &seen)) << dump();
    ASSERT_EQ(seen.wParam, 0);
    // Waiting for sipp to finish matters here, because the tests start the next scenario through
    // the same rig straight after.
    ASSERT_EQ(rig->registrar_result().exit_code, 0);
  }
  // sipp as the called party, its 200 naming the relay and the floor peer.
  void answer_with(const std::string& scenario) {
    // Each -key pair defines a keyword that the scenario can insert into its messages, so the
    // ports chosen at run time reach the SIP and SDP text.
    rig->start_registrar(scenario, "-key relay " + std::to_string(rig->relay.stack_facing_port()) +
                                       " -key rtp " + std::to_string(rig->floor.rtp_port()));
  }
  // sipp as the caller, through the relay.
  void call_in_with(const std::string& scenario) {
    // The leading address makes sipp send to the relay's peer side, so the call reaches the engine
    // through the relay and is recorded there.
    rig->start_registrar(scenario, "127.0.0.1:" + std::to_string(rig->relay.peer_facing_port()) +
                                       " -key rtp " + std::to_string(rig->floor.rtp_port()));
  }
  // Call this after the engine has done its part, since the result is that of the finished sipp
  // run. A nonzero exit code means that the scenario failed; the dump then shows both the events
  // and the SIP exchange.
  void expect_sipp_passed() {
    const kv::test::SippRun run = rig->registrar_result();
    EXPECT_EQ(run.exit_code, 0) << run.output << dump();
    EXPECT_EQ(rig->relay.unframed_from_stack(), 0);
  }
  // Counts a snapshot of the events so far. A check for zero is therefore made after sipp has
  // finished, when an unwanted event has had time to arrive.
  std::size_t count(int code) const {
    std::size_t n = 0;
    for (const SeenEvent& e : sink.events()) n += e.code == code ? 1 : 0;
    return n;
  }
  std::string dump() {
    std::string text = events_text();
    text += "\nSIP:\n";
    for (const auto& r : rig->relay.records()) {
      text += (r.from == SipRelay::From::stack ? "> " : "< ") + first_line(r.text) + "\n";
    }
    return text;
  }
  // The first lines of the requests the engine sent, in order.
  std::vector<std::string> engine_requests() {
    std::vector<std::string> lines;
    for (const auto& r : rig->relay.records()) {
      // Keep-alives and responses are left out; a response is known by its first line starting
      // with the SIP version instead of a method. Retransmitted requests stay in the list.
      if (r.from == SipRelay::From::stack && !r.keep_alive && r.text.rfind("SIP/2.0", 0) != 0) {
        lines.push_back(first_line(r.text));
      }
    }
    return lines;
  }
  // The engine's media runs towards the peer: its first RTP keep-alive arrived.
  bool media_reached_peer() {
    // Reads up to 20 datagrams and waits at most 1000 ms for each. The two 0xFF bytes cannot open
    // an ordinary RTP packet, whose version bits keep the first byte between 0x80 and 0xBF.
    for (int i = 0; i < 20; ++i) {
      const auto d = rig->floor.sockets().recv_rtp(1000);
      if (d && d->size() >= 4 && (*d)[0] == 0xFF && (*d)[1] == 0xFF) return true;
    }
    return false;
  }
  // Places the call to 45 and waits until it is established and its media runs (the
  // SIP layer starts the media just after it reported the answer).
  void call_established() {
    // Starts at -1 so that the check for index 0 proves that the call wrote it.
    int index = -1;
    ASSERT_EQ(service_session_call_1to1(&index, "45"), 0);
    EXPECT_EQ(index, 0);
    // The code and the index must map to each other as soon as the call function returns, before
    // any event about the call has been awaited.
    EXPECT_STREQ(service_get_sessionCode_by_sessionId(0), kCallCode);
    EXPECT_EQ(service_get_sessionId_by_sessionCode(kCallCode), 0);
    SeenEvent seen;
    ASSERT_TRUE(sink.wait(EVENT_SESSION_CALL_PROCEEDING, &seen)) << dump();
    EXPECT_EQ(seen.wParam, 0);
    ASSERT_TRUE(sink.wait(EVENT_SESSION_CALL_ESTABLISHED, &seen)) << dump();
    EXPECT_EQ(seen.wParam, 0);
    EXPECT_FALSE(seen.has_payload);
    ASSERT_TRUE(media_reached_peer()) << "no RTP reached the peer";
  }

  kv::wave::MemoryBackend backend{{{}}, {{}}};
  std::mutex caller_lock;
  std::string caller;
  // Written in the event callback and read by the test body, hence atomic.
  std::atomic<std::chrono::system_clock::time_point> granted_at{};
};

TEST_F(Call, AnsweredTalkedBothWaysAndLeft) {
  log_in();
  answer_with("call_answer.xml");
  call_established();

  // Talk: no server confirms a call's floor, so after three requests the grant is local.
  std::size_t mark = sink.count();
  ASSERT_EQ(service_media_talk_request(0), 0);
  SeenEvent seen;
  // Searching from the mark keeps earlier events out of the result.
  ASSERT_TRUE(sink.wait(EVENT_MEDIA_STATE_GRANTED, &seen, 20s, mark)) << dump();
  EXPECT_EQ(seen.wParam, 0);
  // The requests are read only after the grant has been seen. Each of the three must carry an
  // arrival time no later than the grant, which shows that the engine did not grant the floor
  // before asking.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto request = rig->floor.next_app();
    ASSERT_TRUE(request) << dump();
    EXPECT_EQ(request->subtype, MEDIA_CONTROL_REQUEST);
    EXPECT_LE(request->at, granted_at.load()) << "granted before the request went out";
  }
  ASSERT_TRUE(sink.wait(EVENT_AUDIO_RECORDER_START, &seen, 20s, mark)) << dump();
  std::optional<kv::test::RtpPacket> speech;
  // Keep-alives share the RTP port with speech, so up to 50 datagrams are searched. One counts as
  // speech only if it is longer than the 12-byte fixed RTP header and does not start with 0xFF. A
  // timeout ends the search early.
  for (int i = 0; i < 50 && !speech; ++i) {
    const auto d = rig->floor.sockets().recv_rtp(5000);
    if (!d) break;
    if (d->size() > 12 && (*d)[0] != 0xFF) speech = kv::test::parse_rtp(*d);
  }
  ASSERT_TRUE(speech) << "no speech reached the peer; " << dump();
  EXPECT_EQ(speech->payload_type, 97) << "the payload type of the answer";
  EXPECT_FALSE(kv::test::amr_payload_frames(speech->payload).empty());
  mark = sink.count();
  ASSERT_EQ(service_media_talk_release(0), 0);
  ASSERT_TRUE(sink.wait(EVENT_MEDIA_STATE_IDLE, &seen, 20s, mark)) << dump();
  EXPECT_EQ(seen.wParam, 0);

  // The other side talks: its speech plays here.
  mark = sink.count();
  // The floor message goes to the RTCP port and names the talker before any speech is sent; the
  // speech below goes to the RTP port.
  rig->floor.send_app(engine_port(0, true), MEDIA_CONTROL_LISTEN, 1,
                      kv::test::user_mark_bytes("45", "Bob"));
  const auto theirs = kv::test::amr_encode(kv::test::test_tone(160 * 40), 7);
  // Four frames go into each packet, so 40 frames make ten packets. With at = 4 the second one has
  // sequence number 101 and timestamp 9000 + 160 * 4 = 9640. The step of 640 samples is 80 ms at 8
  // kHz, which is what the sleep below waits.
  for (std::size_t at = 0; at + 4 <= theirs.size(); at += 4) {
    const std::vector<kv::test::Bytes> four(theirs.begin() + static_cast<std::ptrdiff_t>(at),
                                            theirs.begin() + static_cast<std::ptrdiff_t>(at + 4));
    rig->floor.sockets().send_rtp(
        engine_port(0, false),
        kv::test::build_rtp(at == 0, 97, static_cast<std::uint16_t>(100 + at / 4),
                            static_cast<std::uint32_t>(9000 + 160 * at), FloorPeer::kServerSsrc,
                            kv::test::amr_payload(four, 0x70)));
    kv::clock::sleep_for(80ms);
  }
  ASSERT_TRUE(sink.wait(EVENT_MEDIA_STATE_LISTEN, &seen, 20s, mark)) << dump();
  EXPECT_EQ(seen.wParam, 0);
  // The threshold is 1280, well below the whole tone, so the test does not depend on the last
  // packets being played.
  EXPECT_TRUE(backend.wait_played(160 * 2 * 4, 20s)) << "the peer's speech was not played";

  // Leaving: a BYE, which sipp answers; a local leave raises no release.
  EXPECT_EQ(service_session_leave_call(0), 0);
  // Only when sipp has finished is the BYE known to be answered, so the check that no release was
  // raised comes after it.
  expect_sipp_passed();
  EXPECT_EQ(count(EVENT_SESSION_RELEASED), 0u) << dump();
  EXPECT_EQ(media_get_active_session(), -1);
  EXPECT_STREQ(service_get_sessionCode_by_sessionId(0), kCallCode) << "codes outlive their call";
}

TEST_F(Call, LeavingWhileRingingCancels) {
  log_in();
  answer_with("call_ringing.xml");
  int index = -1;
  ASSERT_EQ(service_session_call_1to1(&index, "45"), 0);
  // The leave must come after the provisional answer and before a final one: a CANCEL may be sent
  // only once the called side has responded.
  ASSERT_TRUE(sink.wait(EVENT_SESSION_CALL_PROCEEDING)) << dump();
  EXPECT_EQ(service_session_leave_call(index), 0);
  expect_sipp_passed();
  EXPECT_EQ(count(EVENT_SESSION_RELEASED), 0u) << dump();
}

TEST_F(Call, TheOtherSidesByeReleasesWithReasonZero) {
  log_in();
  answer_with("call_answer_bye.xml");
  call_established();
  SeenEvent seen;
  ASSERT_TRUE(sink.wait(EVENT_SESSION_RELEASED, &seen)) << dump();
  EXPECT_EQ(seen.wParam, 0);
  // The event carries the session index in wParam and the release reason in its text, so the two
  // zeros mean different things.
  EXPECT_EQ(seen.line, "0");
  expect_sipp_passed();
  // Counted after sipp has finished, so a second release for the same BYE would show.
  EXPECT_EQ(count(EVENT_SESSION_RELEASED), 1u) << dump();
}

TEST_F(Call, BusyReleasesWithReasonSix) {
  log_in();
  answer_with("call_busy.xml");
  int index = -1;
  ASSERT_EQ(service_session_call_1to1(&index, "45"), 0);
  SeenEvent seen;
  ASSERT_TRUE(sink.wait(EVENT_SESSION_RELEASED, &seen)) << dump();
  EXPECT_EQ(seen.wParam, 0);
  EXPECT_EQ(seen.line, "6");
  expect_sipp_passed();
  // A refused call goes straight to its release and must never have been reported as established.
  EXPECT_EQ(count(EVENT_SESSION_CALL_ESTABLISHED), 0u);
}

TEST_F(Call, AnIncomingCallIsAcceptedAndClosedByTheCaller) {
  log_in();
  call_in_with("call_in.xml");
  SeenEvent seen;
  ASSERT_TRUE(sink.wait(EVENT_SESSION_INCOMING_CALL, &seen)) << dump();
  EXPECT_EQ(seen.wParam, 0);
  {
    // The callback stores the caller under the same lock; the block ends the hold before the call
    // is accepted.
    std::lock_guard hold(caller_lock);
    EXPECT_EQ(caller, "45/Bob");
  }
  EXPECT_STREQ(service_get_sessionCode_by_sessionId(0), kCallCode);
  EXPECT_EQ(service_session_accept_call(seen.wParam), 0);
  ASSERT_TRUE(sink.wait(EVENT_SESSION_ACCEPTED, &seen)) << dump();
  EXPECT_EQ(seen.wParam, 0);
  EXPECT_TRUE(media_reached_peer()) << "towards the RTP peer that the offer named";
  // The test does not leave the call itself; the release comes from the caller's BYE in the
  // scenario.
  ASSERT_TRUE(sink.wait(EVENT_SESSION_RELEASED, &seen)) << dump();
  EXPECT_EQ(seen.line, "0");
  expect_sipp_passed();
}

TEST_F(Call, ARejectedIncomingCallIsDeclined) {
  log_in();
  call_in_with("call_in_refused.xml");
  SeenEvent seen;
  ASSERT_TRUE(sink.wait(EVENT_SESSION_INCOMING_CALL, &seen)) << dump();
  EXPECT_EQ(service_session_reject_call(seen.wParam), 0);
  expect_sipp_passed();
  EXPECT_EQ(count(EVENT_SESSION_RELEASED), 0u) << "a local leave raises nothing; " << dump();
}

// The missing log_in is the point: the engine has to decline by itself, with no event to the user
// interface. The empty session code shows that the call did not leave its code in slot 0.
TEST_F(Call, AnIncomingCallWhileLoggedOutIsDeclinedUnheard) {
  call_in_with("call_in_refused.xml");
  expect_sipp_passed();
  EXPECT_EQ(count(EVENT_SESSION_INCOMING_CALL), 0u) << dump();
  EXPECT_EQ(count(EVENT_SESSION_RELEASED), 0u) << dump();
  EXPECT_STREQ(service_get_sessionCode_by_sessionId(0), "");
}

TEST_F(Call, LogoutInACallSendsByeThenTheUnregister) {
  log_in();
  answer_with("call_answer.xml");
  call_established();
  EXPECT_EQ(service_logout(), 0);
  expect_sipp_passed();
  // The sipp run covers the call, not the removal after it, so the relay's records are watched for
  // up to 10 s. The result is not checked here; a removal that never came fails the comparison of
  // methods below.
  rig->relay.wait_for(10s, [](const std::vector<SipRelay::Record>& all) {
    for (const auto& r : all) {
      if (r.from == SipRelay::From::stack && r.text.rfind("REGISTER ", 0) == 0 &&
          r.text.find("\r\nExpires: 0\r\n") != std::string::npos) {
        return true;
      }
    }
    return false;
  });
  std::vector<std::string> methods;
  for (const std::string& line : engine_requests()) {
    const std::string method = line.substr(0, line.find(' '));
    // Only neighbouring repeats are merged, so INVITE, INVITE, ACK becomes INVITE, ACK while the
    // second REGISTER after the BYE stays.
    if (methods.empty() || methods.back() != method) methods.push_back(method);
  }
  // REGISTER, INVITE, ACK, then the logout's BYE and un-REGISTER (retransmissions aside).
  ASSERT_GE(methods.size(), 5u) << dump();
  // Compares the first five methods and ignores what follows. The size check before it keeps
  // begin() + 5 inside the vector.
  EXPECT_EQ(std::vector<std::string>(methods.begin(), methods.begin() + 5),
            (std::vector<std::string>{"REGISTER", "INVITE", "ACK", "BYE", "REGISTER"}))
      << dump();
  EXPECT_EQ(count(EVENT_SESSION_RELEASED), 0u) << dump();
}

}  // namespace
