// The bridge's debug trace "AneTrace.txt" in the working directory, written only while
// the debug switch is on. The file is created (or emptied) by the first time-stamped or
// plain line of the process and begins with the UTF-8 byte-order mark; parameter and
// return lines are written only once it is open. Every line goes out whole in one
// write, so lines from different threads never mix. Texts are written as given, never
// used as formats; a line is cut at a whole character to fit its 1024-byte buffer.
#pragma once

#include <atomic>
#include <cstdint>

// Non-zero: debug mode. Set only by the script side's debug-mode function.
extern std::atomic<std::int32_t> ane_debug_enabled;

// The time, a TAB and the text.
void ane_trace(const char* text);
// The text alone.
void ane_trace_line(const char* text);
// Three TABs, the name, ": " and the value ("NULL" for no value).
void ane_trace_param_string(const char* name, const char* value);
void ane_trace_param_int(const char* name, std::int32_t value);
// As a string parameter, with a fixed mask in place of any value (NULL stays NULL):
// passwords and temporary codes never reach the file.
void ane_trace_param_secret(const char* name, const char* value);
// Three TABs, "Returned: " and the text ("NULL" for no text) or the value.
void ane_trace_return_string(const char* text);
void ane_trace_return_int(std::int32_t value);

namespace kv::ane {

inline bool debug_mode() { return ane_debug_enabled.load(std::memory_order_relaxed) != 0; }

// Forgets the open trace file, so that the next line starts a new one as the next
// process would. For tests.
void trace_reset_file();

}  // namespace kv::ane
