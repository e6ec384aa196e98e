// The session's SDP: the three bodies it sends and the reading of the other
// party's offer or answer into its media block.
#pragma once

#include <cstddef>

#include "sip/sip_session.h"

struct sdp_message;

inline constexpr std::size_t kSdpBodySize = 512;

// Each writes into `buffer` (kSdpBodySize characters): 0, or -1 when the buffer
// or the slot is missing or the slot is not in use.
int Body_prepare_sdp_offer(char* buffer, const t_sip_session* session);
int Body_prepare_sdp_answer(char* buffer, const t_sip_session* session);
int Body_prepare_sdp_update(char* buffer, const t_sip_session* session);

// Reads the remote SDP of transaction `tid` into the slot's media block: 0 or -1.
int pMediaResult(t_sip_session* session, int tid);

namespace kv::sip {

// The reading behind pMediaResult, over a parsed SDP (null when there was none).
int sdp_read_media(t_sip_session* session, const sdp_message* sdp);
// The same over a body text; null or unparsable text reads as no SDP.
int sdp_read_media_text(t_sip_session* session, const char* body);

}  // namespace kv::sip
