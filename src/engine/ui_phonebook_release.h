// Release of the phone-book entries the facade builds for a contact sync. The entry
// record belongs to the data-management service; any entry with the texts `phone` and
// `name` serves, so this header does not tie the facade to that service's headers.
#pragma once

#include "engine/ui_alloc.h"

// Frees both texts of the first `count` entries, then the array; a count of 0 or below
// still frees the array.
template <class Entry>
void ui_util_free_contact_pb(Entry* entries, int count) {
  if (entries == nullptr) return;
  for (int i = 0; i < count; ++i) {
    kv::ui::release_block(entries[i].phone);
    kv::ui::release_block(entries[i].name);
  }
  kv::ui::release_block(entries);
}
