// mailprocs: kzmail's console subclasses of the engine objects. Each sends its
// log lines to the console and to KZMAIL.LOG; the tosser and scanner
// subclasses also answer the node and echo lookups from the program's
// databases and run the archivers.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <climits>
#include <ctime>
#include <map>
#include <string>
#include <utility>

#include "common/execlib.h"
#include "common/qscanlib.h"
#include "engine/echoscan.h"
#include "engine/tossfix.h"

struct TMailRun;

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

// The tosser of TOSS (with the areafix and filefix requests): node and echo
// lookups in the program's databases, bundles unpacked by the archiver their
// signature names.
class TmyTossPacket : public TTossFix {
 public:
  explicit TmyTossPacket(TMailRun& run);
  void WriteLog(const std::string& text) override;
  bool FindNode(const std::string& addrText, TNodeBookRec& rec) override;
  bool FindEcho(const std::string& tag, TMailEchoRec& rec) override;
  // An areafix or filefix request may change the echo base: the next lookup
  // looks at its files again.
  int32_t ProcessFixRequest() override;
  int32_t DecompressBundle(const std::string& fileName, const std::string& param,
                           const std::string& targetDir) override;
  // A batch's lines go to the console and the log together.
  void HoldLogLines() override;
  void ReleaseLogLines() override;

  // How long kept echo lookups are used without looking at the echo base's
  // files: another program's change is seen within this time.
  static constexpr int kEchoRecheckMs = 200;

 private:
  // Echo lookups kept for the run: a packet names a handful of echoes over
  // and over. The echo base's files are the change mark: another size, inode,
  // modification or change time of KZMECHO.DAT or KZMECHO.IX (any process's
  // change) empties the cache. The files are looked at once per recheck
  // interval and after every request this tosser handles. File times advance
  // in clock ticks, so nothing is kept while the files are younger than one:
  // a change in the same tick could not be told.
  struct TFileMark {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{}, ctime{};
    bool operator==(const TFileMark&) const;
  };
  bool EchoBaseMark(TFileMark (&mark)[2], bool& aged);
  void CheckEchoBase();
  TMailRun& run_;
  TFileMark echoMark_[2];
  bool echoKeep_ = false;           // the cache may answer (the files were marked and old enough)
  int64_t echoCheckedMs_ = INT64_MIN;  // monotonic time of the last look at the files
  std::map<std::string, std::pair<bool, TMailEchoRec>> echoCache_;
};

// The echo scanner of SCAN and PASSTHRU: errors also go to KZERROR.LOG; the
// pack commands run the node's archiver in the run's window mode. With the
// archiver's output hidden, the runs of several downlinks go side by side;
// shown, one after the other so that each run's output stays whole.
class TmyEchoScanner : public TEchoScanner {
 public:
  TmyEchoScanner(int16_t task, const TKZConfig& cfg, int32_t windowMode)
      : TEchoScanner(task, cfg), windowMode_(windowMode) {
    PackRunsAtOnce = windowMode == 0 ? DefaultPackRunsAtOnce() : 1;
  }
  void WriteLog(const std::string& text) override;
  void WriteError(const std::string& text) override;
  bool RunPackCommand(const std::string& cmdLine) override;

 private:
  int32_t windowMode_;
};

// The queue scanner that gives the new bundles their polls.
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

// A command's banner: PREFIX + TITLE padded with "-" to 50 characters.
std::string MailBanner(const std::string& prefix, const std::string& title);

// Runs body between the BEGIN and END banners of title on obj's log, then
// finishes obj; when body throws, the END banner is written and obj finished
// before the exception goes on.
template <typename Obj, typename Body>
void RunBetweenBanners(Obj& obj, const std::string& title, Body body) {
  obj.WriteLog(MailBanner("BEGIN ", title));
  try {
    body();
  } catch (...) {
    obj.WriteLog(MailBanner("END ", title));
    obj.Destroy();
    throw;
  }
  obj.WriteLog(MailBanner("END ", title));
  obj.Destroy();
}
