/* The data-management requests. Each checks its arguments and starts one request;
 * the answer arrives later as the request's event. Texts are borrowed for the call.
 * An int result is the request id (0 or -1 when nothing was started), or -1 / 0 for
 * started / not started where so noted; ids and versions longer than their field
 * are refused unsent. The resource-transfer requests do nothing while the
 * data-management service is stopped. */
#ifndef KESTRIVOX_SERVICE_DM_H
#define KESTRIVOX_SERVICE_DM_H

#include "kestrivox/export.h"
#include "kestrivox/ui_records.h"

KV_BEGIN_DECLS

KV_API int service_UserInfo_Unregister(const char* vexoid, const char* password);
KV_API int service_UserInfo_AccountCheck(const char* imsi);
KV_API int service_UserInfo_Get(const char* version);
KV_API int service_UserInfo_Setting(int setDisturb);
KV_API int service_UserInfo_GetVexoid(const char* vexoId, const char* password);
KV_API int service_UserInfo_RegisterByPhoneNumber(const char* phoneNumber, const char* displayName,
                                                  const char* tempCode, const char* password,
                                                  const char* marketCode);
KV_API int service_UserInfo_GetbackAccountByPhoneNumber(const char* vexoId, const char* phoneNumber,
                                                        const char* tempCode,
                                                        const char* passwordNew);
KV_API int service_UserInfo_GenerateTempCode_ByPhoneNumber(const char* phoneNumber);
KV_API int service_UserInfo_BindPhoneNumTempCode(const char* phoneNumber);
KV_API int service_UserInfo_Update_PhoneNum(const char* phoneNumber, const char* tempCode,
                                            const char* password);
KV_API int service_UserInfo_SetPassword(const char* vexoId, const char* oldPassword,
                                        const char* newPassword);
KV_API int service_User_Integral(const char* vexoId);
KV_API int service_UserInfo_TagsHobby(void);
KV_API int service_UserInfo_TagsTrade(void);
KV_API int service_UserInfo_TagsUniversitySearch(const char* keyword, int numbegin, int nummax);
KV_API int service_Gift_ListGet(void);
KV_API int service_Gift_Send(const char* toid, int giftid, int giftcount, const char* roomid,
                             const char* content, int toall);
KV_API int service_Gift_SendTry(const char* toid, const char* toname, int giftid);
KV_API int service_Gift_ListTopUser(const char* vexoid, int giftid, int topNum);
KV_API int service_Gift_ListCount(void);
KV_API int service_Gift_ListRecordRecv(int giftId, int numBegin, int numOffset);
KV_API int service_Gift_ListRecordSent(int giftId, int numBegin, int numOffset);
KV_API int service_Contact_Remark(const char* contact_vexoid, const char* remark);
/* Contacts: -1 when a request was started, 0 when none was, unless noted. */
KV_API void service_Contact_Photoid_Get(const char* contact_vexoid);
KV_API int service_Contact_Info(const char* contact_vexoid, const char* version);
/* A run of contact requests, one per user with its own version: -1 when it was started
 * or no memory was left, 0 when not. */
KV_API int service_Contact_InfoM(const t_ui_user* users, int count);
KV_API void service_Contact_InfoM_Terminate(void);
/* -1 without a contact id. */
KV_API int service_Contact_Add(const char* vexoId, const char* name, const char* message,
                               const char* photoId);
KV_API int service_Contact_Delete(const char* vexoId);
KV_API int service_ContactPreferTree_Get(void);
/* Called once the user interface has shown a room gift: drops it and raises
 * EVENT_CHATROOMS_GIFT with the next rose waiting, if any. */
KV_API void service_ChatRoom_GiftRoseGet(void);
KV_API int service_Message_Get(void);
KV_API int service_Notice_Get(void);
KV_API int service_Location_Report(int unused, const char* latitude, const char* longitude);
KV_API int service_ChatRooms_Recommend_Get(void);
KV_API int service_ChatRooms_Recommend_Allow(int allow);
KV_API int service_ChatRooms_Tree_Get(void);
KV_API int service_ChatRooms_Online(void);
KV_API int service_ChatRoom_Members_Online_Get(const char* roomId);
KV_API int service_ChatRoom_Members_Get(const char* roomId, int version);
KV_API int service_chat_room_search(const char* keyword, int toSort, int beginNumber,
                                    int expectNumber, int flag);
KV_API int service_chat_room_subscript(const char* roomId, int toSubcribe);
KV_API int service_chat_room_confrim(int result, const char* vexoId, const char* roomId,
                                     const char* content);
KV_API int service_chat_room_apply(const char* roomId, const char* content);
KV_API int service_chat_room_exit(const char* roomId);
KV_API int service_chat_room_modify(int flag, const char* vexoId, const char* roomId);
KV_API int service_chat_room_thread_get(const char* roomId, int version);
KV_API int service_chat_room_thread_put(const char* roomId, const char* content);
KV_API int service_ImageDownload(int* taskId, const char* url);
KV_API int service_ImageUpload(int* taskId, const char* url, const char* type,
                               const unsigned char* bytes, int length);
KV_API int service_ImageTerminate(void);
KV_API void service_resource_photo_get_terminate(void);
KV_API void service_resource_photo_change(const char* photoId);
KV_API void service_resource_upload(int resType, const unsigned char* bytes, int length,
                                    const char* content);
KV_API int service_resource_remove(int resType, const char* resId);
KV_API int service_resource_list_get(int resType);
KV_API int service_resource_list_hit_top(int resType, int hitType, int sex);
KV_API int service_resource_list_hit_mine(int resType, const char* resId, int sex);
KV_API int service_res_note_list_get(int resType, const char* resId, int numBegin, int numCount);
KV_API int service_res_note_score(int resType, const char* resId, const char* score,
                                  const char* content);
KV_API int service_res_note_comment(int resType, const char* resId, const char* content);
KV_API int service_res_note_reply(int resType, const char* resId, const char* noteId,
                                  const char* content);
KV_API int service_res_note_remove(int resType, const char* resId, const char* noteId,
                                   const char* noteReplyId);
KV_API int service_my_news(int numBegin, int numCount);
KV_API int service_Version_Check(const char* vexoId, const char* platform, const char* type,
                                 const char* version);
KV_API void service_resource_photo_get(const char* photoId, int photoSize);
/* The user record is borrowed; -1 without a record or its password (register) or
 * its user id (update). */
KV_API int service_UserInfo_Register(const t_ui_user* user, const char* marketCode);
KV_API int service_UserInfo_Update(const t_ui_user* user);
/* Private rooms: always 0. Names are cut at a whole character; a room id longer
 * than 9 characters sends nothing. */
KV_API int service_chat_room_private_create(const t_ui_chatroom_member_info* room,
                                            const char* code);
KV_API int service_chat_room_private_update(const t_ui_chatroom_member_info* room);
KV_API int service_chat_room_private_member_add(const t_ui_chatroom_member_info* room);
KV_API int service_chat_room_private_member_del(const t_ui_chatroom_member_info* room);
KV_API int service_chat_room_private_setting_get(const char* roomId);
/* The contact list since `version` ("0" for NULL or empty), which is kept and asked
 * again after a phone-book sync. */
KV_API int service_Contact_Get(const char* version);
/* Answers the contact's request over SIP first (at most 31 characters of id), then
 * tells the server. */
KV_API int service_Contact_AddConfirm(const char* vexoId, const char* name, int accept);
/* A non-zero isFirst starts the count of delivered entries afresh. */
KV_API int service_Contact_Search(const char* keyword, int beginNumber, int expectNumber,
                                  int isFirst);
/* Compares the new phone book with the old one at once (EVENT_CONTACT_SYNCED) and
 * uploads the new numbers: -1 when the upload was started, else 0. */
KV_API int service_Contact_Sync(const t_ui_user* newUsers, int newCount, const t_ui_user* oldUsers,
                                int oldCount);

KV_END_DECLS

#endif /* KESTRIVOX_SERVICE_DM_H */
