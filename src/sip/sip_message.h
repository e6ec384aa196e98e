// Instant messages, personal alerts and relation notices as MESSAGE requests
// outside any session, each carrying one "message" document; their answers; the
// incoming ones; the dispatch of requests and answers outside calls; NOTIFY
// bodies for the data-management side; and the INFO request.
#pragma once

#include <cstddef>

#include "sip/sip_callbacks.h"
#include "sip/stack/sip_event.h"

// An incoming message as On_MessageRecv hands it over; its texts belong to this
// layer and are freed when the callback returns; any of them may be absent.
struct t_ipa_message {
  int type;  // XML_MESSAGE_TYPE_ code; 0 without a body or a known type
  char* sessioncode;
  char* content;
  char* croomid;
  char* croomname;
  char* photo;
  char* date;
};

// Room for the Call-ID number that a send hands back.
inline constexpr std::size_t SIP_CALL_ID_SIZE = 64;

// Sends a MESSAGE of `type` (1 to 7) to `to`: 0 or -1. For types 1, 3 and 4,
// `call_id` (when not null, `call_id_size` bytes) receives the caller's own copy
// of the request's Call-ID number, which its answer is reported with.
int ui_to_session_ipa(int type, t_sip_peer to, const char* content, char* call_id,
                      std::size_t call_id_size, const char* code);
int ui_to_session_ipa_message(int type, t_sip_peer to, const char* content, char* call_id,
                              std::size_t call_id_size, const char* session_code);
int ui_to_session_ipa_alert(t_sip_peer to, const char* content, const char* session_code);
int ui_to_session_ipa_relation_invite(t_sip_peer to, const char* content, const char* code);
int ui_to_session_ipa_relation_accept(t_sip_peer to);
int ui_to_session_ipa_relation_reject(t_sip_peer to);
// An INFO asking for the number behind our address: 0 or -1.
int ui_to_session_info(t_sip_peer to);

// Stack events 27 to 33 (requests and answers outside calls), on the stack thread.
void ua_ev_stateless_event_handle(eXosip_event_t* event);
void ua_handle_incoming_ipa(eXosip_event_t* event);
void ua_stateless_handle_message_response(eXosip_event_t* event);
void ua_stateless_handle_info_response(eXosip_event_t* event);
// An incoming NOTIFY of a subscription: its bodies go to dm_xdmc_notify.
void ua_handle_incoming_notify(eXosip_event_t* event);
