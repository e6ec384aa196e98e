// Entering a chat channel: ask the media dispatch server which media server serves the
// channel, record it as the current room, and open the channel's RTP session.
#pragma once

#include "media/media_events.h"

// Copies the record, sets its session index to `sip_index` and runs the dispatch
// exchange on a thread of its own. Returns 0 at once.
int media_channel_connect(int sip_index, const media_param_t* param);
// Cancels the session's running exchanges (no session opens, no event is raised);
// with none running, stops the session's RTP session.
void media_channel_disconnect(int sip_index);
// Waits for every connect thread to end. The engine stop calls it before `media_exit`:
// the center sits above the engine, which never calls back into it.
void media_channel_join_all();
