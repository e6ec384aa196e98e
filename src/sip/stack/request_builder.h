// Builders of requests and answers shared by the stack's modules (lock held).
#pragma once

#include <osipparser2/osip_message.h>

#include <string>

#include "sip/stack/stack_internal.h"

namespace kv::sipstack {

// A top Via for a new request: our address, rport when enabled, a fresh branch.
std::string top_via_text(int port);
// A fresh branch value for a top Via ("z9hG4bK" and random hex).
std::string new_branch();
int build_request(osip_message_t** out, const char* method, const char* request_uri, const char* to,
                  const char* from, const char* route);
int build_response(osip_message_t* request, int status, osip_message_t** out);
// A copy of a sent request made ready to go again: credentials removed, a new
// top Via, CSeq number `cseq`. 0 or -1.
int renew_request(Stack& s, osip_message_t* m, int cseq);
// Replaces (or adds) the header `name` with `value`; a null value only removes it.
void replace_header(osip_message_t* m, const char* name, const char* value);
// Hands `request` (taken) to a new client transaction and keeps a copy of it in
// `last` (replacing the one before) and its transaction in `last_tid`. 0 or -1.
int send_kept(Stack& s, osip_message_t* request, osip_message_t*& last, int& last_tid);
// false when the request, with its NUL, cannot be compressed into one datagram.
bool fits_transport(Stack& s, osip_message_t* msg);

}  // namespace kv::sipstack
