// Publications: one per address of record and event type, with the entity tag
// of its last 2xx, refreshed by the automatic actions.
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
constexpr int kRetryAfterSec = 120;
constexpr int kMaxChallenges = 3;
constexpr int kIdWrap = 1000000;

// An Expires header that is a whole number.
bool expires_of(const osip_message_t* m, int& out) {
  osip_header_t* h = nullptr;
  if (osip_message_get_expires(m, 0, &h) < 0 || h == nullptr || h->hvalue == nullptr) return false;
  char* end = nullptr;
  const long value = std::strtol(h->hvalue, &end, 10);
  if (end == h->hvalue || value < 0 || value > 0x7fffffff) return false;
  out = static_cast<int>(value);
  return true;
}

Publication* publication_of(Stack& s, const std::string& aor, int type) {
  for (const auto& p : s.publications)
    if (p->type == type && osip_strcasecmp(p->aor.c_str(), aor.c_str()) == 0) return p.get();
  return nullptr;
}

Publication* publication_of_transaction(Stack& s, int tid) {
  for (const auto& p : s.publications)
    if (p->last_tid == tid) return p.get();
  return nullptr;
}

// Hands `publish` (taken) to a new transaction as the publication's last.
int send_publish(Stack& s, Publication& p, osip_message_t* publish) {
  if (send_kept(s, publish, p.last, p.last_tid) != 0) return -1;
  p.started = kv::clock::mono_now();
  p.last_status = 0;
  return 0;
}

void refresh(Stack& s, Publication& p) {
  osip_message_t* next = nullptr;
  if (p.last == nullptr || osip_message_clone(p.last, &next) != 0) return;
  int result = renew_request(s, next, cseq_number(p.last) + 1);
  Credential credential;
  if (result == 0 && p.challenged && credential_for(p.challenge.realm, credential))
    result = add_challenge_credentials(next, p.challenge, credential.userid, credential.password);
  if (result == 0) {
    if (p.last_status == 412) {
      replace_header(next, "SIP-If-Match", nullptr);
    } else if (!p.etag.empty()) {
      replace_header(next, "SIP-If-Match", p.etag.c_str());
    }
    if (p.last_status == 423 && p.min_expires > 0) {
      p.expires = p.min_expires;
      replace_header(next, "Expires", std::to_string(p.expires).c_str());
    }
  }
  p.challenged = false;
  if (result != 0) {
    osip_message_free(next);
    return;
  }
  send_publish(s, p, next);
}

}  // namespace

Publication::~Publication() {
  if (last != nullptr) osip_message_free(last);
}

int publication_answered(Stack& s, osip_transaction_t* tr, osip_message_t* response) {
  Publication* p = publication_of_transaction(s, tr->transactionid);
  if (p == nullptr) return 0;
  if (response != nullptr && response->status_code < 200) return p->id;
  p->last_status = response != nullptr ? response->status_code : 0;
  p->challenged = false;
  if (p->last_status >= 200 && p->last_status < 300) {
    const std::string etag = header_value(response, "SIP-ETag");
    if (!etag.empty()) p->etag = etag;
  } else if (p->last_status == 423) {
    int min = 0;
    const std::string text = header_value(response, "Min-Expires");
    p->min_expires = (!text.empty() && (min = std::atoi(text.c_str())) > 0) ? min : 0;
  } else if (p->last_status == 401 || p->last_status == 407) {
    Credential credential;
    p->challenged = p->retry < kMaxChallenges && read_challenge(response, p->challenge) &&
                    credential_for(p->challenge.realm, credential);
  }
  if (response == nullptr) p->last_status = 0;
  return p->id;
}

void publications_automatic(Stack& s) {
  const auto now = kv::clock::mono_now();
  const auto after = [](int seconds) { return kv::clock::scaled(std::chrono::seconds(seconds)); };
  for (const auto& held : s.publications) {
    Publication& p = *held;
    // The last PUBLISH must have been answered or have ended.
    if (p.last_status == 0 && transaction_find(s, p.last_tid) != nullptr) continue;
    const auto since = now - p.started;
    const bool failed = p.last_status < 200 || p.last_status >= 300;
    const bool due = p.expires != 0 && since > after(p.expires - kRefreshAheadSec);
    const bool again = p.expires != 0 && since > after(kRetryAfterSec) && failed;
    const bool corrected =
        (p.last_status == 412 || p.last_status == 423) && since < after(kRetryAfterSec);
    const bool challenged = p.challenged && p.retry < kMaxChallenges;
    if (challenged) ++p.retry;
    if (due || again || corrected || challenged) refresh(s, p);
  }
}

}  // namespace kv::sipstack

using kv::sipstack::Publication;
using kv::sipstack::Stack;

int eXosip_build_publish(osip_message** publish, const char* to, const char* from,
                         const char* route, const char* event, const char* expires,
                         const char* content_type, const char* body) {
  if (publish == nullptr || event == nullptr || expires == nullptr) return -1;
  osip_message_t* m = nullptr;
  int result = kv::sipstack::build_request(&m, "PUBLISH", to, to, from, route);
  if (result != 0) return result;
  result = osip_message_set_header(m, "Event", event);
  if (result == 0) result = osip_message_set_expires(m, expires);
  if (result == 0 && body != nullptr && *body != '\0') {
    result = osip_message_set_body(m, body, std::strlen(body));
    if (result == 0 && content_type != nullptr)
      result = osip_message_set_content_type(m, content_type);
  }
  if (result != 0) {
    osip_message_free(m);
    m = nullptr;
  }
  *publish = m;
  return result == 0 ? 0 : -1;
}

int eXosip_publish(osip_message* publish, const char* aor, int type) {
  Stack& s = kv::sipstack::stack();
  if (publish == nullptr) return -1;
  int result = 0;
  int expires = 0;
  if (publish->cseq == nullptr || publish->cseq->number == nullptr) {
    result = -5;
  } else if (aor == nullptr || *aor == '\0') {
    result = -2;
  } else if (!kv::sipstack::expires_of(publish, expires)) {
    result = -5;
  }
  if (result != 0) {
    osip_message_free(publish);
    return result;
  }
  Publication* p = kv::sipstack::publication_of(s, aor, type);
  if (p == nullptr) {
    auto made = std::make_unique<Publication>();
    if (++s.publication_counter > kv::sipstack::kIdWrap) s.publication_counter = 0;
    made->id = s.publication_counter + 1;
    made->type = type;
    made->aor = aor;
    made->expires = expires;
    p = made.get();
    s.publications.insert(s.publications.begin(), std::move(made));
  } else {
    if (!p->etag.empty()) osip_message_set_header(publish, "SIP-If-Match", p->etag.c_str());
    p->expires = expires;
    osip_free(publish->cseq->number);
    publish->cseq->number =
        osip_strdup(std::to_string(kv::sipstack::cseq_number(p->last) + 1).c_str());
  }
  return kv::sipstack::send_publish(s, *p, publish);
}

int eXosip_publish_get_retry(int pid) {
  for (const auto& p : kv::sipstack::stack().publications)
    if (p->id == pid) return p->retry;
  return -1;
}

int eXosip_publish_count() { return static_cast<int>(kv::sipstack::stack().publications.size()); }

void eXosip_publish_remove_all() { kv::sipstack::stack().publications.clear(); }
