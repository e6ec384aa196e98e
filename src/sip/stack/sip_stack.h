// Our SIP user-agent core over libosip2: one stack object with its lock, its
// worker thread, its transports and its event queue. The call names follow the
// ones the signalling layer above uses; everything runs on the worker thread
// except the calls below, which other threads make under eXosip_lock().
#pragma once

#include <cstddef>
#include <cstdint>

#include "sip/stack/sip_event.h"

struct osip_message;
struct sdp_message;

// Credential block read by the REGISTER builder: realm, auth id and password.
struct t_sip_credentials {
  char realm[32];
  char auth_id[32];
  char password[16];
};

// A later REGISTER while the one before is still under way.
inline constexpr int SIP_ERR_BUSY = -3;

enum t_sip_transport : int { SIP_TRANSPORT_UDP = 17, SIP_TRANSPORT_TCP = 6 };

// Option numbers of eXosip_set_option.
enum t_sip_option : int {
  SIP_OPT_KEEP_ALIVE = 1,      // int*, milliseconds
  SIP_OPT_USE_RPORT = 7,       // int*
  SIP_OPT_IPV4_FOR_VIA = 8,    // const char*, dotted IPv4
  SIP_OPT_NO_101_ANSWERS = 9,  // int*
  // int*: incoming requests held without a final answer (1,000 unless set);
  // a new request beyond them is dropped.
  SIP_OPT_UNANSWERED_CAP = 10,
};

using t_sip_read_error_cb = void (*)();
// Hooks of the layer above, run by every turn of the worker thread: the event
// pump after the timers, and the report of a failed keep-alive.
using t_sip_turn_hook = void (*)();

// Life cycle. eXosip_init prepares the stack (no thread yet); the first
// eXosip_set_socket starts the worker; eXosip_quit stops and joins it and frees
// every transaction, registration and queued event.
int eXosip_init();
void eXosip_quit();
bool eXosip_running();
// True on the stack's own thread, where eXosip_quit is refused.
bool eXosip_on_stack_thread();

// Hands a bound socket to the stack. The transport handed over last carries the
// requests the stack builds. 0 or -1.
int eXosip_set_socket(int transport, int socket_fd, int port);

// The stack lock. Other threads hold it around each build-and-send.
void eXosip_lock();
void eXosip_unlock();

// One turn of the worker thread: 0, or -2000 when the thread must end.
int eXosip_execute();

// Hooks of the layer above (either may be null).
void eXosip_set_turn_hooks(t_sip_turn_hook after_turn, t_sip_turn_hook keepalive_failed);
void eXosip_set_read_error_callback(t_sip_read_error_cb cb);

int eXosip_set_option(int option, const void* value);
void eXosip_set_user_agent(const char* user_agent);

// Credentials: one list of (user, user id, password, realm); realm null or
// empty matches any realm. 0 or -1.
int eXosip_clear_authentication_info();
int eXosip_add_authentication_info(const char* username, const char* userid, const char* passwd,
                                   const char* ha1, const char* realm);
t_sip_credentials* eXosip_register_get_credentials();

// Copies the configured IPv4 address for Via and Contact, whatever the family.
int eXosip_guess_ip_for_via(int family, char* address, int size);

// Events: the next one without waiting (null when none), or waiting at most
// `timeout_ms` (nominal, scaled by the clock seam). The caller frees it.
eXosip_event_t* eXosip_event_get();
eXosip_event_t* eXosip_event_wait(int timeout_ms);
void eXosip_event_free(eXosip_event_t* event);
int eXosip_event_count();

// The automatic actions of a turn (refreshes and challenged re-sends); called by
// the event pump under the stack lock.
void eXosip_automatic_action();

// Requests outside a dialog (MESSAGE, OPTIONS, INFO, ...). `to` is the target
// URI, `from` the sender's, `route` an optional Route value. The request
// belongs to the caller until sent; a send takes it. 0 or a negative code.
int eXosip_message_build_request(osip_message** request, const char* method, const char* to,
                                 const char* from, const char* route);
int eXosip_message_send_request(osip_message* request);
// Answers a request that arrived as a new-request event (its tid).
int eXosip_message_build_answer(int tid, int status, osip_message** answer);
int eXosip_message_send_answer(int tid, int status, osip_message* answer);

// Registrations (lock held). An initial REGISTER and its id (>0), or a negative
// code; it replaces a registration of the same address of record and registrar.
// Every REGISTER built carries credentials for the challenges remembered for its
// Call-ID, or else a pre-emptive Authorization from the credential block.
int eXosip_register_build_initial_register(const char* from, const char* proxy, const char* contact,
                                           int expires, osip_message** reg);
// A later REGISTER of registration `rid` (refresh, un-REGISTER): 0, -1, or
// SIP_ERR_BUSY while its last transaction has neither completed nor ended.
int eXosip_register_build_register(int rid, int expires, osip_message** reg);
int eXosip_register_send_register(int rid, osip_message* reg);
int eXosip_register_remove(int rid);
// The challenged re-sends since the registration's last 2xx, or -1 without it.
int eXosip_register_get_retry(int rid);
int eXosip_register_reset_retry(int rid);
// Whether a 401 or 407 answer holds a Digest challenge the stack can answer.
bool eXosip_challenge_answerable(const osip_message* answer);

// The dialog layer's re-sending of a 2xx answer to INVITE, or of its ACK, over
// UDP: first after 2010 ms, then doubling up to 4000 ms, at most 10 times, until
// stopped (an ACK matching a 2xx stops that 2xx by itself). The message stays
// the caller's; `host` is a numeric address (names are never looked up here). Lock held.
// An id above 0, or -1.
int eXosip_retransmit_start(osip_message* message, const char* host, int port);
void eXosip_retransmit_stop(int id);
int eXosip_retransmit_count();  // entries still running

// Calls. A call id (cid) and a dialog id (did) are above 0; events 5 to 26
// carry them. Every call below is made under the stack lock.
// An initial INVITE to `to` (a URI or name-addr, also its request-URI) from
// `from`, with `route` when given and our Contact. 0 or a negative code.
int eXosip_call_build_initial_invite(osip_message** invite, const char* to, const char* from,
                                     const char* route, const char* subject);
// Sends it (taken): the new call's id, or -1.
int eXosip_call_send_initial_invite(osip_message* invite);
// The layer above's reference of a call. Setting one takes the call's incoming
// INVITE off the unanswered requests, which are let go after 32 s.
int eXosip_call_set_reference(int cid, void* reference);
void* eXosip_call_get_reference(int cid);
bool eXosip_call_exists(int cid);
// The call's last INVITE transaction received (or sent), or -1.
int eXosip_call_find_last_invite(int cid);
// Challenged INVITEs of the call re-sent with credentials so far; 3, the
// limit, for a call that ended or is gone.
int eXosip_call_get_retry(int cid);
// Answers to an incoming INVITE (its tid), with our To tag and, from 101 to
// 299, our Contact. A 2xx is sent again until its ACK comes.
int eXosip_call_build_answer(int tid, int status, osip_message** answer);
int eXosip_call_send_answer(int tid, int status, osip_message* answer);
// The ACK of the 2xx to our INVITE; sent again for each 2xx that comes again.
int eXosip_call_build_ack(int did, osip_message** ack);
int eXosip_call_send_ack(int did, osip_message* ack);
// A request inside the call's dialog: route set, remote target, next CSeq.
int eXosip_call_build_request(int did, const char* method, osip_message** request);
int eXosip_call_send_request(int did, osip_message* request);
// Ends a call: CANCEL for our unanswered INVITE (once a provisional answer came;
// a 2xx that crosses it gets ACK and BYE), 603 for an unanswered incoming one,
// BYE in a dialog. 0 or -1.
int eXosip_call_terminate(int cid, int did);
int eXosip_call_count();

// An SDP text parsed (at most `len` bytes, up to a NUL), or null; freed with
// sdp_message_free.
sdp_message* eXosip_parse_sdp(const char* text, std::size_t len);

// The parsed SDP of the other party for transaction `tid` of a call (the
// incoming INVITE's, or the answer's to ours), or null. The caller frees it with
// sdp_message_free. Lock held.
sdp_message* eXosip_get_remote_sdp_from_tid(int tid);

// Publications. A PUBLISH to `to` from `from` with `route` when given, its
// Event, Expires and body. 0 or a negative code.
int eXosip_build_publish(osip_message** publish, const char* to, const char* from,
                         const char* route, const char* event, const char* expires,
                         const char* content_type, const char* body);
// Sends it (taken) as the publication of (`aor`, `type`): a new one when there is
// none (its Expires required), else with the publication's entity tag in
// SIP-If-Match and the CSeq after its last. 0, -2 without an address of record,
// -5 without CSeq or Expires.
int eXosip_publish(osip_message* publish, const char* aor, int type);
// The challenge count of publication `pid`, or -1 when there is none.
int eXosip_publish_get_retry(int pid);
int eXosip_publish_count();
// Removes every publication record without sending anything.
void eXosip_publish_remove_all();

// Subscriptions. An initial SUBSCRIBE with Event and Expires; one for Event
// "presence" has its target and route remembered for its refreshes.
int eXosip_subscribe_build_initial_request(osip_message** subscribe, const char* to,
                                           const char* from, const char* route, const char* event,
                                           int expires);
// Sends it (taken): the subscription id, or -1.
int eXosip_subscribe_send_initial_request(osip_message* subscribe);
// The refresh of a subscription inside its dialog (Expires 0 once its expiry is
// 0). 0, or -1 when it has no dialog or cannot be sent.
int eXosip_subscribe_refresh(int sid);
bool eXosip_subscribe_exists(int sid);
bool eXosip_subscribe_has_dialog(int sid);
int eXosip_subscribe_get_expires(int sid);
int eXosip_subscribe_set_expires(int sid, int expires);
// Its challenge count, or -1 when it does not exist.
int eXosip_subscribe_get_retry(int sid);
int eXosip_subscribe_remove(int sid);
