// The one log call of the engine. The sink discards everything; callers still
// write their lines so that a build with a real sink needs no caller changes.
#pragma once

#define KV_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// file and line are the caller's; the format's first word names the calling function.
void trace_log(const char* file, int line, const char* format, ...) KV_PRINTF(3, 4);
// Timing lines, their text beginning "TIMESTUMP:".
void trace_timestamp(const char* file, int line, const char* text);

void* trace_set_hook(void* hook);
int trace_get_level();
void trace_set_level(int level);

#define KV_TRACE(...) trace_log(__FILE__, __LINE__, __VA_ARGS__)
