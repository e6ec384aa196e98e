// The audio state machine: idle, playing received speech or recording own speech, one at
// a time, on its own thread. Floor control and the media layer post the next action;
// the thread acts on it at once, tells the layer above through the action callback what
// to start or stop, waits for that layer's confirmation, and counts 35 ms ticks for the
// player and recorder time-outs and the repeated talk request.
#pragma once

enum audio_action : int {
  AUDIO_ACTION_NONE = 0,
  AUDIO_ACTION_PLAYER_START = 1,
  AUDIO_ACTION_PLAYER_STOP = 2,
  AUDIO_ACTION_RECORDER_START = 3,
  AUDIO_ACTION_RECORDER_STOP = 4,
  AUDIO_ACTION_MANAGER_STOP = 5,
};

enum audio_state : int {
  AUDIO_STATE_IDLE = 0,
  AUDIO_STATE_PLAYING = 1,
  AUDIO_STATE_RECORDING = 2,
};

// action: code 1 to 4 and its argument (for code 2: 1 when recording starts next).
using audio_action_fn = void (*)(int code, int argument);
using audio_exception_fn = void (*)();
// isTimeout: 1 when the time-out ended playback or recording.
using audio_release_fn = void (*)(int is_timeout);

struct audio_manager_callbacks {
  audio_action_fn action;
  audio_exception_fn exception;
  audio_release_fn talk_release;
  audio_release_fn listen_release;
};

void audio_manager_set_action_cb(audio_action_fn fn);
void audio_manager_set_exception_cb(audio_exception_fn fn);
void audio_manager_set_talk_release_cb(audio_release_fn fn);
void audio_manager_set_listen_release_cb(audio_release_fn fn);
audio_manager_callbacks audio_manager_get_callbacks();

// Idle, no action, and the thread started; a thread still ending is joined first.
void audio_manager_start();
// Action 5 (no later post replaces it) and the stop flag; the thread ends once idle.
void audio_manager_stop();
// audio_manager_stop, then joins the thread (engine stop; not from the audio thread).
void audio_manager_shutdown();
void audio_manager_player_start();
void audio_manager_player_stop();
void audio_manager_recorder_start();
void audio_manager_recorder_stop();
void audio_manager_player_timeout_reset();
void audio_manager_recorder_timeout_reset();
void audio_manager_set_complete();
void audio_manager_clear_complete();
int audio_manager_get_state();
