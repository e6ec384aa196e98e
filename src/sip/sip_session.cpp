// PoC sessions: SessionDB, the UI and NET tables of actions, the operations of
// the facade and the dispatchers of call events. SessionDB and the actions run
// under one lock, taken before the stack lock; what an action reports upward, and
// the media it starts or stops, waits until that lock is released.
#include "sip/sip_session.h"

#include <arpa/inet.h>
#include <osipparser2/osip_parser.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dm/xml_operator.h"
#include "foundation/trace.h"
#include "foundation/utf8_cut.h"
#include "media/media_engine.h"
#include "sip/poc_configuration.h"
#include "sip/sip_header_text.h"
#include "sip/sip_sdp.h"
#include "sip/sip_stack_lock.h"
#include "sip/stack/sip_stack.h"

namespace {

using kv::sip::StackLock;

enum : int {
  kEvNew = 5,
  kEvReinvite = 6,
  kEvNoAnswer = 7,
  kEvProceeding = 8,
  kEvRinging = 9,
  kEvAnswered = 10,
  kEvRedirected = 11,
  kEvRequestFailure = 12,
  kEvServerFailure = 13,
  kEvGlobalFailure = 14,
  kEvAck = 15,
  kEvCancelled = 16,
  kEvTimeout = 17,
  kEvInCallNew = 18,
  kEvInCallProceeding = 19,
  kEvInCallAnswered = 20,
  kEvInCallRedirected = 21,
  kEvInCallGlobalFailure = 24,
  kEvInCallClosed = 25,
  kEvReleased = 26,
};

constexpr int kRetryLimit = 2;  // challenges the stack still answers

// What an action hands upward once SessionDB's lock is released, in order.
struct Deferred {
  std::vector<std::function<void()>> steps;
  void run() {
    for (auto& step : steps) step();
  }
};

struct Context {
  const eXosip_event_t* event = nullptr;
  const t_sip_adhoc_group* group = nullptr;
  t_sip_session_update update{};
  Deferred* deferred = nullptr;
};

using Action = int (*)(t_sip_session& slot, Context& ctx);

std::mutex g_lock;  // SessionDB, its count and every action
t_sip_session g_sessions[kSessionSlots];
int g_running = 0;
Action g_ui[kSessionStates][kUiOps];
Action g_net[kSessionStates][kNetEvents];

void report_released(Deferred& d, int index, int status) {
  d.steps.emplace_back([index, status] {
    const t_sip_callbacks cb = kv::sip::sip_callbacks();
    if (cb.On_CallReleased != nullptr) cb.On_CallReleased(index, status);
  });
}

void report_result(Deferred& d, int index, int op, int status, const std::string* contact) {
  const bool has_contact = contact != nullptr;
  std::string text = has_contact ? *contact : std::string();
  d.steps.emplace_back([index, op, status, has_contact, text] {
    const t_sip_callbacks cb = kv::sip::sip_callbacks();
    if (cb.On_Result != nullptr)
      cb.On_Result(index, op, status, has_contact ? text.c_str() : nullptr);
  });
}

void start_media(Deferred& d, int index, const t_sip_media_block& media) {
  d.steps.emplace_back([index, media] { Media_engine_start(index, media); });
}

// SessionDB_init: a slot back to free, its media stopped after the lock.
void free_slot(t_sip_session& slot, Deferred& d) {
  if (slot.in_use == 0 || slot.index >= kSessionSlots) return;
  const int index = slot.index;
  if (slot.media_on != 0) d.steps.emplace_back([index] { Media_engine_stop(index); });
  slot = t_sip_session{};
  slot.tb.tb_priority = 1;
  --g_running;
}

t_sip_session* SessionDB_alloc() {
  const t_poc_configuration cfg = kv::sip::poc_config();
  if (cfg.settings.sss == 0 && g_running > 0) {
    KV_TRACE(
        "[WARNING]:There is a session running and sss is not supported on this client, return "
        "NULL.");
    return nullptr;
  }
  for (int i = 0; i < kSessionSlots; ++i) {
    if (g_sessions[i].in_use != 0) continue;
    g_sessions[i].in_use = 1;
    g_sessions[i].index = static_cast<std::uint8_t>(i);
    ++g_running;
    return &g_sessions[i];
  }
  return nullptr;
}

// Ends the stack's call of the slot and forgets the slot there.
void end_call(int cid, int did) {
  const StackLock lock;
  eXosip_call_set_reference(cid, nullptr);
  eXosip_call_terminate(cid, did);
}

void clear_reference(int cid) {
  const StackLock lock;
  eXosip_call_set_reference(cid, nullptr);
}

// The end of a session other than by the user's own leave, reported once.
void release(t_sip_session& slot, Deferred& d) {
  const int index = slot.index;
  end_call(slot.cid, slot.did);
  report_released(d, index, 0);
  free_slot(slot, d);
}

std::string contact_of(const osip_message_t* message) {
  osip_contact_t* contact = nullptr;
  char* text = nullptr;
  std::string result;
  if (message != nullptr &&
      osip_message_get_contact(const_cast<osip_message_t*>(message), 0, &contact) >= 0 &&
      contact != nullptr && contact->url != nullptr && osip_uri_to_str(contact->url, &text) == 0) {
    result = "<" + std::string(text) + ">";
    osip_free(text);
  }
  return result;
}

bool has_contact(osip_message_t* message) {
  osip_contact_t* contact = nullptr;
  return osip_message_get_contact(message, 0, &contact) >= 0 && contact != nullptr;
}

const char* session_param(int type) {
  switch (type) {
    case POC_SESSION_ADHOC:
      return "adhoc";
    case POC_SESSION_1_1:
      return "1-1";
    case POC_SESSION_PREARRANGED:
      return "prearranged";
    case POC_SESSION_CHAT:
      return "chat";
    default:
      return nullptr;
  }
}

void set_from_display_name(osip_message_t* m, const char* name) {
  std::string quoted;
  if (name[0] != '\0' && kv::sip::quoted_display_name(name, quoted) && m->from != nullptr)
    osip_from_set_displayname(m->from, osip_strdup(quoted.c_str()));
}

// --- UI actions ---

int ua_session_send_invite(t_sip_session& slot, Context& ctx) {
  if (slot.type == POC_SESSION_ADHOC && ctx.group == nullptr) return -1;
  const t_poc_configuration cfg = kv::sip::poc_config();
  const t_poc_local_uri uri = kv::sip::poc_local_uri();
  const std::string target = slot.type == POC_SESSION_ADHOC ? cfg.server.adhoc_uri : slot.target;
  char sdp[kSdpBodySize];
  if (Body_prepare_sdp_offer(sdp, &slot) != 0) return -1;
  char list[kResourceListSize];
  if (slot.type == POC_SESSION_ADHOC && Body_prepare_resourcelist_xml(list, ctx.group) != 0)
    return -1;
  const StackLock lock;
  osip_message_t* invite = nullptr;
  const char* route = cfg.server.proxy_ip[0] != '\0' ? uri.route : nullptr;
  if (eXosip_call_build_initial_invite(&invite, target.c_str(), uri.aor, route, nullptr) != 0)
    return -1;
  set_from_display_name(invite, cfg.user.displayname);
  if (const char* kind = session_param(slot.type))
    osip_uri_uparam_add(invite->req_uri, osip_strdup("session"), osip_strdup(kind));
  osip_message_set_header(invite, "Session-Expires",
                          std::to_string(cfg.user.session_expires).c_str());
  if (!has_contact(invite)) {
    osip_message_free(invite);
    return -1;
  }
  if (slot.type == POC_SESSION_ADHOC) {
    osip_message_set_content_type(invite, "multipart/mixed; boundary=\"++\"");
    const std::string part = std::string("Content-Type: application/sdp\r\n\r\n") + sdp;
    osip_message_set_body_mime(invite, part.c_str(), part.size());
    osip_message_set_body_mime(invite, list, std::strlen(list));
  } else {
    osip_message_set_body(invite, sdp, std::strlen(sdp));
    osip_message_set_content_type(invite, "application/sdp");
  }
  const int cid = eXosip_call_send_initial_invite(invite);
  if (cid <= 0) return -1;
  slot.cid = cid;
  eXosip_call_set_reference(cid, &slot);
  slot.sessionState = SESSION_INVITE_SENT;
  return 0;
}

int ua_session_send_leave(t_sip_session& slot, Context& ctx) {
  int result = 0;
  {
    const StackLock lock;
    result = eXosip_call_terminate(slot.cid, slot.did);
    if (result == 0) eXosip_call_set_reference(slot.cid, nullptr);
  }
  if (result == 0) free_slot(slot, *ctx.deferred);
  return result;
}

int ua_session_send_180_4invite(t_sip_session& slot, Context& /*ctx*/) {
  const StackLock lock;
  const int tid = eXosip_call_exists(slot.cid) ? eXosip_call_find_last_invite(slot.cid) : -1;
  osip_message_t* ringing = nullptr;
  if (tid <= 0 || eXosip_call_build_answer(tid, 180, &ringing) != 0 ||
      eXosip_call_send_answer(tid, 180, ringing) != 0)
    return -1;
  slot.sessionState = SESSION_180_SENT;
  return 0;
}

int ua_session_send_200_4invite(t_sip_session& slot, Context& /*ctx*/) {
  const t_poc_configuration cfg = kv::sip::poc_config();
  // Written before the stack lock: the answer reads the configuration under its own
  // lock, which is never taken inside the stack's.
  char sdp[kSdpBodySize];
  const bool sdp_ready = Body_prepare_sdp_answer(sdp, &slot) == 0;
  const StackLock lock;
  if (!eXosip_call_exists(slot.cid)) {
    KV_TRACE("[ERROR]Can not find related call in ua_session_send_180_4invite.");
    return -1;
  }
  const int tid = eXosip_call_find_last_invite(slot.cid);
  if (tid <= 0) {
    KV_TRACE("[ERROR]Can not find invite transaction in ua_session_send_180_4invite.");
    return -1;
  }
  osip_message_t* ok = nullptr;
  if (eXosip_call_build_answer(tid, 200, &ok) != 0) {
    KV_TRACE("[ERROR]Build 200 OK answer error.");
    return -1;
  }
  osip_message_set_supported(ok, "timer");
  osip_message_set_header(ok, "Session-Expires",
                          (std::to_string(cfg.user.session_expires) + ";refresher=uas").c_str());
  if (!has_contact(ok) || !sdp_ready) {
    osip_message_free(ok);
    return -1;
  }
  osip_message_set_body(ok, sdp, std::strlen(sdp));
  osip_message_set_content_type(ok, "application/sdp");
  if (eXosip_call_send_answer(tid, 200, ok) != 0) {
    KV_TRACE("[ERROR]Send 200 OK answer error.");
    return -1;
  }
  slot.sessionState = SESSION_200_SENT;
  return 0;
}

// The headers an in-session update carries.
void add_update_headers(osip_message_t* m, const t_poc_local_uri& uri, bool refresh) {
  osip_message_set_supported(m, "timer,eventlist");
  osip_message_set_allow(m, "INVITE,BYE,ACK,CANCEL,NOTIFY,MESSAGE");
  if (refresh) {
    osip_message_set_header(m, "P-Preferred-Identity", uri.aor);
  } else {
    osip_message_set_header(m, "Accept-Contact", "*;+g.poc.talkburst;require;explicit");
  }
  std::string contact = uri.contact;
  const auto close = contact.rfind('>');
  if (close != std::string::npos) contact.insert(close, ";transport=udp");
  osip_message_set_contact(m, contact.c_str());
}

int send_reinvite(t_sip_session& slot, bool refresh) {
  const t_poc_configuration cfg = kv::sip::poc_config();
  const t_poc_local_uri uri = kv::sip::poc_local_uri();
  char sdp[kSdpBodySize];
  if (Body_prepare_sdp_update(sdp, &slot) != 0) return -1;
  const StackLock lock;
  osip_message_t* invite = nullptr;
  if (eXosip_call_build_request(slot.did, "INVITE", &invite) != 0) return -1;
  add_update_headers(invite, uri, refresh);
  osip_message_set_header(invite, "Session-Expires",
                          (std::to_string(cfg.user.session_expires) + ";refresher=uac").c_str());
  osip_message_set_body(invite, sdp, std::strlen(sdp));
  osip_message_set_content_type(invite, "application/sdp");
  if (eXosip_call_send_request(slot.did, invite) != 0) return -1;
  slot.sessionState = SESSION_REQUEST_PENDING;
  return 0;
}

int ua_session_send_update_reinvite(t_sip_session& slot, Context& ctx) {
  const std::uint8_t type = ctx.update.updateType;
  const t_sip_talk_burst before = slot.tb;
  if (type >= 4) {
    slot.tb = ctx.update.tb;
    slot.tb.poc_lock = type == 5 ? 0 : 1;
  }
  if (send_reinvite(slot, false) != 0) {
    slot.tb = before;
    return -1;
  }
  slot.updateType = type;
  return 0;
}

constexpr char kReferContentId[] = "resource-list@kestrivox.net";

int ua_session_send_update_refer(t_sip_session& slot, Context& ctx) {
  const t_poc_local_uri uri = kv::sip::poc_local_uri();
  char list[kResourceListSize];
  char* xml = ctx.group != nullptr
                  ? xmlOperator_buildResourceLists(ctx.group->uris, ctx.group->count)
                  : nullptr;
  if (xml == nullptr) return -1;
  const int written = std::snprintf(list, sizeof list, "%s", xml);
  std::free(xml);
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof list) return -1;
  const StackLock lock;
  osip_message_t* refer = nullptr;
  if (eXosip_call_build_request(slot.did, "REFER", &refer) != 0) return -1;
  add_update_headers(refer, uri, false);
  osip_message_set_header(refer, "Content-Disposition", "recipient-list");
  osip_message_set_header(refer, "Content-ID", (std::string("<") + kReferContentId + ">").c_str());
  osip_message_set_header(refer, "Refer-To",
                          (std::string("<cid:") + kReferContentId + ">").c_str());
  osip_message_set_header(refer, "Refer-Sub", "false");
  osip_message_set_header(refer, "Require", "multiple-refer, norefersub");
  osip_message_set_body(refer, list, std::strlen(list));
  osip_message_set_content_type(refer, "application/resource-lists+xml");
  if (eXosip_call_send_request(slot.did, refer) != 0) return -1;
  slot.sessionState = SESSION_REQUEST_PENDING;
  slot.updateType = 3;
  return 0;
}

// --- NET actions ---

void caller_of(const osip_message_t* invite, t_sip_peer& caller) {
  caller = t_sip_peer{};
  const osip_from_t* from = invite->from;
  if (from == nullptr) return;
  if (from->displayname != nullptr) {
    std::string name = from->displayname;
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
      name = name.substr(1, name.size() - 2);
    kv::utf8_copy(caller.displayname, name);
  }
  if (from->url != nullptr && from->url->username != nullptr)
    kv::utf8_copy(caller.username, from->url->username);
  if (from->url != nullptr && from->url->host != nullptr)
    kv::utf8_copy(caller.host, from->url->host);
}

int ua_session_handle_new_invite(t_sip_session& slot, Context& ctx) {
  const eXosip_event_t& e = *ctx.event;
  const std::string contact = contact_of(e.request);
  if (pMediaResult(&slot, e.tid) != 0 || contact.empty()) {
    KV_TRACE("[ERROR]Handle sdp offer error. release CALL");
    end_call(slot.cid, slot.did);
    free_slot(slot, *ctx.deferred);
    return -1;
  }
  const t_poc_configuration cfg = kv::sip::poc_config();
  const osip_to_t* to = e.request->to;
  if (to == nullptr || to->url == nullptr || to->url->username == nullptr ||
      std::strcmp(to->url->username, cfg.user.username) != 0)
    KV_TRACE("ua_session_handle_new_invite: the INVITE is for another user");
  slot.remote_contact = contact;
  t_sip_peer caller{};
  caller_of(e.request, caller);
  {
    const StackLock lock;
    eXosip_call_set_reference(slot.cid, &slot);
  }
  slot.sessionState = SESSION_INVITE_RECEIVED;
  const int index = slot.index;
  ctx.deferred->steps.emplace_back([index, caller, contact] {
    const t_sip_callbacks cb = kv::sip::sip_callbacks();
    if (cb.On_IncomingCall != nullptr) cb.On_IncomingCall(index, caller, contact.c_str());
  });
  return 0;
}

int ua_session_handle_reinvite(t_sip_session& /*slot*/, Context& /*ctx*/) { return 0; }

int ua_session_handle_ack(t_sip_session& slot, Context& ctx) {
  slot.media_on = 1;
  slot.sessionState = SESSION_CONNECTED;
  report_result(*ctx.deferred, slot.index, SIP_OP_ACCEPT, 200, nullptr);
  start_media(*ctx.deferred, slot.index, slot.media);
  return 0;
}

int ua_session_handle_close(t_sip_session& slot, Context& ctx) {
  report_released(*ctx.deferred, slot.index, 200);
  clear_reference(slot.cid);
  free_slot(slot, *ctx.deferred);
  return 0;
}

int ua_session_handle_invite_180(t_sip_session& slot, Context& ctx) {
  slot.sessionState = SESSION_RINGING;
  report_result(*ctx.deferred, slot.index, SIP_OP_CALL, 180, nullptr);
  return 0;
}

void send_ack(int did) {
  const StackLock lock;
  osip_message_t* ack = nullptr;
  if (eXosip_call_build_ack(did, &ack) != 0 || eXosip_call_send_ack(did, ack) != 0)
    KV_TRACE("ua_session: the ACK could not be sent");
}

int ua_session_handle_invite_200(t_sip_session& slot, Context& ctx) {
  const eXosip_event_t& e = *ctx.event;
  send_ack(e.did);
  const std::string contact = contact_of(e.response);
  if (contact.empty() || pMediaResult(&slot, e.tid) != 0) {
    release(slot, *ctx.deferred);
    return -1;
  }
  slot.remote_contact = contact;
  slot.media_on = 1;
  slot.sessionState = SESSION_CONNECTED;
  report_result(*ctx.deferred, slot.index, SIP_OP_CALL, 200, &contact);
  start_media(*ctx.deferred, slot.index, slot.media);
  return 0;
}

int status_of(const eXosip_event_t& e) {
  return e.response != nullptr ? e.response->status_code : SIP_STATUS_TIMEOUT;
}

bool stack_retries(const eXosip_event_t& e, int status) {
  if (status != 401 && status != 407) return false;
  const StackLock lock;
  return eXosip_call_get_retry(e.cid) <= kRetryLimit;
}

int ua_session_handle_3456xx(t_sip_session& slot, Context& ctx) {
  const int status = status_of(*ctx.event);
  if (stack_retries(*ctx.event, status)) return 0;
  report_released(*ctx.deferred, slot.index, status);
  clear_reference(slot.cid);
  free_slot(slot, *ctx.deferred);
  return 0;
}

int ua_session_handle_reinvite_200(t_sip_session& slot, Context& ctx) {
  send_ack(ctx.event->did);
  static constexpr int kKinds[] = {0, 6, 7, 0, 9, 10, 11};
  const int kind = slot.updateType < std::size(kKinds) ? kKinds[slot.updateType] : 0;
  if (kind != 0) {
    const int index = slot.index;
    ctx.deferred->steps.emplace_back([index, kind] {
      const t_sip_callbacks cb = kv::sip::sip_callbacks();
      if (cb.On_SessionUpdated != nullptr) cb.On_SessionUpdated(index, kind);
    });
  }
  slot.updateType = 0;
  slot.sessionState = SESSION_CONNECTED;
  return 0;
}

bool is_refer(const eXosip_event_t& e) {
  return e.request != nullptr && e.request->sip_method != nullptr &&
         std::strcmp(e.request->sip_method, "REFER") == 0;
}

int ua_session_handle_noninvite_200(t_sip_session& slot, Context& ctx) {
  if (!is_refer(*ctx.event)) {
    KV_TRACE("ua_session: an in-session request answered");
    return 0;
  }
  slot.sessionState = SESSION_CONNECTED;
  slot.updateType = 0;
  report_result(*ctx.deferred, slot.index, SIP_OP_REFER, 200, nullptr);
  return 0;
}

int ua_session_handle_noninvite_3456xx(t_sip_session& slot, Context& ctx) {
  const int status = status_of(*ctx.event);
  if (stack_retries(*ctx.event, status)) return 0;
  if (!is_refer(*ctx.event)) {
    KV_TRACE("ua_session: an in-session request failed (%d)", status);
    return 0;
  }
  slot.sessionState = SESSION_CONNECTED;
  slot.updateType = 0;
  report_result(*ctx.deferred, slot.index, SIP_OP_REFER, status, nullptr);
  return 0;
}

void fill_tables() {
  for (auto& row : g_ui)
    for (Action& a : row) a = nullptr;
  for (auto& row : g_net)
    for (Action& a : row) a = nullptr;
  g_ui[SESSION_IDLE][UI_OP_NEW_CALL] = ua_session_send_invite;
  g_ui[SESSION_IDLE][UI_OP_CALL_URI] = ua_session_send_invite;
  for (int state = SESSION_INVITE_SENT; state <= SESSION_200_SENT; ++state)
    g_ui[state][UI_OP_LEAVE] = ua_session_send_leave;
  g_ui[SESSION_INVITE_RECEIVED][UI_OP_ALERT] = ua_session_send_180_4invite;
  g_ui[SESSION_INVITE_RECEIVED][UI_OP_ACCEPT] = ua_session_send_200_4invite;
  g_ui[SESSION_180_SENT][UI_OP_ACCEPT] = ua_session_send_200_4invite;
  for (const int op : {6, 7, 9, 10, 11})
    g_ui[SESSION_CONNECTED][op] = ua_session_send_update_reinvite;
  g_ui[SESSION_CONNECTED][UI_OP_UPDATE_REFER] = ua_session_send_update_refer;

  g_net[SESSION_IDLE][NET_NEW_INVITE] = ua_session_handle_new_invite;
  g_net[SESSION_INVITE_SENT][NET_INVITE_FAILED] = ua_session_handle_3456xx;
  g_net[SESSION_INVITE_SENT][NET_RINGING] = ua_session_handle_invite_180;
  g_net[SESSION_INVITE_SENT][NET_ANSWERED] = ua_session_handle_invite_200;
  g_net[SESSION_RINGING][NET_INVITE_FAILED] = ua_session_handle_3456xx;
  g_net[SESSION_RINGING][NET_ANSWERED] = ua_session_handle_invite_200;
  g_net[SESSION_CONNECTED][NET_REINVITE] = ua_session_handle_reinvite;
  g_net[SESSION_REQUEST_PENDING][NET_ANSWERED] = ua_session_handle_reinvite_200;
  g_net[SESSION_REQUEST_PENDING][NET_REQUEST_2XX] = ua_session_handle_noninvite_200;
  g_net[SESSION_REQUEST_PENDING][NET_REQUEST_FAILED] = ua_session_handle_noninvite_3456xx;
  g_net[SESSION_200_SENT][NET_ACK] = ua_session_handle_ack;
  for (int state = SESSION_CONNECTED; state <= SESSION_200_SENT; ++state)
    g_net[state][NET_CLOSED] = ua_session_handle_close;
}

// The NET event of a stack event; -1 for those that are only traced.
int net_event_of(int type) {
  switch (type) {
    case kEvNew:
      return NET_NEW_INVITE;
    case kEvReinvite:
      return NET_REINVITE;
    case kEvNoAnswer:
    case kEvRedirected:
    case kEvRequestFailure:
    case kEvServerFailure:
    case kEvGlobalFailure:
    case kEvTimeout:
      return NET_INVITE_FAILED;
    case kEvRinging:
      return NET_RINGING;
    case kEvAnswered:
      return NET_ANSWERED;
    case kEvAck:
      return NET_ACK;
    case kEvInCallAnswered:
      return NET_REQUEST_2XX;
    case kEvCancelled:
    case kEvInCallClosed:
    case kEvReleased:
      return NET_CLOSED;
    default:
      return (type >= kEvInCallRedirected && type <= kEvInCallGlobalFailure) ? NET_REQUEST_FAILED
                                                                             : -1;
  }
}

// The slot a call event names: the call's reference while the call lives, else
// the one the event carried. Null when there is none.
t_sip_session* slot_of(const eXosip_event_t& e) {
  void* ref = nullptr;
  {
    const StackLock lock;
    ref = eXosip_call_exists(e.cid) ? eXosip_call_get_reference(e.cid) : e.external_reference;
  }
  for (t_sip_session& slot : g_sessions)
    if (&slot == ref) return &slot;
  return nullptr;
}

// A slot that does not hold the event's call: the event's own call is ended and
// forgets its reference; the slot is freed only when it is that call's own.
bool slot_valid(t_sip_session& slot, const eXosip_event_t& e, Deferred& d) {
  const bool own = slot.in_use != 0 && slot.cid == e.cid;
  if (own && slot.index == 0 && slot.sessionState < kSessionStates) return true;
  KV_TRACE("[ERROR]Session info invalid in ex-referrence.");
  end_call(e.cid, e.did);
  if (own) free_slot(slot, d);
  return false;
}

enum class Family { invite, noninvite, released };

void dispatch(eXosip_event_t* event, Family family) {
  if (event == nullptr || event->cid <= 0) {
    KV_TRACE("ua_ev_call: event without a call ignored");
    return;
  }
  Deferred deferred;
  {
    const std::lock_guard lock(g_lock);
    t_sip_session* slot = slot_of(*event);
    if (slot == nullptr) {
      if (family == Family::invite && event->type == kEvNew) {
        slot = SessionDB_alloc();
        if (slot == nullptr) {
          KV_TRACE("[ERROR]No free sessionDB available for incoming call.");
          end_call(event->cid, event->did);
          return;
        }
        slot->cid = event->cid;
      } else if (family == Family::invite && event->type == kEvAnswered) {
        send_ack(event->did);
        end_call(event->cid, event->did);
        return;
      } else {
        if (family == Family::released) {
          KV_TRACE("[INFO]Session already released or unrelavant call released event rcvd.");
        } else {
          KV_TRACE("ua_ev_call: event %d of a call without a session ignored", event->type);
        }
        return;
      }
    } else if (!slot_valid(*slot, *event, deferred)) {
      slot = nullptr;
    }
    if (slot != nullptr) {
      slot->did = event->did;
      const int net = net_event_of(event->type);
      if (event->type == kEvInCallNew) {
        const bool bye = event->request != nullptr && MSG_IS_BYE(event->request);
        if (bye) {
          KV_TRACE("[INFO]SIP BYE rcvd and ignored it.");
        } else {
          KV_TRACE("ua_ev_call: in-session request");
        }
      } else if (net < 0) {
        KV_TRACE("ua_ev_call: event %d traced only", event->type);
      } else if (Action action = g_net[slot->sessionState][net]; action == nullptr) {
        KV_TRACE("ua_ev_call: no action for event %d in state %d", event->type, slot->sessionState);
      } else {
        Context ctx;
        ctx.event = event;
        ctx.deferred = &deferred;
        const int result = action(*slot, ctx);
        if (result != 0 && net != NET_NEW_INVITE && action != ua_session_handle_invite_200)
          release(*slot, deferred);
      }
    }
  }
  deferred.run();
}

// Runs UI[state][op] on the slot: the action's result, -1 without one.
int run_ui(t_sip_session& slot, int op, Context& ctx, bool& had_action) {
  const Action action = g_ui[slot.sessionState][op];
  had_action = action != nullptr;
  return had_action ? action(slot, ctx) : -1;
}

// Runs `step` under SessionDB's lock, then what it deferred.
template <class Step>
int with_sessions(Step step) {
  Deferred deferred;
  int result = 0;
  {
    const std::lock_guard lock(g_lock);
    result = step(deferred);
  }
  deferred.run();
  return result;
}

// A new slot of kind `type` for `target`, and its operation `op`.
int start_call(int* index, int type, const std::string& target, const t_sip_adhoc_group* group,
               int op) {
  return with_sessions([&](Deferred& deferred) {
    t_sip_session* slot = SessionDB_alloc();
    if (slot == nullptr) {
      KV_TRACE("[ERROR]No free sessionDB available.");
      *index = -1;
      return -1;
    }
    slot->type = static_cast<std::uint8_t>(type);
    slot->target = target;
    Context ctx;
    ctx.group = group;
    ctx.deferred = &deferred;
    bool had_action = false;
    const int result = run_ui(*slot, op, ctx, had_action);
    if (result != 0) {
      free_slot(*slot, deferred);
      *index = -1;
    } else {
      *index = slot->index;
    }
    return result;
  });
}

// An operation on slot 0 whose missing action is not a failure.
int optional_operation(int op, const t_sip_session_update& update) {
  return with_sessions([&](Deferred& deferred) {
    Context ctx;
    ctx.update = update;
    ctx.group = update.group;
    ctx.deferred = &deferred;
    bool had_action = false;
    const int result = run_ui(g_sessions[0], op, ctx, had_action);
    return had_action ? result : 0;
  });
}

}  // namespace

int ui_to_session_new_call(int* index, t_sip_peer callee, int type,
                           const t_sip_adhoc_group* group) {
  if (index == nullptr) return -2;
  if (type < POC_SESSION_ADHOC || type > POC_SESSION_URI) {
    KV_TRACE("[ERROR]Invalid session type [%d]", type);
    return -2;
  }
  std::string target;
  if (type != POC_SESSION_ADHOC && (callee.username[0] == '\0' || callee.host[0] == '\0' ||
                                    !kv::sip::peer_to_text(callee, nullptr, target))) {
    KV_TRACE("[ERROR]callee info is imcomplete");
    return -2;
  }
  if (type == POC_SESSION_ADHOC && group == nullptr) return -2;
  return start_call(index, type, target, group, UI_OP_NEW_CALL);
}

int ui_to_session_new_call_uri(int* index, const char* uri) {
  if (index == nullptr || uri == nullptr || *uri == '\0') return -2;
  return start_call(index, POC_SESSION_URI, uri, nullptr, UI_OP_CALL_URI);
}

int ui_to_session_accept_call(int index) {
  if (index != 0) return -2;
  return with_sessions([&](Deferred& deferred) {
    t_sip_session& slot = g_sessions[index];
    if (slot.in_use == 0) {
      KV_TRACE("[ERROR]sessionDB is not inusing now.");
      return -1;
    }
    Context ctx;
    ctx.deferred = &deferred;
    bool had_action = false;
    const int result = run_ui(slot, UI_OP_ACCEPT, ctx, had_action);
    if (result != 0) release(slot, deferred);
    return result;
  });
}

int ui_to_session_leave_call(int index) {
  if (index != 0) return -2;
  return with_sessions([&](Deferred& deferred) {
    t_sip_session& slot = g_sessions[index];
    Context ctx;
    ctx.deferred = &deferred;
    bool had_action = false;
    const int result = run_ui(slot, UI_OP_LEAVE, ctx, had_action);
    free_slot(slot, deferred);
    return result;
  });
}

int ui_to_session_alert_call(int index) {
  if (index != 0) return -2;
  return optional_operation(UI_OP_ALERT, t_sip_session_update{});
}

int ui_to_session_update(int index, t_sip_session_update update) {
  if (index != 0) return -2;
  if (update.updateType < 1 || update.updateType > 6) return -1;
  return optional_operation(UI_OP_UPDATE_FIRST + update.updateType - 1, update);
}

int ui_to_session_timer_out(int index, int timer_type) {
  if (index != 0 || timer_type != 1) return -2;
  const std::lock_guard lock(g_lock);
  t_sip_session& slot = g_sessions[index];
  if (slot.in_use == 0 || slot.sessionState != SESSION_CONNECTED) return -1;
  return send_reinvite(slot, true);
}

void ua_ev_call_invite_event_handle(eXosip_event_t* event) { dispatch(event, Family::invite); }
void ua_ev_call_noninvite_event_handle(eXosip_event_t* event) {
  dispatch(event, Family::noninvite);
}
void ua_ev_call_released_event_handle(eXosip_event_t* event) { dispatch(event, Family::released); }

t_sip_session SessionDB_get(int index) {
  const std::lock_guard lock(g_lock);
  return (index >= 0 && index < kSessionSlots) ? g_sessions[index] : t_sip_session{};
}

int SessionDB_count() {
  const std::lock_guard lock(g_lock);
  return g_running;
}

void SessionDB_clear() {
  Deferred deferred;
  {
    const std::lock_guard lock(g_lock);
    for (t_sip_session& slot : g_sessions) free_slot(slot, deferred);
    for (t_sip_session& slot : g_sessions) {
      slot = t_sip_session{};
      slot.tb.tb_priority = 1;
    }
    g_running = 0;
  }
  deferred.run();
}

void sip_session_global_init() {
  SessionDB_clear();
  const std::lock_guard lock(g_lock);
  fill_tables();
}

int Media_engine_start(int index, const t_sip_media_block& media) {
  media_param_t param{};
  param.sipSessionIndex = index;
  const in_addr local{htonl(media.local_IPaddr)};
  const in_addr remote{htonl(media.remote_IPaddr)};
  inet_ntop(AF_INET, &local, param.local_ip, sizeof param.local_ip);
  inet_ntop(AF_INET, &remote, param.remote_ip, sizeof param.remote_ip);
  param.local_port = media.local_rtp_port;
  param.remote_port = media.remote_rtp_port;
  param.payload_type = media.amr_payload;
  param.ptime = media.amr_ptime;
  rtp_media_start(index, &param);
  return 0;
}

int Media_engine_stop(int index) {
  rtp_media_stop(index);
  return 0;
}

int Body_prepare_resourcelist_xml(char* buffer, const t_sip_adhoc_group* group) {
  if (buffer == nullptr || group == nullptr) return -1;
  char* xml = xmlOperator_buildResourceLists(group->uris, group->count);
  if (xml == nullptr) return -1;
  const int written =
      std::snprintf(buffer, kResourceListSize,
                    "Content-Type: application/resource-lists+xml\r\n\r\n%s\r\n\r\n", xml);
  std::free(xml);
  // Cut XML would be a different list: too long fails instead.
  if (written < 0 || static_cast<std::size_t>(written) >= kResourceListSize) {
    buffer[0] = '\0';
    return -1;
  }
  return 0;
}

namespace kv::sip {
namespace {

struct NamedAction {
  Action action;
  const char* name;
};

constexpr NamedAction kActionNames[] = {
    {ua_session_send_invite, "ua_session_send_invite"},
    {ua_session_send_leave, "ua_session_send_leave"},
    {ua_session_send_180_4invite, "ua_session_send_180_4invite"},
    {ua_session_send_200_4invite, "ua_session_send_200_4invite"},
    {ua_session_send_update_reinvite, "ua_session_send_update_reinvite"},
    {ua_session_send_update_refer, "ua_session_send_update_refer"},
    {ua_session_handle_new_invite, "ua_session_handle_new_invite"},
    {ua_session_handle_reinvite, "ua_session_handle_reinvite"},
    {ua_session_handle_ack, "ua_session_handle_ack"},
    {ua_session_handle_close, "ua_session_handle_close"},
    {ua_session_handle_invite_180, "ua_session_handle_invite_180"},
    {ua_session_handle_invite_200, "ua_session_handle_invite_200"},
    {ua_session_handle_3456xx, "ua_session_handle_3456xx"},
    {ua_session_handle_reinvite_200, "ua_session_handle_reinvite_200"},
    {ua_session_handle_noninvite_200, "ua_session_handle_noninvite_200"},
    {ua_session_handle_noninvite_3456xx, "ua_session_handle_noninvite_3456xx"},
};

const char* name_of(Action action) {
  for (const NamedAction& n : kActionNames)
    if (n.action == action) return n.name;
  return action == nullptr ? "" : "?";
}

}  // namespace

const char* session_ui_action_name(int state, int op) {
  if (state < 0 || state >= kSessionStates || op < 0 || op >= kUiOps) return "";
  const std::lock_guard lock(g_lock);
  return name_of(g_ui[state][op]);
}

const char* session_net_action_name(int state, int event) {
  if (state < 0 || state >= kSessionStates || event < 0 || event >= kNetEvents) return "";
  const std::lock_guard lock(g_lock);
  return name_of(g_net[state][event]);
}

}  // namespace kv::sip
