// The system's RTP layer over the installed oRTP, changed only from outside through its
// public interface: APP packets handed to a hook, no periodic RTCP reports, a marker-bit
// send, a single-payload receive, the session index carried by the channel the session's
// user data points at, and a hook told the mode each received payload's CMR byte asks for.
#pragma once

#include <ortp/ortp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

// Called with the session and the received RTCP datagram from its APP sub-packet on; the
// bytes are valid for the call only (the layer releases the datagram afterwards).
using rtcp_app_hook_fn = void (*)(RtpSession* session, const std::uint8_t* datagram, int length);
// Called with the mode 0 to 7 a received payload's CMR byte asks for.
using rtp_cmr_hook_fn = void (*)(int mode);

void rtcp_set_app_hook(rtcp_app_hook_fn hook);
void rtp_set_cmr_hook(rtp_cmr_hook_fn hook);

// Sends one RTP packet whose M bit equals `marker`; the library's send result.
int rtp_send_with_marker(RtpSession* session, const std::uint8_t* payload, int length,
                         std::uint32_t timestamp, int marker);
// Sends one RTCP APP packet: the library's APP sender for packets with data; those
// without data are built here, as the library's sender loses their buffers.
void rtp_send_app(RtpSession* session, std::uint8_t subtype, const char* name,
                  const std::uint8_t* data, int length);
// Takes one received packet: its payload length with *buffer a heap copy the caller
// frees, or 0 when no packet (or an empty one) was waiting. *more is always 0.
int rtp_recv_payload(RtpSession* session, std::uint8_t** buffer, int length_ignored,
                     std::uint32_t timestamp, int* more);

namespace kv::media {

// Hands one datagram from take_app_datagrams() to the APP receive hook.
void rtcp_deliver_app(RtpSession* session, const std::vector<std::uint8_t>& datagram);

// Initialises oRTP and its scheduler once per process (the library cannot start again
// after it ends), so the engine may start and stop many times.
void rtp_library_init();

// The session index of the PoC session that owns an RTP session (-1 when none).
int rtp_session_sip_index(const RtpSession* session);

struct RtpEndpoints {
  std::string local_ip;
  int local_port = -1;  // RTCP on the next port; -1 lets the library choose each
  std::string remote_ip;
  int remote_port = 0;
  int payload_type = 0;
  int sip_index = -1;
  std::uint32_t ssrc = 0;
};

// One send-and-receive session with its profile and event queue. oRTP sessions are not
// thread-safe: every use of the session (receive, RTP and APP sends, the event queue,
// its sockets) goes under the channel's lock. The APP hook is called after that lock is
// let go; the receive-mode hook runs under it and must only store the mode. The lock
// guards use, not lifetime: the media thread destroys channels under the table lock, so
// a session pointer is valid only on the media thread or while the table lock is held.
// The session's user data points back at its channel. oRTP also counts every session's
// packets into statistics it shares across sessions without a lock, from whichever thread
// sends or receives; nothing in the engine reads them.
class RtpChannel {
 public:
  static std::unique_ptr<RtpChannel> open(const RtpEndpoints& endpoints);
  ~RtpChannel();
  RtpChannel(const RtpChannel&) = delete;
  RtpChannel& operator=(const RtpChannel&) = delete;

  RtpSession* session() const { return session_; }
  int sip_index() const { return sip_index_; }
  // The channel that owns `session`; nullptr for a session no channel made.
  static RtpChannel* of(const RtpSession* session);
  // The channel's lock, which every use of the session holds.
  std::mutex& lock() const { return lock_; }
  int local_rtp_port() const;
  int local_rtcp_port() const;
  // The RTP and RTCP sockets, which the media thread waits on.
  int rtp_socket() const;
  int rtcp_socket() const;
  // Takes one waiting packet into `payload` (runs the CMR check); false when none waited.
  bool recv_one(std::uint32_t timestamp, std::vector<std::uint8_t>& payload);
  // Takes every received RTCP datagram that holds an APP packet, cut to begin at it; the
  // caller hands them to the hook after this returns, so a hook may send on the session.
  std::vector<std::vector<std::uint8_t>> take_app_datagrams();
  // Raw datagrams to the remote RTP or RTCP port (keep-alives); errors are ignored.
  void send_raw_rtp(std::span<const std::uint8_t> bytes) const;
  void send_raw_rtcp(std::span<const std::uint8_t> bytes) const;

 private:
  RtpChannel() = default;
  mutable std::mutex lock_;
  int sip_index_ = -1;
  RtpSession* session_ = nullptr;
  RtpProfile* profile_ = nullptr;
  OrtpEvQueue* events_ = nullptr;
  std::string remote_ip_;
  int remote_port_ = 0;
};

}  // namespace kv::media
