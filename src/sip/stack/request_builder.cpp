// Requests outside a dialog and answers to received requests.
#include <osipparser2/osip_parser.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/msg_codec.h"
#include "foundation/random.h"
#include "sip/stack/request_builder.h"
#include "sip/stack/stack_internal.h"

namespace kv::sipstack {
namespace {

// The longest text (NUL included) that still fits one compressed datagram.
constexpr std::size_t kMaxUdpText = kUdpBuffer - kv::kMsgCodecCompressSlack;

std::string random_token() {
  char text[24];
  std::snprintf(text, sizeof text, "%08x%08x", kv::random::next_u32(), kv::random::next_u32());
  return text;
}

bool empty(const char* text) { return text == nullptr || *text == '\0'; }

int clone_via(void* from, void** to) {
  return osip_via_clone(static_cast<const osip_via_t*>(from), reinterpret_cast<osip_via_t**>(to));
}

}  // namespace

std::string top_via_text(int port) {
  const std::string ip = settings_via_ip();
  std::string via = "SIP/2.0/UDP " + ip + ":" + std::to_string(port);
  if (settings_use_rport()) via += ";rport";
  return via + ";branch=" + new_branch();
}

std::string new_branch() { return "z9hG4bK" + random_token(); }

int build_request(osip_message_t** out, const char* method, const char* request_uri, const char* to,
                  const char* from, const char* route) {
  if (out == nullptr || empty(method) || empty(request_uri) || empty(to) || empty(from)) return -2;
  Stack& s = stack();
  osip_message_t* msg = nullptr;
  if (osip_message_init(&msg) != 0) return -1;
  // A name-addr target gives its URI alone to the request line; a display name
  // before it may hold '<' itself, a URI never does.
  std::string target = request_uri;
  const std::size_t open = target.rfind('<');
  if (open != std::string::npos)
    target = target.substr(open + 1, target.find('>', open) - open - 1);
  osip_uri_t* uri = nullptr;
  int result = osip_uri_init(&uri) == 0 ? osip_uri_parse(uri, target.c_str()) : -1;
  if (result == 0) {
    osip_message_set_uri(msg, uri);
    uri = nullptr;
    osip_message_set_method(msg, osip_strdup(method));
    osip_message_set_version(msg, osip_strdup("SIP/2.0"));
    result = osip_message_set_to(msg, to);
  }
  if (result == 0) result = osip_message_set_from(msg, from);
  if (result == 0) {
    osip_from_set_tag(msg->from, osip_strdup(random_token().c_str()));
    const std::string ip = settings_via_ip();
    result = osip_message_set_call_id(msg, (random_token() + "@" + ip).c_str());
  }
  if (result == 0) result = osip_message_set_cseq(msg, (std::string("20 ") + method).c_str());
  if (result == 0) result = osip_message_set_via(msg, top_via_text(s.port).c_str());
  if (result == 0 && !empty(route)) result = osip_message_set_route(msg, route);
  if (result == 0) result = osip_message_set_max_forwards(msg, "70");
  const std::string agent = settings_user_agent();
  if (result == 0 && !agent.empty()) result = osip_message_set_user_agent(msg, agent.c_str());
  if (uri != nullptr) osip_uri_free(uri);
  if (result != 0) {
    osip_message_free(msg);
    msg = nullptr;
  }
  *out = msg;
  return result == 0 ? 0 : -1;
}

int renew_request(Stack& s, osip_message_t* m, int cseq) {
  if (m == nullptr || m->cseq == nullptr) return -1;
  while (osip_list_size(&m->authorizations) > 0) {
    auto* a = static_cast<osip_authorization_t*>(osip_list_get(&m->authorizations, 0));
    osip_list_remove(&m->authorizations, 0);
    osip_authorization_free(a);
  }
  while (osip_list_size(&m->proxy_authorizations) > 0) {
    auto* a = static_cast<osip_proxy_authorization_t*>(osip_list_get(&m->proxy_authorizations, 0));
    osip_list_remove(&m->proxy_authorizations, 0);
    osip_proxy_authorization_free(a);
  }
  auto* via = static_cast<osip_via_t*>(osip_list_get(&m->vias, 0));
  if (via != nullptr) {
    osip_list_remove(&m->vias, 0);
    osip_via_free(via);
  }
  osip_free(m->cseq->number);
  m->cseq->number = osip_strdup(std::to_string(cseq).c_str());
  return osip_message_set_via(m, top_via_text(s.port).c_str()) == 0 ? 0 : -1;
}

void replace_header(osip_message_t* m, const char* name, const char* value) {
  for (int pos = 0; pos < osip_list_size(&m->headers);) {
    auto* h = static_cast<osip_header_t*>(osip_list_get(&m->headers, pos));
    if (h != nullptr && h->hname != nullptr && osip_strcasecmp(h->hname, name) == 0) {
      osip_list_remove(&m->headers, pos);
      osip_header_free(h);
    } else {
      ++pos;
    }
  }
  if (value != nullptr) osip_message_set_header(m, name, value);
}

int send_kept(Stack& s, osip_message_t* request, osip_message_t*& last, int& last_tid) {
  osip_message_t* copy = nullptr;
  osip_transaction_t* tr = nullptr;
  if (!fits_transport(s, request) || osip_message_clone(request, &copy) != 0 ||
      transaction_start_client(s, request, &tr) != 0) {
    if (copy != nullptr) osip_message_free(copy);
    osip_message_free(request);
    return -1;
  }
  if (last != nullptr) osip_message_free(last);
  last = copy;
  last_tid = tr->transactionid;
  return 0;
}

bool fits_transport(Stack& s, osip_message_t* msg) {
  if (s.request_transport != SIP_TRANSPORT_UDP) return true;
  char* text = nullptr;
  std::size_t len = 0;
  const bool ok = osip_message_to_str(msg, &text, &len) == 0 && len + 1 <= kMaxUdpText;
  if (text != nullptr) osip_free(text);
  return ok;
}

int build_response(osip_message_t* request, int status, osip_message_t** out) {
  if (request == nullptr || out == nullptr || status < 100 || status > 699) return -2;
  osip_message_t* r = nullptr;
  if (osip_message_init(&r) != 0) return -1;
  osip_message_set_version(r, osip_strdup("SIP/2.0"));
  osip_message_set_status_code(r, status);
  const char* reason = osip_message_get_reason(status);
  osip_message_set_reason_phrase(r, osip_strdup(reason != nullptr ? reason : "Unknown"));
  int result = osip_to_clone(request->to, &r->to);
  if (result == 0 && status > 100) {
    osip_generic_param_t* tag = nullptr;
    char tag_name[] = "tag";
    if (osip_generic_param_get_byname(&r->to->gen_params, tag_name, &tag) != 0 || tag == nullptr)
      osip_to_set_tag(r->to, osip_strdup(random_token().c_str()));
  }
  if (result == 0) result = osip_from_clone(request->from, &r->from);
  if (result == 0) result = osip_call_id_clone(request->call_id, &r->call_id);
  if (result == 0) result = osip_cseq_clone(request->cseq, &r->cseq);
  if (result == 0) result = osip_list_clone(&request->vias, &r->vias, clone_via);
  const std::string agent = settings_user_agent();
  if (result == 0 && !agent.empty()) result = osip_message_set_user_agent(r, agent.c_str());
  if (result != 0) {
    osip_message_free(r);
    r = nullptr;
  }
  *out = r;
  return result == 0 ? 0 : -1;
}

}  // namespace kv::sipstack

using kv::sipstack::Stack;

int eXosip_message_build_request(osip_message** request, const char* method, const char* to,
                                 const char* from, const char* route) {
  return kv::sipstack::build_request(request, method, to, to, from, route);
}

int eXosip_message_send_request(osip_message* request) {
  Stack& s = kv::sipstack::stack();
  int result = -1;
  if (request != nullptr && s.osip != nullptr && kv::sipstack::fits_transport(s, request)) {
    result = kv::sipstack::transaction_start_client(s, request, nullptr);
    request = result == 0 ? nullptr : request;
  }
  if (request != nullptr) osip_message_free(request);
  return result;
}

int eXosip_message_build_answer(int tid, int status, osip_message** answer) {
  osip_transaction_t* tr = kv::sipstack::transaction_find(kv::sipstack::stack(), tid);
  if (tr == nullptr || tr->ctx_type != NIST || tr->orig_request == nullptr) return -1;
  return kv::sipstack::build_response(tr->orig_request, status, answer);
}

int eXosip_message_send_answer(int tid, int status, osip_message* answer) {
  Stack& s = kv::sipstack::stack();
  osip_transaction_t* tr = kv::sipstack::transaction_find(s, tid);
  int result = -1;
  if (tr != nullptr && tr->ctx_type == NIST) {
    if (answer == nullptr) kv::sipstack::build_response(tr->orig_request, status, &answer);
    if (answer != nullptr) {
      kv::sipstack::transaction_add_event(s, tr, osip_new_outgoing_sipmessage(answer));
      answer = nullptr;
      kv::sipstack::wake(s);
      result = 0;
    }
  }
  if (answer != nullptr) osip_message_free(answer);
  return result;
}
