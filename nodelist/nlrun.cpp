/*
 * Carries one nodelist run from configuration to exit code, reporting to a log file and to the
 * sink. Create loads the configuration, ResetCompileForm turns it into directories, and
 * CompileNodelists relies on both; AutoStart calls neither, so its caller must have done so. A
 * compile feeds the newest raw list of each active definition through pass 1 into a writer, which
 * then builds the indexes and installs the new set. The cancel flag is shared by the countdown,
 * the nodediff update and the compile, and the damage counts they leave behind decide the code
 * that AutoExitCode gives.
 */
#include "nodelist/nlrun.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "common/cmdlib.h"
#include "common/dosextra.h"
#include "common/kzfuncs.h"
#include "common/numlib.h"
#include "common/strlib.h"
#include "databases/nlwrite.h"
#include "nodelist/nlcompile.h"
#include "nodelist/nlfiles.h"
#include "nodelist/nodediff.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

// Makes the path absolute and resolves its dot parts by text alone; if the system cannot make it
// absolute, the directory is used as it was given.
std::string FullDir(const std::string& dir) {
  std::error_code ec;
  const auto p = std::filesystem::absolute(dir, ec);
  return AddBackSlash(ec ? dir : p.lexically_normal().string());
}

// Whole seconds and milliseconds since a start.
struct TRunTimer {
  uint32_t start = plat::GetTickCount();
  void Restart() { start = plat::GetTickCount(); }
  // The unsigned 32-bit difference stays right when the tick count wraps once: a start of
  // 4294967000 and a reading of 704 give 1000 ms.
  uint32_t Millis() const { return plat::GetTickCount() - start; }
  uint32_t Secs() const { return Millis() / 1000; }
};

// Passes 2 and 3 as the writer runs them, shown and logged as the run does.
class TIndexEvents : public TNlWriterEvents {
 public:
  // The run, sink and timer are held by reference and must outlive this object. The timer is the
  // caller's own: PassStart restarts it, so what the caller reads after the indexes are built is
  // the time of pass 3 alone.
  TIndexEvents(TCompileRun& run, TCompileSink& sink, TRunTimer& pass, std::function<void(const std::string&)> box)
      : run_(run), sink_(sink), pass_(pass), box_(std::move(box)) {}
  void PassStart(int pass) override {
    // Pass 2 only needs its mark, because the caller has already restarted the timer; a start of
    // another pass is taken as the end of pass 2 and the beginning of pass 3.
    if (pass == 2) {
      sink_.PassState(2, "*");
      return;
    }
    sink_.PassState(2, "X");
    // Must be read before the restart below, which loses the time of pass 2; it is kept because
    // CompileNodelists logs it later with the statistics.
    pass2Secs = pass_.Secs();
    sink_.PassTime(2, SecsToMinSecStr(pass2Secs));
    pass_.Restart();
    sink_.Status("");
    run_.CompilerLog(" > Step 3: Create Node Address Index");
    sink_.PassState(3, "*");
  }
  void Progress(const std::string& status) override { sink_.Status(status); }
  void Gauge(double f) override { sink_.Gauge(f); }
  // A refusal is logged in either pass, but only one from pass 2 also opens a message box.
  void KeyRefused(int pass, const std::string& line) override {
    run_.StatusAndLog(line);
    if (pass == 2) box_(line);
  }
  bool CancelRequested() override {
    // Idle runs first so that a cancel request arriving while it works is seen by this same poll.
    sink_.Idle();
    return run_.CancelRequested();
  }
  uint32_t pass2Secs = 0;

 private:
  TCompileRun& run_;
  TCompileSink& sink_;
  TRunTimer& pass_;
  std::function<void(const std::string&)> box_;
};

}  // namespace

std::string CompilerSwitchProblem() {
  // A switch that is missing from this list is reported as unknown, so a new one has to be added
  // here too.
  return UnknownSwitchProblem({{"/AUTO"}, {"--COMPILE"}, {"--DIFF"}, {"--HEADLESS"}, {"/AH", 1}, {"--DELAY", 1},
                               {"/XW"}, {"/?"}, {"--HELP"}});
}

// The value is the parameter right after the switch: with the switch at index 3, index 4 is read.
// The fallback covers only a missing switch or an empty value; other text goes to StrToLongInt as
// it is.
int NumberAfterSwitch(const char* sw, int fallback) {
  uint8_t idx = 0;
  if (!FindParam(sw, 0, idx)) return fallback;
  const std::string v = CmdParamStr(idx + 1);
  if (v.empty()) return fallback;
  return StrToLongInt(v);
}

// The system directory and log path are built from root_, which works because root_ is declared
// before them in the class and so is initialised first.
TCompileRun::TCompileRun(const std::string& root, TCompileSink& sink, bool autoMode)
    : root_(AddBackSlash(root)), sysDir_(root_ + "SYSTEM/"), logFile_(root_ + "KZNLIST.LOG"), sink_(sink),
      auto_(autoMode) {}

void TCompileRun::CompilerLog(const std::string& text) {
  AppendLine(logFile_, text);
  sink_.LogLine(text);
}

void TCompileRun::StatusAndLog(const std::string& text) {
  sink_.Status(text);
  CompilerLog(text);
}

// Pass true for logged when the caller has already written the text to the log, or an unattended
// run would hold it twice. Outside /AUTO the text is shown but not logged here.
void TCompileRun::Message(const std::string& text, bool logged) {
  if (auto_ && !logged) CompilerLog(text);
  sink_.Message(text);
}

bool TCompileRun::Create() {
  std::string why;
  configLoaded_ = LoadConfig(sysDir_ + "KZCFG.STD", cfg_, &why);
  if (!configLoaded_) {
    // Drops anything a failed load may have left behind, so the nodediff update, which runs even
    // then, works from plain defaults.
    cfg_ = TKZConfig{};
    Message("Missing KZ configuration File. Start KZCONFIG" + (why.empty() ? std::string() : " (" + why + ")"),
            false);
  }
  CompilerLog("");
  CompilerLog(std::string(56, '-') + " " + LogDateTime());
  CompilerLog(kCompilerTitle);
  CompilerLog(std::string("Auto Start: ") + (auto_ ? "YES" : "NO "));
  return configLoaded_;
}

// Empty paths fall back in order: the output directory to the raw directory, the temporary one
// likewise, and the raw one to the current directory. With both paths unset all three are the
// current directory.
void TCompileRun::ResetCompileForm() {
  if (cfg_.CountryPrefix.empty()) cfg_.CountryPrefix = "1-";
  rawDir_ = cfg_.NodeListPath.str();
  outDir_ = rawDir_.empty() ? std::string() : FullDir(rawDir_);
  tempDir_ = cfg_.WorkPath.empty() ? std::string() : FullDir(cfg_.WorkPath.str());
  if (rawDir_.empty()) rawDir_ = FullDir(".");
  if (outDir_.empty()) outDir_ = rawDir_;
  if (tempDir_.empty()) tempDir_ = rawDir_;
  rawDir_ = AddBackSlash(rawDir_);
  outDir_ = AddBackSlash(outDir_);
  tempDir_ = AddBackSlash(tempDir_);
  // A cancel requested before this point is forgotten, so this must run before the countdown or
  // compile begins, not during it.
  cancel_.store(false);
  for (int p = 1; p <= 3; ++p) sink_.PassState(p, "--");
  for (int p = 1; p <= 3; ++p) sink_.PassTime(p, "--");
  sink_.CurrentList("");
  counters_ = TCompileCounters{};
  sink_.Counters(counters_);
  sink_.Status("");
  sink_.OutputLocation(outDir_);
  sink_.Gauge(0);
}

bool TCompileRun::CompileNodelists() {
  // Cleared before the first early return, so that AutoExitCode cannot take the damage of a
  // previous compile for this one's.
  damagedLists_ = 0;
  if (!configLoaded_) {
    Message("Missing KZ configuration File. Start KZCONFIG", false);
    return false;
  }
  CompilerLog("");
  CompilerLog(" # Starting KZ Nodelist Compiler");
  CompilerLog(" + Output Path: " + outDir_);
  CompilerLog(" + Temporary Path: " + tempDir_);
  // Both directories must exist before the writer begins, since it builds its files in the output
  // directory.
  for (const std::string* d : {&outDir_, &tempDir_}) {
    if (const uint32_t err = ForceDirs(DelBackSlash(*d))) {
      const std::string msg = "! I/O ERROR (" + std::to_string(err) + ") creating (" + *d + ")";
      StatusAndLog(msg);
      Message(msg, true);
      return false;
    }
  }
  // The new files are built beside the installed set and renamed over it.
  TNodelistWriter writer(outDir_);
  if (!writer.Begin()) {
    StatusAndLog(writer.Error());
    Message(writer.Error(), true);
    return false;
  }
  counters_ = TCompileCounters{};
  TPass1Options opt;
  opt.ExcludeZones = cfg_.ExcludeZones.str();
  opt.IntlDial = cfg_.IntlPrefix.str();
  opt.CountryCode = cfg_.CountryPrefix.str();
  if (!opt.ExcludeZones.empty()) CompilerLog(" + Exclude Zones: " + opt.ExcludeZones);

  TRunTimer total, pass;
  sink_.Gauge(0);
  CompilerLog(" > Step 1: Read/Process Raw Nodelist Files");
  sink_.PassState(1, "*");
  TNlPass1 pass1(writer, sink_, cancel_, [this](const std::string& t) { CompilerLog(t); }, opt);

  const std::string defsPath = sysDir_ + kNlDefFileName;
  plat::File defs;
  if (defs.Open(defsPath, plat::kAccessReadWrite, plat::kShareReadWrite) != 0) {
    Message("KZNETNL.DAT NOT FOUND. PLEASE RUN KZSETUP", false);
    writer.Abort();
    return false;
  }
  int processed = 0;
  // The stamps of the lists compiled, written once the new set is installed:
  // a run that dies before leaves the stamps old, so the next /AUTO compiles.
  std::vector<std::pair<uint64_t, uint32_t>> stamps;
  const auto log = [this](const std::string& t) { CompilerLog(t); };
  // The offset moves on by one record even when the body skips a definition, and it is also the
  // key by which the stamps find their records after the install.
  for (uint64_t at = 0; !cancel_.load() && pass1.WriterOk(); at += sizeof(TNlDefRec)) {
    TNlDefRec def{};
    size_t got = 0;
    if (const uint32_t err = defs.ReadAt(at, &def, sizeof def, &got)) {
      StatusAndLog("! I/O ERROR (" + std::to_string(err) + ") reading " + defsPath);
      break;
    }
    // A short read is the end of the file; an incomplete record at the end is ignored.
    if (got != sizeof def) break;
    if (def.NotInUse != 0 || def.NodelistName.empty()) continue;
    const std::string rawDir = AddBackSlash(def.Dir.str());
    const int32_t day = NewestCheckedNodelistDay(rawDir, def.NodelistName.str(), cfg_.NodeDiffCrcCheck != 0, log);
    // Skipped before processed is counted, so a run in which no definition has a usable list ends
    // with the "No nodelist found" message below.
    if (day < 0) continue;
    const std::string raw = DayFileName(rawDir, def.NodelistName.str(), day);
    ++processed;
    const std::string what = "Processing Network: " + def.NetName.str() + "  Raw List: " + raw;
    CompilerLog(" > " + what);
    sink_.Status(what);
    sink_.CurrentList(raw);
    if (pass1.ReadRawNodelist(raw) < 0) {
      CompilerLog(" ! Error: Raw List Not Found: " + raw);
      Message(raw + " NOT FOUND. PLEASE RUN KZSETUP", false);
      continue;
    }
    if (pass1.Damage() != TNlPass1::TDamage::None) {
      // What was compiled of a damaged list is incomplete: nothing of the run
      // is installed, so lookups keep the list they had.
      ++damagedLists_;
      RefuseDamagedList(raw, pass1);
      defs.Close();
      writer.Abort();
      return false;
    }
    stamps.emplace_back(at, RawListStamp(raw));
  }
  defs.Close();
  sink_.Status("");
  counters_ = pass1.Counters();
  if (!pass1.WriterOk()) {
    writer.Abort();
    return false;
  }
  // Tested before the count of processed lists, so a run cancelled before its first list is
  // reported as cancelled and not as having found none.
  if (cancel_.load()) {
    StatusAndLog(" ! Compile cancelled, the installed nodelist is kept");
    writer.Abort();
    return false;
  }
  if (processed == 0) {
    Message("No nodelist found for networks. Check Nodelist Definition Locations", false);
    writer.Abort();
    return false;
  }
  sink_.Counters(counters_);
  sink_.PassState(1, "X");
  const uint32_t secs1 = pass.Secs();
  sink_.PassTime(1, SecsToMinSecStr(secs1));

  CompilerLog(" > Step 2: Create Sysop and Node Index files");
  // Restarted here for pass 2; the events object restarts the same timer when pass 3 begins.
  pass.Restart();
  TIndexEvents events(*this, sink_, pass, [this](const std::string& t) { Message(t, true); });
  if (!writer.BuildIndexes(&events)) {
    if (writer.Cancelled()) {
      StatusAndLog(" ! Compile cancelled, the installed nodelist is kept");
    } else {
      StatusAndLog(writer.Error());
      Message(writer.Error(), true);
    }
    return false;
  }
  const uint32_t secs2 = events.pass2Secs;
  sink_.PassState(3, "X");
  const uint32_t secs3 = pass.Secs();
  sink_.PassTime(3, SecsToMinSecStr(secs3));
  sink_.Status("Closing files.......");
  CompilerLog(" + Complete, Closing Files");

  const uint32_t totalMs = total.Millis();
  const uint32_t totalSecs = totalMs / 1000;
  // Runs of a second or more divide by whole seconds: 30000 nodes in 12500 ms give 30000 / 12 =
  // 2500. Shorter runs use milliseconds: 400 nodes in 250 ms give 1600. The 64-bit product avoids
  // overflow, and the minimum of 1 avoids a division by zero.
  const uint32_t perSec = totalSecs > 0 ? counters_.TotalNodes / totalSecs
                                        : static_cast<uint32_t>(uint64_t{counters_.TotalNodes} * 1000 /
                                                                std::max<uint32_t>(totalMs, 1));
  CompilerLog(" + Compilation Statistics");
  CompilerLog(" - Total Nodes          : " + std::to_string(counters_.TotalNodes));
  CompilerLog(" - Total Compiled       : " + std::to_string(counters_.Compiled));
  CompilerLog(" - Total Points         : " + std::to_string(counters_.Points));
  CompilerLog(" - Total Nodes Down     : " + std::to_string(counters_.Down));
  CompilerLog(" - Total Nodes on Hold  : " + std::to_string(counters_.Hold));
  CompilerLog(" - Total Private Nodes  : " + std::to_string(counters_.Private));
  CompilerLog(" - Pass 1 Duration      : " + SecsToMinSecStr(secs1));
  CompilerLog(" - Pass 2 Duration      : " + SecsToMinSecStr(secs2));
  CompilerLog(" - Pass 3 Duration      : " + SecsToMinSecStr(secs3));
  CompilerLog(" - Total Time Elapsed   : " + SecsToMinSecStr(totalSecs));
  CompilerLog(" - Nodes per Second     : " + std::to_string(perSec));

  CompilerLog(" + Copying Newly Compiled KZ Nodelist files to KZ Nodelist Directory");
  sink_.Status("Compilation Complete. Copying files.....");
  if (!writer.Install()) {
    StatusAndLog(writer.Error());
    Message(writer.Error(), true);
    return false;
  }
  // Each definition's stamp is written into the record as it is now (another
  // program may have changed the file meanwhile), only its stamp replaced.
  if (defs.Open(defsPath, plat::kAccessReadWrite, plat::kShareReadWrite) != 0) {
    StatusAndLog("! I/O ERROR opening " + defsPath + ": compiled-list stamps not written");
  } else {
    for (const auto& [at, stamp] : stamps) {
      TNlDefRec def{};
      size_t got = 0;
      uint32_t err = defs.ReadAt(at, &def, sizeof def, &got);
      // A short read without an error is given a nonzero code, so a partly filled record is not
      // written back.
      if (err == 0 && got != sizeof def) err = 38;
      if (err == 0) {
        def.CompiledStamp = stamp;
        err = defs.WriteAt(at, &def, sizeof def);
      }
      // A stamp that cannot be written is only logged: the new set is already installed, so the
      // remaining stamps are still tried and the compile counts as a success.
      if (err != 0) StatusAndLog("! I/O ERROR (" + std::to_string(err) + ") writing " + defsPath);
    }
    defs.Close();
  }
  CompilerLog(" + Done");
  sink_.Status("Successful Compile Completed.");
  return true;
}

// The first line goes to the status, all of them go to the log, and the box gets them joined by
// carriage returns. The None case returns before anything is reported, so front() below has a line
// to read.
void TCompileRun::RefuseDamagedList(const std::string& raw, const TNlPass1& pass1) {
  std::vector<std::string> lines;
  switch (pass1.Damage()) {
    case TNlPass1::TDamage::Crc:
      lines = {"CRC ERROR IN RAW LIST " + raw, CrcPairText(pass1.Crc())};
      break;
    case TNlPass1::TDamage::Empty:
      lines = {"RAW LIST EMPTY: " + raw + " holds no line"};
      break;
    case TNlPass1::TDamage::Cut:
      lines = {"RAW LIST CUT SHORT: " + raw + " ends inside its line " + std::to_string(pass1.LineCount()) +
               " (no line end)"};
      break;
    case TNlPass1::TDamage::None: return;
  }
  lines.push_back("Nothing compiled: the installed nodelist is kept");
  std::string box;
  for (const std::string& l : lines) {
    CompilerLog(" ! " + l);
    box += (box.empty() ? "" : "\r") + l;
  }
  sink_.Status(lines.front());
  Message(box, true);
}

uint8_t TCompileRun::RunNodeDiffUpdate(const std::atomic<bool>* cancel) {
  // The flag is passed on as an atomic, not as a copied value, so the one chosen here must stay
  // alive until the update returns.
  TNodeDiffUpdate diff(cfg_, sysDir_, logFile_, sink_, cancel ? *cancel : cancel_);
  diff.AdjustedHigh = AdjustedHigh;
  diff.ShowWindow = ShowWindow;
  const uint8_t state = diff.NodeDiffCheckAll();
  // Kept after the local update object is gone, because AutoExitCode needs the count.
  damagedDiffs_ = diff.Damaged();
  return state;
}

int TCompileRun::AutoStart(int delaySecs) {
  sink_.AutoNotice("*** AUTO START IN 10 Seconds ***");
  // A negative delay counts as zero. The steady clock keeps the wait right when the system time is
  // changed, and the 50 ms sleeps let a cancel end it quickly.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(delaySecs, 0));
  while (std::chrono::steady_clock::now() < until && !cancel_.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sink_.AutoNotice("");
  if (cancel_.load()) return AutoStartCancelled();
  const uint8_t state = RunNodeDiffUpdate();
  // What was brought up to date is compiled even when another diff was
  // damaged; the damage still makes the run a failure.
  const bool compiled = state != kDiffUpdated || CompileNodelists();
  return AutoExitCode(state, compiled);
}

int TCompileRun::AutoStartCancelled() {
  CompilerLog(" ! Auto Start Cancelled: no nodediff applied, nothing compiled");
  return kAutoCancelled;
}

int TCompileRun::RunCancelled() {
  CompilerLog(" ! Run Cancelled: the update did not finish; the installed nodelist is kept");
  return kAutoCancelled;
}

// The order sets the priority: a cancel outranks everything, then a failed compile, then damaged
// diffs. With an updated state and compiled false, one damaged list gives 5 and none gives 4; with
// compiled true, one damaged diff still gives 5.
int TCompileRun::AutoExitCode(uint8_t diffState, bool compiled) {
  if (cancel_.load()) return RunCancelled();
  if (diffState == kDiffUpdated && !compiled) return damagedLists_ > 0 ? kAutoDamaged : kAutoFailed;
  return damagedDiffs_ > 0 ? kAutoDamaged : kAutoDone;
}
