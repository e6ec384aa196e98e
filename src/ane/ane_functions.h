// The table of functions the script can call, one row per slot.
#pragma once

#include <cstdint>

#include "platform/fre/fre.h"

inline constexpr std::uint32_t kAneFunctionCount = 115;

// Fills `table` (kAneFunctionCount entries) in slot order, each with NULL function data.
void ane_fill_function_table(FRENamedFunction* table);

// Slot 7: registers the bridge's event callback with the engine, once per process.
FREObject ane_service_Set_Event_Callback(FREContext ctx, void* data, std::uint32_t argc,
                                         FREObject argv[]);
// Slot 77: sets the trace switch (enabled: int); writes no trace line.
FREObject ane_service_Debug_Mode(FREContext ctx, void* data, std::uint32_t argc, FREObject argv[]);
