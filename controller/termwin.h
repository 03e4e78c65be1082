// termwin: the terminal window: the operator talks to the modem of a parked line by
// hand. A reader thread takes the port's input and hands blocks of mapped characters
// and the lamp states to the window as queued copies; the window runs them through
// its own ANSI emulator, and typed keys go to the port. The window never opens or
// closes the port: the controller hands it a port it has parked.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <QWidget>

#include "controller/termemul.h"
#include "mailer/apport.h"

class QAction;
class QLabel;
class QTimer;
class TBColorConsole;

struct TTermLamps {
  bool Dcd = false;  // carrier (on a pseudo-terminal: the peer has it open)
  bool Cts = false;
  bool Rts = false;  // shows DSR
  bool operator==(const TTermLamps&) const = default;
};

// Reads the port until Stop: each block of at most 1,024 mapped characters, and
// every change of the lamps, goes to Deliver (called on the reader thread). While
// Full answers true (the window has not caught up) the port is left alone, so a
// flood waits in the port instead of piling up in memory.
class TermReaderThread {
 public:
  static constexpr size_t kBlock = 1024;
  using Deliver = std::function<void(std::string Block, TTermLamps Lamps)>;
  TermReaderThread(TPortRec* Port, Deliver Out, std::function<bool()> Full = {})
      : port_(Port), out_(std::move(Out)), full_(std::move(Full)) {}
  ~TermReaderThread() { Stop(); }
  void Start();
  // Sets the stop flag and joins: the port wait ends within 50 ms.
  void Stop();
  bool Running() const { return thread_.joinable(); }

 private:
  void Run();
  TPortRec* port_;
  Deliver out_;
  std::function<bool()> full_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Where the window's place is kept between runs.
inline constexpr const char* kTermWinPlace = "KZOnline\\Terminal";

class TTermWinForm : public QWidget, private TTermConsole {
  Q_OBJECT
 public:
  // Port stays the controller's.
  explicit TTermWinForm(TPortRec* Port, QWidget* Parent = nullptr);
  ~TTermWinForm() override;

  void Timer1Timer();
  void Hangup1Click();
  void ClearScreen1Click();
  void Exit1Click() { close(); }
  // False (the window stays) when the port has a carrier and the operator does not
  // want to hang up.
  bool FormCloseQuery();
  const TTermLamps& Lamps() const { return lamps_; }
  bool ReaderRunning() const { return reader_ && reader_->Running(); }
  // Blocks handed over and not yet shown; the reader waits at kMaxQueued.
  static constexpr int kMaxQueued = 16;
  int QueuedBlocks() const { return *queued_; }
  TermEmulator& Emulator() { return emu_; }

  TBColorConsole* QOC;
  QTimer* Timer1;
  QAction* Exit1;
  QAction* Hangup1;
  QAction* ClearScreen1;
  QLabel* iDTR;  // labelled "DCD"
  QLabel* iRTS;
  QLabel* iCTS;

 protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  void TermChars(const std::string& Block, const TTermLamps& Lamps);
  void ShowLamps();
  // TTermConsole over QOC
  void Write(const std::string& Text) override;
  void GotoXY(int Col, int Row) override;
  int WhereX() const override;
  int WhereY() const override;
  int Cols() const override;
  int Rows() const override;
  void ClearScreen() override;
  void ClrEol() override;
  void SetColors(uint32_t Text, uint32_t Back) override;
  void Beep() override;

  TPortRec* port_;
  TermEmulator emu_;
  std::unique_ptr<TermReaderThread> reader_;
  TTermLamps lamps_;
  std::shared_ptr<std::atomic<int>> queued_ = std::make_shared<std::atomic<int>>(0);
  bool closed_ = false;
};
