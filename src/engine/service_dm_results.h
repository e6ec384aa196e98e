// The facade's handlers of data-management results: one row per slot, read by the
// registration and by the tests that pin the rows.
#pragma once

#include <span>

#include "dm/dm_chatroom.h"
#include "dm/dm_types.h"
#include "kestrivox/ui_records.h"

namespace kv::engine {

// Who may see a result: everyone, only a logged-in user, only while the service runs.
enum class DmGate { none, login, dm };

// How the result code becomes wParam (see dm_wparam).
enum class DmWParam { R0, RU, RP, RG, RN, RC, RR, RA, R0_record, zero, own };

// When a row builds its record: always (also on failure), on success only, when the
// result carries what it copies, never.
enum class DmLParam { always, success, present, none };

struct DmResultRow {
  int slot;
  const char* handler;
  DmGate gate;
  DmWParam wparam;
  int event;  // 0: chosen from the result (tag kind, list kind, note type, direction, operation)
  const char* builder;
  DmLParam lparam;
  void (*fill)(t_dm_callbacks& table);
};

std::span<const DmResultRow> dm_result_rows();

// wParam of `rule` for a result code; `own` and `R0_record` answer as R0 here.
int dm_wparam(DmWParam rule, int code);

// A room's members with their gifts as user marks, ids and names cut inside their
// fields; `value` is the record's gift kind. NULL without members or a room, or without
// memory.
t_ui_chat_info_one* room_gift_marks(const char* room_id, const t_dm_online_member* members,
                                    int count, int value);

}  // namespace kv::engine
