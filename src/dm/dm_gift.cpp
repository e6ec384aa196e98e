#include "dm/dm_gift.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#include "dm/dm_core.h"
#include "dm/dm_family.h"
#include "dm/dm_road.h"
#include "dm/dm_submit.h"
#include "foundation/mem.h"

namespace kv::dm {
namespace {

using G = t_dm_gift;
using P = t_dm_gift_param;

// Every text and number of an entry: the copy and release of entries handed out whole.
constexpr auto kGiftRows = rows<G>({
    {"giftid", integer<&G::giftid>},
    {"giftCount", integer<&G::giftCount>},
    {"giftLevel", integer<&G::giftLevel>},
    {"kind", integer<&G::kind>},
    {"vexoid", text<&G::vexoid>},
    {"to_vexoid", text<&G::to_vexoid>},
    {"photoid", text<&G::photoid>},
    {"display", text<&G::display>},
    {"date", text<&G::date>},
    {"content", text<&G::content>},
    {"reserved", integer<&G::reserved>},
    {"price", integer<&G::price>},
});
constexpr TableOf<G> kGiftTable = table(kGiftRows);

constexpr auto kCatalogueEntryRows = rows<G>({
    {"id", integer<&G::giftid>},
    {"display", text<&G::display>},
    {"price", integer<&G::price>},
    {"num", integer<&G::giftCount>},
    {"level", integer<&G::giftLevel>},
    {"desc", text<&G::content>},
});
constexpr TableOf<G> kCatalogueEntry = table(kCatalogueEntryRows);

constexpr auto kTopEntryRows = rows<G>({
    {"vexoid", text<&G::vexoid>},
    {"display", text<&G::display>},
    {"photoid", text<&G::photoid>},
    {"gcount", integer<&G::giftCount>},
});
constexpr TableOf<G> kTopEntry = table(kTopEntryRows);

constexpr auto kRecvEntryRows = rows<G>({
    {"vexoid", text<&G::vexoid>},
    {"display", text<&G::display>},
    {"photoid", text<&G::photoid>},
    {"date", text<&G::date>},
    {"count", integer<&G::giftCount>},
    {"content", text<&G::content>},
    {"read", integer<&G::giftLevel>},
});
constexpr TableOf<G> kRecvEntry = table(kRecvEntryRows);

// A sent record names the receiver.
constexpr auto kSentEntryRows = rows<G>({
    {"vexoid", text<&G::to_vexoid>},
    {"display", text<&G::display>},
    {"photoid", text<&G::photoid>},
    {"date", text<&G::date>},
    {"count", integer<&G::giftCount>},
    {"content", text<&G::content>},
    {"read", integer<&G::giftLevel>},
});
constexpr TableOf<G> kSentEntry = table(kSentEntryRows);

constexpr auto kReceivedCountRows = rows<G>({
    {"rgiftid", integer<&G::giftid>},
    {"rcount", integer<&G::giftCount>},
    {"new", integer<&G::giftLevel>},
});
constexpr TableOf<G> kReceivedCount = table(kReceivedCountRows);

constexpr auto kSentCountRows = rows<G>({
    {"sgiftid", integer<&G::giftid>},
    {"scount", integer<&G::giftCount>},
});
constexpr TableOf<G> kSentCount = table(kSentCountRows);

constexpr auto kGiftsCountRows = rows<G>({
    {"giftid", integer<&G::giftid>},
    {"count", integer<&G::giftCount>},
});
constexpr TableOf<G> kGiftsCount = table(kGiftsCountRows);

// Request records: each type sends some of the texts, all of them are freed.
void release_param_texts(P* p) {
  for (char** text : {&p->vexoid, &p->password, &p->croomid, &p->content, &p->toid, &p->toname}) {
    KV_FREE(*text);
    *text = nullptr;
  }
}
constexpr Hooks kParamHooks{nullptr, nullptr, nullptr, release_hook<release_param_texts>};

// "giftlevel" sits between "count" and "giftid", so a send is built in two halves.
constexpr auto kSendHeadRows = rows<P>({
    {"vexoid", text<&P::vexoid>},
    {"password", text<&P::password>},
    {"toid", text<&P::toid>},
    {"toall", integer<&P::toall>},
    {"count", integer<&P::count>},
});
constexpr TableOf<P> kSendHead = table(kSendHeadRows, kParamHooks);
constexpr auto kSendTailRows = rows<P>({
    {"giftid", integer<&P::giftid>},
    {"content", text<&P::content>},
    {"croomid", text<&P::croomid>},
});
constexpr TableOf<P> kSendTail = table(kSendTailRows);

constexpr auto kSendTryRows = rows<P>({
    {"vexoid", text<&P::vexoid>},
    {"password", text<&P::password>},
    {"toid", text<&P::toid>},
    {"giftid", integer<&P::giftid>},
});
constexpr TableOf<P> kSendTry = table(kSendTryRows, kParamHooks);

constexpr auto kAccountRows = rows<P>({
    {"vexoid", text<&P::vexoid>},
    {"password", text<&P::password>},
});
constexpr TableOf<P> kAccountOnly = table(kAccountRows, kParamHooks);

constexpr auto kTopUserRows = rows<P>({
    {"vexoid", text<&P::vexoid>},
    {"password", text<&P::password>},
    {"toid", text<&P::toid>},
    {"giftid", integer<&P::giftid>},
    {"count", integer<&P::offset>},
});
constexpr TableOf<P> kTopUser = table(kTopUserRows, kParamHooks);

constexpr auto kRecordRows = rows<P>({
    {"vexoid", text<&P::vexoid>},
    {"password", text<&P::password>},
    {"toid", text<&P::toid>},
    {"giftid", integer<&P::giftid>},
    {"begrecordnum", integer<&P::begin>},
    {"offrecordnum", integer<&P::offset>},
});
constexpr TableOf<P> kRecord = table(kRecordRows, kParamHooks);

// Results.
struct SendResult {
  int mbill;
  int mcoin;
};
constexpr auto kSendResultRows = rows<SendResult>({
    {"mbill", integer<&SendResult::mbill>},
    {"mcoin", integer<&SendResult::mcoin>},
});
constexpr TableOf<SendResult> kSendResult = table(kSendResultRows);

// A trial send's tip goes into the request record, which is its result.
constexpr auto kSendTryResultRows = rows<P>({
    {"tip", text<&P::content>},
});
constexpr TableOf<P> kSendTryResult = table(kSendTryResultRows, kParamHooks);

struct ListResult {
  int count;
  G* gifts;
};

// The catalogue has no count element: "gifts" counts its own children.
int count_gifts(const xmlNode* element, ListResult* result, NoStore*) {
  if (result == nullptr || !node_is(element, "gifts")) return 0;
  int children = 0;
  for_each_element(element, [&](const xmlNode*) { ++children; });
  result->count = children;
  return 0;
}
constexpr auto kCatalogueRows = rows<ListResult>({
    {"gifts", list<&ListResult::count, &ListResult::gifts>(kCatalogueEntry, nullptr)},
});
constexpr TableOf<ListResult> kCatalogue =
    table(kCatalogueRows, Hooks{parse_hook<count_gifts>, nullptr, nullptr, nullptr});

constexpr auto kTopResultRows = rows<ListResult>({
    {"num", integer<&ListResult::count>},
    {"userlist", list<&ListResult::count, &ListResult::gifts>(kTopEntry, nullptr)},
});
constexpr TableOf<ListResult> kTopResult = table(kTopResultRows);

constexpr auto kRecvResultRows = rows<ListResult>({
    {"num", integer<&ListResult::count>},
    {"list", list<&ListResult::count, &ListResult::gifts>(kRecvEntry, nullptr)},
});
constexpr TableOf<ListResult> kRecvResult = table(kRecvResultRows);

constexpr auto kSentResultRows = rows<ListResult>({
    {"num", integer<&ListResult::count>},
    {"list", list<&ListResult::count, &ListResult::gifts>(kSentEntry, nullptr)},
});
constexpr TableOf<ListResult> kSentResult = table(kSentResultRows);

struct CountResult {
  int received;
  G* rgifts;
  int sent;
  G* sgifts;
  int other;
  G* gifts;
};
constexpr auto kCountResultRows = rows<CountResult>({
    {"rgift_num", integer<&CountResult::received>},
    {"rgifts", list<&CountResult::received, &CountResult::rgifts>(kReceivedCount, nullptr)},
    {"sgift_num", integer<&CountResult::sent>},
    {"sgifts", list<&CountResult::sent, &CountResult::sgifts>(kSentCount, nullptr)},
    {"gift_num", integer<&CountResult::other>},
    {"gifts", list<&CountResult::other, &CountResult::gifts>(kGiftsCount, nullptr)},
});
constexpr TableOf<CountResult> kCountResult = table(kCountResultRows);

// The catalogue, published once by the first reply that lists a gift and kept for the
// life of the process, so a published list is never freed or changed.
struct Catalogue {
  std::mutex lock;
  ListResult* held = nullptr;
};
Catalogue& catalogue() {
  static Catalogue* c = new Catalogue();
  return *c;
}

ListResult catalogue_now() {
  Catalogue& c = catalogue();
  const std::lock_guard lock(c.lock);
  return c.held != nullptr ? *c.held : ListResult{};
}

std::atomic<int> g_my_gift_id{0};
std::atomic<int> g_my_gift_count{0};

void stamp_gift_id(ListResult* result, int giftid) {
  for (int i = 0; i < result->count && result->gifts != nullptr; ++i) {
    result->gifts[i].giftid = giftid;
  }
}

// Family functions.

std::string build_send(const void* record) {
  if (record == nullptr) return {};
  const auto* param = static_cast<const P*>(record);
  RequestDocument document;
  if (!document.ok() || !build_children(kSendHead.table, param, document, document.root()) ||
      document.add("giftlevel", gift_level(param->count)) == nullptr ||
      !build_children(kSendTail.table, param, document, document.root())) {
    return {};
  }
  return document.serialise();
}

void* result_is_request(void* record) { return record; }

int parse_catalogue(const xmlNode* response, void* result, void*) {
  const int parsed = parse_children(kCatalogue.table, response, result, nullptr);
  auto* list = static_cast<ListResult*>(result);
  if (parsed < 0 || list == nullptr || list->gifts == nullptr) return parsed;
  Catalogue& c = catalogue();
  const std::lock_guard lock(c.lock);
  if (c.held == nullptr) {
    // Without memory for a copy the catalogue stays absent and the next request asks again.
    c.held = copy_record(kCatalogue, list);
  }
  return parsed;
}

// The received, sent and other parts in the order they are joined, each its list and
// count; a count whose list did not come (or came before it) has no entries.
std::array<std::pair<G*, int>, 3> parts_of(const CountResult& counts) {
  return {{{counts.rgifts, counts.received},
           {counts.sgifts, counts.sent},
           {counts.gifts, counts.other}}};
}

int parse_counts(const xmlNode* response, void* result, void*) {
  const int parsed = parse_children(kCountResult.table, response, result, nullptr);
  auto* counts = static_cast<CountResult*>(result);
  if (parsed < 0 || counts == nullptr) return parsed;
  const auto parts = parts_of(*counts);
  for (int kind = 0; kind < 3; ++kind) {
    if (parts[kind].first == nullptr) continue;
    for (int i = 0; i < parts[kind].second; ++i) parts[kind].first[i].kind = kind;
  }
  if (counts->received > 0) {
    // Summed wide and saturated, as the numbers of a reply are read.
    std::int64_t sum = 0;
    for (int i = 0; counts->rgifts != nullptr && i < counts->received; ++i) {
      sum += counts->rgifts[i].giftCount;
    }
    g_my_gift_count.store(static_cast<int>(std::clamp<std::int64_t>(
        sum, std::numeric_limits<int>::min(), std::numeric_limits<int>::max())));
  }
  return parsed;
}

// The three parts joined in one block that shares their texts. A part whose list did not
// come adds no entries: a count alone, which nothing in the reply bounds, never sizes
// the block.
void deliver_counts(void (*slot)(t_dm_error, G*, int), t_dm_error error, CountResult* counts, P*) {
  const auto parts = parts_of(*counts);
  std::int64_t total = 0;
  for (const auto& [items, n] : parts) {
    if (items != nullptr && n > 0) total += n;
  }
  G* joined = nullptr;
  if (total > 0) {
    if (total <= std::numeric_limits<int>::max()) {
      joined = static_cast<G*>(KV_CALLOC(static_cast<std::size_t>(total), sizeof(G)));
    }
    if (joined == nullptr) {
      t_dm_error failed = error;
      failed.code = 1;
      slot(failed, nullptr, 0);
      return;
    }
    G* at = joined;
    for (const auto& [items, n] : parts) {
      if (items == nullptr || n <= 0) continue;
      std::memcpy(at, items, static_cast<std::size_t>(n) * sizeof(G));
      at += n;
    }
  }
  slot(error, joined, joined != nullptr ? static_cast<int>(total) : 0);
  KV_FREE(joined);
}

constexpr FamilyDesc<&t_dm_callbacks::On_GiftSend, P, SendResult> kSendDesc{
    &kSendHead, &kSendResult, nullptr, nullptr,
    [](auto slot, t_dm_error error, SendResult* r, P* p) {
      slot(error, p->giftid, p->count, r->mbill, r->mcoin, p->content);
    }};
constexpr FamilyDesc<&t_dm_callbacks::On_GiftSendTry, P, P> kSendTryDesc{
    &kSendTry, &kSendTryResult, nullptr, nullptr, [](auto slot, t_dm_error error, P* p, P*) {
      slot(error, p->giftid, p->toid, p->toname, p->content);
    }};
constexpr FamilyDesc<&t_dm_callbacks::On_GiftListGet, P, ListResult> kListDesc{
    &kAccountOnly, &kCatalogue, nullptr, nullptr,
    [](auto slot, t_dm_error error, ListResult* r, P*) {
      // A failed request hands on the catalogue held at that moment.
      const ListResult list = r->gifts != nullptr ? *r : catalogue_now();
      slot(error, list.gifts, list.count);
    }};
constexpr FamilyDesc<&t_dm_callbacks::On_GiftListTopUser, P, ListResult> kTopDesc{
    &kTopUser, &kTopResult, nullptr, nullptr, [](auto slot, t_dm_error error, ListResult* r, P* p) {
      stamp_gift_id(r, p->giftid);
      slot(error, r->gifts, r->count, p->giftid);
    }};
constexpr FamilyDesc<&t_dm_callbacks::On_GiftListCount, P, CountResult> kCountDesc{
    &kAccountOnly, &kCountResult, nullptr, nullptr, deliver_counts};
constexpr FamilyDesc<&t_dm_callbacks::On_GiftListRecordRecv, P, ListResult> kRecvDesc{
    &kRecord, &kRecvResult, nullptr, nullptr, [](auto slot, t_dm_error error, ListResult* r, P* p) {
      stamp_gift_id(r, p->giftid);
      slot(error, r->gifts, r->count, p->giftid, p->offset);
    }};
constexpr FamilyDesc<&t_dm_callbacks::On_GiftListRecordSent, P, ListResult> kSentDesc{
    &kRecord, &kSentResult, nullptr, nullptr, [](auto slot, t_dm_error error, ListResult* r, P* p) {
      stamp_gift_id(r, p->giftid);
      slot(error, r->gifts, r->count, p->giftid, p->begin, p->offset);
    }};

Family send_family() {
  Family family = table_family<kSendDesc>();
  family.build = build_send;
  return family;
}
Family send_try_family() {
  Family family = table_family<kSendTryDesc>();
  family.make_result = result_is_request;
  return family;
}
Family list_family() {
  Family family = table_family<kListDesc>();
  family.parse = parse_catalogue;
  return family;
}
Family count_family() {
  Family family = table_family<kCountDesc>();
  family.parse = parse_counts;
  return family;
}

const TableOf<P>* request_table(int type) {
  switch (type) {
    case DM_OT_Gift_SendTry:
      return &kSendTry;
    case DM_OT_Gift_ListGet:
    case DM_OT_Gift_ListCount:
      return &kAccountOnly;
    case DM_OT_Gift_ListTopUser:
      return &kTopUser;
    case DM_OT_Gift_ListRecordRecv:
    case DM_OT_Gift_ListRecordSent:
      return &kRecord;
    default:
      return nullptr;
  }
}

// A request record with the account and the caller's texts; NULL when memory ran out.
P* new_param(const Account& account, const char* toid, const char* croomid, const char* content,
             const char* toname) {
  P* param = new_record(kAccountOnly);
  if (param == nullptr) return nullptr;
  const std::pair<char**, const char*> texts[] = {{&param->vexoid, account.vexoid.c_str()},
                                                  {&param->password, account.password.c_str()},
                                                  {&param->toid, toid},
                                                  {&param->croomid, croomid},
                                                  {&param->content, content},
                                                  {&param->toname, toname}};
  for (const auto& [member, text] : texts) {
    if (text == nullptr) continue;
    *member = text_dup(text);
    if (*member == nullptr) {
      release_record(kAccountOnly, param);
      return nullptr;
    }
  }
  return param;
}

// -1 without the account, `no_memory` without a record, else the request id.
template <class Fill>
int submit_gift(int type, int no_memory, const char* toid, const char* croomid, const char* content,
                const char* toname, Fill fill) {
  const Account account = kv::dm::account();
  if (!account.known()) return -1;
  P* param = new_param(account, toid, croomid, content, toname);
  if (param == nullptr) return no_memory;
  fill(*param);
  return dm_submit(type, param);
}

}  // namespace

const Family kGiftSendFamily = send_family();
const Family kGiftSendTryFamily = send_try_family();
const Family kGiftListFamily = list_family();
const Family kGiftTopUserFamily = table_family<kTopDesc>();
const Family kGiftCountFamily = count_family();
const Family kGiftRecordRecvFamily = table_family<kRecvDesc>();
const Family kGiftRecordSentFamily = table_family<kSentDesc>();

int gift_level(int count) {
  const ListResult list = catalogue_now();
  for (int i = 0; i < list.count && list.gifts != nullptr; ++i) {
    if (list.gifts[i].giftCount == count) return list.gifts[i].giftLevel;
  }
  return 0;
}

void gift_catalogue_forget_for_tests() {
  Catalogue& c = catalogue();
  const std::lock_guard lock(c.lock);
  release_record(kCatalogue, c.held);
  c.held = nullptr;
}

const Table& gift_table() { return kGiftTable.table; }

}  // namespace kv::dm

void dm_UtilGiftFree(t_dm_gift* gifts, int count) {
  kv::dm::release_entries(kv::dm::kGiftTable.table, gifts, count);
}

void dm_Util_GiftParamFree(t_dm_gift_param* param) {
  kv::dm::release_record(kv::dm::kAccountOnly, param);
}

std::string dm_Util_GiftRequestXmlBuild(int type, const t_dm_gift_param* param) {
  if (type == DM_OT_Gift_Send) return kv::dm::build_send(param);
  const kv::dm::TableOf<t_dm_gift_param>* table = kv::dm::request_table(type);
  return table != nullptr ? kv::dm::build_document(*table, param) : std::string();
}

int dm_Gift_Send(const char* toid, int giftid, int giftcount, const char* roomid,
                 const char* content, int toall) {
  return kv::dm::submit_gift(DM_OT_Gift_Send, 0, toid, roomid, content, nullptr,
                             [&](t_dm_gift_param& p) {
                               p.giftid = giftid;
                               p.count = giftcount;
                               p.toall = toall;
                             });
}

int dm_Gift_SendTry(const char* toid, const char* toname, int giftid) {
  return kv::dm::submit_gift(DM_OT_Gift_SendTry, 0, toid, nullptr, nullptr, toname,
                             [&](t_dm_gift_param& p) { p.giftid = giftid; });
}

int dm_Gift_ListGet() {
  return kv::dm::submit_gift(DM_OT_Gift_ListGet, -1, nullptr, nullptr, nullptr, nullptr,
                             [](t_dm_gift_param&) {});
}

int dm_Gift_ListTopUser(const char* vexoid, int giftid, int topNum) {
  return kv::dm::submit_gift(DM_OT_Gift_ListTopUser, 0, vexoid, nullptr, nullptr, nullptr,
                             [&](t_dm_gift_param& p) {
                               p.giftid = giftid;
                               p.offset = topNum;
                             });
}

int dm_Gift_ListCount() {
  return kv::dm::submit_gift(DM_OT_Gift_ListCount, 0, nullptr, nullptr, nullptr, nullptr,
                             [](t_dm_gift_param&) {});
}

int dm_Gift_ListRecordRecv(int giftId, int numBegin, int numOffset) {
  return kv::dm::submit_gift(DM_OT_Gift_ListRecordRecv, 0, nullptr, nullptr, nullptr, nullptr,
                             [&](t_dm_gift_param& p) {
                               p.giftid = giftId;
                               p.begin = numBegin;
                               p.offset = numOffset;
                             });
}

int dm_Gift_ListRecordSent(int giftId, int numBegin, int numOffset) {
  return kv::dm::submit_gift(DM_OT_Gift_ListRecordSent, 0, nullptr, nullptr, nullptr, nullptr,
                             [&](t_dm_gift_param& p) {
                               p.giftid = giftId;
                               p.begin = numBegin;
                               p.offset = numOffset;
                             });
}

void dm_Do_Gift(t_dm_thread_arg* arg) {
  if (arg == nullptr) return;
  const kv::dm::RequestType* row = kv::dm::request_type(arg->operation);
  if (row == nullptr || row->family == nullptr) return;
  if (arg->operation == DM_OT_Gift_ListGet) {
    const kv::dm::ListResult held = kv::dm::catalogue_now();
    if (held.gifts != nullptr) {
      dm_Util_GiftParamFree(static_cast<t_dm_gift_param*>(arg->param));
      arg->param = nullptr;
      const t_dm_callbacks table = kv::dm::callbacks();
      if (table.On_GiftListGet != nullptr) table.On_GiftListGet({}, held.gifts, held.count);
      return;
    }
  }
  kv::dm::road_run(*row, *arg);
}

void dm_Do_Gift_Count(t_dm_thread_arg* arg) {
  if (arg == nullptr) return;
  kv::dm::road_run(*kv::dm::request_type(DM_OT_Gift_ListCount), *arg);
}

int dm_Gift_GetMyGiftId() { return kv::dm::g_my_gift_id.load(); }
void dm_Gift_SetMyGiftId(int id) { kv::dm::g_my_gift_id.store(id); }
int dm_Gift_GetMyGiftCount() { return kv::dm::g_my_gift_count.load(); }
void dm_Gift_SetMyGiftCount(int count) { kv::dm::g_my_gift_count.store(count); }
