// secsetup: what "Define Security Values and Flags" (TDefineSecurityForm)
// decides, without Qt.
//
// KZDSECV.DAT names the security levels (label, level 0..65535; written sorted
// by level and label, only rows that have a label); KZDSECF.DAT names the 32
// flags (always 32 records). Both files live in the system directory and are
// written whole through the locked rewrite of cfgfile.h, on OK only, except
// that a level renumbered by Edit is re-applied at once and KZDSECV.DAT
// written at once with it (a Cancel afterwards does not undo that).
//
// Re-applying a level moves every network (KZMNET.DAT, KZFNET.DAT: changed in
// place under their file lock), node (areafix and filefix level) and echo
// (mail and file) that held the old level to the new one, in five steps that
// report to a progress interface.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/core/cfgfile.h"
#include "databases/seclib.h"

struct TSecValueRow {
  std::string Label;
  std::string Level;  // as typed: digits, read as a number where used
};

struct TSecFlagRow {
  std::string Label;    // at most 20 characters
  std::string Comment;  // at most 50
};

// What the re-application reports: the step's text, then the bar's position
// when the step is done; Idle is called between records (the caller paces it).
class TReapplyProgress {
 public:
  virtual ~TReapplyProgress() = default;
  virtual void Info(const std::string& text) = 0;
  virtual void Position(int percent) = 0;
  virtual void Idle() {}
};

// The five steps, in order, with their texts and bar positions.
struct TReapplyStep {
  const char* Info;
  int Position;
};
extern const std::array<TReapplyStep, 5> kReapplySteps;

// Moves level oldLevel to newLevel in the network files, the node book and both
// echo databases of systemDir (with its closing "/"). A network file that does
// not exist is passed over; every failure is described in the answer (the
// other steps still run).
std::vector<std::string> SecurityReapply(const std::string& systemDir, uint16_t oldLevel, uint16_t newLevel,
                                         TReapplyProgress& progress);

// Sets the level oldLevel to newLevel in every 559-byte record of one network
// file, in place, under the file's lock. True when done (also when the file
// does not exist); false with why.
bool ReplaceNetworkLevel(const std::string& fileName, uint16_t oldLevel, uint16_t newLevel, std::string& why);

class SecuritySetupModel {
 public:
  static constexpr size_t kLabelLength = 20;
  static constexpr size_t kCommentLength = 50;

  explicit SecuritySetupModel(std::string systemDir);

  // Reads both files: one value row per KZDSECV.DAT record (at least one row),
  // the 32 flag rows from KZDSECF.DAT (missing records: empty rows).
  struct TLoadReport {
    TRecordLoadInfo Values, Flags;
  };
  TLoadReport Load();

  std::vector<TSecValueRow> Values;
  std::array<TSecFlagRow, kSecFlagCount> Flags;
  int Selected = 0;  // the value row selected

  // A level text as a number: digits 0..65535, else fallback.
  static uint16_t LevelOf(const std::string& text, uint16_t fallback);
  // What the value editor takes: empty, or digits making 0..65535.
  static bool LevelTextValid(const std::string& text);

  // "&New": when a row has no label, that first row is selected and the answer
  // is false (nothing to edit). Otherwise a row is appended and selected, and
  // the answer is true: the caller edits it, then StoreRow or CancelNew.
  bool New();
  // Cancel of a new row's editor: the appended row goes, the row selected
  // before is selected again.
  void CancelNew();

  // What storing a row's new level means: the old and new numbers (the old
  // text read as a number, 0 when not; the new one the old when not), whether
  // a labelled row's level changes (a row without a label names no level, so
  // filling it renumbers nothing), and the label of another row already at the new level (a
  // renumbering onto it merges the two groups).
  struct TEditPlan {
    uint16_t OldLevel = 0, NewLevel = 0;
    bool LevelChanged = false;
    std::string SharedWith;
  };
  TEditPlan PlanEdit(int row, const std::string& levelText) const;
  void StoreRow(int row, const std::string& label, const std::string& level);

  // "&Delete": the rows below move up, the last row is emptied.
  void Delete(int row);
  // "&Sort": the labelled rows by level (five digits) and label, then the rows
  // whose label is empty, in their order.
  void Sort();

  // KZDSECV.DAT: sorted, one record per labelled row.
  TRecordSaveResult SaveValues();
  // KZDSECF.DAT: 32 records.
  TRecordSaveResult SaveFlags();

  const std::string& SystemDir() const { return dir_; }
  std::string ValuesPath() const { return dir_ + kSecValueFile; }
  std::string FlagsPath() const { return dir_ + kSecFlagFile; }

 private:
  std::string dir_;
  int beforeNew_ = -1;
  bool appended_ = false;
};
