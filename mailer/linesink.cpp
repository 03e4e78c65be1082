#include "mailer/linesink.h"

#include <unistd.h>

#include <cstring>

#include "mailer/linelog.h"
#include "mailer/linerec.h"

namespace {

TStatusMsgRec Record(int32_t kind, int32_t value, int32_t second, const std::string& text, int32_t textKind) {
  TStatusMsgRec r;
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  r.Kind = kind;
  r.Value = value;
  r.ValueFlag = value != 0 ? 1 : 0;
  r.SecondValue = second;
  r.Text = text;
  r.TextKind = textKind;
  r.Thread = static_cast<uint32_t>(gettid());
  return r;
}

}  // namespace

TLineSink::TLineSink(int line, std::string logFile, TStatusSink* window)
    : line_(line), logFile_(std::move(logFile)), window_(window) {}

void TLineSink::LogLine(int32_t level, uint32_t colour, const std::string& text) {
  TLogRoute route;
  if (!NodeLogRoute(level, colour, route)) return;
  // A log file that cannot be written does not stop the line; the window still
  // gets the line.
  if (route.File) WriteNodeLog(logFile_, text);
  if (!route.Window) return;
  // Cut to the record's 255 bytes, the end of a long line (a path deep in a
  // folder tree) would be lost: it goes in pieces instead.
  constexpr size_t kPiece = 255;
  for (size_t at = 0; at == 0 || at < text.size(); at += kPiece)
    Deliver(Record(kStatusLog, level, static_cast<int32_t>(route.Colour), text.substr(at, kPiece),
                   at == 0 ? 0 : kLogTextContinued));
}

void TLineSink::StatusText(int32_t status, const std::string& text) {
  Deliver(Record(kStatusText, 0, status, text, 0));
}

void TLineSink::TransferStatus(int32_t percent, const std::string& text) {
  Deliver(Record(kStatusTransfer, percent, 0, text, 0));
}

void TLineSink::TransferShown(const TTransferStatus& status, const std::string& activity) {
  {
    std::lock_guard<std::mutex> g(xferLock_);
    xfer_ = status;
  }
  // The Activity column is read by the row timer; no record for it.
  if (line_ >= 1 && line_ <= kMaxLines) UCS(line_, 4, activity);
  if (!xferQueued_.exchange(true)) Deliver(Record(kStatusTransfer, status.PercentDone, 0, status.Title, 0));
}

TTransferStatus TLineSink::TakeTransfer() {
  std::lock_guard<std::mutex> g(xferLock_);
  xferQueued_.store(false);
  return xfer_;
}

void TLineSink::RowText(int column, const std::string& text) {
  if (line_ >= 1 && line_ <= kMaxLines) UCS(line_, column, text);
  Deliver(Record(kStatusRowText, column, 0, text, 0));
}

void TLineSink::Label(int32_t kind, const std::string& text) { Deliver(Record(kind, 0, 0, text, 0)); }

void TLineSink::Separator() { WrtLogSeparator(logFile_); }

void TLineSink::Deliver(const TStatusMsgRec& rec) {
  if (window_ != nullptr) window_->Post(rec);
}

void TRecordingLineSink::Deliver(const TStatusMsgRec& rec) {
  std::lock_guard<std::mutex> g(m_);
  records_.push_back(rec);
}

std::vector<std::string> TRecordingLineSink::LogTexts() {
  std::lock_guard<std::mutex> g(m_);
  std::vector<std::string> out;
  for (const auto& r : records_) {
    if (r.Kind != kStatusLog) continue;
    if (r.TextKind == kLogTextContinued && !out.empty())
      out.back() += r.Text.str();
    else
      out.push_back(r.Text.str());
  }
  return out;
}
