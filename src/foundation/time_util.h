// Millisecond and microsecond clocks as 32-bit counts. Both wrap; callers use them
// only for differences taken in 32-bit arithmetic.
#pragma once

#include <cstdint>

std::int32_t time_now_ms();
std::int32_t time_now_us();
