// The account envelope: a request record of the user id and password alone, for the
// requests that carry nothing else.
#pragma once

#include <string>

#include "dm/dm_family.h"

namespace kv::dm {

struct AccountEnvelope {
  char* vexoid;
  char* password;
};

inline constexpr auto kEnvelopeRows = rows<AccountEnvelope>({
    {"vexoid", text<&AccountEnvelope::vexoid>},
    {"password", text<&AccountEnvelope::password>},
});
inline constexpr TableOf<AccountEnvelope> kEnvelopeTable = table(kEnvelopeRows);

// Copies of gVexoID and gPassword in a new record of `table` (whose first two members
// are the two texts); NULL without the account or when memory ran out.
void* new_account_record(const Table& table);

// The "Request" of the account envelope alone; empty without the account.
std::string envelope_document();

template <class Record, class Store>
Record* new_account_record(const TableOf<Record, Store>& table) {
  return static_cast<Record*>(new_account_record(table.table));
}

}  // namespace kv::dm
