#include "dm/dm_message.h"

#include <cstring>

#include "dm/dm_envelope.h"
#include "dm/dm_road.h"
#include "dm/dm_submit.h"
#include "dm/xml_operator.h"
#include "foundation/mem.h"

namespace kv::dm {
namespace {

using M = t_dm_message;

int take_type(const xmlNode* element, M* message, NoStore*) {
  if (!node_is(element, "type")) return 0;
  message->type = xmlOperator_getMessageType(node_text(element).c_str());
  return 1;
}

constexpr auto kMessageRows = rows<M>({
    {"vexoid", text<&M::vexoid>},
    {"displayname", text<&M::displayname>},
    {"photo", text<&M::photo>},
    {"type", {}},
    {"sessioncode", text<&M::sessioncode>},
    {"content", text<&M::content>},
    {"date", text<&M::date>},
});
constexpr TableOf<M> kMessageTable = table(kMessageRows, Hooks{.parse = parse_hook<&take_type>});

struct Messages {
  M* messages;
  int count;
};

// "list" has no count element: it holds one entry for each element child, and
// only the children named "message" fill theirs, in order, so the others' stay
// empty at the end.
int take_list(const xmlNode* element, Messages* list, NoStore*);

constexpr auto kListRows = rows<Messages>({
    {"list", list<&Messages::count, &Messages::messages>(kMessageTable, "message")},
});
constexpr TableOf<Messages> kListTable = table(kListRows, Hooks{.parse = parse_hook<&take_list>});

int take_list(const xmlNode* element, Messages* list, NoStore*) {
  if (!node_is(element, "list")) return 0;
  if (list == nullptr) return 1;
  release_list(kListRows.rows[0].record,
               list);  // a repeated list replaces the earlier
  int children = 0;
  for_each_element(element, [&](const xmlNode*) { ++children; });
  if (children == 0) return 1;
  auto* messages = static_cast<M*>(KV_MALLOC(static_cast<std::size_t>(children) * sizeof(M)));
  if (messages == nullptr) return kFamilyNoMemory;
  std::memset(messages, 0, static_cast<std::size_t>(children) * sizeof(M));
  list->messages = messages;
  list->count = children;
  int filled = 0;
  int result = 1;
  for_each_element(element, [&](const xmlNode* child) {
    if (result < 0 || !node_is(child, "message")) return;
    if (parse_children(kMessageTable, child, &messages[filled++], nullptr) < 0) {
      result = kFamilyNoMemory;
    }
  });
  return result;
}

constexpr FamilyDesc<&t_dm_callbacks::On_MessageGet, AccountEnvelope, Messages> kDesc{
    &kEnvelopeTable, &kListTable, nullptr, nullptr,
    [](auto slot, t_dm_error error, Messages* list, AccountEnvelope*) {
      slot(error, list->messages, list->count);
    }};

}  // namespace

const Family kMessageFamily = table_family<kDesc>();

}  // namespace kv::dm

int dm_message_get() {
  kv::dm::AccountEnvelope* envelope = kv::dm::new_account_record(kv::dm::kEnvelopeTable);
  return envelope != nullptr ? dm_submit(DM_OT_Message_Get, envelope) : 0;
}

std::string dm_Util_MessageRequestXmlBuild() { return kv::dm::envelope_document(); }

void dm_Util_MessageFree(t_dm_message* messages, int count) {
  kv::dm::Messages list{messages, count};
  kv::dm::release_list(kv::dm::kListRows.rows[0].record, &list);
}

void dm_Do_Message(t_dm_thread_arg* arg) {
  if (arg != nullptr) kv::dm::road_run(*kv::dm::request_type(DM_OT_Message_Get), *arg);
}
