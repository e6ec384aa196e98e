#include "dm/dm_resource.h"

#include "dm/dm_core.h"
#include "dm/dm_family.h"
#include "dm/dm_road.h"
#include "dm/dm_submit.h"
#include "foundation/mem.h"

namespace kv::dm {
namespace {

using R = t_dm_resource;
using N = t_dm_res_note;
using Q = t_dm_res_note_param;

// The account comes first in these documents and lives in no request record.
std::string build_with_account(const Table& table, const void* record) {
  if (record == nullptr) return {};
  const Account user = account();
  RequestDocument document;
  if (!document.ok() || document.add("vexoid", user.vexoid.c_str()) == nullptr ||
      document.add("password", user.password.c_str()) == nullptr ||
      !build_children(table, record, document, document.root())) {
    return {};
  }
  return document.serialise();
}

// Entries.
constexpr auto kResourceRows = rows<R>({
    {"resid", text<&R::res_id>},
    {"commentnum", integer<&R::count_comment>},
    {"score", text<&R::count_score>},
    {"place", integer<&R::place>},
    {"vexoid", text<&R::owner_vexoid>},
    {"displayname", text<&R::owner_displayname>},
});
constexpr TableOf<R> kResource = table(kResourceRows);

constexpr auto kReplyRows = rows<N>({
    {"id", text<&N::id>},
    {"vexoid", text<&N::vexoid>},
    {"displayname", text<&N::displayname>},
    {"photoid", text<&N::photoid>},
    {"point", text<&N::point>},
    {"content", text<&N::content>},
    {"date", text<&N::date>},
    {"tip", text<&N::tip>},
    {"state", integer<&N::state>},
});
constexpr TableOf<N> kReply = table(kReplyRows);

constexpr auto kCommentRows = rows<N>({
    {"id", text<&N::id>},
    {"vexoid", text<&N::vexoid>},
    {"displayname", text<&N::displayname>},
    {"photoid", text<&N::photoid>},
    {"resid", text<&N::resid>},
    {"point", text<&N::point>},
    {"content", text<&N::content>},
    {"date", text<&N::date>},
    {"tip", text<&N::tip>},
    {"state", integer<&N::state>},
    {"owner_vexoid", text<&N::owner_vexoid>},
    {"owner_displayname", text<&N::owner_displayname>},
    {"replynum", integer<&N::replynum>},
    {"replylist", list<&N::replynum, &N::replies>(kReply, "reply")},
});
constexpr TableOf<N> kComment = table(kCommentRows);

// News items carry "replynum" without replies.
constexpr auto kNewsRows = rows<N>({
    {"id", text<&N::id>},
    {"vexoid", text<&N::vexoid>},
    {"displayname", text<&N::displayname>},
    {"photoid", text<&N::photoid>},
    {"type", integer<&N::type>},
    {"resid", text<&N::resid>},
    {"point", text<&N::point>},
    {"content", text<&N::content>},
    {"date", text<&N::date>},
    {"tip", text<&N::tip>},
    {"state", integer<&N::state>},
    {"owner_vexoid", text<&N::owner_vexoid>},
    {"owner_displayname", text<&N::owner_displayname>},
    {"replynum", integer<&N::replynum>},
});
constexpr TableOf<N> kNews = table(kNewsRows);

// Resource requests. Every table frees all four texts, whichever it sends.
void release_resource_texts(R* r) {
  for (char** text : {&r->res_id, &r->count_score, &r->owner_vexoid, &r->owner_displayname}) {
    KV_FREE(*text);
    *text = nullptr;
  }
}
constexpr Hooks kResourceRelease{nullptr, nullptr, nullptr, release_hook<release_resource_texts>};

bool add_hit_filters(const R* r, RequestDocument& document, xmlNode* parent) {
  if (r->place == 0 && r->res_id != nullptr &&
      document.add("resid", r->res_id, parent) == nullptr) {
    return false;
  }
  return document.add("sex", r->res_size, parent) != nullptr;
}

bool add_one_resource(RequestDocument& document, xmlNode* parent, const char* resid) {
  xmlNode* resources = document.add_element("resources", parent);
  return resources != nullptr &&
         document.add("resid", resid != nullptr ? resid : "", resources) != nullptr;
}

bool add_removed_resource(const R* r, RequestDocument& document, xmlNode* parent) {
  return add_one_resource(document, parent, r->res_id);
}

constexpr auto kListRequestRows = rows<R>({
    {"restype", integer<&R::res_type>},
    {"dir", literal("mini")},
});
constexpr TableOf<R> kListRequest = table(kListRequestRows, kResourceRelease);

constexpr auto kHitRequestRows = rows<R>({
    {"restype", integer<&R::res_type>},
    {"type", integer<&R::place>},
});
constexpr TableOf<R> kHitRequest = table(
    kHitRequestRows,
    Hooks{nullptr, build_hook<add_hit_filters>, nullptr, release_hook<release_resource_texts>});

constexpr auto kPhotoRequestRows = rows<R>({
    {"restype", integer<&R::res_type>},
    {"resid", text<&R::res_id>},
});
constexpr TableOf<R> kPhotoRequest = table(kPhotoRequestRows, kResourceRelease);

constexpr auto kRemoveRequestRows = rows<R>({
    {"restype", integer<&R::res_type>},
    {"num", literal("1")},
});
constexpr TableOf<R> kRemoveRequest =
    table(kRemoveRequestRows, Hooks{nullptr, build_hook<add_removed_resource>, nullptr,
                                    release_hook<release_resource_texts>});

// Note requests.
void release_note_texts(Q* q) {
  for (char** text : {&q->resid, &q->noteid, &q->replyid, &q->point, &q->content}) {
    KV_FREE(*text);
    *text = nullptr;
  }
}
constexpr Hooks kNoteRelease{nullptr, nullptr, nullptr, release_hook<release_note_texts>};

const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

// "id" names the resource for comments and scores, the note for a reply.
bool add_submitted_note(const Q* q, RequestDocument& document, xmlNode* parent) {
  const char* id = q->type >= 1 && q->type <= 3 ? q->resid : q->type == 4 ? q->noteid : nullptr;
  if (q->type >= 1 && q->type <= 4 && document.add("id", or_empty(id), parent) == nullptr) {
    return false;
  }
  return document.add("restype", q->restype, parent) != nullptr &&
         document.add("point", or_empty(q->point), parent) != nullptr &&
         document.add("content", or_empty(q->content), parent) != nullptr;
}

// A reply is removed by its own id, a note by the note's.
bool add_removed_note(const Q* q, RequestDocument& document, xmlNode* parent) {
  const bool reply = q->replyid != nullptr && q->replyid[0] != '\0';
  return add_one_resource(document, parent, reply ? q->replyid : q->noteid);
}

constexpr auto kNoteListRequestRows = rows<Q>({
    {"restype", integer<&Q::restype>},
    {"resid", text<&Q::resid>},
    {"begrecordnum", integer<&Q::begin>},
    {"offrecordnum", integer<&Q::offset>},
});
constexpr TableOf<Q> kNoteListRequest = table(kNoteListRequestRows, kNoteRelease);

constexpr auto kNoteSubmitRequestRows = rows<Q>({
    {"type", integer<&Q::type>},
});
constexpr TableOf<Q> kNoteSubmitRequest = table(
    kNoteSubmitRequestRows,
    Hooks{nullptr, build_hook<add_submitted_note>, nullptr, release_hook<release_note_texts>});

constexpr auto kNoteRemoveRequestRows = rows<Q>({
    {"restype", integer<&Q::restype>},
    {"num", literal("1")},
});
constexpr TableOf<Q> kNoteRemoveRequest =
    table(kNoteRemoveRequestRows,
          Hooks{nullptr, build_hook<add_removed_note>, nullptr, release_hook<release_note_texts>});

constexpr auto kNewsRequestRows = rows<Q>({
    {"begrecordnum", integer<&Q::begin>},
    {"offrecordnum", integer<&Q::offset>},
});
constexpr TableOf<Q> kNewsRequest = table(kNewsRequestRows, kNoteRelease);

// Results.
struct ResourceList {
  int count;
  R* list;
};
constexpr auto kResourceListRows = rows<ResourceList>({
    {"num", integer<&ResourceList::count>},
    {"resources", list<&ResourceList::count, &ResourceList::list>(kResource, "res")},
});
constexpr TableOf<ResourceList> kResourceList = table(kResourceListRows);

// Photo change and removal hand the request record on; nothing of the reply is read.
constexpr auto kResourceItselfRows = rows<R>({
    {"resid", text<&R::res_id>},
});
constexpr TableOf<R> kResourceItself = table(kResourceItselfRows, kResourceRelease);

struct NoteList {
  int count;
  int total;
  char* id;
  N* list;
};
constexpr auto kNoteListRows = rows<NoteList>({
    {"num", integer<&NoteList::count>},
    {"recordtotal", integer<&NoteList::total>},
    {"id", text<&NoteList::id>},
    {"commentlist", list<&NoteList::count, &NoteList::list>(kComment, "comment")},
});
constexpr TableOf<NoteList> kNoteList = table(kNoteListRows);

struct NewsList {
  int count;
  N* list;
};
constexpr auto kNewsListRows = rows<NewsList>({
    {"num", integer<&NewsList::count>},
    {"list", list<&NewsList::count, &NewsList::list>(kNews, "news")},
});
constexpr TableOf<NewsList> kNewsList = table(kNewsListRows);

void deliver_submit(void (*slot)(t_dm_error, int, const char*, int, const char*, const char*,
                                 const char*, const char*),
                    t_dm_error error, NoteList* r, Q* q) {
  const bool names_note = q->type >= 1 && q->type <= 3 && r->id != nullptr;
  const char* note = names_note ? r->id : q->noteid;
  const char* reply = q->type == 4 ? r->id : nullptr;
  slot(error, q->restype, q->resid, q->type, note, reply, q->point, q->content);
}

constexpr FamilyDesc<&t_dm_callbacks::On_ResourceListGet, R, ResourceList> kListDesc{
    &kListRequest, &kResourceList, nullptr, nullptr,
    [](auto slot, t_dm_error e, ResourceList* r, R* q) {
      slot(e, r->list, r->count, q->res_type);
    }};
constexpr FamilyDesc<&t_dm_callbacks::On_ResourceListHit, R, ResourceList> kHitDesc{
    &kHitRequest, &kResourceList, nullptr, nullptr,
    [](auto slot, t_dm_error e, ResourceList* r, R* q) {
      slot(e, r->list, r->count, q->res_type, q->place);
    }};
constexpr FamilyDesc<&t_dm_callbacks::On_ResourcePhotoChange, R, R> kPhotoDesc{
    &kPhotoRequest, &kResourceItself, nullptr, nullptr,
    [](auto slot, t_dm_error e, R* r, R*) { slot(e, r); }};
constexpr FamilyDesc<&t_dm_callbacks::On_ResourceRemove, R, R> kRemoveDesc{
    &kRemoveRequest, &kResourceItself, nullptr, nullptr,
    [](auto slot, t_dm_error e, R* r, R*) { slot(e, r); }};
constexpr FamilyDesc<&t_dm_callbacks::On_ResNoteListGet, Q, NoteList> kNoteListDesc{
    &kNoteListRequest, &kNoteList, nullptr, nullptr,
    [](auto slot, t_dm_error e, NoteList* r, Q* q) {
      slot(e, r->list, r->count, r->total, q->resid, q->restype, q->begin, q->offset);
    }};
constexpr FamilyDesc<&t_dm_callbacks::On_ResNoteSubmit, Q, NoteList> kNoteSubmitDesc{
    &kNoteSubmitRequest, &kNoteList, nullptr, nullptr, deliver_submit};
constexpr FamilyDesc<&t_dm_callbacks::On_ResNoteRemove, Q, NoteList> kNoteRemoveDesc{
    &kNoteRemoveRequest, &kNoteList, nullptr, nullptr,
    [](auto slot, t_dm_error e, NoteList*, Q* q) {
      slot(e, q->restype, q->resid, q->noteid, q->replyid);
    }};
constexpr FamilyDesc<&t_dm_callbacks::On_MyNews, Q, NewsList> kNewsDesc{
    &kNewsRequest, &kNewsList, nullptr, nullptr, [](auto slot, t_dm_error e, NewsList* r, Q* q) {
      slot(e, r->list, r->count, 0, q->begin, q->offset);
    }};

template <const auto& Desc>
Family enveloped() {
  Family family = table_family<Desc>();
  family.build = [](const void* record) { return build_with_account(Desc.request->table, record); };
  return family;
}

void* result_is_request(void* record) { return record; }
int read_nothing(const xmlNode*, void*, void*) { return 0; }

template <const auto& Desc>
Family enveloped_on_request() {
  Family family = enveloped<Desc>();
  family.make_result = result_is_request;
  family.parse = read_nothing;
  return family;
}

const Table* resource_request(int type) {
  switch (type) {
    case DM_OT_Resource_ListGet:
      return &kListRequest.table;
    case DM_OT_Resource_ListHit:
      return &kHitRequest.table;
    case DM_OT_Resource_PhotoChange:
      return &kPhotoRequest.table;
    case DM_OT_Resource_Remove:
      return &kRemoveRequest.table;
    default:
      return nullptr;
  }
}

const Table* note_request(int type) {
  switch (type) {
    case DM_OT_ResNote_ListGet:
      return &kNoteListRequest.table;
    case DM_OT_ResNote_Submit:
      return &kNoteSubmitRequest.table;
    case DM_OT_ResNote_Remove:
      return &kNoteRemoveRequest.table;
    case DM_OT_My_News:
      return &kNewsRequest.table;
    default:
      return nullptr;
  }
}

template <class Fill>
int submit_resource(int type, const char* resid, Fill fill) {
  if (!account().known()) return 0;
  R* r = new_record(kListRequest);
  if (r == nullptr) return 0;
  if (resid != nullptr) {
    r->res_id = text_dup(resid);
    if (r->res_id == nullptr) {
      release_record(kListRequest, r);
      return 0;
    }
  }
  fill(*r);
  return dm_submit(type, r);
}

struct NoteTexts {
  const char* resid = nullptr;
  const char* noteid = nullptr;
  const char* replyid = nullptr;
  const char* point = nullptr;
  const char* content = nullptr;
};

template <class Fill>
int submit_note(int type, const NoteTexts& texts, Fill fill) {
  if (!account().known()) return 0;
  Q* q = new_record(kNewsRequest);
  if (q == nullptr) return 0;
  const std::pair<char**, const char*> members[] = {{&q->resid, texts.resid},
                                                    {&q->noteid, texts.noteid},
                                                    {&q->replyid, texts.replyid},
                                                    {&q->point, texts.point},
                                                    {&q->content, texts.content}};
  for (const auto& [member, text] : members) {
    if (text == nullptr) continue;
    *member = text_dup(text);
    if (*member == nullptr) {
      release_record(kNewsRequest, q);
      return 0;
    }
  }
  fill(*q);
  return dm_submit(type, q);
}

}  // namespace

const Family kResourceListFamily = enveloped<kListDesc>();
const Family kResourceHitFamily = enveloped<kHitDesc>();
const Family kResourcePhotoFamily = enveloped_on_request<kPhotoDesc>();
const Family kResourceRemoveFamily = enveloped_on_request<kRemoveDesc>();
const Family kResNoteListFamily = enveloped<kNoteListDesc>();
const Family kResNoteSubmitFamily = enveloped<kNoteSubmitDesc>();
const Family kResNoteRemoveFamily = enveloped<kNoteRemoveDesc>();
const Family kMyNewsFamily = enveloped<kNewsDesc>();

}  // namespace kv::dm

void dm_Util_ResResourceFree(t_dm_resource* resources, int count) {
  kv::dm::release_entries(kv::dm::kResource.table, resources, count);
}

void dm_Util_ResNotesFree(t_dm_res_note* notes, int count) {
  kv::dm::release_entries(kv::dm::kComment.table, notes, count);
}

void dm_Util_ResNoteParamFree(t_dm_res_note_param* param) {
  kv::dm::release_record(kv::dm::kNewsRequest, param);
}

std::string dm_Util_ResRequestXmlBuild(int type, const t_dm_resource* record) {
  const kv::dm::Table* table = kv::dm::resource_request(type);
  return table != nullptr ? kv::dm::build_with_account(*table, record) : std::string();
}

std::string dm_Util_ResNoteRequestXmlBuild(int type, const t_dm_res_note_param* record) {
  const kv::dm::Table* table = kv::dm::note_request(type);
  return table != nullptr ? kv::dm::build_with_account(*table, record) : std::string();
}

int dm_Resource_List_Get(int restype) {
  return kv::dm::submit_resource(DM_OT_Resource_ListGet, nullptr,
                                 [&](t_dm_resource& r) { r.res_type = restype; });
}

int dm_Resource_List_HitTop(int restype, int hit_type, int sex) {
  return kv::dm::submit_resource(DM_OT_Resource_ListHit, nullptr, [&](t_dm_resource& r) {
    r.res_type = restype;
    r.place = hit_type;
    r.res_size = sex;
  });
}

int dm_Resource_List_HitMine(int restype, const char* resid, int sex) {
  return kv::dm::submit_resource(DM_OT_Resource_ListHit, resid, [&](t_dm_resource& r) {
    r.res_type = restype;
    r.place = 0;
    r.res_size = sex;
  });
}

void dm_Resource_PhotoChange(const char* resid) {
  kv::dm::submit_resource(DM_OT_Resource_PhotoChange, resid,
                          [](t_dm_resource& r) { r.res_type = 1; });
}

int dm_Resource_Remove(int restype, const char* resid) {
  return kv::dm::submit_resource(DM_OT_Resource_Remove, resid,
                                 [&](t_dm_resource& r) { r.res_type = restype; });
}

int dm_ResNote_List_Get(int restype, const char* resid, int begin, int offset) {
  kv::dm::NoteTexts texts;
  texts.resid = resid;
  return kv::dm::submit_note(DM_OT_ResNote_ListGet, texts, [&](t_dm_res_note_param& q) {
    q.restype = restype;
    q.begin = begin;
    q.offset = offset;
  });
}

int dm_ResNoteSumbit(int restype, const char* resid, const char* noteid, int type,
                     const char* point, const char* content) {
  const kv::dm::NoteTexts texts{resid, noteid, nullptr, point, content};
  return kv::dm::submit_note(DM_OT_ResNote_Submit, texts, [&](t_dm_res_note_param& q) {
    q.restype = restype;
    q.type = type;
  });
}

int dm_ResNote_Remove(int restype, const char* resid, const char* noteid, const char* replyid) {
  const kv::dm::NoteTexts texts{resid, noteid, replyid, nullptr, nullptr};
  return kv::dm::submit_note(DM_OT_ResNote_Remove, texts,
                             [&](t_dm_res_note_param& q) { q.restype = restype; });
}

int dm_My_News(int begin, int offset) {
  return kv::dm::submit_note(DM_OT_My_News, {}, [&](t_dm_res_note_param& q) {
    q.begin = begin;
    q.offset = offset;
  });
}

void dm_Do_Resource(t_dm_thread_arg* arg) {
  if (arg != nullptr) kv::dm::road_run(*kv::dm::request_type(arg->operation), *arg);
}
void dm_Do_ResourceNotes(t_dm_thread_arg* arg) { dm_Do_Resource(arg); }
void dm_Do_MyNews(t_dm_thread_arg* arg) { dm_Do_Resource(arg); }
