#include "sip/sip_presence.h"

#include <libxml/entities.h>
#include <osipparser2/osip_parser.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/trace.h"
#include "sip/poc_configuration.h"
#include "sip/sip_callbacks.h"
#include "sip/sip_header_text.h"
#include "sip/sip_message.h"
#include "sip/sip_session.h"
#include "sip/sip_stack_lock.h"
#include "sip/stack/message_fields.h"
#include "sip/stack/sip_stack.h"

namespace {

using kv::sip::StackLock;

constexpr char kPocSettingsFormat[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<poc-settings xmlns=\"urn:oma:params:xml:ns:poc:poc-settings\">\r\n"
    "  <entity id=\"%s\">\r\n"
    "    <isb-settings>\r\n"
    "      <incoming-session-barring active=\"%s\"/>\r\n"
    "    </isb-settings>\r\n"
    "    <am-settings>\r\n"
    "      <answer-mode>%s</answer-mode>\r\n"
    "    </am-settings>\r\n"
    "    <ipab-settings>\r\n"
    "      <incoming-personal-alert-barring active=\"%s\"/>\r\n"
    "    </ipab-settings>\r\n"
    "    <sss-settings>\r\n"
    "      <simultaneous-sessions-support active=\"%s\"/>\r\n"
    "    </sss-settings>\r\n"
    "  </entity>\r\n"
    "</poc-settings>\r\n";

constexpr char kPidfFormat[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" \r\n"
    "xmlns:op=\"urn:oma:xml:prs:pidf:oma-pres\" \r\n"
    "entity=\"%s\">\r\n"
    "  <tuple id=\"%s\">\r\n"
    "\t<status>\r\n"
    "\t  <basic>open</basic>\r\n"
    "\t</status>\r\n"
    "\t<op:registration-state>active</op:registration-state>\r\n"
    "\t<op:barring-state>terminated</op:barring-state>\r\n"
    "\t<op:service-description>\r\n"
    "\t  <op:service-id>org.openmobilealliance:PoC-session</op:service-id>\r\n"
    "\t  <op:version>1.0</op:version>\r\n"
    "\t  <op:description>POC</op:description>\r\n"
    "\t</op:service-description>\r\n"
    "  </tuple>\r\n"
    "</presence>\r\n";

// The event names of subscriptions, by kind.
constexpr const char* kSubEvents[] = {"reg", "presence", "conference", "group-event"};

enum : int {
  kSubAnswered = 38,
  kSubLastFailure = 42,
  kSubNotify = 43,
};

// A text put into a fixed body, escaped by libxml2 for text and attributes.
std::string escaped(const std::string& text) {
  xmlChar* out = xmlEncodeSpecialChars(nullptr, reinterpret_cast<const xmlChar*>(text.c_str()));
  std::string result = out != nullptr ? reinterpret_cast<const char*>(out) : "";
  if (out != nullptr) xmlFree(out);
  return result;
}

// Room for a body whose texts were escaped at their longest.
constexpr std::size_t kBodySize = 2048;

const char* truth(int flag) { return flag != 0 ? "true" : "false"; }

void set_display_names(osip_message_t* m, const char* from_name, const char* to_name) {
  std::string quoted;
  if (from_name[0] != '\0' && m->from != nullptr && kv::sip::quoted_display_name(from_name, quoted))
    osip_from_set_displayname(m->from, osip_strdup(quoted.c_str()));
  if (to_name[0] != '\0' && m->to != nullptr && kv::sip::quoted_display_name(to_name, quoted))
    osip_to_set_displayname(m->to, osip_strdup(quoted.c_str()));
}

using kv::sipstack::header_value;

int sub_kind_of(const osip_message_t* request) {
  std::string event = header_value(request, "Event");
  event = event.substr(0, event.find(';'));
  for (int kind = 0; kind < SIP_SUB_UNKNOWN; ++kind)
    if (osip_strcasecmp(event.c_str(), kSubEvents[kind]) == 0) return kind;
  return SIP_SUB_UNKNOWN;
}

void report_subscribe(int sid, int kind, int status) {
  const t_sip_callbacks cb = kv::sip::sip_callbacks();
  if (cb.On_SubscribeResult != nullptr) cb.On_SubscribeResult(sid, kind, status);
}

void report_publish(int kind, int status) {
  const t_sip_callbacks cb = kv::sip::sip_callbacks();
  if (cb.On_PublishResult != nullptr) cb.On_PublishResult(kind, status);
}

int send_subscribe(int* sid, const std::string& to, const char* event, const char* accept,
                   const char* supported, bool preferred_identity) {
  const t_poc_configuration cfg = kv::sip::poc_config();
  const t_poc_local_uri uri = kv::sip::poc_local_uri();
  const char* route = cfg.server.proxy_ip[0] != '\0' ? uri.route : nullptr;
  const StackLock lock;
  osip_message_t* m = nullptr;
  if (eXosip_subscribe_build_initial_request(&m, to.c_str(), uri.aor, route, event,
                                             cfg.user.subscribe_expires) != 0) {
    KV_TRACE("ui_to_presence_subscribe: build failed");
    return -1;
  }
  osip_message_set_accept(m, accept);
  if (supported != nullptr) osip_message_set_supported(m, supported);
  if (preferred_identity) osip_message_set_header(m, "P-Preferred-Identity", uri.aor);
  const int id = eXosip_subscribe_send_initial_request(m);
  if (id <= 0) {
    KV_TRACE("ui_to_presence_subscribe: send failed");
    return -1;
  }
  if (sid != nullptr) *sid = id;
  return 0;
}

}  // namespace

int ui_to_presence_publish(int pub_event) {
  if (pub_event < SIP_PUB_POC_SETTINGS || pub_event > SIP_PUB_PRESENCE_REMOVE) return -2;
  const t_poc_configuration cfg = kv::sip::poc_config();
  const t_poc_local_uri uri = kv::sip::poc_local_uri();
  const std::string entity =
      escaped(std::string("sip:") + cfg.user.username + "@" + cfg.server.domain);
  char text[kBodySize];
  std::string body;
  std::string expires;
  const char* event = "presence";
  const char* type = "application/pidf+xml";
  const char* to_name = cfg.user.username;
  int pub_type = 2;
  if (pub_event == SIP_PUB_POC_SETTINGS) {
    std::snprintf(text, sizeof text, kPocSettingsFormat, entity.c_str(), truth(cfg.settings.isb),
                  cfg.settings.answer_mode != 0 ? "manual" : "automatic", truth(cfg.settings.ipab),
                  truth(cfg.settings.sss));
    body = text;
    expires = std::to_string(cfg.user.poc_settings_expires);
    event = "poc-settings";
    type = "application/poc-settings+xml";
    to_name = cfg.user.displayname;
    pub_type = 1;
  } else if (pub_event == SIP_PUB_PRESENCE) {
    std::snprintf(text, sizeof text, kPidfFormat, entity.c_str(),
                  escaped(cfg.user.username).c_str());
    body = text;
    expires = std::to_string(cfg.user.presence_expires);
  } else {
    expires = "0";
  }
  const char* route = cfg.server.proxy_ip[0] != '\0' ? uri.route : nullptr;
  const StackLock lock;
  osip_message_t* m = nullptr;
  if (eXosip_build_publish(&m, uri.aor, uri.aor, route, event, expires.c_str(), type,
                           body.c_str()) != 0) {
    KV_TRACE("ui_to_presence_publish: build failed");
    return -1;
  }
  set_display_names(m, cfg.user.displayname, to_name);
  if (pub_type == 2) osip_message_set_header(m, "P-Preferred-Identity", uri.aor);
  if (eXosip_publish(m, uri.aor, pub_type) != 0) {
    KV_TRACE("ui_to_presence_publish: publish failed");
    return -1;
  }
  return 0;
}

int ui_to_presence_subscribe(int* sid, int sub_event, int index) {
  const t_poc_configuration cfg = kv::sip::poc_config();
  const t_poc_local_uri uri = kv::sip::poc_local_uri();
  switch (sub_event) {
    case SIP_SUB_REG:
      return send_subscribe(sid, uri.aor, "reg", "application/reginfo+xml", "sec-agree", false);
    case SIP_SUB_PRESENCE:
      return send_subscribe(sid, cfg.server.presence_uri, "presence",
                            "application/pidf+xml,application/rlmi+xml,multipart/related",
                            "eventlist", false);
    case SIP_SUB_CONFERENCE:
    case SIP_SUB_GROUP_EVENT: {
      if (sub_event == SIP_SUB_CONFERENCE && index != 0) return -2;
      const t_sip_session session = SessionDB_get(index);
      if (index != 0 || session.remote_contact.empty()) return -3;
      return sub_event == SIP_SUB_CONFERENCE
                 ? send_subscribe(sid, session.remote_contact, "conference",
                                  "application/conference-info+xml", nullptr, true)
                 : send_subscribe(sid, session.remote_contact, "group-event",
                                  "application/vnd.poc.group-event+xml", "sec-agree", false);
    }
    default:
      return -2;
  }
}

int ui_to_presence_subscribe_uri(const char* uri) {
  if (uri == nullptr || *uri == '\0') return -1;
  return send_subscribe(nullptr, uri, "presence",
                        "application/pidf+xml,multipart/related,application/rlmi+xml", "eventlist",
                        true);
}

int ui_to_presence_unsubscribe(int sid) {
  if (sid <= 0) return -2;
  const StackLock lock;
  if (!eXosip_subscribe_exists(sid) || !eXosip_subscribe_has_dialog(sid)) return -3;
  eXosip_subscribe_set_expires(sid, 0);
  if (eXosip_subscribe_refresh(sid) != 0) eXosip_subscribe_remove(sid);
  return 0;
}

void ua_ev_presence_event_handle(eXosip_event_t* event) {
  if (event == nullptr) return;
  if (event->type == kSubNotify) {
    ua_handle_incoming_notify(event);
  } else if (event->type >= kSubAnswered && event->type <= kSubLastFailure) {
    ua_handle_subscribe_response(event);
  } else {
    KV_TRACE("Non-sense SUBCRIBE Event[%d] rcvd", event->type);
  }
}

void ua_handle_subscribe_response(eXosip_event_t* event) {
  if (event == nullptr || event->sid <= 0) {
    KV_TRACE("ua_handle_subscribe_response: no subscription");
    return;
  }
  const int sid = event->sid;
  const int kind = sub_kind_of(event->request);
  const auto remove = [sid] {
    const StackLock lock;
    eXosip_subscribe_remove(sid);
  };
  if (kind == SIP_SUB_UNKNOWN) {
    remove();
    report_subscribe(sid, SIP_SUB_UNKNOWN, 481);
    return;
  }
  if (event->type == kSubAnswered) {
    int expires = 0;
    bool known = false;
    {
      const StackLock lock;
      known = eXosip_subscribe_exists(sid);
      expires = eXosip_subscribe_get_expires(sid);
    }
    if (!known) {
      KV_TRACE("ua_handle_subscribe_response: subscription %d no longer known", sid);
      return;
    }
    report_subscribe(sid, kind, 200);
    if (expires == 0) {
      remove();
      report_subscribe(sid, kind, 481);
    }
    return;
  }
  if (event->response == nullptr) {
    report_subscribe(sid, kind, SIP_STATUS_TIMEOUT);
    remove();
    report_subscribe(sid, kind, 481);
    return;
  }
  const int status = event->response->status_code;
  if (status == 401 || status == 407) {
    int retry = -1;
    {
      const StackLock lock;
      retry = eXosip_subscribe_get_retry(sid);
    }
    if (retry < 0 || retry <= 2) return;
  }
  if (status != 404 && status != 481) report_subscribe(sid, kind, status);
  remove();
  if (status != 404) report_subscribe(sid, kind, 481);
}

void ua_stateless_handle_publish_response(eXosip_event_t* event) {
  if (event == nullptr || event->request == nullptr) return;
  const std::string name = header_value(event->request, "Event");
  if (name.empty()) return;
  int kind = 0;
  if (osip_strcasecmp(name.c_str(), "poc-settings") == 0) {
    kind = SIP_PUB_POC_SETTINGS;
  } else if (osip_strcasecmp(name.c_str(), "presence") == 0) {
    kind =
        header_value(event->request, "Expires") == "0" ? SIP_PUB_PRESENCE_REMOVE : SIP_PUB_PRESENCE;
  } else {
    KV_TRACE("ua_stateless_handle_publish_response: event %s dropped", name.c_str());
    return;
  }
  if (event->response == nullptr) {
    report_publish(kind, SIP_STATUS_TIMEOUT);
    return;
  }
  const int status = event->response->status_code;
  if (status >= 200 && status < 300) {
    report_publish(kind, 200);
    return;
  }
  if (status == 401 || status == 407) {
    int retry = -1;
    {
      const StackLock lock;
      retry = eXosip_publish_get_retry(event->pid);
    }
    if (retry >= 0 && retry <= 2) return;
  }
  report_publish(kind, status);
}
