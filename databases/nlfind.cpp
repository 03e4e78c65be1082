#include "databases/nlfind.h"

#include "common/qscanlib.h"

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <memory>

#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "common/kzfuncs.h"
#include "databases/nlwrite.h"

namespace {

// What identifies one installed file.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

using Stamps = std::array<FileStamp, 3>;

Stamps TakeStamps(const std::string& dir) {
  static const char* const kNames[3] = {"KZNLDAT.DAT", "KZNLIDX.DAT", "KZNLIDX.IX"};
  Stamps s{};
  for (size_t i = 0; i < 3; ++i) {
    struct stat st {};
    if (::stat((dir + kNames[i]).c_str(), &st) != 0) continue;
    s[i].exists = true;
    s[i].dev = st.st_dev;
    s[i].ino = st.st_ino;
    s[i].size = st.st_size;
    s[i].mtime = st.st_mtim;
  }
  return s;
}

// One open nodelist per thread.
struct Instance {
  std::string dir;
  std::unique_ptr<TNLbase> db;
  Stamps stamps{};

  void Close() { db.reset(); }

  // Opens dir unless the open set is still the installed one. False when the
  // nodelist cannot be opened (IsamError tells why).
  bool Ready(const std::string& want, bool force) {
    Stamps now = TakeStamps(want);
    if (!force && db && dir == want && now == stamps) return true;
    Close();
    // An install killed between its renames would pair a new index with old
    // data: it is finished first (a reader that may not write leaves it to
    // the next compile, and the entry check below refuses the mixed set).
    RecoverNodelistInstall(want);
    now = TakeStamps(want);
    // A writer may be installing: open until the set did not move meanwhile.
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto fresh = std::make_unique<TNLbase>(want, false, DbSaveMode, DbNetMode);
      if (fresh->CreateFailed || !fresh->IsOpen) {
        const bool ok = IsamOK;
        const int32_t err = IsamError;
        fresh.reset();
        IsamOK = ok;
        IsamError = err;
        return false;
      }
      Stamps after = TakeStamps(want);
      if (after == now) {
        db = std::move(fresh);
        dir = want;
        stamps = now;
        return true;
      }
      now = after;
    }
    IsamOK = false;
    IsamError = 10170;
    return false;
  }
};

thread_local Instance t_nl;

bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A search text as the lookup reads it: an address or a sysop name.
struct TSearch {
  bool ByAddress = false;
  TFtnAddr Addr{};
  std::string Name;
};

// A bare number is a node of the default zone and net; a text with ":" is an
// address; both go through the strict reader (the domain part is ignored).
// Anything else is a sysop name.
bool ReadSearch(std::string_view search, const TFtnAddr& defaultAddr, TSearch& out, std::string* why) {
  out = TSearch{};
  const std::string text = StrTrimBoth(search.substr(0, search.find('@')));
  if (IsDecimal(text)) {
    out.ByAddress = true;
    const TDefaultAddrScope scope(defaultAddr.zone, defaultAddr.net);
    return ParseFtnAddr(text, out.Addr, why, TAddrForm::Partial);
  }
  if (text.find(':') != std::string::npos) {
    out.ByAddress = true;
    return ParseFtnAddr(text, out.Addr, why);
  }
  out.Name = StrTrimBoth(StripDomain(search));
  return true;
}

// The entry at the key's reference must carry that key: a mismatch means the
// index and the data file come from two different compiles.
bool EntryMatches(const TNodelistRec& e, bool byAddress, const std::string& key) {
  if (byAddress) return NlAddrKey(e.Zone, e.Net, e.Node, e.Point) == key;
  return NlSysopKey(e.Sysop.view()) == key;
}

}  // namespace

void CloseNodelistLookup() { t_nl.Close(); }

std::string NodelistSearchProblem(std::string_view search, const TFtnAddr& defaultAddr) {
  TSearch s;
  std::string why;
  return ReadSearch(search, defaultAddr, s, &why) ? std::string() : why;
}

bool FindNodelistEntry(const std::string& dir, const TFtnAddr& defaultAddr, std::string_view search,
                       TNodelistRec& entry, bool exactPoint) {
  entry = TNodelistRec{};
  const std::string wantDir = AddBackSlash(dir);
  TSearch s;
  if (!ReadSearch(search, defaultAddr, s, nullptr)) {
    // No address is no node: not found, as for a key that is absent.
    IsamOK = false;
    IsamError = 10200;
    return false;
  }
  const bool byAddress = s.ByAddress;
  const int32_t index = byAddress ? 1 : 2;
  std::string key, bossKey;
  if (byAddress) {
    const TFtnAddr& a = s.Addr;
    key = NlAddrKey(a.zone, a.net, a.node, a.point);
    if (a.point > 0 && !exactPoint) bossKey = NlAddrKey(a.zone, a.net, a.node, 0);
  } else {
    key = NlSysopKey(s.Name);
  }
  // Names that share their first 16 key characters share a key: the whole
  // name decides among the entries of that key.
  const std::string wholeName = byAddress ? std::string() : SysopKeyName(s.Name);

  uint16_t readError = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!t_nl.Ready(wantDir, attempt > 0)) return false;
    TNLbase& db = *t_nl.db;
    db.ClearKey(index);
    int32_t ref = 0;
    std::string found = key;
    if (!db.FindKey(index, ref, key)) {
      if (bossKey.empty() || IsamErrorClassOf(IsamError) != 1) return false;
      db.ClearKey(index);
      if (!db.FindKey(index, ref, bossKey)) return false;
      found = bossKey;
    }
    // An entry that cannot be read whole is no answer: a caller would dial or
    // name a node from half a record. The files may be being replaced, so it
    // is read again from a fresh open before the lookup fails.
    uint16_t err = db.ReadNodeData(static_cast<uint32_t>(ref), entry);
    if (err != 0) {
      entry = TNodelistRec{};
      readError = err;
      continue;
    }
    if (!EntryMatches(entry, byAddress, found)) {
      entry = TNodelistRec{};
      continue;
    }
    if (!byAddress) {
      bool mixed = false;
      std::string next = found;
      while (SysopKeyName(entry.Sysop.view()) != wholeName) {
        if (!db.NextKey(index, ref, next) || next != found) {
          // Nobody of that whole name: not found, as for a key that is absent.
          entry = TNodelistRec{};
          IsamOK = false;
          IsamError = 10200;
          return false;
        }
        err = db.ReadNodeData(static_cast<uint32_t>(ref), entry);
        if (err != 0) readError = err;
        if (err != 0 || !EntryMatches(entry, byAddress, found)) {
          mixed = true;
          break;
        }
      }
      if (mixed) {
        entry = TNodelistRec{};
        continue;
      }
    }
    const std::string phone = entry.Phone.str();
    uint16_t cost = 0, fee = 0;
    CostLookup(phone, cost, fee);
    entry.Cost = cost;
    entry.UserFee = fee;
    bool longDistOff = false;
    std::string dial;
    DialTranslate(phone, AddrToStr(TFtnAddr{entry.Zone, entry.Net, entry.Node, entry.Point}), longDistOff, dial);
    entry.Phone = dial;
    entry.LongDistOff = longDistOff ? 1 : 0;
    return true;
  }
  IsamOK = false;
  // An entry that could not be read is an access failure; index and data of
  // two different compiles endanger the set's consistency.
  IsamError = readError != 0 ? 10140 : 10170;
  return false;
}

void InstallNodelistLookup() {
  SetNodelistLookup([](const std::string& dir, const TFtnAddr& defaultAddr, const std::string& addrText,
                       TNodelistInfo& info) {
    TNodelistRec entry{};
    if (!FindNodelistEntry(dir, defaultAddr, addrText, entry, false)) return false;
    info.Cost = static_cast<int16_t>(entry.Cost);
    info.Flags = entry.NodeFlags;
    info.Caps = entry.ModemFlags;
    return true;
  });
}
