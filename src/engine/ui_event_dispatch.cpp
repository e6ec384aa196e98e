#include "engine/ui_event_dispatch.h"

#include <atomic>

#include "engine/ui_alloc.h"
#include "engine/ui_event_table.h"
#include "foundation/trace.h"

namespace {

// Written by the user interface's thread, read by every thread that raises events.
std::atomic<ui_event_callback> g_event_callback{nullptr};

// Depth of the event callback on this thread, for the life-cycle calls it may make.
thread_local int t_callback_depth = 0;

}  // namespace

namespace kv::ui {

bool in_event_callback() { return t_callback_depth > 0; }

t_ui_event_param_info* users_param_info(t_dm_error_code error, t_ui_user* users, int count,
                                        char* version) {
  t_ui_event_param_info* info = nullptr;
  if (result_wparam(error.code) == 0 && users != nullptr)
    info = KV_UI_NEW(t_ui_event_param_info, 1);
  if (info != nullptr) {
    info->contacts = users;
    info->contact_count = count;
    info->info = KV_UI_STRDUP(error.text);
    info->version = KV_UI_STRDUP(version);
  } else {
    service_free_user(users, count);
  }
  release_block(version);
  return info;
}

}  // namespace kv::ui

extern "C" {

void serviceSetEventCallback(ui_event_callback callback) {
  if (callback != nullptr) g_event_callback.store(callback, std::memory_order_release);
}

intptr_t dispatch_event(int event, int wParam, intptr_t lParam) {
  const ui_event_callback callback = g_event_callback.load(std::memory_order_acquire);
  if (callback != nullptr) {
    ++t_callback_depth;
    callback(event, wParam, lParam);
    --t_callback_depth;
  } else {
    // Nobody owns the payload yet, so the engine gives it back to its heap.
    KV_TRACE("dispatch_event 0x%X dropped: no callback", static_cast<unsigned>(event));
    kv::ui::release_payload(event, wParam, lParam);
  }
  return lParam;
}

void dispatch_event_info_param(int event, t_dm_error_code error) {
  dispatch_event(event, kv::ui::result_wparam(error.code), 0);
}

void dispatch_event_info_param_for_users(int event, t_dm_error_code error, t_ui_user* users,
                                         int count, char* version) {
  t_ui_event_param_info* info = kv::ui::users_param_info(error, users, count, version);
  dispatch_event(event, kv::ui::result_wparam(error.code), reinterpret_cast<intptr_t>(info));
}

}  // extern "C"
