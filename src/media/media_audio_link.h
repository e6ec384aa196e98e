// Joins the media layer and the audio state machine below it: each side calls the other
// only through the table the other registers, and this fills both.
//
// Engine start: `media_link_audio` before `media_init`, which registers floor control's
// release callbacks through the table filled here.
// Engine stop, in this order: `media_channel_join_all` (no connect thread opens a
// session any more), `media_exit` (the media thread, which posts to the audio machine,
// ends), `audio_manager_shutdown` (the audio thread, which calls the action callback
// that opens and closes the devices, ends), `audio_player_wm_join` and
// `audio_recorder_wavein_stop` (the devices the action callback left open close and
// their threads end).
#pragma once

// Registers the audio machine's functions with the media layer (`media_set_audio_ops`)
// and the media layer's receive queue, send path and talk request with the audio side
// (`audio_set_media_ops`).
void media_link_audio();
