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
