// The facade's handlers in the callback tables of the SIP layer and the
// data-management service.
#include <cstring>

#include "dm/dm_core.h"
#include "engine/service_call.h"
#include "engine/service_dm_results.h"
#include "engine/service_login.h"
#include "engine/service_media.h"
#include "engine/service_message.h"
#include "engine/service_register.h"
#include "engine/service_room_gift.h"
#include "engine/service_state.h"
#include "kestrivox/service_engine.h"
#include "media/audio/audio_manager.h"
#include "sip/sip_callbacks.h"

namespace kv::engine {
namespace {

template <class Fn>
t_sip_any_callback any(Fn fn) {
  return reinterpret_cast<t_sip_any_callback>(fn);
}

// SIP slots 5, 7 and 8 stay empty; slot 9 is set by the engine start itself.
const SipHandler kSipHandlers[] = {
    {0, any(&ui_event_res_cb)},
    {2, any(&ui_event_message_recv_cb)},
    {3, any(&ui_event_message_sent_cb)},
    {6, any(&ui_event_publish_res_cb)},
    {1, any(&ui_event_incoming_call_cb)},
    {4, any(&ui_event_release_call_cb)},
};

#define KV_DM_HANDLER(slot, member, handler)                     \
  {                                                              \
    slot, [](t_dm_callbacks& table) { table.member = &handler; } \
  }
// In slot order; slot 67 (location report) stays empty.
const DmHandler kDmHandlers[] = {
    KV_DM_HANDLER(50, On_ChatRoomGift, ui_event_ChatRooms_Gift),
    KV_DM_HANDLER(57, On_ServerCfgGet, ui_event_ServerCfg_Get),
};
#undef KV_DM_HANDLER

}  // namespace

std::span<const SipHandler> sip_handlers() { return kSipHandlers; }
std::span<const DmHandler> dm_handlers() { return kDmHandlers; }

}  // namespace kv::engine

using namespace kv::engine;

extern "C" {

void serviceRegisterEvent() {
  for (const SipHandler& row : kSipHandlers) SIP_SDK_set_callback(row.slot, row.handler);
  for (const MediaHandler& row : media_handlers()) media_register_callback(row.type, row.handler);
  audio_manager_set_action_cb(&ui_event_audio_action);
  audio_manager_set_exception_cb(&ui_event_audio_exception_cb);
}

void serviceRegisterDmEvent() {
  t_dm_callbacks table{};
  for (const DmHandler& row : kDmHandlers) row.fill(table);
  for (const DmResultRow& row : dm_result_rows()) row.fill(table);
  {
    std::lock_guard lock(facade_lock());
    facade_state().dm_handlers = table;
  }
  dm_register_callbacks(table);
}

}  // extern "C"
