#include "dm/dm_chatroom.h"

#include <cstring>

#include "dm/dm_chatroom_road.h"
#include "dm/dm_core.h"
#include "dm/dm_envelope.h"
#include "dm/dm_road.h"
#include "dm/dm_submit.h"
#include "dm/dm_xml.h"
#include "foundation/trace.h"
#include "foundation/utf8_cut.h"

namespace kv::dm {

bool add_account_first(RequestDocument& document, xmlNode* parent, const char* vexoid,
                       const char* password) {
  xmlNode* anchor = xmlFirstElementChild(parent);
  if (anchor != nullptr && node_is(anchor, "mc")) anchor = xmlNextElementSibling(anchor);
  for (const auto& [name, text] : {std::pair{"vexoid", vexoid}, std::pair{"password", password}}) {
    if (text == nullptr) continue;
    xmlNode* added = document.add(name, text, parent);
    if (added == nullptr) return false;
    if (anchor != nullptr) xmlAddPrevSibling(anchor, added);
  }
  return true;
}

namespace {

using A = t_dm_account;
using P = t_dm_chatroom_param;
using S = t_dm_chatroom_search_param;
using Room = t_dm_chatroom;
using L = t_dm_chatroom_list;
using Tree = t_dm_chatroom_tree;
using M = t_dm_chatroom_member;
using I = t_dm_chatroom_info;

// The account pair the request records carry.
constexpr auto kAccountRows = rows<A>({
    {"vexoid", text<&A::vexoid>},
    {"password", text<&A::password>},
});
constexpr TableOf<A> kAccountTable = table(kAccountRows);

template <class Record>
bool account_first(const Record* record, RequestDocument& document, xmlNode* parent) {
  const A* a = record->account;
  return a == nullptr || add_account_first(document, parent, a->vexoid, a->password);
}
template <class Record>
void release_account(Record* record) {
  release_record(kAccountTable, record->account);
  record->account = nullptr;
}

constexpr Hooks kParamHooks{nullptr, build_hook<&account_first<P>>, nullptr,
                            release_hook<&release_account<P>>};
constexpr Hooks kSearchHooks{nullptr, build_hook<&account_first<S>>, nullptr,
                             release_hook<&release_account<S>>};
constexpr auto kParamRows = rows<P>({
    {"croomid", text<&P::croomid>},
    {"confirmed_vexoid", text<&P::member_vexoid>},
    {"content", text<&P::content>},
});
constexpr TableOf<P> kParamTable = table(kParamRows, kParamHooks);

// The documents, after "mc", "vexoid" and "password" unless "mc" comes last.
constexpr auto kAllowRows = rows<P>({{"status", integer<&P::flag>}});
constexpr auto kMembersGetRows = rows<P>({
    {"croomid", text<&P::croomid>},
    {"version", integer<&P::version>},
});
constexpr auto kSubscriptRows = rows<P>({
    {"croomid", text<&P::croomid>},
    {"flag", integer<&P::flag>},
});
constexpr auto kApplyRows = rows<P>({
    {"croomid", text<&P::croomid>},
    {"content", text<&P::content>},
});
constexpr auto kExitRows = rows<P>({{"croomid", text<&P::croomid>}});
constexpr auto kConfirmRows = rows<P>({
    {"result", integer<&P::flag>},
    {"confirmed_vexoid", text<&P::member_vexoid>},
    {"croomid", text<&P::croomid>},
    {"content", text<&P::content>},
});
constexpr auto kModifyRows = rows<P>({
    {"flag", integer<&P::flag>},
    {"confirmed_vexoid", text<&P::member_vexoid>},
    {"croomid", text<&P::croomid>},
});
constexpr TableOf<P> kAllowDoc = table(kAllowRows, kParamHooks);
constexpr TableOf<P> kMembersGetDoc =
    table(kMembersGetRows, kParamHooks, RequestDocument::Mc::later);
constexpr TableOf<P> kSubscriptDoc = table(kSubscriptRows, kParamHooks);
constexpr TableOf<P> kApplyDoc = table(kApplyRows, kParamHooks);
constexpr TableOf<P> kExitDoc = table(kExitRows, kParamHooks);
constexpr TableOf<P> kConfirmDoc = table(kConfirmRows, kParamHooks);
constexpr TableOf<P> kModifyDoc = table(kModifyRows, kParamHooks);

constexpr auto kSearchRows = rows<S>({
    {"keyword", text<&S::keyword>},
    {"sort", integer<&S::sort>},
    {"begrecordnum", integer<&S::begin>},
    {"offrecordnum", integer<&S::offset>},
    {"flag", integer<&S::flag>},
});
constexpr TableOf<S> kSearchTable = table(kSearchRows, kSearchHooks, RequestDocument::Mc::later);

// "1" gives 1, "2" gives 2, anything else 0.
int sex_of(const xmlNode* element) {
  const std::string text = node_text(element);
  return !text.empty() && (text[0] == '1' || text[0] == '2') ? text[0] - '0' : 0;
}

// Valid Base64 only: the foundation's decoder turns stray characters into 255.
bool is_base64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      ++padding;
      continue;
    }
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet || padding > 0) return false;
  }
  return padding <= 2;
}

int take_room_photo(const xmlNode* element, Room*, NoStore*) {
  if (!node_is(element, "croomphoto")) return 0;
  return is_base64(node_text(element)) ? 0 : 1;
}

constexpr auto kRoomRows = rows<Room>({
    {"croomid", text<&Room::croomid>},
    {"croomname", text<&Room::croomname>},
    {"croomdisplay", text<&Room::croomdisplay>},
    {"croomtype", text<&Room::croomtype>},
    {"croomphoto", base64<&Room::photo_data, &Room::photo_len>},
    {"croomcount", integer<&Room::croomcount>},
    {"notice", integer<&Room::notice>},
});
constexpr TableOf<Room> kRoomTable = table(kRoomRows, Hooks{parse_hook<&take_room_photo>});

void release_title(L* list) {
  KV_FREE(list->title);
  list->title = nullptr;
}
bool copy_title(const L* from, L* to) {
  to->title = text_dup(from->title);
  return from->title == nullptr || to->title != nullptr;
}

// Both count elements set the count; integers own nothing, so two rows may fill one.
constexpr auto kListRows = rows<L>({
    {"version", integer<&L::version>},
    {"record_num", integer<&L::count>},
    {"retrecordnum", integer<&L::count>},
    {"chatrooms", list<&L::count, &L::rooms>(kRoomTable, nullptr)},
});
constexpr TableOf<L> kListTable =
    table(kListRows, Hooks{nullptr, nullptr, copy_hook<&copy_title>, release_hook<&release_title>});

constexpr auto kGroupRows = rows<L>({
    {"title", text<&L::title>},
    {"record_num", integer<&L::count>},
    {"chatrooms", list<&L::count, &L::rooms>(kRoomTable, nullptr)},
});
constexpr TableOf<L> kGroupTable = table(kGroupRows);

int take_lists(const xmlNode* element, Tree* tree, NoStore*);

constexpr auto kTreeRows = rows<Tree>({
    {"version", integer<&Tree::version>},
    {"list_num", integer<&Tree::count>},
    {"lists", list<&Tree::count, &Tree::groups>(kGroupTable, nullptr)},
});
constexpr TableOf<Tree> kTreeTable = table(kTreeRows, Hooks{parse_hook<&take_lists>});

// Every child of "lists" takes the next group, but only one named "list" is read.
int take_lists(const xmlNode* element, Tree* tree, NoStore*) {
  if (!node_is(element, "lists")) return 0;
  const int announced = tree->groups != nullptr ? 0 : tree->count;
  if (tree->groups != nullptr) return 1;  // the count now says how many the first holds
  int present = 0;
  for_each_element(element, [&](const xmlNode*) { present += present < announced ? 1 : 0; });
  if (present <= 0) return 1;
  auto* groups = static_cast<L*>(KV_CALLOC(static_cast<std::size_t>(present), sizeof(L)));
  if (groups == nullptr) return kFamilyNoMemory;
  tree->groups = groups;
  tree->count = present;
  int at = 0;
  int result = 1;
  for_each_element(element, [&](const xmlNode* child) {
    if (at >= present || result < 0) return;
    if (node_is(child, "list") && parse_children(kGroupTable, child, &groups[at], nullptr) < 0) {
      result = kFamilyNoMemory;
    }
    ++at;
  });
  return result;
}

int take_sex(const xmlNode* element, M* member, NoStore*) {
  if (!node_is(element, "sex")) return 0;
  member->sex = sex_of(element);
  return 1;
}

constexpr auto kMemberRows = rows<M>({
    {"cusertype", integer<&M::cusertype>},
    {"vexoid", text<&M::vexo_id>},
    {"display", text<&M::user_name>},
    {"photo", text<&M::photoid>},
    {"sex", integer<&M::sex>},
});
constexpr TableOf<M> kMemberTable = table(kMemberRows, Hooks{parse_hook<&take_sex>});

void release_photo(I* info) {
  KV_FREE(info->photo_data);
  info->photo_data = nullptr;
  info->photo_len = 0;
}

constexpr auto kInfoRows = rows<I>({
    {"version", integer<&I::version>},
    {"croomtype", integer<&I::croomtype>},
    {"cmembercount", integer<&I::member_count>},
    {"userlist", list<&I::member_count, &I::chatroom_members>(kMemberTable, nullptr)},
});
constexpr TableOf<I> kInfoTable =
    table(kInfoRows, Hooks{nullptr, nullptr, nullptr, release_hook<&release_photo>});

// The families.

template <class Slot>
Slot as(AnySlot slot) {
  return slot_as<Slot>(slot);
}
using Slots = t_dm_callbacks;

constexpr LazyDesc kRecommendDesc{&kAccountTable.table, &kAccountTable.table, &kListTable.table,
                                  nullptr, [](AnySlot slot, t_dm_error error, void* list, void*) {
                                    as<decltype(Slots::On_ChatRoomRecommendGet)>(slot)(
                                        error, static_cast<L*>(list));
                                  }};
constexpr LazyDesc kSearchDesc{&kSearchTable.table, &kSearchTable.table, &kListTable.table, nullptr,
                               [](AnySlot slot, t_dm_error error, void* list, void*) {
                                 as<decltype(Slots::On_ChatRoomSearch)>(slot)(
                                     error, static_cast<L*>(list));
                               }};
constexpr LazyDesc kTreeDesc{&kAccountTable.table, &kAccountTable.table, &kTreeTable.table, nullptr,
                             [](AnySlot slot, t_dm_error error, void* tree, void*) {
                               as<decltype(Slots::On_ChatRoomTreeGet)>(slot)(
                                   error, static_cast<Tree*>(tree));
                             }};
constexpr LazyDesc kMembersDesc{
    &kParamTable.table, &kMembersGetDoc.table, &kInfoTable.table,
    [](void* info, const void* param) {
      utf8_copy(static_cast<I*>(info)->room_id, static_cast<const P*>(param)->croomid);
    },
    [](AnySlot slot, t_dm_error error, void* info, void*) {
      as<decltype(Slots::On_ChatRoomMembersGet)>(slot)(error, static_cast<I*>(info));
    }};

// The change requests report the request's own values.
constexpr OnRequestDesc kAllowDesc{
    &kParamTable.table, &kAllowDoc.table, nullptr, [](AnySlot slot, t_dm_error error, void* param) {
      as<decltype(Slots::On_ChatRoomRecommendAllow)>(slot)(error, static_cast<P*>(param)->flag);
    }};
constexpr OnRequestDesc kSubscriptDesc{&kParamTable.table, &kSubscriptDoc.table, nullptr,
                                       [](AnySlot slot, t_dm_error error, void* record) {
                                         const P* param = static_cast<P*>(record);
                                         as<decltype(Slots::On_ChatRoomSubscript)>(slot)(
                                             error, param->croomid, param->flag == 1 ? 1 : 0);
                                       }};
template <auto Member>
constexpr void (*kRoomOnly)(AnySlot, t_dm_error, void*) =
    [](AnySlot slot, t_dm_error error, void* record) {
      using Fn = std::remove_cvref_t<decltype(std::declval<Slots&>().*Member)>;
      as<Fn>(slot)(error, static_cast<P*>(record)->croomid);
    };
constexpr OnRequestDesc kApplyDesc{&kParamTable.table, &kApplyDoc.table, nullptr,
                                   kRoomOnly<&Slots::On_ChatRoomApply>};
constexpr OnRequestDesc kExitDesc{&kParamTable.table, &kExitDoc.table, nullptr,
                                  kRoomOnly<&Slots::On_ChatRoomExit>};
constexpr OnRequestDesc kConfirmDesc{&kParamTable.table, &kConfirmDoc.table, nullptr,
                                     kRoomOnly<&Slots::On_ChatRoomConfirm>};
constexpr OnRequestDesc kModifyDesc{&kParamTable.table, &kModifyDoc.table, nullptr,
                                    kRoomOnly<&Slots::On_ChatRoomModify>};

// A request record with copies of the account and of the texts; NULL without the
// account or memory.
P* new_param(const char* croomid, const char* member, const char* content, int version, int flag) {
  A* account = new_account_record(kAccountTable);
  if (account == nullptr) return nullptr;
  P* param = new_record(kParamTable);
  if (param == nullptr) {
    release_record(kAccountTable, account);
    return nullptr;
  }
  param->account = account;
  param->croomid = text_dup(croomid);
  param->member_vexoid = text_dup(member);
  param->content = text_dup(content);
  param->version = version;
  param->flag = flag;
  if ((croomid != nullptr && param->croomid == nullptr) ||
      (member != nullptr && param->member_vexoid == nullptr) ||
      (content != nullptr && param->content == nullptr)) {
    release_record(kParamTable, param);
    return nullptr;
  }
  return param;
}

int submit_param(int type, const char* croomid, const char* member, const char* content,
                 int version, int flag) {
  P* param = new_param(croomid, member, content, version, flag);
  return param != nullptr ? dm_submit(type, param) : 0;
}

int submit_account(int type) {
  A* account = new_account_record(kAccountTable);
  return account != nullptr ? dm_submit(type, account) : 0;
}

void run(t_dm_thread_arg* arg) {
  if (arg == nullptr) return;
  const RequestType* type = request_type(arg->operation);
  if (type != nullptr && type->family != nullptr) road_run(*type, *arg);
}

}  // namespace

const Family kChatRoomRecommendFamily = LazyFamily<kRecommendDesc>::family();
const Family kChatRoomSearchFamily = LazyFamily<kSearchDesc>::family();
const Family kChatRoomTreeFamily = LazyFamily<kTreeDesc>::family();
const Family kChatRoomMembersFamily = LazyFamily<kMembersDesc>::family();
const Family kChatRoomAllowFamily = OnRequestFamily<kAllowDesc>::family();
const Family kChatRoomSubscriptFamily = OnRequestFamily<kSubscriptDesc>::family();
const Family kChatRoomApplyFamily = OnRequestFamily<kApplyDesc>::family();
const Family kChatRoomExitFamily = OnRequestFamily<kExitDesc>::family();
const Family kChatRoomConfirmFamily = OnRequestFamily<kConfirmDesc>::family();
const Family kChatRoomModifyFamily = OnRequestFamily<kModifyDesc>::family();

const Table& chatroom_member_table() { return kMemberTable.table; }
const Table& chatroom_table() { return kRoomTable.table; }
const Table& chatroom_list_table() { return kListTable.table; }

}  // namespace kv::dm

using kv::dm::kAccountTable;
using kv::dm::kParamTable;
using kv::dm::kSearchTable;

int dm_ChatRooms_Recommend_Get() { return kv::dm::submit_account(DM_OT_ChatRoom_Recommend_Get); }

int dm_ChatRooms_Recommend_Allow(int status) {
  return kv::dm::submit_param(DM_OT_ChatRoom_Recommend_Allow, nullptr, nullptr, nullptr, 0, status);
}

int dm_ChatRooms_List_Get() { return kv::dm::submit_account(DM_OT_ChatRoom_Tree_Get); }

int dmChatRoomMemberGet(const char* croomid, int version) {
  return kv::dm::submit_param(DM_OT_ChatRoom_Members_Get, croomid, nullptr, nullptr, version, 0);
}

int dmChatRoomSearch(const char* keyword, int sort, int begin, int offset, int flag) {
  if (keyword == nullptr) return -1;
  auto* account = kv::dm::new_account_record(kAccountTable);
  if (account == nullptr) return -1;
  t_dm_chatroom_search_param* param = kv::dm::new_record(kSearchTable);
  if (param == nullptr) {
    kv::dm::release_record(kAccountTable, account);
    return -1;
  }
  param->account = account;
  param->keyword = kv::dm::text_dup(keyword);
  param->sort = sort;
  param->begin = begin;
  param->offset = offset;
  param->flag = flag;
  if (param->keyword == nullptr) {
    kv::dm::release_record(kSearchTable, param);
    return -1;
  }
  const int id = dm_submit(DM_OT_ChatRoom_Search, param);
  return id != 0 ? id : -1;
}

int dmChatRoomSubscript(const char* croomid, int flag) {
  return kv::dm::submit_param(DM_OT_ChatRoom_Subscript, croomid, nullptr, nullptr, 0,
                              flag == 1 ? 1 : 2);
}

int dmChatRoomApply(const char* croomid, const char* content) {
  return kv::dm::submit_param(DM_OT_ChatRoom_Apply, croomid, nullptr, content, 0, 0);
}

int dmChatRoomExit(const char* croomid) {
  return kv::dm::submit_param(DM_OT_ChatRoom_Exit, croomid, nullptr, nullptr, 0, 0);
}

int dmChatRoomConfrim(int result, const char* member_vexoid, const char* croomid,
                      const char* content) {
  return kv::dm::submit_param(DM_OT_ChatRoom_Confirm, croomid, member_vexoid, content, 0, result);
}

int dmChatRoomModify(int flag, const char* member_vexoid, const char* croomid) {
  return kv::dm::submit_param(DM_OT_ChatRoom_Modify, croomid, member_vexoid, nullptr, 0, flag);
}

std::string dm_Util_ChatRoomListRequestXmlBuild(const t_dm_account* account) {
  return kv::dm::build_document(kAccountTable, account);
}

std::string dm_Util_ChatRoomSearchRequestXmlBuild(const t_dm_chatroom_search_param* param) {
  return kv::dm::build_document(kSearchTable, param);
}

std::string dm_Util_ChatRoomMemberListRequestXmlBuild(const t_dm_chatroom_param* param) {
  return kv::dm::build_document(kv::dm::kMembersGetDoc, param);
}

std::string dm_Util_ChatRoomsChangeXmlBuild(int type, const t_dm_chatroom_param* param) {
  using namespace kv::dm;
  switch (type) {
    case DM_OT_ChatRoom_Recommend_Allow:
      return build_document(kAllowDoc, param);
    case DM_OT_ChatRoom_Subscript:
      return build_document(kSubscriptDoc, param);
    case DM_OT_ChatRoom_Apply:
      return build_document(kApplyDoc, param);
    case DM_OT_ChatRoom_Exit:
      return build_document(kExitDoc, param);
    case DM_OT_ChatRoom_Confirm:
      return build_document(kConfirmDoc, param);
    case DM_OT_ChatRoom_Modify:
      return build_document(kModifyDoc, param);
    default:
      return {};
  }
}

void dm_Util_ChatRoomArrayFree(t_dm_chatroom* rooms, int count) {
  kv::dm::release_entries(kv::dm::kRoomTable.table, rooms, count);
}

void dm_Util_ChatRoomListFree(t_dm_chatroom_list* list) {
  kv::dm::release_record(kv::dm::kListTable, list);
}

void dm_Util_ChatRoomTreeFree(t_dm_chatroom_tree* tree) {
  kv::dm::release_record(kv::dm::kTreeTable, tree);
}

void dm_Util_AccountFree(t_dm_account* account) { kv::dm::release_record(kAccountTable, account); }

void dm_Util_ChatRoomParamFree(t_dm_chatroom_param* param) {
  kv::dm::release_record(kParamTable, param);
}

void dm_Util_ChatRoomSearchParamFree(t_dm_chatroom_search_param* param) {
  kv::dm::release_record(kSearchTable, param);
}

void dm_Util_ChatRoomsInfoFree(t_dm_chatroom_info* info) {
  kv::dm::release_record(kv::dm::kInfoTable, info);
}

void dm_Do_ChatRooms(t_dm_thread_arg* arg) { kv::dm::run(arg); }
void dm_Do_ChatRoomTree(t_dm_thread_arg* arg) { kv::dm::run(arg); }
void dm_Do_ChatRoomMembers(t_dm_thread_arg* arg) { kv::dm::run(arg); }
void dm_Do_ChatRoomsChange(t_dm_thread_arg* arg) { kv::dm::run(arg); }
