/*
 * Keeps a list of echoes in a keyed file with three indexes, and finds networks by reading a flat
 * file from its start. AddEcho probes the tag before it writes, so a known tag leads to an
 * overwrite and a new one to an added record with its three keys. Changes and deletions start from
 * the stored record, because its values name the keys to be replaced or removed. Engine results
 * arrive in the shared IsamOK and IsamError, which have to be read before the next database call.
 */
#include "databases/masterdb.h"

#include <cstdio>
#include <vector>

#include "databases/dblib.h"
#include "databases/echotag.h"

namespace {

// Subscripted by key number; keys count from 1, so slot 0 stays empty.
const char* const kIndexNames[4] = {"", "_NET_KEY_NET", "_NET_KEY_ECHO", "_NET_KEY_NETECHO"};

// Reads the network file record by record until match says stop.
template <typename Match>
bool ScanNetworks(const std::string& fileName, TNetworkRec& rec, Match match) {
  std::FILE* f = std::fopen(fileName.c_str(), "rb");
  if (!f) return false;
  bool found = false;
  TNetworkRec r{};
  // A partial record at the end reads as 0 items and ends the scan like the end of the file. rec
  // is written only on a match, so a miss leaves the caller's record as it was.
  while (std::fread(&r, sizeof r, 1, f) == 1) {
    if (match(r)) {
      rec = r;
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found;
}

}  // namespace

TMasterEchoBase::TMasterEchoBase(const std::string& fileName) {
  Create(fileName, DbSaveMode, DbNetMode, kPrimaryKey, sizeof(TMasterEchoRec));
}

TMasterEchoBase::~TMasterEchoBase() { Destroy(); }

// keys[] counts from 0 and BuildKey from 1: keys[0] describes key 1. The second value is 1 where
// duplicates are allowed, as many echoes share one network.
void TMasterEchoBase::DescribeFile(uint16_t& recLen, int32_t& numKeys, TIsamKeyDescs& keys) {
  recLen = sizeof(TMasterEchoRec);
  numKeys = 3;
  keys[0] = {kNetKeyLen, 1};
  keys[1] = {kTagKeyLen, 0};
  keys[2] = {kNetTagKeyLen, 0};
}

void TMasterEchoBase::BuildKey(const void* p, int32_t keyNr, std::string& key) {
  const auto& r = *static_cast<const TMasterEchoRec*>(p);
  switch (keyNr) {
    case 1: NetKeyText(r.NetName.view(), key); break;
    case 2: TagKeyText(r.Tag.view(), key); break;
    case 3: NetTagKeyText(r.NetName.view(), r.Tag.view(), key); break;
    default: key.clear(); break;
  }
}

// The answer -1 covers an absent tag, a failed probe and a failed read alike.
int32_t TMasterEchoBase::FindEcho(std::string_view tag, TMasterEchoRec& rec) {
  int32_t ref = 0;
  if (ProbeKey(2, TagKeyText(tag), ref) != Probe::Found) return -1;
  GetRecRO(ref, &rec);
  return IsamOK ? ref : -1;
}

int32_t TMasterEchoBase::AddEcho(TMasterEchoRec& rec) {
  if (const std::string why = EchoTagProblem(rec.Tag.view()); !why.empty()) {
    WriteConsole("ECHO REFUSED: " + why);
    return 0;
  }
  TLockScope lock(*this);
  if (!lock.Held()) {
    WriteConsole("ISAM ERROR " + std::to_string(IsamError) + " (ADDREC)");
    return 0;
  }
  int32_t ref = 0;
  switch (ProbeKey(2, KeyOf(&rec, 2), ref)) {
    case Probe::Found: {
      // Overwrite; a record of another network moves to rec's network keys.
      TMasterEchoRec stored{};
      GetRecRO(ref, &stored);
      if (!IsamOK) return 0;
      // A positive result is the number of the key that failed and picks the index name for the
      // message; any other failure is reported under index 3.
      const int32_t r = ChangeWithKeys(ref, &stored, &rec);
      if (r == 0) return -2;
      WriteConsole("ISAM ERROR " + std::to_string(IsamError) + " (ADDKEY " +
                   kIndexNames[r > 0 ? r : 3] + ")");
      return 0;
    }
    case Probe::Failed:
      WriteConsole("ISAM ERROR " + std::to_string(IsamError) + " (ADDKEY _NET_KEY_ECHO)");
      return 0;
    case Probe::Absent:
      break;
  }
  switch (ProbeKey(3, KeyOf(&rec, 3), ref)) {
    // The probe itself succeeded here, so the duplicate key error is set by hand and then shares
    // the failure path below.
    case Probe::Found: IsamError = 10230; [[fallthrough]];
    case Probe::Failed:
      IsamOK = false;
      WriteConsole("ISAM ERROR " + std::to_string(IsamError) + " (ADDKEY _NET_KEY_NETECHO)");
      return 0;
    case Probe::Absent:
      break;
  }
  int32_t newRef = 0, failedKey = 0;
  if (AddWithKeys(newRef, &rec, {2, 3, 1}, failedKey)) return newRef;
  WriteConsole("ISAM ERROR " + std::to_string(IsamError) +
               (failedKey == 0 ? std::string(" (ADDREC)") : std::string(" (ADDKEY ") + kIndexNames[failedKey] + ")"));
  return 0;
}

int32_t TMasterEchoBase::ChangeEcho(int32_t refNr, TMasterEchoRec& rec) {
  TMasterEchoRec old{};
  GetRecRO(refNr, &old);
  if (!IsamOK) return 0;
  if (old.NetName.view() != rec.NetName.view()) return 0;
  // Only a changed tag is tested, so a record whose present tag would be refused can still have
  // its other fields edited.
  if (old.Tag.view() != rec.Tag.view()) {
    if (const std::string why = EchoTagProblem(rec.Tag.view()); !why.empty()) {
      WriteConsole("ECHO REFUSED: " + why);
      return kTagRefused;
    }
  }
  const int32_t r = ChangeWithKeys(refNr, &old, &rec);
  if (r == 0) return 0;
  // A failure without an engine number still needs a nonzero answer, since 0 means done.
  return IsamError != 0 ? IsamError : 10140;
}

// Removes the keys and leaves the record. They are built from rec, which must therefore still
// carry the stored network and tag.
void TMasterEchoBase::DeleteEchoKeys(int32_t refNr, TMasterEchoRec& rec) {
  TLockScope lock(*this);
  for (int32_t k : {2, 1, 3}) DeleteKey(k, refNr, KeyOf(&rec, k));
}

int32_t TMasterEchoBase::DeleteEcho(int32_t refNr, TMasterEchoRec& rec) {
  TLockScope lock(*this);
  if (!lock.Held()) return IsamError;
  // The stored record names the keys to remove; rec is the caller's copy of it.
  TMasterEchoRec stored{};
  GetRecRO(refNr, &stored);
  if (!IsamOK) return IsamError;
  (void)rec;
  if (DeleteWithKeys(refNr, &stored, {2, 1, 3})) return 0;
  return IsamError != 0 ? IsamError : 10140;
}

bool TMasterEchoBase::DeleteNetEchos(std::string_view netName) {
  TLockScope lock(*this);
  if (!lock.Held()) return false;
  // Matches are collected first and deleted after the walk, so that index 3 does not change while
  // NextKey is stepping through it.
  std::vector<std::pair<int32_t, TMasterEchoRec>> doomed;
  ClearKey(3);
  int32_t ref = 0;
  std::string key;
  while (NextKey(3, ref, key)) {
    TMasterEchoRec r{};
    GetRecRO(ref, &r);
    if (!IsamOK) {
      // The other echoes of the network still go; this one is said.
      ReportWalkFailure("GETREC", ref);
      continue;
    }
    // Current is set first because RecordIdle and ConfirmDelete are not handed the record.
    Current = r;
    RecordIdle();
    if (r.NetName.view() == netName && ConfirmDelete()) doomed.emplace_back(ref, r);
  }
  bool any = false;
  for (auto& [dref, drec] : doomed)
    if (DeleteWithKeys(dref, &drec, {2, 1, 3})) any = true;
  return any;
}

bool TMasterEchoBase::MoveEchoNet(std::string_view tag, std::string_view net, std::string_view newNet) {
  TLockScope lock(*this);
  if (!lock.Held()) return false;
  int32_t ref = 0;
  if (ProbeKey(3, NetTagKeyText(net, tag), ref) != Probe::Found) return false;
  TMasterEchoRec old{};
  GetRecRO(ref, &old);
  if (!IsamOK) return false;
  // The stored name is upper-cased and net is not: a stored "FidoNet" matches "FIDONET" but not
  // "FidoNet".
  if (StrUpCase(old.NetName.view()) != net) return false;
  TMasterEchoRec moved = old;
  moved.NetName = newNet;
  return ChangeWithKeys(ref, &old, &moved) == 0;
}

int32_t TMasterEchoBase::CountEchoes() { return IsOpen ? IsamUsedRecs(FileBlock) : 0; }

bool FindNetworkInFile(const std::string& fileName, std::string_view netName, TNetworkRec& rec) {
  return ScanNetworks(fileName, rec, [&](const TNetworkRec& r) { return r.Name.view() == netName; });
}

// With number 2, a record of zone 0 and uplink zone 2 matches, while one of zone 1 and uplink zone
// 2 does not. Number 0 takes the first record of zone 0, whatever its uplink.
bool FindNetworkByNum(const std::string& fileName, uint16_t number, TNetworkRec& rec) {
  return ScanNetworks(fileName, rec, [&](const TNetworkRec& r) {
    const uint16_t zone = r.Zone;
    const uint16_t uplinkZone = r.Uplink.zone;
    return zone == number || (zone == 0 && uplinkZone == number);
  });
}
