/*
 * Counts, for each address number, how many records of each source file hold it. Scan walks the
 * flat files and the databases and passes the numbers found to Count, which fills one map keyed by
 * number. The queries read only that map, so they answer for the last Scan and find nothing before
 * the first. A source that fails goes into a separate list and does not stop the others.
 */
#include "config/core/akarefs.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/isam/filer.h"
#include "common/kzfuncs.h"
#include "common/strlib.h"
#include "config/core/cfgfile.h"
#include "databases/echorecs.h"
#include "databases/fechodb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "ftn/eventlib.h"

namespace {

// These values index both kSourceFiles and the counters of a number, so their order must match the
// file names below, and a new source also needs kSources raised.
enum : size_t { kEvents, kTicAnn, kMailNets, kFileNets, kMailEchoes, kFileEchoes, kNodes };

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

const std::array<const char*, AkaReferences::kSources> AkaReferences::kSourceFiles = {
    "KZEVTS.DAT", "KZTICANN.DAT", "KZMNET.DAT", "KZFNET.DAT", "KZMECHO.DAT", "KZFECHO.DAT", "KZNODE.DAT"};

AkaReferences::AkaReferences(std::string systemDir) : dir_(AddBackSlash(systemDir)) {}

void AkaReferences::Count(size_t source, uint16_t number) {
  if (number == 0 || number == 0xFFFF) return;  // the main address
  // A new entry is value-initialised, so its counters start at zero; an existing one keeps its
  // counts.
  auto it = counts_.try_emplace(number).first;
  ++it->second[source];
}

template <typename Rec, typename Field>
void AkaReferences::ScanFlatFile(size_t source, Field field) {
  const TRecordLoad<Rec> load = LoadRecordFile<Rec>(dir_ + kSourceFiles[source]);
  if (load.State == TRecordFileState::Unreadable) {
    unreadable_.push_back(kSourceFiles[source]);
    return;
  }
  // The cast turns a field of -1 into 65535, which Count skips like 0.
  for (const Rec& r : load.Records) Count(source, static_cast<uint16_t>(field(r)));
}

template <typename Db, typename Rec, typename Fn>
void AkaReferences::ScanDatabase(size_t source, Fn fields) {
  // Opening would make a missing database: one that is not there names nothing.
  if (!Exists(dir_ + kSourceFiles[source])) return;
  if (!IsamEngineStarted()) {
    unreadable_.push_back(kSourceFiles[source]);
    return;
  }
  Db db(dir_);
  if (!db.IsOpen) {
    unreadable_.push_back(kSourceFiles[source]);
    return;
  }
  const bool walked = db.ForEach([&](int32_t, const Rec& r) {
    // A record that names the number in two fields counts once.
    std::vector<uint16_t> numbers = fields(r);
    // unique drops only neighbouring duplicates, hence the sort. A node with 3 in both fields adds
    // one to number 3; a node with 3 and 5 adds one to each.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    for (uint16_t n : numbers) Count(source, n);
    return true;
  });
  // Counts made before a walk broke off stay in the map, so a file listed here may also show up in
  // UsesOf, with a count that can be too low.
  if (!walked) unreadable_.push_back(kSourceFiles[source]);
}

void AkaReferences::Scan() {
  // Without clearing both, a second Scan would add its counts to those of the first.
  counts_.clear();
  unreadable_.clear();
  ScanFlatFile<TEventRec>(kEvents, [](const TEventRec& r) { return r.Aka; });
  ScanFlatFile<TTicAnnounceRec>(kTicAnn, [](const TTicAnnounceRec& r) { return r.Aka; });
  ScanFlatFile<TNetworkRec>(kMailNets, [](const TNetworkRec& r) { return r.DefaultAka; });
  ScanFlatFile<TNetworkRec>(kFileNets, [](const TNetworkRec& r) { return r.DefaultAka; });
  ScanDatabase<TMailEchoBase, TMailEchoRec>(kMailEchoes,
                                            [](const TMailEchoRec& r) { return std::vector<uint16_t>{r.Aka}; });
  ScanDatabase<TFileEchoBase, TFileEchoRec>(kFileEchoes,
                                            [](const TFileEchoRec& r) { return std::vector<uint16_t>{r.Aka}; });
  ScanDatabase<TNBBase, TNodeBookRec>(
      kNodes, [](const TNodeBookRec& r) { return std::vector<uint16_t>{r.TicAka, r.PacketAka}; });
}

std::vector<AkaReferences::TUse> AkaReferences::UsesOf(uint16_t number) const {
  std::vector<TUse> out;
  auto it = counts_.find(number);
  if (it == counts_.end()) return out;
  // Going by source index gives the fixed report order, and sources with a zero count are left
  // out.
  for (size_t s = 0; s < kSources; ++s)
    if (it->second[s] > 0) out.push_back({kSourceFiles[s], it->second[s]});
  return out;
}

std::string AkaReferences::UseText(uint16_t number) const {
  std::string text;
  for (const TUse& u : UsesOf(number)) {
    if (!text.empty()) text += ", ";
    text += std::to_string(u.Count) + (u.Count == 1 ? " record in " : " records in ") + u.File;
  }
  return text;
}

// The map is sorted by number, so its last key is the highest. Count creates an entry only to
// raise a counter, so no key stands there unused.
uint16_t AkaReferences::Highest() const { return counts_.empty() ? 0 : counts_.rbegin()->first; }
