// nlrun: one run of the nodelist compiler KZNLIST, apart from its window: the
// configuration and directories, the compile of every nodelist definition's
// newest raw list into KZNLDAT.DAT and KZNLIDX with its log and statistics,
// the nodediff update, and the unattended /AUTO flow. What a window shows
// (pass states, counters, gauge, status, message boxes) goes through the
// sink; RequestCancel may be called from another thread or a signal handler.
//
// The new compiled files are built beside the installed ones and renamed over
// them at the end; a failure, a cancel or a run without any raw list leaves
// the installed nodelist as it was. The definitions' compiled-list stamps are
// written only after the install, so a run that dies before it is repeated.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "common/cfglib.h"
#include "nodelist/nlsink.h"

class TNlPass1;

constexpr const char* kCompilerTitle = "Vantorim Ravelo/Win Nodelist Compiler 3.0pr";
constexpr const char* kCompilerClass = "TCompileForm1";
// The window's own program, beside kznlist: the console runs (--diff,
// --compile) start without loading the GUI libraries, whose start-up alone
// costs more than applying a week's nodediff.
constexpr const char* kCompilerWindowProgram = "kznlistw";

// The number after a command-line switch (/AH 107, --delay 5); fallback when
// the switch or its value is missing.
int NumberAfterSwitch(const char* sw, int fallback);
// "unknown switch X" for a switch neither kznlist nor its window takes; empty
// when there is none.
std::string CompilerSwitchProblem();

class TCompileRun {
 public:
  // root: the installation root (ROOT/SYSTEM holds the configuration; the
  // logs are written in ROOT). autoMode: the /AUTO switch.
  TCompileRun(const std::string& root, TCompileSink& sink, bool autoMode);

  // Reads the configuration and writes the log header. False when the
  // configuration cannot be read: the compile is then refused, the nodediff
  // update still runs.
  bool Create();
  // Directories and settings for a run; clears the cancel request.
  void ResetCompileForm();
  // The whole compile; true when the new nodelist was installed. A raw list
  // found damaged (DamagedLists) refuses the whole run: it is named with both
  // CRCs or where it was cut, and the installed nodelist is kept.
  bool CompileNodelists();
  // Raw lists the last compile found damaged.
  int DamagedLists() const { return damagedLists_; }
  // The nodediff update with its lines in KZNLIST.LOG; its final state.
  // Cancel: the nodediff window's own request (the run's when null).
  uint8_t RunNodeDiffUpdate(const std::atomic<bool>* cancel = nullptr);
  // Diffs the last nodediff update found damaged (set aside, nothing made of them).
  int DamagedDiffs() const { return damagedDiffs_; }
  // The exit codes of an /AUTO run. A cancelled run has its own code, so that
  // whoever started it (the data processor) never takes it for a finished
  // update: it applied no nodediff or compiled nothing it was to.
  enum : int { kAutoDone = 0, kAutoFailed = 4, kAutoDamaged = 5, kAutoCancelled = 6 };
  // /AUTO: waits delaySecs (a cancel ends the wait), applies the nodediffs and
  // compiles when something changed. kAutoDone (or nothing to do),
  // kAutoFailed the compile failed, kAutoDamaged a nodediff was damaged (what
  // it should have made is not compiled; lists other diffs brought up to date
  // are) or a raw list was (nothing compiled, the installed nodelist kept),
  // kAutoCancelled the wait or the run was cancelled (logged).
  int AutoStart(int delaySecs);
  // The exit code of an /AUTO run from the nodediff update's state and
  // whether the compile it asked for succeeded (true when none was asked for);
  // a cancel requested meanwhile is logged and gives kAutoCancelled.
  int AutoExitCode(uint8_t diffState, bool compiled);
  // The countdown was cancelled (Esc, Close or Ctrl-C before the run began):
  // logged; kAutoCancelled.
  int AutoStartCancelled();
  // A run (/AUTO, --compile or --diff) ended by a cancel request: logged;
  // kAutoCancelled.
  int RunCancelled();

  void RequestCancel() { cancel_.store(true); }
  bool CancelRequested() const { return cancel_.load(); }

  void CompilerLog(const std::string& text);
  void StatusAndLog(const std::string& text);

  bool ConfigLoaded() const { return configLoaded_; }
  bool AutoMode() const { return auto_; }
  // The configuration as the run uses it (defaults when none could be read).
  const TKZConfig& Config() const { return cfg_; }
  const std::string& LogFile() const { return logFile_; }
  const std::string& OutputDir() const { return outDir_; }
  const std::string& TempDir() const { return tempDir_; }
  const TCompileCounters& Counters() const { return counters_; }

  // /AH n of the nodediff update (-1: none); /XW (2) or hidden (0).
  int32_t AdjustedHigh = -1;
  int32_t ShowWindow = 0;

 private:
  // A message box: shown through the sink; unattended runs also log it.
  void Message(const std::string& text, bool logged);
  // Says why a damaged raw list refuses the compile: log, status and box.
  void RefuseDamagedList(const std::string& raw, const TNlPass1& pass1);

  std::string root_, sysDir_, logFile_;
  TCompileSink& sink_;
  bool auto_;
  TKZConfig cfg_{};
  bool configLoaded_ = false;
  std::string rawDir_, outDir_, tempDir_;
  TCompileCounters counters_;
  int damagedDiffs_ = 0;
  int damagedLists_ = 0;
  std::atomic<bool> cancel_{false};
};
