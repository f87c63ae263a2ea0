// Doubly linked list of untyped data pointers. The list never frees, copies or
// inspects the data: whoever adds a pointer keeps ownership of it. A record of
// all zeros is a valid empty list. Walk it directly from head through next;
// code that may remove the current node takes its follower first.
#pragma once

#include <cstdint>

struct LinkedList_Node {
  void* data;             // the user's pointer
  LinkedList_Node* prev;  // none for the head
  LinkedList_Node* next;  // none for the last node
};

struct LinkedList {
  LinkedList_Node* head;  // first node; none when empty
  LinkedList_Node* tail;  // last node while two or more nodes exist, else none
  int32_t count;          // number of nodes
  uint8_t changed;        // set to 1 by every insertion and removal
};

// 0, or -1 when the node cannot be allocated (list unchanged).
int LinkedList_AddLast(LinkedList* list, void* data);
// The removed data, or none when index >= count or the list is empty.
void* LinkedList_RemoveAt(LinkedList* list, int index);
// The removed data, or none when the list is empty.
void* LinkedList_RemoveLast(LinkedList* list);
// Removes the first node (from the head) holding data; data, or none when absent.
void* LinkedList_Remove(LinkedList* list, void* data);
// Frees every node (never the data) and clears the record to the empty list.
void LinkedList_Dispose(LinkedList* list);

// Calls fn(T*) for every element; the follower is taken before the call, so
// fn may remove the current element.
template <class T, class Fn>
void LinkedList_ForEach(const LinkedList* list, Fn&& fn) {
  for (LinkedList_Node* n = list->head; n != nullptr;) {
    LinkedList_Node* next = n->next;
    fn(static_cast<T*>(n->data));
    n = next;
  }
}
