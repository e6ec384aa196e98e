// A PoC session as the SIP layer keeps it: one SessionDB slot per SIP call,
// with the media negotiated in its offer and answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sip/sip_callbacks.h"

enum t_poc_session_type : int {
  POC_SESSION_ADHOC = 0,
  POC_SESSION_1_1 = 1,
  POC_SESSION_PREARRANGED = 2,
  POC_SESSION_CHAT = 3,
  POC_SESSION_URI = 4,
};

// Direction seen from this side.
enum t_sip_media_mode : std::uint8_t {
  SIP_MEDIA_SENDRECV = 0,
  SIP_MEDIA_SENDONLY = 1,
  SIP_MEDIA_RECVONLY = 2,
  SIP_MEDIA_INACTIVE = 3,
};

// What the offer and answer settled; addresses in host byte order.
struct t_sip_media_block {
  std::uint8_t m_mode;
  std::uint8_t amr_payload;
  std::uint8_t amr_mode_set;
  std::uint8_t amr_octet_align;
  std::uint16_t amr_ptime;
  std::uint16_t local_rtp_port;
  std::uint16_t local_tbcp_port;
  std::uint32_t local_IPaddr;
  std::uint32_t remote_IPaddr;
  std::uint16_t remote_rtp_port;
  std::uint16_t remote_rtcp_port;
  std::uint16_t remote_tbcp_port;
};

// The talk-burst bytes an in-session update carries.
struct t_sip_talk_burst {
  std::uint8_t queuing;
  std::uint8_t tb_priority;
  std::uint8_t timestamp;
  std::uint8_t tb_granted;
  std::uint8_t poc_sess_priority;
  std::uint8_t poc_lock;
  std::uint8_t reserved[2];
};

// The URIs are held whole, so nothing is ever cut into a different address.
struct t_sip_session {
  std::uint8_t in_use;
  std::uint8_t index;
  std::uint8_t sessionState;
  std::uint8_t type;
  std::int32_t cid;
  std::int32_t did;
  std::uint8_t media_on;
  std::uint8_t updateType;
  std::string target;
  std::string remote_contact;  // "<uri>"
  t_sip_media_block media;
  t_sip_talk_burst tb;
};

// Session states.
enum t_sip_session_state : std::uint8_t {
  SESSION_IDLE = 0,
  SESSION_INVITE_SENT = 1,
  SESSION_RINGING = 2,
  SESSION_CONNECTED = 3,
  SESSION_REQUEST_PENDING = 4,
  SESSION_INVITE_RECEIVED = 5,
  SESSION_180_SENT = 6,
  SESSION_200_SENT = 7,
};
inline constexpr int kSessionStates = 8;

// User operations: the columns of the UI table.
enum t_sip_ui_op : int {
  UI_OP_NEW_CALL = 0,
  UI_OP_ALERT = 2,
  UI_OP_ACCEPT = 3,
  UI_OP_CALL_URI = 4,
  UI_OP_LEAVE = 5,
  UI_OP_UPDATE_FIRST = 6,  // updateType 1 to 6: columns 6 to 11
  UI_OP_UPDATE_REFER = 8,
};
inline constexpr int kUiOps = 12;

// Network events: the columns of the NET table.
enum t_sip_net_event : int {
  NET_NEW_INVITE = 0,
  NET_REINVITE = 1,
  NET_INVITE_FAILED = 2,
  NET_RINGING = 3,
  NET_ANSWERED = 4,
  NET_ACK = 5,
  NET_REQUEST_2XX = 7,
  NET_REQUEST_FAILED = 8,
  NET_CLOSED = 9,
};
inline constexpr int kNetEvents = 10;

inline constexpr int kSessionSlots = 1;
inline constexpr std::size_t kResourceListSize = 1024;

// The members of an ad-hoc group call.
struct t_sip_adhoc_group {
  const char* const* uris;
  int count;
};

// An in-session update: its kind (1 to 6) and the talk-burst bytes it carries;
// a REFER (3) names the members of its resource list in `group`.
struct t_sip_session_update {
  std::uint8_t updateType;
  t_sip_talk_burst tb;
  const t_sip_adhoc_group* group;
};

struct eXosip_event_t;

// Operations of the facade (any thread but the stack's own lock-free path):
// 0, -1 when no slot or no action fits, -2 for a wrong index or argument.
int ui_to_session_new_call(int* index, t_sip_peer callee, int type, const t_sip_adhoc_group* group);
int ui_to_session_accept_call(int index);
int ui_to_session_leave_call(int index);
int ui_to_session_alert_call(int index);
int ui_to_session_new_call_uri(int* index, const char* uri);
int ui_to_session_update(int index, t_sip_session_update update);
int ui_to_session_timer_out(int index, int timer_type);

// The three dispatchers of call events (stack thread).
void ua_ev_call_invite_event_handle(eXosip_event_t* event);
void ua_ev_call_noninvite_event_handle(eXosip_event_t* event);
void ua_ev_call_released_event_handle(eXosip_event_t* event);

// SessionDB. SessionDB_get gives a copy of the slot (it is shared with the stack
// thread); an index outside the table gives an empty slot.
t_sip_session SessionDB_get(int index);
int SessionDB_count();
// Empties every slot (stopping media that runs) and fills the two tables.
void sip_session_global_init();
void SessionDB_clear();

// Media of a session: the RTP session of its index opened from its media block.
int Media_engine_start(int index, const t_sip_media_block& media);
int Media_engine_stop(int index);

// "Content-Type: application/resource-lists+xml", an empty line, the document
// and two line ends, into kResourceListSize characters: -1 when it does not fit.
int Body_prepare_resourcelist_xml(char* buffer, const t_sip_adhoc_group* group);

namespace kv::sip {

// The name of the action in a cell of the UI or NET table; "" for an empty cell.
const char* session_ui_action_name(int state, int op);
const char* session_net_action_name(int state, int event);

}  // namespace kv::sip
