// The bridge between the engine's event callback and the runtime's thread: the context
// the runtime gave, the event queue, the event callback, the hot-key callback and the
// function that hands queued events to the script.
#pragma once

#include <cstdint>

#include "platform/fre/fre.h"

// The context the runtime created; nullptr while none exists. Read from engine threads.
FREContext ane_current_context();
void ane_set_context(FREContext ctx);

// Prepares the queue for a new context (releasing what an earlier context left).
void ane_queue_open();
// Waits out pushes in flight, then releases every queued payload.
void ane_queue_close();

// The engine's event callback (registered by the event-callback function of the table).
void onLibraryEvent(int event, int wParam, intptr_t lParam);

// Slot 12: the oldest queued event as [code, wParam, parameter, time], or null.
FREObject ane_ui_callback(FREContext ctx, void* data, std::uint32_t argc, FREObject argv[]);

extern "C" __attribute__((visibility("default"))) int onGlobalHotkey(int key, int flags);

// The hot-key event: F8 down (lParam 0) or up (lParam 1).
inline constexpr std::uint32_t EVENT_GLOBAL_HOTKEY = 2048;

// Appends one event, stamped with the local time of day, at the queue's tail; false
// when no node could be allocated (the payload is then still the caller's).
bool ane_event_queue_push(std::uint32_t event, std::int32_t wParam, std::intptr_t lParam);

// Releases an event's payload the way the bridge's row for its code says; codes outside
// the table and payloads that own nothing are left alone.
void ane_event_release(std::uint32_t event, std::int32_t wParam, std::intptr_t lParam);
