// linesink: where a line's log lines, status texts, transfer status and row
// texts go. One object serves the sinks that the session, transfer and modem
// parts of a line take (ILineSink, TTransferSink, TLineStatusSink). Log lines
// follow the level table of linelog: what goes to the file is written to the
// line's log (KZW<n>.LOG) in the line's own thread; what goes to the window is
// posted as a copy of a status record into the window's queue (TStatusSink),
// so the line never waits for a window. Without a queue (headless, or before a
// window exists) only the file is written.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/nloglib.h"
#include "mailer/sessline.h"
#include "mailer/transfer.h"

// Kinds of the status records a line posts. 1, 4 and 5 are the line window's
// log line, transfer status and status text; the others are this system's
// labels of the line window.
enum : int32_t {
  kStatusLog = 1,
  kStatusTransfer = 4,
  kStatusText = 5,
  kStatusRowText = 6,    // Value: the column (1 to 4)
  kStatusLastCaller = 7,
  kStatusLastPoll = 8,
  kStatusCurEvent = 9,
  kStatusNextEvent = 10,
};

// The TextKind of a log record that goes on with the text of the one before:
// a record holds 255 bytes, so a longer log line reaches the window in pieces.
constexpr int32_t kLogTextContinued = 1;

class TLineSink : public ILineSink, public TTransferSink {
 public:
  // Line: the row of the controller (1 to 16; 0 none). LogFile: the line's log
  // ("" none). Window: the window's queue (nullptr none).
  TLineSink(int line, std::string logFile, TStatusSink* window);
  ~TLineSink() override = default;

  // A log line by the level table (0, 50000, 70000, 80000, 90000).
  void LogLine(int32_t level, uint32_t colour, const std::string& text) override;
  void ErrorLine(const std::string& text) override { LogLine(80000, 0x0000FF, text); }
  void Status(const std::string& text, int32_t colour) override {
    LogLine(50000, static_cast<uint32_t>(colour), text);
  }
  void Error(const std::string& text) override { ErrorLine(text); }

  // The status text (kind 5) with its host status number.
  void StatusText(int32_t status, const std::string& text);
  // The transfer status (kind 4): the window shows the line's transfer block.
  void TransferStatus(int32_t percent, const std::string& text);
  // The transfer block: kept as the latest copy, and one kind-4 record
  // queued until the window took the copy (a window never falls behind a
  // transfer by more than one status).
  void TransferShown(const TTransferStatus& status, const std::string& activity) override;
  // The latest transfer block (the window, on a kind-4 record); clears the
  // queued mark so the next status is announced again.
  TTransferStatus TakeTransfer();
  // Column 1 to 4 of the line's row (UCS), and a copy to the window.
  void RowText(int column, const std::string& text);
  void LastCaller(const std::string& text) { Label(kStatusLastCaller, text); }
  void LastPoll(const std::string& text) { Label(kStatusLastPoll, text); }
  void CurrentEvent(const std::string& text) { Label(kStatusCurEvent, text); }
  void NextEventLabel(const std::string& text) { Label(kStatusNextEvent, text); }
  // The separator of a new run in the log file.
  void Separator();

  const std::string& LogFile() const { return logFile_; }
  int Line() const { return line_; }

 protected:
  // Hands a record to the window; the default posts it into the queue.
  virtual void Deliver(const TStatusMsgRec& rec);

 private:
  void Label(int32_t kind, const std::string& text);
  std::mutex xferLock_;
  TTransferStatus xfer_;
  std::atomic<bool> xferQueued_{false};
  int line_;
  std::string logFile_;
  TStatusSink* window_;
};

// A sink that keeps every record (tests), and still writes the log file.
class TRecordingLineSink : public TLineSink {
 public:
  explicit TRecordingLineSink(int line = 0, std::string logFile = "") : TLineSink(line, std::move(logFile), nullptr) {}
  std::vector<TStatusMsgRec> Records() {
    std::lock_guard<std::mutex> g(m_);
    return records_;
  }
  // The texts of kind-1 records, in order (a line sent in pieces whole).
  std::vector<std::string> LogTexts();

 protected:
  void Deliver(const TStatusMsgRec& rec) override;

 private:
  std::mutex m_;
  std::vector<TStatusMsgRec> records_;
};
