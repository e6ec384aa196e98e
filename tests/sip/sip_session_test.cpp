// PoC sessions through the whole SIP layer against a loopback peer that writes
// its side by hand, and the two state tables pinned cell by cell.
#include "sip/sip_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "media/media_engine.h"
#include "sip/poc_configuration.h"
#include "sip/sip_callbacks.h"
#include "sip/sip_sdk.h"
#include "support/sip_udp_peer.h"
#include "support/sip_wire.h"
#include "tests/sip/session_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::g_leave_at_once;
using kv::test::kPeerSdp;
using kv::test::Sessions;
using kv::test::sip_header_line;
using kv::test::SipUdpPeer;
using kv::test::tag_in;

// The UI table as the interface gives it: state, then the action of each
// operation column that has one.
TEST(SessionTables, TheUiTable) {
  std::map<std::pair<int, int>, std::string> want = {
      {{0, 0}, "ua_session_send_invite"},      {{0, 4}, "ua_session_send_invite"},
      {{5, 2}, "ua_session_send_180_4invite"}, {{5, 3}, "ua_session_send_200_4invite"},
      {{6, 3}, "ua_session_send_200_4invite"}, {{3, 8}, "ua_session_send_update_refer"},
  };
  for (int state = 1; state <= 7; ++state) want[{state, 5}] = "ua_session_send_leave";
  for (int op : {6, 7, 9, 10, 11}) want[{3, op}] = "ua_session_send_update_reinvite";
  sip_session_global_init();
  for (int state = 0; state < 8; ++state) {
    for (int op = 0; op < 12; ++op) {
      SCOPED_TRACE(testing::Message() << "state " << state << " op " << op);
      const auto it = want.find({state, op});
      EXPECT_STREQ(kv::sip::session_ui_action_name(state, op),
                   it != want.end() ? it->second.c_str() : "");
    }
  }
}

TEST(SessionTables, TheNetTable) {
  std::map<std::pair<int, int>, std::string> want = {
      {{0, 0}, "ua_session_handle_new_invite"},    {{1, 2}, "ua_session_handle_3456xx"},
      {{1, 3}, "ua_session_handle_invite_180"},    {{1, 4}, "ua_session_handle_invite_200"},
      {{2, 2}, "ua_session_handle_3456xx"},        {{2, 4}, "ua_session_handle_invite_200"},
      {{3, 1}, "ua_session_handle_reinvite"},      {{4, 4}, "ua_session_handle_reinvite_200"},
      {{4, 7}, "ua_session_handle_noninvite_200"}, {{4, 8}, "ua_session_handle_noninvite_3456xx"},
      {{7, 5}, "ua_session_handle_ack"},
  };
  for (int state = 3; state <= 7; ++state) want[{state, 9}] = "ua_session_handle_close";
  sip_session_global_init();
  for (int state = 0; state < 8; ++state) {
    for (int event = 0; event < 10; ++event) {
      SCOPED_TRACE(testing::Message() << "state " << state << " event " << event);
      const auto it = want.find({state, event});
      EXPECT_STREQ(kv::sip::session_net_action_name(state, event),
                   it != want.end() ? it->second.c_str() : "");
    }
  }
}

TEST_F(Sessions, AnOutgoingCallConnectsAndTheOtherSideCloses) {
  const std::string invite = call_out();
  ASSERT_FALSE(invite.empty());
  EXPECT_EQ(invite.substr(0, invite.find("\r\n")),
            "INVITE sip:bob@127.0.0.1:" + std::to_string(peer.port()) + ";session=1-1 SIP/2.0");
  EXPECT_EQ(sip_header_line(invite, "Session-Expires"), "Session-Expires: 4000");
  EXPECT_EQ(sip_header_line(invite, "Content-Type"), "Content-Type: application/sdp");
  const std::string body = invite.substr(invite.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.substr(0, body.find('\0')), kv::test::kOurOffer);
  EXPECT_EQ(SessionDB_get(0).sessionState, SESSION_INVITE_SENT);

  peer.send_to(port_, answer(invite, "180 Ringing"));
  EXPECT_TRUE(reports.wait_for("result 0 0 180")) << reports.all();
  peer.send_to(port_, answer(invite, "200 OK", contact_line(), kPeerSdp));
  EXPECT_TRUE(
      reports.wait_for("result 0 0 200 <sip:bob@127.0.0.1:" + std::to_string(peer.port()) + ">"))
      << reports.all();
  const std::string ack = receive_starting("ACK ");
  ASSERT_FALSE(ack.empty());
  const t_sip_session s = SessionDB_get(0);
  EXPECT_EQ(s.sessionState, SESSION_CONNECTED);
  EXPECT_EQ(s.media_on, 1);
  EXPECT_EQ(s.media.amr_payload, 97);
  EXPECT_EQ(s.media.amr_mode_set, 7);
  EXPECT_EQ(s.media.remote_rtp_port, 4000);

  const std::string to_of_ours = sip_header_line(invite, "From");  // our From, their To
  std::string bye =
      "BYE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
      std::to_string(peer.port()) +
      ";rport;branch=z9hG4bKbye1\r\nFrom: " + sip_header_line(invite, "To").substr(4) +
      ";tag=bob1\r\nTo: " + to_of_ours.substr(6) + "\r\n" + sip_header_line(invite, "Call-ID") +
      "\r\nCSeq: 1 BYE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  peer.send_to(port_, bye);
  EXPECT_FALSE(receive_starting("SIP/2.0 200").empty()) << bye;
  EXPECT_TRUE(reports.wait_for("released 0 200")) << reports.all();
  EXPECT_TRUE(slot_free());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(reports.count("released"), 1) << reports.all();
}

TEST_F(Sessions, FailuresOfOurInviteAreReportedOnce) {
  const struct {
    const char* status;
    const char* report;
  } cases[] = {{"486 Busy Here", "released 0 486"}, {"404 Not Found", "released 0 404"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string invite = call_out();
    ASSERT_FALSE(invite.empty());
    peer.send_to(port_, answer(invite, c.status));
    EXPECT_TRUE(reports.wait_for(c.report)) << reports.all();
    EXPECT_TRUE(slot_free());
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(reports.count("released"), 2) << reports.all();
}

TEST_F(Sessions, A200WithoutContactEndsTheCallWithBye) {
  const std::string invite = call_out();
  ASSERT_FALSE(invite.empty());
  peer.send_to(port_, answer(invite, "200 OK", "", kPeerSdp));
  EXPECT_FALSE(receive_starting("ACK ").empty());
  EXPECT_FALSE(receive_starting("BYE ").empty());
  EXPECT_TRUE(reports.wait_for("released 0 0")) << reports.all();
  EXPECT_EQ(reports.count("result 0 0 200"), 0) << reports.all();
  EXPECT_TRUE(slot_free());
}

TEST_F(Sessions, SilenceIsReportedAtTimerB) {
  kv::clock::set_time_scale(20);
  const std::string invite = call_out();
  ASSERT_FALSE(invite.empty());
  EXPECT_TRUE(reports.wait_for("released 0 255", 10s)) << reports.all();
  EXPECT_TRUE(slot_free());
  kv::clock::set_time_scale(1);
}

TEST_F(Sessions, ACallRinging40SecondsCanStillBeAccepted) {
  kv::clock::set_time_scale(20);
  ASSERT_FALSE(ring("in-40").empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(40000 / 20));
  EXPECT_EQ(SessionDB_get(0).sessionState, SESSION_INVITE_RECEIVED);
  EXPECT_EQ(ui_to_session_accept_call(0), 0);
  EXPECT_FALSE(receive_starting("SIP/2.0 200").empty());
  kv::clock::set_time_scale(1);
}

TEST_F(Sessions, LeaveWhileRingingCancelsAndReportsNothing) {
  const std::string invite = call_out();
  ASSERT_FALSE(invite.empty());
  peer.send_to(port_, answer(invite, "180 Ringing"));
  ASSERT_TRUE(reports.wait_for("result 0 0 180"));
  EXPECT_EQ(ui_to_session_leave_call(0), 0);
  EXPECT_EQ(SessionDB_get(0).in_use, 0);
  const std::string cancel = receive_starting("CANCEL ");
  ASSERT_FALSE(cancel.empty());
  peer.send_to(port_, answer(cancel, "200 OK"));
  peer.send_to(port_, answer(invite, "487 Request Terminated"));
  EXPECT_FALSE(receive_starting("ACK ").empty());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reports.count("released"), 0) << reports.all();
  EXPECT_EQ(ui_to_session_leave_call(0), -1) << "leave in state 0";
}

TEST_F(Sessions, A200AfterLeaveIsAcknowledgedAndEndedWithBye) {
  const std::string invite = call_out();
  ASSERT_FALSE(invite.empty());
  EXPECT_EQ(ui_to_session_leave_call(0), 0);
  peer.send_to(port_, answer(invite, "200 OK", contact_line(), kPeerSdp));
  EXPECT_FALSE(receive_starting("ACK ").empty());
  EXPECT_FALSE(receive_starting("BYE ").empty());
  EXPECT_EQ(reports.count("released"), 0) << reports.all();
}

TEST_F(Sessions, AnIncomingCallIsAcceptedAndConnectedByItsAck) {
  const std::string early = ring("in-1");
  ASSERT_FALSE(early.empty());
  EXPECT_FALSE(tag_in(sip_header_line(early, "To")).empty());
  EXPECT_EQ(SessionDB_get(0).sessionState, SESSION_INVITE_RECEIVED);
  ASSERT_EQ(ui_to_session_accept_call(0), 0);
  const std::string ok = receive_starting("SIP/2.0 200");
  ASSERT_FALSE(ok.empty());
  EXPECT_EQ(tag_in(sip_header_line(ok, "To")), tag_in(sip_header_line(early, "To")));
  EXPECT_EQ(sip_header_line(ok, "Supported"), "Supported: timer");
  EXPECT_EQ(sip_header_line(ok, "Session-Expires"), "Session-Expires: 4000;refresher=uas");
  EXPECT_NE(ok.find("m=audio 9002 RTP/AVP 97\r\na=rtpmap:97 AMR/8000/1\r\n"
                    "a=fmtp:97 octet-align=1\r\n"),
            std::string::npos)
      << ok;
  EXPECT_EQ(SessionDB_get(0).sessionState, SESSION_200_SENT);
  peer.send_to(port_, ack_for(ok, "in-1"));
  EXPECT_TRUE(reports.wait_for("result 0 1 200")) << reports.all();
  EXPECT_EQ(SessionDB_get(0).media_on, 1);
  // Accept once more, connected: BYE, a local release, -1.
  EXPECT_EQ(ui_to_session_accept_call(0), -1);
  EXPECT_FALSE(receive_starting("BYE ").empty());
  EXPECT_TRUE(reports.wait_for("released 0 0")) << reports.all();
  EXPECT_EQ(SessionDB_get(0).in_use, 0);
}

TEST_F(Sessions, ARejectAndASecondInviteGet603) {
  ASSERT_FALSE(ring("in-2").empty());
  peer.send_to(port_, invite_from_peer("in-3"));
  std::string second;
  for (int i = 0; i < 4 && second.find("in-3") == std::string::npos; ++i)
    second = receive_starting("SIP/2.0 603");
  EXPECT_NE(second.find("Call-ID: in-3"), std::string::npos) << second;
  EXPECT_EQ(reports.count("incoming"), 1);
  EXPECT_EQ(ui_to_session_leave_call(0), 0);
  EXPECT_NE(receive_starting("SIP/2.0 603").find("Call-ID: in-2"), std::string::npos);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(reports.count("released"), 0) << reports.all();
}

TEST_F(Sessions, AnInviteWithoutContactIsDeclined) {
  peer.send_to(port_, invite_from_peer("in-4", false));
  EXPECT_NE(receive_starting("SIP/2.0 603").find("Call-ID: in-4"), std::string::npos);
  EXPECT_TRUE(slot_free());
  EXPECT_EQ(reports.count("incoming"), 0);
}

TEST_F(Sessions, ACancelWhileRingingReleasesWith200) {
  ASSERT_FALSE(ring("in-5").empty());
  std::string cancel = "CANCEL sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                       std::to_string(peer.port()) +
                       ";rport;branch=z9hG4bKin-5\r\nFrom: \"Bob\" <sip:bob@127.0.0.1>;tag=b1\r\n"
                       "To: <sip:alice@127.0.0.1>\r\nCall-ID: in-5\r\nCSeq: 1 CANCEL\r\n"
                       "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  peer.send_to(port_, cancel);
  EXPECT_FALSE(receive_starting("SIP/2.0 487").empty());
  EXPECT_TRUE(reports.wait_for("released 0 200")) << reports.all();
  EXPECT_TRUE(slot_free());
}

TEST_F(Sessions, TheFacadeMayLeaveFromItsIncomingCallHandler) {
  g_leave_at_once = true;
  ASSERT_FALSE(ring("in-6").empty());
  EXPECT_NE(receive_starting("SIP/2.0 603").find("Call-ID: in-6"), std::string::npos);
  EXPECT_TRUE(slot_free());
}

TEST_F(Sessions, OperationsOnACallersThreadWhileTheStackActs) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "race-" + std::to_string(round);
    peer.send_to(port_, invite_from_peer(id));
    // The caller leaves at once, racing the stack thread's new-call action.
    for (int i = 0; i < 50 && SessionDB_get(0).in_use == 0; ++i) std::this_thread::sleep_for(2ms);
    ui_to_session_accept_call(0);
    ui_to_session_leave_call(0);
    EXPECT_TRUE(slot_free());
  }
  EXPECT_EQ(SessionDB_count(), 0);
}

TEST_F(Sessions, ArgumentsAreChecked) {
  int index = 0;
  t_sip_peer nobody{};
  EXPECT_EQ(ui_to_session_new_call(nullptr, callee(), POC_SESSION_1_1, nullptr), -2);
  EXPECT_EQ(ui_to_session_new_call(&index, callee(), 5, nullptr), -2);
  EXPECT_EQ(ui_to_session_new_call(&index, nobody, POC_SESSION_1_1, nullptr), -2);
  EXPECT_EQ(ui_to_session_new_call(&index, callee(), POC_SESSION_ADHOC, nullptr), -2);
  EXPECT_EQ(ui_to_session_accept_call(1), -2);
  EXPECT_EQ(ui_to_session_accept_call(0), -1) << "no session";
  EXPECT_EQ(ui_to_session_leave_call(1), -2);
  EXPECT_EQ(reports.count(""), 0);
}

TEST(ResourceList, ALongListFailsInsteadOfBeingCut) {
  std::vector<std::string> uris;
  std::vector<const char*> pointers;
  for (int i = 0; i < 40; ++i) uris.push_back("sip:member" + std::to_string(i) + "@example.net");
  for (const auto& u : uris) pointers.push_back(u.c_str());
  char buffer[kResourceListSize];
  const t_sip_adhoc_group two{pointers.data(), 2};
  ASSERT_EQ(Body_prepare_resourcelist_xml(buffer, &two), 0);
  const std::string text = buffer;
  EXPECT_EQ(text.rfind("Content-Type: application/resource-lists+xml\r\n\r\n", 0), 0u);
  EXPECT_NE(text.find("sip:member1@example.net"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
  const t_sip_adhoc_group many{pointers.data(), 40};
  EXPECT_EQ(Body_prepare_resourcelist_xml(buffer, &many), -1);
}

}  // namespace
