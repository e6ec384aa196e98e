// Calls and their dialogs: INVITEs ours and theirs, the answers, ACKs, CANCEL,
// BYE and the requests inside a dialog, turned into call events 5 to 26.
#include <osipparser2/osip_parser.h>
#include "sip/stack/osip_headers.h"

#include <osip2/osip_dialog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/random.h"
#include "foundation/trace.h"
#include "sip/stack/message_fields.h"
#include "sip/stack/request_builder.h"
#include "sip/stack/response_destination.h"
#include "sip/stack/stack_internal.h"

namespace kv::sipstack {
namespace {

constexpr int kMaxChallenges = 3;

enum CallEvent : int {
  kNew = 5,
  kReinvite = 6,
  kNoAnswer = 7,
  kProceeding = 8,
  kRinging = 9,
  kAnswered = 10,
  kRedirected = 11,
  kRequestFailure = 12,
  kServerFailure = 13,
  kGlobalFailure = 14,
  kAck = 15,
  kCancelled = 16,
  kMessageNew = 18,
  kMessageProceeding = 19,
  kMessageAnswered = 20,
  kMessageRedirected = 21,
  kMessageRequestFailure = 22,
  kMessageServerFailure = 23,
  kMessageGlobalFailure = 24,
  kClosed = 25,
  kReleased = 26,
};

// The event of a final answer by its class; `first` is the 3xx event.
int failure_event(int status, int first) {
  const int cls = std::clamp(status / 100, 3, 6);
  return first + (cls - 3);
}

bool text_is(const char* text, const char* want) {
  return text != nullptr && osip_strcasecmp(text, want) == 0;
}

bool same_text(const char* a, const char* b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// Replaces the tag of a From or To.
void set_tag(osip_from_t* party, const char* tag) {
  for (int pos = 0; pos < osip_list_size(&party->gen_params);) {
    auto* p = static_cast<osip_generic_param_t*>(osip_list_get(&party->gen_params, pos));
    if (p != nullptr && text_is(p->gname, "tag")) {
      osip_list_remove(&party->gen_params, pos);
      osip_generic_param_free(p);
    } else {
      ++pos;
    }
  }
  if (tag != nullptr && *tag != '\0') osip_from_set_tag(party, osip_strdup(tag));
}

void push_event(Stack& s, int type, const Call& c, int tid, osip_message_t* request,
                osip_message_t* response, osip_message_t* ack = nullptr) {
  eXosip_event_t* event = event_new(type, tid, request, response);
  if (event == nullptr) return;
  event->cid = c.cid;
  event->did = c.did;
  event->external_reference = c.reference;
  if (ack != nullptr) osip_message_clone(ack, &event->ack);
  s.events.push(event);
}

Call* call_of_transaction(Stack& s, int tid) {
  for (const auto& c : s.calls)
    if (std::find(c->tids.begin(), c->tids.end(), tid) != c->tids.end()) return c.get();
  return nullptr;
}

// The call whose dialog `request` lies in: our tag in its To, theirs in its From.
Call* call_of_dialog(Stack& s, const osip_message_t* request) {
  const char* to_tag = tag_of(request->to);
  const char* from_tag = tag_of(request->from);
  for (const auto& c : s.calls) {
    const osip_dialog_t* d = c->dialog;
    if (d != nullptr && same_call_id(d->call_id, request) && same_text(d->local_tag, to_tag) &&
        same_text(d->remote_tag, from_tag))
      return c.get();
  }
  return nullptr;
}

// Our Contact: the user of `party` at our address and port.
std::string contact_for(Stack& s, const osip_from_t* party) {
  const char* user = (party != nullptr && party->url != nullptr) ? party->url->username : nullptr;
  std::string contact = "<sip:";
  if (user != nullptr && *user != '\0') contact += std::string(user) + "@";
  return contact + settings_via_ip() + ":" + std::to_string(s.port) + ">";
}

// Answers a request on its own server transaction; `tag` becomes the To tag.
int answer_on(Stack& s, osip_transaction_t* tr, int status, const std::string& tag,
              osip_message_t* answer = nullptr) {
  if (tr == nullptr || tr->orig_request == nullptr) {
    if (answer != nullptr) osip_message_free(answer);
    return -1;
  }
  if (answer == nullptr) {
    if (build_response(tr->orig_request, status, &answer) != 0) return -1;
    if (!tag.empty()) set_tag(answer->to, tag.c_str());
  }
  transaction_add_event(s, tr, osip_new_outgoing_sipmessage(answer));
  wake(s);
  return 0;
}

bool server_open(osip_transaction_t* tr) {
  return tr != nullptr && (tr->state == IST_PRE_PROCEEDING || tr->state == IST_PROCEEDING);
}

// A request inside `c`'s dialog; the ACK of our INVITE keeps its CSeq number.
int build_in_dialog(Stack& s, Call& c, const char* method, osip_message_t** out) {
  if (c.dialog == nullptr) return -1;
  const int number =
      std::strcmp(method, "ACK") == 0 ? cseq_number(c.invite) : ++c.dialog->local_cseq;
  return dialog_request(s, c.dialog, method, number, out);
}

// Hands a request of `c` to a new client transaction.
int send_in_call(Stack& s, Call& c, osip_message_t* request) {
  if (!fits_transport(s, request)) {
    osip_message_free(request);
    return -1;
  }
  osip_transaction_t* tr = nullptr;
  if (transaction_start_client(s, request, &tr) != 0) {
    osip_message_free(request);
    return -1;
  }
  c.tids.push_back(tr->transactionid);
  return tr->transactionid;
}

// The next hop of a request: its first Route, else its request-URI.
void hop_of(const osip_message_t* request, std::string& host, int& port) {
  auto* route = static_cast<osip_route_t*>(osip_list_get(&request->routes, 0));
  const osip_uri_t* uri =
      (route != nullptr && route->url != nullptr) ? route->url : request->req_uri;
  host = (uri != nullptr && uri->host != nullptr) ? uri->host : "";
  port = (uri != nullptr && uri->port != nullptr) ? std::atoi(uri->port) : 0;
  if (port <= 0 || port > 65535) port = kDefaultSipPort;
}

// The ACK of a 2xx goes outside any transaction and is kept for the 2xx that
// come again.
int send_ack(Stack& s, Call& c, osip_message_t* ack) {
  char* text = nullptr;
  std::size_t len = 0;
  int result = osip_message_to_str(ack, &text, &len) == 0 ? 0 : -1;
  if (result == 0) {
    c.ack_text.assign(text, len);
    hop_of(ack, c.ack_host, c.ack_port);
    osip_free(text);
    result = udp_tl_send_message(s, nullptr, c.ack_text.data(), c.ack_text.size(), c.ack_host,
                                 c.ack_port, false) < 0
                 ? -1
                 : 0;
  }
  osip_message_free(ack);
  return result;
}

int send_bye(Stack& s, Call& c) {
  osip_message_t* bye = nullptr;
  if (build_in_dialog(s, c, "BYE", &bye) != 0) return -1;
  c.terminated = true;
  return send_in_call(s, c, bye) > 0 ? 0 : -1;
}

int ack_and_bye(Stack& s, Call& c) {
  osip_message_t* ack = nullptr;
  if (c.ack_text.empty() && build_in_dialog(s, c, "ACK", &ack) == 0) send_ack(s, c, ack);
  return send_bye(s, c);
}

// A CANCEL of our INVITE: its request-URI, Call-ID, From, To, top Via and
// Routes, with its CSeq number.
int send_cancel(Stack& s, Call& c) {
  const osip_message_t* invite = c.invite;
  osip_message_t* m = nullptr;
  if (invite == nullptr || osip_message_init(&m) != 0) return -1;
  osip_message_set_method(m, osip_strdup("CANCEL"));
  osip_message_set_version(m, osip_strdup("SIP/2.0"));
  osip_uri_t* uri = nullptr;
  int result = osip_uri_clone(invite->req_uri, &uri);
  if (result == 0) osip_message_set_uri(m, uri);
  if (result == 0) result = osip_call_id_clone(invite->call_id, &m->call_id);
  if (result == 0) result = osip_from_clone(invite->from, &m->from);
  if (result == 0) result = osip_to_clone(invite->to, &m->to);
  if (result == 0)
    result = osip_message_set_cseq(m, (std::to_string(cseq_number(invite)) + " CANCEL").c_str());
  osip_via_t* via = nullptr;
  if (result == 0)
    result = osip_via_clone(static_cast<osip_via_t*>(osip_list_get(&invite->vias, 0)), &via);
  if (result == 0) osip_list_add(&m->vias, via, 0);
  for (int pos = 0; result == 0 && pos < osip_list_size(&invite->routes); ++pos) {
    osip_route_t* route = nullptr;
    result =
        osip_route_clone(static_cast<osip_route_t*>(osip_list_get(&invite->routes, pos)), &route);
    if (result == 0) osip_list_add(&m->routes, route, -1);
  }
  if (result == 0) result = osip_message_set_max_forwards(m, "70");
  if (result != 0) {
    osip_message_free(m);
    return -1;
  }
  return send_in_call(s, c, m) > 0 ? 0 : -1;
}

void make_dialog_as_uac(Call& c, osip_message_t* response) {
  osip_dialog_t* d = nullptr;
  if (tag_of(response->to) == nullptr || osip_dialog_init_as_uac(&d, response) != 0) return;
  // An answer without Contact leaves the INVITE's target as the one to end the call at.
  if (d->remote_contact_uri == nullptr && c.invite != nullptr && c.invite->req_uri != nullptr &&
      osip_contact_init(&d->remote_contact_uri) == 0 &&
      osip_uri_clone(c.invite->req_uri, &d->remote_contact_uri->url) != 0) {
    osip_contact_free(d->remote_contact_uri);
    d->remote_contact_uri = nullptr;
  }
  if (c.dialog != nullptr) osip_dialog_free(c.dialog);
  c.dialog = d;
  if (c.did == 0) c.did = stack().next_did++;
}

void erase_call(Stack& s, const Call* c) {
  std::erase_if(s.calls, [c](const std::unique_ptr<Call>& held) { return held.get() == c; });
}

bool retransmission_running(Stack& s, int id) {
  return id != 0 && std::any_of(s.retransmissions.begin(), s.retransmissions.end(),
                                [id](const Retransmission& r) { return r.id == id; });
}

void stop_answer_resend(Stack& s, Call& c) {
  if (c.answer_resend != 0)
    std::erase_if(s.retransmissions,
                  [id = c.answer_resend](const Retransmission& r) { return r.id == id; });
  c.answer_resend = 0;
}

}  // namespace

int dialog_request(Stack& s, osip_dialog_t* d, const char* method, int number,
                   osip_message_t** out) {
  if (d == nullptr || d->remote_contact_uri == nullptr || d->remote_contact_uri->url == nullptr)
    return -1;
  osip_message_t* m = nullptr;
  if (osip_message_init(&m) != 0) return -1;
  osip_message_set_method(m, osip_strdup(method));
  osip_message_set_version(m, osip_strdup("SIP/2.0"));
  osip_uri_t* target = nullptr;
  int result = osip_uri_clone(d->remote_contact_uri->url, &target);
  if (result == 0) osip_message_set_uri(m, target);
  for (int pos = 0; result == 0 && pos < osip_list_size(&d->route_set); ++pos) {
    osip_route_t* route = nullptr;
    result =
        osip_route_clone(static_cast<osip_route_t*>(osip_list_get(&d->route_set, pos)), &route);
    if (result == 0) osip_list_add(&m->routes, route, -1);
  }
  if (result == 0) result = osip_to_clone(d->remote_uri, &m->to);
  if (result == 0) set_tag(m->to, d->remote_tag);
  if (result == 0) result = osip_from_clone(d->local_uri, &m->from);
  if (result == 0) set_tag(m->from, d->local_tag);
  if (result == 0) result = osip_message_set_call_id(m, d->call_id);
  if (result == 0)
    result = osip_message_set_cseq(m, (std::to_string(number) + " " + method).c_str());
  if (result == 0) result = osip_message_set_via(m, top_via_text(s.port).c_str());
  if (result == 0) result = osip_message_set_max_forwards(m, "70");
  const std::string agent = settings_user_agent();
  if (result == 0 && !agent.empty()) result = osip_message_set_user_agent(m, agent.c_str());
  if (result != 0) {
    osip_message_free(m);
    m = nullptr;
  }
  *out = m;
  return result == 0 ? 0 : -1;
}

Call::~Call() {
  if (invite != nullptr) osip_message_free(invite);
  if (answer != nullptr) osip_message_free(answer);
  if (dialog != nullptr) osip_dialog_free(dialog);
}

Call* call_find(Stack& s, int cid) {
  for (const auto& c : s.calls)
    if (c->cid == cid) return c.get();
  return nullptr;
}

// An INVITE of ours inside the dialog: its answers are the call's events, and
// whatever it gets the call goes on. The ACK of its 2xx takes its CSeq.
void call_reinvite_answered(Stack& s, Call& c, osip_transaction_t* tr, osip_message_t* response) {
  const int status = response != nullptr ? response->status_code : 0;
  int type = kNoAnswer;
  if (response != nullptr && status < 200) {
    type = status == 100 ? kProceeding : kRinging;
  } else if (response != nullptr && status < 300) {
    osip_message_t* invite = nullptr;
    osip_message_t* answer = nullptr;
    if (osip_message_clone(tr->orig_request, &invite) == 0) {
      osip_message_free(c.invite);
      c.invite = invite;
    }
    if (osip_message_clone(response, &answer) == 0) {
      if (c.answer != nullptr) osip_message_free(c.answer);
      c.answer = answer;
    }
    c.ack_text.clear();
    type = kAnswered;
  } else if (response != nullptr) {
    type = failure_event(status, kRedirected);
  }
  if (!c.terminated) push_event(s, type, c, tr->transactionid, tr->orig_request, response);
}

void call_invite_answered(Stack& s, osip_transaction_t* tr, osip_message_t* response) {
  Call* c = call_of_transaction(s, tr->transactionid);
  if (c == nullptr) return;
  if (tr->transactionid != c->invite_tid) {
    if (c->outgoing && c->answered && c->dialog != nullptr && tr->orig_request != nullptr &&
        MSG_IS_INVITE(tr->orig_request))
      call_reinvite_answered(s, *c, tr, response);
    return;
  }
  const int status = response != nullptr ? response->status_code : 0;
  if (response == nullptr) {
    c->ended = true;
    if (!c->terminated) push_event(s, kNoAnswer, *c, tr->transactionid, tr->orig_request, nullptr);
    return;
  }
  if (status < 200) {
    c->provisional = true;
    make_dialog_as_uac(*c, response);
    if (c->cancel_wanted) {
      c->cancel_wanted = false;
      send_cancel(s, *c);
    }
    if (!c->terminated)
      push_event(s, status == 100 ? kProceeding : kRinging, *c, tr->transactionid, tr->orig_request,
                 response);
    return;
  }
  if (status < 300) {
    c->answered = true;
    c->cancel_wanted = false;
    if (c->answer != nullptr) osip_message_free(c->answer);
    c->answer = nullptr;
    osip_message_clone(response, &c->answer);
    make_dialog_as_uac(*c, response);
    if (c->terminated) {
      // Ended while it was on its way: the other party hears ACK and BYE.
      if (ack_and_bye(s, *c) != 0) c->ended = true;
      return;
    }
    push_event(s, kAnswered, *c, tr->transactionid, tr->orig_request, response);
    return;
  }
  Challenge challenge;
  Credential credential;
  c->challenged = (status == 401 || status == 407) && !c->terminated && c->retry < kMaxChallenges &&
                  read_challenge(response, challenge) &&
                  credential_for(challenge.realm, credential);
  if (c->challenged) c->challenge = challenge;
  c->ended = !c->challenged;
  if (!c->terminated)
    push_event(s, failure_event(status, kRedirected), *c, tr->transactionid, tr->orig_request,
               response);
}

void call_invite_received(Stack& s, osip_transaction_t* tr, osip_message_t* invite) {
  if (tag_of(invite->to) != nullptr) {
    Call* c = call_of_dialog(s, invite);
    if (c == nullptr) {
      answer_on(s, tr, 481, "");
      return;
    }
    c->invite_tid = tr->transactionid;
    c->tids.push_back(tr->transactionid);
    push_event(s, kReinvite, *c, tr->transactionid, invite, nullptr);
    return;
  }
  auto call = std::make_unique<Call>();
  Call& c = *call;
  char tag[20];
  std::snprintf(tag, sizeof tag, "%08x%08x", kv::random::next_u32(), kv::random::next_u32());
  c.local_tag = tag;
  osip_message_t* early = nullptr;
  if (osip_message_clone(invite, &c.invite) != 0 || build_response(invite, 101, &early) != 0) {
    answer_on(s, tr, 500, "");
    return;
  }
  set_tag(early->to, tag);
  osip_message_set_contact(early, contact_for(s, invite->to).c_str());
  if (osip_dialog_init_as_uas(&c.dialog, invite, early) != 0) c.dialog = nullptr;
  c.cid = s.next_cid++;
  c.did = s.next_did++;
  c.invite_tid = tr->transactionid;
  c.tids.push_back(tr->transactionid);
  if (settings_no_101()) {
    osip_message_free(early);
  } else {
    answer_on(s, tr, 101, tag, early);
  }
  push_event(s, kNew, c, tr->transactionid, invite, nullptr);
  s.calls.push_back(std::move(call));
}

bool call_request_received(Stack& s, osip_transaction_t* tr, osip_message_t* request) {
  if (MSG_IS_CANCEL(request)) {
    for (const auto& held : s.calls) {
      Call& c = *held;
      osip_transaction_t* ist = transaction_find(s, c.invite_tid);
      if (c.outgoing || c.answered || !server_open(ist) ||
          !same_call_id(ist->orig_request, request) ||
          !same_text(tag_of(ist->orig_request->from), tag_of(request->from)) ||
          cseq_number(ist->orig_request) != cseq_number(request))
        continue;
      answer_on(s, tr, 200, "");
      answer_on(s, ist, 487, c.local_tag);
      c.ended = true;
      c.tids.push_back(tr->transactionid);
      push_event(s, kCancelled, c, c.invite_tid, c.invite, nullptr);
      return true;
    }
    answer_on(s, tr, 481, "");
    return true;
  }
  if (tag_of(request->to) == nullptr) return false;
  Call* c = call_of_dialog(s, request);
  if (c == nullptr) {
    if (!MSG_IS_BYE(request)) return false;
    answer_on(s, tr, 481, "");
    return true;
  }
  c->tids.push_back(tr->transactionid);
  push_event(s, kMessageNew, *c, tr->transactionid, request, nullptr);
  if (MSG_IS_BYE(request)) {
    answer_on(s, tr, 200, "");
    stop_answer_resend(s, *c);
    c->ended = true;
    push_event(s, kClosed, *c, tr->transactionid, request, nullptr);
  }
  return true;
}

bool call_request_answered(Stack& s, osip_transaction_t* tr, osip_message_t* response) {
  Call* c = call_of_transaction(s, tr->transactionid);
  if (c == nullptr) return false;
  const osip_message_t* request = tr->orig_request;
  if (MSG_IS_CANCEL(request)) return true;
  const int status = response != nullptr ? response->status_code : 0;
  if (response != nullptr && status < 200) {
    push_event(s, kMessageProceeding, *c, tr->transactionid, tr->orig_request, response);
    return true;
  }
  if (MSG_IS_BYE(request)) c->ended = true;
  int type = kMessageRequestFailure;
  if (response != nullptr)
    type = status < 300 ? kMessageAnswered : failure_event(status, kMessageRedirected);
  push_event(s, type, *c, tr->transactionid, tr->orig_request, response);
  return true;
}

void calls_ack_received(Stack& s, osip_message_t* ack) {
  for (const auto& held : s.calls) {
    Call& c = *held;
    if (c.outgoing || c.dialog == nullptr || !retransmission_running(s, c.answer_resend) ||
        !same_call_id(c.dialog->call_id, ack) || !same_text(c.local_tag.c_str(), tag_of(ack->to)) ||
        cseq_number(ack) != cseq_number(transaction_find(s, c.invite_tid) != nullptr
                                            ? transaction_find(s, c.invite_tid)->orig_request
                                            : c.invite))
      continue;
    stop_answer_resend(s, c);
    push_event(s, kAck, c, c.invite_tid, c.invite, nullptr, ack);
    return;
  }
}

void calls_stray_answer(Stack& s, osip_message_t* response) {
  if (response->status_code < 200 || response->status_code >= 300 || response->cseq == nullptr ||
      !text_is(response->cseq->method, "INVITE"))
    return;
  for (const auto& held : s.calls) {
    Call& c = *held;
    if (!c.outgoing || c.ack_text.empty() || !same_call_id(c.invite, response) ||
        !same_text(tag_of(c.invite->from), tag_of(response->from)) ||
        cseq_number(c.invite) != cseq_number(response))
      continue;
    // Each 2xx that comes again was sent because our ACK was lost.
    udp_tl_send_message(s, nullptr, c.ack_text.data(), c.ack_text.size(), c.ack_host, c.ack_port,
                        false);
    return;
  }
}

void calls_run(Stack& s) {
  for (std::size_t i = 0; i < s.calls.size();) {
    Call& c = *s.calls[i];
    // An incoming INVITE nobody took was let go unanswered: so is its call.
    if (!c.outgoing && !c.answered && !c.ended && transaction_find(s, c.invite_tid) == nullptr)
      c.ended = true;
    const bool busy = std::any_of(c.tids.begin(), c.tids.end(),
                                  [&](int tid) { return transaction_find(s, tid) != nullptr; }) ||
                      retransmission_running(s, c.answer_resend);
    if (c.ended && !busy) {
      push_event(s, kReleased, c, 0, c.invite, nullptr);
      erase_call(s, &c);
      continue;
    }
    ++i;
  }
}

void calls_automatic(Stack& s) {
  for (const auto& held : s.calls) {
    Call& c = *held;
    if (!c.challenged || c.retry >= kMaxChallenges) continue;
    c.challenged = false;
    ++c.retry;
    Credential credential;
    osip_message_t* again = nullptr;
    if (!credential_for(c.challenge.realm, credential) ||
        osip_message_clone(c.invite, &again) != 0) {
      c.ended = true;
      continue;
    }
    int result = renew_request(s, again, cseq_number(c.invite) + 1);
    if (result == 0)
      result =
          add_challenge_credentials(again, c.challenge, credential.userid, credential.password);
    osip_message_t* copy = nullptr;
    if (result == 0) result = osip_message_clone(again, &copy);
    const int tid = result == 0 ? send_in_call(s, c, again) : -1;
    if (result != 0) osip_message_free(again);
    if (tid <= 0) {
      if (copy != nullptr) osip_message_free(copy);
      c.ended = true;
      continue;
    }
    osip_message_free(c.invite);
    c.invite = copy;
    c.invite_tid = tid;
    c.provisional = false;
  }
}

void calls_clear(Stack& s) { s.calls.clear(); }

}  // namespace kv::sipstack

using kv::sipstack::Call;
using kv::sipstack::Stack;

int eXosip_call_build_initial_invite(osip_message** invite, const char* to, const char* from,
                                     const char* route, const char* subject) {
  Stack& s = kv::sipstack::stack();
  if (invite == nullptr || to == nullptr || s.osip == nullptr) return -1;
  *invite = nullptr;
  // The request-URI is the URI of `to`, whatever display name comes before it.
  osip_to_t* parsed = nullptr;
  char* uri_text = nullptr;
  int result = osip_to_init(&parsed) == 0 ? osip_to_parse(parsed, to) : -1;
  if (result == 0) result = osip_uri_to_str(parsed->url, &uri_text);
  osip_message_t* m = nullptr;
  if (result == 0) result = kv::sipstack::build_request(&m, "INVITE", uri_text, to, from, route);
  if (result == 0)
    result = osip_message_set_contact(m, kv::sipstack::contact_for(s, m->from).c_str());
  if (result == 0 && subject != nullptr && *subject != '\0')
    result = osip_message_set_subject(m, subject);
  if (uri_text != nullptr) osip_free(uri_text);
  if (parsed != nullptr) osip_to_free(parsed);
  if (result != 0 && m != nullptr) {
    osip_message_free(m);
    m = nullptr;
  }
  *invite = m;
  return result == 0 ? 0 : -1;
}

int eXosip_call_send_initial_invite(osip_message* invite) {
  Stack& s = kv::sipstack::stack();
  if (invite == nullptr) return -1;
  auto call = std::make_unique<Call>();
  call->outgoing = true;
  if (s.osip == nullptr || osip_message_clone(invite, &call->invite) != 0) {
    osip_message_free(invite);
    return -1;
  }
  const int tid = kv::sipstack::send_in_call(s, *call, invite);
  if (tid <= 0) return -1;
  call->cid = s.next_cid++;
  call->invite_tid = tid;
  s.calls.push_back(std::move(call));
  return s.calls.back()->cid;
}

int eXosip_call_set_reference(int cid, void* reference) {
  Stack& s = kv::sipstack::stack();
  Call* c = kv::sipstack::call_find(s, cid);
  if (c == nullptr) return -1;
  c->reference = reference;
  // Taken by the layer above: a ringing call waits for its user, not for 32 s.
  if (reference != nullptr && !c->outgoing) s.unanswered.erase(c->invite_tid);
  return 0;
}

void* eXosip_call_get_reference(int cid) {
  Call* c = kv::sipstack::call_find(kv::sipstack::stack(), cid);
  return c != nullptr ? c->reference : nullptr;
}

bool eXosip_call_exists(int cid) {
  return kv::sipstack::call_find(kv::sipstack::stack(), cid) != nullptr;
}

int eXosip_call_find_last_invite(int cid) {
  Call* c = kv::sipstack::call_find(kv::sipstack::stack(), cid);
  return c != nullptr && c->invite_tid > 0 ? c->invite_tid : -1;
}

int eXosip_call_get_retry(int cid) {
  Call* c = kv::sipstack::call_find(kv::sipstack::stack(), cid);
  // A call that will not be sent again counts as at the limit.
  return (c != nullptr && !c->ended) ? c->retry : kv::sipstack::kMaxChallenges;
}

int eXosip_call_build_answer(int tid, int status, osip_message** answer) {
  Stack& s = kv::sipstack::stack();
  if (answer == nullptr) return -1;
  *answer = nullptr;
  Call* c = kv::sipstack::call_of_transaction(s, tid);
  osip_transaction_t* tr = kv::sipstack::transaction_find(s, tid);
  if (c == nullptr || c->outgoing || !kv::sipstack::server_open(tr)) return -1;
  if (kv::sipstack::build_response(tr->orig_request, status, answer) != 0) return -1;
  kv::sipstack::set_tag((*answer)->to, c->local_tag.c_str());
  if (status > 100 && status < 300)
    osip_message_set_contact(*answer, kv::sipstack::contact_for(s, tr->orig_request->to).c_str());
  return 0;
}

int eXosip_call_send_answer(int tid, int status, osip_message* answer) {
  Stack& s = kv::sipstack::stack();
  Call* c = kv::sipstack::call_of_transaction(s, tid);
  osip_transaction_t* tr = kv::sipstack::transaction_find(s, tid);
  if (c == nullptr || !kv::sipstack::server_open(tr)) {
    if (answer != nullptr) osip_message_free(answer);
    return -1;
  }
  if (answer == nullptr && eXosip_call_build_answer(tid, status, &answer) != 0) return -1;
  const int code = answer->status_code;
  if (code >= 200 && code < 300) {
    kv::sipstack::Destination to;
    if (kv::sipstack::response_destination(answer, to)) {
      kv::sipstack::stop_answer_resend(s, *c);
      c->answer_resend = eXosip_retransmit_start(answer, to.host.c_str(), to.port);
    }
    c->answered = true;
  } else if (code >= 300) {
    c->ended = true;
  }
  return kv::sipstack::answer_on(s, tr, code, c->local_tag, answer);
}

int eXosip_call_build_ack(int did, osip_message** ack) {
  Stack& s = kv::sipstack::stack();
  if (ack == nullptr) return -1;
  *ack = nullptr;
  for (const auto& c : s.calls)
    if (c->did == did && c->outgoing) return kv::sipstack::build_in_dialog(s, *c, "ACK", ack);
  return -1;
}

int eXosip_call_send_ack(int did, osip_message* ack) {
  Stack& s = kv::sipstack::stack();
  if (ack == nullptr) return -1;
  for (const auto& c : s.calls)
    if (c->did == did && c->outgoing) return kv::sipstack::send_ack(s, *c, ack);
  osip_message_free(ack);
  return -1;
}

int eXosip_call_build_request(int did, const char* method, osip_message** request) {
  Stack& s = kv::sipstack::stack();
  if (request == nullptr || method == nullptr) return -1;
  *request = nullptr;
  for (const auto& c : s.calls)
    if (c->did == did) return kv::sipstack::build_in_dialog(s, *c, method, request);
  return -1;
}

int eXosip_call_send_request(int did, osip_message* request) {
  Stack& s = kv::sipstack::stack();
  if (request == nullptr) return -1;
  for (const auto& c : s.calls)
    if (c->did == did) return kv::sipstack::send_in_call(s, *c, request) > 0 ? 0 : -1;
  osip_message_free(request);
  return -1;
}

int eXosip_call_terminate(int cid, int did) {
  Stack& s = kv::sipstack::stack();
  Call* c = kv::sipstack::call_find(s, cid);
  if (c == nullptr || (did > 0 && c->did != 0 && c->did != did)) return -1;
  if (c->terminated) return 0;
  int result = 0;
  if (c->outgoing && !c->answered) {
    c->terminated = true;
    c->challenged = false;
    if (c->provisional) {
      result = kv::sipstack::send_cancel(s, *c);
    } else {
      c->cancel_wanted = true;
    }
  } else if (c->outgoing) {
    result = kv::sipstack::ack_and_bye(s, *c);
  } else if (!c->answered) {
    c->terminated = true;
    result = eXosip_call_send_answer(c->invite_tid, 603, nullptr);
    c->ended = true;
  } else {
    kv::sipstack::stop_answer_resend(s, *c);
    result = kv::sipstack::send_bye(s, *c);
  }
  if (result != 0) c->ended = true;
  return result;
}

int eXosip_call_count() { return static_cast<int>(kv::sipstack::stack().calls.size()); }

sdp_message* eXosip_get_remote_sdp_from_tid(int tid) {
  Stack& s = kv::sipstack::stack();
  osip_transaction_t* tr = kv::sipstack::transaction_find(s, tid);
  Call* c = kv::sipstack::call_of_transaction(s, tid);
  const osip_message_t* remote = nullptr;
  if (c != nullptr && c->outgoing) {
    remote = c->answer;  // its transaction ended with the 2xx
  } else if (tr != nullptr && tr->ctx_type == IST) {
    remote = tr->orig_request;
  } else if (c != nullptr && tid == c->tids.front()) {
    remote = c->invite;
  }
  return kv::sipstack::sdp_of_message(remote);
}
