#include "databases/elinkdb.h"

#include <set>
#include <vector>

#include "common/isam/filer.h"
#include "databases/dblib.h"
#include "databases/strlistrm.h"

namespace {
constexpr std::initializer_list<int32_t> kDeleteOrder = {2, 1, 3, 4};
}

TEchoLinkBase::TEchoLinkBase(const std::string& fileName) {
  Create(fileName, DbSaveMode, DbNetMode, kPrimaryKey, sizeof(TEchoLinkRec));
}

TEchoLinkBase::~TEchoLinkBase() { Destroy(); }

void TEchoLinkBase::DescribeFile(uint16_t& recLen, int32_t& numKeys, TIsamKeyDescs& keys) {
  recLen = sizeof(TEchoLinkRec);
  numKeys = 4;
  keys[0] = {kAddrKeyLen + kTagKeyLen, 0};
  keys[1] = {kTagKeyLen + kAddrKeyLen, 0};
  keys[2] = {kNetKeyLen, 1};
  keys[3] = {kAddrKeyLen + kNetKeyLen, 1};
}

void TEchoLinkBase::BuildKey(const void* p, int32_t keyNr, std::string& key) {
  const auto& r = *static_cast<const TEchoLinkRec*>(p);
  const TFtnAddr node = r.Node;
  switch (keyNr) {
    case 1: key = AddrKeyText(node) + TagKeyText(r.Tag.view()); break;
    case 2: key = TagKeyText(r.Tag.view()) + AddrKeyText(node); break;
    case 3: key = NetKeyText(r.NetName.view()); break;
    case 4: key = AddrKeyText(node) + NetKeyText(r.NetName.view()); break;
    default: key.clear(); break;
  }
}

int32_t TEchoLinkBase::AddLink(TEchoLinkRec& rec) {
  TLockScope lock(*this);
  if (!lock.Held()) return -1;
  for (int32_t k : {1, 2}) {
    int32_t other = 0;
    const Probe p = ProbeKey(k, KeyOf(&rec, k), other);
    if (p == Probe::Absent) continue;
    if (p == Probe::Found) {
      IsamOK = false;
      IsamError = 10230;
    }
    return -1;
  }
  int32_t ref = 0, failedKey = 0;
  return AddWithKeys(ref, &rec, {3, 1, 2, 4}, failedKey) ? ref : -1;
}

void TEchoLinkBase::DeleteLinkKeys(int32_t refNr, TEchoLinkRec& rec) {
  TLockScope lock(*this);
  for (int32_t k : kDeleteOrder) DeleteKey(k, refNr, KeyOf(&rec, k));
}

int32_t TEchoLinkBase::DeleteLink(TEchoLinkRec& rec) {
  TLockScope lock(*this);
  int32_t ref = 0;
  switch (ProbeKey(2, KeyOf(&rec, 2), ref)) {
    case Probe::Absent: return -1;
    case Probe::Failed: return -3;
    case Probe::Found: break;
  }
  TEchoLinkRec stored{};
  GetRecRO(ref, &stored);
  if (!IsamOK) return -3;
  return DeleteWithKeys(ref, &stored, kDeleteOrder) ? ref : -3;
}

void TEchoLinkBase::GetEchoNodes(std::string_view tag, TStrList*& addrList) {
  StrListRenew(addrList);
  const std::string want = TagKeyText(tag);
  TLockScope lock(*this);
  ClearKey(2);
  int32_t ref = 0;
  std::string key = want;
  SearchKey(2, ref, key);
  while (IsamOK && key.compare(0, kTagKeyLen, want) == 0) {
    const TFtnAddr a = AddrFromKeyText(std::string_view(key).substr(kTagKeyLen));
    StrListAdd(StrNewCopy(AddrToStr(a)), addrList, nullptr, nullptr, ref);
    NextKey(2, ref, key);
  }
}

void TEchoLinkBase::GetNodeEchos(const TFtnAddr& addr, bool byKey4, TStrList*& echoList) {
  StrListRenew(echoList);
  const std::string want = AddrKeyText(addr);
  const int32_t index = byKey4 ? 4 : 1;
  TLockScope lock(*this);
  ClearKey(index);
  int32_t ref = 0;
  std::string key = want;
  SearchKey(index, ref, key);
  while (IsamOK && key.compare(0, kAddrKeyLen, want) == 0) {
    TEchoLinkRec r{};
    GetRecRO(ref, &r);
    if (IsamOK)
      StrListAdd(StrNewCopy(r.Tag.view()), echoList, StrNewCopy(r.NetName.view()), nullptr, ref);
    NextKey(index, ref, key);
  }
}

template <typename Match>
int32_t TEchoLinkBase::DeleteWhere(int32_t keyNr, Match match, const std::string& prefix) {
  TLockScope lock(*this);
  if (!lock.Held()) return -1;
  std::vector<std::pair<int32_t, TEchoLinkRec>> doomed;
  ClearKey(keyNr);
  int32_t ref = 0;
  std::string key = prefix;
  // With a key prefix only the keys that start with it are read (one echo's
  // links, not the whole file).
  bool more = prefix.empty() ? NextKey(keyNr, ref, key) : (SearchKey(keyNr, ref, key), IsamOK);
  for (; more && key.compare(0, prefix.size(), prefix) == 0; more = NextKey(keyNr, ref, key)) {
    TEchoLinkRec r{};
    GetRecRO(ref, &r);
    if (!IsamOK) {
      // The other links still go; this one is said.
      ReportWalkFailure("GETREC", ref);
      continue;
    }
    RecordIdle();
    if (match(r)) doomed.emplace_back(ref, r);
  }
  bool any = false;
  for (auto& [dref, drec] : doomed)
    if (DeleteWithKeys(dref, &drec, kDeleteOrder)) any = true;
  return any ? 0 : -1;
}

int32_t TEchoLinkBase::DeleteEchoLinks(std::string_view tag) {
  return DeleteWhere(2, [&](const TEchoLinkRec& r) { return r.Tag.view() == tag; }, TagKeyText(tag));
}

int32_t TEchoLinkBase::DeleteNodeLinks(const TFtnAddr& addr) {
  return DeleteWhere(1, [&](const TEchoLinkRec& r) {
    const TFtnAddr n = r.Node;
    return SameAddr(n, addr);
  });
}

int32_t TEchoLinkBase::DeleteNetLinks(std::string_view netName) {
  return DeleteWhere(3, [&](const TEchoLinkRec& r) { return r.NetName.view() == netName; });
}

void TEchoLinkBase::LinkNodesToEcho(TStrList* addrList, std::string_view tag, std::string_view netName) {
  if (!addrList || !addrList->Head) return;
  TLockScope lock(*this);
  for (TStrNode* n = addrList->Head; n; n = n->Next) {
    RecordIdle();
    TEchoLinkRec r{};
    r.Tag = tag;
    r.NetName = netName;
    r.Node = StrToAddr(n->KeyStr());
    AddLink(r);  // a node already linked is passed over
  }
}

void TEchoLinkBase::LinkEchosToNode(TStrList* echoList, const TFtnAddr& addr) {
  if (!echoList || !echoList->Head) return;
  TLockScope lock(*this);
  for (TStrNode* n = echoList->Head; n; n = n->Next) {
    RecordIdle();
    TEchoLinkRec r{};
    r.Tag = n->KeyStr();
    r.NetName = n->DataStr();
    r.Node = addr;
    AddLink(r);
  }
}

bool TEchoLinkBase::RelinkEcho(std::string_view oldTag, std::string_view newTag, std::string_view newNet,
                               TStrList* keep) {
  const std::string want = TagKeyText(oldTag);
  TLockScope lock(*this);
  if (!lock.Held()) return false;
  std::set<std::string> kept;
  for (const TStrNode* n = keep ? keep->Head : nullptr; n; n = n->Next) {
    const TFtnAddr a = StrToAddr(n->KeyStr());
    kept.insert(AddrKeyText(a));
  }
  std::vector<std::pair<int32_t, TEchoLinkRec>> links;
  if (!ReadTagLinks(oldTag, links)) return false;

  auto isKept = [&](const TEchoLinkRec& r) {
    const TFtnAddr a = r.Node;
    return kept.count(AddrKeyText(a)) > 0;
  };
  // A tag that keeps its key (only its case changed) is rewritten in place:
  // an added copy would collide with the link it replaces.
  const bool inPlace = TagKeyText(newTag) == want;
  for (auto& [lref, old] : links) {
    if (!isKept(old)) continue;
    RecordIdle();
    TEchoLinkRec moved = old;  // bytes this program does not interpret stay
    moved.Tag = newTag;
    moved.NetName = newNet;
    if (inPlace) {
      if (moved.Tag.view() == old.Tag.view() && moved.NetName.view() == old.NetName.view()) continue;
      if (ChangeWithKeys(lref, &old, &moved) != 0) return false;
      old = moved;
      continue;
    }
    int32_t other = 0;
    bool present = false;
    for (int32_t k : {1, 2}) {
      switch (ProbeKey(k, KeyOf(&moved, k), other)) {
        case Probe::Found: present = true; break;  // linked under the new tag already
        case Probe::Failed: return false;
        case Probe::Absent: break;
      }
    }
    int32_t added = 0, failedKey = 0;
    if (!present && !AddWithKeys(added, &moved, {3, 1, 2, 4}, failedKey)) return false;
  }
  // Only now the links that go: the old tag's, or the nodes not kept.
  bool whole = true;
  for (auto& [lref, old] : links) {
    if (inPlace && isKept(old)) continue;
    RecordIdle();
    if (!DeleteWithKeys(lref, &old, kDeleteOrder)) whole = false;
  }
  return whole;
}

bool TEchoLinkBase::ReadTagLinks(std::string_view tag, std::vector<std::pair<int32_t, TEchoLinkRec>>& out) {
  out.clear();
  const std::string want = TagKeyText(tag);
  ClearKey(2);
  int32_t ref = 0;
  std::string key = want;
  SearchKey(2, ref, key);
  while (IsamOK && key.compare(0, kTagKeyLen, want) == 0) {
    TEchoLinkRec r{};
    GetRecRO(ref, &r);
    if (!IsamOK) return false;
    // Tags that only share the key (case, or beyond its length) are others.
    if (r.Tag.view() == tag) out.emplace_back(ref, r);
    NextKey(2, ref, key);
  }
  return IsamOK || IsamErrorClass() == 1;
}

bool TEchoLinkBase::MoveEchoLinksNet(std::string_view tag, std::string_view oldNet, std::string_view newNet) {
  TLockScope lock(*this);
  if (!lock.Held()) return false;
  std::vector<std::pair<int32_t, TEchoLinkRec>> moving;
  if (!ReadTagLinks(tag, moving)) return false;
  for (auto& [mref, old] : moving) {
    if (old.NetName.view() != oldNet) continue;
    TEchoLinkRec moved = old;
    moved.NetName = newNet;
    if (ChangeWithKeys(mref, &old, &moved) != 0) return false;
  }
  return true;
}

int32_t TEchoLinkBase::CountEchoLinks(std::string_view tag, TEchoLinkRec& rec) {
  const std::string want = TagKeyText(tag);
  TLockScope lock(*this);
  int32_t count = 0;
  ClearKey(2);
  int32_t ref = 0;
  std::string key = want;
  SearchKey(2, ref, key);
  while (IsamOK && key.compare(0, kTagKeyLen, want) == 0) {
    GetRecRO(ref, &rec);
    ++count;
    NextKey(2, ref, key);
  }
  return count;
}

int32_t TEchoLinkBase::FindLink(TEchoLinkRec& rec) {
  TLockScope lock(*this);
  int32_t ref = 0;
  if (ProbeKey(2, KeyOf(&rec, 2), ref) != Probe::Found) return -1;
  GetRec(ref, &rec);
  return IsamOK ? ref : -1;
}

int32_t TEchoLinkBase::CountLinks() { return IsOpen ? IsamUsedRecs(FileBlock) : 0; }
