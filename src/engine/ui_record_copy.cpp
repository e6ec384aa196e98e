#include "engine/ui_record_copy.h"

#include <cstring>

#include "engine/ui_alloc.h"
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

bool copy_photo(const DmUser& from, UiUser& to) {
  if (from.photo_data == nullptr || from.photo_len <= 0) return true;
  const auto length = static_cast<std::size_t>(from.photo_len);
  auto* bytes = static_cast<unsigned char*>(kv::ui::alloc_zeroed(length, 1, __FILE__, __LINE__));
  if (bytes == nullptr) return false;
  std::memcpy(bytes, from.photo_data, length);
  to.photo.buf = bytes;
  to.photo.len = from.photo_len;
  return true;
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

}  // extern "C"
