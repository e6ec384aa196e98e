// One row per request type: its code, where it goes, how a non-200 status and a missing
// reply are judged, the slot its result comes back through, and the family (or the
// handler) its thread runs.
#pragma once

#include <string>

#include "dm/dm_slots.h"
#include "dm/dm_types.h"

struct t_dm_thread_arg;
struct _xmlNode;

namespace kv::dm {

enum class Destination {
  none,    // never sent as a type of its own
  centre,  // the data-management centre given to dm_init
  server,  // dm_ip:dm_port of the server configuration
  web,     // the frame posted as the form field "param" to dm_web
  room,    // plain room queries to the media dispatch or the room's media server
};

// What a reply status other than 200 becomes in the error record.
enum class StatusPolicy {
  code_one,          // code 1, no text, no parse
  code_status,       // code = the status, no parse
  status_then_info,  // code = the status, parse; an "info" then gives code 1 and its text
  parse_info,        // parse; code stays 0 unless an "info" gives code 1 and its text
};

// Whether a reply that came without a readable document carries the failure text.
enum class MissingReply {
  text,     // code 1 and kDmNetworkFailText
  no_text,  // code 1 alone
};

using Handler = void (*)(t_dm_thread_arg* arg);

// When the road hands a result to the family's deliver.
enum class Delivery {
  slot_set,  // only while the row's slot is registered
  always,    // also while it is empty: the family calls other slots, or keeps state
};

// What a family gives the request road for its types (families described by field
// tables get theirs from table_family, dm_family.h); `record` is the request record
// the thread owns. Families may write into it, or hand it on as the result itself
// (make_result returning `record`): `release` then frees it and the thread does not.
struct Family {
  // The "Request" document; empty when none can be built (the road then fails with 1).
  std::string (*build)(const void* record);
  // The result record, made before the exchange; nullptr means no slot is called.
  void* (*make_result)(void* record);
  // Reads the children of a "Response" that the road accepted into the result (which
  // is nullptr when it could not be made: shared stores still learn the reply); 0, or
  // negative when memory ran out.
  int (*parse)(const _xmlNode* response, void* result, void* record);
  // Calls the row's slot with the error record and the result; the slot is never
  // empty unless `delivery` is always.
  void (*deliver)(AnySlot slot, t_dm_error error, void* result, void* record);
  // Frees the result after the slot has returned.
  void (*release)(void* result);
  // Frees a request record that owns more than its one block (nullptr: the thread's
  // plain release serves); not called when the record was the result.
  void (*release_record)(void* record);
  Delivery delivery = Delivery::slot_set;
};

struct RequestType {
  int type;
  const char* name;
  const char* code;  // the four digits that open the frame; nullptr when several or none
  Destination destination;
  StatusPolicy on_status;
  MissingReply on_missing;
  int slot;              // result slot; -1 for a type without one
  const Family* family;  // runs on the request road; nullptr for a handler of its own
  Handler handler;  // runs in place of the road (and may run it); nullptr with neither: nothing
};

// The row of `type`, or nullptr for a number that is no request type.
const RequestType* request_type(int type);

}  // namespace kv::dm
