// The rows the facade registers with the SIP layer and the data-management service.
#pragma once

#include <span>

#include "dm/dm_types.h"
#include "sip/sip_callbacks.h"

namespace kv::engine {

struct SipHandler {
  int slot;
  t_sip_any_callback handler;
};

struct DmHandler {
  int slot;
  void (*fill)(t_dm_callbacks& table);
};

std::span<const SipHandler> sip_handlers();
std::span<const DmHandler> dm_handlers();

}  // namespace kv::engine
