// The media engine's life cycle: the RTP session table (five entries, one per active PoC
// session), the media thread that serves them, the AMR send and receive paths, NAT
// keep-alives and the one media timer that floor control uses. Each part has its own
// header; this one starts and stops them together.
#pragma once

#include "media/media_amr_io.h"
#include "media/media_events.h"
#include "media/media_session_table.h"
#include "media/media_thread.h"
#include "media/media_timer.h"

// Registers floor control (the APP hook, the floor ops) and, through the audio table set
// before it, the audio machine's release callbacks.
void media_init(const char* own_id);
// Stops the media thread and joins it. Channel requests of the media center sit above
// the engine and are ended first (`media_channel_join_all`).
void media_exit();
// From one of the media thread's own handlers while the thread ends after the last stop,
// the thread runs on for the new session instead of being joined.
int rtp_media_start(int sip_index, const media_param_t* param);
int rtp_media_stop(int sip_index);
