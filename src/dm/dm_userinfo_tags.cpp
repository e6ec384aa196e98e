// The tag catalogues: hobbies and trades are cached for the service's run, universities
// are searched per request. A reply is read into lists of its own and swapped into the
// caches whole under their lock; slot 14 always gets a copy.
#include <mutex>

#include "dm/dm_core.h"
#include "dm/dm_family.h"
#include "dm/dm_road.h"
#include "dm/dm_submit.h"
#include "dm/dm_userinfo.h"

namespace kv::dm {
namespace {

using T = t_dm_tags;
using P = t_dm_tags_param;

constexpr auto kTagsRows = rows<T>({
    {"items", text_list<&T::count, &T::items>("item")},
    {"loaded", integer<&T::loaded>},
    {"kind", integer<&T::kind>},
});
constexpr TableOf<T> kTagsTable = table(kTagsRows);

struct Caches {
  std::mutex lock;
  T hobby{nullptr, 0, 0, 1};
  T trade{nullptr, 0, 0, 2};
};
Caches& caches() {
  static Caches* c = new Caches();  // request threads may outlive the process's statics
  return *c;
}

void reset(T& cache, int kind) {
  release_list(kTagsRows.rows[0].record, &cache);
  cache = T{nullptr, 0, 0, kind};
}

constexpr auto kParamRows = rows<P>({
    {"vexoid", text<&P::vexoid>},
    {"password", text<&P::password>},
    {"keyword", text<&P::keyword>},
    {"begrecordnum", integer<&P::begin>},
    {"offrecordnum", integer<&P::offset>},
});
constexpr auto kTagsRequestRows = rows<P>({
    {"vexoid", text<&P::vexoid>},
    {"password", text<&P::password>},
});
constexpr TableOf<P> kParamTable = table(kParamRows);
constexpr TableOf<P> kTagsRequestTable = table(kTagsRequestRows);

struct Reply {
  int hobby_count;
  char** hobbies;
  int trade_count;
  char** trades;
  int university_count;
  char** universities;
};
constexpr auto kReplyRows = rows<Reply>({
    {"hobby_count", integer<&Reply::hobby_count>},
    {"hobby_list", text_list<&Reply::hobby_count, &Reply::hobbies>("hobby")},
    {"trade_count", integer<&Reply::trade_count>},
    {"trade_list", text_list<&Reply::trade_count, &Reply::trades>("trade")},
    {"retrecordnum", integer<&Reply::university_count>},
    {"list", text_list<&Reply::university_count, &Reply::universities>("university")},
});
constexpr TableOf<Reply> kReplyTable = table(kReplyRows);

// Moves a list that came into its cache; the cache's earlier texts go.
void swap_in(T& cache, int& count, char**& items) {
  if (items == nullptr) return;
  const int kind = cache.kind;
  reset(cache, kind);
  cache = T{items, count, 1, kind};
  items = nullptr;
  count = 0;
}

// Calls slot 14 with a copy of `cache` taken under the lock.
void answer_from(T& cache, t_dm_error error, void (*slot)(t_dm_error, T*)) {
  T* copy = nullptr;
  {
    const std::lock_guard lock(caches().lock);
    copy = copy_record(kTagsTable, &cache);
  }
  if (copy == nullptr) {
    T empty{nullptr, 0, 0, cache.kind};  // kind is set once and never changes
    slot(t_dm_error{0, 1, nullptr}, &empty);
    return;
  }
  slot(error, copy);
  release_record(kTagsTable, copy);
}

void deliver(void (*slot)(t_dm_error, T*), t_dm_error error, Reply* reply, P* param) {
  Caches& c = caches();
  {
    const std::lock_guard lock(c.lock);
    swap_in(c.hobby, reply->hobby_count, reply->hobbies);
    swap_in(c.trade, reply->trade_count, reply->trades);
  }
  if (slot == nullptr || param == nullptr) return;
  switch (param->kind) {
    case 1:
      answer_from(c.hobby, error, slot);
      break;
    case 2:
      answer_from(c.trade, error, slot);
      break;
    case 3: {
      T universities{reply->universities, reply->university_count,
                     reply->universities != nullptr ? 1 : 0, 3};
      slot(error, &universities);
      break;
    }
    default:
      break;
  }
}

constexpr FamilyDesc<&t_dm_callbacks::On_UserInfoTags, P, Reply> kTagsDesc{
    &kParamTable, &kReplyTable,       nullptr, nullptr,
    deliver,      &kTagsRequestTable, nullptr, Delivery::always};
constexpr FamilyDesc<&t_dm_callbacks::On_UserInfoTags, P, Reply> kUniversityDesc{
    &kParamTable, &kReplyTable, nullptr, nullptr, deliver, nullptr, nullptr, Delivery::always};

// Answers from `cache` when it is loaded (0), else asks for it.
int tags_request(T& cache, int kind) {
  bool loaded = false;
  {
    const std::lock_guard lock(caches().lock);
    loaded = cache.loaded != 0;
  }
  if (loaded) {
    const auto slot = callbacks().On_UserInfoTags;
    if (slot != nullptr) answer_from(cache, t_dm_error{0, 0, nullptr}, slot);
    return 0;
  }
  const Account a = account();
  if (!a.known()) return 0;
  P* param = new_record(kParamTable);
  if (param == nullptr) return 0;
  param->vexoid = text_dup(a.vexoid.c_str());
  param->password = text_dup(a.password.c_str());
  param->kind = kind;
  if (param->vexoid == nullptr || param->password == nullptr) {
    release_record(kParamTable, param);
    return 0;
  }
  return dm_submit(DM_OT_UserInfo_Tags, param);
}

}  // namespace

const Family kTagsFamily = table_family<kTagsDesc>();
const Family kUniversityFamily = table_family<kUniversityDesc>();

}  // namespace kv::dm

int dm_UserInfo_TagsHobby() { return kv::dm::tags_request(kv::dm::caches().hobby, 1); }

int dm_UserInfo_TagsTrade() { return kv::dm::tags_request(kv::dm::caches().trade, 2); }

int dm_UserInfo_TagsUniversitySearch(const char* keyword, int begin, int offset) {
  const kv::dm::Account a = kv::dm::account();
  if (!a.known()) return 0;
  t_dm_tags_param* param = kv::dm::new_record(kv::dm::kParamTable);
  if (param == nullptr) return 0;
  param->vexoid = kv::dm::text_dup(a.vexoid.c_str());
  param->password = kv::dm::text_dup(a.password.c_str());
  param->keyword = kv::dm::text_dup(keyword);
  param->begin = begin;
  param->offset = offset;
  param->kind = 3;
  if (param->vexoid == nullptr || param->password == nullptr ||
      (keyword != nullptr && param->keyword == nullptr)) {
    kv::dm::release_record(kv::dm::kParamTable, param);
    return 0;
  }
  return dm_submit(DM_OT_UserInfo_TagsUniversitySearch, param);
}

void dm_UserInfo_TagsCacheInit() {
  kv::dm::Caches& c = kv::dm::caches();
  const std::lock_guard lock(c.lock);
  kv::dm::reset(c.hobby, 1);
  kv::dm::reset(c.trade, 2);
}

void dm_UserInfo_TagsCacheFree() { dm_UserInfo_TagsCacheInit(); }

std::string dm_Util_TagsRequestXmlBuild(int type, const t_dm_tags_param* param) {
  if (type == DM_OT_UserInfo_Tags) return kv::dm::build_document(kv::dm::kTagsRequestTable, param);
  if (type == DM_OT_UserInfo_TagsUniversitySearch) {
    return kv::dm::build_document(kv::dm::kParamTable, param);
  }
  return {};
}

void dm_Do_UserInfoTags(t_dm_thread_arg* arg) {
  if (arg == nullptr) return;
  const kv::dm::RequestType* type = kv::dm::request_type(arg->operation);
  if (type != nullptr && type->family != nullptr) kv::dm::road_run(*type, *arg);
}
