// echolog: KZECHO's log. Every line goes to the window's log console with the
// time in front and to KZECHO.LOG in the installation root; the file is closed
// and opened again after every semaphore pass so that other programs can read
// it. Runs of the file begin with a separator line that log trimming reads back.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// Where the console lines go (the window's TBColorConsole, or a test's record).
class TLogConsole {
 public:
  virtual ~TLogConsole() = default;
  // Text ends in CR LF.
  virtual void Write(const std::string& text) = 0;
};

class TEchoLog {
 public:
  static constexpr const char* kFileName = "KZECHO.LOG";
  static constexpr const char* kBanner1 = "Vantorim Ravelo/Win/Brakken5! Data Processor 3.0pr";
  static constexpr const char* kBanner2 = "Resident mail, file echo and netmail processor for Tarnhaven";

  // Dir: the installation root with or without its closing "/".
  TEchoLog(TLogConsole& console, std::string dir);
  ~TEchoLog();
  TEchoLog(const TEchoLog&) = delete;
  TEchoLog& operator=(const TEchoLog&) = delete;

  // "hh:mm:ss" + blank + text to the console (not for an empty text) and the
  // text line to the file (an empty line for an empty text).
  void LogLine(const std::string& text);
  // The console only, also for an empty text.
  void ConsoleLine(const std::string& text);
  // Opens KZECHO.LOG for appending: an empty line and the separator when it
  // existed, the separator alone when it was made. 0, or the system's error
  // (5 access denied, 32 held by another process, else what the open said).
  uint32_t OpenLogFile();
  // Closes the file; 0 or the error of the close.
  uint32_t CloseLogFile();
  // Closes and reopens the file; a failed reopen logs "! Error (N) Flushing log file".
  void FlushLogFile();
  // The separator line, to the file only.
  void WriteLogSeparator();
  // The two banner lines.
  void WriteBanner();
  bool IsOpen() const { return fd_ >= 0; }
  std::string Path() const { return path_; }

  // 65 "-", a blank and the date as "mm/dd/yy" on the given clock.
  static std::string SeparatorLine();
  // The local time as "hh:mm:ss".
  static std::string TimeText();

  // Tests: makes every write of the file fail.
  bool FailWrites = false;

 private:
  bool WriteFileLine(const std::string& line);
  uint32_t Open(bool separatorAfterBlank);

  TLogConsole& console_;
  std::string path_;
  int fd_ = -1;
};
