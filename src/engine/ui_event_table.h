// The user-interface events as data: one row per code with what wParam and lParam
// carry and how the payload is released, expanded from the event list of
// kestrivox/ui_events.h. The dispatcher, the bridge and the tests read this table.
#pragma once

#include <cstdint>
#include <span>

#include "engine/ui_record_desc.h"
#include "kestrivox/ui_events.h"
#include "kestrivox/ui_release.h"

namespace kv::ui {

enum class WParamKind {
  zero,     // always 0
  ok_fail,  // 0 success, -1 failure
  result,   // a result code: 0 success, listed server statuses, else -1 or a small code
  index,    // a session index
  count,    // the number of entries in the payload array
  arg,      // the argument of an audio action
};

enum class PayloadKind {
  none,            // lParam 0
  integer,         // a plain integer
  text,            // an owned text, released with ui_util_free
  record,          // one record, released with release(record)
  record_one,      // one record, released with release(record, 1)
  record_counted,  // an array, released with release(array, wParam)
};

using ReleasePayload = void (*)(int wParam, std::intptr_t lParam);

struct EventDesc {
  int code;
  const char* name;
  WParamKind wparam;
  PayloadKind payload;
  RecordDescFn record;     // the record a record payload holds; nullptr otherwise
  ReleasePayload release;  // nullptr when the payload owns nothing
};

namespace detail {

template <class Fn>
struct ReleasedRecord;
template <class Record, class... Rest>
struct ReleasedRecord<void (*)(Record*, Rest...)> {
  using type = Record;
};
template <auto Fn>
using RecordOf = typename ReleasedRecord<decltype(Fn)>::type;

template <auto Fn>
void release_record(int, std::intptr_t lParam) {
  Fn(reinterpret_cast<RecordOf<Fn>*>(lParam));
}
template <auto Fn>
void release_one(int, std::intptr_t lParam) {
  Fn(reinterpret_cast<RecordOf<Fn>*>(lParam), 1);
}
template <auto Fn>
void release_counted(int wParam, std::intptr_t lParam) {
  Fn(reinterpret_cast<RecordOf<Fn>*>(lParam), wParam);
}
inline void release_text(int, std::intptr_t lParam) {
  ui_util_free(reinterpret_cast<void*>(lParam));
}

}  // namespace detail

// clang-format off
#define KV_UI_WPARAM_ZERO WParamKind::zero
#define KV_UI_WPARAM_OK_FAIL WParamKind::ok_fail
#define KV_UI_WPARAM_RESULT WParamKind::result
#define KV_UI_WPARAM_INDEX WParamKind::index
#define KV_UI_WPARAM_COUNT WParamKind::count
#define KV_UI_WPARAM_ARG WParamKind::arg

#define KV_UI_PAYLOAD_NONE(fn) PayloadKind::none, nullptr, nullptr
#define KV_UI_PAYLOAD_INT(fn) PayloadKind::integer, nullptr, nullptr
#define KV_UI_PAYLOAD_TEXT(fn) PayloadKind::text, nullptr, &detail::release_text
#define KV_UI_PAYLOAD_REC(fn) \
  PayloadKind::record, &record_desc<detail::RecordOf<&fn>>, &detail::release_record<&fn>
#define KV_UI_PAYLOAD_REC_1(fn) \
  PayloadKind::record_one, &record_desc<detail::RecordOf<&fn>>, &detail::release_one<&fn>
#define KV_UI_PAYLOAD_REC_W(fn) \
  PayloadKind::record_counted, &record_desc<detail::RecordOf<&fn>>, &detail::release_counted<&fn>

#define KV_UI_EVENT_ROW(code, name, wparam, lparam, release) \
  EventDesc{code, #name, KV_UI_WPARAM_##wparam, KV_UI_PAYLOAD_##lparam(release)},
// clang-format on

// Every event, in code order.
inline constexpr EventDesc kEvents[] = {KV_UI_EVENTS(KV_UI_EVENT_ROW)};

#undef KV_UI_EVENT_ROW
#undef KV_UI_WPARAM_ZERO
#undef KV_UI_WPARAM_OK_FAIL
#undef KV_UI_WPARAM_RESULT
#undef KV_UI_WPARAM_INDEX
#undef KV_UI_WPARAM_COUNT
#undef KV_UI_WPARAM_ARG
#undef KV_UI_PAYLOAD_NONE
#undef KV_UI_PAYLOAD_INT
#undef KV_UI_PAYLOAD_TEXT
#undef KV_UI_PAYLOAD_REC
#undef KV_UI_PAYLOAD_REC_1
#undef KV_UI_PAYLOAD_REC_W

inline constexpr int kFirstEvent = EVENT_LOGIN_RESULT;
inline constexpr int kLastEvent = EVENT_LOCATION_REPORT;

// The row of `code`, or nullptr for a code outside the table.
constexpr const EventDesc* find_event(int code) {
  for (const EventDesc& e : kEvents) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

// Releases an event's payload as its row says; codes outside the table and payloads
// that own nothing are left alone.
inline void release_payload(int code, int wParam, std::intptr_t lParam) {
  const EventDesc* event = find_event(code);
  if (event != nullptr && event->release != nullptr && lParam != 0) event->release(wParam, lParam);
}

}  // namespace kv::ui
