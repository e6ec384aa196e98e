#include "dm/dm_userinfo.h"

#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>

#include "dm/dm_core.h"
#include "dm/dm_family.h"
#include "dm/dm_road.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_submit.h"
#include "foundation/mem.h"

namespace kv::dm {
namespace {

using U = t_dm_userinfo;

// What replies read. "sex" and "usertype" go by their first character (the hook);
// "imsi", "password", "marketcode" and the photo bytes are only ever sent.
int take_user_element(const xmlNode* element, U* user, NoStore*) {
  for (const char* sent_only : {"imsi", "password", "marketcode", "photo_data"}) {
    if (node_is(element, sent_only)) return 1;
  }
  const bool sex = node_is(element, "sex");
  if (!sex && !node_is(element, "usertype")) return 0;
  const char first = node_text(element)[0];
  if (sex) {
    user->sex = static_cast<signed char>(first == '1' ? 1 : first == '2' ? 2 : 0);
  } else {
    user->usertype = static_cast<signed char>(first >= '0' && first <= '3' ? first - '0' : 2);
  }
  return 1;
}

constexpr auto kUserRows = rows<U>({
    {"vexoid", text<&U::vexoid>},
    {"imsi", text<&U::imsi>},
    {"username", text<&U::username>},
    {"password", text<&U::password>},
    {"displayname", text<&U::displayname>},
    {"tag", text<&U::tag>},
    {"info_phoneid", text<&U::info_phoneid>},
    {"info_email", text<&U::info_email>},
    {"info_qq", text<&U::info_qq>},
    {"info_msn", text<&U::info_msn>},
    {"birthday", text<&U::birthday>},
    {"address", text<&U::address>},
    {"sex", {}},
    {"usertype", {}},
    {"photo_data", base64<&U::photo_data, &U::photo_len>},
    {"photo", text<&U::photo>},
    {"smscenter", text<&U::smscenter>},
    {"marketcode", text<&U::marketcode>},
    {"version", text<&U::version>},
    {"referrer", text<&U::referrer>},
    {"hobbys", text<&U::hobbys>},
    {"trade", text<&U::trade>},
    {"university", text<&U::university>},
    {"corporation", text<&U::corporation>},
    {"DND", integer<&U::DND>},
    {"integral", integer<&U::integral>},
    {"mbill", integer<&U::mbill>},
    {"mcoin", integer<&U::mcoin>},
});
// The copy takes every text and the photo bytes by the rows, then gives up what it
// must not carry: the version, the integers, and the photo id beside photo bytes.
bool trim_copy(const U* from, U* to) {
  to->sex = from->sex;
  to->usertype = from->usertype;
  KV_FREE(to->version);
  to->version = nullptr;
  to->DND = to->integral = to->mbill = to->mcoin = 0;
  if (to->photo_data != nullptr) {
    KV_FREE(to->photo);
    to->photo = nullptr;
  }
  return true;
}

constexpr TableOf<U> kUserTable =
    table(kUserRows, Hooks{.parse = parse_hook<&take_user_element>, .copy = copy_hook<&trim_copy>});
static_assert(kUserRows.rows.size() == 28);

// The documents, one per type, in the order each sends.
constexpr auto kRegisterRows = rows<U>({
    {"username", text<&U::username>},
    {"password", text<&U::password>},
    {"imsi", text<&U::imsi>},
    {"displayname", text<&U::displayname>},
    {"info_phoneid", text<&U::info_phoneid>},
    {"info_qq", text<&U::info_qq>},
    {"info_msn", text<&U::info_msn>},
    {"info_email", text<&U::info_email>},
    {"marketcode", text<&U::marketcode>},
});
constexpr auto kAccountRows = rows<U>({
    {"vexoid", text<&U::vexoid>},
    {"password", text<&U::password>},
});
constexpr auto kGetRows = rows<U>({
    {"vexoid", text<&U::vexoid>},
    {"password", text<&U::password>},
    {"version", text<&U::version>},
    {"flag", literal("1")},
});
constexpr auto kSettingRows = rows<U>({
    {"vexoid", text<&U::vexoid>},
    {"password", text<&U::password>},
    {"DND", integer<&U::DND>},
});
bool add_sex(const U* user, RequestDocument& document, xmlNode* parent) {
  return document.add("sex", static_cast<int>(user->sex), parent) != nullptr;
}
constexpr auto kUpdateRows = rows<U>({
    {"vexoid", text<&U::vexoid>},
    {"password", text<&U::password>},
    {"username", text<&U::username>},
    {"displayname", text<&U::displayname>},
    {"info_phoneid", text<&U::info_phoneid>},
    {"info_qq", text<&U::info_qq>},
    {"info_msn", text<&U::info_msn>},
    {"info_email", text<&U::info_email>},
    {"tag", text<&U::tag>},
    {"birthday", text<&U::birthday>},
    {"referrer", text<&U::referrer>},
    {"address", text<&U::address>},
    {"hobbys", text<&U::hobbys>},
    {"trade", text<&U::trade>},
    {"university", text<&U::university>},
    {"corporation", text<&U::corporation>},
});
constexpr auto kGetVexoidRows = rows<U>({
    {"userid", text<&U::username>},
    {"password", text<&U::password>},
});
constexpr auto kAccountCheckRows = rows<U>({{"imsi", text<&U::imsi>}});
constexpr auto kPhoneRows = rows<U>({{"info_phoneid", text<&U::info_phoneid>}});
constexpr auto kRegisterByPhoneRows = rows<U>({
    {"info_phoneid", text<&U::info_phoneid>},
    {"temp_code", text<&U::smscenter>},
    {"displayname", text<&U::displayname>},
    {"password", text<&U::password>},
    {"marketcode", text<&U::marketcode>},
});
constexpr auto kGetbackRows = rows<U>({
    {"vexoid", text<&U::vexoid>},
    {"info_phoneid", text<&U::info_phoneid>},
    {"temp_code", text<&U::smscenter>},
    {"password", text<&U::password>},
});
constexpr auto kSetPasswordRows = rows<U>({
    {"vexoid", text<&U::vexoid>},
    {"password", text<&U::password>},
    {"password_new", text<&U::imsi>},
});
constexpr auto kUpdatePhoneRows = rows<U>({
    {"vexoid", text<&U::vexoid>},
    {"password", text<&U::password>},
    {"info_phoneid", text<&U::info_phoneid>},
    {"temp_code", text<&U::smscenter>},
    {"password_new", text<&U::imsi>},
});

constexpr TableOf<U> kRegisterDoc = table(kRegisterRows);
constexpr TableOf<U> kAccountDoc = table(kAccountRows);
constexpr TableOf<U> kGetDoc = table(kGetRows);
constexpr TableOf<U> kSettingDoc = table(kSettingRows);
constexpr TableOf<U> kUpdateDoc = table(kUpdateRows, Hooks{.build = build_hook<&add_sex>});
constexpr TableOf<U> kGetVexoidDoc = table(kGetVexoidRows);
constexpr TableOf<U> kAccountCheckDoc = table(kAccountCheckRows);
constexpr TableOf<U> kPhoneDoc = table(kPhoneRows);
constexpr TableOf<U> kRegisterByPhoneDoc = table(kRegisterByPhoneRows);
constexpr TableOf<U> kGetbackDoc = table(kGetbackRows);
constexpr TableOf<U> kSetPasswordDoc = table(kSetPasswordRows);
constexpr TableOf<U> kUpdatePhoneDoc = table(kUpdatePhoneRows);

// The reply fills the request record; besides, it carries the account-check flag, the
// user ids of an account recovery and the server configuration.
struct Reply {
  U* user;  // the request record, or NULL
  t_dm_server_cfg* cfg;
  int flag;
  int vexoid_count;
  char** vexoids;
};

// Without a reply record (no memory for it) the store still learns the configuration.
int take_reply_element(const xmlNode* element, Reply* reply, NoStore*) {
  const int cfg =
      server_cfg_take(element, reply != nullptr ? reply->cfg : nullptr, SmsCentre::skip);
  if (cfg != 0 || reply == nullptr) return cfg;
  return reply->user != nullptr ? take_element(kUserTable.table, element, reply->user, nullptr) : 0;
}
void release_reply_rest(Reply* reply) {
  dm_Util_ServerCfgFree(reply->cfg);
  reply->cfg = nullptr;
}
constexpr auto kReplyRows = rows<Reply>({
    {"flag", integer<&Reply::flag>},
    {"vexoid_count", integer<&Reply::vexoid_count>},
    {"vexoids", text_list<&Reply::vexoid_count, &Reply::vexoids>("vexoid")},
});
constexpr TableOf<Reply> kReplyTable = table(
    kReplyRows,
    Hooks{.parse = parse_hook<&take_reply_element>, .release = release_hook<&release_reply_rest>});

Reply* make_reply(U* user) {
  Reply* reply = new_record(kReplyTable);
  if (reply == nullptr) return nullptr;
  reply->user = user;
  reply->cfg = static_cast<t_dm_server_cfg*>(new_record(server_cfg_table()));
  if (reply->cfg == nullptr) {
    release_record(kReplyTable, reply);
    return nullptr;  // no configuration record, no slot
  }
  return reply;
}

// Types 0, 5, 9 and 10 replace a login: their success also hands on the configuration.
void configuration_first(const t_dm_error& error, Reply* reply) {
  if (error.code != 0) return;
  const auto on_cfg = callbacks().On_ServerCfgGet;
  if (on_cfg != nullptr) on_cfg(t_dm_error{0, 0, nullptr}, reply->cfg, 0);
}

template <auto Slot>
using UserDesc = FamilyDesc<Slot, U, Reply>;

template <auto Slot>
constexpr UserDesc<Slot> user_desc(const TableOf<U>& document,
                                   void (*deliver)(typename UserDesc<Slot>::SlotFn, t_dm_error,
                                                   Reply*, U*)) {
  return {&kUserTable, &kReplyTable, nullptr,    nullptr,
          deliver,     &document,    make_reply, Delivery::always};
}

using C = t_dm_callbacks;
// Slots 0, 1, 2, 4, 7, 8 and 13 are called even without a user record; the others
// read the record and need it.
constexpr auto kRegister =
    user_desc<&C::On_UserInfoRegister>(kRegisterDoc, [](auto on, t_dm_error e, Reply* r, U* u) {
      configuration_first(e, r);
      if (on != nullptr) on(e, u);
    });
constexpr auto kUnregister =
    user_desc<&C::On_UserInfoUnregister>(kAccountDoc, [](auto on, t_dm_error e, Reply*, U*) {
      if (on != nullptr) on(e);
    });
constexpr auto kGet =
    user_desc<&C::On_UserInfoGet>(kGetDoc, [](auto on, t_dm_error e, Reply*, U* u) {
      if (on != nullptr) on(e, u);
    });
constexpr auto kSetting =
    user_desc<&C::On_UserInfoSetting>(kSettingDoc, [](auto on, t_dm_error e, Reply*, U* u) {
      if (on != nullptr && u != nullptr) on(e, u->DND);
    });
constexpr auto kUpdate =
    user_desc<&C::On_UserInfoUpdate>(kUpdateDoc, [](auto on, t_dm_error e, Reply*, U* u) {
      if (on != nullptr) on(e, u);
    });
constexpr auto kGetVexoid =
    user_desc<&C::On_UserInfoGetVexoid>(kGetVexoidDoc, [](auto on, t_dm_error e, Reply* r, U* u) {
      configuration_first(e, r);
      if (on != nullptr && u != nullptr) on(e, u->vexoid);
    });
constexpr auto kAccountCheck = user_desc<&C::On_UserInfoAccountCheck>(
    kAccountCheckDoc, [](auto on, t_dm_error e, Reply* r, U* u) {
      if (on != nullptr && u != nullptr) on(e, u->vexoid, r->flag);
    });
constexpr auto kGenerateTempCode =
    user_desc<&C::On_UserInfoGenerateTempCode>(kPhoneDoc, [](auto on, t_dm_error e, Reply*, U*) {
      if (on != nullptr) on(e);
    });
constexpr auto kBindPhone = user_desc<&C::On_UserInfoBindPhoneNumTempCode>(
    kPhoneDoc, [](auto on, t_dm_error e, Reply*, U*) {
      if (on != nullptr) on(e);
    });
constexpr auto kRegisterByPhone = user_desc<&C::On_UserInfoRegisterByPhoneNumber>(
    kRegisterByPhoneDoc, [](auto on, t_dm_error e, Reply* r, U* u) {
      configuration_first(e, r);
      if (on != nullptr && u != nullptr) on(e, u->vexoid);
    });
constexpr auto kGetback = user_desc<&C::On_UserInfoGetbackAccount>(
    kGetbackDoc, [](auto on, t_dm_error e, Reply* r, U* u) {
      configuration_first(e, r);
      t_dm_vexoid_list list{r->vexoid_count, r->vexoids};
      if (on != nullptr && u != nullptr) on(e, r->vexoids != nullptr ? &list : nullptr);
    });
constexpr auto kSetPassword =
    user_desc<&C::On_UserInfoSetPassword>(kSetPasswordDoc, [](auto on, t_dm_error e, Reply*, U* u) {
      if (on != nullptr && u != nullptr) on(e, u->imsi);
    });
constexpr auto kUpdatePhone = user_desc<&C::On_UserInfoUpdatePhoneNum>(
    kUpdatePhoneDoc, [](auto on, t_dm_error e, Reply*, U*) {
      if (on != nullptr) on(e);
    });

const TableOf<U>* document_of(int type) {
  static constexpr const TableOf<U>* kDocs[] = {
      kRegister.document,        kUnregister.document,       kGet.document,
      kSetting.document,         kUpdate.document,           kGetVexoid.document,
      kAccountCheck.document,    kGenerateTempCode.document, kBindPhone.document,
      kRegisterByPhone.document, kGetback.document,          kSetPassword.document,
      kUpdatePhone.document};
  if (type == DM_OT_Contact_Notify) return &kAccountDoc;
  if (type < 0 || type >= static_cast<int>(std::size(kDocs))) return nullptr;
  return kDocs[type];
}

// A new user record; false when a text that was given could not be copied.
bool set_text(char*& field, const char* text) {
  field = text_dup(text);
  return text == nullptr || field != nullptr;
}

struct Texts {
  char* U::*member;
  const char* text;
};

// Submits `type` with a record holding these texts (the account first where asked).
int submit_user(int type, bool with_account, std::initializer_list<Texts> texts, int dnd = 0) {
  U* user = new_record(kUserTable);
  if (user == nullptr) return 0;
  bool ok = true;
  if (with_account) {
    const Account a = account();
    ok = set_text(user->vexoid, a.vexoid.c_str()) && set_text(user->password, a.password.c_str());
  }
  for (const Texts& t : texts) ok = ok && set_text(user->*t.member, t.text);
  user->DND = dnd;
  if (!ok) {
    release_record(kUserTable, user);
    return 0;
  }
  return dm_submit(type, user);
}

}  // namespace

const Family kUserInfoFamilies[13] = {
    table_family<kRegister>(),     table_family<kUnregister>(),
    table_family<kGet>(),          table_family<kSetting>(),
    table_family<kUpdate>(),       table_family<kGetVexoid>(),
    table_family<kAccountCheck>(), table_family<kGenerateTempCode>(),
    table_family<kBindPhone>(),    table_family<kRegisterByPhone>(),
    table_family<kGetback>(),      table_family<kSetPassword>(),
    table_family<kUpdatePhone>(),
};

const Table& userinfo_table() { return kUserTable.table; }

}  // namespace kv::dm

using kv::dm::submit_user;
using U = t_dm_userinfo;

int dm_UserInfo_Register(const t_dm_userinfo* user) {
  // Even without a record: slot 0 then reports the failure.
  return dm_submit(DM_OT_UserInfo_Register, dm_Util_UserInfoCopy(user));
}

int dm_UserInfo_Unregister(const char* vexoid, const char* password) {
  return submit_user(DM_OT_UserInfo_Unregister, false,
                     {{&U::vexoid, vexoid}, {&U::password, password}});
}

int dm_UserInfo_Get(const char* version) {
  if (!kv::dm::account().known()) return -1;
  return submit_user(DM_OT_UserInfo_Get, true, {{&U::version, version}});
}

int dm_UserInfo_Setting(int dnd) {
  if (!kv::dm::account().known()) return -1;
  return submit_user(DM_OT_UserInfo_Setting, true, {}, dnd);
}

int dm_UserInfo_Update(const t_dm_userinfo* user) {
  const kv::dm::Account account = kv::dm::account();
  if (!account.known() || user == nullptr) return 0;
  t_dm_userinfo* copy = dm_Util_UserInfoCopy(user);
  if (copy == nullptr) return 0;
  KV_FREE(copy->vexoid);
  KV_FREE(copy->password);
  if (!kv::dm::set_text(copy->vexoid, account.vexoid.c_str()) ||
      !kv::dm::set_text(copy->password, account.password.c_str())) {
    dm_Util_UserInfoFree(copy);
    return 0;
  }
  return dm_submit(DM_OT_UserInfo_Update, copy);
}

int dm_UserInfo_GetVexoid(const char* username, const char* password) {
  return submit_user(DM_OT_UserInfo_GetVexoid, false,
                     {{&U::username, username}, {&U::password, password}});
}

int dm_UserInfo_AccountCheck(const char* imsi) {
  return submit_user(DM_OT_UserInfo_AccountCheck, false, {{&U::imsi, imsi}});
}

int dm_UserInfo_GenerateTempCode_ByPhoneNumber(const char* phone) {
  return submit_user(DM_OT_UserInfo_GenerateTempCode, false, {{&U::info_phoneid, phone}});
}

int dm_UserInfo_BindPhoneNumTempCode(const char* phone) {
  return submit_user(DM_OT_UserInfo_BindPhoneNumTempCode, false, {{&U::info_phoneid, phone}});
}

int dm_UserInfo_RegisterByPhoneNumber(const char* phone, const char* displayname,
                                      const char* temp_code, const char* password,
                                      const char* marketcode) {
  return submit_user(DM_OT_UserInfo_RegisterByPhoneNumber, false,
                     {{&U::info_phoneid, phone},
                      {&U::displayname, displayname},
                      {&U::smscenter, temp_code},
                      {&U::password, password},
                      {&U::marketcode, marketcode}});
}

int dm_UserInfo_GetbackAccountByPhoneNumber(const char* vexoid, const char* phone,
                                            const char* temp_code, const char* password) {
  return submit_user(DM_OT_UserInfo_GetbackAccount, false,
                     {{&U::vexoid, vexoid},
                      {&U::info_phoneid, phone},
                      {&U::smscenter, temp_code},
                      {&U::password, password}});
}

int dm_UserInfo_SetPassword(const char* vexoid, const char* old_password,
                            const char* new_password) {
  return submit_user(
      DM_OT_UserInfo_SetPassword, false,
      {{&U::vexoid, vexoid}, {&U::password, old_password}, {&U::imsi, new_password}});
}

int dm_UserInfo_Update_PhoneNum(const char* phone, const char* temp_code,
                                const char* new_password) {
  if (!kv::dm::account().known()) return 0;
  return submit_user(
      DM_OT_UserInfo_UpdatePhoneNum, true,
      {{&U::info_phoneid, phone}, {&U::smscenter, temp_code}, {&U::imsi, new_password}});
}

t_dm_userinfo* dm_Util_UserInfoCopy(const t_dm_userinfo* user) {
  return kv::dm::copy_record(kv::dm::kUserTable, user);
}

void dm_Util_UserInfoFree(t_dm_userinfo* user) { kv::dm::release_record(kv::dm::kUserTable, user); }

namespace {
thread_local std::string t_vexoid;
thread_local std::string t_password;
}  // namespace

const char* dm_UserInfo_CurrentVexoid() {
  t_vexoid = kv::dm::account().vexoid;
  return t_vexoid.empty() ? nullptr : t_vexoid.c_str();
}

const char* dm_UserInfo_CurrentPassword() {
  t_password = kv::dm::account().password;
  return t_password.empty() ? nullptr : t_password.c_str();
}

std::string dm_Util_UserInfoRequestXmlBuild(int type, const t_dm_userinfo* user) {
  const kv::dm::TableOf<t_dm_userinfo>* document = kv::dm::document_of(type);
  return document != nullptr ? kv::dm::build_document(*document, user) : std::string();
}

void dm_Do_UserInfo(t_dm_thread_arg* arg) {
  if (arg == nullptr) return;
  const kv::dm::RequestType* type = kv::dm::request_type(arg->operation);
  if (type != nullptr && type->family != nullptr) kv::dm::road_run(*type, *arg);
}
