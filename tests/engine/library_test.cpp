// libKestrivox.so as a user interface sees it: the public interface and nothing else
// in its dynamic symbols, and records released through it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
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
  std::set<std::string> names = {
      "serviceSetEventCallback", "dispatch_event", "dispatch_event_info_param",
      "dispatch_event_info_param_for_users", "ui_util_free", "ui_util_free_group",
      "ui_util_dup_user", "ui_util_dup_serverCfg", "ui_util_dup_contacts",
      "ui_util_dup_contacts_for_search", "ui_util_dup_chatrooms", "ui_util_dup_contact_pb",
      "ui_util_parse_datatime", "ui_util_free_contact_pb",
      // life cycle and settings
      "servicePocSetting", "serviceEngineDmStart", "serviceEngineDmStop", "serviceDmState",
      "serviceEngineStart", "serviceEngineStop", "serviceEngineState", "serviceStatusCheck",
      "serviceEngineSetApn", "serviceEngineTimerTriger", "service_audio_set_mute",
      "serviceMmiTrace", "serviceRegisterEvent", "serviceRegisterDmEvent",
      // login
      "service_login", "service_logout", "service_update_setting", "service_sms_center",
      // sessions
      "service_get_sessionCode_1to1", "service_get_sessionCode_by_sessionId",
      "service_set_sessionCode_by_sessionId", "service_get_sessionId_by_sessionCode",
      "service_get_sessionType", "printSessionCodeList", "service_session_enter_chat",
      "service_session_exit_chat", "service_session_leave_call",
      // talk and audio
      "service_media_talk_request", "service_media_talk_release", "service_audio_action_complete",
      "service_audio_player_data", "service_audio_recorder_data", "service_message_send_chatroom"};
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
  EXPECT_EQ(names.size(), 74u);
  for (const std::string& name : names) {
    EXPECT_NE(dlsym(library.handle, name.c_str()), nullptr) << name;
  }
}

// The library's defined dynamic symbols, as the linker wrote them.
std::set<std::string> defined_dynamic_symbols() {
  std::set<std::string> names;
  const std::string command =
      std::string("nm -D --defined-only --format=just-symbols '") + KV_LIBRARY_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string name(line);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (!name.empty()) names.insert(name);
  }
  pclose(pipe);
  return names;
}

TEST(Library, ExportsNothingElse) { EXPECT_EQ(defined_dynamic_symbols(), public_interface()); }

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
