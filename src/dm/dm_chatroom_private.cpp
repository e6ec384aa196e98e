#include "dm/dm_chatroom_private.h"

#include <cstring>
#include <string_view>

#include "dm/dm_chatroom_road.h"
#include "dm/dm_core.h"
#include "dm/dm_road.h"
#include "dm/dm_submit.h"
#include "dm/dm_xml.h"
#include "foundation/utf8_cut.h"

namespace kv::dm {
namespace {

using I = t_dm_chatroom_info;
using M = t_dm_chatroom_member;

// What a private room's member carries.
constexpr auto kMemberRows = rows<M>({
    {"membertype", integer<&M::cusertype>},
    {"memberid", text<&M::vexo_id>},
    {"user_name", text<&M::user_name>},
});
constexpr TableOf<M> kMemberTable = table(kMemberRows);
constexpr auto kMemberDocRows = rows<M>({
    {"memberid", text<&M::vexo_id>},
    {"membertype", integer<&M::cusertype>},
});
constexpr TableOf<M> kMemberDoc = table(kMemberDocRows);

template <std::size_t N>
void copy_bounded(char (&to)[N], const char (&from)[N]) {
  utf8_copy(to, std::string_view(from, strnlen(from, N)));
}

// The fixed texts, read within their fields whatever the caller left in them; a member
// count below 0 or without an array is 0.
bool copy_fixed(const I* from, I* to) {
  copy_bounded(to->room_id, from->room_id);
  copy_bounded(to->room_name, from->room_name);
  copy_bounded(to->room_desc, from->room_desc);
  copy_bounded(to->code, from->code);
  if (to->chatroom_members == nullptr || to->member_count < 0) to->member_count = 0;
  return true;
}

// The copy and the release; a member count below 0 or without an array copies as 0.
constexpr auto kCopyRows = rows<I>({
    {"version", integer<&I::version>},
    {"croomtype", integer<&I::croomtype>},
    {"photo", base64<&I::photo_data, &I::photo_len>},
    {"membernumber", integer<&I::memberMax>},
    {"countinqueue", integer<&I::queueMax>},
    {"talkduration", integer<&I::talkDuration>},
    {"op_type", integer<&I::op_type>},
    {"members", list<&I::member_count, &I::chatroom_members>(kMemberTable, "member")},
});
constexpr TableOf<I> kCopyTable = table(kCopyRows, Hooks{nullptr, nullptr, copy_hook<&copy_fixed>});

bool account_first(const I*, RequestDocument& document, xmlNode* parent) {
  const Account a = account();
  return add_account_first(document, parent, a.vexoid.c_str(), a.password.c_str());
}
constexpr Hooks kDocHooks{nullptr, build_hook<&account_first>};

constexpr auto kCreateRows = rows<I>({
    {"croomname", fixed_text<&I::room_name>},
    {"display", fixed_text<&I::room_desc>},
    {"membernumber", integer<&I::memberMax>},
    {"talkduration", integer<&I::talkDuration>},
    {"countinqueue", integer<&I::queueMax>},
    {"code", fixed_text<&I::code>},
    {"photo", base64<&I::photo_data, &I::photo_len>},
    {"members_num", integer<&I::member_count>},
    {"members", list<&I::member_count, &I::chatroom_members>(kMemberDoc, "member")},
});
constexpr auto kUpdateRows = rows<I>({
    {"croomid", fixed_text<&I::room_id>},
    {"croomname", fixed_text<&I::room_name>},
    {"display", fixed_text<&I::room_desc>},
    {"membernumber", integer<&I::memberMax>},
    {"talkduration", integer<&I::talkDuration>},
    {"countinqueue", integer<&I::queueMax>},
    {"photo", base64<&I::photo_data, &I::photo_len>},
});
constexpr auto kMemberReqRows = rows<I>({
    {"croomid", fixed_text<&I::room_id>},
    {"op_type", integer<&I::op_type>},
    {"members_num", integer<&I::member_count>},
    {"members", list<&I::member_count, &I::chatroom_members>(kMemberDoc, "member")},
});
constexpr auto kSettingRows = rows<I>({{"croomid", fixed_text<&I::room_id>}});
constexpr TableOf<I> kCreateDoc = table(kCreateRows, kDocHooks);
constexpr TableOf<I> kUpdateDoc = table(kUpdateRows, kDocHooks);
constexpr TableOf<I> kMemberReqDoc = table(kMemberReqRows, kDocHooks);
constexpr TableOf<I> kSettingDoc = table(kSettingRows, kDocHooks);

// Private rooms keep at most 9 characters of a room id.
constexpr std::size_t kPrivateRoomId = 10;

int take_room_id(const xmlNode* element, I* room, NoStore*) {
  if (!node_is(element, "croomid")) return 0;
  utf8_copy(room->room_id, kPrivateRoomId, node_text(element));
  return 1;
}

// What a reply writes into the record; the rest keeps the request's values.
constexpr auto kReplyRows = rows<I>({
    {"croomtype", integer<&I::croomtype>},
    {"membernumber", integer<&I::memberMax>},
    {"talkduration", integer<&I::talkDuration>},
    {"countinqueue", integer<&I::queueMax>},
});
constexpr TableOf<I> kReplyTable = table(kReplyRows, Hooks{parse_hook<&take_room_id>});

template <auto Slot>
void deliver(AnySlot slot, t_dm_error error, void* room) {
  using Fn = std::remove_cvref_t<decltype(std::declval<t_dm_callbacks&>().*Slot)>;
  slot_as<Fn>(slot)(error, static_cast<I*>(room));
}

constexpr OnRequestDesc kCreateDesc{&kCopyTable.table, &kCreateDoc.table, &kReplyTable.table,
                                    deliver<&t_dm_callbacks::On_ChatRoomPrivateCreate>};
constexpr OnRequestDesc kUpdateDesc{&kCopyTable.table, &kUpdateDoc.table, &kReplyTable.table,
                                    deliver<&t_dm_callbacks::On_ChatRoomPrivateUpdate>};
constexpr OnRequestDesc kMemberDesc{&kCopyTable.table, &kMemberReqDoc.table, &kReplyTable.table,
                                    deliver<&t_dm_callbacks::On_ChatRoomPrivateMember>};
constexpr OnRequestDesc kSettingDesc{&kCopyTable.table, &kSettingDoc.table, &kReplyTable.table,
                                     deliver<&t_dm_callbacks::On_ChatRoomPrivateSetting>};

void submit_copy(int type, const I* room) {
  I* copy = dm_Util_ChatRoomPrivateCopy(room);
  if (copy == nullptr) return;
  if (!account().known()) {
    dm_Util_ChatRoomPrivateFree(copy);
    return;
  }
  dm_submit(type, copy);
}

}  // namespace

const Family kChatRoomPrivateFamilies[4] = {
    OnRequestFamily<kCreateDesc>::family(),
    OnRequestFamily<kUpdateDesc>::family(),
    OnRequestFamily<kMemberDesc>::family(),
    OnRequestFamily<kSettingDesc>::family(),
};

}  // namespace kv::dm

t_dm_chatroom_info* dm_Util_ChatRoomPrivateCopy(const t_dm_chatroom_info* room) {
  return kv::dm::copy_record(kv::dm::kCopyTable, room);
}

void dm_Util_ChatRoomPrivateFree(t_dm_chatroom_info* room) {
  kv::dm::release_record(kv::dm::kCopyTable, room);
}

std::string dm_Util_ChatRoomPrivateXmlBuild(int type, const t_dm_chatroom_info* room) {
  using namespace kv::dm;
  switch (type) {
    case DM_OT_ChatRoomPrivate_Create:
      return build_document(kCreateDoc, room);
    case DM_OT_ChatRoomPrivate_Update:
      return build_document(kUpdateDoc, room);
    case DM_OT_ChatRoomPrivate_Member:
      return build_document(kMemberReqDoc, room);
    case DM_OT_ChatRoomPrivate_Setting:
      return build_document(kSettingDoc, room);
    default:
      return {};
  }
}

void dm_ChatRoomPrivate_Create(const t_dm_chatroom_info* room) {
  kv::dm::submit_copy(DM_OT_ChatRoomPrivate_Create, room);
}

void dm_ChatRoomPrivate_Update(const t_dm_chatroom_info* room) {
  kv::dm::submit_copy(DM_OT_ChatRoomPrivate_Update, room);
}

void dm_ChatRoomPrivate_Member(const t_dm_chatroom_info* room) {
  kv::dm::submit_copy(DM_OT_ChatRoomPrivate_Member, room);
}

void dm_ChatRoomPrivate_Setting_Get(const char* room_id) {
  if (!kv::dm::account().known()) return;
  t_dm_chatroom_info* room = kv::dm::new_record(kv::dm::kCopyTable);
  if (room == nullptr) return;
  kv::utf8_copy(room->room_id, kv::dm::kPrivateRoomId, room_id);
  dm_submit(DM_OT_ChatRoomPrivate_Setting, room);
}

void dm_Do_ChatRoomPrivate(t_dm_thread_arg* arg) {
  if (arg == nullptr) return;
  const kv::dm::RequestType* type = kv::dm::request_type(arg->operation);
  if (type != nullptr && type->family != nullptr) kv::dm::road_run(*type, *arg);
}
