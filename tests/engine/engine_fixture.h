// The engine started on free loopback ports with a fake data-management centre, and
// stopped (engine and data-management service) after each test, as a user interface
// must before it exits.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/service_state.h"
#include "foundation/clock.h"
#include "kestrivox/service_engine.h"
#include "support/dm_fake_server.h"
#include "support/engine_event_sink.h"
#include "support/sip_udp_peer.h"

namespace kv::test {

inline constexpr char kEngineUser[] = "13800000001";
inline constexpr char kEnginePassword[] = "secret-pw";

// A server configuration of the centre, as "0009" answers it.
inline std::vector<std::pair<std::string, std::string>> server_cfg_elements(int sip_port,
                                                                            int dm_port,
                                                                            int mdsc_port) {
  return {{"sip_ip", "127.0.0.1"},         {"sip_port", std::to_string(sip_port)},
          {"dm_ip", "127.0.0.1"},          {"dm_port", std::to_string(dm_port)},
          {"mdsc_ip", "127.0.0.1"},        {"mdsc_port", std::to_string(mdsc_port)},
          {"smscenter", "+8613800138000"}, {"dm_web", "http://127.0.0.1/web"}};
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::engine::EngineSettings own;
    own.sip_port = static_cast<std::uint16_t>(free_loopback_port());
    own.rtp_port = static_cast<std::uint16_t>(free_loopback_port());
    own.tbcp_port = static_cast<std::uint16_t>(free_loopback_port());
    kv::engine::set_engine_settings(own);
    t_ui_poc_setting* setting = servicePocSetting();
    std::memset(setting, 0, sizeof *setting);
    std::strcpy(setting->user_id, kEngineUser);
    std::strcpy(setting->user_pwd, kEnginePassword);
    std::strcpy(setting->local_ip, "127.0.0.1");
    std::strcpy(setting->sip_server_domain, "poc.test");
  }

  void TearDown() override {
    serviceEngineStop();
    serviceEngineDmStop();
    kv::clock::set_time_scale(1);
  }

  void start_all() {
    serviceEngineDmStart("127.0.0.1", centre.port());
    serviceEngineStart();
  }

  EventSink sink;
  DmFakeServer centre;
};

}  // namespace kv::test
