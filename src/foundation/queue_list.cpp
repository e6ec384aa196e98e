#include "foundation/queue_list.h"

#include <cstdlib>
#include <new>

#include "foundation/mem.h"

namespace {

bool ready(const QueueList* list) {
  return list != nullptr && list->head != nullptr && list->tail != nullptr && list->lock != nullptr;
}

QueueNode* first_data_node(const QueueList* list) {
  QueueNode* first = list->head->next;
  return first == nullptr || first == list->tail ? nullptr : first;
}

void free_data_nodes(QueueList* list) {
  QueueNode* node = list->head->next;
  while (node != nullptr && node != list->tail) {
    QueueNode* next = node->next;
    FreeQueueNode(node);
    node = next;
  }
  list->head->next = list->tail;
  list->tail->prev = list->head;
}

}  // namespace

int InitQueue(QueueList* list) {
  if (list == nullptr) return 0;
  auto* head = static_cast<QueueNode*>(KV_CALLOC(1, sizeof(QueueNode)));
  auto* tail = static_cast<QueueNode*>(KV_CALLOC(1, sizeof(QueueNode)));
  auto* lock = new (std::nothrow) std::mutex;
  if (head == nullptr || tail == nullptr || lock == nullptr) {
    KV_FREE(head);
    KV_FREE(tail);
    delete lock;
    return 0;
  }
  head->next = tail;
  tail->prev = head;
  list->head = head;
  list->tail = tail;
  list->reserved = 0;
  list->lock = lock;
  return 1;
}

int PushQueueFront(QueueList* list, QueueNode* node) {
  if (!ready(list) || node == nullptr) return -1;
  const std::lock_guard guard(*list->lock);
  QueueNode* first = list->head->next;
  node->next = first;
  node->prev = list->head;
  first->prev = node;  // keeps the tail's back link whole when the list was empty
  list->head->next = node;
  ++list->tail->len;
  return 0;
}

int PushQueueBack(QueueList* list, QueueNode* node) {
  if (!ready(list) || node == nullptr) return -1;
  const std::lock_guard guard(*list->lock);
  QueueNode* last = list->tail->prev;
  node->next = list->tail;
  node->prev = last;
  last->next = node;
  list->tail->prev = node;
  ++list->tail->len;
  return node->len;
}

QueueNode* PeekQueueFront(QueueList* list) {
  if (!ready(list)) return nullptr;
  const std::lock_guard guard(*list->lock);
  return first_data_node(list);
}

QueueNode* PopQueueFront(QueueList* list) {
  if (!ready(list)) return nullptr;
  const std::lock_guard guard(*list->lock);
  QueueNode* node = first_data_node(list);
  if (node != nullptr) {
    list->head->next = node->next;
    node->next->prev = list->head;
    node->next = nullptr;
    node->prev = nullptr;
    ++list->head->len;
  }
  return node;
}

int GetQueuePopCount(QueueList* list) {
  if (!ready(list)) return 0;
  const std::lock_guard guard(*list->lock);
  return list->head->len;
}

int IsQueueEmpty(QueueList* list) {
  if (!ready(list)) return 1;
  const std::lock_guard guard(*list->lock);
  const QueueNode* first = first_data_node(list);
  return first == nullptr || first->flag == 1 ? 1 : 0;
}

void ClearQueueFrontFlag(QueueList* list) {
  if (!ready(list)) return;
  const std::lock_guard guard(*list->lock);
  if (QueueNode* first = first_data_node(list)) first->flag = 0;
}

void ClearQueue(QueueList* list) {
  if (!ready(list)) return;
  const std::lock_guard guard(*list->lock);
  free_data_nodes(list);
  list->head->len = 0;
  list->tail->len = 0;
}

void DestroyQueue(QueueList* list) {
  if (!ready(list)) return;
  {
    const std::lock_guard guard(*list->lock);
    free_data_nodes(list);
    KV_FREE(list->head);
    KV_FREE(list->tail);
    list->head = nullptr;
    list->tail = nullptr;
    list->reserved = 0;
  }
  delete list->lock;
  list->lock = nullptr;
}

void FreeQueueNode(QueueNode* node) {
  if (node == nullptr) return;
  KV_FREE(node->data);
  KV_FREE(node);
}

QueueNode* CopyQueueNode(const QueueNode* node) {
  if (node == nullptr) return nullptr;
  auto* copy = static_cast<QueueNode*>(KV_MALLOC(sizeof(QueueNode)));
  if (copy != nullptr) *copy = *node;
  return copy;
}
