/*
 * Removes single entries from a doubly linked string list, or readies an empty one.
 */
#include "databases/strlistrm.h"

#include <cstdlib>

void StrListRemoveNode(TStrList* list, TStrNode* node) {
  if (!list || !node) return;
  // Removing the sole entry sets both Head and Tail to null.
  if (node->Prev) node->Prev->Next = node->Next; else list->Head = node->Next;
  if (node->Next) node->Next->Prev = node->Prev; else list->Tail = node->Prev;
  StrFreeCopy(node->Key);
  StrFreeCopy(node->Data);
  std::free(node);
}

void StrListRenew(TStrList*& list) {
  if (list)
    ClearStrList(list);
  else
    NewStrList(list);
}
