/*
 * Rebuilds a database by creating an empty one in a work directory and adding the old records to
 * it one by one, with keys computed afresh. The job object reads the old file, keeps the messages
 * and finally swaps the files, while the database's own class builds the keys. The swap comes
 * last, after the copy, the unlock and the close have all succeeded. The engine reports through
 * the shared IsamOK and IsamError, which must be read before the next engine call replaces them.
 */
#include "databases/dbrebuild.h"

#include <filesystem>
#include <memory>
#include <vector>

#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "common/strlib.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/masterdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"

namespace {

std::string EngineText(int32_t err) { return std::to_string(err) + " " + IsamErrorText(err); }

// The new database, made by its class in the work directory, and the order
// in which a record's keys go into it.
struct NewDb {
  std::unique_ptr<TFileBlock> db;
  std::vector<int32_t> keyOrder;
};

// The node book and echo classes take only the directory; the master and link classes each serve
// two kinds and so need the full file name.
NewDb MakeNew(TDbKind kind, const std::string& work) {
  switch (kind) {
    case TDbKind::NodeBook: return {std::make_unique<TNBBase>(work), {1, 2}};
    case TDbKind::MasterMail:
    case TDbKind::MasterFile:
      return {std::make_unique<TMasterEchoBase>(work + DbKindFileName(kind)), {2, 1, 3}};
    case TDbKind::MailEchoes: return {std::make_unique<TMailEchoBase>(work), {1, 2, 3, 4, 5}};
    case TDbKind::FileEchoes: return {std::make_unique<TFileEchoBase>(work), {1, 2, 3, 4, 5}};
    case TDbKind::MailLinks:
    case TDbKind::FileLinks:
      return {std::make_unique<TEchoLinkBase>(work + DbKindFileName(kind)), {2, 1, 3, 4}};
  }
  return {};
}

// Shortens a key to the engine's maximum length. The shortened text is also what gets remembered
// for removal, so adding and deleting use the same key.
std::string Cut80(std::string key) {
  if (key.size() > kIsamMaxKeyLen) key.resize(kIsamMaxKeyLen);
  return key;
}

}  // namespace

const char* DbKindFileName(TDbKind kind) {
  switch (kind) {
    case TDbKind::NodeBook: return "KZNODE.DAT";
    case TDbKind::MasterMail: return "KZMNETDB.DAT";
    case TDbKind::MasterFile: return "KZFNETDB.DAT";
    case TDbKind::MailEchoes: return "KZMECHO.DAT";
    case TDbKind::FileEchoes: return "KZFECHO.DAT";
    case TDbKind::MailLinks: return "KZMLINK.DAT";
    case TDbKind::FileLinks: return "KZFLINK.DAT";
  }
  return "";
}

bool DbKindFromName(const std::string& name, bool file, TDbKind& kind) {
  // Case does not matter in the name, and file has no effect on "nodes".
  const std::string n = StrLoCase(name);
  if (n == "nodes") kind = TDbKind::NodeBook;
  else if (n == "master") kind = file ? TDbKind::MasterFile : TDbKind::MasterMail;
  else if (n == "echoes") kind = file ? TDbKind::FileEchoes : TDbKind::MailEchoes;
  else if (n == "links") kind = file ? TDbKind::FileLinks : TDbKind::MailLinks;
  else return false;
  return true;
}

bool RebuildSuiteDatabase(TDbKind kind, const std::string& sysDir, const TDbRebuildOptions& options,
                          TIsamRebuildResult& result) {
  TIsamRebuildJob job(result, options.log);
  const std::string oldName = sysDir + DbKindFileName(kind);
  if (!job.Begin(oldName)) return false;
  NewDb fresh = MakeNew(kind, job.WorkDir());
  TFileBlock& db = *fresh.db;
  if (!db.IsOpen) return job.Fail("cannot make the new database in " + job.WorkDir() + ": " + EngineText(IsamError));
  const int32_t recLen = db.RecordLength;
  // Records are copied as raw bytes, so a different length would mean that the class reads its
  // fields at the wrong offsets.
  if (job.HeaderRecordLength() != recLen)
    return job.Fail(oldName + " states records of " + std::to_string(job.HeaderRecordLength()) +
                    " bytes; this database's are " + std::to_string(recLen) + ": not rebuilt");
  if (options.log) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(job.OldPaths().dat, ec);
    // The size is divided by the record length, so the count covers every block in the file,
    // deleted records included.
    const int64_t blocks = ec ? 0 : static_cast<int64_t>(size) / recLen;
    options.log("OLD UsedRecs      : " + std::to_string(blocks) + " (includes Status Record)");
  }
  db.Lock();
  if (!IsamOK) return job.Fail("cannot lock the new database: " + EngineText(IsamError));
  std::string key;
  // Returns false with why filled in when a record is not added. fatal separates a failure of the
  // engine from a problem of this one record.
  bool copied = job.CopyRecords(recLen, [&](const uint8_t* rec, int32_t, std::string& why, bool& fatal) {
    if (options.keep && !options.keep(rec, why)) return false;
    int32_t ref = 0;
    db.AddRec(ref, rec);
    if (!IsamOK) {
      why = "cannot be added: " + EngineText(IsamError);
      fatal = true;
      return false;
    }
    // Keys stored so far for this record, kept so that they can be taken out again if a later key
    // fails.
    std::vector<std::pair<int32_t, std::string>> added;
    for (int32_t k : fresh.keyOrder) {
      db.BuildKey(rec, k, key);
      key = Cut80(key);
      // An empty key means that the record has no entry in this index, which is not an error.
      if (key.empty()) continue;
      db.AddKey(k, ref, key);
      if (IsamOK) {
        added.emplace_back(k, key);
        continue;
      }
      // Saved first, because the DeleteKey and DeleteRec calls below set IsamError again.
      const int32_t err = IsamError;
      why = err == 10230 ? "its key " + std::to_string(k) + " is held by another record"
                         : "its key " + std::to_string(k) + " cannot be added: " + EngineText(err);
      // These two codes cost only this record; any other code is fatal for the run.
      fatal = err != 10230 && err != 10125;
      // Undoes the partial record. If key 3 of a link record is refused, keys 2 and 1 are removed
      // and then the record itself. A failed removal is fatal, since the new database could then
      // hold a key or record that does not belong in it.
      for (const auto& [j, kj] : added) {
        db.DeleteKey(j, ref, kj);
        if (!IsamOK) fatal = true;
      }
      db.DeleteRec(ref);
      if (!IsamOK) fatal = true;
      return false;
    }
    // Called only once the record and all its keys are in, so records that were undone are not
    // reported.
    if (options.added) options.added(rec);
    return true;
  });
  if (copied && options.log) {
    options.log("NEW UsedRecs      : " + std::to_string(IsamUsedRecs(db.FileBlock)));
    // The counts are read while the new database is still open; indexes are numbered from 1.
    const int n = IsamNumberOfKeys(db.FileBlock);
    for (int j = 1; j <= n; ++j)
      options.log("NEW UsedKey # (" + std::to_string(j) + ") : " + std::to_string(db.UsedKeys(j)));
  }
  // Unlock and Destroy also run after a failed copy, so the new database is closed on that path
  // too. The unlock result is saved because Destroy overwrites it.
  db.Unlock();
  const bool unlocked = IsamOK;
  const int32_t unlockErr = IsamError;
  db.Destroy();
  if (!IsamOK) return job.Fail("cannot close the new database: " + EngineText(IsamError));
  if (!unlocked) return job.Fail("cannot write the new database: " + EngineText(unlockErr));
  if (!copied) return job.Fail("rebuild abandoned; the old files are unchanged");
  TIsamPaths freshPaths;
  IsamSplitFileBlockName(job.WorkDir() + DbKindFileName(kind), freshPaths);
  // Reached only with a complete, closed database; every earlier failure returns before the old
  // files are replaced.
  return job.Replace(freshPaths, true);
}
