/*
 * Keeps a doubly linked list whose nodes hold heap-allocated keys and data. Adding links a node at
 * the tail or where a compare routine places it; the searches walk from the head and read keys
 * through one shared view of their bytes. A string handed to an add call belongs to the list from
 * then on, whatever the result, so the caller must not free it. Nothing here locks, so threads
 * sharing a list must serialise their calls.
 */
#include "common/llistlib.h"

#include <cstdlib>

namespace {

// Byte 0 holds the length and the text follows, so the bytes 3, 'a', 'b', 'c' read as "abc". The
// view borrows the key's memory and must not outlive it. A null key reads as empty and so equals
// an empty one.
std::string_view KeyView(const uint8_t* p) {
  if (p == nullptr) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(p + 1), p[0]);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (CharUpCase(a[i]) != CharUpCase(b[i])) return false;
  return true;
}

}  // namespace

TStrList* NewStrList() {
  auto* list = static_cast<TStrList*>(std::calloc(1, sizeof(TStrList)));
  return list;
}

void NewStrList(TStrList*& list) { list = NewStrList(); }

void ClearStrList(TStrList* list) {
  if (list == nullptr) return;
  TStrNode* node = list->Tail;
  while (node != nullptr) {
    // Read before the free, because the node's memory is gone afterwards.
    TStrNode* prev = node->Prev;
    StrFreeCopy(node->Key);
    StrFreeCopy(node->Data);
    std::free(node);
    node = prev;
  }
  list->Head = nullptr;
  list->Tail = nullptr;
  list->Count = 0;
}

void DisposeStrList(TStrList*& list) {
  if (list == nullptr) return;
  ClearStrList(list);
  std::free(list);
  list = nullptr;
}

TStrNode* StrListAdd(PShortStr key, TStrList*& list, PShortStr data, TStrListCompare compare, int32_t tag) {
  if (list == nullptr) list = NewStrList();
  // A failed list allocation ends in the same branch as a failed node allocation, so both strings
  // are freed either way.
  auto* node = list ? static_cast<TStrNode*>(std::calloc(1, sizeof(TStrNode))) : nullptr;
  if (node == nullptr) {
    StrFreeCopy(key);
    StrFreeCopy(data);
    return nullptr;
  }
  node->Key = key;
  node->Data = data;
  node->Tag = tag;

  TStrNode* before = nullptr;
  if (compare != nullptr) {
    // The scan stops at the first match, so the list stays sorted only while each add uses the
    // same compare.
    for (TStrNode* n = list->Head; n != nullptr; n = n->Next) {
      if (compare(node, n)) {
        before = n;
        break;
      }
    }
  }
  if (before == nullptr) {
    node->Prev = list->Tail;
    if (list->Tail != nullptr)
      list->Tail->Next = node;
    else
      list->Head = node;
    list->Tail = node;
  } else {
    node->Next = before;
    node->Prev = before->Prev;
    if (before->Prev != nullptr)
      before->Prev->Next = node;
    else
      list->Head = node;
    before->Prev = node;
  }
  // This is the order of adding, not the position: B sorted in between A and C, added third, gets
  // Index 3 but stands second.
  node->Index = ++list->Count;
  return node;
}

bool StrListKeyLess(const TStrNode* newNode, const TStrNode* listNode) {
  return KeyView(newNode->Key) < KeyView(listNode->Key);
}

int StrListAddUnique(PShortStr key, TStrList*& list, PShortStr data, TStrListCompare compare, int32_t tag,
                     bool caseInsensitive) {
  if (list != nullptr) {
    const std::string_view k = KeyView(key);
    for (const TStrNode* n = list->Head; n != nullptr; n = n->Next) {
      const std::string_view nk = KeyView(n->Key);
      if (caseInsensitive ? EqualNoCase(k, nk) : k == nk) {
        // The view k points into key and is dead after this call, hence the immediate return.
        StrFreeCopy(key);
        StrFreeCopy(data);
        return 1;
      }
    }
  }
  return StrListAdd(key, list, data, compare, tag) != nullptr ? 0 : 2;
}

TStrNode* StrListFind(const TStrList* list, std::string_view text) {
  if (list == nullptr) return nullptr;
  for (TStrNode* n = list->Head; n != nullptr; n = n->Next)
    if (EqualNoCase(KeyView(n->Key), text)) return n;
  return nullptr;
}

TStrNode* FindListNode(const TStrList* list, uint16_t n) {
  if (list == nullptr) return nullptr;
  for (TStrNode* node = list->Head; node != nullptr; node = node->Next)
    if (node->Index == n) return node;
  return nullptr;
}

PShortStr FindListItem(const TStrList* list, uint16_t n) {
  TStrNode* node = FindListNode(list, n);
  return node != nullptr ? node->Key : nullptr;
}
