#include "engine/service_state.h"

namespace kv::engine {
namespace {

std::mutex g_settings_lock;
EngineSettings g_settings;

t_ui_poc_setting g_poc_setting{};

}  // namespace

std::atomic<int> g_engine_started{0};
std::atomic<int> g_dm_started{0};
std::atomic<int> g_logged_in{0};

EngineSettings engine_settings() {
  std::lock_guard lock(g_settings_lock);
  return g_settings;
}

void set_engine_settings(const EngineSettings& settings) {
  std::lock_guard lock(g_settings_lock);
  g_settings = settings;
}

std::mutex& facade_lock() {
  static std::mutex lock;
  return lock;
}

std::condition_variable& facade_changed() {
  static std::condition_variable changed;
  return changed;
}

FacadeState& facade_state() {
  static FacadeState state;
  return state;
}

t_ui_poc_setting& settings_record() { return g_poc_setting; }

}  // namespace kv::engine

extern "C" t_ui_poc_setting* servicePocSetting() { return &kv::engine::settings_record(); }
