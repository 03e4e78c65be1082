// ctlshutdown: how the controller closes down, in a fixed order:
//   1. every line with a window logs "Shutdown in progress" (red, also its status);
//   2. the settings are saved (window positions, the controller's values, each
//      windowed line's values);
//   3. every line is asked to stop (its own thread hangs up and ends); each is
//      waited for up to 30 seconds, a windowed line counting the seconds left
//      ("Shutdown in progress.." + n); a line that does not end is logged and
//      left running: no thread is killed and its port is not touched;
//   4. the line windows, their menu items and row labels are freed;
//   5. the ports of the stopped lines are hung up and closed, a traced port's
//      trace written to COMTRACE.<node>; a failure is shown and the next line
//      goes on;
//   6. "--" is appended to KZONLINE.DWN in the semaphore directory, so the
//      data processor and the startup program see that the controller is down.
//
// The same TControllerShutdown runs under the windows and in `kzonline
// --headless`; the lines, the clock and the GUI's message pump come in through
// IShutdownLine and TShutdownHooks, so tests drive it with fake lines and a
// fake clock.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TController;
struct TNodeRec;

// The registry values of a line saved at shutdown (under its line key).
struct TLineSettings {
  int32_t HostNode = 0;
  bool ShowWindow = false;  // the window's visibility
  std::string Title;        // the window's caption; saved only when not the default
  int32_t TransmitSleep = 30, ReceiveSleep = 30;
  bool ShowPortInfo = false;
  int32_t CharReadySleep = 30, NoAbortSleep = -1;
  int32_t RXBuffer = 4096, TXBuffer = 2048, PortRXBuffer = 4096, PortTXBuffer = 4096;
  int32_t MaxPktSize = 0, MaxMsgSize = 0, EchoScanWaitSecs = 20, NetScanWaitSecs = 10;
  bool UseAllocateNode = false;
  // Under "\Fax".
  int32_t FaxRecMode = 0;
  std::string FaxRecExt, FaxModemAnswer, FaxClass1Detect, FaxClass2Detect;
  int32_t ExtBBSMode = 0;
  std::string ExtBBSCmd;
  bool UseSoundEvents = false;
};

// The controller's own values saved at shutdown.
struct TControllerSettings {
  bool ToolBar = false;
  bool AutoStart = true;
  bool ManualStart = false;  // "/MANUAL" was given: AutoStart is left as stored
  bool MinimizeStartup = false;
};

// "Node " + n + " Activity Window".
std::string DefaultLineTitle(int32_t hostNode);
// The values of a line record (its window's visibility and caption apart).
TLineSettings LineSettingsOf(const TNodeRec& rec);

// Writes the controller's values and those of each line to the registry
// (HKEY_LOCAL_MACHINE, the controller's key and its "node<n>" keys). False
// with the reason in *why when a key or value could not be written; the
// other values are still written.
bool SaveControllerSettings(const TControllerSettings& ctl, const std::vector<TLineSettings>& lines,
                            std::string* why);

// What the shutdown sees of a line and may do to it.
class IShutdownLine {
 public:
  virtual ~IShutdownLine() = default;
  virtual int32_t HostNode() const = 0;
  virtual bool HasWindow() const = 0;
  // A red log line, also shown as the line's status.
  virtual void LogStatus(const std::string& text) = 0;
  // The line's values for the registry (asked only for a line with a window).
  virtual TLineSettings Settings() const = 0;
  virtual bool HasThread() const = 0;
  // Asks the thread to stop (it hangs up and leaves from its own thread).
  virtual void RequestStop() = 0;
  // The thread has ended (always true without a thread).
  virtual bool Ended() = 0;
  // The thread did not end in time: it is left running on its own.
  virtual void Leave() = 0;
  // Frees the line window, its Windows menu item and its row labels.
  virtual void FreeWindow() = 0;
  virtual bool HasPort() const = 0;
  virtual std::string PortName() const = 0;
  virtual void HangUp() = 0;
  // Stops a trace (its window freed, the trace written to COMTRACE.<node>)
  // and closes the port; false with the reason in *why.
  virtual bool ClosePort(std::string* why) = 0;
};

struct TShutdownHooks {
  // Lets the GUI handle its messages (default: nothing).
  std::function<void()> Pump;
  // Waits ms milliseconds, handling GUI messages (default: sleeps).
  std::function<void(uint32_t ms)> Sleep;
  // A monotonic clock in milliseconds (default: steady_clock).
  std::function<uint64_t()> NowMs;
  // Saves the positions of the main window and the line windows (default: none).
  std::function<void()> SaveWindowPositions;
  // A message the window program shows in a box (default: standard error).
  std::function<void(const std::string&)> Message;
};

class TControllerShutdown {
 public:
  static constexpr uint32_t kStopWaitSecs = 30;
  static constexpr uint32_t kHangupWaitMs = 250;

  TControllerShutdown(std::vector<IShutdownLine*> lines, std::string semaphoreDir, TShutdownHooks hooks);

  // Runs the whole order. Settings: the controller's values to save (nullptr:
  // the settings step is left out, as without windows). Answers the number of
  // lines left running.
  int Run(const TControllerSettings* settings);

  // The steps one by one (Run calls them in this order).
  void AnnounceShutdown();
  void SaveSettings(const TControllerSettings& settings);
  int StopLines();
  void FreeWindows();
  void ClosePorts();
  bool WriteDownFlag();

  // Lines left running by StopLines (their ports are not touched).
  const std::vector<IShutdownLine*>& LeftRunning() const { return left_; }

 private:
  void Message(const std::string& text);
  uint64_t Now();
  void Wait(uint32_t ms);

  std::vector<IShutdownLine*> lines_;
  std::string semaphoreDir_;
  TShutdownHooks hooks_;
  std::vector<IShutdownLine*> left_;
};

// A line of TController as the shutdown sees it. The window bits come from
// the window program (without them the line has no window).
class TNodeShutdownLine : public IShutdownLine {
 public:
  TNodeShutdownLine(TController& ctl, TNodeRec& rec);

  std::function<bool()> WindowExists;
  std::function<bool()> WindowVisible;
  std::function<std::string()> WindowCaption;
  std::function<void()> DestroyWindow;
  std::function<void()> FreeTraceWindow;

  int32_t HostNode() const override;
  bool HasWindow() const override;
  void LogStatus(const std::string& text) override;
  TLineSettings Settings() const override;
  bool HasThread() const override;
  void RequestStop() override;
  bool Ended() override;
  void Leave() override;
  void FreeWindow() override;
  bool HasPort() const override;
  std::string PortName() const override;
  void HangUp() override;
  bool ClosePort(std::string* why) override;

 private:
  TController& ctl_;
  TNodeRec& rec_;
};
