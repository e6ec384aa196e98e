// A user interface in miniature, written against libKestrivox.so and its public headers
// alone: fill the settings, start, log in, print every event as it arrives, log out,
// stop. Without a centre given it runs against the test rig on loopback.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kestrivox/kestrivox.h"
#include "support/engine_rig.h"

namespace {

struct Options {
  std::string centre_host;
  int centre_port = 0;
  std::string user = "13800000001";
  std::string password = "demo-password";
  std::string local_ip = "127.0.0.1";
  std::string domain = "poc.kestrivox.net";
};

const char* event_name(int code) {
#define KV_DEMO_NAME(c, name, wparam, lparam, release) \
  if (code == c) return #name;
  KV_UI_EVENTS(KV_DEMO_NAME)
#undef KV_DEMO_NAME
  return "unknown event";
}

template <class Record>
void release_one(void (*release)(Record*), intptr_t lParam) {
  release(reinterpret_cast<Record*>(lParam));
}
template <class Record>
void release_one_of(void (*release)(Record*, int), intptr_t lParam) {
  release(reinterpret_cast<Record*>(lParam), 1);
}
template <class Record>
void release_counted(void (*release)(Record*, int), intptr_t lParam, int count) {
  release(reinterpret_cast<Record*>(lParam), count);
}

// Back to the engine's heap through the release its event names.
void release(int code, int wParam, intptr_t lParam) {
  if (lParam == 0) return;
#define KV_DEMO_RELEASE_NONE(fn)
#define KV_DEMO_RELEASE_INT(fn)
#define KV_DEMO_RELEASE_TEXT(fn) ui_util_free(reinterpret_cast<void*>(lParam));
#define KV_DEMO_RELEASE_REC(fn) release_one(fn, lParam);
#define KV_DEMO_RELEASE_REC_1(fn) release_one_of(fn, lParam);
#define KV_DEMO_RELEASE_REC_W(fn) release_counted(fn, lParam, wParam);
#define KV_DEMO_RELEASE(c, name, wparam, lparam, fn) \
  if (code == c) {                                   \
    KV_DEMO_RELEASE_##lparam(fn) return;             \
  }
  KV_UI_EVENTS(KV_DEMO_RELEASE)
#undef KV_DEMO_RELEASE
}

std::string describe(int code, intptr_t lParam) {
  if (lParam == 0) return "";
  if (code == EVENT_SERVER_CFG_GET) {
    const auto* cfg = reinterpret_cast<const t_ui_server_cfg*>(lParam);
    const auto text = [](const char* t) { return std::string(t == nullptr ? "" : t); };
    return "sip " + text(cfg->sip_ip) + ":" + std::to_string(cfg->sip_port) + ", data management " +
           text(cfg->dm_ip) + ":" + std::to_string(cfg->dm_port) + ", media dispatch " +
           text(cfg->mdsc_ip) + ":" + std::to_string(cfg->mdsc_port);
  }
  return "a record";
}

std::mutex g_lock;
std::condition_variable g_arrived;
std::map<int, int> g_seen;  // code -> wParam of its latest arrival
const auto g_begin = std::chrono::steady_clock::now();

void on_event(int code, int wParam, intptr_t lParam) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - g_begin).count();
  std::printf("%8.3f %s (0x%X) wParam %d%s%s\n", seconds, event_name(code),
              static_cast<unsigned>(code), wParam, lParam != 0 ? ": " : "",
              describe(code, lParam).c_str());
  std::fflush(stdout);
  release(code, wParam, lParam);
  std::lock_guard hold(g_lock);
  g_seen[code] = wParam;
  g_arrived.notify_all();
}

// The wParam of the first `code` within 30 s; -100 when none came.
int await(int code) {
  std::unique_lock hold(g_lock);
  if (!g_arrived.wait_for(hold, std::chrono::seconds(30), [code] { return g_seen.count(code); })) {
    return -100;
  }
  return g_seen[code];
}

void copy(char* field, std::size_t size, const std::string& text) {
  std::snprintf(field, size, "%s", text.c_str());
}

bool parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) return false;
    if (arg == "--centre") {
      const std::string text = value;
      const std::size_t colon = text.rfind(':');
      if (colon == std::string::npos) return false;
      options->centre_host = text.substr(0, colon);
      options->centre_port = std::atoi(text.c_str() + colon + 1);
    } else if (arg == "--user") {
      options->user = value;
    } else if (arg == "--password") {
      options->password = value;
    } else if (arg == "--local-ip") {
      options->local_ip = value;
    } else if (arg == "--domain") {
      options->domain = value;
    } else {
      return false;
    }
    ++i;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: kestrivox-demo [--centre host:port --user ID --password PW "
                 "--local-ip IP --domain SIP-DOMAIN]\n");
    return 2;
  }
  // The engine's own SIP port, where the rig's registrar answers.
  constexpr int kEngineSipPort = 6096;
  std::unique_ptr<kv::test::EngineRig> rig;
  if (options.centre_host.empty()) {
    rig = std::make_unique<kv::test::EngineRig>(kEngineSipPort);
    rig->start_registrar("registrar_login.xml");
    options.centre_host = "127.0.0.1";
    options.centre_port = rig->centre.port();
  }

  t_ui_poc_setting* setting = servicePocSetting();
  copy(setting->user_id, sizeof setting->user_id, options.user);
  copy(setting->user_pwd, sizeof setting->user_pwd, options.password);
  copy(setting->local_ip, sizeof setting->local_ip, options.local_ip);
  copy(setting->sip_server_domain, sizeof setting->sip_server_domain, options.domain);
  serviceSetEventCallback(&on_event);
  serviceEngineDmStart(options.centre_host.c_str(), options.centre_port);
  serviceEngineStart();

  std::printf("login: %d\n", service_login());
  const int login = await(EVENT_LOGIN_RESULT);
  int logout = -100;
  if (login == 0) {
    std::printf("logout: %d\n", service_logout());
    logout = await(EVENT_LOGOUT_RESULT);
  }
  // Stopped before exit: the SIP stack must not outlive the layers above it.
  serviceEngineStop();
  serviceEngineDmStop();
  std::printf("stopped\n");
  return login == 0 && logout == 0 ? 0 : 1;
}
