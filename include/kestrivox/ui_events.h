/* User-interface events: the codes, what their two parameters carry, and the one
 * callback that receives them. Every event leaves the engine as
 * (event code, wParam, lParam) on the thread that produced it. */
#ifndef KESTRIVOX_UI_EVENTS_H
#define KESTRIVOX_UI_EVENTS_H

#include <stdint.h>

#include "kestrivox/export.h"

/* The event table, one row per code: E(code, name, wParam, lParam, release).
 * wParam: ZERO always 0; OK_FAIL 0 success, -1 failure; RESULT a result value whose
 *   meaning the raising handler gives (0 or a value such as a subscription on success;
 *   server statuses passed through, -1 or a small code on failure; 1 for a SIP exception);
 *   INDEX a session index (0 one-to-one, 1 chat room); COUNT a number of entries;
 *   ARG the argument of an audio action.
 * lParam: NONE 0; INT a plain integer; TEXT an owned text released with
 *   ui_util_free; REC a record released with release(record); REC_1 one record
 *   released with release(record, 1); REC_W an array released with
 *   release(array, wParam). A record or text event may carry 0 on failure.
 * 0x722 and 0x736 are not used. */
#define KV_UI_EVENTS(E)                                                                       \
  E(0x720, EVENT_LOGIN_RESULT, RESULT, NONE, 0)                                               \
  E(0x721, EVENT_LOGOUT_RESULT, OK_FAIL, NONE, 0)                                             \
  E(0x723, EVENT_SESSION_CALL_PROCEEDING, INDEX, NONE, 0)                                     \
  E(0x724, EVENT_SESSION_CALL_ESTABLISHED, INDEX, NONE, 0)                                    \
  E(0x725, EVENT_SESSION_ACCEPTED, INDEX, NONE, 0)                                            \
  E(0x726, EVENT_SESSION_INCOMING_CALL, INDEX, REC_1, service_free_user)                      \
  E(0x727, EVENT_SESSION_RELEASED, INDEX, INT, 0)                                             \
  E(0x728, EVENT_MESSAGE_IPA_RECEIVED, ZERO, REC, service_free_param_message)                 \
  E(0x729, EVENT_MESSAGE_RECEIVED, ZERO, REC, service_free_param_message)                     \
  E(0x72A, EVENT_MESSAGE_SENT, OK_FAIL, REC, service_free_param_message)                      \
  E(0x72B, EVENT_USERINFO_REGISTER, OK_FAIL, REC_1, service_free_user)                        \
  E(0x72C, EVENT_USERINFO_UNREGISTER, OK_FAIL, NONE, 0)                                       \
  E(0x72D, EVENT_USERINFO_GET, OK_FAIL, REC_1, service_free_user)                             \
  E(0x72E, EVENT_USERINFO_UPDATE, OK_FAIL, REC_1, service_free_user)                          \
  E(0x72F, EVENT_USERINFO_GET_VEXOID, RESULT, TEXT, 0)                                        \
  E(0x730, EVENT_CONTACT_GET, OK_FAIL, REC, service_free_param_info)                          \
  E(0x731, EVENT_CONTACT_INFO, OK_FAIL, REC, service_free_param_info)                         \
  E(0x732, EVENT_RELATION_INVITE, ZERO, REC, service_free_param_message)                      \
  E(0x733, EVENT_RELATION_ANSWER, ZERO, REC, service_free_param_message)                      \
  E(0x734, EVENT_CONTACT_DELETE, OK_FAIL, TEXT, 0)                                            \
  E(0x735, EVENT_CONTACT_SEARCH, OK_FAIL, REC, service_free_param_info)                       \
  E(0x737, EVENT_CONTACT_NOTIFY_TO_SYNC, ZERO, NONE, 0)                                       \
  E(0x738, EVENT_MEDIA_STATE_IDLE, INDEX, TEXT, 0)                                            \
  E(0x739, EVENT_MEDIA_STATE_GRANTED, INDEX, NONE, 0)                                         \
  E(0x73A, EVENT_MEDIA_STATE_LISTEN, INDEX, REC, service_free_user_mark)                      \
  E(0x73B, EVENT_MEDIA_STATE_IN_QUEUE, INDEX, REC, service_free_param_userList)               \
  E(0x73C, EVENT_AUDIO_EXCEPTION, ZERO, NONE, 0)                                              \
  E(0x73D, EVENT_AUDIO_PLAYER_START, ARG, NONE, 0)                                            \
  E(0x73E, EVENT_AUDIO_PLAYER_STOP, ARG, NONE, 0)                                             \
  E(0x73F, EVENT_AUDIO_RECORDER_START, ARG, NONE, 0)                                          \
  E(0x740, EVENT_AUDIO_RECORDER_STOP, ARG, NONE, 0)                                           \
  E(0x741, EVENT_VERSION_CHECK, OK_FAIL, REC, service_free_version)                           \
  E(0x742, EVENT_SIP_EXCEPTION, RESULT, NONE, 0)                                              \
  E(0x743, EVENT_CHATROOMS_TREE_GET, OK_FAIL, REC, service_free_chatroom_tree)                \
  E(0x744, EVENT_CHATROOMS_STATE_MULTI, OK_FAIL, REC, service_free_chat_info_multi)           \
  E(0x745, EVENT_CHATROOMS_STATE_ONE, OK_FAIL, REC, service_free_chat_info_one)               \
  E(0x746, EVENT_MEDIA_CHAT_ADDUSER, INDEX, REC, service_free_user_mark)                      \
  E(0x747, EVENT_MEDIA_CHAT_DELUSER, INDEX, REC, service_free_user_mark)                      \
  E(0x748, EVENT_MEDIA_STATE_CONNECT, OK_FAIL, INT, 0)                                        \
  E(0x749, EVENT_MEDIA_STATE_DISCONNECT, ZERO, INT, 0)                                        \
  E(0x74A, EVENT_MEDIA_CHAT_SHORTAGE, INDEX, NONE, 0)                                         \
  E(0x74B, EVENT_MEDIA_INQUEUE_REPLY, OK_FAIL, INT, 0)                                        \
  E(0x74C, EVENT_MEDIA_OUTQUEUE_REPLY, ZERO, INT, 0)                                          \
  E(0x74D, EVENT_SERVER_CFG_GET, ZERO, REC, service_free_server_cfg)                          \
  E(0x74E, EVENT_CHATROOMS_MESSAGE, INDEX, REC, service_free_chatroom_msg)                    \
  E(0x74F, EVENT_CHATROOMS_KICK_USER, INDEX, REC, service_free_user_mark)                     \
  E(0x750, EVENT_CHATROOMS_FORBIDDEN, INDEX, NONE, 0)                                         \
  E(0x751, EVENT_CHATROOMS_MEMBER_GET, ZERO, REC, service_free_chatroom_member_info)          \
  E(0x752, EVENT_NOTICE_GET, OK_FAIL, REC, service_free_notice)                               \
  E(0x753, EVENT_USER_INTEGRAL, OK_FAIL, REC, service_free_user_integral)                     \
  E(0x754, EVENT_IMAGE_DOWNLOAD, OK_FAIL, REC, service_free_image)                            \
  E(0x755, EVENT_IMAGE_UPLOAD, OK_FAIL, REC, service_free_url)                                \
  E(0x756, EVENT_CONTACT_SYNCED, ZERO, REC, service_free_param_info)                          \
  E(0x757, EVENT_USERINFO_REGISTER_BY_PHONE, RESULT, TEXT, 0)                                 \
  E(0x758, EVENT_USERINFO_GETBACK_ACCOUNT, RESULT, REC, service_free_param_vexoids)           \
  E(0x759, EVENT_USERINFO_GENERATE_TEMPCODE, OK_FAIL, NONE, 0)                                \
  E(0x75A, EVENT_USERINFO_ACCOUNT_CHECK, OK_FAIL, REC, service_free_param_vexoid)             \
  E(0x75B, EVENT_USERINFO_SET_PASSWORD, OK_FAIL, NONE, 0)                                     \
  E(0x75C, EVENT_CHATROOM_SEARCH, OK_FAIL, REC, service_free_chatroom_list)                   \
  E(0x75D, EVENT_CHATROOM_SUBSCRIPT, RESULT, TEXT, 0)                                         \
  E(0x75E, EVENT_CHATROOM_APPLY, RESULT, TEXT, 0)                                             \
  E(0x75F, EVENT_CHATROOM_CONFRIM, OK_FAIL, TEXT, 0)                                          \
  E(0x760, EVENT_CHATROOM_EXIT, OK_FAIL, TEXT, 0)                                             \
  E(0x761, EVENT_CHATROOM_MODIFY, OK_FAIL, TEXT, 0)                                           \
  E(0x762, EVENT_CHATROOMS_RECOMMEND_GET, OK_FAIL, REC, service_free_chatroom_list)           \
  E(0x763, EVENT_CHATROOMS_RECOMMEND_ALLOW, OK_FAIL, INT, 0)                                  \
  E(0x764, EVENT_CHATROOM_THREAD_GET, OK_FAIL, REC, service_free_chatroom_threads)            \
  E(0x765, EVENT_CHATROOM_THREAD_PUT, OK_FAIL, TEXT, 0)                                       \
  E(0x766, EVENT_CHATROOMS_SHUTUP, INDEX, REC, service_free_user_mark)                        \
  E(0x767, EVENT_CHATROOM_PRIVATE_CREATE, RESULT, REC, service_free_chatroom_member_info)     \
  E(0x768, EVENT_CHATROOM_PRIVATE_UPDATE, RESULT, REC, service_free_chatroom_member_info)     \
  E(0x769, EVENT_CHATROOM_PRIVATE_MEMBER_ADD, RESULT, REC, service_free_chatroom_member_info) \
  E(0x76A, EVENT_CHATROOM_PRIVATE_MEMBER_DEL, RESULT, REC, service_free_chatroom_member_info) \
  E(0x76B, EVENT_CHATROOM_PRIVATE_SETTING, OK_FAIL, REC, service_free_chatroom_member_info)   \
  E(0x76C, EVENT_USERINFO_BIND_PHONE_TEMPCODE, OK_FAIL, NONE, 0)                              \
  E(0x76D, EVENT_USERINFO_UPDATE_PHONENUM, OK_FAIL, NONE, 0)                                  \
  E(0x76E, EVENT_CONTACT_REMARK, OK_FAIL, REC, service_free_remark)                           \
  E(0x76F, EVENT_USERINFO_TAGS_HOBBY, OK_FAIL, REC, service_free_tags)                        \
  E(0x770, EVENT_USERINFO_TAGS_TRADE, OK_FAIL, REC, service_free_tags)                        \
  E(0x771, EVENT_USERINFO_TAGS_UNIVERSITY, OK_FAIL, REC, service_free_tags)                   \
  E(0x772, EVENT_SYSTEM_NOTICE_CHATROOM_BLACK, ZERO, REC, service_free_param_message)         \
  E(0x773, EVENT_CHATROOMS_GIFT, OK_FAIL, REC, service_free_chat_info_one)                    \
  E(0x774, EVENT_GIFT_SEND, RESULT, REC, service_free_gifts)                                  \
  E(0x775, EVENT_GIFT_SEND_TRY, RESULT, REC, service_free_gifts)                              \
  E(0x776, EVENT_GIFT_LIST_TOP_USER, RESULT, REC, service_free_gifts)                         \
  E(0x777, EVENT_GIFT_LIST_COUNT, RESULT, REC, service_free_gifts)                            \
  E(0x778, EVENT_GIFT_LIST_RECORD_RECV, RESULT, REC, service_free_gifts)                      \
  E(0x779, EVENT_GIFT_LIST_RECORD_SENT, RESULT, REC, service_free_gifts)                      \
  E(0x77A, EVENT_CONTACT_PREFER_TREE, COUNT, REC_W, service_free_user_list)                   \
  E(0x77B, EVENT_RESOURCE_DOWNLOAD, OK_FAIL, REC, service_free_image)                         \
  E(0x77C, EVENT_RESOURCE_UPLOAD, OK_FAIL, REC, service_free_image)                           \
  E(0x77D, EVENT_RESOURCE_REMOVE, OK_FAIL, REC, service_free_image)                           \
  E(0x77E, EVENT_RESOURCE_PHOTO_CHANGE, OK_FAIL, REC, service_free_image)                     \
  E(0x77F, EVENT_RESOURCE_LIST_GET, OK_FAIL, REC, service_free_images)                        \
  E(0x780, EVENT_RESOURCE_LIST_HIT_TOP, OK_FAIL, REC, service_free_images)                    \
  E(0x781, EVENT_RESOURCE_LIST_HIT_MINE, OK_FAIL, REC, service_free_images)                   \
  E(0x782, EVENT_RES_NOTE_LIST_GET, OK_FAIL, REC, service_free_notes)                         \
  E(0x783, EVENT_RES_NOTE_REMOVE, OK_FAIL, REC_1, service_free_note)                          \
  E(0x784, EVENT_RES_NOTE_SCORE, RESULT, REC_1, service_free_note)                            \
  E(0x785, EVENT_RES_NOTE_COMMENT, RESULT, REC_1, service_free_note)                          \
  E(0x786, EVENT_RES_NOTE_REPLY, RESULT, REC_1, service_free_note)                            \
  E(0x787, EVENT_MY_NEWS, OK_FAIL, REC, service_free_notes)                                   \
  E(0x788, EVENT_NEWS_UPDATE, ZERO, TEXT, 0)                                                  \
  E(0x789, EVENT_CONTACT_PHOTOID_GET, ZERO, REC, service_free_param_vexoid)                   \
  E(0x78A, EVENT_BACKGROUND, ZERO, TEXT, 0)                                                   \
  E(0x78B, EVENT_USERINFO_SETTING, OK_FAIL, INT, 0)                                           \
  E(0x78C, EVENT_GIFT_LIST_GET, RESULT, REC, service_free_gifts)                              \
  E(0x78D, EVENT_MESSAGE_GET, OK_FAIL, REC, service_free_notice)                              \
  E(0x78E, EVENT_LOCATION_REPORT, OK_FAIL, INT, 0)

#define KV_UI_EVENT_ENUM(code, name, wparam, lparam, release) name = code,
enum kv_ui_event_code { KV_UI_EVENTS(KV_UI_EVENT_ENUM) };
#undef KV_UI_EVENT_ENUM

KV_BEGIN_DECLS

/* The one user-interface callback; lParam is pointer-sized because it may carry a record. */
typedef void (*ui_event_callback)(int event, int wParam, intptr_t lParam);

/* Registers the callback that receives every event; NULL is ignored and the previous one stays. */
KV_API void serviceSetEventCallback(ui_event_callback callback);

/* Hands (event, wParam, lParam) to the registered callback on the calling thread and
 * returns lParam. With no callback registered, the event's record or text is released. */
KV_API intptr_t dispatch_event(int event, int wParam, intptr_t lParam);

KV_END_DECLS

#endif /* KESTRIVOX_UI_EVENTS_H */
