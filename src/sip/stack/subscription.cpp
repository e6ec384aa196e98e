// Our subscriptions: the initial SUBSCRIBE, its dialog, refreshes inside it and
// the NOTIFYs it brings, as subscription events 37 to 43.
#include <osipparser2/osip_parser.h>
#include "sip/stack/osip_headers.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/trace.h"
#include "sip/stack/message_fields.h"
#include "sip/stack/request_builder.h"
#include "sip/stack/stack_internal.h"

namespace kv::sipstack {
namespace {

constexpr int kRefreshAheadSec = 60;
constexpr int kMaxChallenges = 3;

enum : int {
  kProceeding = 37,
  kAnswered = 38,
  kRedirected = 39,
  kRequestFailure = 40,
  kNotify = 43,
};

Subscription* subscription_of(Stack& s, int sid) {
  for (const auto& sub : s.subscriptions)
    if (sub->sid == sid) return sub.get();
  return nullptr;
}

Subscription* subscription_of_transaction(Stack& s, int tid) {
  for (const auto& sub : s.subscriptions)
    if (sub->last_tid == tid) return sub.get();
  return nullptr;
}

int send_subscribe(Stack& s, Subscription& sub, osip_message_t* request) {
  if (send_kept(s, request, sub.last, sub.last_tid) != 0) return -1;
  sub.started = kv::clock::mono_now();
  sub.last_status = 0;
  return 0;
}

void push(Stack& s, int type, const Subscription& sub, int tid, osip_message_t* request,
          osip_message_t* response) {
  eXosip_event_t* event = event_new(type, tid, request, response);
  if (event == nullptr) return;
  event->sid = sub.sid;
  s.events.push(event);
}

// The refresh inside the subscription's dialog.
int refresh(Stack& s, Subscription& sub) {
  if (sub.dialog == nullptr || sub.initial == nullptr) return -1;
  osip_message_t* m = nullptr;
  if (dialog_request(s, sub.dialog, "SUBSCRIBE", ++sub.dialog->local_cseq, &m) != 0) return -1;
  const std::string expires = sub.expires != 0 ? header_value(sub.initial, "Expires") : "0";
  const std::string event = header_value(sub.initial, "Event");
  osip_message_set_expires(m, expires.empty() ? "0" : expires.c_str());
  if (!event.empty()) osip_message_set_header(m, "Event", event.c_str());
  osip_accept_t* accept = nullptr;
  if (osip_message_get_accept(sub.initial, 0, &accept) >= 0 && accept != nullptr) {
    char* text = nullptr;
    if (osip_accept_to_str(accept, &text) == 0) {
      osip_message_set_accept(m, text);
      osip_free(text);
    }
  }
  Credential credential;
  if (sub.challenged && credential_for(sub.challenge.realm, credential))
    add_challenge_credentials(m, sub.challenge, credential.userid, credential.password);
  sub.challenged = false;
  if (osip_strcasecmp(event.c_str(), "presence") == 0) {
    osip_message_set_supported(m, "eventlist");
    auto* first = static_cast<osip_route_t*>(osip_list_get(&m->routes, 0));
    if (first != nullptr) {
      osip_list_remove(&m->routes, 0);
      osip_route_free(first);
    }
    if (!s.presence_route.empty()) {
      osip_route_t* route = nullptr;
      if (osip_route_init(&route) == 0 && osip_route_parse(route, s.presence_route.c_str()) == 0) {
        osip_list_add(&m->routes, route, 0);
      } else if (route != nullptr) {
        osip_route_free(route);
      }
    }
    osip_uri_t* target = nullptr;
    std::string uri = s.presence_target;
    if (!uri.empty() && uri.front() == '<') uri = uri.substr(1, uri.find('>') - 1);
    if (!uri.empty() && osip_uri_init(&target) == 0 && osip_uri_parse(target, uri.c_str()) == 0) {
      osip_uri_free(m->req_uri);
      m->req_uri = target;
    } else if (target != nullptr) {
      osip_uri_free(target);
    }
  }
  return send_subscribe(s, sub, m);
}

}  // namespace

Subscription::~Subscription() {
  if (initial != nullptr) osip_message_free(initial);
  if (last != nullptr) osip_message_free(last);
  if (dialog != nullptr) osip_dialog_free(dialog);
}

bool subscription_answered(Stack& s, osip_transaction_t* tr, osip_message_t* response) {
  Subscription* sub = subscription_of_transaction(s, tr->transactionid);
  if (sub == nullptr) return false;
  const int status = response != nullptr ? response->status_code : 0;
  int type = kRequestFailure;
  if (response != nullptr && status < 200) {
    type = kProceeding;
  } else if (response != nullptr && status < 300) {
    type = kAnswered;
    if (sub->dialog == nullptr) {
      osip_dialog_t* d = nullptr;
      if (osip_dialog_init_as_uac(&d, response) == 0) sub->dialog = d;
    }
  } else if (response != nullptr) {
    type = kRedirected + (std::clamp(status / 100, 3, 6) - 3);
  }
  if (response == nullptr || status >= 200) sub->last_status = status;
  sub->challenged = false;
  if (status == 401 || status == 407) {
    Credential credential;
    sub->challenged = sub->retry < kMaxChallenges && read_challenge(response, sub->challenge) &&
                      credential_for(sub->challenge.realm, credential);
  }
  push(s, type, *sub, tr->transactionid, tr->orig_request, response);
  return true;
}

bool subscription_notify_received(Stack& s, osip_transaction_t* tr, osip_message_t* request) {
  if (!MSG_IS_NOTIFY(request)) return false;
  Subscription* found = nullptr;
  for (const auto& sub : s.subscriptions) {
    const osip_message_t* initial = sub->initial;
    if (initial != nullptr && same_call_id(initial, request) && tag_of(initial->from) != nullptr &&
        tag_of(request->to) != nullptr &&
        std::strcmp(tag_of(initial->from), tag_of(request->to)) == 0)
      found = sub.get();
  }
  osip_message_t* answer = nullptr;
  if (build_response(request, found != nullptr ? 200 : 481, &answer) == 0) {
    transaction_add_event(s, tr, osip_new_outgoing_sipmessage(answer));
    wake(s);
  }
  if (found == nullptr) return true;
  if (found->dialog == nullptr) {
    osip_dialog_t* d = nullptr;
    if (osip_dialog_init_as_uac_with_remote_request(&d, request, cseq_number(found->last)) == 0)
      found->dialog = d;
  }
  push(s, kNotify, *found, tr->transactionid, request, nullptr);
  return true;
}

void subscriptions_automatic(Stack& s) {
  const auto now = kv::clock::mono_now();
  for (const auto& held : s.subscriptions) {
    Subscription& sub = *held;
    if (sub.last_status == 0 && transaction_find(s, sub.last_tid) != nullptr) continue;
    const bool due =
        sub.expires != 0 && sub.dialog != nullptr &&
        now - sub.started > kv::clock::scaled(std::chrono::seconds(sub.expires - kRefreshAheadSec));
    const bool challenged = sub.challenged && sub.retry < kMaxChallenges;
    if (challenged) {
      ++sub.retry;
      if (sub.dialog == nullptr) {
        // Challenged before any dialog: the initial SUBSCRIBE again.
        osip_message_t* again = nullptr;
        Credential credential;
        if (osip_message_clone(sub.last, &again) == 0 &&
            renew_request(s, again, cseq_number(sub.last) + 1) == 0 &&
            credential_for(sub.challenge.realm, credential) &&
            add_challenge_credentials(again, sub.challenge, credential.userid,
                                      credential.password) == 0) {
          sub.challenged = false;
          send_subscribe(s, sub, again);
        } else if (again != nullptr) {
          osip_message_free(again);
        }
        continue;
      }
    }
    if (due || challenged) refresh(s, sub);
  }
}

void subscriptions_clear(Stack& s) {
  s.subscriptions.clear();
  s.presence_target.clear();
  s.presence_route.clear();
}

}  // namespace kv::sipstack

using kv::sipstack::Stack;
using kv::sipstack::Subscription;

int eXosip_subscribe_build_initial_request(osip_message** subscribe, const char* to,
                                           const char* from, const char* route, const char* event,
                                           int expires) {
  Stack& s = kv::sipstack::stack();
  if (subscribe == nullptr || event == nullptr) return -1;
  osip_message_t* m = nullptr;
  int result = kv::sipstack::build_request(&m, "SUBSCRIBE", to, to, from, route);
  if (result != 0) return result;
  result = osip_message_set_expires(m, std::to_string(expires).c_str());
  if (result == 0) result = osip_message_set_header(m, "Event", event);
  if (result == 0) {
    const std::string contact = "<sip:" +
                                std::string(m->from != nullptr && m->from->url != nullptr &&
                                                    m->from->url->username != nullptr
                                                ? std::string(m->from->url->username) + "@"
                                                : "") +
                                kv::sipstack::settings_via_ip() + ":" + std::to_string(s.port) +
                                ">";
    result = osip_message_set_contact(m, contact.c_str());
  }
  if (result != 0) {
    osip_message_free(m);
    return -1;
  }
  if (osip_strcasecmp(event, "presence") == 0) {
    s.presence_target = to != nullptr ? to : "";
    s.presence_route = route != nullptr ? route : "";
  }
  *subscribe = m;
  return 0;
}

int eXosip_subscribe_send_initial_request(osip_message* subscribe) {
  Stack& s = kv::sipstack::stack();
  if (subscribe == nullptr) return -1;
  auto sub = std::make_unique<Subscription>();
  osip_header_t* h = nullptr;
  if (osip_message_get_expires(subscribe, 0, &h) >= 0 && h != nullptr && h->hvalue != nullptr)
    sub->expires = std::atoi(h->hvalue);
  if (osip_message_clone(subscribe, &sub->initial) != 0) {
    osip_message_free(subscribe);
    return -1;
  }
  if (kv::sipstack::send_subscribe(s, *sub, subscribe) != 0) return -1;
  sub->sid = s.next_sid++;
  s.subscriptions.push_back(std::move(sub));
  return s.subscriptions.back()->sid;
}

int eXosip_subscribe_refresh(int sid) {
  Stack& s = kv::sipstack::stack();
  Subscription* sub = kv::sipstack::subscription_of(s, sid);
  return sub != nullptr ? kv::sipstack::refresh(s, *sub) : -1;
}

bool eXosip_subscribe_exists(int sid) {
  return kv::sipstack::subscription_of(kv::sipstack::stack(), sid) != nullptr;
}

bool eXosip_subscribe_has_dialog(int sid) {
  Subscription* sub = kv::sipstack::subscription_of(kv::sipstack::stack(), sid);
  return sub != nullptr && sub->dialog != nullptr;
}

int eXosip_subscribe_get_expires(int sid) {
  Subscription* sub = kv::sipstack::subscription_of(kv::sipstack::stack(), sid);
  return sub != nullptr ? sub->expires : -1;
}

int eXosip_subscribe_set_expires(int sid, int expires) {
  Subscription* sub = kv::sipstack::subscription_of(kv::sipstack::stack(), sid);
  if (sub == nullptr) return -1;
  sub->expires = expires;
  return 0;
}

int eXosip_subscribe_get_retry(int sid) {
  Subscription* sub = kv::sipstack::subscription_of(kv::sipstack::stack(), sid);
  if (sub == nullptr) return -1;
  return sub->retry;
}

int eXosip_subscribe_remove(int sid) {
  Stack& s = kv::sipstack::stack();
  const auto before = s.subscriptions.size();
  std::erase_if(s.subscriptions,
                [sid](const std::unique_ptr<Subscription>& sub) { return sub->sid == sid; });
  return s.subscriptions.size() < before ? 0 : -1;
}
