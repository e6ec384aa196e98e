// The stack lock held for a scope by the SIP layer's operations and actions.
#pragma once

#include "sip/stack/sip_stack.h"

namespace kv::sip {

struct StackLock {
  StackLock() { eXosip_lock(); }
  ~StackLock() { eXosip_unlock(); }
  StackLock(const StackLock&) = delete;
  StackLock& operator=(const StackLock&) = delete;
};

}  // namespace kv::sip
