#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sip/stack/stack_internal.h"
#include "support/sip_relay.h"
#include "support/sip_sipp.h"
#include "tests/sip/stack_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::Event;
using kv::test::next_event;
using kv::test::SipRelay;

const std::string kScenarios = KV_SIP_SCENARIOS;

class RelaySipp : public kv::test::StackTest {
 protected:
  std::future<kv::test::SippRun> sipp(const std::string& arguments) {
    return std::async(std::launch::async, [arguments] { return kv::test::run_sipp(arguments); });
  }
  std::string uas(const char* scenario, int sipp_port) {
    return "-sf " + kScenarios + "/" + scenario + " -i 127.0.0.1 -p " + std::to_string(sipp_port) +
           " -m 1 -timeout 20s -timeout_error";
  }
};

TEST_F(RelaySipp, SippReceivesTheStacksRequestIntact) {
  const int sipp_port = kv::test::free_loopback_port();
  SipRelay relay(port_, sipp_port);
  auto run = sipp(uas("uas_message.xml", sipp_port));
  ASSERT_TRUE(kv::test::wait_until_bound(sipp_port, run));
  ASSERT_EQ(send_request("MESSAGE",
                         "<sip:bob@127.0.0.1:" + std::to_string(relay.stack_facing_port()) + ">",
                         "hello through the relay"),
            0);
  const Event event = next_event(15000);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, SIP_EVT_MESSAGE_ANSWERED);
  ASSERT_NE(event->response, nullptr);
  EXPECT_EQ(event->response->status_code, 200);
  const kv::test::SippRun result = run.get();
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(relay.unframed_from_stack(), 0);
  const auto records = relay.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const SipRelay::Record& r) {
    return r.from == SipRelay::From::stack && r.framed &&
           r.text.rfind("MESSAGE sip:bob@127.0.0.1:", 0) == 0;
  }));
}

TEST_F(RelaySipp, SippsRequestsArriveAsTheyAreCompressedOrAfterADrop) {
  const struct {
    const char* name;
    bool compress;
    int drop;
    bool keep_alive_first;  // the stack drops it without an event
  } cases[] = {
      {"plain datagrams", false, 0, false},
      {"compressed datagrams", true, 0, false},
      {"the first one dropped, its retransmission taken", false, 1, false},
      {"a keep-alive of the server before them", false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int sipp_port = kv::test::free_loopback_port();
    SipRelay relay(port_, sipp_port);
    relay.compress_towards_stack(c.compress);
    relay.drop_next_from_peer(c.drop);
    const int keep_alives_before = kv::sipstack::udp_keep_alives_received();
    if (c.keep_alive_first) relay.send_keep_alive_to_stack();
    auto run = sipp("127.0.0.1:" + std::to_string(relay.peer_facing_port()) + " -sf " + kScenarios +
                    "/uac_options.xml -i 127.0.0.1 -p " + std::to_string(sipp_port) +
                    " -m 1 -timeout 20s -timeout_error");
    const Event event = next_event(15000);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, SIP_EVT_MESSAGE_NEW);
    ASSERT_NE(event->request, nullptr);
    EXPECT_STREQ(event->request->sip_method, "OPTIONS");
    // Sent on the same path before sipp's request, so read before it.
    EXPECT_EQ(kv::sipstack::udp_keep_alives_received() - keep_alives_before,
              c.keep_alive_first ? 1 : 0);
    ASSERT_EQ(answer(event->tid, 200), 0);
    const kv::test::SippRun result = run.get();
    EXPECT_EQ(result.exit_code, 0) << result.output;
    const auto records = relay.records();
    const auto dropped = std::count_if(records.begin(), records.end(),
                                       [](const SipRelay::Record& r) { return r.dropped; });
    EXPECT_EQ(dropped, c.drop);
    EXPECT_EQ(relay.unframed_from_stack(), 0) << "the 200 went out framed";
  }
}

// sipp answers the REGISTER on the real clock, so no loaded build times it out;
// then the clock runs fifty times fast and keep-alives follow every 600 ms.
TEST_F(RelaySipp, KeepAlivesFollowASuccessfulRegister) {
  constexpr int kScale = 50;
  const int sipp_port = kv::test::free_loopback_port();
  SipRelay relay(port_, sipp_port);
  auto run = sipp(uas("uas_register.xml", sipp_port));
  ASSERT_TRUE(kv::test::wait_until_bound(sipp_port, run));
  const std::string registrar = "sip:127.0.0.1:" + std::to_string(relay.stack_facing_port());
  ASSERT_GT(send_register(registrar, "<sip:alice@127.0.0.1:" + std::to_string(port_) + ">"), 0);
  const Event event = next_event(15000);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, SIP_EVT_REG_SUCCESS);
  const kv::test::SippRun result = run.get();
  EXPECT_EQ(result.exit_code, 0) << result.output;
  speed_up(kScale);
  const auto keep_alives_of = [](const std::vector<SipRelay::Record>& records) {
    std::vector<SipRelay::Record> found;
    for (const auto& r : records)
      if (r.keep_alive) found.push_back(r);
    return found;
  };
  const auto keep_alives = keep_alives_of(relay.wait_for(
      20s, [&](const auto& records) { return keep_alives_of(records).size() >= 3; }));
  ASSERT_GE(keep_alives.size(), 3u);
  // The relay's kernel stamps: one keep-alive every 30 s on the nominal clock. A
  // late turn on a loaded build stretches a gap but cannot shorten one, so the
  // bounds lean late.
  for (std::size_t i = 1; i < keep_alives.size(); ++i) {
    SCOPED_TRACE(i);
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(keep_alives[i].at -
                                                                           keep_alives[i - 1].at);
    EXPECT_GE(gap.count() * kScale, 30000 - 5000) << "nominal milliseconds";
    EXPECT_LE(gap.count() * kScale, 30000 + 20000) << "nominal milliseconds";
  }
}

}  // namespace
