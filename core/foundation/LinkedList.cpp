#include "core/foundation/LinkedList.h"

#include <cstdlib>

namespace {

// The last node: the tail while two or more nodes exist, else the head.
LinkedList_Node* LastNode(const LinkedList* list) { return list->tail ? list->tail : list->head; }

// Unlinks and frees one node of the list; returns its data.
void* Unlink(LinkedList* list, LinkedList_Node* node) {
  bool was_last = node == LastNode(list);
  if (node->prev) {
    node->prev->next = node->next;
  } else {
    list->head = node->next;
  }
  if (node->next) node->next->prev = node->prev;
  LinkedList_Node* new_last = was_last ? node->prev : LastNode(list);
  void* data = node->data;
  free(node);
  list->count -= 1;
  // The tail is kept only while two or more nodes remain.
  list->tail = list->count >= 2 ? new_last : nullptr;
  list->changed = 1;
  return data;
}

}  // namespace

int LinkedList_AddLast(LinkedList* list, void* data) {
  auto* node = static_cast<LinkedList_Node*>(malloc(sizeof(LinkedList_Node)));
  if (node == nullptr) return -1;
  *node = LinkedList_Node{data, nullptr, nullptr};
  if (list->head == nullptr) {
    list->head = node;
  } else {
    LinkedList_Node* last = LastNode(list);
    last->next = node;
    node->prev = last;
    list->tail = node;
  }
  list->count += 1;
  list->changed = 1;
  return 0;
}

void* LinkedList_RemoveAt(LinkedList* list, int index) {
  if (list->head == nullptr || index < 0 || index >= list->count) return nullptr;
  if (index == list->count - 1) return LinkedList_RemoveLast(list);
  LinkedList_Node* node = list->head;
  for (int i = 0; i < index && node != nullptr; ++i) node = node->next;
  return node ? Unlink(list, node) : nullptr;
}

void* LinkedList_RemoveLast(LinkedList* list) {
  if (list->head == nullptr) return nullptr;
  return Unlink(list, LastNode(list));
}

void* LinkedList_Remove(LinkedList* list, void* data) {
  // O(N) from the head; lists here hold tens to hundreds of entries.
  LinkedList_Node* node = list->head;
  for (int i = 0; i < list->count && node != nullptr; ++i, node = node->next) {
    if (node->data == data) return Unlink(list, node);
  }
  return nullptr;
}

void LinkedList_Dispose(LinkedList* list) {
  for (LinkedList_Node* node = list->head; node != nullptr;) {
    LinkedList_Node* next = node->next;
    free(node);
    node = next;
  }
  *list = LinkedList{};
}
