/*
 * Keeps one process-wide hold state, a directory, an index path and an in-memory list, and answers
 * the C exports from it under one mutex. HoldInitList has to come first: it sets the paths and
 * loads the index. The id calls then check the state, look the record up in the list and build the
 * text file's name from the same id. Changes to records stay in memory until the index is saved,
 * while text files are written and deleted at once. The text handle calls at the end work on the
 * caller's handle alone and take no lock.
 */
#include "libs/holdsvc/holdsvc.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/cfgio.h"
#include "common/datelib.h"
#include "libs/holdsvc/holdlist.h"
#include "platform/errors.h"

namespace {

// The longest directory whose file names ("holdmail.idx", "XXXXXXXX.hld", 12
// characters) still fit a short string.
constexpr size_t kMaxHoldDir = 255 - 12;

// The library's one list and its directory. Its destructor is the exit routine:
// it runs when the library is unloaded (dlclose) and at process exit.
struct HoldState {
  // Not recursive: the exports lock it and the members below do not, so an export must not call
  // another locking export while holding it.
  std::mutex mu;
  std::string dir;    // the hold directory, ending in '/' when the caller ended it
  std::string index;  // dir + "holdmail.idx"
  // Null before the first HoldInitList and after HoldFreeList; the directory stays set after a
  // free, which is why the two cases have separate codes.
  std::unique_ptr<THoldList> list;

  // The body runs before the members are destroyed, so the index path is still there for the save.
  ~HoldState() { FreeList(); }

  // The list is dropped even when its save fails, and its last error goes with it, so the returned
  // code is the only report.
  int32_t FreeList() {
    int32_t rc = 0;
    if (list && list->Dirty) rc = list->SaveToFile(index);
    list.reset();
    return rc;
  }

  // -6 / -7 when the call cannot go on, else 0.
  int32_t Ready() const {
    // The directory is tested first, so a call before any HoldInitList gets -6 and one after
    // HoldFreeList gets -7.
    if (dir.empty()) return kHoldNoDirectory;
    if (!list) return kHoldNoList;
    return kHoldOk;
  }

  std::string TextFileName(int32_t mailId) const {
    char name[16];
    // The unsigned cast gives a negative id its 32-bit pattern: -2 becomes "FFFFFFFE.hld". Eight
    // digits, four characters and the NUL take 13 of the 16 bytes.
    std::snprintf(name, sizeof name, "%8X.hld", static_cast<uint32_t>(mailId));
    return dir + name;
  }
};

HoldState g_hold;

// Both "/" and "\" end a directory; this system writes '/'.
std::string NativeDir(std::string_view dir) {
  std::string out(dir);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool Exists(const std::string& name) { return ::access(name.c_str(), F_OK) == 0; }

}  // namespace

HOLDSVC_API int32_t HoldInitList(const ShortStr<255>* dir) {
  std::lock_guard<std::mutex> g(g_hold.mu);
  const std::string d = dir ? NativeDir(dir->view()) : std::string();
  // Both refusals come before anything is assigned, so a bad second call leaves the old directory
  // in use. 243 characters plus a 12-character name make exactly 255.
  if (d.empty() || d.size() > kMaxHoldDir) return kHoldNoDirectory;
  g_hold.dir = d;
  g_hold.index = d + "holdmail.idx";
  // With a list present only the paths change: the new directory's index is not read, and the next
  // save writes the present list there.
  if (!g_hold.list) {
    g_hold.list = std::make_unique<THoldList>();
    g_hold.list->LoadFromFile(g_hold.index);
  }
  // A failed load is not reported here; the caller learns of it from HoldGetError.
  return kHoldOk;
}

HOLDSVC_API int32_t HoldFreeList(void) {
  std::lock_guard<std::mutex> g(g_hold.mu);
  return g_hold.FreeList();
}

HOLDSVC_API int32_t HoldSaveList(void) {
  std::lock_guard<std::mutex> g(g_hold.mu);
  if (!g_hold.list) return kHoldNoList;
  return g_hold.list->SaveToFile(g_hold.index);
}

HOLDSVC_API uint8_t HoldIsListEmpty(void) {
  std::lock_guard<std::mutex> g(g_hold.mu);
  return !g_hold.list || g_hold.list->Count() == 0;
}

HOLDSVC_API int32_t HoldCountList(void) {
  std::lock_guard<std::mutex> g(g_hold.mu);
  return g_hold.list ? g_hold.list->Count() : 0;
}

HOLDSVC_API int32_t HoldGetError(void) {
  std::lock_guard<std::mutex> g(g_hold.mu);
  // Without a list there is nowhere an error could be kept, so the answer is 0.
  if (!g_hold.list) return 0;
  const int32_t e = g_hold.list->LastError;
  g_hold.list->LastError = 0;
  return e;
}

HOLDSVC_API int32_t HoldPrepareMail(HoldMailRecord* rec) {
  if (rec) std::memset(static_cast<void*>(rec), 0, sizeof *rec);
  return kHoldOk;
}

HOLDSVC_API int32_t HoldSaveMail(HoldMailRecord* rec, const THoldText* text) {
  std::lock_guard<std::mutex> g(g_hold.mu);
  // The checks run in the order directory, list, arguments, so a null text is reported as -2 only
  // when the list is ready.
  if (int32_t rc = g_hold.Ready()) return rc;
  if (!text || !rec) return kHoldNoText;
  THoldList& list = *g_hold.list;
  const int32_t id = list.NewHoldId();
  // Work is done on a copy, so the caller's record keeps its old id and time if a later step
  // fails.
  HoldMailRecord copy = *rec;
  copy.MailId = id;
  copy.SaveTime = NowDateTime();
  // The body goes to disk first: a message is never listed without its text.
  const std::string name = g_hold.TextFileName(id);
  const std::string body = StrJoinLines(text->Lines, "\r\n");
  std::string why;
  if (uint32_t rc = cfgio::ReplaceFileThrough(name, name + ".tmp", body.data(), body.size(), why)) {
    list.LastError = static_cast<int32_t>(rc);
    return kHoldTextWriteFailed;
  }
  if (!list.AddItem(copy)) return kHoldRefused;
  rec->MailId = copy.MailId;
  rec->SaveTime = copy.SaveTime;
  return kHoldOk;
}

HOLDSVC_API int32_t HoldReadMail(int32_t mailId, HoldMailRecord* rec) {
  std::lock_guard<std::mutex> g(g_hold.mu);
  if (int32_t rc = g_hold.Ready()) return rc;
  if (mailId == 0) return kHoldIdZero;
  // FindId also moves the find cursor, so a HoldFindNext after this call goes on from the record
  // just read.
  const int at = g_hold.list->FindId(mailId);
  if (at < 0) return kHoldNotFound;
  if (rec) *rec = g_hold.list->Item(at);
  return kHoldOk;
}

HOLDSVC_API HoldMailRecord* HoldGetItem(int32_t mailId) {
  std::lock_guard<std::mutex> g(g_hold.mu);
  if (g_hold.Ready() != kHoldOk || mailId == 0) return nullptr;
  const int at = g_hold.list->FindId(mailId);
  return at < 0 ? nullptr : &g_hold.list->Item(at);
}

HOLDSVC_API int32_t HoldDeleteMail(int32_t mailId) {
  std::lock_guard<std::mutex> g(g_hold.mu);
  if (int32_t rc = g_hold.Ready()) return rc;
  const int at = g_hold.list->FindId(mailId);
  if (at < 0) return kHoldNotFound;
  g_hold.list->Delete(at);
  // The index keeps no entry for it once the list is saved; a text file that is
  // already gone is no failure.
  const std::string name = g_hold.TextFileName(mailId);
  // A failed unlink does not change the result, since the record is already out of the list; the
  // code is left for HoldGetError.
  if (::unlink(name.c_str()) != 0 && errno != ENOENT)
    g_hold.list->LastError = static_cast<int32_t>(plat::WinErrorFromErrno(errno));
  return kHoldOk;
}

HOLDSVC_API int32_t HoldReadText(int32_t mailId, THoldText** text) {
  std::lock_guard<std::mutex> g(g_hold.mu);
  if (int32_t rc = g_hold.Ready()) return rc;
  if (!text) return kHoldNoText;
  std::vector<unsigned char> data;
  std::string why;
  // The id is not looked up in the list: a text file with the right name is enough.
  if (!cfgio::ReadWholeFile(g_hold.TextFileName(mailId), data, why)) {
    const uint32_t rc = plat::WinErrorFromErrno(errno);
    // An errno that maps to 0 would look like success, so a read fault is stored instead.
    g_hold.list->LastError = static_cast<int32_t>(rc != 0 ? rc : plat::ERROR_READ_FAULT);
    return kHoldNoTextFile;
  }
  // Created only after the read succeeded, so on failure a null handle stays null and a given one
  // keeps its lines.
  if (!*text) *text = new THoldText;
  (*text)->Lines = StrSplitLines(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  return kHoldOk;
}

HOLDSVC_API int32_t HoldMailFileName(ShortStr<255>* name, int32_t mailId) {
  std::lock_guard<std::mutex> g(g_hold.mu);
  // Cleared before the checks, so each failure leaves an empty name.
  if (name) name->clear();
  if (int32_t rc = g_hold.Ready()) return rc;
  const std::string file = g_hold.TextFileName(mailId);
  if (!Exists(file)) return kHoldNoTextFile;
  if (name) *name = file;  // fits: the directory is at most kMaxHoldDir long
  return kHoldOk;
}

HOLDSVC_API int32_t HoldFindFirst(HoldMailRecord* rec) {
  std::lock_guard<std::mutex> g(g_hold.mu);
  if (int32_t rc = g_hold.Ready()) return rc;
  g_hold.list->FindCursor = -1;
  // Read into a local first: the caller's record is untouched at -5, and a null Rec still moves
  // the cursor.
  HoldMailRecord r;
  if (!g_hold.list->FindNext(r)) return kHoldNotFound;
  if (rec) *rec = r;
  return kHoldOk;
}

HOLDSVC_API int32_t HoldFindNext(HoldMailRecord* rec) {
  std::lock_guard<std::mutex> g(g_hold.mu);
  if (!g_hold.list) return kHoldNoList;
  HoldMailRecord r;
  if (!g_hold.list->FindNext(r)) return kHoldNotFound;
  if (rec) *rec = r;
  return kHoldOk;
}

// The cursor lives in the list, so a walk has nothing to release.
HOLDSVC_API int32_t HoldFindClose(void) { return kHoldOk; }

HOLDSVC_API THoldText* HoldTextCreate(void) { return new THoldText; }

HOLDSVC_API int32_t HoldTextAdd(THoldText* text, const char* line, int32_t length) {
  if (!text || !line) return kHoldNoText;
  // An explicit length may cover NUL bytes, and 0 adds an empty line.
  const size_t n = length < 0 ? std::strlen(line) : static_cast<size_t>(length);
  text->Lines.emplace_back(line, n);
  return static_cast<int32_t>(text->Lines.size());
}

HOLDSVC_API int32_t HoldTextCount(const THoldText* text) {
  return text ? static_cast<int32_t>(text->Lines.size()) : 0;
}

HOLDSVC_API const char* HoldTextLine(const THoldText* text, int32_t index, int32_t* length) {
  if (!text || index < 0 || static_cast<size_t>(index) >= text->Lines.size()) return nullptr;
  const std::string& l = text->Lines[static_cast<size_t>(index)];
  if (length) *length = static_cast<int32_t>(l.size());
  return l.c_str();
}

HOLDSVC_API void HoldTextClear(THoldText* text) {
  if (text) text->Lines.clear();
}

HOLDSVC_API void HoldTextFree(THoldText* text) { delete text; }
