// The exported data-management requests: one row per export, each a check of its
// arguments, its defaults and one submit; the answer comes later as an event.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dm/dm_chatroom.h"
#include "dm/dm_chatroom_private.h"
#include "dm/dm_chatroom_thread.h"
#include "dm/dm_contact.h"
#include "dm/dm_contact_prefer.h"
#include "dm/dm_gift.h"
#include "dm/dm_http.h"
#include "dm/dm_message.h"
#include "dm/dm_notice.h"
#include "dm/dm_resource.h"
#include "dm/dm_resource_updown.h"
#include "dm/dm_userinfo.h"
#include "dm/dm_version.h"
#include "engine/service_state.h"
#include "engine/ui_alloc.h"
#include "engine/ui_record_copy.h"
#include "foundation/utf8_cut.h"
#include "kestrivox/service_dm.h"
#include "sip/sip_message.h"

namespace {

// What a row answers for a submit's result: the result itself, or -1 for a started
// request and 0 for none. The rows that answer 0 whatever happened are written out.
enum class Rule { passed, passed_or_0, submitted };

// Works only on what the submit returned; a row that refuses its arguments goes through refused
// instead and never gets here. With a submit result of 7, passed and passed_or_0 answer 7 while
// submitted answers -1. With 0 or a negative result, submitted answers 0, so a caller of such a
// row cannot tell a failed submit from a refused argument.
constexpr int result_of(Rule rule, int submitted) {
  switch (rule) {
    // The two passing rules share a branch because they differ only in refused, where passed gives
    // -1 and passed_or_0 gives 0.
    case Rule::passed:
    case Rule::passed_or_0:
      return submitted;
    case Rule::submitted:
      return submitted > 0 ? -1 : 0;
  }
  // Every enumerator returns inside the switch, so this is reached only by a value cast from
  // outside the enum. A new rule needs its own case, or its rows would answer 0 here.
  return 0;
}

// A row refused before its submit answers as its own checks do: -1 where the result
// is passed on (0 for the picture requests), else "not submitted".
constexpr int refused(Rule rule) { return rule == Rule::passed ? -1 : 0; }

// Ids and versions that do not fit their field are refused rather than cut: a cut id
// would name another record.
bool fits(const char* text, std::size_t max_chars) {
  // The limit leaves out the terminator, so callers with a buffer pass its size minus one. A limit
  // of 15 accepts 15 bytes and refuses 16. Null counts as fitting, which means a row checked only
  // by this can still hand null to its submit unless it replaces it, as or_zero does for versions.
  return text == nullptr || std::strlen(text) <= max_chars;
}

// Gives a request without a version the text "0" to send. The result is either the caller's own
// pointer or a string literal, so nobody frees it, and it lives as long as the caller's text does.
const char* or_zero(const char* version) {
  // The null test has to come first, since the second test reads the first character.
  return version == nullptr || version[0] == '\0' ? "0" : version;
}

// Reads the flag without the facade lock, so it tells only the state at that moment. The rows that
// use it return nothing, and a request made before the start is dropped without any sign to the
// caller.
bool started() { return kv::engine::g_dm_started.load() != 0; }

// Fills the arguments of dm_ResNoteSumbit for which a note row has no value of its own: the note
// id when scoring or commenting, and the score when commenting or replying.
constexpr char kEmpty[] = "";

}  // namespace

// One row: the rule, the export with its parameters, the check that must hold, the
// submit with its arguments in the submit's order.
#define KV_DM_WRAP(rule, name, params, check, submit, args) \
  KV_DM_WRAP_OR(rule, refused(Rule::rule), name, params, check, submit, args)
// A row whose own check answers otherwise than its rule refuses.
#define KV_DM_WRAP_OR(rule, refusal, name, params, check, submit, args) \
  int name params {                                                     \
    if (!(check)) return refusal;                                       \
    return result_of(Rule::rule, submit args);                          \
  }
// A row that answers nothing.
#define KV_DM_WRAP_VOID(name, params, check, submit, args) \
  void name params {                                       \
    if (check) submit args;                                \
  }

extern "C" {

// clang-format off
KV_DM_WRAP(passed, service_UserInfo_Unregister, (const char* vexoid, const char* password), true, dm_UserInfo_Unregister, (vexoid, password))
KV_DM_WRAP(passed, service_UserInfo_AccountCheck, (const char* imsi), true, dm_UserInfo_AccountCheck, (imsi))
KV_DM_WRAP(passed, service_UserInfo_Get, (const char* version), fits(version, 15), dm_UserInfo_Get, (or_zero(version)))
KV_DM_WRAP(passed, service_UserInfo_Setting, (int setDisturb), true, dm_UserInfo_Setting, (setDisturb))
KV_DM_WRAP(passed, service_UserInfo_GetVexoid, (const char* vexoId, const char* password), true, dm_UserInfo_GetVexoid, (vexoId, password))
KV_DM_WRAP(passed, service_UserInfo_RegisterByPhoneNumber, (const char* phoneNumber, const char* displayName, const char* tempCode, const char* password, const char* marketCode), true, dm_UserInfo_RegisterByPhoneNumber, (phoneNumber, displayName, tempCode, password, marketCode))
KV_DM_WRAP(passed, service_UserInfo_GetbackAccountByPhoneNumber, (const char* vexoId, const char* phoneNumber, const char* tempCode, const char* passwordNew), true, dm_UserInfo_GetbackAccountByPhoneNumber, (vexoId, phoneNumber, tempCode, passwordNew))
KV_DM_WRAP(passed, service_UserInfo_GenerateTempCode_ByPhoneNumber, (const char* phoneNumber), true, dm_UserInfo_GenerateTempCode_ByPhoneNumber, (phoneNumber))
KV_DM_WRAP(passed, service_UserInfo_BindPhoneNumTempCode, (const char* phoneNumber), true, dm_UserInfo_BindPhoneNumTempCode, (phoneNumber))
KV_DM_WRAP(passed, service_UserInfo_Update_PhoneNum, (const char* phoneNumber, const char* tempCode, const char* password), true, dm_UserInfo_Update_PhoneNum, (phoneNumber, tempCode, password))
KV_DM_WRAP(passed, service_UserInfo_SetPassword, (const char* vexoId, const char* oldPassword, const char* newPassword), true, dm_UserInfo_SetPassword, (vexoId, oldPassword, newPassword))
KV_DM_WRAP(passed, service_User_Integral, (const char* vexoId), true, dm_Contact_Integral, (vexoId))
KV_DM_WRAP(passed, service_UserInfo_TagsHobby, (void), true, dm_UserInfo_TagsHobby, ())
KV_DM_WRAP(passed, service_UserInfo_TagsTrade, (void), true, dm_UserInfo_TagsTrade, ())
KV_DM_WRAP(passed, service_UserInfo_TagsUniversitySearch, (const char* keyword, int numbegin, int nummax), true, dm_UserInfo_TagsUniversitySearch, (keyword, numbegin, nummax))
KV_DM_WRAP(passed, service_Gift_ListGet, (void), true, dm_Gift_ListGet, ())
KV_DM_WRAP(passed, service_Gift_Send, (const char* toid, int giftid, int giftcount, const char* roomid, const char* content, int toall), true, dm_Gift_Send, (toid, giftid, giftcount, roomid, content, toall))
KV_DM_WRAP(passed, service_Gift_SendTry, (const char* toid, const char* toname, int giftid), true, dm_Gift_SendTry, (toid, toname, giftid))
KV_DM_WRAP(passed, service_Gift_ListTopUser, (const char* vexoid, int giftid, int topNum), true, dm_Gift_ListTopUser, (vexoid, giftid, topNum))
KV_DM_WRAP(passed, service_Gift_ListCount, (void), true, dm_Gift_ListCount, ())
KV_DM_WRAP(passed, service_Gift_ListRecordRecv, (int giftId, int numBegin, int numOffset), true, dm_Gift_ListRecordRecv, (giftId, numBegin, numOffset))
KV_DM_WRAP(passed, service_Gift_ListRecordSent, (int giftId, int numBegin, int numOffset), true, dm_Gift_ListRecordSent, (giftId, numBegin, numOffset))
KV_DM_WRAP(passed, service_Contact_Remark, (const char* contact_vexoid, const char* remark), true, dm_Contact_Remark, (contact_vexoid, remark))
KV_DM_WRAP_VOID(service_Contact_Photoid_Get, (const char* contact_vexoid), contact_vexoid != nullptr, dm_Contact_Photoid_Get, (contact_vexoid))
KV_DM_WRAP(submitted, service_Contact_Info, (const char* contact_vexoid, const char* version), fits(version, 7), dm_Contact_Info, (contact_vexoid, or_zero(version)))
KV_DM_WRAP_VOID(service_Contact_InfoM_Terminate, (void), true, dm_Contact_InfoM_Terminate, ())
KV_DM_WRAP_OR(submitted, -1, service_Contact_Add, (const char* vexoId, const char* name, const char* message, const char* photoId), vexoId != nullptr, dm_Contact_Add, (vexoId, name, message, photoId))
KV_DM_WRAP(submitted, service_Contact_Delete, (const char* vexoId), true, dm_Contact_Del, (vexoId))
KV_DM_WRAP(passed, service_ContactPreferTree_Get, (void), true, dm_Contact_Prefer_Tree, ())
KV_DM_WRAP(passed, service_Message_Get, (void), true, dm_message_get, ())
KV_DM_WRAP(passed, service_Notice_Get, (void), true, dm_notice_get, ())
KV_DM_WRAP(passed, service_Location_Report, (int unused, const char* latitude, const char* longitude), true, dm_Location_Report, (unused, latitude, longitude))
KV_DM_WRAP(submitted, service_ChatRooms_Recommend_Get, (void), true, dm_ChatRooms_Recommend_Get, ())
KV_DM_WRAP(submitted, service_ChatRooms_Recommend_Allow, (int allow), true, dm_ChatRooms_Recommend_Allow, (allow == 1 ? 0 : 1))
KV_DM_WRAP(submitted, service_ChatRooms_Tree_Get, (void), true, dm_ChatRooms_List_Get, ())
KV_DM_WRAP(passed, service_ChatRooms_Online, (void), true, dm_ChatRooms_Online, ())
KV_DM_WRAP(passed, service_ChatRoom_Members_Online_Get, (const char* roomId), true, dm_ChatRoom_Members_Online_Get, (roomId))
KV_DM_WRAP(passed, service_ChatRoom_Members_Get, (const char* roomId, int version), true, dmChatRoomMemberGet, (roomId, version))
KV_DM_WRAP(passed, service_chat_room_search, (const char* keyword, int toSort, int beginNumber, int expectNumber, int flag), keyword != nullptr, dmChatRoomSearch, (keyword, toSort, beginNumber, expectNumber, flag))
KV_DM_WRAP(passed, service_chat_room_subscript, (const char* roomId, int toSubcribe), roomId != nullptr, dmChatRoomSubscript, (roomId, toSubcribe))
KV_DM_WRAP(passed, service_chat_room_confrim, (int result, const char* vexoId, const char* roomId, const char* content), vexoId != nullptr && roomId != nullptr, dmChatRoomConfrim, (result, vexoId, roomId, content))
KV_DM_WRAP(passed, service_chat_room_apply, (const char* roomId, const char* content), roomId != nullptr, dmChatRoomApply, (roomId, content))
KV_DM_WRAP(passed, service_chat_room_exit, (const char* roomId), roomId != nullptr, dmChatRoomExit, (roomId))
KV_DM_WRAP(passed, service_chat_room_modify, (int flag, const char* vexoId, const char* roomId), vexoId != nullptr && roomId != nullptr, dmChatRoomModify, (flag, vexoId, roomId))
KV_DM_WRAP(passed, service_chat_room_thread_get, (const char* roomId, int version), true, dm_ChatRoomThreadGet, (roomId, version))
KV_DM_WRAP(passed, service_chat_room_thread_put, (const char* roomId, const char* content), true, dm_ChatRoomThreadPut, (roomId, content))
KV_DM_WRAP(passed_or_0, service_ImageDownload, (int* taskId, const char* url), taskId != nullptr && url != nullptr, dm_image_download, (taskId, url))
KV_DM_WRAP(passed_or_0, service_ImageUpload, (int* taskId, const char* url, const char* type, const unsigned char* bytes, int length), taskId != nullptr && url != nullptr && type != nullptr && bytes != nullptr && length > 0, dm_image_upload, (taskId, type, url, bytes, length))
KV_DM_WRAP(passed, service_ImageTerminate, (void), true, dm_image_terminate, ())
KV_DM_WRAP_VOID(service_resource_photo_get_terminate, (void), started(), dm_resource_terminate, ())
KV_DM_WRAP_VOID(service_resource_photo_change, (const char* photoId), started(), dm_Resource_PhotoChange, (photoId))
KV_DM_WRAP_VOID(service_resource_upload, (int resType, const unsigned char* bytes, int length, const char* content), started(), dm_resource_upload, (resType, content, bytes, length))
KV_DM_WRAP(passed, service_resource_remove, (int resType, const char* resId), true, dm_Resource_Remove, (resType, resId))
KV_DM_WRAP(passed, service_resource_list_get, (int resType), true, dm_Resource_List_Get, (resType))
KV_DM_WRAP(passed, service_resource_list_hit_top, (int resType, int hitType, int sex), true, dm_Resource_List_HitTop, (resType, hitType, sex))
KV_DM_WRAP(passed, service_resource_list_hit_mine, (int resType, const char* resId, int sex), true, dm_Resource_List_HitMine, (resType, resId, sex))
KV_DM_WRAP(passed, service_res_note_list_get, (int resType, const char* resId, int numBegin, int numCount), true, dm_ResNote_List_Get, (resType, resId, numBegin, numCount))
KV_DM_WRAP(passed, service_res_note_score, (int resType, const char* resId, const char* score, const char* content), true, dm_ResNoteSumbit, (resType, resId, kEmpty, 3, score, content))
KV_DM_WRAP(passed, service_res_note_comment, (int resType, const char* resId, const char* content), true, dm_ResNoteSumbit, (resType, resId, kEmpty, 1, kEmpty, content))
KV_DM_WRAP(passed, service_res_note_reply, (int resType, const char* resId, const char* noteId, const char* content), true, dm_ResNoteSumbit, (resType, resId, noteId, 4, kEmpty, content))
KV_DM_WRAP(passed, service_res_note_remove, (int resType, const char* resId, const char* noteId, const char* noteReplyId), true, dm_ResNote_Remove, (resType, resId, noteId, noteReplyId))
KV_DM_WRAP(passed, service_my_news, (int numBegin, int numCount), true, dm_My_News, (numBegin, numCount))
// clang-format on

int service_Version_Check(const char* vexoId, const char* platform, const char* type,
                          const char* version) {
  // Zeroed from the start, so a null argument leaves its field as an empty string.
  t_dm_version request{};
  // The two arrays run in parallel: entry i of texts is copied to entry i of fields, so their
  // order must be changed together.
  const char* texts[] = {vexoId, platform, type, version};
  char* fields[] = {request.vexoid, request.platform, request.type, request.version};
  for (std::size_t i = 0; i < 4; ++i) {
    // One limit, taken from vexoid, is applied to all four texts. The strcpy below relies on it,
    // so none of the other three fields may become smaller than vexoid. A text that is too long
    // ends the call with -1 before anything is submitted, even if earlier fields are already
    // filled.
    if (!fits(texts[i], sizeof request.vexoid - 1)) return refused(Rule::passed);
    if (texts[i] != nullptr) std::strcpy(fields[i], texts[i]);
  }
  return dm_version_check(&request);
}

void service_resource_photo_get(const char* photoId, int photoSize) {
  // Tested before anything else, so before the start no argument is looked at. Like the other
  // refusals here it is silent, because the export returns nothing.
  if (!started()) return;
  // Two ints of at most 11 characters each, the dash and the terminator need 24 bytes, so 32 holds
  // any photoSize.
  char size[32];
  // The size travels as width and height of a square: a photoSize of 120 becomes "120-120".
  std::snprintf(size, sizeof size, "%d-%d", photoSize, photoSize);
  // An id of "0..." names no photo: the server's placeholder for none.
  if (photoId == nullptr || photoId[0] == '\0' || photoId[0] == '0') return;
  // The size is passed twice, as the number and as the text built from it, and both must describe
  // the same square.
  dm_resource_download(photoId, 1, photoSize, size);
}

}  // extern "C"

namespace {

// A fixed field of a caller's record read no further than the field.
template <std::size_t N>
std::string_view field_view(const char (&field)[N]) {
  // Stops at the terminator or at the end of the array, whichever comes first. A field filled to
  // its last byte without a terminator gives a view of all N characters, where strlen would run on
  // into the next field.
  return std::string_view(field, strnlen(field, N));
}

// Counted in bytes without the terminator: an id of 9 passes and one of 10 is refused. The pointer
// and the array form of the check share this limit.
constexpr std::size_t kRoomIdMax = 9;

// A null id passes, because fits accepts null.
bool room_id_fits(const char* room_id) { return fits(room_id, kRoomIdMax); }

template <std::size_t N>
bool room_id_fits(const char (&room_id)[N]) {
  return field_view(room_id).size() <= kRoomIdMax;
}

// A value outside 1 to 30 is replaced by 30, not moved to the nearest bound: 12 stays 12, while 0,
// -5 and 31 all become 30. An unset or negative limit therefore means the largest room, never the
// smallest.
int member_max(int value) { return value < 1 || value > 30 ? 30 : value; }
// Works like member_max with the range 1 to 3: 2 stays 2, while 0 and 4 both become 3.
int member_type(int value) { return value < 1 || value > 3 ? 3 : value; }

// The names, the photo and the private kind every private-room request carries.
void fill_room(t_dm_chatroom_info& out, const t_ui_chatroom_member_info& room) {
  // Names are copied into the request and may be shortened to its fields, unlike ids, since a
  // shortened name still belongs to the same room.
  kv::utf8_copy(out.room_name, field_view(room.room_name));
  kv::utf8_copy(out.room_desc, field_view(room.room_desc));
  out.croomtype = 1;
  // Only the pointer is taken, so the caller's photo bytes must stay valid until the submit has
  // returned.
  out.photo_data = room.photo.buf;
  out.photo_len = room.photo.len;
}

// The caller's members as the request's entries, borrowing their texts; with names
// for creation and addition, without for removal.
std::vector<t_dm_chatroom_member> members_of(const t_ui_chatroom_member_info& room,
                                             bool with_names) {
  // Comes back empty for a null list or a count of zero or less, which attach then turns into a
  // request without members. The negative count must be caught here, before the cast to size_t
  // would make it huge.
  std::vector<t_dm_chatroom_member> members;
  if (room.chatroom_members == nullptr || room.chatroom_members_count <= 0) return members;
  // The new entries are value-initialised, so user_name stays zero when with_names is false.
  members.resize(static_cast<std::size_t>(room.chatroom_members_count));
  for (std::size_t i = 0; i < members.size(); ++i) {
    const t_ui_chatroom_members& from = room.chatroom_members[i];
    // Each member's type is normalised separately: an unknown type becomes 3 and the member is
    // kept rather than left out.
    members[i].cusertype = member_type(from.cuser_type);
    members[i].vexo_id = from.vexo_id;
    if (with_names) members[i].user_name = from.user_name;
  }
  return members;
}

// Makes the request point into the vector without copying. The vector must outlive the submit and
// must not grow after this call, because a reallocation would leave the request with a stale
// pointer.
void attach(t_dm_chatroom_info& out, std::vector<t_dm_chatroom_member>& members) {
  out.member_count = static_cast<int>(members.size());
  // An empty vector's data() need not be null, so null is set explicitly to go with the count of
  // 0.
  out.chatroom_members = members.empty() ? nullptr : members.data();
}

// Shared by member addition (op_type 1) and removal (op_type 2). Nothing is returned: a refused
// room or a failed submit ends here, and both exports answer 0 regardless.
void private_members(const t_ui_chatroom_member_info* room, int op_type) {
  if (room == nullptr || !room_id_fits(room->room_id)) return;
  t_dm_chatroom_info request{};
  kv::utf8_copy(request.room_id, field_view(room->room_id));
  request.op_type = op_type;
  // Only an addition carries user names; a removal identifies its members by id. The vector is a
  // local of this function so that it is still alive during the submit below.
  std::vector<t_dm_chatroom_member> members = members_of(*room, op_type == 1);
  attach(request, members);
  dm_ChatRoomPrivate_Member(&request);
}

// The name, password and contact texts that registration and update both send,
// borrowed from the caller's record.
void fill_account(t_dm_userinfo& request, const t_ui_user& user) {
  // Copies pointers, not text, so the caller's record must stay unchanged until the submit
  // returns. It sets only the fields common to both requests; each caller then adds its own to a
  // zeroed request.
  request.username = user.user;
  request.password = user.password;
  request.displayname = user.name;
  request.info_phoneid = user.iphonenumber;
  request.info_email = user.iemail;
  request.info_qq = user.iqq;
  request.info_msn = user.imsn;
}

}  // namespace

extern "C" {

int service_chat_room_private_create(const t_ui_chatroom_member_info* room, const char* code) {
  // Refusal and submission both answer 0, so the return value says nothing about whether a request
  // was started.
  if (room == nullptr) return 0;
  t_dm_chatroom_info request{};
  fill_room(request, *room);
  // Without a code the field stays empty from the zeroed request. The room id is not filled in
  // either, as the room does not exist yet.
  if (code != nullptr) kv::utf8_copy(request.code, code);
  request.memberMax = member_max(room->memberMax);
  // Zero and negative values both take the default: 0 or -1 gives a queue of 5, and 8 stays 8. The
  // talk duration below follows the same pattern with 90.
  request.queueMax = room->queueMax <= 0 ? 5 : room->queueMax;
  request.talkDuration = room->talkDuration <= 0 ? 90 : room->talkDuration;
  // Declared in this scope so that the entries the request points to live until
  // dm_ChatRoomPrivate_Create has returned.
  std::vector<t_dm_chatroom_member> members = members_of(*room, true);
  attach(request, members);
  dm_ChatRoomPrivate_Create(&request);
  return 0;
}

int service_chat_room_private_update(const t_ui_chatroom_member_info* room) {
  // An update needs to name its room, so an id of more than 9 bytes drops the whole request. The
  // answer is still 0.
  if (room == nullptr || !room_id_fits(room->room_id)) return 0;
  t_dm_chatroom_info request{};
  kv::utf8_copy(request.room_id, field_view(room->room_id));
  fill_room(request, *room);
  // The member limit keeps the rule used at creation, so a negative value becomes 30 here even
  // though a negative queue or duration is passed on. No members are attached: the count stays 0,
  // and membership changes go through the add and delete exports.
  request.memberMax = member_max(room->memberMax);
  // Only an unset limit takes its default here; a negative one is the caller's.
  request.queueMax = room->queueMax == 0 ? 5 : room->queueMax;
  request.talkDuration = room->talkDuration == 0 ? 90 : room->talkDuration;
  dm_ChatRoomPrivate_Update(&request);
  return 0;
}

int service_chat_room_private_member_add(const t_ui_chatroom_member_info* room) {
  private_members(room, 1);
  return 0;
}

int service_chat_room_private_member_del(const t_ui_chatroom_member_info* room) {
  private_members(room, 2);
  return 0;
}

int service_chat_room_private_setting_get(const char* roomId) {
  // A null room id also reaches the request, since the length check lets null through.
  if (room_id_fits(roomId)) dm_ChatRoomPrivate_Setting_Get(roomId);
  return 0;
}

int service_UserInfo_Register(const t_ui_user* user, const char* marketCode) {
  // The password is the only text a registration insists on here; any other may be null and is
  // passed on as null. The -1 matches what rows with the passed rule answer when they refuse.
  if (user == nullptr || user->password == nullptr) return -1;
  t_dm_userinfo request{};
  fill_account(request, *user);
  request.imsi = user->imsi;
  // The request's field is not const, so the cast is needed to lend it the caller's text. The same
  // holds for the version in service_Contact_InfoM.
  request.marketcode = const_cast<char*>(marketCode);
  return dm_UserInfo_Register(&request);
}

int service_UserInfo_Update(const t_ui_user* user) {
  // The id names the account to change, so an update is refused without it. The password, required
  // at registration, may be null here.
  if (user == nullptr || user->vexoid == nullptr) return -1;
  t_dm_userinfo request{};
  fill_account(request, *user);
  request.vexoid = user->vexoid;
  request.tag = user->tag;
  request.birthday = user->birthday;
  request.sex = user->sex;
  request.version = user->version;
  request.referrer = user->referrer;
  request.address = user->address;
  request.hobbys = user->hobby;
  request.trade = user->trade;
  request.university = user->university;
  request.corporation = user->corporation;
  // The user interface edits its own account, whatever type the record says.
  request.usertype = 2;
  // Picture bytes are attached only as a complete pair. A null buffer or a length of zero or less
  // leaves both fields zero, so the submit never sees a pointer without a length or the reverse.
  if (user->photo.buf != nullptr && user->photo.len > 0) {
    request.photo_data = user->photo.buf;
    request.photo_len = user->photo.len;
  }
  // The photo id is sent whether or not new picture bytes go with it.
  request.photo = user->photoId;
  return dm_UserInfo_Update(&request);
}

int service_Contact_Get(const char* version) {
  // Sized from the stored field, so the whole field can be copied out below and both always hold
  // the same text.
  char sent[sizeof kv::engine::FacadeState::contact_version];
  {
    // The lock covers comparing, storing and copying the version, so another thread cannot change
    // it in between. It is released before the submit, which works on the local copy and so never
    // runs under the facade lock.
    std::lock_guard lock(kv::engine::facade_lock());
    char* stored = kv::engine::facade_state().contact_version;
    // Given the stored field itself (the sync handler does), it asks with it as it is.
    if (version != stored) {
      // A version that is too long is refused before the stored one is touched, and the answer is
      // 0. Null fits and is then stored as "0", so calling with null also resets the remembered
      // version.
      if (!fits(version, sizeof sent - 1)) return refused(Rule::submitted);
      // Must not run when version is the stored field itself, since strcpy may not copy a string
      // onto itself; the comparison above rules that out.
      std::strcpy(stored, or_zero(version));
    }
    std::memcpy(sent, stored, sizeof sent);
  }
  return result_of(Rule::submitted, dm_Contact_Get(sent));
}

int service_Contact_InfoM(const t_ui_user* users, int count) {
  // An empty request is not an error: nothing is allocated or submitted, and the answer is 0.
  if (users == nullptr || count <= 0) return 0;
  // A temporary array that this function owns from here until release_block. Any return added
  // between the two has to release it as well.
  t_dm_contact* contacts = KV_UI_NEW(t_dm_contact, static_cast<std::size_t>(count));
  if (contacts == nullptr) return -1;
  // Each entry borrows its own user's texts; the submit copies them.
  for (int i = 0; i < count; ++i) {
    contacts[i].vexoid = users[i].vexoid;
    // A user without a version is asked about with "0", as in service_Contact_Info, but the
    // version's length is not limited here.
    contacts[i].version = const_cast<char*>(or_zero(users[i].version));
  }
  const int submitted = dm_Contact_InfoM(contacts, count);
  kv::ui::release_block(contacts);
  // Differs from result_of for negative results: a submit result of -2 answers -1 here, whereas
  // the submitted rule would answer 0.
  return submitted != 0 ? -1 : 0;
}

int service_Contact_AddConfirm(const char* vexoId, const char* name, int accept) {
  // Refused before either side is told, so an id that does not fit the peer's name sends no
  // session message and no request to the server.
  if (!fits(vexoId, sizeof t_sip_peer::username - 1)) return refused(Rule::submitted);
  t_sip_peer peer{};
  // A null id leaves the username empty and the call goes on, handing the same null to the request
  // below.
  if (vexoId != nullptr) std::strcpy(peer.username, vexoId);
  {
    // Held only while the server domain is copied out of the shared settings. The session calls
    // and the submit below then run without the lock, using the local peer.
    std::lock_guard lock(kv::engine::facade_lock());
    kv::utf8_copy(peer.host,
                  kv::engine::field_text(kv::engine::settings_record().sip_server_domain));
  }
  // The peer learns the answer first; the server's record of it follows.
  if (accept != 0) {
    ui_to_session_ipa_relation_accept(peer);
  } else {
    ui_to_session_ipa_relation_reject(peer);
  }
  // Only the server request decides the answer; what the session call did is not reported.
  return result_of(Rule::submitted, dm_Contact_AddConfirm(vexoId, name, accept));
}

int service_Contact_Search(const char* keyword, int beginNumber, int expectNumber, int isFirst) {
  // A first page starts the count afresh, so an abandoned search cannot end this one early.
  if (isFirst != 0) {
    std::lock_guard lock(kv::engine::facade_lock());
    kv::engine::facade_state().contact_search_total = 0;
  }
  return result_of(Rule::submitted, dm_Contact_Search(keyword, beginNumber, expectNumber));
}

int service_Contact_Sync(const t_ui_user* newUsers, int newCount, const t_ui_user* oldUsers,
                         int oldCount) {
  // Both lists start as null with a count of 0, so a conversion that sets nothing leaves an empty
  // list for the submit and for the free below.
  t_dm_phonebook_entry* entries = nullptr;
  int count = 0;
  t_dm_phonebook_entry* old_entries = nullptr;
  int old_count = 0;
  // The two lists are converted separately, each from its own users and count, and each result
  // must be freed with the count it came back with, not the caller's.
  ui_util_dup_contact_pb(newUsers, newCount, &entries, &count);
  ui_util_dup_contact_pb(oldUsers, oldCount, &old_entries, &old_count);
  const int submitted = dm_Contact_Sync(entries, count, old_entries, old_count);
  // Both lists are freed as soon as the submit returns, whatever it answered, so the submit may
  // not keep pointers to the arrays.
  ui_util_free_contact_pb(entries, count);
  ui_util_free_contact_pb(old_entries, old_count);
  // As in service_Contact_InfoM, any nonzero result answers -1, including a negative one.
  return submitted != 0 ? -1 : 0;
}

}  // extern "C"
