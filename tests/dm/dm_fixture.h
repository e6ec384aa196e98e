// The service started against a fake data-management centre on loopback, with the
// protocol's seconds scaled down.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "dm/dm_core.h"
#include "foundation/clock.h"
#include "support/dm_fake_server.h"
#include "support/dm_slot_log.h"

namespace kv::test {

inline constexpr char kUser[] = "1000123";
inline constexpr char kPassword[] = "pw&<x>";

class DmService : public ::testing::Test {
 protected:
  explicit DmService(DmFakeServer::Mode mode = DmFakeServer::Mode::tcp) : server_(mode) {}

  void SetUp() override {
    // 20 s limits become 1 s: short enough for the failure cases, long enough that a
    // loaded sanitized build still answers the successful ones in time.
    clock::set_time_scale(20);
    start(server_.port());
  }
  void TearDown() override {
    dm_stop();
    dm_clear_started();
    EXPECT_TRUE(dm::runners_wait_idle(std::chrono::seconds(20)));
    clock::set_time_scale(1);
  }

  void start(int centre_port) {
    dm_set_started();
    dm_init("127.0.0.1", centre_port);
    t_dm_callbacks table{};
    table.On_ServerCfgGet = record_server_cfg;
    dm_register_callbacks(table);
    dm_set_account(kUser, kPassword);
    server_cfg_log().clear();
  }

  // Sends "0009" and returns what slot 57 received.
  ServerCfgCall server_cfg_round() {
    server_cfg_log().clear();
    EXPECT_GT(dm_ServerCfg_Request(), 0);
    EXPECT_TRUE(server_cfg_log().wait(1));
    const auto calls = server_cfg_log().calls();
    return calls.empty() ? ServerCfgCall{} : calls.front();
  }

  DmFakeServer server_;
};

}  // namespace kv::test
