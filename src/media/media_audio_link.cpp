#include "media/media_audio_link.h"

#include "media/audio/audio_manager.h"
#include "media/audio/audio_media_link.h"
#include "media/media_amr_io.h"
#include "media/media_control.h"
#include "media/media_session_table.h"

namespace {

const media_audio_ops kAudioMachine = {
    audio_manager_start,
    audio_manager_stop,
    audio_manager_player_stop,
    audio_manager_recorder_stop,
    audio_manager_player_start,
    audio_manager_recorder_start,
    audio_manager_player_timeout_reset,
    audio_manager_recorder_timeout_reset,
    audio_manager_set_talk_release_cb,
    audio_manager_set_listen_release_cb,
};

const audio_media_ops kMediaLayer = {
    RecvQueue_Get, RecvQueue_IsEmpty,  RecvQueue_Empty,
    rtp_amr_send,  rtp_amr_set_marker, media_send_request,
};

}  // namespace

void media_link_audio() {
  media_set_audio_ops(&kAudioMachine);
  audio_set_media_ops(&kMediaLayer);
}
