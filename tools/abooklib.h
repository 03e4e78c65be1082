// abooklib: the binding of the outside address book, libcontactlib.so. It is not
// part of the suite: it is bound once at program start (by absolute path, beside
// the program, then in the configured library directory) and every one of its
// seven entry points may be missing. A missing library or entry point leaves that
// pointer empty; the wrappers below never call an empty one (they answer false),
// and callers disable the commands whose entry point AddressBookAvailable denies.
//
// The records handed to the library are these packed C records; owner windows are
// QWidget* passed as void*.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/strlib.h"

#pragma pack(push, 1)
// An address-book entry, 256 bytes.
// | offset | width | field    |
// |      0 |     4 | Reserved | zero
// |      4 |    51 | Name     | String[50], the person's name
// |     55 |     1 | Reserved | zero
// |     56 |    81 | Mail     | String[80], the mail address
// |    137 |    31 | FtnAddr  | String[30], the FTN address
// |    168 |    88 | Reserved | zero
struct TAbRec {
  uint8_t Reserved0[4];
  ShortStr<50> Name;
  uint8_t Reserved55;
  ShortStr<80> Mail;
  ShortStr<30> FtnAddr;
  uint8_t Reserved168[88];
};

// One recipient picked from the book: the entry and its kind.
struct TRcplistEntry {
  TAbRec Rec;
  int32_t Kind;  // TRecipientKind
};
#pragma pack(pop)
static_assert(sizeof(TAbRec) == 256);
static_assert(offsetof(TAbRec, Name) == 4);
static_assert(offsetof(TAbRec, Mail) == 56);
static_assert(offsetof(TAbRec, FtnAddr) == 137);
static_assert(offsetof(TAbRec, Reserved168) == 168);
static_assert(sizeof(TRcplistEntry) == 260);
static_assert(offsetof(TRcplistEntry, Kind) == 256);

enum TRecipientKind : int32_t { rkTo = 0, rkCarbonCopy = 1, rkBlindCopy = 2, rkMailingList = 3 };

// The recipients in the order picked.
using TrcplistList = std::vector<TRcplistEntry>;

// The entry points as the library exports them (C linkage).
extern "C" {
typedef void (*TInitABPathFn)(const ShortStr<255>* dir);
typedef void (*TClearAbRecFn)(TAbRec* rec);
typedef uint8_t (*TAddAddressBookFn)(void* owner, TAbRec* rec);
typedef uint8_t (*TSetupAddressBookFn)(void* owner);
// Fills up to Capacity entries of the caller's array, in the order picked, and
// sets *Count; true when the user picked recipients.
typedef uint8_t (*TSelectAddressListFn)(void* owner, TRcplistEntry* list, int32_t capacity, int32_t* count);
typedef void (*TClearAGRecFn)(void* rec);                        // bound, never called
typedef uint8_t (*TSelectAddressBookFn)(void* owner, TAbRec* rec);  // bound, never called
}

enum class TAbEntry {
  InitABPath,
  ClearAbRec,
  AddAddressBook,
  SetupAddressBook,
  SelectAddressList,
  ClearAGRec,
  SelectAddressBook,
};

// How many recipients one SelectAddressList may hand back.
inline constexpr int32_t kMaxRecipients = 256;

// Binds the library ("contactlib.dll", the file libcontactlib.so), taking the
// process's copy when it has one; once bound, later calls change nothing. True
// when the library was found and loaded.
bool BindAddressBook();
// Releases the library and empties every pointer (at program end).
void ReleaseAddressBook();
bool AddressBookLoaded();
// The library's path when loaded ("" otherwise), for the about and log texts.
std::string AddressBookPath();
// True when that entry point is bound.
bool AddressBookAvailable(TAbEntry entry);

// The wrappers: each calls its entry point only when bound.
// False when unbound; else called (the book keeps its files in Dir from now on).
bool InitABPath(const std::string& dir);
// False when unbound; else the entry has been emptied by the library.
bool ClearAbRec(TAbRec& rec);
// The library's answer; false when unbound.
bool AddAddressBook(void* owner, TAbRec& rec);
bool SetupAddressBook(void* owner);
// True with List holding the recipients picked, in order; false (List unchanged)
// when unbound or nothing was picked.
bool SelectAddressList(void* owner, TrcplistList& list);
