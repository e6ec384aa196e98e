// The stack object shared by the modules of the stack. Everything in it is
// touched under `lock` except what is marked otherwise.
#pragma once

#include <netinet/in.h>
#include <osip2/osip_dialog.h>
#include <osipparser2/sdp_message.h>
#include "sip/stack/osip_headers.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/clock.h"
#include "sip/stack/challenge.h"
#include "sip/stack/event_queue.h"
#include "sip/stack/hop_resolver.h"
#include "sip/stack/sip_stack.h"
#include "sip/stack/tcp_framer.h"

namespace kv::sipstack {

inline constexpr int kKeepAliveMs = 30000;
inline constexpr int kUdpReadMax = 3000;
inline constexpr int kUdpBuffer = 3001;
inline constexpr int kTcpSlots = 200;
inline constexpr int kTcpReadMax = 4096;
inline constexpr int kUnansweredCap = 1000;
// Datagrams one turn takes at most before it runs the timers.
inline constexpr int kUdpReadsPerTurn = 64;

struct Registration {
  int rid = 0;
  int expires = 0;
  // An initial REGISTER of the same pair replaces this registration.
  std::string aor;
  std::string registrar;
  osip_message_t* last = nullptr;  // the last REGISTER sent, owned
  int last_tid = 0;
  kv::clock::MonoTime started{};  // when the last REGISTER's transaction started
  int last_status = 0;            // its final answer; 0 while none came (or none will)
  bool challenged = false;        // that answer is a challenge we can answer
  int retry = 0;                  // challenged re-sends since the last 2xx
  sockaddr_in learned{};
  socklen_t learned_len = 0;  // 0 until a REGISTER went out
};

struct TcpSlot {
  int socket = 0;  // 0: free
  // Which connection the slot holds: a descriptor number comes back with the
  // next accept, a generation never does.
  std::uint64_t generation = 0;
  char remote[65] = {};
  int remote_port = 0;
  TcpFramer framer;
  kv::clock::MonoTime last_activity{};
};

// The connection an incoming request arrived on, for its answers.
struct TcpLink {
  int slot = 0;
  std::uint64_t generation = 0;
};

// Per retransmission timer of a transaction: the length we set and the deadline
// we last saw, so that re-arms by the transaction layer follow our schedule.
struct TimerTrack {
  int length_ms = 0;
  timeval deadline{-1, 0};
};

struct Retransmission {
  int id = 0;
  std::string text;
  std::string host;
  int port = 0;
  std::string call_id;
  int cseq = 0;
  bool is_ack = false;
  int sent = 0;         // re-sends so far
  int interval_ms = 0;  // nominal
  kv::clock::MonoTime due{};
};

// What a completed transaction still does while it waits out its retention,
// once its libosip2 objects are freed.
enum class Retained {
  no,                 // not compact: the libosip2 transaction is alive
  answer_requests,    // a server transaction: a retransmitted request gets the final answer again
  ack_final_answers,  // an INVITE client transaction: a retransmitted final answer gets the ACK
  absorb,             // strays are taken and nothing is sent
};

// A transaction the stack holds, found by its id or its matching key. What
// outlives its libosip2 objects lives in the stack's record pool: held for
// Timer J among the short-lived allocations of every transaction, it scattered
// the heap and made each new transaction slower the more were held.
struct TransactionEntry {
  TransactionEntry() = default;
  explicit TransactionEntry(std::pmr::memory_resource* pool) : key(pool), resend(pool) {}

  osip_transaction_t* tr = nullptr;  // null once compact
  std::pmr::string key;              // empty: it matches nothing
  timeval scheduled{-1, 0};          // its entry in `Stack::deadlines`, tv_sec -1 for none
  Retained retained = Retained::no;
  // The final answer, or the ACK of one, that it sent last and where it went.
  std::pmr::string resend;
  std::string resend_host;
  int resend_port = 0;
};

// When a transaction is next due. Entries whose transaction is gone, or was
// scheduled anew, are passed over when they come up.
struct Deadline {
  timeval at;
  int tid;
};
struct LaterDeadline {
  bool operator()(const Deadline& a, const Deadline& b) const {
    return a.at.tv_sec > b.at.tv_sec || (a.at.tv_sec == b.at.tv_sec && a.at.tv_usec > b.at.tv_usec);
  }
};

// A call: one INVITE session, ours or the other party's, with its dialog once
// one exists. Messages are owned copies.
struct Call {
  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call();

  int cid = 0;
  int did = 0;  // 0 until a dialog exists
  void* reference = nullptr;
  bool outgoing = false;
  osip_message_t* invite = nullptr;  // our last INVITE, or the first one received
  osip_message_t* answer = nullptr;  // the 2xx to our INVITE
  osip_dialog_t* dialog = nullptr;
  std::string local_tag;  // our To tag on an incoming call
  int invite_tid = 0;     // the last INVITE transaction, ours or theirs
  std::vector<int> tids;  // every transaction of the call
  int retry = 0;          // challenged INVITEs re-sent
  bool challenged = false;
  Challenge challenge;
  bool provisional = false;    // a provisional answer came to our INVITE
  bool cancel_wanted = false;  // ended before any provisional: CANCEL when one comes
  bool terminated = false;     // ended by the layer above
  bool answered = false;       // a 2xx came, or went
  bool ended = false;          // released once its transactions are done
  // The ACK of the 2xx to our INVITE, sent again for each 2xx that comes again.
  std::string ack_text;
  std::string ack_host;
  int ack_port = 0;
  int answer_resend = 0;  // the re-sending of our 2xx, until its ACK
};

// A publication of one address of record and event type.
struct Publication {
  Publication() = default;
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;
  ~Publication();

  int id = 0;
  int type = 0;  // 1 poc-settings, 2 presence
  int expires = 0;
  std::string aor;
  std::string etag;                // from the last 2xx
  osip_message_t* last = nullptr;  // the last PUBLISH sent, owned
  int last_tid = 0;
  kv::clock::MonoTime started{};
  int last_status = 0;  // 0 until an answer came
  int min_expires = 0;  // of a 423
  int retry = 0;
  bool challenged = false;
  Challenge challenge;
};

// A subscription of ours, with its dialog once the 2xx or a NOTIFY made one.
struct Subscription {
  Subscription() = default;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  int sid = 0;
  int expires = 0;
  osip_message_t* initial = nullptr;  // owned
  osip_message_t* last = nullptr;     // the last SUBSCRIBE sent, owned
  int last_tid = 0;
  osip_dialog_t* dialog = nullptr;
  kv::clock::MonoTime started{};
  int last_status = 0;
  int retry = 0;
  bool challenged = false;
  Challenge challenge;
};

struct Credential {
  std::string username, userid, password, realm;
};

struct Stack {
  Stack() = default;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  // A process that ends without eXosip_quit still stops and joins the thread.
  ~Stack();

  std::mutex lock;
  osip_t* osip = nullptr;
  bool initialised = false;

  int udp_fd = -1;
  int tcp_fd = -1;
  int port = 0;
  int request_transport = SIP_TRANSPORT_UDP;
  int wake_fd = -1;
  std::thread worker;
  std::condition_variable turn_done;  // after each turn of the worker and at its end
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::uint64_t turns = 0;  // turns of the worker since init

  // Settings.
  std::string via_ip;
  std::string user_agent;
  bool use_rport = true;
  bool no_101 = false;
  int keepalive_ms = kKeepAliveMs;
  std::atomic<int> unanswered_cap{kUnansweredCap};
  std::atomic<t_sip_read_error_cb> read_error_cb{nullptr};
  std::atomic<t_sip_turn_hook> after_turn{nullptr};
  std::atomic<t_sip_turn_hook> keepalive_failed{nullptr};

  // Keep-alive timer: armed by the first turn.
  std::optional<kv::clock::MonoTime> keepalive_due;

  std::vector<Registration> registrations;
  int next_rid = 1;
  // Challenges answered so far, by the Call-ID of the requests they came to.
  std::unordered_map<std::string, std::vector<Challenge>> challenges;

  std::array<TcpSlot, kTcpSlots> tcp_slots;
  std::uint64_t next_tcp_generation = 1;
  int keep_alives_received = 0;                // server keep-alives dropped since init
  std::unordered_map<int, TcpLink> tcp_links;  // by server transaction id

  std::pmr::unsynchronized_pool_resource records;  // the tables below and what they hold
  std::pmr::unordered_map<int, TransactionEntry> transactions{&records};  // by transaction id
  // Matching key (the entry's own text) to id.
  std::pmr::unordered_map<std::string_view, int> transaction_keys{&records};
  std::priority_queue<Deadline, std::vector<Deadline>, LaterDeadline> deadlines;
  std::vector<int> ready;  // transactions with events queued since the last turn
  std::unordered_map<int, std::array<TimerTrack, 2>> timer_tracks;  // by transaction id
  std::vector<osip_transaction_t*> finished;  // killed during this turn, freed after it
  // Incoming requests by transaction id, until their final answer is sent, and
  // the same in the order they came (answered ones are passed over there).
  std::unordered_map<int, kv::clock::MonoTime> unanswered;
  std::deque<std::pair<kv::clock::MonoTime, int>> unanswered_order;

  std::vector<std::unique_ptr<Call>> calls;
  int next_cid = 1;
  int next_did = 1;

  std::vector<std::unique_ptr<Publication>> publications;
  int publication_counter = 0;
  std::vector<std::unique_ptr<Subscription>> subscriptions;
  int next_sid = 1;
  // The target URI and route of the last presence SUBSCRIBE built.
  std::string presence_target;
  std::string presence_route;

  std::vector<Retransmission> retransmissions;
  int next_retransmission_id = 1;

  HopResolver hops;   // its own thread; see its header for its locks
  EventQueue events;  // has its own lock
};

Stack& stack();
void wake(Stack& s);
// Waits at most `limit` of real time until `done` holds; `done` runs under the
// stack lock, again after each turn of the worker. What it held at the end.
bool wait_for_turns(std::chrono::milliseconds limit, const std::function<bool(Stack&)>& done);

// Transports (stack thread, lock held).
// `numeric_only`: `host` came from the network (an answer's destination) and is
// taken only as an address in numbers, never looked up.
int udp_tl_send_message(Stack& s, osip_transaction_t* tr, const char* text, std::size_t len,
                        const std::string& host, int port, bool numeric_only);
// Reads one datagram; false when none was waiting.
bool udp_tl_read_message(Stack& s);
int udp_tl_keepalive(Stack& s);
void tcp_tl_read_message(Stack& s, const std::vector<int>& readable);
// Sends on the connection of `link`; -1 when that connection is gone.
int tcp_tl_send_message(Stack& s, const TcpLink& link, const char* text, std::size_t len);
void tcp_close_all(Stack& s);
void tcp_close_idle(Stack& s);
int tcp_slots_in_use();  // takes the lock
int tcp_slots_count(Stack& s);
int udp_keep_alives_received();  // takes the lock

// Transaction layer glue.
int transactions_init(Stack& s);
void transactions_release(Stack& s);
void transactions_run(Stack& s);  // timers, state machines, finished transactions
// Hands one received message to the stack (lock held); `link` is the TCP
// connection it came on, null for a datagram.
void incoming_message(Stack& s, const char* text, std::size_t len, const TcpLink* link,
                      const char* host, int port);
// Queues `event` on `tr` for the next turn.
void transaction_add_event(Stack& s, osip_transaction_t* tr, osip_event_t* event);
// The real time until the next transaction is due (an hour when none is).
timeval transactions_next(Stack& s);
// A new client transaction for `request` (taken), with our timers and next hop.
int transaction_start_client(Stack& s, osip_message_t* request, osip_transaction_t** out);
osip_transaction_t* transaction_find(Stack& s, int tid);
int transactions_in_use();  // takes the lock
int transactions_count(Stack& s);

// Re-sends what is due; the real time until the next one (an hour when none
// runs). Lock held.
void retransmissions_run(Stack& s);
timeval retransmissions_next(Stack& s);
// An ACK that arrived outside any transaction: stops the 2xx it acknowledges.
void retransmissions_ack_received(Stack& s, osip_message_t* ack);

// The call layer, driven by the transaction glue (stack thread, lock held).
// An answer, or none for Timer B or a transport error, to one of our INVITEs.
void call_invite_answered(Stack& s, osip_transaction_t* tr, osip_message_t* response);
// An INVITE arrived on a new server transaction.
void call_invite_received(Stack& s, osip_transaction_t* tr, osip_message_t* invite);
// A non-INVITE request on a new server transaction: true when it belongs to a
// call (a CANCEL, or a request inside a call's dialog) and was taken.
bool call_request_received(Stack& s, osip_transaction_t* tr, osip_message_t* request);
// An answer to a non-INVITE request: true when the request was a call's.
bool call_request_answered(Stack& s, osip_transaction_t* tr, osip_message_t* response);
// An ACK or an answer that matched no transaction.
void calls_ack_received(Stack& s, osip_message_t* ack);
void calls_stray_answer(Stack& s, osip_message_t* response);
// Releases ended calls whose transactions are done; re-sends challenged INVITEs.
void calls_run(Stack& s);
void calls_automatic(Stack& s);
void calls_clear(Stack& s);
Call* call_find(Stack& s, int cid);
// A request in dialog `d` with CSeq `number`. 0 or -1.
int dialog_request(Stack& s, osip_dialog_t* d, const char* method, int number,
                   osip_message_t** out);

// Publications and subscriptions (stack thread, lock held).
// An answer, or none, to a PUBLISH: the publication's id, 0 when it has none.
int publication_answered(Stack& s, osip_transaction_t* tr, osip_message_t* response);
// An answer, or none, to a SUBSCRIBE: true when it was one of ours (its event queued).
bool subscription_answered(Stack& s, osip_transaction_t* tr, osip_message_t* response);
// A NOTIFY: true when taken (200 and event 43 for a subscription of ours, else 481).
bool subscription_notify_received(Stack& s, osip_transaction_t* tr, osip_message_t* request);
void publications_automatic(Stack& s);
void subscriptions_automatic(Stack& s);
void subscriptions_clear(Stack& s);

Registration* registration_find(Stack& s, int rid);
// Takes the final answer (null: none came) to the registration's last REGISTER:
// a challenge is remembered for its Call-ID, a 2xx starts the challenge count again.
void registration_answered(Stack& s, Registration& reg, osip_message_t* response);
// The automatic actions of a registration: refresh, re-send after a failure or
// silence, and a challenged re-send with credentials.
void registration_automatic(Stack& s, Registration& reg);
Registration* registration_of_transaction(Stack& s, int tid);
void registrations_clear(Stack& s);

// The first credential whose realm is `realm` or empty (a leaf lock of their own).
bool credential_for(std::string_view realm, Credential& out);

// Copies of the settings (their own leaf lock; safe with the stack lock held).
std::string settings_via_ip();
std::string settings_user_agent();
int settings_keepalive_ms();
bool settings_use_rport();
bool settings_no_101();

sdp_message_t* sdp_parse(const char* text, std::size_t len);
// The parsed SDP body of `message`, or null (no body, another type, unparsable).
sdp_message_t* sdp_of_message(const osip_message_t* message);

// Milliseconds of the nominal duration on the clock seam (at least 1).
int scaled_ms(int nominal_ms);

}  // namespace kv::sipstack
