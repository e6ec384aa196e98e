// The data-management service's shared vocabulary: the error record every result
// carries, the request types, and the 68-slot result table the facade registers.
#pragma once

#include <cstdint>

// Passed by value before the results of every slot except 37 and 41.
struct t_dm_error_code {
  std::uint32_t reserved;  // always 0
  std::int32_t code;       // DM_ERRORCODE_OK, 1 for an unusable exchange, or a server status
  char* text;              // owned by the service; freed when the slot returns
};

inline constexpr std::int32_t DM_ERRORCODE_OK = 0;

// "Network access failed" as the GBK bytes the user interface expects.
inline constexpr char kDmNetworkFailText[] = "\xCD\xF8\xC2\xE7\xB7\xC3\xCE\xCA\xCA\xA7\xB0\xDC";

// Result records of the families; each family defines its own.
struct t_dm_userinfo;
struct t_dm_vexoid_list;
struct t_dm_tags;
struct t_dm_gift;
struct t_dm_resource;
struct t_dm_res_note;
struct t_dm_contact;
struct t_dm_prefer_list;
struct t_dm_version;
struct t_dm_notice_list;
struct t_dm_message;
struct t_dm_chatroom_list;
struct t_dm_chatroom_tree;
struct t_dm_room_online;
struct t_dm_online_member;
struct t_dm_chatroom_info;
struct t_dm_chatroom_thread;
struct t_dm_http_task;
struct t_dm_server_cfg;

enum t_dm_operation_type : int {
  DM_OT_UserInfo_Register = 0,
  DM_OT_UserInfo_Unregister = 1,
  DM_OT_UserInfo_Get = 2,
  DM_OT_UserInfo_Setting = 3,
  DM_OT_UserInfo_Update = 4,
  DM_OT_UserInfo_GetVexoid = 5,
  DM_OT_UserInfo_AccountCheck = 6,
  DM_OT_UserInfo_GenerateTempCode = 7,
  DM_OT_UserInfo_BindPhoneNumTempCode = 8,
  DM_OT_UserInfo_RegisterByPhoneNumber = 9,
  DM_OT_UserInfo_GetbackAccount = 10,
  DM_OT_UserInfo_SetPassword = 11,
  DM_OT_UserInfo_UpdatePhoneNum = 12,
  DM_OT_User_Integral = 13,
  DM_OT_UserInfo_Tags = 14,
  DM_OT_UserInfo_TagsUniversitySearch = 15,
  DM_OT_Gift_Send = 16,
  DM_OT_Gift_SendTry = 17,
  DM_OT_Gift_ListGet = 18,
  DM_OT_Gift_ListTopUser = 19,
  DM_OT_Gift_ListCount = 20,
  DM_OT_Gift_ListRecordRecv = 21,
  DM_OT_Gift_ListRecordSent = 22,
  DM_OT_Resource_ListGet = 23,
  DM_OT_Resource_ListHit = 24,
  DM_OT_Resource_PhotoChange = 25,
  DM_OT_Resource_Remove = 26,
  DM_OT_ResNote_ListGet = 27,
  DM_OT_ResNote_Submit = 28,
  DM_OT_ResNote_Remove = 29,
  DM_OT_My_News = 30,
  DM_OT_Location_Report = 31,
  DM_OT_Contact_Remark = 32,
  DM_OT_Contact_Get = 33,
  DM_OT_Contact_Info = 34,
  DM_OT_Contact_InfoM = 35,
  DM_OT_Contact_Add = 36,
  DM_OT_Contact_AddConfirm = 37,
  DM_OT_Contact_Delete = 38,
  DM_OT_Contact_Search = 39,
  DM_OT_Contact_Sync = 40,
  DM_OT_Contact_Notify = 41,
  DM_OT_Contact_PhotoidGet = 42,
  DM_OT_ContactPrefer_TreeGet = 43,
  DM_OT_Version_Check = 44,
  DM_OT_Notice_Get = 45,
  DM_OT_Message_Get = 46,
  DM_OT_ChatRoom_Recommend_Get = 47,
  DM_OT_ChatRoom_Recommend_Allow = 48,
  DM_OT_ChatRoom_Tree_Get = 49,
  DM_OT_ChatRoom_State_Get = 50,
  DM_OT_ServerCfg_Get = 51,
  DM_OT_ChatRoom_Members_Get = 52,
  DM_OT_ChatRoom_Search = 53,
  DM_OT_ChatRoom_Subscript = 54,
  DM_OT_ChatRoom_Apply = 55,
  DM_OT_ChatRoom_Exit = 56,
  DM_OT_ChatRoom_Confirm = 57,
  DM_OT_ChatRoom_Modify = 58,
  DM_OT_ChatRoom_Thread_Get = 59,
  DM_OT_ChatRoom_Thread_Put = 60,
  DM_OT_ChatRoomPrivate_Create = 62,
  DM_OT_ChatRoomPrivate_Update = 63,
  DM_OT_ChatRoomPrivate_Member = 64,
  DM_OT_ChatRoomPrivate_Setting = 65,
};

inline constexpr int kDmOperationCount = 66;  // types run from 0 to 65

using t_dm_error = t_dm_error_code;

// Slot i is the i-th pointer; a NULL slot drops its result. Records and texts handed
// to a slot belong to the service and live only for the call.
struct t_dm_callbacks {
  void (*On_UserInfoRegister)(t_dm_error, t_dm_userinfo* user);               // 0
  void (*On_UserInfoUnregister)(t_dm_error);                                  // 1
  void (*On_UserInfoGet)(t_dm_error, t_dm_userinfo* user);                    // 2
  void (*On_UserInfoSetting)(t_dm_error, int dnd);                            // 3
  void (*On_UserInfoUpdate)(t_dm_error, t_dm_userinfo* user);                 // 4
  void (*On_UserInfoGetVexoid)(t_dm_error, const char* vexoid);               // 5
  void (*On_UserInfoAccountCheck)(t_dm_error, const char* vexoid, int flag);  // 6
  void (*On_UserInfoGenerateTempCode)(t_dm_error);                            // 7
  void (*On_UserInfoBindPhoneNumTempCode)(t_dm_error);                        // 8
  void (*On_UserInfoRegisterByPhoneNumber)(t_dm_error, const char* vexoid);   // 9
  void (*On_UserInfoGetbackAccount)(t_dm_error, t_dm_vexoid_list* vexoids);   // 10
  void (*On_UserInfoSetPassword)(t_dm_error, const char* new_password);       // 11
  void (*On_UserIntegral)(t_dm_error, const char* vexoid, int integral, int mbill,
                          int mcoin);                               // 12
  void (*On_UserInfoUpdatePhoneNum)(t_dm_error);                    // 13
  void (*On_UserInfoTags)(t_dm_error, t_dm_tags* tags);             // 14
  void (*On_GiftListGet)(t_dm_error, t_dm_gift* gifts, int count);  // 15
  void (*On_GiftSend)(t_dm_error, int gift_id, int count, int mbill, int mcoin,
                      const char* text);  // 16
  void (*On_GiftSendTry)(t_dm_error, int gift_id, const char* to_vexoid, const char* to_name,
                         const char* tip);                                           // 17
  void (*On_GiftListTopUser)(t_dm_error, t_dm_gift* gifts, int count, int gift_id);  // 18
  void (*On_GiftListCount)(t_dm_error, t_dm_gift* gifts, int count);                 // 19
  void (*On_GiftListRecordRecv)(t_dm_error, t_dm_gift* gifts, int count, int gift_id,
                                int offset);  // 20
  void (*On_GiftListRecordSent)(t_dm_error, t_dm_gift* gifts, int count, int gift_id, int begin,
                                int offset);                                            // 21
  void (*On_ResourceListGet)(t_dm_error, t_dm_resource* list, int count, int restype);  // 22
  void (*On_ResourceListHit)(t_dm_error, t_dm_resource* list, int count, int restype,
                             int hit_type);                            // 23
  void (*On_ResourcePhotoChange)(t_dm_error, t_dm_resource* request);  // 24
  void (*On_ResourceRemove)(t_dm_error, t_dm_resource* request);       // 25
  void (*On_ResNoteListGet)(t_dm_error, t_dm_res_note* notes, int count, int total,
                            const char* resid, int restype, int begin, int offset);  // 26
  void (*On_ResNoteSubmit)(t_dm_error, int restype, const char* resid, int type,
                           const char* note_id, const char* reply_id, const char* point,
                           const char* content);  // 27
  void (*On_ResNoteRemove)(t_dm_error, int restype, const char* resid, const char* note_id,
                           const char* reply_id);  // 28
  void (*On_MyNews)(t_dm_error, t_dm_res_note* notes, int count, int total, int begin,
                    int offset);  // 29
  void (*On_ContactGet)(t_dm_error, t_dm_contact* contacts, int count,
                        const char* version);                 // 30
  void (*On_ContactInfo)(t_dm_error, t_dm_contact* contact);  // 31
  void (*On_ContactAdd)(t_dm_error, const char* contact_vexoid, const char* display,
                        const char* message, const char* photo_id);  // 32
  void (*On_ContactAddConfirm)(t_dm_error);                          // 33
  void (*On_ContactDelete)(t_dm_error, const char* contact_vexoid);  // 34
  void (*On_ContactSearch)(t_dm_error, t_dm_contact* contacts, int count,
                           int max_record);                                              // 35
  void (*On_ContactSync)(t_dm_error, t_dm_contact* contacts, int count);                 // 36
  void (*On_ContactPhonebookSynced)(t_dm_contact* contacts, int count);                  // 37
  void (*On_ContactRemark)(t_dm_error, const char* contact_vexoid, const char* remark);  // 38
  void (*On_ContactPhotoidGet)(t_dm_error, const char* contact_vexoid,
                               const char* photo_id);                            // 39
  void (*On_ContactPreferTree)(t_dm_error, t_dm_prefer_list* lists, int count);  // 40
  void (*On_ContactNotify)();                                                    // 41
  void (*On_VersionCheck)(t_dm_error, t_dm_version* version);                    // 42
  void (*On_NoticeGet)(t_dm_error, t_dm_notice_list* notices);                   // 43
  void (*On_MessageGet)(t_dm_error, t_dm_message* messages, int count);          // 44
  void (*On_ChatRoomRecommendGet)(t_dm_error, t_dm_chatroom_list* rooms);        // 45
  void (*On_ChatRoomRecommendAllow)(t_dm_error, int allow);                      // 46
  void (*On_ChatRoomTreeGet)(t_dm_error, t_dm_chatroom_tree* tree);              // 47
  void (*On_ChatRoomsOnline)(t_dm_error, t_dm_room_online* rooms, int count);    // 48
  void (*On_ChatRoomMembersOnline)(t_dm_error, const char* room_id, t_dm_online_member* members,
                                   int count);  // 49
  void (*On_ChatRoomGift)(t_dm_error, const char* room_id, t_dm_online_member* members, int count,
                          int kind);                                              // 50
  void (*On_ChatRoomSearch)(t_dm_error, t_dm_chatroom_list* rooms);               // 51
  void (*On_ChatRoomSubscript)(t_dm_error, const char* room_id, int subscribed);  // 52
  void (*On_ChatRoomApply)(t_dm_error, const char* room_id);                      // 53
  void (*On_ChatRoomExit)(t_dm_error, const char* room_id);                       // 54
  void (*On_ChatRoomConfirm)(t_dm_error, const char* room_id);                    // 55
  void (*On_ChatRoomModify)(t_dm_error, const char* room_id);                     // 56
  void (*On_ServerCfgGet)(t_dm_error, t_dm_server_cfg* cfg, int from_login);      // 57
  void (*On_ChatRoomMembersGet)(t_dm_error, t_dm_chatroom_info* room);            // 58
  void (*On_ChatRoomThreadGet)(t_dm_error, const char* room_id, t_dm_chatroom_thread* notices,
                               int count, int version);                     // 59
  void (*On_ChatRoomThreadPut)(t_dm_error, const char* room_id);            // 60
  void (*On_ImageTransfer)(t_dm_error, t_dm_http_task* task);               // 61
  void (*On_ResourceTransfer)(t_dm_error, t_dm_http_task* task);            // 62
  void (*On_ChatRoomPrivateCreate)(t_dm_error, t_dm_chatroom_info* room);   // 63
  void (*On_ChatRoomPrivateUpdate)(t_dm_error, t_dm_chatroom_info* room);   // 64
  void (*On_ChatRoomPrivateMember)(t_dm_error, t_dm_chatroom_info* room);   // 65
  void (*On_ChatRoomPrivateSetting)(t_dm_error, t_dm_chatroom_info* room);  // 66
  void (*On_LocationReport)(t_dm_error, int period);                        // 67
};

inline constexpr int kDmCallbackSlots = 68;
