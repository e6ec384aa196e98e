// Glue to libosip2's four transaction state machines: our send callback, our
// timer values on the clock seam, transaction results turned into stack events,
// and incoming messages matched to (or opening) their transaction.
#include <osipparser2/osip_parser.h>
#include "sip/stack/osip_headers.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/trace.h"
#include "sip/stack/response_destination.h"
#include "sip/stack/stack_internal.h"
#include "sip/stack/status_line.h"
#include "sip/stack/transaction_key.h"
#include "sip/stack/transaction_timers.h"

namespace kv::sipstack {
namespace {

// Transaction-layer values (nominal milliseconds).
constexpr int kT1 = 2000;
constexpr int kT2 = 4000;
constexpr int kTimeout = 32000;  // B, D, F, H, J
constexpr int kT4 = 5000;        // I, K

enum class Growth { none, doubling, doubling_to_t2 };

// One row per timer of the transaction layer that we set ourselves. Lengths of 0
// or below (reliable transports) stay as the layer set them.
struct TimerRow {
  osip_fsm_type_t kind;
  int* (*length)(osip_transaction_t*);
  timeval* (*deadline)(osip_transaction_t*);
  int nominal_ms;
  Growth growth;
};

constexpr TimerRow kTimers[] = {
    {ICT, [](osip_transaction_t* t) { return &t->ict_context->timer_a_length; },
     [](osip_transaction_t* t) { return &t->ict_context->timer_a_start; }, kT1, Growth::doubling},
    {ICT, [](osip_transaction_t* t) { return &t->ict_context->timer_b_length; },
     [](osip_transaction_t* t) { return &t->ict_context->timer_b_start; }, kTimeout, Growth::none},
    {ICT, [](osip_transaction_t* t) { return &t->ict_context->timer_d_length; },
     [](osip_transaction_t* t) { return &t->ict_context->timer_d_start; }, kTimeout, Growth::none},
    {NICT, [](osip_transaction_t* t) { return &t->nict_context->timer_e_length; },
     [](osip_transaction_t* t) { return &t->nict_context->timer_e_start; }, kT1,
     Growth::doubling_to_t2},
    {NICT, [](osip_transaction_t* t) { return &t->nict_context->timer_f_length; },
     [](osip_transaction_t* t) { return &t->nict_context->timer_f_start; }, kTimeout, Growth::none},
    {NICT, [](osip_transaction_t* t) { return &t->nict_context->timer_k_length; },
     [](osip_transaction_t* t) { return &t->nict_context->timer_k_start; }, kT4, Growth::none},
    {IST, [](osip_transaction_t* t) { return &t->ist_context->timer_g_length; },
     [](osip_transaction_t* t) { return &t->ist_context->timer_g_start; }, kT1,
     Growth::doubling_to_t2},
    {IST, [](osip_transaction_t* t) { return &t->ist_context->timer_h_length; },
     [](osip_transaction_t* t) { return &t->ist_context->timer_h_start; }, kTimeout, Growth::none},
    {IST, [](osip_transaction_t* t) { return &t->ist_context->timer_i_length; },
     [](osip_transaction_t* t) { return &t->ist_context->timer_i_start; }, kT4, Growth::none},
    {NIST, [](osip_transaction_t* t) { return &t->nist_context->timer_j_length; },
     [](osip_transaction_t* t) { return &t->nist_context->timer_j_start; }, kTimeout, Growth::none},
};

bool has_context(osip_transaction_t* tr) {
  switch (tr->ctx_type) {
    case ICT:
      return tr->ict_context != nullptr;
    case NICT:
      return tr->nict_context != nullptr;
    case IST:
      return tr->ist_context != nullptr;
    case NIST:
      return tr->nist_context != nullptr;
  }
  return false;
}

timeval add_ms(timeval tv, long long ms) {
  long long us = tv.tv_sec * 1000000LL + tv.tv_usec + ms * 1000;
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Some timers are armed when the transaction is made: their deadlines move with
// their lengths.
void set_initial_timers(osip_transaction_t* tr) {
  if (!has_context(tr)) return;
  for (const TimerRow& row : kTimers) {
    if (row.kind != tr->ctx_type) continue;
    int* length = row.length(tr);
    if (*length <= 0) continue;
    const int ours = scaled_ms(row.nominal_ms);
    timeval* deadline = row.deadline(tr);
    if (deadline->tv_sec != -1)
      *deadline = add_ms(*deadline, static_cast<long long>(ours) - *length);
    *length = ours;
  }
}

// The layer re-arms its retransmission timers with its own built-in values;
// moving each re-armed deadline onto our schedule keeps T1/T2 on the clock seam.
void follow_retransmissions(Stack& s, osip_transaction_t* tr) {
  if (!has_context(tr)) return;
  for (const TimerRow& row : kTimers) {
    if (row.kind != tr->ctx_type || row.growth == Growth::none) continue;
    int* length = row.length(tr);
    timeval* deadline = row.deadline(tr);
    TimerTrack& track = s.timer_tracks[tr->transactionid][0];
    if (*length <= 0 || deadline->tv_sec == -1) continue;
    if (track.deadline.tv_sec == -1) {
      track = {*length, *deadline};
    } else if (track.deadline.tv_sec != deadline->tv_sec ||
               track.deadline.tv_usec != deadline->tv_usec) {
      int next = track.length_ms * 2;
      const int t2 = scaled_ms(kT2);
      if (row.growth == Growth::doubling_to_t2 &&
          (next > t2 || (tr->ctx_type == NICT && tr->state == NICT_PROCEEDING)))
        next = t2;
      *deadline = add_ms(*deadline, static_cast<long long>(next) - *length);
      *length = next;
      track = {next, *deadline};
    }
  }
}

// Takes `tr` into the stack's tables; `key` empty when it cannot be matched.
// libosip2's own lists are left empty: walking them made every turn, every new
// transaction and every release cost time in proportion to all held.
void transaction_hold(Stack& s, osip_transaction_t* tr, const std::string& key) {
  osip_remove_transaction(s.osip, tr);
  TransactionEntry entry(&s.records);
  entry.tr = tr;
  entry.key.assign(key);
  const auto held = s.transactions.emplace(tr->transactionid, std::move(entry)).first;
  if (!held->second.key.empty())
    s.transaction_keys.emplace(std::string_view(held->second.key), tr->transactionid);
}

// Puts the transaction's next deadline on the heap when it changed.
void schedule(Stack& s, TransactionEntry& entry) {
  const timeval at = transaction_deadline(entry.tr);
  if (at.tv_sec == entry.scheduled.tv_sec && at.tv_usec == entry.scheduled.tv_usec) return;
  entry.scheduled = at;
  if (at.tv_sec != -1) s.deadlines.push(Deadline{at, entry.tr->transactionid});
}

// Whether the heap entry `d` is still the one its transaction waits for.
bool current(Stack& s, const Deadline& d) {
  const auto it = s.transactions.find(d.tid);
  return it != s.transactions.end() && it->second.scheduled.tv_sec == d.at.tv_sec &&
         it->second.scheduled.tv_usec == d.at.tv_usec;
}

// Removes the transaction `tid` (compact or not) from every table and frees it.
void transaction_drop(Stack& s, int tid) {
  const auto entry = s.transactions.find(tid);
  if (entry != s.transactions.end()) {
    const auto key = s.transaction_keys.find(entry->second.key);
    if (key != s.transaction_keys.end() && key->second == tid) s.transaction_keys.erase(key);
    if (entry->second.tr != nullptr) osip_transaction_free2(entry->second.tr);
    s.transactions.erase(entry);
  }
  s.timer_tracks.erase(tid);
  s.unanswered.erase(tid);
  s.tcp_links.erase(tid);
}

// What a transaction in `state` does for the rest of its life, when that is
// only to wait out its retention.
Retained retention_of(const osip_transaction_t* tr) {
  switch (tr->state) {
    case NIST_COMPLETED:
      return Retained::answer_requests;
    case ICT_COMPLETED:
      return Retained::ack_final_answers;
    case NICT_COMPLETED:
    case IST_CONFIRMED:
      return Retained::absorb;
    default:
      return Retained::no;
  }
}

// A transaction that only waits out its retention keeps its key, what it
// would send again and its expiry; its libosip2 objects, about 20 KB, go at once.
void compact(Stack& s, TransactionEntry& entry) {
  const Retained retained = retention_of(entry.tr);
  const bool resends =
      retained == Retained::answer_requests || retained == Retained::ack_final_answers;
  if (retained == Retained::no || entry.scheduled.tv_sec == -1 || (resends && entry.resend.empty()))
    return;
  s.timer_tracks.erase(entry.tr->transactionid);
  osip_transaction_free2(entry.tr);
  entry.tr = nullptr;
  entry.retained = retained;
  if (!resends) {
    entry.resend.clear();
    entry.resend.shrink_to_fit();
    entry.resend_host = std::string();
  }
}

// A retransmission that met a compact transaction: the same bytes as the first
// time go the same way, or nothing, as the transaction would have done.
void answer_from_record(Stack& s, int tid, const TransactionEntry& entry,
                        const osip_message_t* message) {
  const bool resend = (entry.retained == Retained::answer_requests && MSG_IS_REQUEST(message)) ||
                      (entry.retained == Retained::ack_final_answers && MSG_IS_RESPONSE(message) &&
                       message->status_code >= 300);
  if (!resend) return;
  const auto link = s.tcp_links.find(tid);
  const int result =
      link != s.tcp_links.end()
          ? tcp_tl_send_message(s, link->second, entry.resend.data(), entry.resend.size())
          : udp_tl_send_message(s, nullptr, entry.resend.data(), entry.resend.size(),
                                entry.resend_host, entry.resend_port,
                                entry.retained == Retained::answer_requests);
  if (result < 0) KV_TRACE("transaction %d: sending again failed", tid);
}

// An incoming request that nobody answers would hold its transaction for ever;
// after Timer J's span without a final answer it is let go. INVITEs go the same
// way until something above the stack takes them.
void release_unanswered(Stack& s) {
  const auto limit = kv::clock::mono_now() - kv::clock::scaled(std::chrono::milliseconds(kTimeout));
  while (!s.unanswered_order.empty()) {
    const auto [since, tid] = s.unanswered_order.front();
    const auto held = s.unanswered.find(tid);
    const bool waiting = held != s.unanswered.end() && held->second == since;
    if (waiting && since >= limit) break;
    s.unanswered_order.pop_front();
    if (!waiting) continue;
    s.unanswered.erase(held);
    osip_transaction_t* tr = transaction_find(s, tid);
    const bool open =
        tr != nullptr && (tr->state == NIST_TRYING || tr->state == NIST_PROCEEDING ||
                          tr->state == IST_PRE_PROCEEDING || tr->state == IST_PROCEEDING);
    if (open) transaction_drop(s, tid);
  }
}

bool is_method(osip_transaction_t* tr, const char* method) {
  return tr->orig_request != nullptr && tr->orig_request->sip_method != nullptr &&
         std::strcmp(tr->orig_request->sip_method, method) == 0;
}

int outside_event_for(int status) {
  int type = SIP_EVT_MESSAGE_REQUESTFAILURE;
  if (status < 200)
    type = SIP_EVT_MESSAGE_PROCEEDING;
  else if (status < 300)
    type = SIP_EVT_MESSAGE_ANSWERED;
  else if (status < 400)
    type = SIP_EVT_MESSAGE_REDIRECTED;
  else if (status < 500)
    type = SIP_EVT_MESSAGE_REQUESTFAILURE;
  else if (status < 600)
    type = SIP_EVT_MESSAGE_SERVERFAILURE;
  else
    type = SIP_EVT_MESSAGE_GLOBALFAILURE;
  return type;
}

// An answer (or none, for a time-out) to one of our non-INVITE requests.
void client_result(osip_transaction_t* tr, osip_message_t* response) {
  Stack& s = stack();
  const int status = response != nullptr ? response->status_code : 0;
  eXosip_event_t* event = nullptr;
  if (is_method(tr, "REGISTER")) {
    if (response == nullptr || status >= 200) {
      const int type =
          (response != nullptr && status < 300) ? SIP_EVT_REG_SUCCESS : SIP_EVT_REG_FAILURE;
      event = event_new(type, tr->transactionid, tr->orig_request, response);
      Registration* reg = registration_of_transaction(s, tr->transactionid);
      if (event != nullptr && reg != nullptr) event->rid = reg->rid;
      if (reg != nullptr) registration_answered(s, *reg, response);
    }
  } else if (!call_request_answered(s, tr, response) && !subscription_answered(s, tr, response)) {
    const int type =
        response != nullptr ? outside_event_for(status) : SIP_EVT_MESSAGE_REQUESTFAILURE;
    event = event_new(type, tr->transactionid, tr->orig_request, response);
    if (event != nullptr && is_method(tr, "PUBLISH"))
      event->pid = publication_answered(s, tr, response);
  }
  s.events.push(event);
}

void on_nict_answer(int /*type*/, osip_transaction_t* tr, osip_message_t* response) {
  client_result(tr, response);
}

void on_nict_timeout(int /*type*/, osip_transaction_t* tr, osip_message_t* /*unused*/) {
  client_result(tr, nullptr);
}

void on_transport_error(int type, osip_transaction_t* tr, int error) {
  KV_TRACE("transaction: transport error %d on transaction %d", error, tr->transactionid);
  if (type == OSIP_NICT_TRANSPORT_ERROR) client_result(tr, nullptr);
  if (type == OSIP_ICT_TRANSPORT_ERROR) call_invite_answered(stack(), tr, nullptr);
}

void on_nist_request(int /*type*/, osip_transaction_t* tr, osip_message_t* request) {
  Stack& s = stack();
  if (!subscription_notify_received(s, tr, request) && !call_request_received(s, tr, request))
    s.events.push(event_new(SIP_EVT_MESSAGE_NEW, tr->transactionid, request, nullptr));
}

void on_ict_answer(int /*type*/, osip_transaction_t* tr, osip_message_t* response) {
  call_invite_answered(stack(), tr, response);
}

void on_ict_timeout(int /*type*/, osip_transaction_t* tr, osip_message_t* /*unused*/) {
  call_invite_answered(stack(), tr, nullptr);
}

void on_ist_invite(int /*type*/, osip_transaction_t* tr, osip_message_t* invite) {
  call_invite_received(stack(), tr, invite);
}

void on_kill(int /*type*/, osip_transaction_t* tr) { stack().finished.push_back(tr); }

struct OsipText {
  char* text = nullptr;
  ~OsipText() {
    if (text != nullptr) osip_free(text);
  }
};

int send_message(osip_transaction_t* tr, osip_message_t* message, char* host, int port,
                 int /*out_socket*/) {
  Stack& s = stack();
  OsipText text;
  std::size_t len = 0;
  if (osip_message_to_str(message, &text.text, &len) != 0) return -1;
  const bool final_answer = MSG_IS_RESPONSE(message) && message->status_code >= 200;
  // Once its final answer is on its way a request no longer counts as unanswered.
  if (tr != nullptr && final_answer) s.unanswered.erase(tr->transactionid);
  const auto entry = tr != nullptr ? s.transactions.find(tr->transactionid) : s.transactions.end();
  TransactionEntry* kept = nullptr;
  if (entry != s.transactions.end() && (final_answer || MSG_IS_ACK(message))) {
    kept = &entry->second;
    kept->resend.assign(text.text, len);
  }
  // A request that came over TCP is answered on its own connection or not at all.
  const auto link = tr != nullptr ? s.tcp_links.find(tr->transactionid) : s.tcp_links.end();
  if (link != s.tcp_links.end()) return tcp_tl_send_message(s, link->second, text.text, len);
  Destination to;
  if (MSG_IS_RESPONSE(message)) {
    if (!response_destination(message, to)) return -1;
  } else {
    to.host = host != nullptr ? host : "";
    to.port = port > 0 ? port : kDefaultSipPort;
  }
  if (kept != nullptr) {
    kept->resend_host = to.host;
    kept->resend_port = to.port;
  }
  return udp_tl_send_message(s, tr, text.text, len, to.host, to.port, MSG_IS_RESPONSE(message));
}

constexpr int kAnswerCallbacks[] = {
    OSIP_NICT_STATUS_1XX_RECEIVED, OSIP_NICT_STATUS_2XX_RECEIVED, OSIP_NICT_STATUS_3XX_RECEIVED,
    OSIP_NICT_STATUS_4XX_RECEIVED, OSIP_NICT_STATUS_5XX_RECEIVED, OSIP_NICT_STATUS_6XX_RECEIVED,
};
constexpr int kInviteAnswerCallbacks[] = {
    OSIP_ICT_STATUS_1XX_RECEIVED, OSIP_ICT_STATUS_2XX_RECEIVED, OSIP_ICT_STATUS_3XX_RECEIVED,
    OSIP_ICT_STATUS_4XX_RECEIVED, OSIP_ICT_STATUS_5XX_RECEIVED, OSIP_ICT_STATUS_6XX_RECEIVED,
};
constexpr int kNistCallbacks[] = {
    OSIP_NIST_REGISTER_RECEIVED,  OSIP_NIST_BYE_RECEIVED,
    OSIP_NIST_OPTIONS_RECEIVED,   OSIP_NIST_INFO_RECEIVED,
    OSIP_NIST_CANCEL_RECEIVED,    OSIP_NIST_NOTIFY_RECEIVED,
    OSIP_NIST_SUBSCRIBE_RECEIVED, OSIP_NIST_UNKNOWN_REQUEST_RECEIVED,
};

// The next hop of a request: its first Route, else its request-URI; 6096 when
// neither gives a port.
void next_hop(osip_message_t* request, std::string& host, int& port) {
  auto* route = static_cast<osip_route_t*>(osip_list_get(&request->routes, 0));
  osip_uri_t* uri = (route != nullptr && route->url != nullptr) ? route->url : request->req_uri;
  host = (uri != nullptr && uri->host != nullptr) ? uri->host : "";
  port = (uri != nullptr && uri->port != nullptr) ? std::atoi(uri->port) : 0;
  if (port <= 0 || port > 65535) port = kDefaultSipPort;
}

}  // namespace

int transactions_init(Stack& s) {
  if (osip_init(&s.osip) != 0) return -1;
  osip_set_cb_send_message(s.osip, send_message);
  for (const int type : kAnswerCallbacks) osip_set_message_callback(s.osip, type, on_nict_answer);
  osip_set_message_callback(s.osip, OSIP_NICT_STATUS_TIMEOUT, on_nict_timeout);
  for (const int type : kInviteAnswerCallbacks)
    osip_set_message_callback(s.osip, type, on_ict_answer);
  osip_set_message_callback(s.osip, OSIP_ICT_STATUS_TIMEOUT, on_ict_timeout);
  osip_set_message_callback(s.osip, OSIP_IST_INVITE_RECEIVED, on_ist_invite);
  for (const int type : kNistCallbacks) osip_set_message_callback(s.osip, type, on_nist_request);
  for (const int type : {OSIP_ICT_KILL_TRANSACTION, OSIP_IST_KILL_TRANSACTION,
                         OSIP_NICT_KILL_TRANSACTION, OSIP_NIST_KILL_TRANSACTION})
    osip_set_kill_transaction_callback(s.osip, type, on_kill);
  for (const int type : {OSIP_ICT_TRANSPORT_ERROR, OSIP_IST_TRANSPORT_ERROR,
                         OSIP_NICT_TRANSPORT_ERROR, OSIP_NIST_TRANSPORT_ERROR})
    osip_set_transport_error_callback(s.osip, type, on_transport_error);
  return 0;
}

void transactions_release(Stack& s) {
  if (s.osip == nullptr) return;
  while (!s.transactions.empty()) transaction_drop(s, s.transactions.begin()->first);
  // Emptied, the tables give their buckets back and the pool its memory.
  s.transaction_keys = decltype(s.transaction_keys)(&s.records);
  s.transactions = decltype(s.transactions)(&s.records);
  s.records.release();
  s.deadlines = {};
  s.ready.clear();
  s.finished.clear();
  s.timer_tracks.clear();
  s.unanswered.clear();
  s.unanswered_order.clear();
  s.tcp_links.clear();
  osip_release(s.osip);
  s.osip = nullptr;
}

// Runs what is due: the transactions with events queued and those whose
// deadline passed, nothing else.
void transactions_run(Stack& s) {
  if (s.osip == nullptr) return;
  std::vector<int> due;
  due.swap(s.ready);
  const timeval now = transaction_clock_now();
  while (!s.deadlines.empty() && !earlier(now, s.deadlines.top().at)) {
    if (current(s, s.deadlines.top())) due.push_back(s.deadlines.top().tid);
    s.deadlines.pop();
  }
  for (const int tid : due) {
    const auto it = s.transactions.find(tid);
    if (it == s.transactions.end()) continue;
    TransactionEntry& entry = it->second;
    osip_transaction_t* tr = entry.tr;
    if (tr == nullptr) {
      // A compact one that ran already in this turn or was queued again by an answer
      // given inside its own callback stays until its retention is over.
      if (!earlier(now, entry.scheduled)) transaction_drop(s, tid);
      continue;
    }
    transaction_add_due_timer(tr);
    // Its heap entry, if it had one, is spent; running one twice is harmless.
    entry.scheduled = timeval{-1, 0};
    while (auto* event = static_cast<osip_event_t*>(osip_fifo_tryget(tr->transactionff)))
      osip_transaction_execute(tr, event);
    follow_retransmissions(s, tr);
    schedule(s, entry);
    compact(s, entry);
  }
  for (osip_transaction_t* tr : s.finished) transaction_drop(s, tr->transactionid);
  s.finished.clear();
  release_unanswered(s);
  calls_run(s);
}

int transactions_in_use() {
  Stack& s = stack();
  const std::lock_guard lock(s.lock);
  return transactions_count(s);
}

int transactions_count(Stack& s) { return static_cast<int>(s.transactions.size()); }

void transaction_add_event(Stack& s, osip_transaction_t* tr, osip_event_t* event) {
  event->transactionid = tr->transactionid;
  osip_transaction_add_event(tr, event);
  s.ready.push_back(tr->transactionid);
}

timeval transactions_next(Stack& s) {
  timeval left{3600, 0};
  while (!s.deadlines.empty() && !current(s, s.deadlines.top())) s.deadlines.pop();
  if (!s.ready.empty()) {
    left = timeval{0, 0};
  } else if (!s.deadlines.empty()) {
    const timeval now = transaction_clock_now();
    const timeval at = s.deadlines.top().at;
    long long us = (at.tv_sec - now.tv_sec) * 1000000LL + (at.tv_usec - now.tv_usec);
    if (us < 0) us = 0;
    if (us < 3600LL * 1000000)
      left = timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  }
  return left;
}

int transaction_start_client(Stack& s, osip_message_t* request, osip_transaction_t** out) {
  if (s.osip == nullptr || request == nullptr) return -1;
  const bool invite = MSG_IS_INVITE(request);
  osip_transaction_t* tr = nullptr;
  if (osip_transaction_init(&tr, invite ? ICT : NICT, s.osip, request) != 0) return -1;
  set_initial_timers(tr);
  std::string host;
  int port = 0;
  next_hop(request, host, port);
  if (invite) {
    osip_ict_set_destination(tr->ict_context, osip_strdup(host.c_str()), port);
  } else {
    osip_nict_set_destination(tr->nict_context, osip_strdup(host.c_str()), port);
  }
  osip_transaction_set_out_socket(tr, s.udp_fd);
  transaction_hold(s, tr, client_key(request));
  osip_event_t* first_send = osip_new_outgoing_sipmessage(request);
  in_addr numeric{};
  if (s.request_transport == SIP_TRANSPORT_UDP && inet_aton(host.c_str(), &numeric) == 0 &&
      !s.hops.known(host, numeric)) {
    s.hops.hold_until_known(s, host, tr->transactionid, first_send);
  } else {
    transaction_add_event(s, tr, first_send);
  }
  if (out != nullptr) *out = tr;
  wake(s);
  return 0;
}

osip_transaction_t* transaction_find(Stack& s, int tid) {
  const auto it = s.transactions.find(tid);
  return it != s.transactions.end() ? it->second.tr : nullptr;
}

void incoming_message(Stack& s, const char* text, std::size_t len, const TcpLink* link,
                      const char* host, int port) {
  if (s.osip == nullptr) return;
  osip_event_t* event = osip_parse(text, len);
  if (event == nullptr || event->sip == nullptr) {
    KV_TRACE("incoming_message: unparsable message of %zu bytes from %s:%d dropped", len, host,
             port);
    if (event != nullptr) osip_event_free(event);
    return;
  }
  osip_message_t* sip = event->sip;
  const bool complete = osip_list_get(&sip->vias, 0) != nullptr && sip->from != nullptr &&
                        sip->to != nullptr && sip->call_id != nullptr && sip->cseq != nullptr &&
                        sip->cseq->method != nullptr;
  if (!complete) {
    KV_TRACE("incoming_message: message without Via, From, To, Call-ID or CSeq dropped");
    osip_event_free(event);
    return;
  }
  if (MSG_IS_RESPONSE(sip) && answer_status(std::string_view(text, len)) == 0) {
    KV_TRACE("incoming_message: answer with a status outside 100-699 dropped");
    osip_event_free(event);
    return;
  }
  if (MSG_IS_REQUEST(sip)) osip_message_fix_last_via_header(sip, host, port);
  const std::string key = MSG_IS_REQUEST(sip) ? server_key(sip) : client_key(sip);
  const auto match = key.empty() ? s.transaction_keys.end() : s.transaction_keys.find(key);
  osip_transaction_t* held =
      match != s.transaction_keys.end() ? transaction_find(s, match->second) : nullptr;
  if (held != nullptr) {
    transaction_add_event(s, held, event);
    return;
  }
  if (match != s.transaction_keys.end()) {
    const auto compact_entry = s.transactions.find(match->second);
    if (compact_entry != s.transactions.end())
      answer_from_record(s, match->second, compact_entry->second, sip);
    osip_event_free(event);
    return;
  }
  if (MSG_IS_ACK(sip)) {
    calls_ack_received(s, sip);
    retransmissions_ack_received(s, sip);
  }
  if (MSG_IS_RESPONSE(sip)) calls_stray_answer(s, sip);
  if (MSG_IS_RESPONSE(sip) || MSG_IS_ACK(sip)) {
    // The dialog layer above took what was its own.
    osip_event_free(event);
    return;
  }
  const int cap = s.unanswered_cap.load();
  if (static_cast<int>(s.unanswered.size()) >= cap) {
    KV_TRACE("incoming_message: %d requests wait for an answer, %s from %s:%d dropped", cap,
             sip->sip_method, host, port);
    osip_event_free(event);
    return;
  }
  osip_transaction_t* tr = osip_create_transaction(s.osip, event);
  if (tr == nullptr) {
    osip_event_free(event);
    return;
  }
  set_initial_timers(tr);
  transaction_hold(s, tr, key);
  if (tr->ctx_type == NIST || tr->ctx_type == IST) {
    const auto now = kv::clock::mono_now();
    s.unanswered[tr->transactionid] = now;
    s.unanswered_order.emplace_back(now, tr->transactionid);
  }
  if (link != nullptr) s.tcp_links[tr->transactionid] = *link;
  osip_transaction_set_in_socket(tr, link != nullptr ? -1 : s.udp_fd);
  osip_transaction_set_out_socket(tr, link != nullptr ? -1 : s.udp_fd);
  transaction_add_event(s, tr, event);
}

}  // namespace kv::sipstack
