#include "dm/dm_notice.h"

#include "dm/dm_core.h"
#include "dm/dm_envelope.h"
#include "dm/dm_road.h"
#include "dm/dm_submit.h"

namespace kv::dm {
namespace {

using N = t_dm_notice;
using L = t_dm_notice_list;
using P = t_dm_location_param;

constexpr auto kNoticeRows = rows<N>({
    {"content", text<&N::content>},
    {"cdate", text<&N::cdate>},
});
constexpr TableOf<N> kNoticeTable = table(kNoticeRows);

constexpr auto kListRows = rows<L>({
    {"noticecount", integer<&L::count>},
    {"noticelist", list<&L::count, &L::notices>(kNoticeTable, "notice")},
});
constexpr TableOf<L> kListTable = table(kListRows);

constexpr FamilyDesc<&t_dm_callbacks::On_NoticeGet, AccountEnvelope, L> kNoticeDesc{
    &kEnvelopeTable, &kListTable, nullptr, nullptr,
    [](auto slot, t_dm_error error, L* list, AccountEnvelope*) { slot(error, list); }};

constexpr auto kLocationRows = rows<P>({
    {"vexoid", text<&P::vexoid>},
    {"password", text<&P::password>},
    {"x", text<&P::x>},
    {"y", text<&P::y>},
});
constexpr TableOf<P> kLocationTable = table(kLocationRows);

struct Period {
  int interval;
};
constexpr auto kPeriodRows = rows<Period>({{"interval", integer<&Period::interval>}});
constexpr TableOf<Period> kPeriodTable = table(kPeriodRows);

constexpr FamilyDesc<&t_dm_callbacks::On_LocationReport, P, Period> kLocationDesc{
    &kLocationTable, &kPeriodTable, nullptr, nullptr,
    [](auto slot, t_dm_error error, Period* period, P*) { slot(error, period->interval); }};

}  // namespace

const Family kNoticeFamily = table_family<kNoticeDesc>();
const Family kLocationFamily = table_family<kLocationDesc>();

}  // namespace kv::dm

int dm_notice_get() {
  kv::dm::AccountEnvelope* envelope = kv::dm::new_account_record(kv::dm::kEnvelopeTable);
  return envelope != nullptr ? dm_submit(DM_OT_Notice_Get, envelope) : 0;
}

int dm_Location_Report(int, const char* x, const char* y) {
  if (!kv::dm::account().known()) return -1;
  t_dm_location_param* param = kv::dm::new_account_record(kv::dm::kLocationTable);
  if (param == nullptr) return 0;
  param->x = kv::dm::text_dup(x != nullptr ? x : "");
  param->y = kv::dm::text_dup(y != nullptr ? y : "");
  if (param->x == nullptr || param->y == nullptr) {
    dm_Util_LocationFree(param);
    return 0;
  }
  return dm_submit(DM_OT_Location_Report, param);
}

std::string dm_Util_NoticeRequestXmlBuild() { return kv::dm::envelope_document(); }

std::string dm_Util_LocationRequestXmlBuild(const t_dm_location_param* param) {
  return kv::dm::build_document(kv::dm::kLocationTable, param);
}

void dm_Util_NoticeFree(t_dm_notice_list* list) {
  kv::dm::release_record(kv::dm::kListTable, list);
}

void dm_Util_LocationFree(t_dm_location_param* param) {
  kv::dm::release_record(kv::dm::kLocationTable, param);
}

void dm_Do_Notice(t_dm_thread_arg* arg) {
  if (arg != nullptr) kv::dm::road_run(*kv::dm::request_type(DM_OT_Notice_Get), *arg);
}

void dm_Do_Location(t_dm_thread_arg* arg) {
  if (arg != nullptr) kv::dm::road_run(*kv::dm::request_type(DM_OT_Location_Report), *arg);
}
