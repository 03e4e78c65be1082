/*
 * Keeps one tag list in memory behind a single global object. Every export takes that object's
 * mutex first and then uses its methods or its list. Exports given a number go through Open, while
 * those given an index use whatever list an earlier call left open. Changes reach the disk when
 * Close saves the list, and lastError carries load and save results to kyMarkMailError.
 */
#include "libs/kztaglib/kztaglib.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "platform/errors.h"

namespace {

// The one open list. The destructor is the library's exit routine: it writes the
// open list when the library is unloaded (dlclose) and at process exit.
struct TagState {
  // Not recursive: the exports lock it, and the methods below call one another without locking.
  std::mutex mu;
  std::string dir;
  std::unique_ptr<TTagList> list;
  int32_t number = -1;
  std::string fileName;
  bool unreadable = false;  // the file exists but could not be read: never written over
  int32_t lastError = 0;

  ~TagState() { Close(); }

  // The result tells whether a list was open, not whether saving worked; that goes to lastError.
  bool Close() {
    if (!list) return false;
    if (!unreadable) lastError = list->SaveToFile(fileName);
    list.reset();
    number = -1;
    fileName.clear();
    unreadable = false;
    return true;
  }

  // Makes Number's list the open one; false without a tag directory.
  bool Open(int32_t n) {
    // The pointer is tested too, because number is also -1 while nothing is open. A repeated open
    // leaves lastError alone.
    if (list && number == n) return true;
    Close();
    if (dir.empty()) {
      lastError = static_cast<int32_t>(plat::ERROR_PATH_NOT_FOUND);
      return false;
    }
    list = std::make_unique<TTagList>();
    number = n;
    fileName = dir + "rm" + std::to_string(n) + ".tag";
    list->LoadFromFile(fileName);
    lastError = list->GetError();
    // A missing file just means a new, empty list that may be saved. After another load error the
    // list still works in memory, but Close drops it unsaved.
    unreadable = lastError != 0 && lastError != static_cast<int32_t>(plat::ERROR_FILE_NOT_FOUND);
    return true;
  }

  bool Add(int32_t n, int32_t id) {
    if (!Open(n)) return false;
    return list->Add(TagRecord{n, id, 0}, false);
  }

  bool Remove(int32_t n, int32_t id) {
    if (!Open(n)) return false;
    int at;
    return list->Find(TagRecord{n, id, 0}, at) && list->Delete(at);
  }
};

TagState g_tags;

}  // namespace

KZTAGLIB_API uint8_t kyInitMailRcvd(const ShortStr<255>* dir) {
  std::lock_guard<std::mutex> g(g_tags.mu);
  std::string d = dir ? dir->str() : std::string();
  std::replace(d.begin(), d.end(), '\\', '/');
  // Takes effect at the next open: a list already open keeps its full file name and is saved under
  // the old directory.
  g_tags.dir = d;
  return 1;
}

KZTAGLIB_API uint8_t kyMarkMailRcvd(int32_t number, int32_t messageId, uint8_t flag) {
  std::lock_guard<std::mutex> g(g_tags.mu);
  if (flag) return g_tags.Add(number, messageId);
  // Opening is checked apart from removing, so 0 means that no list could be opened, while an
  // absent mark still gives 1.
  if (!g_tags.Open(number)) return 0;
  g_tags.Remove(number, messageId);
  return 1;
}

KZTAGLIB_API uint8_t kyMarkMailRcvdAdd(int32_t number, int32_t messageId) {
  std::lock_guard<std::mutex> g(g_tags.mu);
  return g_tags.Add(number, messageId);
}

KZTAGLIB_API uint8_t kyMarkMailRcvdDelete(int32_t number, int32_t messageId) {
  std::lock_guard<std::mutex> g(g_tags.mu);
  return g_tags.Remove(number, messageId);
}

KZTAGLIB_API uint8_t kyMarkMailRcvdFind(int32_t number, int32_t messageId, int32_t* index) {
  std::lock_guard<std::mutex> g(g_tags.mu);
  int at = -1;
  const bool found = g_tags.Open(number) && g_tags.list->Find(TagRecord{number, messageId, 0}, at);
  // A failed search reports -1, whatever Find left in the local index.
  if (index) *index = found ? at : -1;
  return found;
}

KZTAGLIB_API uint8_t kyMarkMailRcvdDeleteItem(int32_t index) {
  std::lock_guard<std::mutex> g(g_tags.mu);
  return g_tags.list && g_tags.list->Delete(index);
}

KZTAGLIB_API uint8_t kyMarkMailRcvdItem(int32_t index, TagRecord* rec) {
  std::lock_guard<std::mutex> g(g_tags.mu);
  if (!g_tags.list || index < 0 || index >= g_tags.list->Count()) return 0;
  // A null rec turns the call into a plain test for the item.
  if (rec) *rec = g_tags.list->GetItem(index).Rec();
  return 1;
}

KZTAGLIB_API int32_t kyMarkMailRcvdCount(int32_t number) {
  std::lock_guard<std::mutex> g(g_tags.mu);
  // The open list's count: the reader walks the items by index and checks each
  // item's number itself.
  return g_tags.Open(number) ? g_tags.list->Count() : 0;
}

KZTAGLIB_API uint8_t kyMarkMailRcvdClose(void) {
  std::lock_guard<std::mutex> g(g_tags.mu);
  return g_tags.Close();
}

KZTAGLIB_API int32_t kyMarkMailError(void) {
  std::lock_guard<std::mutex> g(g_tags.mu);
  const int32_t e = g_tags.lastError;
  g_tags.lastError = 0;
  return e;
}
