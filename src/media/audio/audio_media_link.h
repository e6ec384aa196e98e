// What the audio side needs of the media layer above it: the receive queue the players
// drain, the send path the recorders feed, and the repeated talk request. The media
// layer's owner registers its functions here, so the audio side links below it.
#pragma once

#include <cstdint>

struct audio_media_ops {
  // RecvQueue_Get: the byte count and a heap copy of one packet's storage frames,
  // released with free(); 0 when none.
  int (*recv_get)(std::uint8_t** buffer);
  int (*recv_is_empty)();                                             // RecvQueue_IsEmpty
  void (*recv_empty)();                                               // RecvQueue_Empty
  int (*amr_send)(const std::uint8_t* frame, int length, int flush);  // rtp_amr_send
  void (*amr_set_marker)(int flag);                                   // rtp_amr_set_marker
  int (*send_request)(int sip_index);                                 // media_send_request
};

// Copies the table; NULL clears it. A missing function finds the queue empty and sends
// nothing.
void audio_set_media_ops(const audio_media_ops* ops);

namespace kv::audio {

int media_recv_get(std::uint8_t** buffer);
bool media_recv_is_empty();
void media_recv_empty();
int media_amr_send(const std::uint8_t* frame, int length, int flush);
void media_amr_set_marker(int flag);
int media_send_request(int sip_index);

}  // namespace kv::audio
