#include "sip/sip_message.h"
#include "sip/sip_presence.h"

#include <osipparser2/osip_parser.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dm/dm_xdmc.h"
#include "dm/xml_operator.h"
#include "foundation/mem.h"
#include "foundation/trace.h"
#include "foundation/utf8_cut.h"
#include "sip/poc_configuration.h"
#include "sip/sip_header_text.h"
#include "sip/stack/sip_stack.h"

namespace {

// libxml2's text, released with free.
struct XmlText {
  char* text = nullptr;
  ~XmlText() { std::free(text); }
};

bool empty(const char* text) { return text == nullptr || *text == '\0'; }

// Builds, fills and sends one request outside any dialog to `to_text`, lock
// taken here. `call_id` (may be null) receives the request's Call-ID number.
int send_outside(const char* method, const std::string& to_text, const char* body,
                 const char* content_type, char* call_id, std::size_t call_id_size,
                 const char* trace_name) {
  const t_poc_local_uri uri = kv::sip::poc_local_uri();
  eXosip_lock();
  osip_message_t* msg = nullptr;
  int result = eXosip_message_build_request(&msg, method, to_text.c_str(), uri.aor, uri.route);
  if (result != 0) {
    KV_TRACE("[ERROR]%s: failed to build %s message", trace_name, method);
    result = -1;
  } else {
    if (body != nullptr) osip_message_set_body(msg, body, std::strlen(body));
    // Copied before the send: the request is the stack's from then on.
    if (call_id != nullptr && call_id_size > 0 && msg->call_id != nullptr)
      kv::utf8_copy(call_id, call_id_size, msg->call_id->number);
    osip_message_set_contact(msg, uri.contact);
    osip_message_set_content_type(msg, content_type);
    if (eXosip_message_send_request(msg) != 0) {
      KV_TRACE("[ERROR]%s: failed to send %s message", trace_name, method);
      result = -1;
    }
  }
  eXosip_unlock();
  return result;
}

// A display name as the header gives it: its quotes taken off, escapes undone.
std::string display_name_of(const char* text) {
  std::string name = text != nullptr ? text : "";
  if (name.size() < 2 || name.front() != '"' || name.back() != '"') return name;
  std::string plain;
  for (std::size_t i = 1; i + 1 < name.size(); ++i) {
    if (name[i] == '\\' && i + 2 < name.size()) ++i;
    plain += name[i];
  }
  return plain;
}

const char* user_of(const osip_from_t* party) {
  return (party != nullptr && party->url != nullptr) ? party->url->username : nullptr;
}

const char* host_of(const osip_from_t* party) {
  return (party != nullptr && party->url != nullptr) ? party->url->host : nullptr;
}

void answer_request(int tid) {
  eXosip_lock();
  if (eXosip_message_send_answer(tid, 200, nullptr) != 0)
    KV_TRACE("ua_handle_incoming_ipa: the 200 could not be sent");
  eXosip_unlock();
}

std::string call_id_number(const osip_message_t* msg) {
  return (msg != nullptr && msg->call_id != nullptr && msg->call_id->number != nullptr)
             ? msg->call_id->number
             : "";
}

std::string to_user(const osip_message_t* msg) {
  const char* user = msg != nullptr ? user_of(msg->to) : nullptr;
  return user != nullptr ? user : "";
}

bool is_method(const osip_message_t* request, const char* method) {
  return request != nullptr && request->sip_method != nullptr &&
         std::strcmp(request->sip_method, method) == 0;
}

// The subscription kinds of the Event header.
struct NotifyKind {
  const char* event;
  int kind;
};
constexpr NotifyKind kNotifyKinds[] = {
    {"reg", 0},
    {"presence", 1},
    {"conference", 2},
    {"group-event", 3},
};

}  // namespace

int ui_to_session_ipa(int type, t_sip_peer to, const char* content, char* call_id,
                      std::size_t call_id_size, const char* code) {
  if (call_id != nullptr && call_id_size > 0) call_id[0] = '\0';
  if (to.username[0] == '\0') {
    KV_TRACE("[ERROR]ui_to_session_ipa: No username in calleeInfo");
    return -1;
  }
  const bool with_code = type >= XML_MESSAGE_TYPE_MESSAGE && type <= XML_MESSAGE_TYPE_ACTION;
  if (with_code && content == nullptr) {
    KV_TRACE("[ERROR]ui_to_session_ipa: Message is null");
    return -1;
  }
  if (with_code && code == nullptr) {
    KV_TRACE("[ERROR]ui_to_session_ipa: session_code is null");
    return -1;
  }
  const t_poc_configuration cfg = kv::sip::poc_config();
  std::string to_text;
  if (!kv::sip::peer_to_text(to, cfg.server.domain, to_text)) {
    KV_TRACE("[ERROR]ui_to_session_ipa: a recipient field cannot go into a header");
    return -1;
  }
  // No MESSAGE leaves without its body.
  XmlText body{
      xmlOperator_buildMessage(type, code, content, cfg.user.auth_id, cfg.user.displayname, code)};
  if (body.text == nullptr) {
    KV_TRACE("[ERROR]ui_to_session_ipa: the message body could not be built");
    return -1;
  }
  const bool call_id_back = type == XML_MESSAGE_TYPE_MESSAGE || type == XML_MESSAGE_TYPE_PICTURE ||
                            type == XML_MESSAGE_TYPE_ACTION;
  return send_outside("MESSAGE", to_text, body.text, "application/xml",
                      call_id_back ? call_id : nullptr, call_id_size, "ui_to_session_ipa");
}

int ui_to_session_ipa_message(int type, t_sip_peer to, const char* content, char* call_id,
                              std::size_t call_id_size, const char* session_code) {
  return ui_to_session_ipa(type, to, content, call_id, call_id_size, session_code);
}

int ui_to_session_ipa_alert(t_sip_peer to, const char* content, const char* session_code) {
  return ui_to_session_ipa(XML_MESSAGE_TYPE_IPA, to, content, nullptr, 0, session_code);
}

int ui_to_session_ipa_relation_invite(t_sip_peer to, const char* content, const char* code) {
  return ui_to_session_ipa(XML_MESSAGE_TYPE_RELATION_INVITE, to, content, nullptr, 0, code);
}

int ui_to_session_ipa_relation_accept(t_sip_peer to) {
  return ui_to_session_ipa(XML_MESSAGE_TYPE_RELATION_ACCEPT, to, nullptr, nullptr, 0, nullptr);
}

int ui_to_session_ipa_relation_reject(t_sip_peer to) {
  return ui_to_session_ipa(XML_MESSAGE_TYPE_RELATION_REJECT, to, nullptr, nullptr, 0, nullptr);
}

int ui_to_session_info(t_sip_peer to) {
  if (to.username[0] == '\0') return -1;
  const t_poc_configuration cfg = kv::sip::poc_config();
  std::string to_text;
  if (!kv::sip::peer_to_text(to, cfg.server.domain, to_text)) return -1;
  char body[128];
  std::snprintf(body, sizeof body,
                "<?xml version=\"1.0\"?>\r\n<msisdn_query xmlns=\"poc\" ip=\"%s\"/>\r\n",
                cfg.user.local_ip);
  return send_outside("INFO", to_text, body, "application/poc+xml", nullptr, 0,
                      "ui_to_session_info");
}

void ua_ev_stateless_event_handle(eXosip_event_t* event) {
  if (event == nullptr || event->request == nullptr || event->request->sip_method == nullptr)
    return;
  const osip_message_t* request = event->request;
  if (event->type == SIP_EVT_MESSAGE_NEW) {
    if (is_method(request, "MESSAGE")) ua_handle_incoming_ipa(event);
  } else if (event->type > SIP_EVT_MESSAGE_NEW && event->type <= SIP_EVT_MESSAGE_GLOBALFAILURE) {
    if (is_method(request, "PUBLISH")) {
      ua_stateless_handle_publish_response(event);
    } else if (is_method(request, "MESSAGE")) {
      ua_stateless_handle_message_response(event);
    } else if (is_method(request, "INFO")) {
      ua_stateless_handle_info_response(event);
    }
  }
}

void ua_handle_incoming_ipa(eXosip_event_t* event) {
  if (event == nullptr || event->request == nullptr) return;
  const osip_message_t* request = event->request;
  const char* to_name = user_of(request->to);
  if (empty(to_name)) {
    KV_TRACE("[ERROR]toUsername is NULL in ua_handle_incoming_ipa.");
    return;
  }
  if (std::strcmp(to_name, kv::sip::poc_config().user.username) != 0)
    KV_TRACE("ua_handle_incoming_ipa: a MESSAGE to %s, not to us", to_name);
  const char* from_name = user_of(request->from);
  const char* from_host = host_of(request->from);
  if (empty(from_name) || empty(from_host)) {
    KV_TRACE("[ERROR]fromUsername or its host is NULL in ua_handle_incoming_ipa.");
    return;
  }
  t_sip_peer sender{};
  kv::utf8_copy(sender.displayname, display_name_of(request->from->displayname));
  kv::utf8_copy(sender.username, from_name);
  kv::utf8_copy(sender.host, from_host);

  t_ipa_message message{};
  char* vexoid = nullptr;
  char* displayname = nullptr;
  osip_body_t* body = nullptr;
  if (osip_message_get_body(request, 0, &body) >= 0 && body != nullptr && body->body != nullptr &&
      body->length > 0) {
    xmlOperator_parseMessage(body->body, body->length, &message.sessioncode, &message.type,
                             &message.content, &vexoid, &displayname, &message.photo, &message.date,
                             &message.croomid, &message.croomname);
  }
  // A server may relay under its own From: the body names the sender.
  if (vexoid != nullptr) kv::utf8_copy(sender.username, vexoid);
  if (displayname != nullptr) kv::utf8_copy(sender.displayname, displayname);
  const t_sip_callbacks callbacks = kv::sip::sip_callbacks();
  if (callbacks.On_MessageRecv != nullptr) callbacks.On_MessageRecv(sender, &message);
  for (char* text : {message.sessioncode, message.content, message.croomid, message.croomname,
                     message.photo, message.date, vexoid, displayname})
    if (text != nullptr) KV_FREE(text);
  answer_request(event->tid);
}

void ua_stateless_handle_message_response(eXosip_event_t* event) {
  if (event == nullptr) return;
  const osip_message_t* from = event->response != nullptr ? event->response : event->request;
  const int status = event->response != nullptr ? event->response->status_code : SIP_STATUS_TIMEOUT;
  const std::string user = to_user(from);
  const std::string call_id = call_id_number(from);
  const t_sip_callbacks callbacks = kv::sip::sip_callbacks();
  if (callbacks.On_MessageSent != nullptr)
    callbacks.On_MessageSent(1, status, user.c_str(), call_id.c_str());
}

void ua_stateless_handle_info_response(eXosip_event_t* event) {
  if (event == nullptr) return;
  int status = SIP_STATUS_TIMEOUT;
  if (event->type == SIP_EVT_MESSAGE_ANSWERED) {
    status = 200;
  } else if (event->response != nullptr) {
    status = event->response->status_code;
  }
  const t_sip_callbacks callbacks = kv::sip::sip_callbacks();
  if (callbacks.On_Result != nullptr) callbacks.On_Result(-1, SIP_OP_INFO, status, nullptr);
}

void ua_handle_incoming_notify(eXosip_event_t* event) {
  if (event == nullptr || event->request == nullptr) return;
  osip_message_t* request = event->request;
  osip_header_t* header = nullptr;
  if (osip_message_header_get_byname(request, "event", 0, &header) < 0 || header == nullptr ||
      header->hvalue == nullptr) {
    KV_TRACE("[ERROR]NOTIFY rcved. Event header missed");
    return;
  }
  std::string event_name = header->hvalue;
  event_name = event_name.substr(0, event_name.find(';'));
  int kind = -1;
  for (const NotifyKind& row : kNotifyKinds)
    if (osip_strcasecmp(event_name.c_str(), row.event) == 0) kind = row.kind;
  if (kind < 0) {
    KV_TRACE("ua_handle_incoming_notify: event %s dropped", event_name.c_str());
    return;
  }
  const int parts = osip_list_size(&request->bodies);
  if (parts <= 0) {
    KV_TRACE("ua_handle_incoming_notify: NOTIFY without body dropped");
    return;
  }
  // Presence passes the parts after the first; the other kinds the first alone.
  std::vector<std::string> texts;
  for (int i = kind == 1 ? 1 : 0; i < (kind == 1 ? parts : 1); ++i) {
    const auto* part = static_cast<const osip_body_t*>(osip_list_get(&request->bodies, i));
    texts.emplace_back(part != nullptr && part->body != nullptr
                           ? std::string(part->body, part->length)
                           : std::string());
  }
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  dm_xdmc_notify(reinterpret_cast<void*>(static_cast<std::intptr_t>(event->sid)), kind,
                 pointers.data(), static_cast<std::int32_t>(pointers.size()));
}
