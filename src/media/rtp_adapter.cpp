#include "media/rtp_adapter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "foundation/clock.h"
#include "foundation/mem.h"
#include "foundation/trace.h"
#include "media/media_amr_payload.h"
#include "media/rtcp_app.h"
#include "media/rtcp_compound.h"

namespace {

std::atomic<rtcp_app_hook_fn> g_app_hook{nullptr};
std::atomic<rtp_cmr_hook_fn> g_cmr_hook{nullptr};

__attribute__((format(printf, 3, 0))) void library_log(const char* /*domain*/,
                                                       BctbxLogLevel /*level*/, const char* format,
                                                       va_list args) {
  char line[256];
  std::vsnprintf(line, sizeof line, format, args);
  KV_TRACE("ortp: %s", line);
}

void run_cmr_check(const std::vector<std::uint8_t>& payload) {
  if (payload.empty()) return;
  const int mode = kv::media::amr_cmr_mode(payload[0]);
  const rtp_cmr_hook_fn hook = g_cmr_hook.load();
  if (mode >= 0 && hook != nullptr) hook(mode);
}

// One packet's payload, the CMR check run on it; false when no packet waited.
bool take_payload(RtpSession* session, std::uint32_t timestamp,
                  std::vector<std::uint8_t>& payload) {
  payload.clear();
  mblk_t* packet = rtp_session_recvm_with_ts(session, timestamp);
  if (packet == nullptr) return false;
  unsigned char* start = nullptr;
  const int length = rtp_get_payload(packet, &start);
  if (length > 0) payload.assign(start, start + length);
  freemsg(packet);
  run_cmr_check(payload);
  return true;
}

void send_raw(int fd, const std::string& ip, int port, std::span<const std::uint8_t> bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || port <= 0 || port > 65535 || ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) {
    return;
  }
  ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
}

// Holds the lock of the channel that owns `session` (none for a foreign session).
std::unique_lock<std::mutex> lock_session(const RtpSession* session) {
  const kv::media::RtpChannel* channel = kv::media::RtpChannel::of(session);
  return channel != nullptr ? std::unique_lock(channel->lock()) : std::unique_lock<std::mutex>();
}

}  // namespace

void rtcp_set_app_hook(rtcp_app_hook_fn hook) { g_app_hook.store(hook); }

void rtp_set_cmr_hook(rtp_cmr_hook_fn hook) { g_cmr_hook.store(hook); }

int rtp_send_with_marker(RtpSession* session, const std::uint8_t* payload, int length,
                         std::uint32_t timestamp, int marker) {
  if (session == nullptr || payload == nullptr || length <= 0) return -1;
  const auto guard = lock_session(session);
  mblk_t* packet = rtp_session_create_packet(session, RTP_FIXED_HEADER_SIZE, payload,
                                             static_cast<std::size_t>(length));
  if (packet == nullptr) return -1;
  rtp_set_markbit(packet, marker != 0 ? 1 : 0);
  return rtp_session_sendm_with_ts(session, packet, timestamp);
}

void rtp_send_app(RtpSession* session, std::uint8_t subtype, const char* name,
                  const std::uint8_t* data, int length) {
  if (session == nullptr || name == nullptr) return;
  const auto guard = lock_session(session);
  if (data != nullptr && length > 0) {
    rtp_session_send_rtcp_APP(session, subtype, name, data, length);
    return;
  }
  mblk_t* packet = allocb(kv::media::kRtcpAppHeader.size, 0);
  if (packet == nullptr) return;
  const std::size_t written = kv::media::rtcp_app_write(
      {packet->b_wptr, kv::media::kRtcpAppHeader.size}, subtype, rtp_session_get_send_ssrc(session),
      std::string_view(name, strnlen(name, 4)), {});
  if (written == 0) {
    freemsg(packet);
    return;
  }
  packet->b_wptr += written;
  rtp_session_rtcp_sendm_raw(session, packet);
}

int rtp_recv_payload(RtpSession* session, std::uint8_t** buffer, int /*length_ignored*/,
                     std::uint32_t timestamp, int* more) {
  if (more != nullptr) *more = 0;
  if (buffer != nullptr) *buffer = nullptr;
  std::vector<std::uint8_t> payload;
  if (session == nullptr || buffer == nullptr) return 0;
  {
    const auto guard = lock_session(session);
    if (!take_payload(session, timestamp, payload) || payload.empty()) return 0;
  }
  *buffer = static_cast<std::uint8_t*>(KV_MALLOC(payload.size()));
  if (*buffer == nullptr) return 0;
  std::memcpy(*buffer, payload.data(), payload.size());
  return static_cast<int>(payload.size());
}

namespace kv::media {

void rtp_library_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ortp_init();
    ortp_scheduler_init();
    ortp_set_log_handler(library_log);
    ortp_set_log_level_mask(ORTP_LOG_DOMAIN, 15);
  });
}

int rtp_session_sip_index(const RtpSession* session) {
  const RtpChannel* channel = RtpChannel::of(session);
  return channel != nullptr ? channel->sip_index() : -1;
}

RtpChannel* RtpChannel::of(const RtpSession* session) {
  return session != nullptr ? static_cast<RtpChannel*>(rtp_session_get_data(session)) : nullptr;
}

std::unique_ptr<RtpChannel> RtpChannel::open(const RtpEndpoints& endpoints) {
  rtp_library_init();
  std::unique_ptr<RtpChannel> channel(new RtpChannel());
  channel->session_ = rtp_session_new(RTP_SESSION_SENDRECV);
  channel->profile_ = rtp_profile_new("kv-amr");
  channel->events_ = ortp_ev_queue_new();
  if (channel->session_ == nullptr || channel->profile_ == nullptr || channel->events_ == nullptr) {
    return nullptr;
  }
  RtpSession* s = channel->session_;
  channel->sip_index_ = endpoints.sip_index;
  rtp_session_set_data(s, channel.get());
  // The media thread reads every waiting packet on each pass; pacing receives by the
  // scheduler's clock would fall behind the stream.
  rtp_session_set_scheduling_mode(s, 0);
  rtp_session_set_blocking_mode(s, 0);
  const int rtcp_port = endpoints.local_port < 0 ? -1 : endpoints.local_port + 1;
  if (rtp_session_set_local_addr(s, endpoints.local_ip.c_str(), endpoints.local_port, rtcp_port) !=
      0) {
    KV_TRACE("RtpChannel::open: cannot bind %s:%d", endpoints.local_ip.c_str(),
             endpoints.local_port);
    return nullptr;
  }
  if (rtp_session_set_remote_addr_and_port(s, endpoints.remote_ip.c_str(), endpoints.remote_port,
                                           endpoints.remote_port + 1) != 0) {
    KV_TRACE("RtpChannel::open: cannot send to %s:%d", endpoints.remote_ip.c_str(),
             endpoints.remote_port);
    return nullptr;
  }
  rtp_profile_set_payload(channel->profile_, endpoints.payload_type, &payload_type_amr);
  rtp_session_set_profile(s, channel->profile_);
  rtp_session_set_payload_type(s, endpoints.payload_type);
  rtp_session_enable_adaptive_jitter_compensation(s, FALSE);
  rtp_session_enable_jitter_buffer(s, FALSE);
  rtp_session_set_recv_buf_size(s, 512);
  rtp_session_set_ssrc(s, endpoints.ssrc);
  // A new speaker in a room arrives with a new SSRC: take it from its first packet.
  rtp_session_set_ssrc_changed_threshold(s, 0);
  // No SR, RR, SDES or BYE: without an upload bandwidth no report is ever scheduled,
  // while APP packets still go out.
  rtp_session_set_target_upload_bandwidth(s, 0);
  // The library's report timer follows the time seam like every other timer.
  const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(
      kv::clock::scaled(std::chrono::milliseconds(RTCP_DEFAULT_REPORT_INTERVAL)));
  rtp_session_set_rtcp_report_interval(s, std::max(1, static_cast<int>(interval.count())));
  rtp_session_register_event_queue(s, channel->events_);
  channel->remote_ip_ = endpoints.remote_ip;
  channel->remote_port_ = endpoints.remote_port;
  return channel;
}

RtpChannel::~RtpChannel() {
  if (session_ != nullptr && events_ != nullptr)
    rtp_session_unregister_event_queue(session_, events_);
  if (events_ != nullptr) ortp_ev_queue_destroy(events_);
  if (session_ != nullptr) rtp_session_destroy(session_);
  if (profile_ != nullptr) rtp_profile_destroy(profile_);
}

int RtpChannel::local_rtp_port() const {
  const std::lock_guard guard(lock_);
  return rtp_session_get_local_port(session_);
}

int RtpChannel::local_rtcp_port() const {
  const std::lock_guard guard(lock_);
  return rtp_session_get_local_rtcp_port(session_);
}

int RtpChannel::rtp_socket() const {
  const std::lock_guard guard(lock_);
  return rtp_session_get_rtp_socket(session_);
}

int RtpChannel::rtcp_socket() const {
  const std::lock_guard guard(lock_);
  return rtp_session_get_rtcp_socket(session_);
}

bool RtpChannel::recv_one(std::uint32_t timestamp, std::vector<std::uint8_t>& payload) {
  const std::lock_guard guard(lock_);
  return take_payload(session_, timestamp, payload);
}

std::vector<std::vector<std::uint8_t>> RtpChannel::take_app_datagrams() {
  std::vector<std::vector<std::uint8_t>> apps;
  std::vector<std::uint8_t> datagram;
  const std::lock_guard guard(lock_);
  while (OrtpEvent* event = ortp_ev_queue_get(events_)) {
    if (ortp_event_get_type(event) == ORTP_EVENT_RTCP_PACKET_RECEIVED) {
      datagram.clear();
      for (const mblk_t* m = ortp_event_get_data(event)->packet; m != nullptr; m = m->b_cont) {
        datagram.insert(datagram.end(), m->b_rptr, m->b_wptr);
      }
      // An APP behind other sub-packets is handed on from its own header.
      if (const auto app = rtcp_find_app(datagram)) {
        apps.emplace_back(datagram.begin() + static_cast<std::ptrdiff_t>(*app), datagram.end());
      }
    }
    ortp_event_destroy(event);
  }
  return apps;
}

void rtcp_deliver_app(RtpSession* session, const std::vector<std::uint8_t>& datagram) {
  const rtcp_app_hook_fn hook = g_app_hook.load();
  if (hook != nullptr && !datagram.empty())
    hook(session, datagram.data(), static_cast<int>(datagram.size()));
}

void RtpChannel::send_raw_rtp(std::span<const std::uint8_t> bytes) const {
  const std::lock_guard guard(lock_);
  send_raw(rtp_session_get_rtp_socket(session_), remote_ip_, remote_port_, bytes);
}

void RtpChannel::send_raw_rtcp(std::span<const std::uint8_t> bytes) const {
  const std::lock_guard guard(lock_);
  send_raw(rtp_session_get_rtcp_socket(session_), remote_ip_, remote_port_ + 1, bytes);
}

}  // namespace kv::media
