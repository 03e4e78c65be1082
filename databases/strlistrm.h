// Taking one entry out of a string list (the lists of llistlib are built with
// calloc; their entries go back the same way).
#pragma once
#include "common/llistlib.h"

// Unlinks node from list and frees it with its texts; the list's Count stays
// the number of entries ever added, as llistlib keeps it.
void StrListRemoveNode(TStrList* list, TStrNode* node);
// A new empty list in list (an existing one is emptied).
void StrListRenew(TStrList*& list);
