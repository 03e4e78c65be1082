// llistlib: a doubly linked list of keyed short strings (echo tags, nodes, file
// names, a session's send list), optionally kept sorted by a compare routine.
// Keys and data are heap copies made with StrNewCopy; the list owns them.
// Records live in memory only, so their layout follows this platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/strlib.h"

struct TStrNode {
  int32_t Tag;     // the caller's value given at insertion
  int32_t Index;   // the list's Count right after this node was added (1 = first)
  PShortStr Key;   // owned by the list
  PShortStr Data;  // owned by the list; may be nullptr
  uint16_t Word1;  // free for the caller (zero at insertion)
  uint16_t Word2;  // free for the caller; the transfer code keeps a status here
  int32_t Long1;   // free for the caller; the transfer code keeps a size here
  uint16_t After;  // a send list's node that goes only once the After nodes
                   // right before it went (a TIC behind its files); 0 none
  bool HeldBefore;  // a send list's node whose file went out to the remote in
                    // an earlier session without its confirmation: the remote
                    // may hold it whole (false at insertion)
  bool WentWhole;   // a send list's node whose file failed after its last
                    // byte had gone out: the remote may hold it whole though
                    // it never confirmed it (false at insertion)
  TStrNode* Next;  // nullptr at the tail
  TStrNode* Prev;  // nullptr at the head

  std::string KeyStr() const { return StrFromPtr(Key); }
  std::string DataStr() const { return StrFromPtr(Data); }
};

struct TStrList {
  TStrNode* Head;  // nullptr when empty
  TStrNode* Tail;  // nullptr when empty
  int32_t Count;   // nodes added since the list was created or cleared
};

// True when the new node goes before the list node.
using TStrListCompare = bool (*)(const TStrNode* newNode, const TStrNode* listNode);

// A new empty list; nullptr when memory runs out.
TStrList* NewStrList();
void NewStrList(TStrList*& list);
// Frees every node with its Key and Data, from the tail backwards; the list
// becomes empty with Count 0.
void ClearStrList(TStrList* list);
// ClearStrList, then frees the header and sets List to nullptr; nullptr is ignored.
void DisposeStrList(TStrList*& list);

// Adds a node holding Key, Data and Tag and returns it. The list takes over Key
// and Data, also when it refuses them (out of memory: both are freed and the
// result is nullptr). A nullptr List gets a new list first. With a Compare
// routine the node goes before the first node from the head for which
// Compare(new, node) is true, else (and without Compare) at the tail.
TStrNode* StrListAdd(PShortStr key, TStrList*& list, PShortStr data, TStrListCompare compare, int32_t tag);

// The standard Compare: the new key sorts before the list key, byte by byte with
// case as it stands. Equal keys go after the ones already there.
bool StrListKeyLess(const TStrNode* newNode, const TStrNode* listNode);

// 1 when a node with the same key exists (compared upper-cased, unless
// caseInsensitive is false; Key and Data are freed), else StrListAdd: 0 when
// added, 2 when not.
int StrListAddUnique(PShortStr key, TStrList*& list, PShortStr data, TStrListCompare compare, int32_t tag,
                     bool caseInsensitive = true);

// The first node from the head whose key equals Text, both upper-cased; nullptr when none.
TStrNode* StrListFind(const TStrList* list, std::string_view text);
// The first node from the head whose Index equals N; nullptr when none.
TStrNode* FindListNode(const TStrList* list, uint16_t n);
// The Key copy of that node (still owned by the list); nullptr when none.
PShortStr FindListItem(const TStrList* list, uint16_t n);
