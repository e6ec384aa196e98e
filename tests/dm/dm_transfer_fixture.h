// The picture and resource workers against the scripted python3 HTTP peer: what the
// completion slots (61, 62) and the tasks' own callbacks saw.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dm/dm_core.h"
#include "dm/dm_http.h"
#include "dm/dm_server_cfg.h"
#include "foundation/clock.h"
#include "support/dm_slot_log.h"
#include "support/http_peer.h"

namespace kv::test {

struct TaskSeen {
  int slot = 0;  // 61, 62, or 0 for the task's own callback
  int code = 0;
  int result = 0;  // slots: 0 success, 1 failure; callbacks: ok
  int id = 0, status = 0, is_upload = 0, size = 0, restype = 0, len = 0;
  std::optional<std::string> url, file_name, resid, text, response;
};

inline SlotLog<TaskSeen>& transfer_log() {
  static SlotLog<TaskSeen> log;
  return log;
}

inline TaskSeen seen_task(int slot, const t_dm_error_code& error, const t_dm_http_task* task) {
  TaskSeen s;
  s.slot = slot;
  s.code = error.code;
  s.result = error.code == 0 ? 0 : 1;
  s.id = task->id;
  s.status = task->status;
  s.is_upload = task->isUpload;
  s.size = task->size;
  s.restype = task->restype;
  s.len = task->len;
  s.url = text_or_null(task->url);
  s.file_name = text_or_null(task->file_name);
  s.resid = text_or_null(task->resid);
  s.text = text_or_null(task->text);
  if (task->response != nullptr) s.response.emplace(task->response, task->response_len);
  return s;
}

// A task callback: records ok as the result.
inline void record_callback(int ok, void* user_data) {
  TaskSeen s;
  s.result = ok;
  s.id = static_cast<int>(reinterpret_cast<std::intptr_t>(user_data));
  transfer_log().push(s);
}

class TransferService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok()) << "python3 http_peer.py did not start";
    clock::set_time_scale(20);
    dm_set_started();
    dm_init("127.0.0.1", 1);
    register_slots();
    dm_set_account("1000123", "pw&<x>");
    dm::server_cfg_store(dm::ServerField::dm_web, peer_.url("/dm/web.page").c_str());
    transfer_log().clear();
  }
  static void register_slots() {
    t_dm_callbacks table{};
    table.On_ImageTransfer = [](t_dm_error_code e, t_dm_http_task* t) {
      transfer_log().push(seen_task(61, e, t));
    };
    table.On_ResourceTransfer = [](t_dm_error_code e, t_dm_http_task* t) {
      transfer_log().push(seen_task(62, e, t));
    };
    dm_register_callbacks(table);
  }
  void TearDown() override {
    dm_stop();
    dm_clear_started();
    EXPECT_TRUE(dm::runners_wait_idle(std::chrono::seconds(20)));
    clock::set_time_scale(1);
  }

  // Waits for n completions and returns them in order.
  std::vector<TaskSeen> completions(std::size_t n) {
    EXPECT_TRUE(transfer_log().wait(n)) << "fewer than " << n << " completions";
    return transfer_log().calls();
  }

  HttpPeer peer_;
};

}  // namespace kv::test
