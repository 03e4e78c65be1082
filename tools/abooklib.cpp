/*
 * Loads the outside address book at run time and passes calls through to it. BindAddressBook fills
 * one process-wide set of function pointers, ReleaseAddressBook empties it, and the queries report
 * what was found. Each wrapper fetches its pointer through Entry and answers false when it is
 * null, so a program runs on with part of the library or none of it. One mutex guards the set, and
 * it is not held while a wrapper is inside the library.
 */
#include "tools/abooklib.h"

#include <mutex>

#include "common/xmplib.h"
#include "platform/dynlib.h"
#include "platform/names.h"

namespace {

// The pointers lead into the code of lib, so they are of use only while it stays open; mu guards
// both together.
struct AbBinding {
  std::mutex mu;
  plat::DynLib lib;
  TInitABPathFn initPath = nullptr;
  TClearAbRecFn clearRec = nullptr;
  TAddAddressBookFn add = nullptr;
  TSetupAddressBookFn setup = nullptr;
  TSelectAddressListFn selectList = nullptr;
  TClearAGRecFn clearAG = nullptr;
  TSelectAddressBookFn selectBook = nullptr;

  // Takes no lock itself: both callers already hold mu, and a std::mutex must not be locked twice
  // by one thread.
  void Clear() {
    initPath = nullptr;
    clearRec = nullptr;
    add = nullptr;
    setup = nullptr;
    selectList = nullptr;
    clearAG = nullptr;
    selectBook = nullptr;
  }
};

AbBinding& B() {
  static AbBinding b;
  return b;
}

constexpr const char* kAbLibName = "contactlib.dll";

}  // namespace

bool BindAddressBook() {
  auto& b = B();
  std::lock_guard<std::mutex> g(b.mu);
  if (b.lib.IsOpen()) return true;
  plat::LibrarySearch search = SuiteLibrarySearch();
  // Open is tried only when OpenIfLoaded finds no copy already in the process; both answer 0 for
  // success.
  if (b.lib.OpenIfLoaded(kAbLibName, search) != 0 && b.lib.Open(kAbLibName, search) != 0) {
    b.Clear();
    return false;
  }
  b.initPath = b.lib.Function<void(const ShortStr<255>*)>("InitABPath");
  b.clearRec = b.lib.Function<void(TAbRec*)>("ClearAbRec");
  b.add = b.lib.Function<uint8_t(void*, TAbRec*)>("AddAddressBook");
  b.setup = b.lib.Function<uint8_t(void*)>("SetupAddressBook");
  b.selectList = b.lib.Function<uint8_t(void*, TRcplistEntry*, int32_t, int32_t*)>("SelectAddressList");
  b.clearAG = b.lib.Function<void(void*)>("ClearAGRec");
  b.selectBook = b.lib.Function<uint8_t(void*, TAbRec*)>("SelectAddressBook");
  return true;
}

void ReleaseAddressBook() {
  auto& b = B();
  std::lock_guard<std::mutex> g(b.mu);
  // The pointers go first, under the same lock, so Entry can't hand out one that leads into a
  // closed library.
  b.Clear();
  if (b.lib.IsOpen()) b.lib.Close();
}

bool AddressBookLoaded() {
  auto& b = B();
  std::lock_guard<std::mutex> g(b.mu);
  return b.lib.IsOpen();
}

std::string AddressBookPath() {
  auto& b = B();
  std::lock_guard<std::mutex> g(b.mu);
  return b.lib.IsOpen() ? b.lib.Path() : std::string();
}

bool AddressBookAvailable(TAbEntry entry) {
  auto& b = B();
  std::lock_guard<std::mutex> g(b.mu);
  switch (entry) {
    case TAbEntry::InitABPath: return b.initPath != nullptr;
    case TAbEntry::ClearAbRec: return b.clearRec != nullptr;
    case TAbEntry::AddAddressBook: return b.add != nullptr;
    case TAbEntry::SetupAddressBook: return b.setup != nullptr;
    case TAbEntry::SelectAddressList: return b.selectList != nullptr;
    case TAbEntry::ClearAGRec: return b.clearAG != nullptr;
    case TAbEntry::SelectAddressBook: return b.selectBook != nullptr;
  }
  // Reached only by a value outside the enum, such as one cast from a number.
  return false;
}

namespace {

// An entry point read under the lock; it is called outside it, since the library's
// own dialogs run a message loop during which the program may ask again.
template <class F>
F Entry(F AbBinding::*member) {
  std::lock_guard<std::mutex> g(B().mu);
  return B().*member;
}

}  // namespace

bool InitABPath(const std::string& dir) {
  const TInitABPathFn f = Entry(&AbBinding::initPath);
  if (!f) return false;
  ShortStr<255> d(dir);
  f(&d);
  return true;
}

bool ClearAbRec(TAbRec& rec) {
  const TClearAbRecFn f = Entry(&AbBinding::clearRec);
  if (!f) return false;
  f(&rec);
  return true;
}

bool AddAddressBook(void* owner, TAbRec& rec) {
  const TAddAddressBookFn f = Entry(&AbBinding::add);
  return f && f(owner, &rec) != 0;
}

bool SetupAddressBook(void* owner) {
  const TSetupAddressBookFn f = Entry(&AbBinding::setup);
  return f && f(owner) != 0;
}

bool SelectAddressList(void* owner, TrcplistList& list) {
  const TSelectAddressListFn f = Entry(&AbBinding::selectList);
  if (!f) return false;
  // 256 entries of 260 bytes come to 66560 bytes, so the array lives on the heap; the caller's
  // list is replaced only after the library has answered true.
  std::vector<TRcplistEntry> buf(kMaxRecipients);
  int32_t count = 0;
  if (!f(owner, buf.data(), kMaxRecipients, &count)) return false;
  // A library that claims more than the array holds is taken at the array's size.
  if (count < 0) count = 0;
  // A count of 300 becomes 256; without this the resize would add blank recipients the user never
  // picked.
  if (count > kMaxRecipients) count = kMaxRecipients;
  buf.resize(static_cast<size_t>(count));
  list = std::move(buf);
  return true;
}
