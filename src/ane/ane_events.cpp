#include "ane/ane_events.h"

#include <atomic>

namespace {

std::atomic<FREContext> g_context{nullptr};

}  // namespace

FREContext ane_current_context() { return g_context.load(std::memory_order_acquire); }

void ane_set_context(FREContext ctx) { g_context.store(ctx, std::memory_order_release); }

void ane_queue_open() {}

void ane_queue_close() {}

void onLibraryEvent(int, int, intptr_t) {}

FREObject ane_ui_callback(FREContext, void*, std::uint32_t, FREObject[]) { return nullptr; }

extern "C" int onGlobalHotkey(int, int) { return 0; }
