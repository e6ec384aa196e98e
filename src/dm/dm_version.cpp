#include "dm/dm_version.h"

#include <cstring>
#include <string_view>

#include "dm/dm_family.h"
#include "dm/dm_road.h"
#include "dm/dm_submit.h"
#include "foundation/utf8_cut.h"

namespace kv::dm {
namespace {

using V = t_dm_version;

constexpr auto kRequestRows = rows<V>({
    {"vexoid", fixed_text<&V::vexoid>},
    {"platform", fixed_text<&V::platform>},
    {"type", fixed_text<&V::type>},
    {"version", fixed_text<&V::version>},
});
constexpr TableOf<V> kRequestTable = table(kRequestRows);

// An empty "flag" leaves the flag as it was.
int take_flag(const xmlNode* element, V*, NoStore*) {
  return node_is(element, "flag") && node_text(element).empty() ? 1 : 0;
}

constexpr auto kReplyRows = rows<V>({
    {"flag", integer<&V::flag>},
    {"url", fixed_text<&V::url>},
    {"version", fixed_text<&V::version>},
    {"desc", text<&V::desc>},
});
constexpr TableOf<V> kReplyTable = table(kReplyRows, Hooks{.parse = parse_hook<&take_flag>});

constexpr FamilyDesc<&t_dm_callbacks::On_VersionCheck, V, V> kDesc{
    .request = &kRequestTable,
    .result = &kReplyTable,
    .store = nullptr,
    .store_lock = nullptr,
    .deliver = [](auto slot, t_dm_error error, V* version, V*) { slot(error, version); },
    .make_result = [](V* request) { return request; },  // the reply fills the request
};

// A caller's field need not be terminated; the copy is, cut at a whole character.
void copy_field(char* to, std::size_t size, const char* from) {
  utf8_copy(to, size, std::string_view(from, strnlen(from, size)));
}

}  // namespace

const Family kVersionFamily = table_family<kDesc>();

}  // namespace kv::dm

t_dm_version* dm_Util_VersionCopy(const t_dm_version* version) {
  if (version == nullptr) return nullptr;
  t_dm_version* copy = kv::dm::new_record(kv::dm::kReplyTable);
  if (copy == nullptr) return nullptr;
  kv::dm::copy_field(copy->vexoid, sizeof copy->vexoid, version->vexoid);
  kv::dm::copy_field(copy->platform, sizeof copy->platform, version->platform);
  kv::dm::copy_field(copy->type, sizeof copy->type, version->type);
  kv::dm::copy_field(copy->version, sizeof copy->version, version->version);
  kv::dm::copy_field(copy->url, sizeof copy->url, version->url);
  copy->flag = version->flag;
  return copy;  // desc stays NULL: the caller's text is the caller's to free
}

void dm_Util_VersionFree(t_dm_version* version) {
  kv::dm::release_record(kv::dm::kReplyTable, version);
}

int dm_version_check(const t_dm_version* version) {
  if (version == nullptr) return 0;
  t_dm_version* copy = dm_Util_VersionCopy(version);
  if (copy == nullptr) return 0;
  return dm_submit(DM_OT_Version_Check, copy);
}

std::string dm_Util_VersionRequestXmlBuild(int type, const t_dm_version* version) {
  if (type == DM_OT_Version_Check) return kv::dm::build_document(kv::dm::kRequestTable, version);
  const kv::dm::RequestDocument empty(kv::dm::RequestDocument::Mc::later);
  return empty.serialise();
}

void dm_Do_Version(t_dm_thread_arg* arg) {
  if (arg == nullptr) return;
  kv::dm::road_run(*kv::dm::request_type(DM_OT_Version_Check), *arg);
}
