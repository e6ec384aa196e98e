// Submission and stop with requests in flight: ids, one thread per request, types
// without a handler, and dm_stop's bounded wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <latch>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "dm/dm_server_cfg.h"
#include "dm/dm_submit.h"
#include "dm_fixture.h"

namespace {

using kv::test::DmAnswer;

class Submission : public kv::test::DmService {};

TEST_F(Submission, IdsCountUpSkipZeroAndStayPositive) {
  kv::dm::set_next_request_id(41);
  EXPECT_EQ(dm_next_request_id(), 41);
  EXPECT_EQ(dm_next_request_id(), 42);
  kv::dm::set_next_request_id(INT_MAX);
  EXPECT_EQ(dm_next_request_id(), INT_MAX);
  EXPECT_EQ(dm_next_request_id(), 1);
  kv::dm::set_next_request_id(0);
  EXPECT_EQ(dm_next_request_id(), 1);
  EXPECT_EQ(dm_next_request_id(), 2);
}

TEST_F(Submission, ConcurrentSubmitsGetDistinctIdsAndEachItsReply) {
  server_.set_script([](const kv::test::DmRequest&) {
    return DmAnswer::response("0200", kv::test::dm_response({{"dm_port", "8000"}}));
  });
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  std::vector<std::vector<int>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(dm_ServerCfg_Request());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_GT(*distinct.begin(), 0);
  ASSERT_TRUE(kv::test::server_cfg_log().wait(kThreads * kEach));
  for (const auto& call : kv::test::server_cfg_log().calls()) EXPECT_EQ(call.dm_port, 8000);
  EXPECT_EQ(server_.connections(), kThreads * kEach);
}

TEST_F(Submission, TypesWithoutAHandlerSendNothingAndReleaseTheirRecord) {
  for (const int type : {41, 61, 66, 99, -1}) {
    SCOPED_TRACE(type);
    EXPECT_GT(dm_submit(type, std::malloc(32)), 0);
  }
  EXPECT_GT(dm_submit(DM_OT_ServerCfg_Get, nullptr), 0);  // no user id: no document
  ASSERT_TRUE(kv::test::server_cfg_log().wait(1));
  EXPECT_EQ(kv::test::server_cfg_log().calls().front().error.code, 1);
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(server_.connections(), 0);
  EXPECT_EQ(kv::test::server_cfg_log().calls().size(), 1u);
}

TEST_F(Submission, StopWaitsBoundedAndLateRepliesStillArrive) {
  EXPECT_EQ(kv::dm::runner_count(), 0);
  dm_stop();  // nothing running: returns at once
  dm_init("127.0.0.1", server_.port());
  t_dm_callbacks table{};
  table.On_ServerCfgGet = kv::test::record_server_cfg;
  dm_register_callbacks(table);
  dm_set_account(kv::test::kUser, kv::test::kPassword);

  // The first-byte limit (20 s) outlasts stop's five 1-second steps; a milder scale
  // keeps that margin wide on a loaded machine.
  kv::clock::set_time_scale(20);
  server_.set_script(
      [](const kv::test::DmRequest&) { return DmAnswer::of(DmAnswer::Kind::silence); });
  constexpr int kInFlight = 3;
  for (int i = 0; i < kInFlight; ++i) EXPECT_GT(dm_ServerCfg_Request(), 0);
  ASSERT_TRUE(server_.wait_requests(kInFlight));
  dm_stop();
  EXPECT_EQ(kv::dm::runner_count(), kInFlight) << "stop returned while the requests still wait";
  EXPECT_TRUE(kv::test::server_cfg_log().calls().empty());

  ASSERT_TRUE(kv::test::server_cfg_log().wait(kInFlight));
  for (const auto& call : kv::test::server_cfg_log().calls()) {
    EXPECT_EQ(call.error.code, 1);
    EXPECT_EQ(call.from_login, 1);
  }
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
}

TEST_F(Submission, StopWaitsForARequestStillBeingAnswered) {
  kv::clock::set_time_scale(1);  // stop's five 1-second steps, far longer than the answer
  struct Gates {
    std::latch arrived{1};
    std::latch release{1};
  };
  // Shared with the server's thread, which may still be leaving the wait when this ends.
  const auto gates = std::make_shared<Gates>();
  server_.set_script([gates](const kv::test::DmRequest&) {
    gates->arrived.count_down();
    gates->release.wait();
    DmAnswer answer = DmAnswer::response("0200", kv::test::dm_response({{"dm_port", "8000"}}));
    answer.kind = DmAnswer::Kind::trickle;  // a slow answer, so a stop that does not wait wins
    return answer;
  });
  ASSERT_GT(dm_ServerCfg_Request(), 0);
  gates->arrived.wait();
  gates->release.count_down();
  dm_stop();
  EXPECT_EQ(kv::dm::runner_count(), 0) << "stop returned before the request ended";
  ASSERT_EQ(kv::test::server_cfg_log().calls().size(), 1u);
  EXPECT_EQ(kv::test::server_cfg_log().calls().front().dm_port, 8000);
}

TEST_F(Submission, StopRightAfterSubmitCountsTheRequest) {
  server_.set_script([](const kv::test::DmRequest&) {
    return DmAnswer::response("0200", kv::test::dm_response({{"dm_port", "8000"}}));
  });
  kv::clock::set_time_scale(1);  // stop's wait at full length, so a slow machine cannot race it
  EXPECT_GT(dm_ServerCfg_Request(), 0);
  const int counted = kv::dm::runner_count();
  EXPECT_GE(counted, 0);
  EXPECT_LE(counted, 1);
  dm_stop();
  // Either the exchange finished before the stop or it failed on the stopped flag;
  // in both cases the stop saw it and the slot came.
  EXPECT_EQ(kv::dm::runner_count(), 0);
  EXPECT_EQ(kv::test::server_cfg_log().calls().size(), 1u);
}

}  // namespace
