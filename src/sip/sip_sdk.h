// Bringing the SIP stack up and down, and the event pump that runs on its thread.
#pragma once

#include "sip/stack/sip_event.h"

// Each step needs the one before: configured, then initialised, then started.
int SIP_SDK_init();
int SIP_SDK_start();
int SIP_SDK_destroy();
// 0 while started and the stack thread is alive, else -1.
int SIP_SDK_state_check();
void SIP_SDK_keepalive_failed();
// One event of the stack to its family's handler: -1 when not started, else 0.
int SIP_SDK_process_event();
// Clears the layer's global tables before the stack is initialised.
void sip_sdk_global_init();

namespace kv::sip {

enum class EventFamily : int {
  registration = 0,    // 0-4
  call_invite = 1,     // 5-17
  call_noninvite = 2,  // 18-25
  call_released = 3,   // 26
  stateless = 4,       // 27-33
  presence = 5,        // 34-53
};

using EventHandler = void (*)(eXosip_event_t* event);

// The handler of a family of stack events; a family without one drops its events.
void set_event_handler(EventFamily family, EventHandler handler);
// The family of a stack event type; false for types outside every family.
bool event_family_of(int type, EventFamily& family);

}  // namespace kv::sip
