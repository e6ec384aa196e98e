// The gift-rose queue: made once, never destroyed; every step, the two compound ones
// included, runs under one lock so the facade's media and interface threads never see
// a half-done step, and a node read from it is a copy the reader owns.
#include <cstring>
#include <mutex>

#include "dm/dm_family.h"
#include "dm/dm_gift.h"
#include "foundation/mem.h"
#include "foundation/queue_list.h"

namespace {

struct Rose {
  std::mutex lock;
  QueueList queue{};
  bool made = false;
};
Rose& rose() {
  static Rose* r = new Rose();
  return *r;
}

// Under the rose lock.
bool ensure_queue(Rose& r) {
  if (!r.made) r.made = InitQueue(&r.queue) == 1;
  return r.made;
}

bool empty(Rose& r) { return !r.made || IsQueueEmpty(&r.queue) != 0; }

void free_node(QueueNode* node) {
  if (node == nullptr) return;
  dm_UtilGiftFree(static_cast<t_dm_gift*>(node->data), 1);
  node->data = nullptr;
  FreeQueueNode(node);
}

QueueNode* copy_node(const QueueNode* node) {
  if (node == nullptr) return nullptr;
  auto* copy = static_cast<QueueNode*>(KV_CALLOC(1, sizeof(QueueNode)));
  if (copy == nullptr) return nullptr;
  copy->key = node->key;
  copy->flag = node->flag;
  copy->len = node->len;
  if (node->data != nullptr) {
    copy->data = kv::dm::copy_record(kv::dm::gift_table(), node->data);
    if (copy->data == nullptr) {
      KV_FREE(copy);
      return nullptr;
    }
  }
  return copy;
}

// -1 when nothing was appended, else whether the queue was empty before.
int append(Rose& r, int session, const char* user_id, const char* user_name, int gift_id,
           int gift_count, int level) {
  if (!ensure_queue(r)) return -1;
  auto* gift = static_cast<t_dm_gift*>(kv::dm::new_record(kv::dm::gift_table()));
  auto* node = static_cast<QueueNode*>(KV_CALLOC(1, sizeof(QueueNode)));
  if (gift == nullptr || node == nullptr) {
    KV_FREE(gift);
    KV_FREE(node);
    return -1;
  }
  gift->giftid = gift_id;
  gift->giftCount = gift_count;
  gift->giftLevel = level;
  gift->to_vexoid = kv::dm::text_dup(user_id);
  gift->vexoid = kv::dm::text_dup(user_name);
  if ((user_id != nullptr && gift->to_vexoid == nullptr) ||
      (user_name != nullptr && gift->vexoid == nullptr)) {
    dm_UtilGiftFree(gift, 1);
    KV_FREE(node);
    return -1;
  }
  node->data = gift;
  node->key = session;
  const int was_empty = empty(r) ? 1 : 0;
  if (PushQueueBack(&r.queue, node) < 0) {
    free_node(node);
    return -1;
  }
  return was_empty;
}

void remove_first(Rose& r) {
  if (r.made) free_node(PopQueueFront(&r.queue));
}

}  // namespace

int dm_Gift_Rose_IsEmpty() {
  Rose& r = rose();
  const std::lock_guard lock(r.lock);
  return empty(r) ? 1 : 0;
}

int dm_Gift_Rose_Append(int session, const char* user_id, const char* user_name, int gift_id,
                        int gift_count, int level) {
  Rose& r = rose();
  const std::lock_guard lock(r.lock);
  return append(r, session, user_id, user_name, gift_id, gift_count, level) < 0 ? -1 : 0;
}

int dm_Gift_Rose_AppendFirst(int session, const char* user_id, const char* user_name, int gift_id,
                             int gift_count, int level) {
  Rose& r = rose();
  const std::lock_guard lock(r.lock);
  return append(r, session, user_id, user_name, gift_id, gift_count, level);
}

QueueNode* dm_Gift_Rose_Get() {
  Rose& r = rose();
  const std::lock_guard lock(r.lock);
  return r.made ? copy_node(PeekQueueFront(&r.queue)) : nullptr;
}

void dm_Gift_Rose_Free(QueueNode* node) { free_node(node); }

void dm_Gift_Rose_Remove() {
  Rose& r = rose();
  const std::lock_guard lock(r.lock);
  remove_first(r);
}

QueueNode* dm_Gift_Rose_Next() {
  Rose& r = rose();
  const std::lock_guard lock(r.lock);
  remove_first(r);
  return r.made ? copy_node(PeekQueueFront(&r.queue)) : nullptr;
}

void dm_Gift_Rose_Clean() {
  Rose& r = rose();
  const std::lock_guard lock(r.lock);
  while (!empty(r)) remove_first(r);
}
