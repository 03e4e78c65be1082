// HoldSvc: the exports of libholdsvc.so, the operator's held mail.
//
// Messages the mail reader holds back instead of posting are kept in a hold
// directory the caller names: one record each in "holdmail.idx" (HoldType) and the
// body in a text file named after the held-mail id, "%8X.hld" (upper-case hex,
// right-aligned with leading blanks: id 0x1A2B is "    1A2B.hld"), CR LF lines.
// The library keeps one list in memory from HoldInitList to HoldFreeList, sorted by
// conference, then id (both as signed values), and writes the index whole.
//
// Calling: HoldInitList(dir) once the user's hold directory is known (a second
// call keeps the list and takes the new directory); HoldSaveMail / HoldReadMail /
// HoldReadText / HoldDeleteMail by id; walk with HoldFindFirst / HoldFindNext;
// HoldSaveList after each change that should reach the disk; HoldFreeList at the
// end (it saves a changed list). Unloading the library (dlclose or process exit)
// frees the list the same way.
//
// Promises: the index and every text file are written to a work file in the hold
// directory ("holdmail.idx.tmp", "<name>.hld.tmp"), flushed and renamed over the
// old file, so a killed or failed write leaves the old file whole; a failed write
// leaves its I/O result as the list's last error (HoldGetError). A held message is
// listed only once its text is on disk. One process owns a hold directory (the
// tools program runs once per system); the calls are meant for one thread.
//
// Results (int32): 0 done; -2 no text (or record) given; -3 mail id 0; -4 text
// file missing; -5 not found or end of list; -6 hold directory not set; -7 no list;
// -8 insertion refused (id listed); -9 the text file could not be written.
// Short strings are passed by address (length byte first).
#pragma once
#include <cstdint>

#include "libs/holdsvc/holdtype.h"

#define HOLDSVC_API extern "C" __attribute__((visibility("default")))

enum : int32_t {
  kHoldOk = 0,
  kHoldNoText = -2,
  kHoldIdZero = -3,
  kHoldNoTextFile = -4,
  kHoldNotFound = -5,
  kHoldNoDirectory = -6,
  kHoldNoList = -7,
  kHoldRefused = -8,
  kHoldTextWriteFailed = -9,
};

// Sets the hold directory ("/" or "\" ends it; taken as given otherwise) and, when
// no list exists, creates it and loads "holdmail.idx" (a missing file is an empty
// list with last error 2). An empty directory, or one too long for its file names
// to fit a short string (over 243 characters), is refused with -6 and changes
// nothing.
HOLDSVC_API int32_t HoldInitList(const ShortStr<255>* dir);
// Saves a changed list and frees it: 0, or the I/O error of that save.
HOLDSVC_API int32_t HoldFreeList(void);
// Writes holdmail.idx now: 0 or the I/O error; -7 without a list.
HOLDSVC_API int32_t HoldSaveList(void);
HOLDSVC_API uint8_t HoldIsListEmpty(void);
HOLDSVC_API int32_t HoldCountList(void);
// The list's last error (the I/O result of the last load, save or text write), then 0.
HOLDSVC_API int32_t HoldGetError(void);
// Zeroes all 884 bytes.
HOLDSVC_API int32_t HoldPrepareMail(HoldMailRecord* rec);
// Writes the text file of a new id and inserts the record: 0 with MailId and
// SaveTime set in Rec as in the list; -6, -7, -2, -9 (nothing inserted), -8.
HOLDSVC_API int32_t HoldSaveMail(HoldMailRecord* rec, const THoldText* text);
// The record of an id: 0; -6, -7, -3, -5.
HOLDSVC_API int32_t HoldReadMail(int32_t mailId, HoldMailRecord* rec);
// The list's own record of an id (valid until the list changes), or null.
HOLDSVC_API HoldMailRecord* HoldGetItem(int32_t mailId);
// Removes the id from the list (which then counts as changed) and deletes its
// text file: 0; -6, -7, -5.
HOLDSVC_API int32_t HoldDeleteMail(int32_t mailId);
// Loads the text file of an id into *Text (created when *Text is null; the caller
// frees it; the lines it held are replaced): 0; -6, -7, -2 for a null Text, -4
// when the file does not exist or cannot be read (its I/O result is the last error).
HOLDSVC_API int32_t HoldReadText(int32_t mailId, THoldText** text);
// The full name of the id's text file when that file exists: 0 and the name; else
// an empty name and -4 (-6, -7 without directory or list).
HOLDSVC_API int32_t HoldMailFileName(ShortStr<255>* name, int32_t mailId);
// The first record (the cursor starts over): 0; -6, -7; -5 for an empty list.
HOLDSVC_API int32_t HoldFindFirst(HoldMailRecord* rec);
// The next record: 0; -5 after the last; -7 without a list.
HOLDSVC_API int32_t HoldFindNext(HoldMailRecord* rec);
HOLDSVC_API int32_t HoldFindClose(void);

// The text handle: a list of byte lines (no line ends).
HOLDSVC_API THoldText* HoldTextCreate(void);
// Appends a line of Length bytes (Length < 0: up to the first NUL): the new count,
// or -2 for a null handle or line.
HOLDSVC_API int32_t HoldTextAdd(THoldText* text, const char* line, int32_t length);
HOLDSVC_API int32_t HoldTextCount(const THoldText* text);
// Line Index (0-based), NUL-terminated, its length in *Length when given; null
// for a bad index. Valid until the handle changes.
HOLDSVC_API const char* HoldTextLine(const THoldText* text, int32_t index, int32_t* length);
HOLDSVC_API void HoldTextClear(THoldText* text);
HOLDSVC_API void HoldTextFree(THoldText* text);
