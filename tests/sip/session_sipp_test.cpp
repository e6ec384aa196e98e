// PoC sessions through the whole SIP layer with sipp as the other party, through
// the relay that checks our compressed frames and restores them for sipp.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "support/media_rtp_peer.h"
#include "support/sip_relay.h"
#include "support/sip_sipp.h"
#include "tests/sip/session_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::SipRelay;

const std::string kScenarios = KV_SIP_SCENARIOS;

// Signalling passes through the relay in both directions: the stack talks to its stack-facing
// port, sipp to its peer-facing port. A test starts a scenario, drives the stack through the ui
// calls, waits for reports and finally collects sipp's exit code, which says whether the scenario
// saw the messages it wanted.
class SessionsWithSipp : public kv::test::Sessions {
 protected:
  void SetUp() override {
    Sessions::SetUp();
    // sipp's port is chosen before sipp runs, because the relay must know where to forward when it
    // is built.
    sipp_port_ = kv::test::free_loopback_port();
    relay_ = std::make_unique<SipRelay>(port_, sipp_port_);
  }
  void TearDown() override {
    relay_.reset();
    Sessions::TearDown();
  }

  std::future<kv::test::SippRun> sipp_uas(const char* scenario) {
    // With -m 1 sipp ends after one call, and -timeout_error turns a run of 20 s without
    // completion into a failing exit code, so a stuck scenario cannot hang the test.
    const std::string args = "-sf " + kScenarios + "/" + scenario + " -i 127.0.0.1 -p " +
                             std::to_string(sipp_port_) + " -m 1 -timeout 20s -timeout_error" +
                             " -key relay " + std::to_string(relay_->stack_facing_port()) +
                             " -key rtp " + std::to_string(rtp_.rtp_port());
    // The arguments are captured by value because the thread outlives this function. The returned
    // future must be kept: one from std::async blocks in its destructor until the run ends.
    auto run = std::async(std::launch::async, [args] { return kv::test::run_sipp(args); });
    // sipp must be listening before the stack calls, or the first INVITE could be lost and only a
    // resend would arrive.
    kv::test::wait_until_bound(sipp_port_, run);
    return run;
  }

  std::future<kv::test::SippRun> sipp_uac(const char* scenario) {
    const std::string args =
        "127.0.0.1:" + std::to_string(relay_->peer_facing_port()) + " -sf " + kScenarios + "/" +
        scenario + " -i 127.0.0.1 -p " + std::to_string(sipp_port_) +
        " -m 1 -timeout 20s -timeout_error -key rtp " + std::to_string(rtp_.rtp_port());
    // There is no wait for the port here: sipp places the call itself, so the test waits for the
    // "incoming" report instead.
    return std::async(std::launch::async, [args] { return kv::test::run_sipp(args); });
  }

  int call_sipp() {
    t_sip_peer bob{};
    std::strcpy(bob.username, "bob");
    // The relay's port goes into the host text, so the request is addressed to the relay and not
    // to sipp.
    std::snprintf(bob.host, sizeof bob.host, "127.0.0.1:%d", relay_->stack_facing_port());
    int index = -1;
    // A refused call gives -1, so a test that expects 0 checks both that the call was accepted and
    // that it took the first slot.
    return ui_to_session_new_call(&index, bob, POC_SESSION_1_1, nullptr) == 0 ? index : -1;
  }

  void expect_sipp_passed(std::future<kv::test::SippRun>& run) {
    // Blocks until sipp exits, and may be called once per run because get() empties the future.
    // After it the relay's records cover the whole scenario.
    const kv::test::SippRun result = run.get();
    std::string seen;
    for (const auto& r : relay_->records())
      seen += (r.from == SipRelay::From::stack ? "> " : "< ") +
              r.text.substr(0, r.text.find('\r')) + "\n";
    EXPECT_EQ(result.exit_code, 0) << result.output << seen << reports.all();
    EXPECT_EQ(relay_->unframed_from_stack(), 0);
  }

  int sipp_port_ = 0;
  kv::test::RtpPeer rtp_;
  std::unique_ptr<SipRelay> relay_;
};

TEST_F(SessionsWithSipp, OurCallAnsweredAndClosedByUs) {
  auto run = sipp_uas("uas_call.xml");
  ASSERT_EQ(call_sipp(), 0);
  // The ringing report is awaited first, then the final one; both carry session 0 and operation 0
  // and differ in the status.
  EXPECT_TRUE(reports.wait_for("result 0 0 180", 10s)) << reports.all();
  ASSERT_TRUE(reports.wait_for(
      "result 0 0 200 <sip:bob@127.0.0.1:" + std::to_string(relay_->stack_facing_port()) + ">",
      10s))
      << reports.all();
  const t_sip_session s = SessionDB_get(0);
  // These values come from the SDP that sipp answered with, so they show that the answer was
  // parsed into the session's media.
  EXPECT_EQ(s.media.amr_payload, 97);
  EXPECT_EQ(s.media.amr_mode_set, 7);
  EXPECT_EQ(ui_to_session_leave_call(0), 0);
  expect_sipp_passed(run);
  // Closing the call ourselves must not be reported back as a release by the other side.
  EXPECT_EQ(reports.count("released"), 0) << reports.all();
}

TEST_F(SessionsWithSipp, OurCallClosedByTheOtherSide) {
  auto run = sipp_uas("uas_call_bye.xml");
  ASSERT_EQ(call_sipp(), 0);
  // A normal close by the other party is reported as a release with status 200, and the check at
  // the end allows exactly one such report.
  EXPECT_TRUE(reports.wait_for("released 0 200", 15s)) << reports.all();
  expect_sipp_passed(run);
  EXPECT_EQ(reports.count("released"), 1) << reports.all();
}

TEST_F(SessionsWithSipp, Busy) {
  auto run = sipp_uas("uas_busy.xml");
  ASSERT_EQ(call_sipp(), 0);
  // A refused call ends in "released" with the refusing status, not in "result".
  EXPECT_TRUE(reports.wait_for("released 0 486", 10s)) << reports.all();
  expect_sipp_passed(run);
}

TEST_F(SessionsWithSipp, AChallengeThenAnAnswer) {
  auto run = sipp_uas("uas_challenge.xml");
  ASSERT_EQ(call_sipp(), 0);
  // The test places a single call and does nothing about the challenge, so the repeated request
  // with credentials has to come from the stack itself.
  ASSERT_TRUE(reports.wait_for(
      "result 0 0 200 <sip:bob@127.0.0.1:" + std::to_string(relay_->stack_facing_port()) + ">",
      10s))
      << reports.all();
  EXPECT_EQ(ui_to_session_leave_call(0), 0);
  expect_sipp_passed(run);
  EXPECT_EQ(reports.count("released"), 0) << reports.all();
}

TEST_F(SessionsWithSipp, LeaveWhileRinging) {
  auto run = sipp_uas("uas_cancel.xml");
  ASSERT_EQ(call_sipp(), 0);
  ASSERT_TRUE(reports.wait_for("result 0 0 180", 10s)) << reports.all();
  EXPECT_EQ(ui_to_session_leave_call(0), 0);
  expect_sipp_passed(run);
  EXPECT_EQ(reports.count("released"), 0) << reports.all();
}

TEST_F(SessionsWithSipp, A200CrossingTheCancel) {
  auto run = sipp_uas("uas_crossing.xml");
  ASSERT_EQ(call_sipp(), 0);
  ASSERT_TRUE(reports.wait_for("result 0 0 180", 10s)) << reports.all();
  // The steps are those of LeaveWhileRinging; only the scenario differs, so the late 200 has to be
  // dealt with inside the stack and without a "released" report.
  EXPECT_EQ(ui_to_session_leave_call(0), 0);
  expect_sipp_passed(run);
  EXPECT_EQ(reports.count("released"), 0) << reports.all();
}

// The facade accepts from its incoming-call handler's thread of its own here,
// as a user would press answer.
TEST_F(SessionsWithSipp, ACallInIsAcceptedConnectedAndClosed) {
  auto run = sipp_uac("uac_call.xml");
  ASSERT_TRUE(reports.wait_for(
      "incoming 0 bob@127.0.0.1 <sip:bob@127.0.0.1:" + std::to_string(sipp_port_) + ">", 10s))
      << reports.all();
  EXPECT_EQ(ui_to_session_accept_call(0), 0);
  EXPECT_TRUE(reports.wait_for("result 0 1 200", 10s)) << reports.all();
  // The media started towards the RTP peer that the offer named.
  bool keep_alive = false;
  // Other datagrams may arrive first, so up to 20 are read, each waited for at most 1000 ms, until
  // one starts with four 0xFF bytes. The size is tested before the bytes are indexed.
  for (int i = 0; i < 20 && !keep_alive; ++i) {
    const auto datagram = rtp_.recv_rtp(1000);
    keep_alive = datagram.has_value() && datagram->size() >= 4 && (*datagram)[0] == 0xFF &&
                 (*datagram)[1] == 0xFF && (*datagram)[2] == 0xFF && (*datagram)[3] == 0xFF;
  }
  EXPECT_TRUE(keep_alive) << "no RTP keep-alive reached the peer";
  EXPECT_TRUE(reports.wait_for("released 0 200", 10s)) << reports.all();
  expect_sipp_passed(run);
}

TEST_F(SessionsWithSipp, ACallInCancelledWhileRinging) {
  auto run = sipp_uac("uac_cancel.xml");
  ASSERT_TRUE(reports.wait_for(
      "incoming 0 bob@127.0.0.1 <sip:bob@127.0.0.1:" + std::to_string(sipp_port_) + ">", 10s))
      << reports.all();
  EXPECT_TRUE(reports.wait_for("released 0 200", 10s)) << reports.all();
  expect_sipp_passed(run);
  EXPECT_EQ(SessionDB_get(0).in_use, 0);
}

// Timer G: the 603 of a reject goes again after T1 (2 s, 500 ms on a clock four
// times fast) while no ACK came (the relay drops the first 603), and stops at
// sipp's ACK.
TEST_F(SessionsWithSipp, ARejectIsSentAgainUntilItsAck) {
  // The clock scale is global, so it is put back to 1 once sipp has finished.
  kv::clock::set_time_scale(4);
  auto run = sipp_uac("uac_reject.xml");
  ASSERT_TRUE(reports.wait_for(
      "incoming 0 bob@127.0.0.1 <sip:bob@127.0.0.1:" + std::to_string(sipp_port_) + ">", 10s))
      << reports.all();
  // This must be set before the reject, or the first 603 would already have passed through.
  relay_->drop_next_from_stack("SIP/2.0 603");
  EXPECT_EQ(ui_to_session_leave_call(0), 0);
  // sipp finishes only after it has received a 603, so the resend is in the records by the time
  // they are read.
  expect_sipp_passed(run);
  kv::clock::set_time_scale(1);

  const auto records = relay_->records();
  std::vector<SipRelay::Record> rejects;
  std::string seen;
  for (const auto& r : records) {
    seen += (r.from == SipRelay::From::stack ? "> " : "< ") + r.text.substr(0, r.text.find('\r')) +
            (r.dropped ? " (dropped)" : "") + "\n";
    if (r.from == SipRelay::From::stack && r.text.rfind("SIP/2.0 603", 0) == 0)
      rejects.push_back(r);
  }
  ASSERT_EQ(rejects.size(), 2u) << "once, again after T1, then no more after the ACK\n" << seen;
  EXPECT_TRUE(rejects[0].dropped);
  // A resend must be the same text byte for byte, not a newly built response.
  EXPECT_EQ(rejects[1].text, rejects[0].text);
  const auto gap =
      std::chrono::duration_cast<std::chrono::milliseconds>(rejects[1].at - rejects[0].at);
  // The gap is in real time: 2000 / 4 = 500 ms nominal, accepted from 400 ms up to just under 1500
  // ms to allow for scheduling.
  EXPECT_GE(gap.count(), 2000 / 4 - 100) << seen;
  EXPECT_LT(gap.count(), 2000 / 4 + 1000) << seen;
  EXPECT_EQ(reports.count("released"), 0) << reports.all();
  EXPECT_EQ(SessionDB_get(0).in_use, 0);
}

// Timer A against a party that never answers: the INVITE goes again 2, 6, 14
// and 30 s after the first (on a clock ten times fast), then Timer B (32 s)
// reports the call released with 255.
TEST_F(SessionsWithSipp, SilenceGetsTimerAsResendsThenTimerB) {
  constexpr int kScale = 10;
  kv::clock::set_time_scale(kScale);
  auto run = sipp_uas("uas_silent.xml");
  ASSERT_EQ(call_sipp(), 0);
  // Timer B's 32 s take 3.2 s of real time at this scale, well inside the 10 s limit.
  EXPECT_TRUE(reports.wait_for("released 0 255", 10s)) << reports.all();
  expect_sipp_passed(run);
  kv::clock::set_time_scale(1);
  std::vector<SipRelay::Record> invites;
  for (const auto& r : relay_->records())
    if (r.from == SipRelay::From::stack && r.text.rfind("INVITE ", 0) == 0) invites.push_back(r);
  ASSERT_EQ(invites.size(), 5u);
  // The gaps double, 2, 4, 8 and 16 s, which adds up to 2, 6, 14 and 30 s. The next resend would
  // fall at 62 s, after Timer B, so five INVITEs are the full count.
  const long want_ms[] = {0, 2000, 6000, 14000, 30000};
  for (std::size_t i = 0; i < invites.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(invites[i].text, invites[0].text);
    // Real time is scaled back to protocol time: 200 ms measured at scale 10 counts as 2000 ms.
    // The tolerance scales too, so -500 and +3000 are only 50 ms early and 300 ms late in real
    // time.
    const long nominal =
        std::chrono::duration_cast<std::chrono::milliseconds>(invites[i].at - invites[0].at)
            .count() *
        kScale;
    EXPECT_GE(nominal, want_ms[i] - 500);
    EXPECT_LE(nominal, want_ms[i] + 3000);
  }
  EXPECT_EQ(reports.count("released"), 1) << reports.all();
}

}  // namespace
