#include "dm/dm_contact.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "dm/dm_chatroom_road.h"
#include "dm/dm_core.h"
#include "dm/dm_envelope.h"
#include "dm/dm_family.h"
#include "dm/dm_gift.h"
#include "dm/dm_resource.h"
#include "dm/dm_road.h"
#include "dm/dm_submit.h"
#include "foundation/mem.h"

namespace kv::dm {

unsigned char contact_sex(const xmlNode* element) {
  const std::string text = node_text(element);
  return !text.empty() && (text[0] == '1' || text[0] == '2') ? text[0] - '0' : 0;
}

namespace {

using C = t_dm_contact;
using P = t_dm_contact_param;
using E = t_dm_phonebook_entry;
using G = t_dm_gift;
using R = t_dm_resource;

// Raised by every terminate; a many-contacts run goes on while it still reads the value
// it was submitted under.
std::atomic<unsigned> g_infom_epoch{0};

void release_lists(C* c) {
  if (c->gifts != nullptr) dm_UtilGiftFree(c->gifts, c->giftCount);
  if (c->resources != nullptr) dm_Util_ResResourceFree(c->resources, c->resCount);
  c->gifts = nullptr;
  c->resources = nullptr;
}

// Every member of a contact: what a release of whole entries walks.
constexpr auto kContactRows = rows<C>({
    {"vexoid", text<&C::vexoid>},
    {"displayname", text<&C::displayname>},
    {"tag", text<&C::tag>},
    {"info_phoneid", text<&C::info_phoneid>},
    {"info_email", text<&C::info_email>},
    {"info_qq", text<&C::info_qq>},
    {"info_msn", text<&C::info_msn>},
    {"birthday", text<&C::birthday>},
    {"address", text<&C::address>},
    {"photo_data", base64<&C::photo_data, &C::photo_len>},
    {"photo", text<&C::photoid>},
    {"version", text<&C::version>},
    {"remark", text<&C::remark>},
    {"hobbys", text<&C::hobbys>},
    {"trade", text<&C::trade>},
    {"university", text<&C::university>},
    {"corporation", text<&C::corporation>},
});
constexpr TableOf<C> kContactTable =
    table(kContactRows, Hooks{nullptr, nullptr, nullptr, release_hook<&release_lists>});

// "0" gives 0, "1" gives 1, anything else 2.
unsigned char usertype_of(const xmlNode* element) {
  const std::string text = node_text(element);
  return !text.empty() && (text[0] == '0' || text[0] == '1') ? text[0] - '0' : 2;
}

int take_flags(const xmlNode* element, C* contact, NoStore*) {
  if (node_is(element, "sex")) {
    contact->sex = contact_sex(element);
    return 1;
  }
  if (node_is(element, "usertype")) {
    contact->usertype = usertype_of(element);
    return 1;
  }
  return 0;
}
constexpr Hooks kFlagHooks{parse_hook<&take_flags>};

// One entry of a contact list ("contact" and the children of "contacts").
constexpr auto kEntryRows = rows<C>({
    {"vexoid", text<&C::vexoid>},
    {"displayname", text<&C::displayname>},
    {"tag", text<&C::tag>},
    {"info_phoneid", text<&C::info_phoneid>},
    {"info_qq", text<&C::info_qq>},
    {"info_msn", text<&C::info_msn>},
    {"info_email", text<&C::info_email>},
    {"birthday", text<&C::birthday>},
    {"version", text<&C::version>},
    {"remark", text<&C::remark>},
    {"address", text<&C::address>},
    {"hobbys", text<&C::hobbys>},
    {"trade", text<&C::trade>},
    {"corporation", text<&C::corporation>},
    {"university", text<&C::university>},
    {"photo", text<&C::photoid>},
    {"ref_type", integer<&C::ref_type>},
});
constexpr TableOf<C> kEntryTable = table(kEntryRows, kFlagHooks);

// The gifts and resources of the contact-info reply.
constexpr auto kReceivedGiftRows = rows<G>({
    {"rgiftid", integer<&G::giftid>},
    {"rcount", integer<&G::giftCount>},
});
constexpr TableOf<G> kReceivedGift = table(kReceivedGiftRows);
constexpr auto kInfoResourceRows = rows<R>({
    {"resid", text<&R::res_id>},
    {"commentnum", integer<&R::count_comment>},
    {"score", text<&R::count_score>},
});
constexpr TableOf<R> kInfoResource = table(kInfoResourceRows);

// The contact-info reply: the contact's elements are the children of "Response".
constexpr auto kInfoRows = rows<C>({
    {"vexoid", text<&C::vexoid>},
    {"displayname", text<&C::displayname>},
    {"tag", text<&C::tag>},
    {"info_phoneid", text<&C::info_phoneid>},
    {"info_qq", text<&C::info_qq>},
    {"info_msn", text<&C::info_msn>},
    {"info_email", text<&C::info_email>},
    {"birthday", text<&C::birthday>},
    {"address", text<&C::address>},
    {"hobbys", text<&C::hobbys>},
    {"trade", text<&C::trade>},
    {"corporation", text<&C::corporation>},
    {"university", text<&C::university>},
    {"version", text<&C::version>},
    {"photo", text<&C::photoid>},
    {"rgift_num", integer<&C::giftCount>},
    {"rgifts", list<&C::giftCount, &C::gifts>(kReceivedGift, nullptr)},
    {"resource_num", integer<&C::resCount>},
    {"resources", list<&C::resCount, &C::resources>(kInfoResource, nullptr)},
});
constexpr TableOf<C> kInfoTable = table(kInfoRows, kFlagHooks);

// The request record.
void release_name(E* entry) {
  KV_FREE(entry->name);
  entry->name = nullptr;
}
constexpr auto kPhoneRows = rows<E>({{"info_phoneid", text<&E::phone>}});
constexpr TableOf<E> kPhoneTable =
    table(kPhoneRows, Hooks{nullptr, nullptr, nullptr, release_hook<&release_name>});

constexpr auto kParamRows = rows<P>({
    {"vexoid", text<&P::vexoid>},
    {"password", text<&P::password>},
    {"contacts", list<&P::entry_count, &P::entries>(kPhoneTable, "contact")},
    {"contact_vexoid", text<&P::contact_vexoid>},
    {"keyword", text<&P::keyword>},
    {"version", text<&P::version>},
    {"contact_display", text<&P::display>},
    {"text", text<&P::text>},
});
constexpr TableOf<P> kParamTable = table(kParamRows);

// The documents after "mc", "vexoid" and "password", one per shape.
bool account_first(const P* param, RequestDocument& document, xmlNode* parent) {
  return add_account_first(document, parent, param->vexoid, param->password);
}
constexpr Hooks kDocumentHooks{nullptr, build_hook<&account_first>};

constexpr auto kContactIdRows = rows<P>({
    {"contact_vexoid", text<&P::contact_vexoid>},
});
constexpr auto kRemarkRows = rows<P>({
    {"contact_vexoid", text<&P::contact_vexoid>},
    {"remark", text<&P::text>},
});
constexpr auto kGetRows = rows<P>({
    {"version", text<&P::version>},
    {"flag", literal("1")},
});
constexpr auto kInfoDocRows = rows<P>({
    {"contact_vexoid", text<&P::contact_vexoid>},
    {"version", text<&P::version>},
    {"flag", literal("1")},
});
constexpr auto kAddRows = rows<P>({
    {"contact_vexoid", text<&P::contact_vexoid>},
    {"contact_display", text<&P::display>},
});
constexpr auto kConfirmRows = rows<P>({
    {"contact_vexoid", text<&P::contact_vexoid>},
    {"contact_display", text<&P::display>},
    {"result", integer<&P::accept>},
});
constexpr auto kSearchRows = rows<P>({
    {"keyword", text<&P::keyword>},
    {"begrecordnum", integer<&P::begin>},
    {"offrecordnum", integer<&P::offset>},
    {"flag", literal("1")},
});
constexpr auto kSyncRows = rows<P>({
    {"contact_num", integer<&P::entry_count>},
    {"contacts", list<&P::entry_count, &P::entries>(kPhoneTable, "contact")},
});
constexpr TableOf<P> kContactIdDoc = table(kContactIdRows, kDocumentHooks);
constexpr TableOf<P> kRemarkDoc = table(kRemarkRows, kDocumentHooks);
constexpr TableOf<P> kGetDoc = table(kGetRows, kDocumentHooks);
constexpr TableOf<P> kInfoDoc = table(kInfoDocRows, kDocumentHooks);
constexpr TableOf<P> kAddDoc = table(kAddRows, kDocumentHooks);
constexpr TableOf<P> kConfirmDoc = table(kConfirmRows, kDocumentHooks);
constexpr TableOf<P> kSearchDoc = table(kSearchRows, kDocumentHooks);
constexpr TableOf<P> kSyncDoc = table(kSyncRows, kDocumentHooks);

// What the list replies fill.
struct Contacts {
  int integral;
  int mbill;
  int mcoin;
  char* photo;
  int maxrecordnum;
  char* version;
  int count;        // the entries held while `contacts` is set, else the count as read
  C* contacts;      // NULL until a list came
  const char* who;  // the request's contact id, which a single "contact" starts from
};

void release_contacts(Contacts* r) {
  dm_Util_ContactsFree(r->contacts, r->count);
  r->contacts = nullptr;
}

// Replaces the list with `n` cleared entries, numbered and typed as a list starts them.
C* new_entries(Contacts* r, int n) {
  auto* entries = static_cast<C*>(KV_CALLOC(static_cast<std::size_t>(n), sizeof(C)));
  if (entries == nullptr) return nullptr;
  release_contacts(r);
  r->contacts = entries;
  r->count = n;
  for (int i = 0; i < n; ++i) {
    entries[i].index = i;
    entries[i].usertype = 2;
  }
  return entries;
}

int take_single(const xmlNode* element, Contacts* r) {
  C* entry = new_entries(r, 1);
  if (entry == nullptr) return kFamilyNoMemory;
  if (r->who != nullptr && r->who[0] != '\0') {
    entry->vexoid = text_dup(r->who);
    if (entry->vexoid == nullptr) return kFamilyNoMemory;
  }
  int result = 1;
  for_each_element(element, [&](const xmlNode* child) {
    if (result < 0) return;
    if (node_is(child, "photo_count")) {
      entry->photo_count = node_number(child);
    } else if (take_element(kEntryTable.table, child, entry, nullptr) < 0) {
      result = kFamilyNoMemory;
    }
  });
  return result;
}

// Entries come one from each child, whatever its name, up to the count read before.
int take_many(const xmlNode* element, Contacts* r) {
  const int announced = r->count;
  int present = 0;
  for_each_element(element, [&](const xmlNode*) { present += present < announced ? 1 : 0; });
  if (present <= 0) return 1;
  C* entries = new_entries(r, present);
  if (entries == nullptr) return kFamilyNoMemory;
  int at = 0;
  int result = 1;
  for_each_element(element, [&](const xmlNode* child) {
    if (at >= present || result < 0) return;
    if (parse_children(kEntryTable.table, child, &entries[at], nullptr) < 0) {
      result = kFamilyNoMemory;
    }
    ++at;
  });
  return result;
}

int take_list_parts(const xmlNode* element, Contacts* r, NoStore*) {
  if (node_is(element, "contact_num") || node_is(element, "retrecordnum")) {
    // A count after the list leaves it saying how many entries the list holds.
    if (r->contacts == nullptr) r->count = std::max(node_number(element), 0);
    return 1;
  }
  if (node_is(element, "contact")) return take_single(element, r);
  if (node_is(element, "contacts")) return take_many(element, r);
  return 0;
}

constexpr auto kContactsRows = rows<Contacts>({
    {"integral", integer<&Contacts::integral>},
    {"mbill", integer<&Contacts::mbill>},
    {"mcoin", integer<&Contacts::mcoin>},
    {"photo", text<&Contacts::photo>},
    {"maxrecordnum", integer<&Contacts::maxrecordnum>},
    {"version", text<&Contacts::version>},
});
constexpr TableOf<Contacts> kContactsTable =
    table(kContactsRows,
          Hooks{parse_hook<&take_list_parts>, nullptr, nullptr, release_hook<&release_contacts>});

int parse_contacts(const xmlNode* response, void* result, void* record) {
  auto* r = static_cast<Contacts*>(result);
  if (r == nullptr) return 0;
  r->who = record != nullptr ? static_cast<const P*>(record)->contact_vexoid : nullptr;
  const int parsed = parse_children(kContactsTable.table, response, r, nullptr);
  r->who = nullptr;
  return parsed;
}

C* preset_contact(P* param) {
  C* contact = new_record(kInfoTable);
  if (contact == nullptr || param->contact_vexoid == nullptr) return contact;
  contact->vexoid = text_dup(param->contact_vexoid);
  if (contact->vexoid == nullptr) {
    release_record(kInfoTable, contact);
    return nullptr;
  }
  return contact;
}

using Slots = t_dm_callbacks;

template <auto Slot>
using ContactsDesc = FamilyDesc<Slot, P, Contacts>;

// A list type: the request record, its document and how the slot takes the result.
template <auto Slot>
constexpr ContactsDesc<Slot> contacts_desc(const TableOf<P>* document,
                                           decltype(ContactsDesc<Slot>::deliver) deliver) {
  return {&kParamTable, &kContactsTable, nullptr, nullptr, deliver, document};
}

constexpr auto kIntegralDesc = contacts_desc<&Slots::On_UserIntegral>(
    &kContactIdDoc, [](auto slot, t_dm_error error, Contacts* r, P* p) {
      slot(error, p->contact_vexoid, r->integral, r->mbill, r->mcoin);
    });
constexpr auto kRemarkDesc = contacts_desc<&Slots::On_ContactRemark>(
    &kRemarkDoc,
    [](auto slot, t_dm_error error, Contacts*, P* p) { slot(error, p->contact_vexoid, p->text); });
constexpr auto kGetDesc = contacts_desc<&Slots::On_ContactGet>(
    &kGetDoc, [](auto slot, t_dm_error error, Contacts* r, P*) {
      slot(error, r->contacts, r->count, r->version);
    });
constexpr FamilyDesc<&Slots::On_ContactInfo, P, C> kInfoDesc{
    &kParamTable,
    &kInfoTable,
    nullptr,
    nullptr,
    [](auto slot, t_dm_error error, C* c, P*) { slot(error, c); },
    &kInfoDoc,
    preset_contact};
constexpr auto kAddDesc = contacts_desc<&Slots::On_ContactAdd>(
    &kAddDoc, [](auto slot, t_dm_error error, Contacts*, P* p) {
      slot(error, p->contact_vexoid, p->display, p->text, p->version);
    });
constexpr auto kConfirmDesc = contacts_desc<&Slots::On_ContactAddConfirm>(
    &kConfirmDoc, [](auto slot, t_dm_error error, Contacts*, P*) { slot(error); });
constexpr auto kDeleteDesc = contacts_desc<&Slots::On_ContactDelete>(
    &kContactIdDoc,
    [](auto slot, t_dm_error error, Contacts*, P* p) { slot(error, p->contact_vexoid); });
constexpr auto kSearchDesc = contacts_desc<&Slots::On_ContactSearch>(
    &kSearchDoc, [](auto slot, t_dm_error error, Contacts* r, P*) {
      slot(error, r->contacts, r->count, r->maxrecordnum);
    });
constexpr auto kSyncDesc = contacts_desc<&Slots::On_ContactSync>(
    &kSyncDoc,
    [](auto slot, t_dm_error error, Contacts* r, P*) { slot(error, r->contacts, r->count); });
constexpr auto kPhotoidDesc = contacts_desc<&Slots::On_ContactPhotoidGet>(
    &kContactIdDoc, [](auto slot, t_dm_error error, Contacts* r, P* p) {
      slot(error, p->contact_vexoid, r->photo);
    });

template <const auto& Desc>
constexpr Family list_family() {
  Family family = table_family<Desc>();
  family.parse = parse_contacts;
  return family;
}

std::string no_document(const void*) { return {}; }
void* no_result(void*) { return nullptr; }
void release_infom(void* record) {
  dm_Util_ContactInfoMParamFree(static_cast<t_dm_contact_infom*>(record));
}
// The many-contacts type runs its own handler; its family only releases a record that
// never ran.
constexpr Family kInfoMFamily{no_document, no_result, nullptr, nullptr, nullptr, release_infom};

const TableOf<P>* document_table(int type) {
  switch (type) {
    case DM_OT_User_Integral:
    case DM_OT_Contact_Delete:
    case DM_OT_Contact_PhotoidGet:
      return &kContactIdDoc;
    case DM_OT_Contact_Remark:
      return &kRemarkDoc;
    case DM_OT_Contact_Get:
      return &kGetDoc;
    case DM_OT_Contact_Info:
      return &kInfoDoc;
    case DM_OT_Contact_Add:
      return &kAddDoc;
    case DM_OT_Contact_AddConfirm:
      return &kConfirmDoc;
    case DM_OT_Contact_Search:
      return &kSearchDoc;
    case DM_OT_Contact_Sync:
      return &kSyncDoc;
    default:
      return nullptr;
  }
}

// A request record with the account and the caller's texts; NULL without the account
// or memory. What is sent the callers give as "" when absent; echoed texts stay absent.
struct Texts {
  const char* contact_vexoid = nullptr;
  const char* keyword = nullptr;
  const char* version = nullptr;
  const char* display = nullptr;
  const char* text = nullptr;
};
P* new_param(const Texts& sent, const Texts& echoed = {}) {
  P* param = new_account_record(kParamTable);
  if (param == nullptr) return nullptr;
  const std::pair<char**, std::pair<const char*, const char*>> members[] = {
      {&param->contact_vexoid, {sent.contact_vexoid, echoed.contact_vexoid}},
      {&param->keyword, {sent.keyword, echoed.keyword}},
      {&param->version, {sent.version, echoed.version}},
      {&param->display, {sent.display, echoed.display}},
      {&param->text, {sent.text, echoed.text}},
  };
  bool ok = true;
  for (const auto& [member, given] : members) {
    const auto& [as_sent, as_echoed] = given;
    if (as_sent != nullptr) {
      *member = text_dup(as_sent);
      ok = ok && *member != nullptr;
    } else if (as_echoed != nullptr) {
      *member = text_dup(as_echoed);
      ok = ok && *member != nullptr;
    }
  }
  if (!ok) {
    release_record(kParamTable, param);
    return nullptr;
  }
  return param;
}

// Texts that go out: an absent one is sent empty.
constexpr char kEmpty[] = "";
const char* or_empty(const char* text) { return text != nullptr ? text : kEmpty; }

int submit(int type, P* param) { return param != nullptr ? dm_submit(type, param) : 0; }

void run(t_dm_thread_arg* arg) {
  if (arg == nullptr) return;
  const RequestType* type = request_type(arg->operation);
  if (type != nullptr && type->family != nullptr) road_run(*type, *arg);
}

int compare_hashes(const void* a, const void* b) {
  const auto x = *static_cast<const std::uint32_t*>(a);
  const auto y = *static_cast<const std::uint32_t*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// The slot-37 list: the uploads, then the old entries, each naming its phone and name.
bool report_phonebook(const E* upload, int upload_count, const E* old_entries, int old_count) {
  const int total = upload_count + old_count;
  if (total <= 0) {
    if (auto slot = callbacks().On_ContactPhonebookSynced) slot(nullptr, 0);
    return true;
  }
  auto* list = static_cast<C*>(KV_CALLOC(static_cast<std::size_t>(total), sizeof(C)));
  if (list == nullptr) return false;
  bool ok = true;
  for (int i = 0; i < total && ok; ++i) {
    const E& from = i < upload_count ? upload[i] : old_entries[i - upload_count];
    list[i].displayname = text_dup(from.name);
    list[i].info_phoneid = text_dup(from.phone);
    ok = (from.name == nullptr || list[i].displayname != nullptr) &&
         (from.phone == nullptr || list[i].info_phoneid != nullptr);
  }
  if (ok) {
    if (auto slot = callbacks().On_ContactPhonebookSynced) slot(list, total);
  }
  dm_Util_ContactsFree(list, total);
  return ok;
}

}  // namespace

const Family kContactIntegralFamily = list_family<kIntegralDesc>();
const Family kContactRemarkFamily = list_family<kRemarkDesc>();
const Family kContactGetFamily = list_family<kGetDesc>();
const Family kContactInfoFamily = table_family<kInfoDesc>();
const Family kContactInfoMFamily = kInfoMFamily;
const Family kContactAddFamily = list_family<kAddDesc>();
const Family kContactAddConfirmFamily = list_family<kConfirmDesc>();
const Family kContactDeleteFamily = list_family<kDeleteDesc>();
const Family kContactSearchFamily = list_family<kSearchDesc>();
const Family kContactSyncFamily = list_family<kSyncDesc>();
const Family kContactPhotoidFamily = list_family<kPhotoidDesc>();

const Table& contact_table() { return kContactTable.table; }

}  // namespace kv::dm

using kv::dm::kParamTable;
using kv::dm::new_param;
using kv::dm::or_empty;
using kv::dm::submit;
using Texts = kv::dm::Texts;

int dm_Contact_Integral(const char* vexoid) {
  return submit(DM_OT_User_Integral, new_param({.contact_vexoid = or_empty(vexoid)}));
}

int dm_Contact_Remark(const char* contact_vexoid, const char* remark) {
  return submit(DM_OT_Contact_Remark,
                new_param({.contact_vexoid = or_empty(contact_vexoid), .text = or_empty(remark)}));
}

int dm_Contact_Get(const char* version) {
  return submit(DM_OT_Contact_Get, new_param({.version = or_empty(version)}));
}

int dm_Contact_Info(const char* contact_vexoid, const char* version) {
  return submit(DM_OT_Contact_Info, new_param({.contact_vexoid = or_empty(contact_vexoid),
                                               .version = or_empty(version)}));
}

int dm_Contact_InfoM(const t_dm_contact* contacts, int count) {
  using namespace kv::dm;
  if (!account().known()) return 0;
  const int n = contacts != nullptr ? std::max(count, 0) : 0;
  auto* infom = static_cast<t_dm_contact_infom*>(KV_CALLOC(1, sizeof(t_dm_contact_infom)));
  if (infom == nullptr) return 0;
  infom->epoch = g_infom_epoch.load();
  if (n > 0) {
    infom->entries = static_cast<P*>(KV_CALLOC(static_cast<std::size_t>(n), sizeof(P)));
    if (infom->entries == nullptr) {
      KV_FREE(infom);
      return 0;
    }
    infom->count = n;
  }
  for (int i = 0; i < n; ++i) {
    P& entry = infom->entries[i];
    entry.contact_vexoid = text_dup(or_empty(contacts[i].vexoid));
    entry.version = text_dup(or_empty(contacts[i].version));
    if (entry.contact_vexoid == nullptr || entry.version == nullptr) {
      dm_Util_ContactInfoMParamFree(infom);
      return 0;
    }
  }
  return dm_submit(DM_OT_Contact_InfoM, infom);
}

void dm_Contact_InfoM_Terminate() { kv::dm::g_infom_epoch.fetch_add(1); }

int dm_Contact_Add(const char* contact_vexoid, const char* display, const char* message,
                   const char* photo_id) {
  // The message and photo id only come back in the slot.
  return submit(DM_OT_Contact_Add, new_param({.contact_vexoid = or_empty(contact_vexoid),
                                              .display = or_empty(display)},
                                             {.version = photo_id, .text = message}));
}

int dm_Contact_AddConfirm(const char* contact_vexoid, const char* display, int accept) {
  t_dm_contact_param* param =
      new_param({.contact_vexoid = or_empty(contact_vexoid), .display = or_empty(display)});
  if (param != nullptr) param->accept = accept != 0 ? 1 : 0;
  return submit(DM_OT_Contact_AddConfirm, param);
}

int dm_Contact_Del(const char* contact_vexoid) {
  return submit(DM_OT_Contact_Delete, new_param({.contact_vexoid = or_empty(contact_vexoid)}));
}

int dm_Contact_Search(const char* keyword, int begin, int offset) {
  t_dm_contact_param* param = new_param({.keyword = or_empty(keyword)});
  if (param != nullptr) {
    param->begin = begin;
    param->offset = offset;
  }
  return submit(DM_OT_Contact_Search, param);
}

int dm_Contact_Sync(const t_dm_phonebook_entry* entries, int count,
                    const t_dm_phonebook_entry* old_entries, int old_count) {
  t_dm_contact_param* param = new_param({});
  if (param == nullptr) return 0;
  if (!dm_ContactPhonebook_Compare(entries, count, old_entries, old_count, &param->entries,
                                   &param->entry_count)) {
    dm_Util_ContactParamFree(param);
    return 0;
  }
  return submit(DM_OT_Contact_Sync, param);
}

int dm_Contact_Photoid_Get(const char* contact_vexoid) {
  return submit(DM_OT_Contact_PhotoidGet, new_param({.contact_vexoid = or_empty(contact_vexoid)}));
}

std::uint32_t dm_Util_ElfHash(const char* text) {
  std::uint32_t hash = 0;
  for (const char* at = text != nullptr ? text : ""; *at != '\0'; ++at) {
    const auto byte = static_cast<std::int32_t>(static_cast<signed char>(*at));
    hash = (hash << 4) + static_cast<std::uint32_t>(byte);
    const std::uint32_t high = hash & 0xF0000000u;
    if (high != 0) hash ^= high >> 24;
    hash &= ~high;
  }
  return hash;
}

bool dm_Util_HashBisect(const std::uint32_t* hashes, int count, std::uint32_t key) {
  if (hashes == nullptr || count <= 0) return false;
  if (key == hashes[0] || key == hashes[count - 1]) return true;
  if (key < hashes[0] || key > hashes[count - 1]) return false;
  int low = 0;
  int high = count - 1;
  while (low <= high) {
    const int middle = low + (high - low) / 2;
    if (hashes[middle] == key) return true;
    if (hashes[middle] < key) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return false;
}

bool dm_ContactPhonebook_Compare(const t_dm_phonebook_entry* entries, int count,
                                 const t_dm_phonebook_entry* old_entries, int old_count,
                                 t_dm_phonebook_entry** upload, int* upload_count) {
  using namespace kv::dm;
  if (upload == nullptr || upload_count == nullptr) return false;
  *upload = nullptr;
  *upload_count = 0;
  const int n = entries != nullptr ? std::max(count, 0) : 0;
  const int old_n = old_entries != nullptr ? std::max(old_count, 0) : 0;
  std::uint32_t* hashes = nullptr;
  if (old_n > 0) {
    hashes = static_cast<std::uint32_t*>(
        KV_MALLOC(static_cast<std::size_t>(old_n) * sizeof(std::uint32_t)));
    if (hashes == nullptr) return false;
    for (int i = 0; i < old_n; ++i) hashes[i] = dm_Util_ElfHash(old_entries[i].phone);
    std::qsort(hashes, static_cast<std::size_t>(old_n), sizeof(std::uint32_t), compare_hashes);
  }
  const int most = std::min(n, kPhonebookUploadCap);
  E* kept =
      most > 0 ? static_cast<E*>(KV_CALLOC(static_cast<std::size_t>(most), sizeof(E))) : nullptr;
  bool ok = most == 0 || kept != nullptr;
  int taken = 0;
  for (int i = 0; i < n && taken < most && ok; ++i) {
    const E& entry = entries[i];
    if (dm_Util_HashBisect(hashes, old_n, dm_Util_ElfHash(entry.phone))) continue;
    E& copy = kept[taken++];
    // A number without a phone goes up as an empty one.
    copy.phone = text_dup(or_empty(entry.phone));
    copy.name = text_dup(entry.name);
    ok = copy.phone != nullptr && (entry.name == nullptr || copy.name != nullptr);
  }
  KV_FREE(hashes);
  ok = ok && report_phonebook(kept, taken, old_entries, old_n);
  if (!ok) {
    dm_Util_PhonebookEntriesFree(kept, taken);
    return false;
  }
  if (taken == 0) {
    KV_FREE(kept);
    kept = nullptr;
  }
  *upload = kept;
  *upload_count = taken;
  return true;
}

void dm_Util_ContactsFree(t_dm_contact* contacts, int count) {
  kv::dm::release_entries(kv::dm::kContactTable.table, contacts, count);
}

void dm_Util_PhonebookEntriesFree(t_dm_phonebook_entry* entries, int count) {
  kv::dm::release_entries(kv::dm::kPhoneTable.table, entries, count);
}

void dm_Util_ContactParamFree(t_dm_contact_param* param) {
  kv::dm::release_record(kParamTable, param);
}

void dm_Util_ContactInfoMParamFree(t_dm_contact_infom* infom) {
  if (infom == nullptr) return;
  kv::dm::release_entries(kParamTable.table, infom->entries, infom->count);
  KV_FREE(infom);
}

std::string dm_Util_ContactRequestXmlBuild(int type, const t_dm_contact_param* param) {
  const kv::dm::TableOf<t_dm_contact_param>* document = kv::dm::document_table(type);
  return document != nullptr ? kv::dm::build_document(*document, param) : std::string{};
}

void dm_Do_Contacts(t_dm_thread_arg* arg) { kv::dm::run(arg); }
void dm_Do_Contact(t_dm_thread_arg* arg) { kv::dm::run(arg); }

void dm_Do_ContactInfoM(t_dm_thread_arg* arg) {
  using namespace kv::dm;
  if (arg == nullptr) return;
  auto* infom = static_cast<t_dm_contact_infom*>(arg->param);
  const RequestType* info = request_type(DM_OT_Contact_Info);
  for (int i = 0; infom != nullptr && i < infom->count; ++i) {
    if (g_infom_epoch.load() != infom->epoch) break;
    const P& entry = infom->entries[i];
    t_dm_thread_arg one{DM_OT_Contact_Info, new_param({.contact_vexoid = entry.contact_vexoid,
                                                       .version = entry.version})};
    if (one.param == nullptr) continue;
    road_run(*info, one);
    if (one.param != nullptr) dm_Util_ContactParamFree(static_cast<P*>(one.param));
  }
  dm_Util_ContactInfoMParamFree(infom);
  arg->param = nullptr;
}
