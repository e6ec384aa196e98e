// A PoC session as the SIP layer keeps it: one SessionDB slot per SIP call,
// with the media negotiated in its offer and answer.
#pragma once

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
