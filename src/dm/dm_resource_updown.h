// Resource transfers: pictures (type 1) and sound clips (type 2) of the user uploaded to
// the web server's fupload.action, resources fetched by id from fdownload.action, queued
// and run one at a time by the resource worker.
#pragma once

#include <string>

#include "dm/dm_http.h"

// Marker nodes of a terminate: the first dropped, and the last of those dropped.
inline constexpr int RES_DOWNLOAD_TERMINATE_BEGIN = 10;
inline constexpr int RES_DOWNLOAD_TERMINATE_END = 11;

// Empties the queue in place (tasks freed without completion); indexes go on.
void dm_resource_init();
// Drops the queued tasks; the worker ends after the one in progress.
void dm_resource_stop();
int dm_resource_download(const char* resid, int restype, int size, const char* dimension);
// 1 when queued or when a task of that resid and size is queued already; 0 without memory.
int dm_resource_download_ex(const char* resid, int restype, int size, const char* dimension,
                            t_dm_http_callback callback, void* user_data);
int dm_resource_upload(int restype, const char* content, const unsigned char* data, int len);
// 0 for a type other than 1 or 2 or without memory, else 1.
int dm_resource_upload_ex(int restype, const char* content, const unsigned char* data, int len,
                          t_dm_http_callback callback, void* user_data);
// Drops every task queued before the call; the transfer in progress runs on. 1.
int dm_resource_terminate();
// 0 when a queued task has that resid and size, 1 otherwise.
int dm_resource_task_check(const char* resid, int size);
// Builds the two transfer addresses from the web address when it has changed.
void dm_resource_url_build();
void dm_Util_ResourceThread();
void dm_Util_ResourceThreadRunner();
void dm_do_ResourceTask(QueueNode* node);

namespace kv::dm {

struct TransferUrls {
  std::string upload;
  std::string download;
};
TransferUrls resource_urls();
// An upload reply: 1 when the status is 200 and the body (over 15 bytes) holds an id
// between "<resid>" and "</resid>", which replaces the task's resid.
int resource_take_resid(t_dm_http_task* task);
// Waits for the resource worker to end (engine stop).
void resource_worker_join();
// The index the next task gets.
int resource_next_index();

}  // namespace kv::dm
