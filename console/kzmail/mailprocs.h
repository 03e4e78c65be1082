// mailprocs: kzmail's console subclasses of the engine objects. Each sends its
// log lines to the console and to KZMAIL.LOG; the tosser and scanner
// subclasses also answer the node and echo lookups from the program's
// databases and run the archivers.
#pragma once
#include <cstdint>
#include <string>

#include "common/execlib.h"
#include "common/qscanlib.h"

// The runner of kzmail's external programs (archivers, pack commands). Its
// trace lines are dropped; captured output (window mode -2) goes to the console
// as it comes; a wait is never cut short. Its own lines (a failed archiver and
// its last output) go to the console and the log like every other line.
class TmyProcess : public TRunProcess {
 public:
  void WriteLog(const std::string& text) override;
  void WriteTrace(const std::string& text) override;
  void OutputChar(char ch) override;
  bool WaitPoll() override;
};

class TmyQueScanner : public TQueScanner {
 public:
  using TQueScanner::TQueScanner;
  void WriteLog(const std::string& text) override;
};

// The bundle decompressor behind the tosser's DecompressBundle: the archiver
// whose signature matches FileName unpacks it into Dir (the child's working
// directory). Params, when given, names one member (a bare name). 0 done, -1 no
// archiver matches, else the run's error (a non-zero exit is one).
int32_t UnpackArchive(const std::string& fileName, const std::string& params, const std::string& dir,
                      int32_t windowMode);
