// Submission: one detached thread per request, running ThreadRunner.
#pragma once

// One per submitted request, owned by its thread. A handler that releases `param`
// with its family's own function sets it to nullptr.
struct t_dm_thread_arg {
  int operation;
  void* param;  // a malloc'd request record, or nullptr
};

// Starts the request's thread and returns its id (positive); the record now belongs
// to the thread. When no thread can start, the record is released and no slot follows.
int dm_submit(int type, void* record);
// 1, 2, 3, ...; skips 0 and stays positive when the counter wraps.
int dm_next_request_id();
// The body of every request thread: runs the type's handler, then releases the argument.
int ThreadRunner(t_dm_thread_arg* arg);
void dm_Util_Free_ThreadArg(t_dm_thread_arg* arg);

namespace kv::dm {
// Lets tests reach the wrap of the counter.
void set_next_request_id(unsigned next);
}  // namespace kv::dm
