// TraceWin: a live view of a port's trace ring: received bytes in white, sent bytes
// in yellow, control bytes and blanks as "[HH]" in green. The window copies the new
// entries under the port's trace lock, so it never reads the ring while the line
// thread writes it.
#pragma once
#include <cstdint>
#include <string>

#include <QWidget>

#include "mailer/apport.h"

class QTimer;
class TBColorConsole;

constexpr uint32_t kTraceReceivedColor = 0xFFFFFF;  // white
constexpr uint32_t kTraceSentColor = 0x00FFFF;      // yellow
constexpr uint32_t kTraceHexColor = 0x008000;       // green
// Where the window's place is kept between runs.
inline constexpr const char* kTraceWinPlace = "KZOnline\\Trace";

// Where the formatter writes: a console, or a recorder in the tests.
class TTraceOutput {
 public:
  virtual ~TTraceOutput() = default;
  virtual void SetTextColor(uint32_t Color) = 0;
  virtual void Write(const std::string& Text) = 0;
};

class TraceFormatter {
 public:
  explicit TraceFormatter(TTraceOutput& Out) : out_(Out) {}
  // Bytes 10, 13 and 33-255 as characters, the others as "[HH]" in green.
  void TraceWriteByte(uint8_t Byte);
  void TraceReceived(uint8_t Byte);
  void TraceSent(uint8_t Byte);
  // One refresh: nothing while the port's tracing is off; else the entries from the
  // next index up to the ring's index (from 0 when the ring's index fell below it).
  void Show(TPortRec* Port);
  uint16_t NextIndex() const { return next_; }

 private:
  void Color(uint32_t c);
  TTraceOutput& out_;
  uint16_t next_ = 65535;  // nothing shown yet
  uint32_t color_ = kTraceSentColor;
};

class TTraceWinForm : public QWidget, private TTraceOutput {
  Q_OBJECT
 public:
  // Port stays the controller's; the window only reads its trace.
  explicit TTraceWinForm(TPortRec* Port, QWidget* Parent = nullptr);
  ~TTraceWinForm() override;
  void Timer1Timer();
  TBColorConsole* QOC;
  QTimer* Timer1;

 private:
  void SetTextColor(uint32_t Color) override;
  void Write(const std::string& Text) override;
  TPortRec* port_;
  TraceFormatter fmt_;
};
