// nodediff: bringing each nodelist definition's raw nodelist up to date with
// the weekly FTS-0005 nodediffs. For every definition the newest raw list is
// found (a newer archived list is unpacked first), then the diff of the next
// week (plain, or archived and unpacked by its signature) is applied line
// command by line command into the new list, whose CRC-16 can be checked; this
// repeats week by week. Old lists and applied diffs are deleted, and the new
// list archived, as the definition says.
//
// Archives come from outside: they are unpacked into a private directory and
// only regular files with plain names move into the raw directory. A new list
// is written under a work name beside the old one and takes its own name only
// when it is whole and its CRC-16 matches its first line; the list a diff
// makes is always checked. A damaged diff (a CRC mismatch, or a command whose
// count runs past the end of the diff or the old list) leaves the old list the
// current one and is set aside (with its archive) under a name no discovery
// takes; a cancel or a failure removes the work file. With the configuration's
// CRC check on, raw lists received whole are checked too and a damaged one is
// set aside. The compiled-list stamp is left to the compiler.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "common/archlib.h"
#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "databases/kzinit.h"  // kNlDefFileName
#include "nodelist/nlsink.h"

enum : uint8_t { kDiffUpdated = 0, kDiffNothing = 1, kDiffCrcError = 2 };

class TNodeDiffUpdate {
 public:
  // logFile: the log the lines go to (KZNLIST.LOG inside the compiler; empty:
  // ROOT/KZNDIFF.LOG); sysDir holds KZNLDEF.DAT.
  TNodeDiffUpdate(const TKZConfig& cfg, const std::string& sysDir, const std::string& logFile,
                  TCompileSink& sink, const std::atomic<bool>& cancel);

  // The run over every definition; the final state (kDiffUpdated when any
  // definition updated or found a newer raw list, else kDiffCrcError when a
  // diff was damaged). Damaged() tells of damage beside an update.
  uint8_t NodeDiffCheckAll();
  // The work for one definition (its stamp may change).
  void ApplyNodeDiffs(TNlDefRec& def);
  void DiffLog(const std::string& text);

  // /AH n: the first diff looked for is day n (-1: the next week's).
  int32_t AdjustedHigh = -1;
  // Window mode of the archiver runs (2 with /XW; no effect here).
  int32_t ShowWindow = 0;

  // Unpacks archive into outDir by its signature: 0, -1 no archiver matches,
  // -2 an archiver marked built-in, else the run's error (a non-zero exit is one).
  int32_t DecompressFile(const std::string& archive, const std::string& spec, TArchiverRec& archiver,
                         const std::string& outDir);
  // Archives rawFile as archiveBase with the extension's first character
  // replaced by the tag's.
  void CompressNodelist(const std::string& archiveBase, const std::string& rawFile, const std::string& tag);

  uint8_t State() const { return state_; }
  // Diffs found damaged in the run (each kept aside, nothing made of it).
  int Damaged() const { return damaged_; }

 private:
  enum class Apply { Done, Failed, Cancelled, CrcError };
  // Applies one diff into the new list (a work file renamed at the end);
  // current is the newest raw list, which stays when the diff is damaged.
  Apply ApplyOneDiff(const std::string& diff, const std::string& rawDir, const std::string& current, TNlDefRec& def,
                     std::string& newList);
  void StampTest(TNlDefRec& def, const std::string& current);

  TKZConfig cfg_;
  std::string sysDir_, logFile_;
  TCompileSink& sink_;
  const std::atomic<bool>& cancel_;
  bool checkCrc_;
  uint8_t state_ = kDiffNothing;
  bool updated_ = false;  // a diff applied, or a raw list newer than the compiled one
  int damaged_ = 0;
};

// Day of the year (1-based) of the first Friday of year.
int32_t FirstFridayOfYear(int year);
