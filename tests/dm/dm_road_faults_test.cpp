// The server-configuration request "0009" on the whole road against the fake centre,
// with each of its allocations failing in turn: submit, thread, document, frame,
// cipher, reply, parse, slot. A run that ran short of memory must say so (no request,
// no slot call, or a failure code) and give back every block.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dm/dm_road.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_submit.h"
#include "dm_fixture.h"
#include "support/alloc_faults.h"

namespace {

using kv::test::dm_response;
using kv::test::DmAnswer;

class ServerCfgShortOfMemory : public kv::test::DmService {};

TEST_F(ServerCfgShortOfMemory, EveryFailedAllocationIsReportedAndNothingLeaks) {
  server_.set_script([](const kv::test::DmRequest&) {
    return DmAnswer::response("0200", dm_response({{"sip_ip", "10.1.2.3"},
                                                   {"sip_port", "6096"},
                                                   {"dm_ip", "10.1.2.4"},
                                                   {"dm_port", "8000"},
                                                   {"mdsc_ip", "10.1.2.5"},
                                                   {"mdsc_port", "7000"},
                                                   {"smscenter", "+8613800"},
                                                   {"dm_web", "http://10.1.2.4/web"}}));
  });
  const std::uint64_t points = kv::test::expect_each_allocation_failure_reported([&] {
    kv::test::server_cfg_log().clear();
    const int id = dm_ServerCfg_Request();
    // The request thread gives its blocks back before it counts itself out.
    EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
    const auto calls = kv::test::server_cfg_log().calls();
    if (id <= 0) {
      EXPECT_TRUE(calls.empty()) << "a slot call for a request that was never submitted";
      return false;
    }
    if (calls.empty()) return false;
    const kv::test::ServerCfgCall& call = calls.front();
    if (call.error.code != 0) return false;
    // Success must mean the whole record.
    EXPECT_TRUE(call.has_record);
    EXPECT_EQ(call.sip_ip, "10.1.2.3");
    EXPECT_EQ(call.dm_ip, "10.1.2.4");
    EXPECT_EQ(call.mdsc_ip, "10.1.2.5");
    EXPECT_EQ(call.smscenter, "+8613800");
    EXPECT_EQ(call.dm_web, "http://10.1.2.4/web");
    return true;
  });
  // The user id copy, the thread argument, the result record, the cipher's work areas,
  // the reply copy and the record's texts at least.
  EXPECT_GE(points, 6u);
}

// The web leg of the road: the body gathered from libcurl grows by reallocation.
TEST(WebRoadShortOfMemory, EveryFailedAllocationIsReportedAndNothingLeaks) {
  kv::test::DmFakeServer web(kv::test::DmFakeServer::Mode::http);
  web.set_script([](const kv::test::DmRequest&) {
    return DmAnswer::response("0200", dm_response({{"num", std::string(600, '7')}}));
  });
  dm_init("127.0.0.1", 1);
  kv::dm::server_cfg_store(kv::dm::ServerField::dm_web, web.url().c_str());
  const std::uint64_t points = kv::test::expect_each_allocation_failure_reported([] {
    kv::dm::Outcome outcome;
    kv::dm::road_exchange(*kv::dm::request_type(DM_OT_Gift_ListGet),
                          "<?xml version=\"1.0\"?><Request><mc>1</mc></Request>", outcome);
    return outcome.error.code() == 0 && outcome.response() != nullptr;
  });
  // The cipher's two work areas, the body and the reply copy at least.
  EXPECT_GE(points, 4u);
  dm_stop();
}

TEST_F(ServerCfgShortOfMemory, ASubmitWithoutItsThreadArgumentSubmitsNothing) {
  const std::int64_t live = kv::mem::live_blocks();
  kv::dm::ServerCfgRequest* record = kv::dm::server_cfg_request(kv::test::kUser);
  ASSERT_NE(record, nullptr);
  kv::mem::fail_allocation(1);
  EXPECT_EQ(dm_submit(DM_OT_ServerCfg_Get, record), 0);
  kv::mem::stop_failing();
  EXPECT_EQ(kv::mem::live_blocks(), live);
  EXPECT_EQ(kv::dm::runner_count(), 0);
}

}  // namespace
