// kztic: the console TIC processor, run with the installation's root as the
// current directory. TICS handles the TIC inbound (and the hatch directory),
// POST posts the delayed file announcements, NOTIFY sends the file echo
// notification reports and SHOW lists the file echoes. The log is KZTIC.LOG in
// ROOT; the help text is KZTIC.TXT in ROOT, else the copy shipped with the program.
#pragma once
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "common/cfglib.h"
#include "engine/tic/qoticlib.h"

// Exit codes: the command line, the configuration, the host and the database
// engine each have their own; a TIC run that rejects TICs is still done. A run
// that left TICs for a later one ends with its own: its journal folder, its
// hatch folder or the name book was refused, or a TIC was kept with work still
// to do (its journal could not be begun, or a downlink's TIC could not be
// named, written or queued; the log says which, with the error).
enum : int {
  kTicExitDone = 0,
  kTicExitNoConfig = 1,
  kTicExitNoHost = 2,
  kTicExitDatabase = 3,
  kTicExitCommandLine = 4,
  kTicExitWorkLeft = 5,
};

struct TKzTicOptions {
  std::string Command;   // first argument, upper-cased
  std::string Argument;  // the words after it up to the first switch, upper-cased
  bool Quiet = false;    // /Q: log lines stay off the console
  bool ShowLinks = false;  // /L: SHOW lists the linked nodes
  int32_t ConfNum = -1;  // /CN n; -1 when absent or no number
  std::string Problem;   // kUsageUnknownSwitch: the switch refused
};

// The usage kinds: no command, an unknown command, /CN with another command,
// a switch kztic does not take.
enum : int { kUsageNone = -1, kUsageHelp = 0, kUsageBadCommand = 1, kUsageConfOption = 2, kUsageUnknownSwitch = 3 };

// Reads the command line recorded by CmdLineInit into Opt; the usage kind to
// show, kUsageNone when the line is whole.
int ParseCommandLine(TKzTicOptions& opt);

// Called after every 23rd line of help text (its number counted as the pager
// counts); true when it waited for Enter (which ended the console line).
using TPagerWait = std::function<bool(int line)>;

// The error line of Kind (none for kUsageHelp; Problem names the unknown
// switch), then the help file HelpPath on Out, paged through Wait. False when
// the help file could not be opened ("! Missing help file: " + its name was
// written).
bool ShowUsage(int kind, const std::string& helpPath, std::ostream& out, const TPagerWait& wait,
               const std::string& problem = {});

// KZTIC.TXT in ROOT, else the one shipped with the program.
std::string TicHelpFile();
std::string TicLogFile();

// Appends "hh:mm:ss line" (leading blanks removed; an empty line as it is) to
// KZTIC.LOG; a line that cannot be written is lost.
void WriteTicLog(const std::string& line);

// Unpacks FileName with the archiver its signature names, run with OutPath as
// the child's working directory; -1 when no archiver matches, else the run's
// result (0 success).
int32_t RunDecompress(TBasicProcessClass& log, const std::string& fileName, const std::string& fileSpec,
                      const std::string& outPath);

class TmyTicProcessor : public TQOTicProcessor {
 public:
  TmyTicProcessor(uint16_t task, const TKZConfig& cfg, bool quiet, std::ostream& console);
  bool CanContinue() override;
  void WriteLog(const std::string& text) override;
  void ProgressStart(int32_t min, int32_t max) override;
  void ProgressStep(int32_t position) override;
  void ProgressDone(int32_t position) override;
  int32_t DecompressFile(const std::string& fileName, const std::string& fileSpec,
                         const std::string& outPath) override;

 private:
  bool quiet_;
  std::ostream& console_;
};

// Lists the file echoes of Network (all for ""), with their linked nodes when
// ShowLinks; false when a database could not be opened (said on Out).
bool ShowFileEchoes(const std::string& network, bool showLinks, std::ostream& out);

// The whole program on the recorded command line; the exit code.
int KzTicMain(std::ostream& out, const TPagerWait& wait);
// The pager wait of the console: only when standard input and output are terminals.
bool ConsolePagerWait(int line);
