#include "dm/dm_resource_updown.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "dm/dm_core.h"
#include "dm/dm_family.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_transfer_worker.h"
#include "dm/http_engine.h"
#include "foundation/clock.h"
#include "foundation/mem.h"
#include "foundation/queue_list.h"
#include "foundation/trace.h"

namespace {

constexpr int kLastIndex = 1000;
constexpr std::size_t kUrlBuffer = 256;
constexpr auto kPauseAfterTask = std::chrono::milliseconds(100);
constexpr char kResidOpen[] = "<resid>";
constexpr char kResidClose[] = "</resid>";

// Queue, worker decision, terminate flag, index counter and addresses under one lock.
struct Resources {
  std::mutex lock;
  QueueList queue{};
  bool alive = false;
  bool terminate = false;
  int next_index = 0;
  std::string built_from;  // the web address the addresses were built from
  kv::dm::TransferUrls urls;
  kv::dm::WorkerThread worker;
  Resources() { InitQueue(&queue); }
};
Resources& resources() {
  static Resources* r = new Resources();
  return *r;
}

// Under the lock.
void drop_all(Resources& r) {
  while (QueueNode* node = PopQueueFront(&r.queue)) kv::dm::free_task_node(node);
}

bool queue_empty(Resources& r) { return IsQueueEmpty(&r.queue) != 0; }

int take_index(Resources& r) {
  const int index = r.next_index;
  r.next_index = index + 1 > kLastIndex ? 0 : index + 1;
  return index;
}

// Under the lock. A later login's web address replaces the addresses whole; one that
// will not fit builds none.
void build_urls(Resources& r) {
  const std::string web = kv::dm::server_cfg().dm_web;
  if (web.empty() || web == r.built_from) return;
  r.built_from = web;
  r.urls = {};
  const std::size_t slash = web.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string base = web.substr(0, slash);
  kv::dm::TransferUrls urls{base + "/fupload.action", base + "/fdownload.action"};
  if (urls.upload.size() >= kUrlBuffer || urls.download.size() >= kUrlBuffer) {
    KV_TRACE("dm_resource_url_build: web address too long for the transfer addresses");
    return;
  }
  r.urls = std::move(urls);
}

// Under the lock.
bool has_task(Resources& r, const char* resid, int size) {
  if (resid == nullptr) return false;
  for (const QueueNode* node = r.queue.head->next; node != nullptr && node != r.queue.tail;
       node = node->next) {
    const auto* task = static_cast<const t_dm_http_task*>(node->data);
    if (task != nullptr && task->resid != nullptr && task->size == size &&
        std::strcmp(task->resid, resid) == 0) {
      return true;
    }
  }
  return false;
}

void start_worker(Resources& r, bool start) {
  if (start && !r.worker.start(dm_Util_ResourceThreadRunner)) {
    const std::lock_guard lock(r.lock);
    r.alive = false;
  }
}

// The id between "<resid>" and "</resid>" of an upload reply at 200.
bool take_resid(t_dm_http_task* task) {
  const std::size_t markers = std::strlen(kResidOpen) + std::strlen(kResidClose);
  if (task->status != 200 || task->response == nullptr ||
      task->response_len <= static_cast<int>(markers)) {
    return false;
  }
  const char* end = task->response + task->response_len;
  const char* open = kv::dm::find_text(task->response, end, kResidOpen);
  if (open == nullptr) return false;
  const char* begin = open + std::strlen(kResidOpen);
  const char* close = kv::dm::find_text(begin, end, kResidClose);
  if (close == nullptr) return false;
  char* resid = kv::dm::text_between(begin, close);
  if (resid == nullptr) return false;
  KV_FREE(task->resid);
  task->resid = resid;
  return true;
}

// Called before each transfer; nothing to do yet.
void before_upload(t_dm_http_task*) {}
void before_download(t_dm_http_task*) {}

void complete(t_dm_http_task* task, bool ok) {
  if (task->callback != nullptr) {
    task->callback(ok ? 1 : 0, task->user_data);
  } else {
    const t_dm_callbacks table = kv::dm::callbacks();
    if (table.On_ResourceTransfer != nullptr) {
      table.On_ResourceTransfer({0, ok ? 0 : 1, nullptr}, task);
    }
  }
}

// Queues a filled task; 0 (the task freed) when no node can be had. A download already
// queued under its resid and size is not queued again (1): the check and the append are
// one step, so two calls racing still queue one task.
int enqueue(Resources& r, t_dm_http_task* task, bool check_duplicate) {
  auto* node = static_cast<QueueNode*>(KV_CALLOC(1, sizeof(QueueNode)));
  if (node == nullptr) {
    dm_http_task_free(task);
    return 0;
  }
  node->data = task;
  bool start = false;
  {
    const std::lock_guard lock(r.lock);
    if (check_duplicate && has_task(r, task->resid, task->size)) {
      kv::dm::free_task_node(node);
      return 1;
    }
    node->key = take_index(r);
    PushQueueBack(&r.queue, node);
    start = !r.alive;
    r.alive = true;
  }
  start_worker(r, start);
  return 1;
}

}  // namespace

void dm_resource_init() {
  Resources& r = resources();
  const std::lock_guard lock(r.lock);
  drop_all(r);
}

void dm_resource_stop() {
  Resources& r = resources();
  const std::lock_guard lock(r.lock);
  drop_all(r);
}

void dm_resource_url_build() {
  Resources& r = resources();
  const std::lock_guard lock(r.lock);
  build_urls(r);
}

int dm_resource_download(const char* resid, int restype, int size, const char* dimension) {
  return dm_resource_download_ex(resid, restype, size, dimension, nullptr, nullptr);
}

int dm_resource_download_ex(const char* resid, int restype, int size, const char* dimension,
                            t_dm_http_callback callback, void* user_data) {
  Resources& r = resources();
  std::string url;
  {
    const std::lock_guard lock(r.lock);
    build_urls(r);
    if (has_task(r, resid, size)) return 1;
    url = r.urls.download;
  }
  auto* task = static_cast<t_dm_http_task*>(KV_CALLOC(1, sizeof(t_dm_http_task)));
  if (task == nullptr) return 0;
  task->restype = restype;
  task->size = size;
  task->callback = callback;
  task->user_data = user_data;
  if (!kv::dm::task_text(&task->resid, resid) || !kv::dm::task_text(&task->text, dimension) ||
      !kv::dm::task_text(&task->url, url.c_str())) {
    dm_http_task_free(task);
    return 0;
  }
  return enqueue(r, task, true);
}

int dm_resource_upload(int restype, const char* content, const unsigned char* data, int len) {
  return dm_resource_upload_ex(restype, content, data, len, nullptr, nullptr);
}

int dm_resource_upload_ex(int restype, const char* content, const unsigned char* data, int len,
                          t_dm_http_callback callback, void* user_data) {
  const char* extension = restype == 1 ? "jpg" : restype == 2 ? "amr" : nullptr;
  if (extension == nullptr) return 0;
  char name[64];
  std::snprintf(name, sizeof name, "%s.%s", "Kestrivox", extension);
  Resources& r = resources();
  std::string url;
  {
    const std::lock_guard lock(r.lock);
    build_urls(r);
    url = r.urls.upload;
  }
  auto* task = static_cast<t_dm_http_task*>(KV_CALLOC(1, sizeof(t_dm_http_task)));
  if (task == nullptr) return 0;
  task->restype = restype;
  task->isUpload = 1;
  task->callback = callback;
  task->user_data = user_data;
  if (!kv::dm::task_text(&task->text, content) || !kv::dm::task_text(&task->url, url.c_str()) ||
      !kv::dm::task_text(&task->file_name, name) || !kv::dm::task_data(task, data, len)) {
    dm_http_task_free(task);
    return 0;
  }
  return enqueue(r, task, false);
}

int dm_resource_terminate() {
  Resources& r = resources();
  auto* begin = static_cast<QueueNode*>(KV_CALLOC(1, sizeof(QueueNode)));
  auto* end = static_cast<QueueNode*>(KV_CALLOC(1, sizeof(QueueNode)));
  const std::lock_guard lock(r.lock);
  if (begin == nullptr || end == nullptr) {
    // Without markers the same tasks go at once.
    KV_FREE(begin);
    KV_FREE(end);
    drop_all(r);
    return 1;
  }
  begin->flag = RES_DOWNLOAD_TERMINATE_BEGIN;
  end->flag = RES_DOWNLOAD_TERMINATE_END;
  PushQueueFront(&r.queue, begin);
  PushQueueBack(&r.queue, end);
  r.terminate = true;
  return 1;
}

int dm_resource_task_check(const char* resid, int size) {
  Resources& r = resources();
  const std::lock_guard lock(r.lock);
  return has_task(r, resid, size) ? 0 : 1;
}

void dm_Util_ResourceThread() {
  Resources& r = resources();
  bool start = false;
  {
    const std::lock_guard lock(r.lock);
    start = !r.alive;
    r.alive = true;
  }
  start_worker(r, start);
}

void dm_Util_ResourceThreadRunner() {
  Resources& r = resources();
  std::unique_lock lock(r.lock);
  r.terminate = false;
  for (;;) {
    while (!queue_empty(r) && dm_is_started() != 0 && !r.terminate) {
      QueueNode* node = PopQueueFront(&r.queue);
      lock.unlock();
      dm_do_ResourceTask(node);
      FreeQueueNode(node);
      lock.lock();
    }
    bool run_again = false;
    while (!queue_empty(r)) {
      QueueNode* node = PopQueueFront(&r.queue);
      const int flag = node->flag;
      kv::dm::free_task_node(node);
      // Tasks queued after a terminate follow its END marker and run.
      if (flag == RES_DOWNLOAD_TERMINATE_END && !queue_empty(r)) {
        r.terminate = false;
        run_again = true;
        break;
      }
    }
    if (!run_again) break;
  }
  r.terminate = false;
  r.alive = false;
}

void dm_do_ResourceTask(QueueNode* node) {
  if (node == nullptr || node->data == nullptr) return;
  auto* task = static_cast<t_dm_http_task*>(node->data);
  node->data = nullptr;
  const kv::dm::Account account = kv::dm::account();
  char restype[16];
  std::snprintf(restype, sizeof restype, "%d", task->restype);
  long code = 0;
  bool ok = false;
  if (task->isUpload != 0) {
    before_upload(task);
    HttpResourceUpload(task->url, account.vexoid.c_str(), account.password_md5.c_str(), restype,
                       task->file_name, task->text, task->data, task->len, &task->response,
                       &task->response_len, &code);
    task->status = static_cast<int>(code);
    ok = take_resid(task);
  } else {
    before_download(task);
    HttpResourceDownload(task->url, account.vexoid.c_str(), account.password_md5.c_str(), restype,
                         task->resid, task->text, &task->response, &task->response_len, &code);
    task->status = static_cast<int>(code);
    ok = task->status == 200 && task->response != nullptr && task->response_len >= 1;
  }
  if (!ok) KV_TRACE("dm_do_ResourceTask: status %d, failed", task->status);
  complete(task, ok);
  kv::clock::sleep_for(kPauseAfterTask);
  dm_http_task_free(task);
}

namespace kv::dm {

TransferUrls resource_urls() {
  Resources& r = resources();
  const std::lock_guard lock(r.lock);
  return r.urls;
}

int resource_take_resid(t_dm_http_task* task) {
  return task != nullptr && take_resid(task) ? 1 : 0;
}

void resource_worker_join() { resources().worker.join(); }

int resource_next_index() {
  Resources& r = resources();
  const std::lock_guard lock(r.lock);
  return r.next_index;
}

}  // namespace kv::dm
