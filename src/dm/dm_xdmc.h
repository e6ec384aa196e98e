// The receiver of the XDM notifications (presence and the like) that the SIP
// signalling passes on: it takes them and does nothing with them.
#pragma once

#include <cstdint>

// `context` carries the subscription id; `texts` holds `count` body texts,
// borrowed for the call. 0.
int dm_xdmc_notify(void* context, std::int32_t kind, char** texts, std::int32_t count);
