#include "engine/ui_record_copy.h"

#include <cstring>
#include <string_view>

#include "dm/dm_gift.h"
#include "dm/dm_resource.h"
#include "engine/ui_alloc.h"
#include "engine/ui_phonebook_release.h"
#include "engine/ui_record_walk.h"
#include "foundation/utf8_cut.h"
#include "kestrivox/ui_release.h"

namespace {

template <class From, class To>
struct TextMap {
  char* From::*from;
  char* To::*to;
};

using DmUser = t_dm_userinfo;
using UiUser = t_ui_user;
constexpr TextMap<DmUser, UiUser> kUserTexts[] = {
    {&DmUser::vexoid, &UiUser::vexoid},     {&DmUser::username, &UiUser::user},
    {&DmUser::password, &UiUser::password}, {&DmUser::displayname, &UiUser::name},
    {&DmUser::tag, &UiUser::tag},           {&DmUser::info_phoneid, &UiUser::iphonenumber},
    {&DmUser::info_email, &UiUser::iemail}, {&DmUser::info_qq, &UiUser::iqq},
    {&DmUser::info_msn, &UiUser::imsn},     {&DmUser::smscenter, &UiUser::smscenter},
    {&DmUser::photo, &UiUser::photoId},
};

using DmCfg = t_dm_server_cfg;
using UiCfg = t_ui_server_cfg;
constexpr TextMap<DmCfg, UiCfg> kCfgTexts[] = {
    {&DmCfg::sip_ip, &UiCfg::sip_ip},
    {&DmCfg::dm_ip, &UiCfg::dm_ip},
    {&DmCfg::mdsc_ip, &UiCfg::mdsc_ip},
    {&DmCfg::smscenter, &UiCfg::smscenter},
};

using Contact = t_dm_contact;
// What a search result carries; a full copy adds kContactExtraTexts.
constexpr TextMap<Contact, UiUser> kContactTexts[] = {
    {&Contact::vexoid, &UiUser::vexoid},     {&Contact::displayname, &UiUser::name},
    {&Contact::tag, &UiUser::tag},           {&Contact::info_phoneid, &UiUser::iphonenumber},
    {&Contact::info_email, &UiUser::iemail}, {&Contact::info_qq, &UiUser::iqq},
    {&Contact::info_msn, &UiUser::imsn},     {&Contact::birthday, &UiUser::birthday},
    {&Contact::version, &UiUser::version},   {&Contact::photoid, &UiUser::photoId},
};
constexpr TextMap<Contact, UiUser> kContactExtraTexts[] = {
    {&Contact::remark, &UiUser::remark},         {&Contact::address, &UiUser::address},
    {&Contact::hobbys, &UiUser::hobby},          {&Contact::trade, &UiUser::trade},
    {&Contact::university, &UiUser::university}, {&Contact::corporation, &UiUser::corporation},
};

using DmGift = t_dm_gift;
using UiGift = t_ui_gift;
constexpr TextMap<DmGift, UiGift> kGiftTexts[] = {
    {&DmGift::vexoid, &UiGift::vexoid},   {&DmGift::to_vexoid, &UiGift::to_vexoid},
    {&DmGift::display, &UiGift::display}, {&DmGift::date, &UiGift::date},
    {&DmGift::content, &UiGift::content},
};

using Res = t_dm_resource;
using Image = t_ui_image;
constexpr TextMap<Res, Image> kResourceTexts[] = {
    {&Res::res_id, &Image::res_id},
    {&Res::count_score, &Image::count_score},
};

using DmRoom = t_dm_chatroom;
using UiRoom = t_ui_chatroom;
constexpr TextMap<DmRoom, UiRoom> kRoomTexts[] = {
    {&DmRoom::croomid, &UiRoom::id},
    {&DmRoom::croomname, &UiRoom::name},
    {&DmRoom::croomdisplay, &UiRoom::display},
    {&DmRoom::croomtype, &UiRoom::type},
};

// Copies each mapped text that is present; false when one could not be copied.
template <class From, class To, std::size_t N>
bool copy_texts(const TextMap<From, To> (&map)[N], const From& from, To& to) {
  for (const auto& m : map) {
    const char* text = from.*m.from;
    if (text == nullptr) continue;
    to.*m.to = KV_UI_STRDUP(text);
    if (to.*m.to == nullptr) return false;
  }
  return true;
}

// The bytes only when there are some and a length above 0.
bool copy_bytes(const unsigned char* data, int length, t_ui_image& to) {
  if (data == nullptr || length <= 0) return true;
  const auto size = static_cast<std::size_t>(length);
  auto* bytes = static_cast<unsigned char*>(kv::ui::alloc_zeroed(size, 1, __FILE__, __LINE__));
  if (bytes == nullptr) return false;
  std::memcpy(bytes, data, size);
  to.buf = bytes;
  to.len = length;
  return true;
}

bool copy_photo(const DmUser& from, UiUser& to) {
  return copy_bytes(from.photo_data, from.photo_len, to.photo);
}

bool copy_gifts(const Contact& from, UiUser& to) {
  if (from.gifts == nullptr || from.giftCount <= 0) return true;
  to.gifts = KV_UI_NEW(t_ui_gifts, 1);
  if (to.gifts == nullptr) return false;
  to.gifts->gifts = KV_UI_NEW(UiGift, from.giftCount);
  if (to.gifts->gifts == nullptr) return false;
  to.gifts->count = from.giftCount;
  for (int i = 0; i < from.giftCount; ++i) {
    const DmGift& g = from.gifts[i];
    UiGift& u = to.gifts->gifts[i];
    u.giftid = g.giftid;
    u.giftCount = g.giftCount;
    u.giftLevel = g.giftLevel;
    u.kind = g.kind;
    if (!copy_texts(kGiftTexts, g, u)) return false;
  }
  return true;
}

bool copy_resources(const Contact& from, UiUser& to) {
  if (from.resources == nullptr || from.resCount <= 0) return true;
  to.images = KV_UI_NEW(t_ui_images, 1);
  if (to.images == nullptr) return false;
  to.images->images = KV_UI_NEW(Image, from.resCount);
  if (to.images->images == nullptr) return false;
  to.images->count = from.resCount;
  for (int i = 0; i < from.resCount; ++i) {
    const Res& r = from.resources[i];
    Image& image = to.images->images[i];
    image.res_size = r.res_size;
    image.res_type = r.res_type;
    image.count_comment = r.count_comment;
    if (!copy_texts(kResourceTexts, r, image)) return false;
  }
  return true;
}

bool copy_contact(const Contact& from, UiUser& to, bool full) {
  to.sex = static_cast<std::int8_t>(from.sex);
  to.usertype = static_cast<std::int8_t>(from.usertype);
  to.state = from.state;
  to.index = from.index;
  to.indexgroup = from.indexgroup;
  if (!copy_texts(kContactTexts, from, to) ||
      !copy_bytes(from.photo_data, from.photo_len, to.photo)) {
    return false;
  }
  if (!full) return true;
  to.ref_type = from.ref_type;
  to.photoCount = from.photo_count;
  return copy_texts(kContactExtraTexts, from, to) && copy_gifts(from, to) &&
         copy_resources(from, to);
}

t_ui_user* dup_contacts(const Contact* contacts, int count, bool full) {
  if (contacts == nullptr || count <= 0) return nullptr;
  t_ui_user* users = KV_UI_NEW(t_ui_user, count);
  if (users == nullptr) return nullptr;
  for (int i = 0; i < count; ++i) {
    if (!copy_contact(contacts[i], users[i], full)) {
      service_free_user(users, count);
      return nullptr;
    }
  }
  return users;
}

// One part of a date-and-time text, cut to what a 16-byte field holds.
constexpr std::size_t kDateTimePart = 15;
void copy_part(std::string_view part, char* to, bool terminate) {
  const std::size_t fit = kv::utf8_fit(part, kDateTimePart);
  std::memcpy(to, part.data(), fit);
  if (terminate) to[fit] = '\0';
}

}  // namespace

extern "C" {

t_ui_user* ui_util_dup_user(const t_dm_userinfo* user) {
  if (user == nullptr) return nullptr;
  t_ui_user* copy = KV_UI_NEW(t_ui_user, 1);
  if (copy == nullptr) return nullptr;
  if (!copy_texts(kUserTexts, *user, *copy) || !copy_photo(*user, *copy)) {
    service_free_user(copy, 1);
    return nullptr;
  }
  return copy;
}

t_ui_server_cfg* ui_util_dup_serverCfg(const t_dm_server_cfg* cfg) {
  if (cfg == nullptr) return nullptr;
  t_ui_server_cfg* copy = KV_UI_NEW(t_ui_server_cfg, 1);
  if (copy == nullptr) return nullptr;
  if (!copy_texts(kCfgTexts, *cfg, *copy)) {
    service_free_server_cfg(copy);
    return nullptr;
  }
  copy->sip_port = cfg->sip_port;
  copy->dm_port = cfg->dm_port;
  copy->mdsc_port = cfg->mdsc_port;
  return copy;
}

t_ui_user* ui_util_dup_contacts(const t_dm_contact* contacts, int count) {
  return dup_contacts(contacts, count, true);
}

t_ui_user* ui_util_dup_contacts_for_search(const t_dm_contact* contacts, int count) {
  return dup_contacts(contacts, count, false);
}

t_ui_chatroom* ui_util_dup_chatrooms(const t_dm_chatroom* rooms, int count) {
  if (rooms == nullptr || count <= 0) return nullptr;
  t_ui_chatroom* copy = KV_UI_NEW(t_ui_chatroom, count);
  if (copy == nullptr) return nullptr;
  for (int i = 0; i < count; ++i) {
    const DmRoom& from = rooms[i];
    UiRoom& to = copy[i];
    to.count = from.croomcount;
    to.notice = from.notice;
    to.value = from.reserved;
    if (!copy_texts(kRoomTexts, from, to) ||
        !copy_bytes(from.photo_data, from.photo_len, to.photo)) {
      kv::ui::release_array(kv::ui::record_desc<UiRoom>(), copy, count, kv::ui::release_block);
      return nullptr;
    }
  }
  return copy;
}

void ui_util_dup_contact_pb(const t_ui_user* users, int count, t_dm_phonebook_entry** out,
                            int* out_count) {
  if (out == nullptr || out_count == nullptr) return;
  *out = nullptr;
  *out_count = 0;
  if (users == nullptr || count <= 0) return;
  auto* entries = KV_UI_NEW(t_dm_phonebook_entry, count);
  if (entries == nullptr) return;
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    const t_ui_user& user = users[i];
    if (user.iphonenumber == nullptr) continue;
    t_dm_phonebook_entry& entry = entries[kept++];
    entry.phone = KV_UI_STRDUP(user.iphonenumber);
    entry.name = KV_UI_STRDUP(user.name != nullptr ? user.name : "");
    if (entry.phone == nullptr || entry.name == nullptr) {
      ::ui_util_free_contact_pb(entries, kept);
      return;
    }
  }
  *out = entries;
  *out_count = kept;
}

void ui_util_free_contact_pb(t_dm_phonebook_entry* entries, int count) {
  ::ui_util_free_contact_pb<t_dm_phonebook_entry>(entries, count);
}

void ui_util_parse_datatime(const char* text, char* date, char* time) {
  if (text == nullptr || date == nullptr || time == nullptr) return;
  const std::string_view whole(text);
  const std::size_t blank = whole.find(' ');
  if (blank == std::string_view::npos) return;
  copy_part(whole.substr(0, blank), date, false);
  copy_part(whole.substr(blank + 1), time, true);
}

}  // extern "C"
