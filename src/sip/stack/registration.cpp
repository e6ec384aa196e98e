// The stack's registrations: the REGISTER each last sent, its answer and the
// address it went to (which the keep-alive uses), the later REGISTERs built from
// it, their credentials, and the automatic actions that refresh and re-send them.
#include <osipparser2/osip_parser.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "sip/stack/challenge.h"
#include "sip/stack/request_builder.h"
#include "sip/stack/stack_internal.h"

namespace kv::sipstack {
namespace {

constexpr int kMaxChallenges = 3;
constexpr int kRetryAfterSec = 120;
constexpr int kRefreshAheadSec = 60;

void registration_release(Registration& reg) {
  if (reg.last != nullptr) osip_message_free(reg.last);
  reg.last = nullptr;
}

std::string call_id_of(const osip_message_t* msg) {
  return (msg != nullptr && msg->call_id != nullptr && msg->call_id->number != nullptr)
             ? msg->call_id->number
             : "";
}

// Removes the registration at `index` and what was remembered for its requests.
void registration_erase(Stack& s, std::size_t index) {
  Registration& reg = s.registrations[index];
  s.challenges.erase(call_id_of(reg.last));
  registration_release(reg);
  s.registrations.erase(s.registrations.begin() + static_cast<std::ptrdiff_t>(index));
}

// Whether the last REGISTER's transaction has completed or ended: only then may
// another one go.
bool last_done(Stack& s, const Registration& reg) {
  const osip_transaction_t* tr = transaction_find(s, reg.last_tid);
  return tr == nullptr || tr->state == NICT_COMPLETED || tr->state == NICT_TERMINATED;
}

// Credentials for every challenge remembered for the request's Call-ID, each with
// its next nonce count; then, when the request still has no Authorization, the
// pre-emptive one from the credential block.
void add_credentials(Stack& s, osip_message_t* msg) {
  const auto remembered = s.challenges.find(call_id_of(msg));
  if (remembered != s.challenges.end()) {
    for (Challenge& challenge : remembered->second) {
      Credential credential;
      if (credential_for(challenge.realm, credential))
        add_challenge_credentials(msg, challenge, credential.userid, credential.password);
    }
  }
  const t_sip_credentials* block = eXosip_register_get_credentials();
  if (osip_list_size(&msg->authorizations) == 0 && block->auth_id[0] != '\0') {
    const std::string user = std::string(block->auth_id) + "@" + block->realm;
    add_preemptive_authorization(msg, user, block->realm, block->password);
  }
}

// A later REGISTER of `reg`: a copy of its last one without credentials, with a
// new branch, the next CSeq number and the registration's expiry.
int later_register(Stack& s, const Registration& reg, osip_message_t** out) {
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
    add_credentials(s, msg);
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
      reg.started = kv::clock::mono_now();
      reg.last_status = 0;
      reg.challenged = false;
      copy = nullptr;
      result = 0;
    }
    if (copy != nullptr) osip_message_free(copy);
  }
  if (reg_msg != nullptr) osip_message_free(reg_msg);
  return result;
}

// A challenge of the same kind and realm takes the place of the one before.
void remember(Stack& s, const std::string& call_id, const Challenge& challenge) {
  std::vector<Challenge>& list = s.challenges[call_id];
  const auto same = std::find_if(list.begin(), list.end(), [&](const Challenge& c) {
    return c.proxy == challenge.proxy && c.realm == challenge.realm;
  });
  if (same != list.end()) {
    *same = challenge;
  } else {
    list.push_back(challenge);
  }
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
  s.challenges.clear();
}

void registration_answered(Stack& s, Registration& reg, osip_message_t* response) {
  reg.last_status = response != nullptr ? response->status_code : 0;
  reg.challenged = false;
  if (reg.last_status >= 200 && reg.last_status < 300) reg.retry = 0;
  Challenge challenge;
  Credential credential;
  // A challenge of a realm we hold no credential for is not answered.
  if (read_challenge(response, challenge) && credential_for(challenge.realm, credential)) {
    remember(s, call_id_of(reg.last), challenge);
    reg.challenged = true;
  }
}

void registration_automatic(Stack& s, Registration& reg) {
  if (reg.last == nullptr || !last_done(s, reg)) return;
  const auto since = kv::clock::mono_now() - reg.started;
  const auto after = [](int seconds) { return kv::clock::scaled(std::chrono::seconds(seconds)); };
  const bool refresh = reg.expires != 0 && since > after(reg.expires - kRefreshAheadSec);
  const bool again = !refresh && reg.expires != 0 && since > after(kRetryAfterSec) &&
                     (reg.last_status < 200 || reg.last_status >= 300);
  const bool challenged = !refresh && !again && since < after(kRetryAfterSec) && reg.challenged &&
                          reg.retry < kMaxChallenges;
  if (!refresh && !again && !challenged) return;
  if (challenged) ++reg.retry;
  reg.challenged = false;  // one answer per challenge
  osip_message_t* next = nullptr;
  if (later_register(s, reg, &next) == 0) send_register(s, reg, next);
}

}  // namespace kv::sipstack

using kv::sipstack::Stack;

int eXosip_register_build_initial_register(const char* from, const char* proxy, const char* contact,
                                           int expires, osip_message** reg) {
  Stack& s = kv::sipstack::stack();
  if (s.osip == nullptr || reg == nullptr) return -1;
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
  kv::sipstack::add_credentials(s, msg);
  for (std::size_t i = 0; i < s.registrations.size(); ++i) {
    if (s.registrations[i].aor == from && s.registrations[i].registrar == proxy) {
      kv::sipstack::registration_erase(s, i);
      break;
    }
  }
  kv::sipstack::Registration added;
  added.rid = s.next_rid++;
  added.expires = expires;
  added.aor = from;
  added.registrar = proxy;
  s.registrations.push_back(added);
  *reg = msg;
  return added.rid;
}

int eXosip_register_build_register(int rid, int expires, osip_message** reg) {
  Stack& s = kv::sipstack::stack();
  kv::sipstack::Registration* found = kv::sipstack::registration_find(s, rid);
  if (reg == nullptr || found == nullptr || found->last == nullptr) return -1;
  if (!kv::sipstack::last_done(s, *found)) return SIP_ERR_BUSY;
  // Expiry of a later REGISTER: 0 stays 0, else from 60 to 3600.
  if (expires > 3600) expires = 3600;
  if (expires != 0 && expires < 60) expires = 60;
  found->expires = expires;
  return kv::sipstack::later_register(s, *found, reg);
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
  kv::sipstack::registration_erase(s, static_cast<std::size_t>(found - s.registrations.data()));
  return 0;
}

int eXosip_register_get_retry(int rid) {
  const kv::sipstack::Registration* found =
      kv::sipstack::registration_find(kv::sipstack::stack(), rid);
  return found != nullptr ? found->retry : -1;
}

int eXosip_register_reset_retry(int rid) {
  kv::sipstack::Registration* found = kv::sipstack::registration_find(kv::sipstack::stack(), rid);
  if (found == nullptr) return -1;
  found->retry = 0;
  return 0;
}

bool eXosip_challenge_answerable(const osip_message* answer) {
  kv::sipstack::Challenge challenge;
  return kv::sipstack::read_challenge(answer, challenge);
}
