// maillog: kzmail's two log files in the current directory (the installation
// root): KZMAIL.LOG, "hh:mm:ss text" with a run separator before the run's
// first line, and KZERROR.LOG, the error lines alone without a time stamp.
#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>

inline constexpr const char* kMailLogName = "KZMAIL.LOG";
inline constexpr const char* kErrorLogName = "KZERROR.LOG";

// The logs of one run. The first line written to KZMAIL.LOG is preceded by an
// empty line and a line of 70 "-", a blank and the date "mm/dd/yy".
class TMailLogFiles {
 public:
  // Dir: where the two files live ("" = the current directory).
  explicit TMailLogFiles(std::string dir = "");
  ~TMailLogFiles();
  TMailLogFiles(const TMailLogFiles&) = delete;
  TMailLogFiles& operator=(const TMailLogFiles&) = delete;

  // False when the line could not be written (said once on standard error; the
  // run goes on).
  bool WriteMailLog(std::string_view text);
  bool WriteErrorLog(std::string_view text);

  std::string MailLogPath() const;
  std::string ErrorLogPath() const;

 private:
  // Each file is opened at its first line and kept open for the run: one
  // write per line. A file renamed or removed meanwhile (an operator's log
  // rotation) is opened afresh under its name.
  struct TOpenLog {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  bool Append(const std::string& path, TOpenLog& log, const std::string& bytes);
  std::string dir_;
  TOpenLog mail_, error_;
  bool firstLinePending_ = true;
  bool warned_ = false;
};

// The program's own logs (the current directory).
TMailLogFiles& MailLogs();
inline bool WriteMailLog(std::string_view text) { return MailLogs().WriteMailLog(text); }
inline bool WriteErrorLog(std::string_view text) { return MailLogs().WriteErrorLog(text); }

// A line for the console, then KZMAIL.LOG: what every kzmail object writes.
void MailConsoleLog(std::string_view text);
