// The table of functions the script can call, one row per slot.
#pragma once

#include <cstdint>

#include "platform/fre/fre.h"

inline constexpr std::uint32_t kAneFunctionCount = 115;

// Fills `table` (kAneFunctionCount entries) in slot order, each with NULL function data.
void ane_fill_function_table(FRENamedFunction* table);
