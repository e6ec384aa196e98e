// The wave-out player: a thread that takes received packets from the receive queue,
// decodes them and plays them through two 3200-byte buffers on the wave-out device.
#pragma once

#include <cstdint>

// Starts the player thread unless one runs; one still closing is let finish first.
void audio_player_wm_start();
// Asks the thread to end: it closes the device once the queued audio has played (or
// after at most its length, dropping what is left).
void audio_player_wm_stop();
// audio_player_wm_stop, then joins the thread.
void audio_player_wm_join();
// Muted, packets are taken and decoded at the pace of their audio, and none is played.
int audio_player_wm_set_mute(int mute);
int audio_player_wm_is_running();

// The volume helpers act on the open device; -1 when none is open.
int audio_player_wm_volume_save();
int audio_player_wm_volume_zero();
int audio_player_wm_volume_restore();
std::uint32_t audio_player_wm_saved_volume();
