// maillog: kzmail's two log files in the current directory (the installation
// root): KZMAIL.LOG, "hh:mm:ss text" with a run separator before the run's
// first line, and KZERROR.LOG, the error lines alone without a time stamp.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* kMailLogName = "KZMAIL.LOG";
inline constexpr const char* kErrorLogName = "KZERROR.LOG";

// The logs of one run. The first line written to KZMAIL.LOG is preceded by an
// empty line and a line of 70 "-", a blank and the date "mm/dd/yy".
class TMailLogFiles {
 public:
  // How often an open log is checked against its name by default.
  static constexpr int kRecheckMs = 1000;

  // Dir: where the two files live ("" = the current directory). RecheckMs:
  // how long an open file is written without looking whether its name still
  // leads to it (0: before every line).
  explicit TMailLogFiles(std::string dir = "", int recheckMs = kRecheckMs);
  ~TMailLogFiles();
  TMailLogFiles(const TMailLogFiles&) = delete;
  TMailLogFiles& operator=(const TMailLogFiles&) = delete;

  // False when the line could not be written (said once on standard error; the
  // run goes on). While lines are held, true: the outcome comes with Release.
  bool WriteMailLog(std::string_view text);
  bool WriteErrorLog(std::string_view text);

  // Lines written between Hold and Release go out together at Release, one
  // write per file, each line as it would have been written alone (its own
  // time stamp). For a burst of lines that has nothing to wait for between
  // them. Holds nest; false when a file could not be written.
  void Hold();
  bool Release();

  std::string MailLogPath() const;
  std::string ErrorLogPath() const;

 private:
  // Each file is opened at its first line and kept open for the run: one
  // write per line. A file renamed or removed meanwhile (an operator's log
  // rotation) is opened afresh under its name; whether that happened is
  // looked at once per recheck interval, not for every line.
  struct TOpenLog {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t checkedMs = 0;  // monotonic time of the last look at the name
    std::string held;       // lines waiting for Release
  };
  bool Append(const std::string& path, TOpenLog& log, const std::string& bytes);
  bool Put(const std::string& path, TOpenLog& log, std::string&& bytes);
  // "hh:mm:ss " and "mm/dd/yy" of now, formatted once per second.
  void Stamp();
  std::string dir_;
  int recheckMs_;
  TOpenLog mail_, error_;
  bool firstLinePending_ = true;
  bool warned_ = false;
  int held_ = 0;
  int64_t stampSecond_ = INT64_MIN;
  char time_[16] = {}, date_[16] = {};
};

// The program's own logs (the current directory).
TMailLogFiles& MailLogs();
inline bool WriteMailLog(std::string_view text) { return MailLogs().WriteMailLog(text); }
inline bool WriteErrorLog(std::string_view text) { return MailLogs().WriteErrorLog(text); }

// A line for the console, then KZMAIL.LOG: what every kzmail object writes.
void MailConsoleLog(std::string_view text);

// Holds the console and log lines of a burst (see TMailLogFiles::Hold): they
// go out together when the last hold ends.
void HoldMailLines();
void ReleaseMailLines();
