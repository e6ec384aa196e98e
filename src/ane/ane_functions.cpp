#include "ane/ane_functions.h"

#include "ane/ane_events.h"

namespace {

const std::uint8_t* u8(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

}  // namespace

void ane_fill_function_table(FRENamedFunction* table) {
  for (std::uint32_t slot = 0; slot < kAneFunctionCount; ++slot)
    table[slot] = {u8(""), nullptr, nullptr};
  table[12] = {u8("ane_ui_callback"), nullptr, &ane_ui_callback};
}
