// The user agent's one registration at the registrar: REGISTER at login,
// un-REGISTER at logout, the wildcard clean-up after a 409, and the handler of
// the stack's registration events that reports their results.
#pragma once

#include "sip/stack/sip_event.h"

// 0, -1, or the stack's error.
int ui_register();
// A REGISTER with Contact "*" and expiry 0, clearing every binding.
int ui_register_remove_all();
// 0 or -1.
int ui_unregister();
// Registration events (types 0 to 4) on the stack thread.
void ua_ev_reg_event_handle(eXosip_event_t* event);
