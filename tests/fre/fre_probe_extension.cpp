// A small extension for the host's own tests: it echoes, keeps a handle past its call,
// raises status events from a thread of its own and answers "ane_ui_callback".
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/fre/fre.h"

namespace {

FREObject g_kept = nullptr;
std::atomic<int> g_open_contexts{0};
std::atomic<int> g_pulls{0};

FREObject make_int(int32_t v) {
  FREObject o = nullptr;
  FRENewObjectFromInt32(v, &o);
  return o;
}

FREObject echo(FREContext, void*, uint32_t argc, FREObject argv[]) {
  return argc > 0 ? argv[0] : nullptr;
}

FREObject keep(FREContext, void*, uint32_t argc, FREObject argv[]) {
  g_kept = argc > 0 ? argv[0] : nullptr;
  return nullptr;
}

FREObject use_kept(FREContext, void*, uint32_t, FREObject[]) {
  fre_kind type;
  return make_int(static_cast<int32_t>(FREGetObjectType(g_kept, &type)));
}

// Raises argv[0] status events "ui_event" from another thread and joins it.
FREObject emit(FREContext ctx, void*, uint32_t argc, FREObject argv[]) {
  int32_t n = 0;
  if (argc > 0) FREGetObjectAsInt32(argv[0], &n);
  std::thread worker([ctx, n] {
    for (int32_t i = 0; i < n; ++i) {
      FREDispatchStatusEventAsync(ctx, reinterpret_cast<const uint8_t*>("ui_event"),
                                  reinterpret_cast<const uint8_t*>("info"));
    }
  });
  worker.join();
  return nullptr;
}

FREObject open_contexts(FREContext, void*, uint32_t, FREObject[]) {
  return make_int(g_open_contexts.load());
}

FREObject function_data(FREContext, void* data, uint32_t, FREObject[]) {
  return make_int(data == nullptr ? -1 : *static_cast<int32_t*>(data));
}

FREObject ui_callback(FREContext, void*, uint32_t, FREObject[]) { return make_int(++g_pulls); }

int32_t g_data = 42;

const FRENamedFunction kTable[] = {
    {reinterpret_cast<const uint8_t*>("echo"), nullptr, echo},
    {reinterpret_cast<const uint8_t*>("keep"), nullptr, keep},
    {reinterpret_cast<const uint8_t*>("use_kept"), nullptr, use_kept},
    {reinterpret_cast<const uint8_t*>("emit"), nullptr, emit},
    {reinterpret_cast<const uint8_t*>("open_contexts"), nullptr, open_contexts},
    {reinterpret_cast<const uint8_t*>("function_data"), &g_data, function_data},
    {reinterpret_cast<const uint8_t*>("ane_ui_callback"), nullptr, ui_callback},
};

void ctx_init(void*, const uint8_t*, FREContext, uint32_t* count, const FRENamedFunction** table) {
  ++g_open_contexts;
  *count = sizeof kTable / sizeof kTable[0];
  *table = kTable;
}

void ctx_fin(FREContext) { --g_open_contexts; }

}  // namespace

extern "C" __attribute__((visibility("default"))) void ProbeInit(void** ext,
                                                                 fre_context_init_fn* init,
                                                                 fre_context_fin_fn* fin) {
  *ext = nullptr;
  *init = ctx_init;
  *fin = ctx_fin;
}

extern "C" __attribute__((visibility("default"))) void ProbeFin(void*) {}
