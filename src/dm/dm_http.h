// Picture transfers: uploads to a given address (answered with the picture's address)
// and downloads from a URL, queued and run one at a time by the image worker. The task
// record is shared with the resource transfers.
#pragma once

#include "dm/dm_types.h"

struct QueueNode;

using t_dm_http_callback = void (*)(int ok, void* user_data);

struct t_dm_http_task {
  int id;           // image task id; 0 in resource tasks
  char* url;        // a finished image upload: the uploaded picture's address
  char* file_name;  // an image download: the URL's last segment
  unsigned char* data;
  int len;
  char* response;  // NUL-terminated; NULL when none came
  int response_len;
  int status;  // HTTP status; 0 when the transfer failed before one came
  int isUpload;
  char* resid;  // a finished resource upload: the id the server gave
  char* text;   // resource download: the dimension; resource upload: the content text
  int size;
  int restype;
  t_dm_http_callback callback;  // NULL: slot 61 (images) or 62 (resources)
  void* user_data;
};

// Frees the task's texts and buffers, then the task.
void dm_http_task_free(t_dm_http_task* task);

// Empties the image queue in place (tasks freed without completion) and numbers anew.
void dm_http_init();
// Drops the queued pictures; the worker ends after the one in progress.
void dm_http_stop();
// 1 when queued (the id stored through `id`); 0 for a NULL id pointer or file name, a
// file name over 63 bytes once formed, or no memory.
int dm_http_upload(int* id, const char* file_name, const char* url, const unsigned char* data,
                   int len, t_dm_http_callback callback, void* user_data);
int dm_image_upload(int* id, const char* file_name, const char* url, const unsigned char* data,
                    int len);
int dm_http_download(int* id, const char* url, t_dm_http_callback callback, void* user_data);
int dm_image_download(int* id, const char* url);
// Drops the queued pictures and ends the resource transfer in progress; 1.
int dm_image_terminate();

// The next image id: 1 to 2000, then 0, 1, ...
int dm_http_next_task_id();
void dm_http_start_thread();
void dm_http_thread();
void dm_do_httptask(t_dm_http_task* task);
// An upload reply: 1 when the status is 200 and the body holds "URL=" and then CR LF
// (the address between replaces the task's url, its last segment the file name).
int dm_Util_ParseUploadResponse(t_dm_http_task* task);
// A copy of what follows the URL's last '/'; NULL without one.
char* dm_Util_UrlFileName(const char* url);

namespace kv::dm {
// Waits for the image worker to end (engine stop).
void image_worker_join();

// Shared by both transfer queues.
// Copies `text` into *member (NULL stays NULL); false when memory ran out.
bool task_text(char** member, const char* text);
// Copies `len` bytes into the task's data; false when memory ran out.
bool task_data(t_dm_http_task* task, const unsigned char* data, int len);
// The first `what` in [from, end), or NULL; the bytes need no terminator.
const char* find_text(const char* from, const char* end, const char* what);
// A NUL-terminated copy of [begin, end), or NULL.
char* text_between(const char* begin, const char* end);
// Frees a queue node and the task it carries.
void free_task_node(QueueNode* node);
}  // namespace kv::dm
