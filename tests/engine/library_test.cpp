// libKestrivox.so as a user interface sees it: the public interface and nothing else
// in its dynamic symbols, and records released through it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/ui_event_table.h"
#include "support/engine_events.h"

namespace {

struct Library {
  void* handle = dlopen(KV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
};

std::set<std::string> public_interface() {
  std::set<std::string> names = {"serviceSetEventCallback", "dispatch_event", "ui_util_free",
                                 "ui_util_free_group"};
#define KV_RELEASE_NAME(code, name, wparam, lparam, release) names.insert(#release);
  KV_UI_EVENTS(KV_RELEASE_NAME)
#undef KV_RELEASE_NAME
  names.erase("0");
  return names;
}

TEST(Library, ExportsThePublicInterface) {
  Library library;
  ASSERT_NE(library.handle, nullptr) << dlerror();
  const std::set<std::string> names = public_interface();
  EXPECT_EQ(names.size(), 31u);
  for (const std::string& name : names) {
    EXPECT_NE(dlsym(library.handle, name.c_str()), nullptr) << name;
  }
}

TEST(Library, HidesTheInternals) {
  Library library;
  ASSERT_NE(library.handle, nullptr) << dlerror();
  // Internal functions that the exports call, so present in the library but local.
  for (const char* name : {"_Z10mem_mallocmPKci", "_Z9trace_logPKciS0_z",
                           "_ZN2kv2ui13release_ownedERKNS0_10RecordDescEPvPFvS4_E"}) {
    EXPECT_EQ(dlsym(library.handle, name), nullptr) << name;
  }
}

std::intptr_t g_last = 0;
void keep(int, int, std::intptr_t lParam) { g_last = lParam; }

TEST(Library, RecordsGoBackThroughTheLibrary) {
  serviceSetEventCallback(keep);
  for (const kv::ui::EventDesc& e : kv::ui::kEvents) {
    SCOPED_TRACE(e.name);
    const kv::test::EventPayload payload = kv::test::make_payload(e);
    dispatch_event(e.code, payload.wParam, payload.lParam);
    EXPECT_EQ(g_last, payload.lParam);
    kv::ui::release_payload(e.code, payload.wParam, g_last);
  }
}

}  // namespace
