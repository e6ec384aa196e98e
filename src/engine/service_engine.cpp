// The engine's life cycle: the data-management service and the engine (SIP stack,
// media layer, AMR codec) started and stopped in their given steps, and the small
// exports around them.
#include <cstring>

#include "dm/dm_background.h"
#include "dm/dm_core.h"
#include "dm/dm_gift.h"
#include "engine/service_background.h"
#include "engine/service_login.h"
#include "engine/service_lower.h"
#include "engine/service_state.h"
#include "engine/service_worker.h"
#include "engine/ui_alloc.h"
#include "foundation/mem.h"
#include "foundation/platform_bearer.h"
#include "foundation/trace.h"
#include "foundation/utf8_cut.h"
#include "kestrivox/ui_events.h"
#include "media/audio/audio_codec.h"
#include "media/audio/audio_manager.h"
#include "media/audio/audio_player_wm.h"
#include "media/audio/audio_recorder.h"
#include "media/media_audio_link.h"
#include "media/media_center.h"
#include "media/media_engine.h"
#include "sip/sip_callbacks.h"
#include "sip/sip_sdk.h"

namespace kv::engine {
namespace {

constexpr std::size_t kCentreHostMax = 33;

// Waits until no other life-cycle call of the same kind runs, then claims it; false
// when the flag already says `done` (started for a start, stopped for a stop).
bool claim(bool FacadeState::*busy, const std::atomic<int>& flag, int done) {
  std::unique_lock lock(facade_lock());
  facade_changed().wait(lock, [busy] { return !(facade_state().*busy); });
  if (flag.load() == done) return false;
  facade_state().*busy = true;
  return true;
}

void release(bool FacadeState::*busy) {
  {
    std::lock_guard lock(facade_lock());
    facade_state().*busy = false;
  }
  facade_changed().notify_all();
}

bool centre_usable(const char* host, int port) {
  return host != nullptr && *host != '\0' && std::strlen(host) <= kCentreHostMax && port >= 1 &&
         port <= 65535;
}

void dm_start(const std::string& host, int port) {
  if (!claim(&FacadeState::dm_busy, g_dm_started, 1)) return;
  dm_background_stop();
  kv::dm::background_join();
  g_dm_started.store(1);
  t_ui_poc_setting& setting = settings_record();
  {
    std::lock_guard lock(facade_lock());
    setting.xdm_center_port = port;
    kv::utf8_copy(setting.xdm_center_server_ip, host);
  }
  dm_set_started();
  dm_init(host.c_str(), port);
  serviceRegisterDmEvent();
  release(&FacadeState::dm_busy);
}

void dm_stop_now() {
  if (!claim(&FacadeState::dm_busy, g_dm_started, 0)) return;
  dm_clear_started();
  dm_stop();
  g_dm_started.store(0);
  release(&FacadeState::dm_busy);
}

// Step 3 of the start: the SIP configuration from the settings and the kept server part.
t_poc_configuration sip_configuration(const t_ui_poc_setting& setting, const t_poc_server_cfg& kept,
                                      const EngineSettings& own) {
  t_poc_configuration cfg{};
  t_poc_user_cfg& user = cfg.user;
  const std::string user_id = field_text(setting.user_id);
  const std::string user_name = field_text(setting.user_name);
  kv::utf8_copy(user.displayname, user_name.empty() ? user_id : user_name);
  kv::utf8_copy(user.username, user_id);
  kv::utf8_copy(user.auth_id, user_id);
  kv::utf8_copy(user.password, field_text(setting.user_pwd));
  kv::utf8_copy(user.local_ip, field_text(setting.local_ip));
  kv::utf8_copy(user.apn, field_text(setting.apn));
  user.sip_port = own.sip_port;
  cfg.media.rtp_port = own.rtp_port;
  cfg.media.tbcp_port = own.tbcp_port;
  kv::utf8_copy(cfg.server.domain, field_text(setting.sip_server_domain));
  kv::utf8_copy(cfg.server.proxy_ip, field_text(kept.proxy_ip));
  cfg.server.proxy_port = kept.proxy_port;
  cfg.settings.isb = setting.setting_isb;
  cfg.settings.answer_mode = setting.setting_am;
  cfg.settings.ipab = 0;
  cfg.settings.sss = 0;
  return cfg;
}

void engine_start() {
  if (!claim(&FacadeState::engine_busy, g_engine_started, 1)) return;
  dm_background_stop();
  kv::dm::background_join();
  const EngineSettings own = engine_settings();
  const t_ui_poc_setting& setting = settings_record();
  t_poc_configuration cfg{};
  char user_agent[sizeof FacadeState::user_agent];
  {
    std::lock_guard lock(facade_lock());
    FacadeState& state = facade_state();
    state.sip_config = sip_configuration(setting, state.sip_server, own);
    cfg = state.sip_config;
    std::memcpy(user_agent, state.user_agent, sizeof user_agent);
  }
  dm_set_account(cfg.user.username, field_text(setting.user_pwd).c_str());
  // A refused configuration or stack still counts as started: serviceStatusCheck tells.
  PoC_configuration_init(cfg);
  SIP_SDK_init();
  SIP_SDK_start();
  SIP_SDK_set_callback(SIP_CB_SIP_EXCEPTION,
                       reinterpret_cast<t_sip_any_callback>(&ui_event_sip_exception_cb));
  PoC_configuration_modify_UserAgent(user_agent);
  {
    std::lock_guard lock(facade_lock());
    FacadeState& state = facade_state();
    state.sip_countdown = kSipCountdownStart;
    state.next_chat_port = own.chat_port_first;
  }
  media_set_chat_enable(1);
  media_link_audio();  // the audio machine behind floor control, before media_init reads it
  media_init(cfg.user.username);
  audio_codec_decoder_init();
  audio_codec_encoder_init();
  {
    std::lock_guard lock(facade_lock());
    std::memset(facade_state().session_codes[0], 0, kSessionCodeSize);
  }
  serviceRegisterEvent();
  dm_Gift_Rose_Clean();
  g_engine_started.store(1);
  release(&FacadeState::engine_busy);
}

void engine_stop() {
  if (!claim(&FacadeState::engine_busy, g_engine_started, 0)) return;
  g_logged_in.store(0);
  SIP_SDK_destroy();
  media_set_chat_enable(0);
  // Channel requests run above the media thread, and the audio threads beside it.
  media_channel_join_all();
  media_exit();
  audio_manager_shutdown();
  audio_player_wm_join();
  audio_recorder_wavein_stop();
  audio_codec_decoder_exit();
  audio_codec_encoder_exit();
  lower::contact_notify_stop();
  g_engine_started.store(0);
  mem_finish();
  release(&FacadeState::engine_busy);
}

}  // namespace

// 0x78A carries the background poller's text.
void ui_event_background(const char* text) {
  if (text == nullptr) return;
  dispatch_event(EVENT_BACKGROUND, 0, reinterpret_cast<intptr_t>(KV_UI_STRDUP(text)));
}

void serviceEngineBackground(const char* host, int port, const char* user_id) {
  serviceEngineDmStop();
  serviceEngineStop();
  if (user_id != nullptr) dm_background_start(host, port, user_id, &ui_event_background);
}

}  // namespace kv::engine

using namespace kv::engine;

extern "C" {

void serviceEngineDmStart(const char* host, int32_t port) {
  if (!centre_usable(host, port)) {
    KV_TRACE("serviceEngineDmStart: no usable centre address");
    return;
  }
  run_life_cycle([h = std::string(host), port] { dm_start(h, port); });
}

void serviceEngineDmStop() { run_life_cycle(&dm_stop_now); }

int serviceDmState() { return g_dm_started.load(); }

void serviceEngineStart() { run_life_cycle(&engine_start); }

void serviceEngineStop() { run_life_cycle(&engine_stop); }

int serviceEngineState() { return g_engine_started.load(); }

int serviceStatusCheck() { return SIP_SDK_state_check() == 0 ? 1 : 0; }

int serviceEngineSetApn(const char* apn) {
  t_ui_poc_setting& setting = settings_record();
  char copy[sizeof setting.apn];
  {
    std::lock_guard lock(facade_lock());
    kv::utf8_copy(setting.apn, apn == nullptr ? "" : apn);
    std::memcpy(copy, setting.apn, sizeof copy);
  }
  platform_set_apn(copy);
  return 0;
}

void serviceEngineTimerTriger() {}

int service_audio_set_mute(int mute) { return audio_player_wm_set_mute(mute); }

void serviceMmiTrace(const char* file, const char* text, int line) {
  trace_log(file, line, "%s", text == nullptr ? "" : text);
}

}  // extern "C"
