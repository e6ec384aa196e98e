// The two result helpers every data-management handler of the facade ends with.
// They take the data-management error record by value; any record with an integer
// `code` and a text `text` serves, so this header does not tie the facade to the
// data-management service's headers.
#pragma once

#include <cstdint>

#include "kestrivox/ui_events.h"
#include "kestrivox/ui_records.h"

namespace kv::ui {

// wParam for a data-management result: 0 when the error code is 0, else -1.
constexpr int result_wparam(int error_code) { return error_code == 0 ? 0 : -1; }

// Raises `event` with result_wparam(error_code) and lParam 0.
void dispatch_result(int event, int error_code);

// Raises `event` for a contact result. Takes ownership of `users` (count entries) and
// of `version`: on success with users they go into a new t_ui_event_param_info (the
// error text and the version copied into it), on every other path they are released.
void dispatch_users_result(int event, int error_code, const char* error_text, t_ui_user* users,
                           int count, char* version);

}  // namespace kv::ui

template <class ErrorRecord>
void dispatch_event_info_param(int event, ErrorRecord error) {
  kv::ui::dispatch_result(event, error.code);
}

template <class ErrorRecord>
void dispatch_event_info_param_for_users(int event, ErrorRecord error, t_ui_user* users, int count,
                                         char* version) {
  kv::ui::dispatch_users_result(event, error.code, error.text, users, count, version);
}
