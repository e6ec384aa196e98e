#include "dm/dm_http.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "dm/dm_core.h"
#include "dm/dm_family.h"
#include "dm/dm_transfer_worker.h"
#include "dm/http_engine.h"
#include "foundation/mem.h"
#include "foundation/queue_list.h"
#include "foundation/trace.h"

namespace {

constexpr int kLastImageId = 2000;
constexpr std::size_t kFileNameBuffer = 64;

// The queue, its numbering and whether its worker is alive, all under one lock: the
// worker's decision to end and a queueing call's decision to start one never cross.
struct Images {
  std::mutex lock;
  QueueList queue{};
  bool alive = false;
  int last_id = 0;
  kv::dm::WorkerThread worker;
  Images() { InitQueue(&queue); }
};
Images& images() {
  static Images* i = new Images();
  return *i;
}

// Under the lock.
void drop_all(Images& i) {
  while (QueueNode* node = PopQueueFront(&i.queue)) kv::dm::free_task_node(node);
}

int next_id(Images& i) {
  i.last_id = i.last_id + 1 > kLastImageId ? 0 : i.last_id + 1;
  return i.last_id;
}

// Queues a filled task under a new id; 0 (the task freed) when no node can be had.
int enqueue(t_dm_http_task* task, int* id) {
  auto* node = static_cast<QueueNode*>(KV_CALLOC(1, sizeof(QueueNode)));
  if (node == nullptr) {
    dm_http_task_free(task);
    return 0;
  }
  node->data = task;
  Images& i = images();
  {
    const std::lock_guard lock(i.lock);
    task->id = next_id(i);
    *id = task->id;
    PushQueueBack(&i.queue, node);
  }
  dm_http_start_thread();
  return 1;
}

void complete(t_dm_http_task* task, bool ok) {
  if (task->callback != nullptr) {
    task->callback(ok ? 1 : 0, task->user_data);
  } else {
    const t_dm_callbacks table = kv::dm::callbacks();
    if (table.On_ImageTransfer != nullptr) table.On_ImageTransfer({0, ok ? 0 : 1, nullptr}, task);
  }
}

}  // namespace

void dm_http_task_free(t_dm_http_task* task) {
  if (task == nullptr) return;
  KV_FREE(task->resid);
  KV_FREE(task->text);
  KV_FREE(task->url);
  KV_FREE(task->file_name);
  KV_FREE(task->data);
  KV_FREE(task->response);
  KV_FREE(task);
}

void dm_http_init() {
  Images& i = images();
  const std::lock_guard lock(i.lock);
  drop_all(i);
  i.last_id = 0;
}

void dm_http_stop() {
  Images& i = images();
  const std::lock_guard lock(i.lock);
  drop_all(i);
}

int dm_http_next_task_id() {
  Images& i = images();
  const std::lock_guard lock(i.lock);
  return next_id(i);
}

int dm_http_upload(int* id, const char* file_name, const char* url, const unsigned char* data,
                   int len, t_dm_http_callback callback, void* user_data) {
  if (id == nullptr || file_name == nullptr) return 0;
  char name[kFileNameBuffer];
  const int formed = std::strchr(file_name, '.') != nullptr
                         ? std::snprintf(name, sizeof name, "%s", file_name)
                         : std::snprintf(name, sizeof name, "Kestrivox.%s", file_name);
  // A cut name would lose its extension, and the server its type.
  if (formed < 0 || static_cast<std::size_t>(formed) >= sizeof name) return 0;
  auto* task = static_cast<t_dm_http_task*>(KV_CALLOC(1, sizeof(t_dm_http_task)));
  if (task == nullptr) return 0;
  task->isUpload = 1;
  task->callback = callback;
  task->user_data = user_data;
  if (!kv::dm::task_text(&task->url, url) || !kv::dm::task_text(&task->file_name, name) ||
      !kv::dm::task_data(task, data, len)) {
    dm_http_task_free(task);
    return 0;
  }
  return enqueue(task, id);
}

int dm_image_upload(int* id, const char* file_name, const char* url, const unsigned char* data,
                    int len) {
  return dm_http_upload(id, file_name, url, data, len, nullptr, nullptr);
}

int dm_http_download(int* id, const char* url, t_dm_http_callback callback, void* user_data) {
  if (id == nullptr) return 0;
  auto* task = static_cast<t_dm_http_task*>(KV_CALLOC(1, sizeof(t_dm_http_task)));
  if (task == nullptr) return 0;
  task->callback = callback;
  task->user_data = user_data;
  task->file_name = dm_Util_UrlFileName(url);
  const bool named =
      url == nullptr || std::strchr(url, '/') == nullptr || task->file_name != nullptr;
  if (!named || !kv::dm::task_text(&task->url, url)) {
    dm_http_task_free(task);
    return 0;
  }
  return enqueue(task, id);
}

int dm_image_download(int* id, const char* url) {
  return dm_http_download(id, url, nullptr, nullptr);
}

int dm_image_terminate() {
  dm_http_stop();
  // Ends the resource transfer in progress; a picture in progress runs to its end.
  HttpTerminateAll();
  return 1;
}

void dm_http_start_thread() {
  Images& i = images();
  {
    const std::lock_guard lock(i.lock);
    if (i.alive) return;
    i.alive = true;
  }
  if (!i.worker.start(dm_http_thread)) {
    const std::lock_guard lock(i.lock);
    i.alive = false;
  }
}

void dm_http_thread() {
  Images& i = images();
  for (;;) {
    QueueNode* node = nullptr;
    {
      const std::lock_guard lock(i.lock);
      if (dm_is_started() == 0) drop_all(i);
      node = PopQueueFront(&i.queue);
      if (node == nullptr) {
        i.alive = false;
        return;
      }
    }
    auto* task = static_cast<t_dm_http_task*>(node->data);
    node->data = nullptr;
    FreeQueueNode(node);
    dm_do_httptask(task);
  }
}

char* dm_Util_UrlFileName(const char* url) {
  if (url == nullptr) return nullptr;
  const char* slash = std::strrchr(url, '/');
  return slash != nullptr ? kv::dm::text_dup(slash + 1) : nullptr;
}

int dm_Util_ParseUploadResponse(t_dm_http_task* task) {
  if (task == nullptr || task->status != 200 || task->response == nullptr ||
      task->response_len < 1) {
    return 0;
  }
  const char* end = task->response + task->response_len;
  const char* marker = kv::dm::find_text(task->response, end, "URL=");
  if (marker == nullptr) return 0;
  const char* begin = marker + 4;
  const char* stop = kv::dm::find_text(begin, end, "\r\n");
  if (stop == nullptr) return 0;
  char* url = kv::dm::text_between(begin, stop);
  if (url == nullptr) return 0;
  char* name = dm_Util_UrlFileName(url);
  if (name == nullptr && std::strchr(url, '/') != nullptr) {
    KV_FREE(url);
    return 0;
  }
  KV_FREE(task->url);
  KV_FREE(task->file_name);
  task->url = url;
  task->file_name = name;
  return 1;
}

void dm_do_httptask(t_dm_http_task* task) {
  if (task == nullptr) return;
  long code = 0;
  bool ok = false;
  if (task->isUpload != 0) {
    HttpUploadFile(task->url, task->file_name, task->data, task->len, &task->response,
                   &task->response_len, &code);
    task->status = static_cast<int>(code);
    ok = dm_Util_ParseUploadResponse(task) == 1;
  } else {
    HttpGet(task->url, &task->response, &task->response_len, &code);
    task->status = static_cast<int>(code);
    ok = task->status == 200 && task->response != nullptr && task->response_len >= 1;
  }
  if (!ok) KV_TRACE("dm_do_httptask %d: status %d, failed", task->id, task->status);
  complete(task, ok);
  dm_http_task_free(task);
}

namespace kv::dm {

void image_worker_join() { images().worker.join(); }

bool task_text(char** member, const char* text) {
  if (text == nullptr) return true;
  *member = text_dup(text);
  return *member != nullptr;
}

bool task_data(t_dm_http_task* task, const unsigned char* data, int len) {
  if (data == nullptr || len <= 0) return true;
  task->data = static_cast<unsigned char*>(KV_MALLOC(static_cast<std::size_t>(len)));
  if (task->data == nullptr) return false;
  std::memcpy(task->data, data, static_cast<std::size_t>(len));
  task->len = len;
  return true;
}

const char* find_text(const char* from, const char* end, const char* what) {
  const std::size_t n = std::strlen(what);
  for (const char* at = from; at + n <= end; ++at) {
    if (std::memcmp(at, what, n) == 0) return at;
  }
  return nullptr;
}

char* text_between(const char* begin, const char* end) {
  const auto n = static_cast<std::size_t>(end - begin);
  auto* text = static_cast<char*>(KV_MALLOC(n + 1));
  if (text == nullptr) return nullptr;
  std::memcpy(text, begin, n);
  text[n] = '\0';
  return text;
}

void free_task_node(QueueNode* node) {
  if (node == nullptr) return;
  dm_http_task_free(static_cast<t_dm_http_task*>(node->data));
  node->data = nullptr;
  FreeQueueNode(node);
}

}  // namespace kv::dm
