// The four entry points the runtime calls to set up and tear down the extension and
// its context.
#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "ane/ane_events.h"
#include "ane/ane_functions.h"
#include "platform/hotkey/kestrivox_global_hook.h"

#define KV_ANE_API extern "C" __attribute__((visibility("default")))

namespace {

using Table = std::unique_ptr<FRENamedFunction[]>;

// Each context's table, kept while the runtime may read it. Runtime thread only.
std::vector<std::pair<FREContext, Table>>& tables() {
  static std::vector<std::pair<FREContext, Table>> held;
  return held;
}

void forget_table(FREContext ctx) {
  auto& held = tables();
  held.erase(
      std::remove_if(held.begin(), held.end(), [ctx](const auto& t) { return t.first == ctx; }),
      held.end());
}

}  // namespace

KV_ANE_API void CtxInit(void*, const std::uint8_t*, FREContext ctx, std::uint32_t* count_out,
                        const FRENamedFunction** table_out) {
  // What an earlier context left queued is given back before the new one is served.
  ane_queue_open();
  ane_set_context(ctx);
  *count_out = kAneFunctionCount;
  Table table(new (std::nothrow) FRENamedFunction[kAneFunctionCount]());
  if (table != nullptr) ane_fill_function_table(table.get());
  *table_out = table.get();
  forget_table(ctx);
  tables().emplace_back(ctx, std::move(table));
  InstallHook(&onGlobalHotkey);
}

KV_ANE_API void CtxFin(FREContext ctx) {
  // A context that a later one replaced is no longer served: only its table goes.
  if (ctx == ane_current_context()) {
    ane_queue_close();
    UninstallHook();
  }
  forget_table(ctx);
}

KV_ANE_API void ExtInit(void**, fre_context_init_fn* context_init_out,
                        fre_context_fin_fn* context_fin_out) {
  *context_init_out = &CtxInit;
  *context_fin_out = &CtxFin;
}

KV_ANE_API void ExtFin(void*) {}
