// One row per request type: its code, where it goes, how a non-200 status is judged,
// the slot its result comes back through, and the handler its thread runs.
#pragma once

#include "dm/dm_types.h"

struct t_dm_thread_arg;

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

struct RequestType {
  int type;
  const char* name;
  const char* code;  // the four digits that open the frame; nullptr when several or none
  Destination destination;
  StatusPolicy on_status;
  MissingReply on_missing;
  int slot;         // result slot; -1 for a type without one
  Handler handler;  // nullptr until the family is built: the thread then does nothing
};

// The row of `type`, or nullptr for a number that is no request type.
const RequestType* request_type(int type);

}  // namespace kv::dm
