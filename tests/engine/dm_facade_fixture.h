// The data-management service as the facade's tests run it: started on fake servers
// with an account and fast clocks, the facade's handlers registered, logged in; and
// stopped again with every request thread ended.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "dm/dm_contact_notify.h"
#include "dm/dm_core.h"
#include "dm/dm_server_cfg.h"
#include "engine/service_state.h"
#include "foundation/clock.h"
#include "kestrivox/kestrivox.h"

namespace kv::test {

inline void start_dm_facade(int centre_port, int server_port, const std::string& web_url,
                            const char* user, const char* password) {
  kv::clock::set_time_scale(20);
  t_ui_poc_setting* setting = servicePocSetting();
  std::memset(setting, 0, sizeof *setting);
  std::strcpy(setting->user_id, user);
  std::strcpy(setting->user_pwd, password);
  dm_set_started();
  dm_init("127.0.0.1", centre_port);
  dm_set_account(user, password);
  dm_set_server("127.0.0.1", server_port);
  kv::dm::server_cfg_store(kv::dm::ServerField::dm_web, web_url.c_str());
  serviceRegisterDmEvent();
  kv::engine::g_dm_started = 1;
  kv::engine::g_logged_in = 1;
}

inline void stop_dm_facade() {
  dm_stop_contact_notify_service();
  dm_stop();
  dm_clear_started();
  EXPECT_TRUE(kv::dm::runners_wait_idle(std::chrono::seconds(20)));
  kv::engine::g_dm_started = 0;
  kv::engine::g_logged_in = 0;
  kv::clock::set_time_scale(1);
}

}  // namespace kv::test
