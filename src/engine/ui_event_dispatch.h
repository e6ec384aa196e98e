// The two result helpers every data-management handler of the facade ends with. They
// are exported with the other dispatch functions; they take the service's error
// record by value, so their declarations stay in the engine rather than the public
// headers, which do not carry data-management records.
#pragma once

#include <cstdint>

#include "dm/dm_types.h"
#include "kestrivox/export.h"
#include "kestrivox/ui_events.h"
#include "kestrivox/ui_records.h"

namespace kv::ui {

// wParam for a data-management result: 0 when the error code is 0, else -1.
constexpr int result_wparam(int error_code) { return error_code == 0 ? 0 : -1; }

// True while this thread runs inside the user interface's event callback.
bool in_event_callback();

// The record of a contact result: on success with users, a new t_ui_event_param_info
// holding them (the error text and the version copied); else NULL. Takes ownership of
// `users` (count entries) and of `version` on every path.
t_ui_event_param_info* users_param_info(t_dm_error_code error, t_ui_user* users, int count,
                                        char* version);

}  // namespace kv::ui

extern "C" {

// Raises `event` with wParam from the error code and lParam 0.
KV_API void dispatch_event_info_param(int event, t_dm_error_code error);

// Raises `event` for a contact result. Takes ownership of `users` (count entries) and
// of `version`: on success with users they go into a new t_ui_event_param_info (the
// error text and the version copied into it), on every other path they are released.
KV_API void dispatch_event_info_param_for_users(int event, t_dm_error_code error, t_ui_user* users,
                                                int count, char* version);

}  // extern "C"
