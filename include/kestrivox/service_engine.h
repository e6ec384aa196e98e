/* The engine's life cycle, its settings and login. The order of use: fill the settings
 * through servicePocSetting, set the event callback, serviceEngineDmStart,
 * serviceEngineStart, service_login; at the end service_logout, serviceEngineStop,
 * serviceEngineDmStop. Life-cycle calls made inside the event callback run after it
 * returns, in order, on the engine's own worker. */
#ifndef KESTRIVOX_SERVICE_ENGINE_H
#define KESTRIVOX_SERVICE_ENGINE_H

#include <stdint.h>

#include "kestrivox/export.h"

KV_BEGIN_DECLS

/* The settings the user interface writes before anything starts. Every text is
 * NUL-terminated within its field; the engine reads no further than the field. */
typedef struct t_ui_poc_setting {
  char user_id[32];
  char user_name[32];
  char user_pwd[32];
  char local_ip[32];
  char sip_server_ip[32];
  char sip_server_domain[32];
  int32_t sip_server_port;
  char xdm_server_ip[32];
  int32_t xdm_server_port;
  char apn[16];
  uint8_t setting_am;
  uint8_t setting_isb;
  char xdm_center_server_ip[34];
  int32_t xdm_center_port;
} t_ui_poc_setting;

/* The one settings record, zero at load. */
KV_API t_ui_poc_setting* servicePocSetting(void);

/* Starts the data-management service once, with the centre's host (at most 33
 * characters) and port (1 to 65535); anything else starts nothing. */
KV_API void serviceEngineDmStart(const char* host, int32_t port);
KV_API void serviceEngineDmStop(void);
KV_API int serviceDmState(void);

/* Starts the SIP stack, the media layer and the AMR codec once. A SIP stack that
 * refused to start still counts as started: serviceStatusCheck tells. */
KV_API void serviceEngineStart(void);
KV_API void serviceEngineStop(void);
KV_API int serviceEngineState(void);
/* 1 while the SIP stack runs, else 0. */
KV_API int serviceStatusCheck(void);

KV_API int serviceEngineSetApn(const char* apn);
KV_API void serviceEngineTimerTriger(void);
KV_API int service_audio_set_mute(int mute);
/* The text goes to the trace as it is, never as a format. */
KV_API void serviceMmiTrace(const char* file, const char* text, int line);
KV_API void serviceRegisterEvent(void);
KV_API void serviceRegisterDmEvent(void);

/* Registers at once when the server configuration is known, else asks the
 * data-management centre for it first (0 when no account is held: nothing is sent). */
KV_API int service_login(void);
KV_API int service_logout(void);
/* 0; the PoC settings take effect at the next engine start. */
KV_API int service_update_setting(void);
/* The calling thread's copy of the SMS-centre text, valid until that thread reads the
 * server configuration again (the next call here or service_login); not released. */
KV_API const char* service_sms_center(void);

/* Sessions: index 0 the one-to-one call, 1 the chat room. The code getters hand back
 * the calling thread's own copy, valid until that thread calls the same getter again. */
KV_API const char* service_get_sessionCode_1to1(const char* peer_id);
KV_API const char* service_get_sessionCode_by_sessionId(int index);
KV_API void service_set_sessionCode_by_sessionId(int index, const char* code);
KV_API int service_get_sessionId_by_sessionCode(const char* code);
KV_API int service_get_sessionType(int index);
KV_API void printSessionCodeList(void);
/* Joins the room (at most 11 characters) as session 1; 0, the result follows as
 * EVENT_MEDIA_STATE_CONNECT. -1 without a room or an out-parameter. */
KV_API int service_session_enter_chat(int* index, const char* room_id);
KV_API int service_session_exit_chat(int index);
KV_API int service_session_leave_call(int index);
/* Calls the peer (an id of at most 31 characters) as the one-to-one session, whose index
 * the SIP layer writes; 0 when it took the call, else -1. The progress follows as events. */
KV_API int service_session_call_1to1(int* index, const char* peer_id);
KV_API int service_session_accept_call(int index);
KV_API int service_session_reject_call(int index);

/* Talk and audio. The player side reads *length as the buffer's capacity and returns
 * the PCM bytes written there; the recorder side sends one frame of at least 320 bytes. */
KV_API int service_media_talk_request(int index);
KV_API int service_media_talk_release(int index);
KV_API void service_audio_action_complete(void);
KV_API int service_audio_player_data(unsigned char* pcm, int* length);
KV_API int service_audio_recorder_data(const short* pcm, int length);
/* -1 for a kind other than 1, 2, 4, 5, 8 and 9: nothing is sent. */
KV_API int service_message_send_chatroom(int index, int kind, const char* text);
/* Room-manager commands to the room's media server: "101" insert, "102" grab, "103"
 * kick, "104" shut-up, pointing the floor at a member, and "106" for the room's list.
 * Each answers the media layer's result (0 where it gives none); nothing is sent
 * for an index without a room. del_rwl sends one packet per id, none for count 0. */
KV_API int service_chat_rooms_manager_insert(int index);
KV_API int service_chat_rooms_manager_grab(int index);
KV_API int service_chat_rooms_manager_kick(int index, const char* id, const char* name);
KV_API int service_chat_rooms_manager_shutup(int index, const char* id, const char* name);
KV_API int service_chat_rooms_manager_point(int index, const char* id, const char* name);
KV_API int service_chat_clean_rwl(int index);
KV_API void service_chat_del_rwl(int index, const char** ids, int count);

/* One-to-one messages. Kinds 1 (text), 4 (action) and 5 (picture) are sent; another
 * kind gives -1 and sends nothing, as do a missing peer id or text. *message_id then
 * points at the message's Call-ID, the calling thread's own copy, valid until that
 * thread sends again; the answer comes as EVENT_MESSAGE_SENT with that text. */
KV_API int service_message_send_1to1(int kind, const char** message_id, const char* session_code,
                                     const char* peer_id, const char* text);
/* A personal alert; no message id comes back, *message_id is left as it was. */
KV_API int service_message_ipa(const char** message_id, const char* session_code,
                               const char* peer_id, const char* text);

KV_END_DECLS

#endif /* KESTRIVOX_SERVICE_ENGINE_H */
