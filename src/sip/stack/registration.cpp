// The stack's registrations: the REGISTER each last sent and the address it went
// to, which the keep-alive uses.
#include <osipparser2/osip_parser.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "sip/stack/digest.h"

#include "sip/stack/request_builder.h"
#include "sip/stack/stack_internal.h"

namespace kv::sipstack {
namespace {

constexpr int kMaxChallenges = 3;

void registration_release(Registration& reg) {
  if (reg.last != nullptr) osip_message_free(reg.last);
  if (reg.challenge != nullptr) osip_message_free(reg.challenge);
  reg.last = reg.challenge = nullptr;
}

// A later REGISTER of `reg`: a copy of its last one without credentials, with a
// new branch, the next CSeq number and the registration's expiry.
int later_register(const Registration& reg, osip_message_t** out) {
  osip_message_t* msg = nullptr;
  if (osip_message_clone(reg.last, &msg) != 0) return -1;
  for (osip_list_t* list : {&msg->authorizations, &msg->proxy_authorizations}) {
    while (osip_list_size(list) > 0) {
      auto* header = static_cast<osip_authorization_t*>(osip_list_get(list, 0));
      osip_list_remove(list, 0);
      osip_authorization_free(header);
    }
  }
  int result = -1;
  auto* via = static_cast<osip_via_t*>(osip_list_get(&msg->vias, 0));
  osip_generic_param_t* branch = nullptr;
  if (via != nullptr && osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch) == 0 &&
      branch != nullptr && msg->cseq != nullptr && msg->cseq->number != nullptr) {
    osip_free(branch->gvalue);
    branch->gvalue = osip_strdup(new_branch().c_str());
    const std::string number = std::to_string(std::atoi(msg->cseq->number) + 1);
    osip_free(msg->cseq->number);
    msg->cseq->number = osip_strdup(number.c_str());
    osip_header_t* expires = nullptr;
    if (osip_message_get_expires(msg, 0, &expires) >= 0 && expires != nullptr) {
      osip_free(expires->hvalue);
      expires->hvalue = osip_strdup(std::to_string(reg.expires).c_str());
    }
    osip_message_force_update(msg);
    result = 0;
  }
  if (result != 0) {
    osip_message_free(msg);
    msg = nullptr;
  }
  *out = msg;
  return result;
}

std::string unquoted(const char* text) {
  std::string value = text != nullptr ? text : "";
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Digest credentials (MD5, no qop) for the challenge of `answer`, from the
// credential of its realm; -1 when the answer holds no challenge or no
// credential is for its realm.
int add_credentials(osip_message_t* request, osip_message_t* answer) {
  const bool proxy = answer->status_code == 407;
  osip_www_authenticate_t* challenge = nullptr;
  if (proxy) {
    osip_message_get_proxy_authenticate(answer, 0, &challenge);
  } else {
    osip_message_get_www_authenticate(answer, 0, &challenge);
  }
  Credential credential;
  if (challenge == nullptr || osip_strcasecmp(challenge->auth_type, "Digest") != 0 ||
      request->req_uri == nullptr || !credential_for(unquoted(challenge->realm), credential))
    return -1;
  char* uri_text = nullptr;
  if (osip_uri_to_str(request->req_uri, &uri_text) != 0) return -1;
  const std::string uri = uri_text;
  osip_free(uri_text);
  const std::string realm = unquoted(challenge->realm);
  const std::string nonce = unquoted(challenge->nonce);
  const std::string response = digest_response(credential.userid, realm, credential.password,
                                               request->sip_method, uri, nonce);
  osip_authorization_t* header = nullptr;
  if (osip_authorization_init(&header) != 0) return -1;
  osip_authorization_set_auth_type(header, osip_strdup("Digest"));
  osip_authorization_set_username(header, osip_strdup(quoted(credential.userid).c_str()));
  osip_authorization_set_realm(header, osip_strdup(quoted(realm).c_str()));
  osip_authorization_set_nonce(header, osip_strdup(quoted(nonce).c_str()));
  osip_authorization_set_uri(header, osip_strdup(quoted(uri).c_str()));
  osip_authorization_set_response(header, osip_strdup(quoted(response).c_str()));
  osip_authorization_set_algorithm(header, osip_strdup("MD5"));
  if (challenge->opaque != nullptr)
    osip_authorization_set_opaque(header, osip_strdup(challenge->opaque));
  osip_list_add(proxy ? &request->proxy_authorizations : &request->authorizations, header, -1);
  osip_message_force_update(request);
  return 0;
}

// Sends `reg_msg` (taken) as the registration's REGISTER; 0 or -1.
int send_register(Stack& s, Registration& reg, osip_message_t* reg_msg) {
  int result = -1;
  if (fits_transport(s, reg_msg)) {
    osip_message_t* copy = nullptr;
    osip_transaction_t* tr = nullptr;
    if (osip_message_clone(reg_msg, &copy) == 0 && transaction_start_client(s, reg_msg, &tr) == 0) {
      reg_msg = nullptr;
      if (reg.last != nullptr) osip_message_free(reg.last);
      reg.last = copy;
      reg.last_tid = tr->transactionid;
      copy = nullptr;
      result = 0;
    }
    if (copy != nullptr) osip_message_free(copy);
  }
  if (reg_msg != nullptr) osip_message_free(reg_msg);
  return result;
}

}  // namespace

Registration* registration_find(Stack& s, int rid) {
  auto it = std::find_if(s.registrations.begin(), s.registrations.end(),
                         [rid](const Registration& r) { return r.rid == rid; });
  return it != s.registrations.end() ? &*it : nullptr;
}

Registration* registration_of_transaction(Stack& s, int tid) {
  auto it = std::find_if(s.registrations.begin(), s.registrations.end(),
                         [tid](const Registration& r) { return r.last_tid == tid; });
  return it != s.registrations.end() ? &*it : nullptr;
}

void registrations_clear(Stack& s) {
  for (Registration& r : s.registrations) registration_release(r);
  s.registrations.clear();
}

void registration_answered(Registration& reg, osip_message_t* response) {
  if (reg.challenge != nullptr) osip_message_free(reg.challenge);
  reg.challenge = nullptr;
  if (response->status_code == 401 || response->status_code == 407)
    osip_message_clone(response, &reg.challenge);
}

void registration_answer_challenge(Stack& s, Registration& reg) {
  if (reg.challenge == nullptr || reg.last == nullptr) return;
  osip_message_t* challenge = reg.challenge;
  reg.challenge = nullptr;  // one answer per challenge
  osip_message_t* next = nullptr;
  if (reg.retry < kMaxChallenges && later_register(reg, &next) == 0 &&
      add_credentials(next, challenge) == 0) {
    ++reg.retry;
    send_register(s, reg, next);
    next = nullptr;
  }
  if (next != nullptr) osip_message_free(next);
  osip_message_free(challenge);
}

}  // namespace kv::sipstack

using kv::sipstack::Stack;

int eXosip_register_build_initial_register(const char* from, const char* proxy, const char* contact,
                                           int expires, osip_message** reg) {
  Stack& s = kv::sipstack::stack();
  if (s.osip == nullptr) return -1;
  osip_message_t* msg = nullptr;
  int result = kv::sipstack::build_request(&msg, "REGISTER", proxy, from, from, nullptr);
  if (result != 0) return result;
  // Expiry of an initial REGISTER: none below 0, none between 1 and 59.
  if (expires < 0) expires = 0;
  if (expires > 0 && expires < 60) expires = 60;
  if (contact != nullptr && *contact != '\0') result = osip_message_set_contact(msg, contact);
  if (result == 0) result = osip_message_set_expires(msg, std::to_string(expires).c_str());
  if (result != 0) {
    osip_message_free(msg);
    return -1;
  }
  kv::sipstack::Registration added;
  added.rid = s.next_rid++;
  added.expires = expires;
  s.registrations.push_back(added);
  *reg = msg;
  return added.rid;
}

int eXosip_register_send_register(int rid, osip_message* reg) {
  Stack& s = kv::sipstack::stack();
  kv::sipstack::Registration* found = kv::sipstack::registration_find(s, rid);
  int result = -1;
  if (found != nullptr && reg != nullptr) {
    result = kv::sipstack::send_register(s, *found, reg);
  } else if (reg != nullptr) {
    osip_message_free(reg);
  }
  return result;
}

int eXosip_register_remove(int rid) {
  Stack& s = kv::sipstack::stack();
  kv::sipstack::Registration* found = kv::sipstack::registration_find(s, rid);
  if (found == nullptr) return -1;
  kv::sipstack::registration_release(*found);
  s.registrations.erase(s.registrations.begin() + (found - s.registrations.data()));
  return 0;
}
