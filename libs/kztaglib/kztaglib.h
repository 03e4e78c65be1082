// kztaglib: the exports of libkztaglib.so, the mail reader's received-mail marks.
//
// Each number (a host conference, as the reader uses it) has its own tag file in
// the tag directory, "rm" + number + ".tag" (rm12.tag), of 12-byte TagRecords
// (common/taglib). The library keeps at most one number's list open: every export
// that takes a number opens that number first, which writes and closes the list
// that was open (TagListClose). The index-based exports work on the open list.
// kyMarkMailRcvdClose, and unloading the library (dlclose or process exit), write
// the open list. Lists are written through a work file and a rename ("rmN.tag.tmp"),
// so a killed write leaves the old file whole; a list whose file exists but could
// not be read is never written over it.
//
// Appended marks carry Value 0. Without a tag directory (kyInitMailRcvd not
// called) nothing is opened: the exports that take a number answer false or 0 and
// the last error is 3. Short strings are passed by address; Booleans are bytes.
// Calls are meant for one thread.
#pragma once
#include <cstdint>

#include "common/strlib.h"
#include "common/taglib.h"

#define KZTAGLIB_API extern "C" __attribute__((visibility("default")))

// Sets the tag directory ("/" or "\" ends it; taken as given otherwise): true.
KZTAGLIB_API uint8_t kyInitMailRcvd(const ShortStr<255>* dir);
// With Flag as kyMarkMailRcvdAdd; without, removes the mark when present: true.
KZTAGLIB_API uint8_t kyMarkMailRcvd(int32_t number, int32_t messageId, uint8_t flag);
// True when appended, false when the pair was marked already.
KZTAGLIB_API uint8_t kyMarkMailRcvdAdd(int32_t number, int32_t messageId);
// True when removed, false when absent.
KZTAGLIB_API uint8_t kyMarkMailRcvdDelete(int32_t number, int32_t messageId);
// True and the pair's index in the open list; false and -1 when absent.
KZTAGLIB_API uint8_t kyMarkMailRcvdFind(int32_t number, int32_t messageId, int32_t* index);
// Removes item Index (0 .. count-1) of the open list: false without an open list
// or such an item.
KZTAGLIB_API uint8_t kyMarkMailRcvdDeleteItem(int32_t index);
// The 12 bytes of item Index of the open list: false as above.
KZTAGLIB_API uint8_t kyMarkMailRcvdItem(int32_t index, TagRecord* rec);
// The number of marks of Number.
KZTAGLIB_API int32_t kyMarkMailRcvdCount(int32_t number);
// Writes and frees the open list: true when one was open, false (nothing written)
// when none was.
KZTAGLIB_API uint8_t kyMarkMailRcvdClose(void);
// The last error (2 when the opened number had no file, the I/O result of a
// failed read or write, else 0), then 0.
KZTAGLIB_API int32_t kyMarkMailError(void);
