// A small extension built from the bridge's pieces, loaded by the host with dlopen as
// the runtime would load the bridge: the enciphering functions, a reader and a
// converter, and an event announced from another thread and pulled as a record.
#include <cstdlib>
#include <thread>

#include "ane/ane_cipher.h"
#include "ane/ane_convert.h"
#include "ane/ane_read.h"

namespace {

const std::uint8_t* u8(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

// The user's display name, read through the user reader.
FREObject read_user_name(FREContext, void*, std::uint32_t argc, FREObject argv[]) {
  t_ui_user* user = nullptr;
  a2c_t_ui_user(argc > 0 ? argv[0] : nullptr, 1, &user);
  FREObject name = user == nullptr ? nullptr : c2a_string(user->name);
  a2c_free_t_ui_user(user);
  std::free(user);
  return name;
}

FREObject announce(FREContext ctx, void*, std::uint32_t, FREObject[]) {
  std::thread([ctx] { FREDispatchStatusEventAsync(ctx, u8("ui_event"), u8("info")); }).join();
  return nullptr;
}

FREObject pull(FREContext, void*, std::uint32_t, FREObject[]) {
  t_ui_event_version version{};
  version.version = const_cast<char*>("2.0.1");
  version.flag = 2;
  version.url = const_cast<char*>("http://example.invalid/kv.zip");
  return c2a_t_ui_event_version(&version);
}

const FRENamedFunction kTable[] = {
    {u8("ane_encrypt_AES_CBC_128"), nullptr, ane_encrypt_AES_CBC_128},
    {u8("ane_decrypt_AES_CBC_128"), nullptr, ane_decrypt_AES_CBC_128},
    {u8("read_user_name"), nullptr, read_user_name},
    {u8("announce"), nullptr, announce},
    {u8("ane_ui_callback"), nullptr, pull},
};

void ctx_init(void*, const std::uint8_t*, FREContext, std::uint32_t* count,
              const FRENamedFunction** table) {
  *count = sizeof kTable / sizeof kTable[0];
  *table = kTable;
}

void ctx_fin(FREContext) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) void ExtInit(void**, fre_context_init_fn* init,
                                                               fre_context_fin_fn* fin) {
  *init = ctx_init;
  *fin = ctx_fin;
}

extern "C" __attribute__((visibility("default"))) void ExtFin(void*) {}
