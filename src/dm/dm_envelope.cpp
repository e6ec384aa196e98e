#include "dm/dm_envelope.h"

#include "dm/dm_core.h"

namespace kv::dm {

void* new_account_record(const Table& table) {
  const Account a = account();
  if (!a.known() || table.record_size < sizeof(AccountEnvelope)) return nullptr;
  auto* record = static_cast<AccountEnvelope*>(new_record(table));
  if (record == nullptr) return nullptr;
  record->vexoid = text_dup(a.vexoid.c_str());
  record->password = text_dup(a.password.c_str());
  if (record->vexoid == nullptr || record->password == nullptr) {
    release_record(table, record);
    return nullptr;
  }
  return record;
}

std::string envelope_document() {
  auto* envelope = static_cast<AccountEnvelope*>(new_account_record(kEnvelopeTable.table));
  std::string document = build_document(kEnvelopeTable, envelope);
  release_record(kEnvelopeTable, envelope);
  return document;
}

}  // namespace kv::dm
