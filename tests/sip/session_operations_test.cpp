// The session operations that the facade does not call (ad-hoc calls, in-session
// updates, REFER, alert, session refresh), each checked on the wire at a loopback
// peer that stands in for the other party and the PoC server.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "sip/poc_configuration.h"
#include "sip/sip_session.h"
#include "support/sip_wire.h"
#include "tests/sip/session_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::kPeerSdp;
using kv::test::sip_header_line;
using kv::test::tag_in;

using kv::test::kOurOffer;

// The offer of an update: ours with its own origin line.
std::string update_sdp() {
  // The replacement depends on kOurOffer holding exactly this origin text. If it does not, find
  // gives npos and replace throws std::out_of_range, so a changed offer stops the tests instead of
  // letting them compare against a wrong body. What follows the two numbers on the origin line
  // stays as it was.
  std::string sdp = kOurOffer;
  const std::string origin = "o=- 3492337290 3492337290 ";
  return sdp.replace(sdp.find(origin), origin.size(), "o=- 0 0 ");
}

// The order matters: the ad-hoc test looks for bob's entry directly followed by carol's.
constexpr const char* kMembers[] = {"sip:bob@poc.kestrivox.net", "sip:carol@poc.kestrivox.net"};
// The count is kept in step with kMembers by hand. Group and names have static lifetime, so
// pointers to them stay valid after the helper that passed them returns.
const t_sip_adhoc_group kGroup{kMembers, 2};

// The callback is a plain function and gets no context argument, so it reaches the running test's
// log through the global g_reports. An update of session 0 with kind 9 is logged as "updated 0 9".
void on_updated(int session, int kind) {
  kv::test::g_reports->add("updated " + std::to_string(session) + " " + std::to_string(kind));
}

// Text without a line end comes back whole, because find then gives npos and substr takes
// everything.
std::string first_line(const std::string& text) { return text.substr(0, text.find("\r\n")); }
// The text must contain the blank line that ends the headers, so callers first assert that a
// message arrived. The result also stops at the first NUL byte, which keeps trailing zero bytes
// out of the exact body comparisons.
std::string body_of(const std::string& text) {
  const std::string body = text.substr(text.find("\r\n\r\n") + 4);
  return body.substr(0, body.find('\0'));
}

// Adds to the session fixture what operations inside a call need: connect() brings session 0 up as
// our outgoing call, send_refer() starts a REFER in it, and expect_update_headers() compares a
// later request with the INVITE that connect() returned. The tests then answer as the peer and
// watch both the reports and the SessionDB entry.
class Operations : public kv::test::Sessions {
 protected:
  void SetUp() override {
    Sessions::SetUp();
    // The cast only satisfies the common callback type. The function must keep the two int
    // parameters that it is called with, since the compiler can no longer check them.
    SIP_SDK_set_callback(5, reinterpret_cast<t_sip_any_callback>(on_updated));
  }

  // The PoC server (our outbound proxy) is the peer.
  void route_to_peer() {
    // Value initialisation zeroes the fields that are not set below.
    t_poc_cfg_modify server{};
    server.cfgType = PoC_cfg_server;
    std::strcpy(server.part.server.proxy_ip, "127.0.0.1");
    server.part.server.proxy_port = static_cast<std::uint16_t>(peer.port());
    // ASSERT_EQ leaves only this helper, not the test that called it; the failure is still
    // recorded.
    ASSERT_EQ(PoC_configuration_modify(server), 0);
  }

  // Our call answered and acknowledged: the INVITE, for the dialog's names.
  std::string connect() {
    // The checks here are EXPECTs because an ASSERT cannot be used in a function that returns a
    // value. A failed set-up therefore still hands back the INVITE and the test goes on.
    const std::string invite = call_out();
    peer.send_to(port_, answer(invite, "200 OK", contact_line(), kPeerSdp));
    // The ACK is taken before the report is awaited, so the caller starts with the call
    // acknowledged on the wire as well as reported.
    EXPECT_FALSE(receive_starting("ACK ").empty());
    EXPECT_TRUE(
        reports.wait_for("result 0 0 200 <sip:bob@127.0.0.1:" + std::to_string(peer.port()) + ">"))
        << reports.all();
    return invite;
  }

  // A REFER of kGroup in the connected session, as the peer received it.
  std::string send_refer() {
    t_sip_session_update update{};
    // Type 3 selects the REFER, and the group supplies its resource list. Only the sending is
    // checked here; each test answers the request itself, so the session is still pending on
    // return.
    update.updateType = 3;
    update.group = &kGroup;
    EXPECT_EQ(ui_to_session_update(0, update), 0);
    return receive_starting("REFER ");
  }

  // The headers every in-session update carries, as the peer received them.
  void expect_update_headers(const std::string& request, const std::string& invite) {
    // The To tag is the one the peer's side of the dialog carries. Together with the unchanged
    // Call-ID below it shows that the request belongs to the existing call and does not open a new
    // one.
    EXPECT_EQ(tag_in(sip_header_line(request, "To")), "bob1") << "inside the dialog";
    EXPECT_EQ(sip_header_line(request, "Call-ID"), sip_header_line(invite, "Call-ID"));
    EXPECT_EQ(sip_header_line(request, "Supported"), "Supported: timer,eventlist");
    EXPECT_EQ(sip_header_line(request, "Allow"), "Allow: INVITE,BYE,ACK,CANCEL,NOTIFY,MESSAGE");
    EXPECT_EQ(sip_header_line(request, "Contact"),
              "Contact: <sip:alice@127.0.0.1:" + std::to_string(port_) + ";transport=udp>");
  }
};

TEST_F(Operations, AnAdhocCallInvitesTheGroupWithTheOfferAndTheResourceList) {
  route_to_peer();
  // Starts at -1 so that the 0 checked below can only have been written by the call.
  int index = -1;
  // The peer is left empty: for an ad-hoc session the request goes to the conference address seen
  // in the request line below, and the invited parties travel only in the body.
  ASSERT_EQ(ui_to_session_new_call(&index, t_sip_peer{}, POC_SESSION_ADHOC, &kGroup), 0);
  EXPECT_EQ(index, 0);
  const std::string invite = receive_starting("INVITE ");
  ASSERT_FALSE(invite.empty());
  EXPECT_EQ(first_line(invite), "INVITE sip:adhoc@conf.kestrivox.net;session=adhoc SIP/2.0");
  EXPECT_EQ(sip_header_line(invite, "To"), "To: <sip:adhoc@conf.kestrivox.net>");
  EXPECT_EQ(sip_header_line(invite, "Session-Expires"), "Session-Expires: 4000");
  EXPECT_EQ(sip_header_line(invite, "Content-Type"),
            "Content-Type: multipart/mixed; boundary=\"++\"");
  // Two parts, the offer then the resource list with both members (part header
  // names are case-blind).
  std::string body = body_of(invite);
  // The whole body is lowered, so the offer has to be lowered too before it can be searched for.
  // The casts to unsigned char are needed because tolower is undefined for negative char values.
  for (char& ch : body) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string offer = kOurOffer;
  for (char& ch : offer) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Delimiter, part header, blank line and offer are searched for as one run, so an extra header
  // or a stray byte between them makes the search fail.
  const std::size_t sdp = body.find("--++\r\ncontent-type: application/sdp\r\n\r\n" + offer);
  const std::size_t list =
      body.find("--++\r\ncontent-type: application/resource-lists+xml\r\n\r\n<?xml");
  ASSERT_NE(sdp, std::string::npos) << body;
  ASSERT_NE(list, std::string::npos) << body;
  EXPECT_LT(sdp, list);
  // The search starts at the list part, so a match elsewhere in the body does not count. Both
  // entries are one string, which also fixes their order and adjacency.
  EXPECT_NE(body.find("<entry uri=\"sip:bob@poc.kestrivox.net\"/><entry "
                      "uri=\"sip:carol@poc.kestrivox.net\"/>",
                      list),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("--++--"), std::string::npos) << body;
  // The peer has not answered, so the session must still be waiting on its INVITE.
  EXPECT_EQ(SessionDB_get(0).type, POC_SESSION_ADHOC);
  EXPECT_EQ(SessionDB_get(0).sessionState, SESSION_INVITE_SENT);
}

TEST_F(Operations, AReInviteCarriesTheUpdateOfferAndItsAnswerIsReported) {
  const std::string invite = connect();
  t_sip_session_update update{};
  update.updateType = 4;  // talk-burst bytes go with it and lock the session
  update.tb.queuing = 1;
  update.tb.tb_priority = 3;
  // Given as 0 on purpose: the check after sending expects 1, which shows that the update sets the
  // lock itself whatever the caller passed.
  update.tb.poc_lock = 0;
  ASSERT_EQ(ui_to_session_update(0, update), 0);
  const std::string reinvite = receive_starting("INVITE ");
  ASSERT_FALSE(reinvite.empty());
  EXPECT_EQ(first_line(reinvite),
            "INVITE sip:bob@127.0.0.1:" + std::to_string(peer.port()) + " SIP/2.0")
      << "to the remote Contact";
  EXPECT_EQ(sip_header_line(reinvite, "CSeq"), "CSeq: 21 INVITE");
  expect_update_headers(reinvite, invite);
  EXPECT_EQ(sip_header_line(reinvite, "Accept-Contact"),
            "Accept-Contact: *;+g.poc.talkburst;require;explicit");
  EXPECT_EQ(sip_header_line(reinvite, "Session-Expires"), "Session-Expires: 4000;refresher=uac");
  // A missing header reads as an empty string. This absence and the Accept-Contact above tell this
  // re-INVITE from the one a session refresh sends.
  EXPECT_EQ(sip_header_line(reinvite, "P-Preferred-Identity"), "");
  EXPECT_EQ(sip_header_line(reinvite, "Content-Type"), "Content-Type: application/sdp");
  EXPECT_EQ(body_of(reinvite), update_sdp());
  t_sip_session s = SessionDB_get(0);
  // The update is stored as soon as the request is out, and the type stays set until the answer
  // arrives.
  EXPECT_EQ(s.sessionState, SESSION_REQUEST_PENDING);
  EXPECT_EQ(s.updateType, 4);
  EXPECT_EQ(s.tb.tb_priority, 3);
  EXPECT_EQ(s.tb.poc_lock, 1);

  peer.send_to(port_, answer(reinvite, "200 OK", contact_line(), kPeerSdp));
  const std::string ack = receive_starting("ACK ");
  ASSERT_FALSE(ack.empty()) << reports.all();
  // The ACK repeats the number of the INVITE it acknowledges, here 21, with its own method name.
  EXPECT_EQ(sip_header_line(ack, "CSeq"), "CSeq: 21 ACK");
  // An update by re-INVITE ends in the "updated" callback, whereas a REFER ends in a "result".
  EXPECT_TRUE(reports.wait_for("updated 0 9")) << reports.all();
  s = SessionDB_get(0);
  EXPECT_EQ(s.sessionState, SESSION_CONNECTED);
  EXPECT_EQ(s.updateType, 0);
}

TEST_F(Operations, UpdatesOutsideAConnectedSessionSendNothing) {
  t_sip_session_update update{};
  update.updateType = 1;
  // With no call in slot 0 a valid type is accepted and ignored, so a return of 0 does not prove
  // that anything was sent.
  EXPECT_EQ(ui_to_session_update(0, update), 0) << "no action";
  update.updateType = 7;
  // Types 7 and 0 are refused with -1 even though the session is idle, so the type is checked
  // before the state.
  EXPECT_EQ(ui_to_session_update(0, update), -1);
  update.updateType = 0;
  EXPECT_EQ(ui_to_session_update(0, update), -1);
  update.updateType = 1;
  // The type is valid here, so -2 comes from the session index alone.
  EXPECT_EQ(ui_to_session_update(1, update), -2);
  // One wait at the end covers all the calls above: a request from any of them would show up here.
  EXPECT_EQ(receive_starting("", 200ms), "");
}

TEST_F(Operations, AReferNamesTheResourceListItCarries) {
  const std::string invite = connect();
  const std::string refer = send_refer();
  ASSERT_FALSE(refer.empty());
  EXPECT_EQ(first_line(refer),
            "REFER sip:bob@127.0.0.1:" + std::to_string(peer.port()) + " SIP/2.0");
  expect_update_headers(refer, invite);
  EXPECT_EQ(sip_header_line(refer, "Accept-Contact"),
            "Accept-Contact: *;+g.poc.talkburst;require;explicit");
  EXPECT_EQ(sip_header_line(refer, "Content-Type"), "Content-Type: application/resource-lists+xml");
  EXPECT_EQ(sip_header_line(refer, "Content-Disposition"), "Content-Disposition: recipient-list");
  const std::string content_id = sip_header_line(refer, "Content-ID");
  ASSERT_EQ(content_id.rfind("Content-ID: <", 0), 0u) << content_id;
  // Cuts the id out of its angle brackets. The prefix "Content-ID: <" has 13 characters and the
  // closing bracket is one more, so "Content-ID: <a@b>" with 17 characters gives substr(13, 3),
  // which is "a@b".
  const std::string id = content_id.substr(13, content_id.size() - 14);
  EXPECT_NE(id.find('@'), std::string::npos) << id;
  // The cid must be the Content-ID just read, since that is how the receiver finds the list in the
  // body.
  EXPECT_EQ(sip_header_line(refer, "Refer-To"), "Refer-To: <cid:" + id + ">");
  // Together with norefersub in Require, this asks for no implicit subscription, so no NOTIFY is
  // expected to follow.
  EXPECT_EQ(sip_header_line(refer, "Refer-Sub"), "Refer-Sub: false");
  EXPECT_EQ(sip_header_line(refer, "Require"), "Require: multiple-refer, norefersub");
  const std::string body = body_of(refer);
  EXPECT_EQ(body.rfind("<?xml", 0), 0u) << body;
  EXPECT_NE(body.find("<entry uri=\"sip:carol@poc.kestrivox.net\""), std::string::npos) << body;
  EXPECT_EQ(SessionDB_get(0).sessionState, SESSION_REQUEST_PENDING);
  EXPECT_EQ(SessionDB_get(0).updateType, 3);

  peer.send_to(port_, answer(refer, "202 Accepted"));
  // The peer's 202 is reported as 200. The state is read straight after the report, so the session
  // has to be back in the connected state before the report goes out.
  EXPECT_TRUE(reports.wait_for("result 0 8 200")) << reports.all();
  EXPECT_EQ(SessionDB_get(0).sessionState, SESSION_CONNECTED);
  EXPECT_EQ(SessionDB_get(0).updateType, 0);
}

TEST_F(Operations, AFailedReferIsReportedWithItsStatus) {
  connect();
  const std::string refer = send_refer();
  ASSERT_FALSE(refer.empty());
  // Unlike the 202, a failure keeps its own status in the report, and the refusal ends only the
  // REFER: the session stays connected.
  peer.send_to(port_, answer(refer, "403 Forbidden"));
  EXPECT_TRUE(reports.wait_for("result 0 8 403")) << reports.all();
  EXPECT_EQ(SessionDB_get(0).sessionState, SESSION_CONNECTED);
}

TEST_F(Operations, AnAlertRingsWithTheDialogsTagAndAcceptFollows) {
  EXPECT_EQ(ui_to_session_alert_call(0), 0) << "no session: no action";
  EXPECT_EQ(ui_to_session_alert_call(1), -2);
  // The response that ring() returns already carries our To tag. Both the 180 and the 200 must
  // repeat it, or the caller would take them for a different dialog.
  const std::string early = ring("alert-1");
  ASSERT_EQ(ui_to_session_alert_call(0), 0);
  const std::string ringing = receive_starting("SIP/2.0 180");
  ASSERT_FALSE(ringing.empty());
  EXPECT_EQ(tag_in(sip_header_line(ringing, "To")), tag_in(sip_header_line(early, "To")));
  EXPECT_EQ(sip_header_line(ringing, "Call-ID"), "Call-ID: alert-1");
  EXPECT_NE(sip_header_line(ringing, "Contact"), "");
  EXPECT_EQ(SessionDB_get(0).sessionState, SESSION_180_SENT);
  EXPECT_EQ(ui_to_session_alert_call(0), 0) << "no action in state 6";
  ASSERT_EQ(ui_to_session_accept_call(0), 0);
  const std::string ok = receive_starting("SIP/2.0 200");
  EXPECT_EQ(tag_in(sip_header_line(ok, "To")), tag_in(sip_header_line(early, "To")));
  // No ACK is sent in this test, so the session stops at the sent 200 and no "result" may have
  // been reported.
  EXPECT_EQ(SessionDB_get(0).sessionState, SESSION_200_SENT);
  EXPECT_EQ(reports.count("result"), 0) << reports.all();
}

TEST_F(Operations, ASessionRefreshIsAnInviteWithThePreferredIdentity) {
  EXPECT_EQ(ui_to_session_timer_out(0, 1), -1) << "no session";
  const std::string invite = connect();
  // An unknown second argument and an unknown session index both give -2, while a session in the
  // wrong state gives -1.
  EXPECT_EQ(ui_to_session_timer_out(0, 2), -2);
  EXPECT_EQ(ui_to_session_timer_out(1, 1), -2);
  ASSERT_EQ(ui_to_session_timer_out(0, 1), 0);
  const std::string refresh = receive_starting("INVITE ");
  ASSERT_FALSE(refresh.empty());
  expect_update_headers(refresh, invite);
  EXPECT_EQ(sip_header_line(refresh, "P-Preferred-Identity"),
            "P-Preferred-Identity: <sip:alice@poc.kestrivox.net>");
  EXPECT_EQ(sip_header_line(refresh, "Accept-Contact"), "");
  EXPECT_EQ(sip_header_line(refresh, "Session-Expires"), "Session-Expires: 4000;refresher=uac");
  EXPECT_EQ(body_of(refresh), update_sdp());
  EXPECT_EQ(SessionDB_get(0).sessionState, SESSION_REQUEST_PENDING);
  // The refresh above has not been answered, so the session is pending and a second refresh is
  // refused instead of overlapping the first.
  EXPECT_EQ(ui_to_session_timer_out(0, 1), -1) << "only when connected";
}

}  // namespace
