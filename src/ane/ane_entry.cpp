// The four entry points the runtime calls to set up and tear down the extension and
// its context.
#include <cstdlib>

#include "ane/ane_events.h"
#include "ane/ane_functions.h"
#include "platform/hotkey/kestrivox_global_hook.h"

#define KV_ANE_API extern "C" __attribute__((visibility("default")))

KV_ANE_API void CtxInit(void*, const std::uint8_t*, FREContext ctx, std::uint32_t* count_out,
                        const FRENamedFunction** table_out) {
  ane_set_context(ctx);
  *count_out = kAneFunctionCount;
  // The runtime reads the table for the context's life; it is never released.
  auto* table =
      static_cast<FRENamedFunction*>(std::calloc(kAneFunctionCount, sizeof(FRENamedFunction)));
  if (table != nullptr) ane_fill_function_table(table);
  *table_out = table;
  ane_queue_open();
  InstallHook(&onGlobalHotkey);
}

KV_ANE_API void CtxFin(FREContext) {
  ane_set_context(nullptr);
  ane_queue_close();
  UninstallHook();
}

KV_ANE_API void ExtInit(void**, fre_context_init_fn* context_init_out,
                        fre_context_fin_fn* context_fin_out) {
  *context_init_out = &CtxInit;
  *context_fin_out = &CtxFin;
}

KV_ANE_API void ExtFin(void*) {}
