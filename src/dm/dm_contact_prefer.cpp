#include "dm/dm_contact_prefer.h"

#include "dm/dm_contact.h"
#include "dm/dm_core.h"
#include "dm/dm_envelope.h"
#include "dm/dm_family.h"
#include "dm/dm_road.h"
#include "dm/dm_submit.h"
#include "foundation/mem.h"

namespace kv::dm {
namespace {

using C = t_dm_contact;
using L = t_dm_prefer_list;

int take_sex(const xmlNode* element, C* contact, NoStore*) {
  if (!node_is(element, "sex")) return 0;
  contact->sex = contact_sex(element);
  return 1;
}

// A user of a list; "gcount" is a gift count without a gift list.
constexpr auto kUserRows = rows<C>({
    {"vexoid", text<&C::vexoid>},
    {"displayname", text<&C::displayname>},
    {"tag", text<&C::tag>},
    {"birthday", text<&C::birthday>},
    {"photo", text<&C::photoid>},
    {"gcount", integer<&C::giftCount>},
});
constexpr TableOf<C> kUserTable = table(kUserRows, Hooks{parse_hook<&take_sex>});

constexpr auto kListRows = rows<L>({
    {"title", text<&L::title>},
    {"contact_num", integer<&L::count>},
    {"contacts", list<&L::count, &L::contacts>(kUserTable, nullptr)},
});
constexpr TableOf<L> kListTable = table(kListRows);

struct Tree {
  int count;
  L* lists;
};
constexpr auto kTreeRows = rows<Tree>({
    {"list_num", integer<&Tree::count>},
    {"lists", list<&Tree::count, &Tree::lists>(kListTable, nullptr)},
});
constexpr TableOf<Tree> kTreeTable = table(kTreeRows);

constexpr auto kDocumentRows = rows<AccountEnvelope>({
    {"vexoid", text<&AccountEnvelope::vexoid>},
    {"password", text<&AccountEnvelope::password>},
    {"flag", literal("1")},
});
constexpr TableOf<AccountEnvelope> kDocument = table(kDocumentRows);

// The request carries no record: the document takes the account when the thread runs.
std::string build(const void*) { return dm_Util_ContactPreferRequestXmlBuild(); }

constexpr FamilyDesc<&t_dm_callbacks::On_ContactPreferTree, AccountEnvelope, Tree> kDesc{
    &kEnvelopeTable, &kTreeTable, nullptr, nullptr,
    [](auto slot, t_dm_error error, Tree* tree, AccountEnvelope*) {
      slot(error, tree->lists, tree->count);
    }};

Family prefer_family() {
  Family family = table_family<kDesc>();
  family.build = build;
  return family;
}

}  // namespace

const Family kContactPreferFamily = prefer_family();

}  // namespace kv::dm

int dm_Contact_Prefer_Tree() {
  if (!kv::dm::account().known()) return -1;
  return dm_submit(DM_OT_ContactPrefer_TreeGet, nullptr);
}

void dm_Util_ContactPreferFree(t_dm_prefer_list* lists, int count) {
  if (lists == nullptr) return;
  for (int i = 0; i < count; ++i) {
    KV_FREE(lists[i].title);
    dm_Util_ContactsFree(lists[i].contacts, lists[i].count);
  }
  KV_FREE(lists);
}

std::string dm_Util_ContactPreferRequestXmlBuild() {
  auto* account = kv::dm::new_account_record(kv::dm::kDocument);
  std::string document = kv::dm::build_document(kv::dm::kDocument, account);
  kv::dm::release_record(kv::dm::kDocument, account);
  return document;
}

void dm_Do_ContactPrefer(t_dm_thread_arg* arg) {
  if (arg == nullptr) return;
  kv::dm::road_run(*kv::dm::request_type(DM_OT_ContactPrefer_TreeGet), *arg);
}
