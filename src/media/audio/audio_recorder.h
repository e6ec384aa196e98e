// Capture: the wave-in recorder (twelve 320-byte buffers, each full frame encoded in
// AMR mode 7 and sent, a run's first frame marking its packet), the push call through
// which a user interface sends PCM itself, and the notifications of recorder start and
// stop to the layer above.
#pragma once

#include <cstdint>

// action (3, 0) and (4, 0) of the audio state machine's callbacks.
void audio_recorder_start();
void audio_recorder_stop();

// Opens the first capture device that takes the format and starts capture; nothing
// while capture runs. With no device the capture thread ends and recorder stop is posted.
void audio_recorder_wavein_start();
// Stops and closes the device and joins the capture thread; nothing when none runs or a
// stop is under way.
void audio_recorder_wavein_stop();
int audio_recorder_wavein_is_running();

// Export service_audio_recorder_data: encodes the first 160 samples in AMR mode 1 and
// sends the frame; under one frame (320 bytes) nothing is sent. Returns 0.
int audio_recorder_data(const std::int16_t* pcm, int length);
