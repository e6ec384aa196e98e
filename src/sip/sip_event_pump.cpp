// The event pump: one stack event per turn, after the stack's automatic actions,
// to the handler of its family.
#include <array>
#include <atomic>

#include "foundation/trace.h"
#include "sip/poc_configuration.h"
#include "sip/sip_sdk.h"
#include "sip/stack/sip_stack.h"

namespace kv::sip {
namespace {

struct FamilyRow {
  EventFamily family;
  int first;
  int last;
};

constexpr FamilyRow kFamilies[] = {
    {EventFamily::registration, SIP_EVT_REG_NEW, SIP_EVT_REG_TERMINATED},
    {EventFamily::call_invite, SIP_EVT_CALL_FIRST, SIP_EVT_CALL_LAST},
    {EventFamily::call_noninvite, SIP_EVT_INCALL_NEW, SIP_EVT_INCALL_CLOSED},
    {EventFamily::call_released, SIP_EVT_CALL_RELEASED, SIP_EVT_CALL_RELEASED},
    {EventFamily::stateless, SIP_EVT_MESSAGE_NEW, SIP_EVT_MESSAGE_GLOBALFAILURE},
    {EventFamily::presence, SIP_EVT_SUBSCRIPTION_FIRST, SIP_EVT_SUBSCRIPTION_LAST},
};

std::array<std::atomic<EventHandler>, std::size(kFamilies)> g_handlers{};

}  // namespace

void set_event_handler(EventFamily family, EventHandler handler) {
  g_handlers[static_cast<std::size_t>(family)].store(handler);
}

bool event_family_of(int type, EventFamily& family) {
  for (const FamilyRow& row : kFamilies) {
    if (type >= row.first && type <= row.last) {
      family = row.family;
      return true;
    }
  }
  return false;
}

}  // namespace kv::sip

int SIP_SDK_process_event() {
  if (kv::sip::sip_state().started == 0) return -1;
  eXosip_event_t* event = eXosip_event_get();
  eXosip_lock();
  eXosip_automatic_action();
  eXosip_unlock();
  if (event == nullptr) return 0;
  kv::sip::EventFamily family{};
  if (kv::sip::event_family_of(event->type, family)) {
    const kv::sip::EventHandler handler =
        kv::sip::g_handlers[static_cast<std::size_t>(family)].load();
    if (handler != nullptr) handler(event);
  } else {
    KV_TRACE("SIP_SDK_process_event: unknown event type %d", event->type);
  }
  eXosip_event_free(event);
  return 0;
}
