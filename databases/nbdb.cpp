/*
 * Stores partner nodes by address and sysop name, and uses them to filter address lists, grant
 * security, admit echo links and replace security levels. Address texts go through FindNode, which
 * parses them, builds the address key and reads the record. Adding and deleting probe the address
 * key first, under a lock scope, and then handle the record together with its keys. Changes to
 * security fields alone rewrite the record in place, because neither index contains them. Outcomes
 * arrive in the shared IsamOK and IsamError, so they are read before another database call.
 */
#include "databases/nbdb.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/isam/filer.h"
#include "databases/dblib.h"
#include "databases/elinkdb.h"
#include "databases/strlistrm.h"

TNBBase::TNBBase(const std::string& path) {
  const std::string fileName = path + "KZNODE.DAT";
  // The records hold passwords: every file is made readable by its owner only.
  CreateMode = S_IRUSR | S_IWUSR;
  // CreateMode has to be set before this call, since this is where missing files are made.
  Create(fileName, DbSaveMode, DbNetMode, kPrimaryKey, sizeof(TNodeBookRec));
  if (IsOpen) RestrictModes(fileName);
}

TNBBase::~TNBBase() { Destroy(); }

// Files made by an older version, or by hand, are tightened at every open;
// the journal holds the records last written.
void TNBBase::RestrictModes(const std::string& fileName) {
  TIsamPaths paths;
  if (!IsamSplitFileBlockName(fileName, paths)) return;
  for (const std::string* p : {&paths.dat, &paths.ix, &paths.dia, &paths.jnl}) {
    struct stat st {};
    // A file that is not there, such as the journal, is simply passed over.
    if (::stat(p->c_str(), &st) != 0) continue;
    // Tests the group and other bits: 0644 leaves 044 and is changed to 0600, while 0600 leaves 0
    // and is not touched. A failed chmod is reported and the book stays open.
    if ((st.st_mode & 077) == 0) continue;
    if (::chmod(p->c_str(), S_IRUSR | S_IWUSR) != 0)
      ReportError("Unable to restrict the mode of " + *p + " to 0600: " + std::strerror(errno));
  }
}

void TNBBase::DescribeFile(uint16_t& recLen, int32_t& numKeys, TIsamKeyDescs& keys) {
  recLen = sizeof(TNodeBookRec);
  numKeys = 2;
  keys[0] = {kAddrKeyLen, 0};
  keys[1] = {kSysopKeyLen, 1};
}

void TNBBase::BuildKey(const void* p, int32_t keyNr, std::string& key) {
  const auto& r = *static_cast<const TNodeBookRec*>(p);
  switch (keyNr) {
    case 1: {
      // Addr lies at offset 7 of a packed record, so a normally placed copy is used to build the
      // key.
      const TFtnAddr a = r.Addr;
      AddrKeyText(a, key);
      break;
    }
    case 2: SysopKeyText(r.Sysop.view(), key); break;
    default: key.clear(); break;
  }
}

int32_t TNBBase::AddNode(int32_t& refNr, TNodeBookRec& rec) {
  TLockScope lock(*this);
  if (!lock.Held()) {
    WriteConsole("Error Adding Node Record : " + std::to_string(IsamError));
    return -3;
  }
  int32_t existing = 0;
  switch (ProbeKey(1, KeyOf(&rec, 1), existing)) {
    case Probe::Found: refNr = existing; return -1;
    case Probe::Failed: WriteConsole("Error Adding Node Key : " + std::to_string(IsamError)); return -3;
    case Probe::Absent: break;
  }
  int32_t failedKey = 0;
  if (AddWithKeys(refNr, &rec, {1, 2}, failedKey)) return refNr;
  // Subscripted by failedKey: 0 is the record itself, 1 the address key, 2 the sysop key.
  static const char* const kTexts[3] = {"Error Adding Node Record : ", "Error Adding Node Key : ",
                                         "Error Adding Sysop Key : "};
  WriteConsole(kTexts[failedKey] + std::to_string(IsamError));
  return -3;
}

int32_t TNBBase::ChangeNode(int32_t refNr, TNodeBookRec& rec) {
  TLockScope lock(*this);
  TNodeBookRec old{};
  GetRecRO(refNr, &old);
  if (!IsamOK) return -1;
  const int32_t r = ChangeWithKeys(refNr, &old, &rec);
  if (r == 0) return refNr;
  // Result 1 is the number of the address key, the unique one: another node already has the new
  // address.
  if (r == 1) return -2;
  WriteConsole("Error Adding Node Record : " + std::to_string(IsamError));
  return -1;
}

// Only the address in rec selects the node; its other fields are not used.
int32_t TNBBase::DeleteNode(TNodeBookRec& rec) {
  TLockScope lock(*this);
  int32_t ref = 0;
  switch (ProbeKey(1, KeyOf(&rec, 1), ref)) {
    case Probe::Absent: return -1;
    case Probe::Failed: WriteConsole("Error Deleting Node Key : " + std::to_string(IsamError)); return -3;
    case Probe::Found: break;
  }
  // The sysop key to remove is the stored record's.
  TNodeBookRec stored{};
  GetRecRO(ref, &stored);
  if (!IsamOK) {
    WriteConsole("Error Deleting Node Record : " + std::to_string(IsamError));
    return -3;
  }
  if (DeleteWithKeys(ref, &stored, {1, 2})) return ref;
  WriteConsole("Error Deleting Node Record : " + std::to_string(IsamError));
  return -3;
}

int32_t TNBBase::FindNode(std::string_view addrStr, TNodeBookRec& rec) {
  // A lookup is asked for one node: a text that is no whole address finds
  // none, never a node of a part of it ("1:110/2x" is not the host 1:110/0).
  TFtnAddr a{};
  // "99:1/1@net" is parsed as "99:1/1". Without an "@", find gives npos and substr keeps the whole
  // text.
  if (!ParseFtnAddr(addrStr.substr(0, addrStr.find('@')), a)) return -1;
  int32_t ref = 0;
  ClearKey(1);
  if (ProbeKey(1, AddrKeyText(a), ref) != Probe::Found) return -1;
  GetRecRO(ref, &rec);
  return IsamOK ? ref : -1;
}

void TNBBase::RemoveDeniedNodes(TStrList*& addrList, uint8_t kind, const TSecurityRec& need) {
  if (!addrList || !addrList->Head) return;
  TLockScope lock(*this);
  TStrNode* n = addrList->Head;
  while (n) {
    // The successor is fetched before n may be removed from the list.
    TStrNode* next = n->Next;
    TNodeBookRec r{};
    const int32_t ref = FindNode(n->KeyStr(), r);
    // A node that is not in the book, or cannot be read, is removed just like one whose security
    // is too low.
    bool remove = ref < 0;
    if (!remove) {
      const TSecurityRec have = kind == 2 ? r.FilefixSec : r.AreafixSec;
      remove = !SecurityAllows(have, need);
    }
    if (remove) StrListRemoveNode(addrList, n);
    n = next;
  }
}

// Security is only ever raised: a node with level 20 and flags 1, granted level 10 and flags 4,
// ends with level 20 and flags 5. Addresses the book does not hold are skipped. Kind 2 means
// filefix, and any other value areafix.
void TNBBase::GrantNodesSecurity(TStrList*& addrList, uint8_t kind, const TSecurityRec& sec) {
  if (!addrList || !addrList->Head) return;
  TLockScope lock(*this);
  for (TStrNode* n = addrList->Head; n; n = n->Next) {
    TNodeBookRec r{};
    const int32_t ref = FindNode(n->KeyStr(), r);
    if (ref < 0) continue;
    TSecurityRec s = kind == 2 ? r.FilefixSec : r.AreafixSec;
    const uint16_t want = sec.Level;
    if (want > s.Level) s.Level = want;
    s.Flags = s.Flags | sec.Flags;
    if (kind == 2)
      r.FilefixSec = s;
    else
      r.AreafixSec = s;
    // Neither key depends on security, so the record is written without touching the indexes. A
    // failed write is reported and the remaining nodes still get their grant.
    PutRec(ref, &r);
    if (!IsamOK) ReportError("Unable to write the security of node " + n->KeyStr() + ": " + std::to_string(IsamError));
  }
}

int32_t TNBBase::CountNodes() { return IsOpen ? IsamUsedRecs(FileBlock) : 0; }

int32_t AddLinkOfBookedNode(const std::string& path, TEchoLinkBase& links, TEchoLinkRec& link, std::string& why) {
  const TFtnAddr node = link.Node;
  const std::string addr = AddrToStr(node);
  const std::string bookFile = path + "KZNODE.DAT";
  // Held until AddLink has returned, so the answer from the book and the new link fall under one
  // lock.
  TKeyedBase::TLockScope lock(links);
  struct stat st {};
  bool booked = false;
  if (::stat(bookFile.c_str(), &st) == 0) {
    // Opened only when it is there: a refused link never makes a node book.
    TNBBase book(path);
    if (!book.IsOpen) {
      why = "the node book " + bookFile + " cannot be opened (ISAM ERROR " + std::to_string(IsamError) +
            "): no link for " + addr;
      return kLinkNodeNotBooked;
    }
    TNodeBookRec rec{};
    booked = book.FindNode(addr, rec) >= 0;
  } else if (errno != ENOENT) {
    why = "the node book " + bookFile + " cannot be reached (" + std::strerror(errno) + "): no link for " + addr;
    return kLinkNodeNotBooked;
  }
  // A book file that does not exist also ends here, as a node that is not booked; other stat
  // failures returned above with their own text.
  if (!booked) {
    why = "the node book holds no node " + addr + ": add the node first (a node that moved is linked at its new address)";
    return kLinkNodeNotBooked;
  }
  return links.AddLink(link);
}

bool LookupNodeBook(const std::string& path, std::string_view addrList, TNodeBookRec& rec) {
  // Cleared first, so a false result leaves an empty record instead of the caller's old data.
  rec = TNodeBookRec{};
  TNBBase db(path);
  if (!db.IsOpen) return false;
  TNBBase::TLockScope lock(db);
  std::string rest(addrList);
  while (!StrTrimBoth(rest).empty()) {
    const std::string word = StrCutWord(rest, 255);
    if (word.empty()) continue;
    TNodeBookRec r{};
    if (db.FindNode(word, r) < 0) continue;
    // An inactive node does not end the search: for "99:1/1 99:1/999" with the first switched off,
    // the second is returned.
    if (r.Inactive != 1) {
      rec = r;
      return true;
    }
  }
  return false;
}

bool ReplaceNodeLevel(const std::string& path, uint16_t oldLevel, uint16_t newLevel, const TLevelWalkHooks& hooks) {
  TNBBase db(path);
  // Messages go to the caller's Error hook when there is one, otherwise to the database's own
  // report.
  auto fail = [&](const std::string& text) {
    if (hooks.Error)
      hooks.Error(text);
    else
      db.ReportError(text);
  };
  if (!db.IsOpen) {
    fail("Unable to open the node book " + path + "KZNODE.DAT: " + std::to_string(IsamError));
    return false;
  }
  TNBBase::TLockScope lock(db);
  if (!lock.Held()) {
    fail("Unable to lock the node book " + path + "KZNODE.DAT: " + std::to_string(IsamError));
    return false;
  }
  bool any = false;
  db.ClearKey(1);
  int32_t ref = 0;
  std::string key;
  // Walking the address index while records are rewritten works because a level is not part of any
  // key. A record that cannot be read or written is reported and the walk goes on, so true means
  // at least one record was changed, not that all were.
  while (db.NextKey(1, ref, key)) {
    if (hooks.Idle) hooks.Idle();
    TNodeBookRec r{};
    db.GetRec(ref, &r);
    if (!IsamOK) {
      fail("Unable to read node record " + std::to_string(ref) + " for its new level: " + std::to_string(IsamError));
      continue;
    }
    bool changed = false;
    if (r.AreafixSec.Level == oldLevel) {
      r.AreafixSec.Level = newLevel;
      changed = true;
    }
    // Tested apart from the areafix level: a node may need both replaced, and then gets a single
    // write.
    if (r.FilefixSec.Level == oldLevel) {
      r.FilefixSec.Level = newLevel;
      changed = true;
    }
    if (!changed) continue;
    db.PutRec(ref, &r);
    if (IsamOK)
      any = true;
    else
      fail("Unable to write the new level of node record " + std::to_string(ref) + ": " + std::to_string(IsamError));
  }
  return any;
}

// Trimming affects only the local view, so a caller that goes on to use the name must strip the
// blanks itself. A name of blanks alone is refused; blanks inside a name are accepted.
bool IsSpecialDirName(std::string_view name) {
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name.empty() || name == "." || name == "..") return false;
  // The cast matters where char is signed: byte 0xE9 would be -23 and count as a control
  // character.
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}
