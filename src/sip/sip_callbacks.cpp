#include "sip/sip_callbacks.h"

#include <mutex>

#include "foundation/trace.h"
#include "sip/stack/sip_stack.h"

namespace {

// Written by the facade's thread, read by the stack thread.
std::mutex g_lock;
t_sip_callbacks gSipCallbacks{};

template <class Slot>
void store(Slot& slot, t_sip_any_callback callback) {
  slot = reinterpret_cast<Slot>(callback);
}

}  // namespace

int SIP_SDK_set_callback(int type, t_sip_any_callback callback) {
  int result = 0;
  if (type == SIP_CB_SIP_EXCEPTION) {
    eXosip_set_read_error_callback(reinterpret_cast<t_sip_read_error_cb>(callback));
    return result;
  }
  const std::lock_guard lock(g_lock);
  switch (type) {
    case 0:
      store(gSipCallbacks.On_Result, callback);
      break;
    case 1:
      store(gSipCallbacks.On_IncomingCall, callback);
      break;
    case 2:
      store(gSipCallbacks.On_MessageRecv, callback);
      break;
    case 3:
      store(gSipCallbacks.On_MessageSent, callback);
      break;
    case 4:
      store(gSipCallbacks.On_CallReleased, callback);
      break;
    case 5:
      store(gSipCallbacks.On_SessionUpdated, callback);
      break;
    case 6:
      store(gSipCallbacks.On_PublishResult, callback);
      break;
    case 7:
      store(gSipCallbacks.On_SubscribeResult, callback);
      break;
    case 8:
      store(gSipCallbacks.On_Reserved, callback);
      break;
    default:
      KV_TRACE("Unknown callback type %d input", type);
      result = -1;
      break;
  }
  return result;
}

namespace kv::sip {

t_sip_callbacks sip_callbacks() {
  const std::lock_guard lock(g_lock);
  return gSipCallbacks;
}

void sip_callbacks_clear() {
  const std::lock_guard lock(g_lock);
  gSipCallbacks = t_sip_callbacks{};
}

}  // namespace kv::sip
