// Reaching a slot of the result table by its number, as the request-type rows name it.
#pragma once

#include "dm/dm_types.h"

namespace kv::dm {

// Any slot's pointer, to be turned back into its own type by the family that calls it.
using AnySlot = void (*)();

// The pointer in slot `slot` of `table`; nullptr when the slot is empty or the number
// names no slot.
AnySlot slot_pointer(const t_dm_callbacks& table, int slot);

// Turns a pointer from slot_pointer back into the slot's own type.
template <typename Slot>
Slot slot_as(AnySlot slot) {
  return reinterpret_cast<Slot>(slot);
}

}  // namespace kv::dm
