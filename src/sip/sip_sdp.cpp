#include "sip/sip_sdp.h"

#include <arpa/inet.h>
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "foundation/trace.h"
#include "sip/poc_configuration.h"
#include "sip/stack/sip_stack.h"

namespace {

constexpr char kOfferFormat[] =
    "v=0\r\no=- 3492337290 3492337290 IN IP4 %s\r\ns=conversation\r\nc=IN IP4 %s\r\nt=0 0\r\n"
    "m=audio %d RTP/AVP 114\r\na=rtpmap:114 AMR/8000\r\na=fmtp:114 octet-align=1\r\n"
    "a=sendrecv\r\n";
constexpr char kAnswerFormat[] =
    "v=0\r\no=vu-orb 0 0 IN IP4 %s\r\ns=conversation\r\nc=IN IP4 %s\r\nt=0 0\r\n"
    "m=audio %d RTP/AVP %d\r\na=rtpmap:%d AMR/8000/1\r\na=fmtp:%d octet-align=%d\r\n";
constexpr char kUpdateFormat[] =
    "v=0\r\no=- 0 0 IN IP4 %s\r\ns=conversation\r\nc=IN IP4 %s\r\nt=0 0\r\n"
    "m=audio %d RTP/AVP 114\r\na=rtpmap:114 AMR/8000\r\na=fmtp:114 octet-align=1\r\n"
    "a=sendrecv\r\n";

constexpr unsigned kDynamicPayloadFirst = 96;
constexpr unsigned kDynamicPayloadLast = 127;
constexpr unsigned kPortMax = 65535;
constexpr std::uint16_t kDefaultPtime = 200;

bool writable(const char* buffer, const t_sip_session* session) {
  const bool ok = buffer != nullptr && session != nullptr && session->in_use != 0;
  if (!ok) KV_TRACE("Body_prepare_sdp_offer: parameter invalid.");
  return ok;
}

// The leading decimal digits of `text`, when there are some and their value is
// at most `max`; the value is never let grow past `max`.
bool leading_number(const char* text, unsigned max, unsigned& out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  unsigned value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<unsigned>(*text - '0');
    if (value > max) return false;
  }
  out = value;
  return true;
}

bool same(const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; }

// Only four dotted decimal parts name an address here: nothing is looked up,
// and the shortened forms some readers accept ("1.2.3") are refused.
bool dotted_ipv4(const char* text, std::uint32_t& host_order) {
  in_addr addr{};
  if (text == nullptr || inet_pton(AF_INET, text, &addr) != 1) return false;
  host_order = ntohl(addr.s_addr);
  return true;
}

int first_media(sdp_message_t* sdp, const char* kind) {
  for (int pos = 0; !sdp_message_endof_media(sdp, pos); ++pos)
    if (same(sdp_message_m_media_get(sdp, pos), kind)) return pos;
  return -1;
}

// The audio line's own connection, else the session's.
sdp_connection_t* connection_of(sdp_message_t* sdp, int audio) {
  sdp_connection_t* c = sdp_message_connection_get(sdp, audio, 0);
  return c != nullptr ? c : sdp_message_connection_get(sdp, -1, 0);
}

struct FirstPass {
  unsigned ptime = 0;
  unsigned rtcp = 0;
};

void read_attributes(sdp_message_t* sdp, int audio, t_sip_session& session, FirstPass& pass) {
  for (int pos = 0;; ++pos) {
    sdp_attribute_t* a = sdp_message_attribute_get(sdp, audio, pos);
    if (a == nullptr) break;
    const char* field = a->a_att_field;
    const char* value = a->a_att_value;
    unsigned number = 0;
    if (same(field, "ptime")) {
      pass.ptime = leading_number(value, kPortMax, number) ? number : 0;
    } else if (same(field, "rtpmap")) {
      if (value != nullptr && std::strstr(value, "AMR/8000") != nullptr) {
        // Out of the dynamic range is refused below rather than wrapped into it.
        session.media.amr_payload = leading_number(value, kDynamicPayloadLast, number)
                                        ? static_cast<std::uint8_t>(number)
                                        : 0;
      }
    } else if (same(field, "rtcp")) {
      pass.rtcp = leading_number(value, kPortMax, number) ? number : 0;
    } else if (same(field, "sendrecv")) {
      session.media.m_mode = SIP_MEDIA_SENDRECV;
    } else if (same(field, "sendonly")) {
      session.media.m_mode = SIP_MEDIA_RECVONLY;
    } else if (same(field, "recvonly")) {
      session.media.m_mode = SIP_MEDIA_SENDONLY;
    } else if (same(field, "inactive")) {
      session.media.m_mode = SIP_MEDIA_INACTIVE;
    } else if (!same(field, "fmtp")) {
      KV_TRACE("[INFO]Unsupported attribute[a=%s] rcvd.", field != nullptr ? field : "");
    }
  }
}

void read_fmtp(sdp_message_t* sdp, int audio, t_sip_session& session) {
  for (int pos = 0;; ++pos) {
    sdp_attribute_t* a = sdp_message_attribute_get(sdp, audio, pos);
    if (a == nullptr) break;
    unsigned payload = 0;
    if (!same(a->a_att_field, "fmtp") ||
        !leading_number(a->a_att_value, kDynamicPayloadLast, payload) ||
        payload != session.media.amr_payload)
      continue;
    session.media.amr_mode_set = 0;
    session.media.amr_octet_align = 1;
    const char* mode_set = std::strstr(a->a_att_value, "mode-set");
    if (mode_set != nullptr && mode_set[8] == '=' && mode_set[9] >= '0' && mode_set[9] <= '9')
      session.media.amr_mode_set = static_cast<std::uint8_t>(mode_set[9] - '0');
  }
}

struct SdpFree {
  void operator()(sdp_message_t* sdp) const { sdp_message_free(sdp); }
};
using SdpHolder = std::unique_ptr<sdp_message_t, SdpFree>;

}  // namespace

int Body_prepare_sdp_offer(char* buffer, const t_sip_session* session) {
  if (!writable(buffer, session)) return -1;
  const t_poc_configuration cfg = kv::sip::poc_config();
  std::snprintf(buffer, kSdpBodySize, kOfferFormat, cfg.user.local_ip, cfg.user.local_ip,
                cfg.media.rtp_port);
  return 0;
}

int Body_prepare_sdp_answer(char* buffer, const t_sip_session* session) {
  if (!writable(buffer, session)) return -1;
  const t_poc_configuration cfg = kv::sip::poc_config();
  const int payload = session->media.amr_payload;
  std::snprintf(buffer, kSdpBodySize, kAnswerFormat, cfg.user.local_ip, cfg.user.local_ip,
                session->media.local_rtp_port, payload, payload, payload, 1);
  return 0;
}

int Body_prepare_sdp_update(char* buffer, const t_sip_session* session) {
  if (!writable(buffer, session)) return -1;
  const t_poc_configuration cfg = kv::sip::poc_config();
  std::snprintf(buffer, kSdpBodySize, kUpdateFormat, cfg.user.local_ip, cfg.user.local_ip,
                cfg.media.rtp_port);
  return 0;
}

int pMediaResult(t_sip_session* session, int tid) {
  if (session == nullptr) {
    KV_TRACE("[ERROR]pSession is NULL");
    return -1;
  }
  eXosip_lock();
  const SdpHolder sdp(eXosip_get_remote_sdp_from_tid(tid));
  eXosip_unlock();
  return kv::sip::sdp_read_media(session, sdp.get());
}

namespace kv::sip {

int sdp_read_media(t_sip_session* session, const sdp_message* remote) {
  if (session == nullptr) {
    KV_TRACE("[ERROR]pSession is NULL");
    return -1;
  }
  if (remote == nullptr) {
    KV_TRACE("[ERROR]Remote sdp body is NULL");
    return -1;
  }
  // libosip2's getters take a non-const message and change nothing.
  auto* sdp = const_cast<sdp_message_t*>(remote);
  const int audio = first_media(sdp, "audio");
  sdp_connection_t* c = audio >= 0 ? connection_of(sdp, audio) : nullptr;
  if (audio < 0 || c == nullptr) {
    KV_TRACE("[ERROR]c or m line is NULL");
    return -1;
  }
  std::uint32_t remote_ip = 0;
  if (!same(c->c_nettype, "IN") || !same(c->c_addrtype, "IP4") ||
      !dotted_ipv4(c->c_addr, remote_ip)) {
    KV_TRACE("[ERROR]connection address is not a dotted IPv4 address");
    return -1;
  }
  unsigned rtp_port = 0;
  if (!leading_number(sdp_message_m_port_get(sdp, audio), kPortMax, rtp_port) || rtp_port == 0) {
    KV_TRACE("[ERROR]audio port invalid");
    return -1;
  }
  FirstPass pass;
  read_attributes(sdp, audio, *session, pass);
  if (session->media.amr_payload < kDynamicPayloadFirst) {
    KV_TRACE("[ERROR]Can not get a valid amr payload");
    return -1;
  }
  read_fmtp(sdp, audio, *session);

  unsigned tbcp_port = 0;
  const int application = first_media(sdp, "application");
  const bool has_tbcp =
      application >= 0 &&
      leading_number(sdp_message_m_port_get(sdp, application), kPortMax, tbcp_port) &&
      tbcp_port != 0;

  const t_poc_configuration cfg = poc_config();
  t_sip_media_block& m = session->media;
  m.local_rtp_port = static_cast<std::uint16_t>(cfg.media.rtp_port + 2 * session->index);
  m.local_tbcp_port = static_cast<std::uint16_t>(cfg.media.tbcp_port + 2 * session->index);
  std::uint32_t local_ip = 0;
  m.local_IPaddr = dotted_ipv4(cfg.user.local_ip, local_ip) ? local_ip : 0;
  m.remote_IPaddr = remote_ip;
  m.remote_rtp_port = static_cast<std::uint16_t>(rtp_port);
  const std::uint16_t next_port = static_cast<std::uint16_t>(rtp_port + 1);
  m.amr_ptime = pass.ptime != 0 ? static_cast<std::uint16_t>(pass.ptime) : kDefaultPtime;
  m.remote_rtcp_port = pass.rtcp != 0 ? static_cast<std::uint16_t>(pass.rtcp) : next_port;
  m.remote_tbcp_port = has_tbcp ? static_cast<std::uint16_t>(tbcp_port) : next_port;
  return 0;
}

int sdp_read_media_text(t_sip_session* session, const char* body) {
  const SdpHolder sdp(body != nullptr ? eXosip_parse_sdp(body, std::strlen(body)) : nullptr);
  return sdp_read_media(session, sdp.get());
}

}  // namespace kv::sip
