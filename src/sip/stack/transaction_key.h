// The keys that match a message with its transaction, after RFC 3261 17.1.3
// and 17.2.3, so that finding a transaction is one look-up however many are held.
#pragma once

#include <string>

#include "sip/stack/osip_headers.h"

namespace kv::sipstack {

// For an incoming request, the key of its server transaction: the top Via's
// branch and sent-by with the method (an ACK takes its INVITE's). A branch
// without the "z9hG4bK" cookie falls back to Call-ID, CSeq number, From tag and
// sent-by. For our own request, and for an answer to it, the key of the client
// transaction: the top Via's branch with the CSeq method. Empty when the message
// lacks what its key needs; such a message matches nothing.
std::string server_key(const osip_message_t* request);
std::string client_key(const osip_message_t* message);

}  // namespace kv::sipstack
