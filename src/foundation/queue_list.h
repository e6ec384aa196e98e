// The engine's one shared FIFO: a doubly linked list with head and tail sentinels,
// guarded by its own mutex. The media receive queue and the data-management
// transfer queues are QueueLists.
#pragma once

#include <cstdint>
#include <mutex>

struct QueueNode {
  void* data;         // owned by the node while queued; may be NULL
  std::int32_t len;   // data length; on the head sentinel the pops, on the tail the pushes
  std::int32_t key;   // the pusher's key
  std::int32_t flag;  // a first node with flag 1 makes the queue count as empty
  std::int32_t spare;
  QueueNode* next;
  QueueNode* prev;
};

struct QueueList {
  QueueNode* head;
  QueueNode* tail;
  std::int32_t reserved;
  std::mutex* lock;
};

// 1 on success, 0 when the sentinels or the lock cannot be allocated.
int InitQueue(QueueList* list);
// 0, or -1 for a NULL or uninitialised list or a NULL node.
int PushQueueFront(QueueList* list, QueueNode* node);
// The node's len, or -1 for a NULL or uninitialised list or a NULL node.
int PushQueueBack(QueueList* list, QueueNode* node);
QueueNode* PeekQueueFront(QueueList* list);
// The caller owns the returned node and its data.
QueueNode* PopQueueFront(QueueList* list);
int GetQueuePopCount(QueueList* list);
int IsQueueEmpty(QueueList* list);
void ClearQueueFrontFlag(QueueList* list);
void ClearQueue(QueueList* list);
// Must not race with other calls on the same list.
void DestroyQueue(QueueList* list);
void FreeQueueNode(QueueNode* node);
QueueNode* CopyQueueNode(const QueueNode* node);
