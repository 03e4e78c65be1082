// What the mail and file echo databases (KZMECHO, KZFECHO) share: the same five
// indexes and the same operations over their two records.
//
// Indexes: 1 tag + number (unique), 2 number + tag (unique), 3 network (dups),
// 4 network + tag (unique), 5 network + number (dups).
//
// A tag (and a file echo's passthru directory) is checked whenever it is
// written anew (echotag): an add, or a change that alters it. A change that
// keeps the stored tag is not refused, so echoes stored by earlier versions
// stay editable.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/llistlib.h"
#include "databases/dblib.h"
#include "databases/echorecs.h"
#include "databases/echotag.h"
#include "databases/keyedbase.h"
#include "databases/strlistrm.h"

template <typename Rec>
class TEchoBaseT : public TKeyedBase {
 public:
  static constexpr int32_t kPrimaryKey = 3;

  // A copy of the record a walk is handling, for the hooks.
  Rec Current{};

  void DescribeFile(uint16_t& recLen, int32_t& numKeys, TIsamKeyDescs& keys) override;
  void BuildKey(const void* rec, int32_t keyNr, std::string& key) override;

  // The new RefNr; -2 an echo with exactly this tag exists; -3 the record could
  // not be added; -4 / -5 index 1 / 2 refuses its key; -6 index 3, 4 or 5 does;
  // kEchoRefused the tag or passthru directory may not be stored (said through
  // WriteConsole). A refused add writes nothing.
  static constexpr int32_t kEchoRefused = -7;
  int32_t AddEcho(int32_t& refNr, Rec& rec);
  // RefNr, or -1; a failed change leaves the record and its keys as they were.
  int32_t ChangeEcho(int32_t refNr, Rec& rec);
  // Why rec may not be stored over old (nullptr: added); empty when it may.
  static std::string StoreProblem(const Rec& rec, const Rec* old);
  void DeleteEchoKeys(int32_t refNr, Rec& rec);
  // The RefNr deleted; -1 no echo with the index-1 key of rec; -3 found but not
  // deleted (then record and keys are as they were).
  int32_t DeleteEcho(Rec& rec);
  // As DeleteEcho, found by the network and tag key.
  int32_t DeleteNetEcho(Rec& rec);
  // Deletes every echo whose network is netName (exactly), asking ConfirmDelete.
  void DeleteNetEchos(std::string_view netName);
  int32_t FindEcho(std::string_view tag, Rec& rec);
  bool SetEchoNet(std::string_view tag, std::string_view netName);
  void RemoveDeniedEchos(TStrList*& tagList, const TSecurityRec& nodeSec);
  // Number of echoes (data records in use).
  int32_t CountEchoes();
  // Every echo in tag-key order; fn returns false to stop. False when the walk
  // met a database failure (said through WriteConsole; IsamError tells it):
  // the echoes after it were not seen.
  template <typename Fn>
  [[nodiscard]] bool ForEach(Fn fn);
  // The same in the order of index keyNr (4: network + tag, as the echo pickers list them).
  template <typename Fn>
  [[nodiscard]] bool ForEachByIndex(int32_t keyNr, Fn fn);

 protected:
  void Open(const std::string& fileName, uint16_t recLen);
  // The file echo database asks ConfirmDelete in DeleteEcho as well.
  bool confirmSingleDelete_ = false;

 private:
  int32_t DeleteByKey(int32_t keyNr, Rec& rec);
  void ReportAddKey(int32_t keyNr, const Rec& rec);
};

// ---------------------------------------------------------------------------

template <typename Rec>
void TEchoBaseT<Rec>::Open(const std::string& fileName, uint16_t recLen) {
  Create(fileName, DbSaveMode, DbNetMode, kPrimaryKey, recLen);
}

template <typename Rec>
void TEchoBaseT<Rec>::DescribeFile(uint16_t& recLen, int32_t& numKeys, TIsamKeyDescs& keys) {
  recLen = sizeof(Rec);
  numKeys = 5;
  keys[0] = {kTagKeyLen + kWordKeyLen, 0};
  keys[1] = {kWordKeyLen + kTagKeyLen, 0};
  keys[2] = {kNetKeyLen, 1};
  keys[3] = {kNetTagKeyLen, 0};
  keys[4] = {kNetKeyLen + kWordKeyLen, 1};
}

template <typename Rec>
void TEchoBaseT<Rec>::BuildKey(const void* p, int32_t keyNr, std::string& key) {
  const Rec& r = *static_cast<const Rec*>(p);
  const uint16_t number = r.Conference;
  switch (keyNr) {
    case 1: key = TagKeyText(r.Tag.view()) + WordKeyText(number); break;
    case 2: key = WordKeyText(number) + TagKeyText(r.Tag.view()); break;
    case 3: key = NetKeyText(r.NetName.view()); break;
    case 4: key = NetTagKeyText(r.NetName.view(), r.Tag.view()); break;
    case 5: key = NetKeyText(r.NetName.view()) + WordKeyText(number); break;
    default: key.clear(); break;
  }
}

template <typename Rec>
void TEchoBaseT<Rec>::ReportAddKey(int32_t keyNr, const Rec& rec) {
  std::string text;
  if (keyNr <= 2) {
    text = "ISAM ERROR (ADDKEY " + std::to_string(keyNr) + ") " + rec.Tag.str();
    if (text.size() > 102) text.resize(102);
    text += "|" + std::to_string(static_cast<uint16_t>(rec.Conference));
  } else {
    text = "ISAM ERROR (ADDKEY " + std::to_string(keyNr) + ") " + rec.NetName.str();
  }
  WriteConsole(text);
}

template <typename Rec>
std::string TEchoBaseT<Rec>::StoreProblem(const Rec& rec, const Rec* old) {
  if (!old || old->Tag.view() != rec.Tag.view())
    if (std::string why = EchoTagProblem(rec.Tag.view()); !why.empty()) return why;
  if constexpr (requires { rec.PassThruDir; }) {
    if (!old || old->PassThruDir.view() != rec.PassThruDir.view())
      return EchoPathProblem(rec.PassThruDir.view(), rec.PassThruDir.capacity());
  }
  return {};
}

template <typename Rec>
int32_t TEchoBaseT<Rec>::AddEcho(int32_t& refNr, Rec& rec) {
  if (const std::string why = StoreProblem(rec, nullptr); !why.empty()) {
    WriteConsole("ECHO REFUSED: " + why);
    return kEchoRefused;
  }
  TLockScope lock(*this);
  if (!lock.Held()) {
    WriteConsole("ISAM ERROR (ADDREC)");
    return -3;
  }
  // Every stored echo whose tag shares the key is compared, not only the first.
  const std::string tagKey = TagKeyText(rec.Tag.view());
  ClearKey(1);
  int32_t ref = 0;
  std::string key = tagKey;
  SearchKey(1, ref, key);
  while (IsamOK && key.compare(0, kTagKeyLen, tagKey) == 0) {
    Rec stored{};
    GetRecRO(ref, &stored);
    if (!IsamOK) return -1;
    if (stored.Tag.view() == rec.Tag.view()) return -2;
    NextKey(1, ref, key);
  }
  static const int32_t kCodes[6] = {0, -4, -5, -6, -6, -6};
  for (int32_t k : {1, 2, 4}) {
    int32_t other = 0;
    switch (ProbeKey(k, KeyOf(&rec, k), other)) {
      case Probe::Absent: break;
      case Probe::Found: IsamError = 10230; [[fallthrough]];
      case Probe::Failed:
        ReportAddKey(k, rec);
        IsamOK = false;
        return kCodes[k];
    }
  }
  int32_t failedKey = 0;
  if (AddWithKeys(refNr, &rec, {1, 2, 3, 4, 5}, failedKey)) return refNr;
  if (failedKey == 0) {
    WriteConsole("ISAM ERROR (ADDREC)");
    return -3;
  }
  ReportAddKey(failedKey, rec);
  return kCodes[failedKey];
}

template <typename Rec>
int32_t TEchoBaseT<Rec>::ChangeEcho(int32_t refNr, Rec& rec) {
  Rec old{};
  GetRecRO(refNr, &old);
  if (!IsamOK) {
    WriteConsole("ISAM ERROR (GETREC 1)");
    return -1;
  }
  if (const std::string why = StoreProblem(rec, &old); !why.empty()) {
    WriteConsole("ECHO REFUSED: " + why);
    return -1;
  }
  const int32_t r = ChangeWithKeys(refNr, &old, &rec);
  if (r == 0) return refNr;
  if (r > 0)
    WriteConsole(r == 4 ? "ISAM ERROR (ADDKEY 43)" : "ISAM ERROR (ADDKEY " + std::to_string(r) + ")");
  else
    WriteConsole("ISAM ERROR (PUTREC 1)");
  return -1;
}

template <typename Rec>
void TEchoBaseT<Rec>::DeleteEchoKeys(int32_t refNr, Rec& rec) {
  TLockScope lock(*this);
  for (int32_t k = 1; k <= 5; ++k) DeleteKey(k, refNr, KeyOf(&rec, k));
}

template <typename Rec>
int32_t TEchoBaseT<Rec>::DeleteByKey(int32_t keyNr, Rec& rec) {
  TLockScope lock(*this);
  int32_t ref = 0;
  switch (ProbeKey(keyNr, KeyOf(&rec, keyNr), ref)) {
    case Probe::Absent: return -1;
    case Probe::Failed: return -3;
    case Probe::Found: break;
  }
  // The keys to remove are those of the stored record, whatever else the
  // caller's copy holds.
  Rec stored{};
  GetRecRO(ref, &stored);
  if (!IsamOK) return -3;
  if (confirmSingleDelete_ && keyNr == 1) {
    Current = stored;
    if (!ConfirmDelete()) return -3;
  }
  return DeleteWithKeys(ref, &stored, {1, 2, 3, 4, 5}) ? ref : -3;
}

template <typename Rec>
int32_t TEchoBaseT<Rec>::DeleteEcho(Rec& rec) {
  return DeleteByKey(1, rec);
}

template <typename Rec>
int32_t TEchoBaseT<Rec>::DeleteNetEcho(Rec& rec) {
  return DeleteByKey(4, rec);
}

template <typename Rec>
void TEchoBaseT<Rec>::DeleteNetEchos(std::string_view netName) {
  TLockScope lock(*this);
  if (!lock.Held()) return;
  std::vector<std::pair<int32_t, Rec>> doomed;
  ClearKey(4);
  int32_t ref = 0;
  std::string key;
  while (NextKey(4, ref, key)) {
    Rec r{};
    GetRecRO(ref, &r);
    if (!IsamOK) {
      // The other echoes of the network still go; this one is said.
      ReportWalkFailure("GETREC", ref);
      continue;
    }
    Current = r;
    RecordIdle();
    if (r.NetName.view() == netName && ConfirmDelete()) doomed.emplace_back(ref, r);
  }
  for (auto& [dref, drec] : doomed) DeleteWithKeys(dref, &drec, {1, 2, 3, 4, 5});
}

template <typename Rec>
int32_t TEchoBaseT<Rec>::FindEcho(std::string_view tag, Rec& rec) {
  // The key holds only a prefix of a long tag: the whole tag is compared in
  // each record that shares the key.
  const std::string tagKey = TagKeyText(tag);
  const std::string upper = StrUpCase(tag);
  ClearKey(1);
  int32_t ref = 0;
  std::string key = tagKey;
  SearchKey(1, ref, key);
  while (IsamOK && key.compare(0, kTagKeyLen, tagKey) == 0) {
    Rec r{};
    GetRecRO(ref, &r);
    if (!IsamOK) return -1;
    if (StrUpCase(r.Tag.view()) == upper) {
      rec = r;
      return ref;
    }
    NextKey(1, ref, key);
  }
  return -1;
}

template <typename Rec>
bool TEchoBaseT<Rec>::SetEchoNet(std::string_view tag, std::string_view netName) {
  Rec r{};
  const int32_t ref = FindEcho(tag, r);
  if (ref < 0) return false;
  r.NetName = netName;
  return ChangeEcho(ref, r) > 0;
}

template <typename Rec>
void TEchoBaseT<Rec>::RemoveDeniedEchos(TStrList*& tagList, const TSecurityRec& nodeSec) {
  if (!tagList || !tagList->Head) return;
  TLockScope lock(*this);
  TStrNode* node = tagList->Head;
  while (node) {
    TStrNode* next = node->Next;
    const std::string tag = node->KeyStr();
    const std::string tagKey = TagKeyText(tag);
    int32_t ref = 0;
    std::string key = tagKey;
    SearchKey(1, ref, key);
    bool remove = false;
    if (!IsamOK) {
      remove = true;
    } else {
      Rec r{};
      GetRecRO(ref, &r);
      if (IsamOK && r.Tag.view() == tag) {
        const TSecurityRec need = r.Security;
        remove = !SecurityAllows(nodeSec, need);
      }
    }
    if (remove) StrListRemoveNode(tagList, node);
    node = next;
  }
}

template <typename Rec>
int32_t TEchoBaseT<Rec>::CountEchoes() {
  return IsOpen ? IsamUsedRecs(FileBlock) : 0;
}

template <typename Rec>
template <typename Fn>
bool TEchoBaseT<Rec>::ForEach(Fn fn) {
  return WalkIndex<Rec>(1, fn);
}

template <typename Rec>
template <typename Fn>
bool TEchoBaseT<Rec>::ForEachByIndex(int32_t keyNr, Fn fn) {
  return WalkIndex<Rec>(keyNr, fn);
}


// Sets every security level oldLevel to newLevel; true when a record was written.
template <typename Db, typename Rec>
bool ReplaceEchoLevel(const std::string& path, uint16_t oldLevel, uint16_t newLevel,
                      const TLevelWalkHooks& hooks = {}) {
  Db db(path);
  auto fail = [&](const std::string& text) {
    if (hooks.Error)
      hooks.Error(text);
    else
      db.ReportError(text);
  };
  if (!db.IsOpen) {
    fail("Unable to open the echo database of " + path + ": " + std::to_string(IsamError));
    return false;
  }
  typename Db::TLockScope lock(db);
  if (!lock.Held()) {
    fail("Unable to lock the echo database of " + path + ": " + std::to_string(IsamError));
    return false;
  }
  bool any = false;
  db.ClearKey(1);
  int32_t ref = 0;
  std::string key;
  while (db.NextKey(1, ref, key)) {
    if (hooks.Idle) hooks.Idle();
    Rec r{};
    db.GetRec(ref, &r);
    if (!IsamOK) {
      fail("Unable to read echo record " + std::to_string(ref) + " for its new level: " + std::to_string(IsamError));
      continue;
    }
    if (r.Security.Level != oldLevel) continue;
    r.Security.Level = newLevel;
    db.PutRec(ref, &r);
    if (IsamOK)
      any = true;
    else
      fail("Unable to write the new level of echo " + r.Tag.str() + ": " + std::to_string(IsamError));
  }
  return any;
}
