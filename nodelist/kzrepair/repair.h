// repair: rebuilds the suite's record databases (node book, master echo lists,
// mail and file echoes and their links) from the live records of their data
// files into a temporary database, every key built by the database's own
// class, dropping links whose echo or node is gone or whose node lacks the
// echo's security, adding missing networks, and then puts the new files in
// place of the old ones so that a failure or a killed run never leaves a
// database half replaced. The command-line program and the later window both
// drive this class.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/isam/filer.h"
#include "common/kzfuncs.h"
#include "databases/echorecs.h"

// Colours of the window's console (BGR as the window takes them).
constexpr uint32_t kRepairYellow = 0x00FFFF;
constexpr uint32_t kRepairRed = 0x0000FF;

// Text of a DOS or run-time error code; "" for a code not in the table.
std::string DosErrorText(int32_t code);

// Appends rec to the network file (559-byte records) unless a record with the
// same name (case-sensitive) is there; nothing for an empty name. A file it
// makes is mode 0600 (records hold uplink passwords). False when the file
// could not be read or written.
bool AddNetworkToFile(const std::string& fileName, const TNetworkRec& rec);

// The live (active) echo whose stored tag equals tag upper-cased.
bool FindMailEchoByTag(const std::string& sysDir, const std::string& tag, TMailEchoRec& rec);
bool FindFileEchoByTag(const std::string& sysDir, const std::string& tag, TFileEchoRec& rec);

class TRepair {
 public:
  // A shown line: its colour and its text (as logged, class character first).
  using TSink = std::function<void(uint32_t colour, const std::string& text)>;

  // sysDir: the system directory with its trailing separator. Lines go to
  // the program log (WriteLogLine) and to sink.
  TRepair(std::string sysDir, TSink sink);

  bool Verbose = false;
  // Set by the window's Cancel: the rebuild under way reads on but does not
  // replace its database; the caller starts no further rebuild.
  bool CancelRequest = false;
  // Test hook: asked after each step of ReplaceDatabase (1..7); true stops
  // there as if the program had been killed.
  std::function<bool(int step)> StopAfterStep;
  // Damaged records met so far: dropped (unreadable status word, a text
  // without its end) or mended (a text cut at its first NUL); each was named.
  int64_t DamagedRecords = 0;
  // The rebuild under way: Position blocks of Count read (a window shows it
  // and lets its events run here).
  std::function<void(int64_t Position, int64_t Count)> Progress;
  // A database still open (the window's "Database Repair Error" box).
  std::function<void(const std::string& text)> OpenErrorBox;

  // Each true when the database was rebuilt and replaced, or is not in use
  // yet (its data file was never made). False when it could not be: its old
  // files are kept (another database's file, a database in use, links whose
  // echoes or nodes cannot be read ...).
  bool RebuildNodeBook();
  bool RebuildMasterList(uint8_t kind);
  bool RebuildMailEchoes();
  bool RebuildFileEchoes();
  bool RebuildEchoLinks(uint8_t kind);

  // Puts the database whose files are tempBase.DAT/.IX/.DIA in place of
  // oldName's (a .DAT name). Refused while any program has the database open;
  // a failed step puts the old files back.
  bool ReplaceDatabase(const std::string& oldName, const std::string& tempBase, const std::string& displayName);
  // Finishes or undoes a replacement a killed run left (its journal in the
  // system directory); true when there was none or it was settled.
  bool RecoverInterruptedReplaces();
  // Finishes the echo changes (new tag, network or security, links following)
  // that a killed configuration program left; the link rebuild keeps their
  // echoes' links until then. A marker that cannot be read is said with what
  // to do, or, with SetAsideUnreadable (every database was rebuilt), set
  // aside and counted as damage mended. True when none is left.
  bool FinishEchoChanges(bool SetAsideUnreadable = false);

  void RepairLine(uint32_t colour, const std::string& text);
  void RepairNote(const std::string& text) { RepairLine(kRepairYellow, text); }
  void RepairAlert(const std::string& text) { RepairLine(kRepairRed, text); }
  void RepairDbError(const std::string& text);
  void RepairIoError(int32_t code, const std::string& text);
  void RepairOpenError(const std::string& name);
  // Deletes the log (a missing one is no error), says so, and starts the new
  // log with the program's title and the system directory. False when it
  // could not be deleted.
  bool DeleteLog(const std::string& logFile, const std::string& title);

  const std::string& SysDir() const { return sys_; }

 private:
  template <typename Spec>
  bool Rebuild(Spec& spec);
  bool CheckShape(const std::string& oldName, int fd, const std::string& display, uint16_t recLen, int32_t numKeys,
                  const TIsamKeyDescs& keys);
  void ErrorLine(const std::string& text);
  bool Settle(const std::string& journal);

  std::string sys_;
  TSink sink_;
};
