// AMR speech in and out of the sessions: the packing of captured frames into payloads
// sent on the talk slot's session, the unpacking of received payloads into the receive
// queue the players read, and the send and receive modes.
#pragma once

#include <cstdint>
#include <vector>

int rtp_amr_send(const std::uint8_t* frame, int length, int flush);
// The next packet sent carries this marker; 1 also starts a new packet (a new burst).
void rtp_amr_set_marker(int flag);
int RecvQueue_Get(std::uint8_t** buffer);
int RecvQueue_IsEmpty();
void RecvQueue_Empty();
void RecvQueue_Clear();
int RecvQueue_GetPopCount();
void media_AMR_modeset_check(const std::uint8_t* frame);
void media_AMR_modeset_set(int mode);
int media_AMR_send_mode();
int media_AMR_recv_mode();

namespace kv::media {

// The RTP timestamp step of one packet, four 20 ms frames at 8 kHz.
inline constexpr std::uint32_t kTimestampStep = 1600;

struct Received {
  int mode;  // the receive mode as this payload's CMR byte left it
  std::vector<std::uint8_t> payload;
};

// Unpacks one received payload into one queue node of its storage frames, keyed by the
// session index; a payload that does not unpack is dropped.
void rtp_amr_recv(int key, const Received& received);
// The receive queue lives while the media thread runs.
void recv_queue_open();
void recv_queue_close();

}  // namespace kv::media
