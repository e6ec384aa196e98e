// Publications and subscriptions through the whole SIP layer, against a
// loopback peer standing in for the PoC server as our outbound proxy.
#include "sip/sip_presence.h"

#include <gtest/gtest.h>
#include <osipparser2/osip_parser.h>

#include <string>

#include "sip/sip_sdk.h"
#include "sip/stack/sip_stack.h"
#include "tests/sip/session_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::sip_header_line;

void on_publish(int kind, int status) {
  kv::test::g_reports->add("publish " + std::to_string(kind) + " " + std::to_string(status));
}
void on_subscribe(int sid, int kind, int status) {
  kv::test::g_reports->add("subscribe " + std::to_string(sid) + " " + std::to_string(kind) + " " +
                           std::to_string(status));
}

// Every NOTIFY event, seen before the presence dispatcher takes it.
void presence_events(eXosip_event_t* event) {
  if (event->type == 43 && event->request != nullptr) {
    osip_body_t* body = nullptr;
    if (osip_message_get_body(event->request, 0, &body) >= 0 && body != nullptr)
      kv::test::g_reports->add("notify " + std::to_string(event->sid) + " " +
                               std::string(body->body, body->length));
  }
  ua_ev_presence_event_handle(event);
}

constexpr char kPocSettings[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<poc-settings xmlns=\"urn:oma:params:xml:ns:poc:poc-settings\">\r\n"
    "  <entity id=\"sip:alice@poc.kestrivox.net\">\r\n"
    "    <isb-settings>\r\n"
    "      <incoming-session-barring active=\"false\"/>\r\n"
    "    </isb-settings>\r\n"
    "    <am-settings>\r\n"
    "      <answer-mode>automatic</answer-mode>\r\n"
    "    </am-settings>\r\n"
    "    <ipab-settings>\r\n"
    "      <incoming-personal-alert-barring active=\"false\"/>\r\n"
    "    </ipab-settings>\r\n"
    "    <sss-settings>\r\n"
    "      <simultaneous-sessions-support active=\"false\"/>\r\n"
    "    </sss-settings>\r\n"
    "  </entity>\r\n"
    "</poc-settings>\r\n";

class Presence : public kv::test::Sessions {
 protected:
  void SetUp() override {
    Sessions::SetUp();
    t_poc_cfg_modify server{};
    server.cfgType = PoC_cfg_server;
    std::strcpy(server.part.server.proxy_ip, "127.0.0.1");
    server.part.server.proxy_port = static_cast<std::uint16_t>(peer.port());
    ASSERT_EQ(PoC_configuration_modify(server), 0);
    SIP_SDK_set_callback(6, reinterpret_cast<t_sip_any_callback>(on_publish));
    SIP_SDK_set_callback(7, reinterpret_cast<t_sip_any_callback>(on_subscribe));
    kv::sip::set_event_handler(kv::sip::EventFamily::presence, presence_events);
  }

  std::string body_of(const std::string& text) {
    const std::string body = text.substr(text.find("\r\n\r\n") + 4);
    return body.substr(0, body.find('\0'));
  }

  int publications() {
    eXosip_lock();
    const int n = eXosip_publish_count();
    eXosip_unlock();
    return n;
  }

  // A subscription answered 200 with a dialog: its id and the SUBSCRIBE.
  int subscribe_presence(std::string& request) {
    int sid = 0;
    EXPECT_EQ(ui_to_presence_subscribe(&sid, 1, 0), 0);
    request = receive_starting("SUBSCRIBE ");
    peer.send_to(port_, answer(request, "200 OK",
                               "Contact: <sip:rls@127.0.0.1:" + std::to_string(peer.port()) +
                                   ">\r\nExpires: 3600\r\n"));
    EXPECT_TRUE(reports.wait_for("subscribe " + std::to_string(sid) + " 1 200")) << reports.all();
    return sid;
  }
};

TEST_F(Presence, PublishingTwiceCarriesTheEntityTagAndTheNextCSeq) {
  ASSERT_EQ(ui_to_presence_publish(1), 0);
  const std::string first = receive_starting("PUBLISH ");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(sip_header_line(first, "Event"), "Event: poc-settings");
  EXPECT_EQ(sip_header_line(first, "Expires"), "Expires: 3600");
  EXPECT_EQ(sip_header_line(first, "Content-Type"), "Content-Type: application/poc-settings+xml");
  EXPECT_EQ(sip_header_line(first, "Route"),
            "Route: <sip:127.0.0.1:" + std::to_string(peer.port()) + ";lr>");
  EXPECT_EQ(sip_header_line(first, "SIP-If-Match"), "");
  EXPECT_EQ(body_of(first), kPocSettings);
  peer.send_to(port_, answer(first, "200 OK", "SIP-ETag: etag-1\r\nExpires: 3600\r\n"));
  EXPECT_TRUE(reports.wait_for("publish 1 200")) << reports.all();

  ASSERT_EQ(ui_to_presence_publish(1), 0);
  const std::string second = receive_starting("PUBLISH ");
  EXPECT_EQ(sip_header_line(second, "SIP-If-Match"), "SIP-If-Match: etag-1");
  EXPECT_EQ(sip_header_line(second, "CSeq"), "CSeq: 21 PUBLISH");

  // Presence is a publication of its own.
  ASSERT_EQ(ui_to_presence_publish(2), 0);
  const std::string presence = receive_starting("PUBLISH ");
  EXPECT_EQ(sip_header_line(presence, "Event"), "Event: presence");
  EXPECT_EQ(sip_header_line(presence, "SIP-If-Match"), "");
  EXPECT_NE(sip_header_line(presence, "P-Preferred-Identity").find("sip:alice@"),
            std::string::npos);
  EXPECT_NE(body_of(presence).find("entity=\"sip:alice@poc.kestrivox.net\">\r\n  <tuple "
                                   "id=\"alice\">"),
            std::string::npos);
  EXPECT_EQ(publications(), 2);
  EXPECT_EQ(ui_to_presence_publish(4), -2);
}

TEST_F(Presence, A412DropsTheTagAndA423TakesMinExpires) {
  ASSERT_EQ(ui_to_presence_publish(2), 0);
  const std::string first = receive_starting("PUBLISH ");
  peer.send_to(port_, answer(first, "200 OK", "SIP-ETag: etag-7\r\n"));
  ASSERT_TRUE(reports.wait_for("publish 2 200"));
  ASSERT_EQ(ui_to_presence_publish(2), 0);
  const std::string tagged = receive_starting("PUBLISH ");
  EXPECT_EQ(sip_header_line(tagged, "SIP-If-Match"), "SIP-If-Match: etag-7");
  peer.send_to(port_, answer(tagged, "412 Conditional Request Failed"));
  EXPECT_TRUE(reports.wait_for("publish 2 412")) << reports.all();
  const std::string again = receive_starting("PUBLISH ");
  ASSERT_FALSE(again.empty()) << "sent again after the 412";
  EXPECT_EQ(sip_header_line(again, "SIP-If-Match"), "");
  EXPECT_EQ(sip_header_line(again, "CSeq"), "CSeq: 22 PUBLISH");
  peer.send_to(port_, answer(again, "423 Interval Too Brief", "Min-Expires: 7200\r\n"));
  EXPECT_TRUE(reports.wait_for("publish 2 423")) << reports.all();
  const std::string longer = receive_starting("PUBLISH ");
  ASSERT_FALSE(longer.empty()) << "sent again after the 423";
  EXPECT_EQ(sip_header_line(longer, "Expires"), "Expires: 7200");
}

TEST_F(Presence, ASubscriptionItsNotifyAndItsEnd) {
  std::string request;
  const int sid = subscribe_presence(request);
  ASSERT_GT(sid, 0);
  EXPECT_EQ(request.substr(0, request.find("\r\n")),
            "SUBSCRIBE sip:presence@poc.kestrivox.net SIP/2.0");
  EXPECT_EQ(sip_header_line(request, "Event"), "Event: presence");
  EXPECT_EQ(sip_header_line(request, "Supported"), "Supported: eventlist");
  EXPECT_EQ(sip_header_line(request, "Accept"),
            "Accept: application/pidf+xml,application/rlmi+xml,multipart/related");
  EXPECT_EQ(sip_header_line(request, "Expires"), "Expires: 3600");

  const std::string our_tag = kv::test::tag_in(sip_header_line(request, "From"));
  const std::string notify =
      "NOTIFY sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
      std::to_string(peer.port()) +
      ";rport;branch=z9hG4bKn1\r\nFrom: <sip:presence@poc.kestrivox.net>;tag=bob1\r\n"
      "To: <sip:alice@poc.kestrivox.net>;tag=" +
      our_tag + "\r\n" + sip_header_line(request, "Call-ID") +
      "\r\nCSeq: 1 NOTIFY\r\nEvent: presence\r\nSubscription-State: active\r\n"
      "Max-Forwards: 70\r\nContent-Type: application/pidf+xml\r\nContent-Length: "
      "7\r\n\r\n<p/>\r\n ";
  peer.send_to(port_, notify);
  const std::string ok = receive_starting("SIP/2.0 200");
  EXPECT_NE(ok.find("CSeq: 1 NOTIFY"), std::string::npos) << ok;
  EXPECT_TRUE(reports.wait_for("notify " + std::to_string(sid) + " <p/>\r\n ")) << reports.all();

  // Unsubscribing: Expires 0 to the remembered target and route, then the
  // subscription's end reported after its answer.
  ASSERT_EQ(ui_to_presence_unsubscribe(sid), 0);
  const std::string end = receive_starting("SUBSCRIBE ");
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end.substr(0, end.find("\r\n")), "SUBSCRIBE sip:presence@poc.kestrivox.net SIP/2.0");
  EXPECT_EQ(sip_header_line(end, "Expires"), "Expires: 0");
  EXPECT_EQ(sip_header_line(end, "Supported"), "Supported: eventlist");
  EXPECT_EQ(sip_header_line(end, "Route"), sip_header_line(request, "Route"));
  EXPECT_EQ(kv::test::tag_in(sip_header_line(end, "To")), "bob1");
  peer.send_to(port_, answer(end, "200 OK"));
  EXPECT_TRUE(reports.wait_for("subscribe " + std::to_string(sid) + " 1 481")) << reports.all();
  EXPECT_EQ(ui_to_presence_unsubscribe(sid), -3);
  EXPECT_EQ(ui_to_presence_unsubscribe(0), -2);
}

TEST_F(Presence, APresenceRefreshGoesToTheRememberedTargetAndRoute) {
  std::string request;
  const int sid = subscribe_presence(request);
  ASSERT_GT(sid, 0);
  kv::clock::set_time_scale(1000);  // the refresh is due 60 s before 3600 s: 3.54 s
  const std::string refresh = receive_starting("SUBSCRIBE ", 15s);
  ASSERT_FALSE(refresh.empty());
  EXPECT_EQ(refresh.substr(0, refresh.find("\r\n")),
            "SUBSCRIBE sip:presence@poc.kestrivox.net SIP/2.0");
  EXPECT_EQ(sip_header_line(refresh, "Route"), sip_header_line(request, "Route"));
  EXPECT_EQ(sip_header_line(refresh, "Supported"), "Supported: eventlist");
  EXPECT_EQ(sip_header_line(refresh, "Expires"), "Expires: 3600");
  EXPECT_EQ(sip_header_line(refresh, "Accept"), sip_header_line(request, "Accept"));
  EXPECT_EQ(kv::test::tag_in(sip_header_line(refresh, "To")), "bob1") << "inside the dialog";
  kv::clock::set_time_scale(1);
}

TEST_F(Presence, RemovingEveryPublicationSendsNothingAndStartsAgain) {
  ASSERT_EQ(ui_to_presence_publish(1), 0);
  const std::string first = receive_starting("PUBLISH ");
  peer.send_to(port_, answer(first, "200 OK", "SIP-ETag: etag-9\r\n"));
  ASSERT_TRUE(reports.wait_for("publish 1 200"));
  eXosip_lock();
  eXosip_publish_remove_all();
  eXosip_unlock();
  EXPECT_EQ(publications(), 0);
  EXPECT_EQ(receive_starting("PUBLISH ", 300ms), "");
  ASSERT_EQ(ui_to_presence_publish(1), 0);
  const std::string fresh = receive_starting("PUBLISH ");
  EXPECT_EQ(sip_header_line(fresh, "SIP-If-Match"), "") << "a new publication";
}

TEST_F(Presence, FailuresOfASubscribe) {
  const struct {
    const char* status;
    std::vector<std::string> reports;
  } cases[] = {
      {"404 Not Found", {}},
      {"403 Forbidden", {" 1 403", " 1 481"}},
      {"481 Call/Transaction Does Not Exist", {" 1 481"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    {
      const std::lock_guard hold(reports.lock);
      reports.lines.clear();
    }
    int sid = 0;
    ASSERT_EQ(ui_to_presence_subscribe(&sid, 1, 0), 0);
    const std::string request = receive_starting("SUBSCRIBE ");
    peer.send_to(port_, answer(request, c.status));
    for (const std::string& r : c.reports)
      EXPECT_TRUE(reports.wait_for("subscribe " + std::to_string(sid) + r)) << reports.all();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(reports.count("subscribe"), static_cast<int>(c.reports.size())) << reports.all();
    EXPECT_EQ(ui_to_presence_unsubscribe(sid), -3) << "removed";
  }
}

TEST_F(Presence, SubscriptionKindsAndTheirArguments) {
  int sid = 0;
  EXPECT_EQ(ui_to_presence_subscribe(&sid, 5, 0), -2);
  EXPECT_EQ(ui_to_presence_subscribe(&sid, 2, 1), -2);
  EXPECT_EQ(ui_to_presence_subscribe(&sid, 2, 0), -3) << "no session";
  EXPECT_EQ(ui_to_presence_subscribe(&sid, 3, 0), -3);
  ASSERT_EQ(ui_to_presence_subscribe(&sid, 0, 0), 0);
  const std::string reg = receive_starting("SUBSCRIBE ");
  EXPECT_EQ(reg.substr(0, reg.find("\r\n")), "SUBSCRIBE sip:alice@poc.kestrivox.net SIP/2.0");
  EXPECT_EQ(sip_header_line(reg, "Event"), "Event: reg");
  EXPECT_EQ(sip_header_line(reg, "Accept"), "Accept: application/reginfo+xml");
  EXPECT_EQ(sip_header_line(reg, "Supported"), "Supported: sec-agree");
  ASSERT_EQ(ui_to_presence_subscribe_uri("<sip:friends@poc.kestrivox.net>"), 0);
  const std::string list = receive_starting("SUBSCRIBE ");
  EXPECT_EQ(sip_header_line(list, "Accept"),
            "Accept: application/pidf+xml,multipart/related,application/rlmi+xml");
  EXPECT_NE(sip_header_line(list, "P-Preferred-Identity").find("sip:alice@"), std::string::npos);
}

TEST_F(Presence, ANotifyOfNoSubscriptionIsRefused) {
  const std::string notify =
      "NOTIFY sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
      std::to_string(peer.port()) +
      ";rport;branch=z9hG4bKn9\r\nFrom: <sip:x@127.0.0.1>;tag=x1\r\n"
      "To: <sip:alice@127.0.0.1>;tag=nobody\r\nCall-ID: stray\r\nCSeq: 1 NOTIFY\r\n"
      "Event: presence\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  peer.send_to(port_, notify);
  EXPECT_NE(receive_starting("SIP/2.0 481").find("CSeq: 1 NOTIFY"), std::string::npos);
}

}  // namespace
