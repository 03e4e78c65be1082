// controller: KZONLINE's start-up without its windows. InitController reads the
// settings, takes the host's front-end nodes of this computer (at most 16) and
// builds one line record per node: its configuration copy, modem settings,
// work directory, line log KZW<n>.LOG, open port and a parked thread. The
// threads run the line procedure the program passes once they are resumed
// (automatically unless /MANUAL). A stop, and an InitController that fails
// half-way, joins every thread started and closes every port opened.
//
// Settings come from the registry (HKEY_LOCAL_MACHINE):
//   SOFTWARE\Quillbrook\Vantorim Ravelo\KZOnline            the controller
//   SOFTWARE\Quillbrook\Vantorim Ravelo\KZOnline\node<n>    line of host node n
//   SOFTWARE\Quillbrook\Vantorim Ravelo\KZOnline\node<n>\Fax
// Switches: /MANUAL (threads stay parked), /MD n and /MD2 (modem character
// delay), /START n n ... (the host nodes to use, over StartNodes).
//
// The window steps (line window, Windows menu item, row labels, window
// positions, menu states, splash) reach the window program through
// TControllerHooks; messages the window program shows in boxes go to standard
// error unless a hook takes them.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/cfglib.h"
#include "common/nloglib.h"
#include "hostclient/qorecords.h"
#include "mailer/linerec.h"
#include "mailer/linesettings.h"
#include "mailer/linesink.h"

constexpr const char* kControllerClass = "TKZOnlineControllerForm";

using TLineProc = std::function<void(TNodeRec&)>;

struct TControllerHooks {
  // A message the window program shows in a box (default: standard error).
  std::function<void(const std::string&)> Message;
  // A beep before a message (default: none).
  std::function<void()> Beep;
  // The window steps of one line once its record is set up (line window,
  // Windows menu item, row labels) and after every line (window positions).
  std::function<void(TNodeRec&)> LineWindow;
  std::function<void()> LinesBuilt;
  // The menu states: Debug menu visible, Suspend/Resume Threads enabled.
  std::function<void(bool debugVisible, bool suspendEnabled, bool resumeEnabled)> MenuStates;
  // The queue of a line's window (nullptr: the line log alone).
  std::function<TStatusSink*(int line)> WindowQueue;
  // Installs the port driver (default: the termios driver).
  std::function<void()> InstallPortDriver;
  // The line procedure; runs in the line's thread once resumed.
  TLineProc LineProc;
};

class TController {
 public:
  explicit TController(TControllerHooks hooks);
  ~TController();  // stops the lines
  TController(const TController&) = delete;
  TController& operator=(const TController&) = delete;

  // The installation's root for this run (the current directory when empty).
  std::string Root;

  // Form fields.
  bool AutoStart = true;
  bool ToolBar = false;
  bool MinimizeStartup = false;
  bool MriBug = true;
  bool Started = false;
  std::string LocalCmd = "[QO5PATH]\\QOLOCAL.EXE";
  std::string ComputerName;
  std::string HostHomeDir;
  std::string StartNodes;
  TKZConfig Cfg{};  // the global configuration record

  // Builds the lines; false when the controller may not run (the reason was
  // shown). Reads the command line recorded by CmdLineInit.
  bool InitController();
  // Resume Threads / Suspend Threads: lines run or park at their next step.
  void ResumeThreads();
  void SuspendThreads();
  // Stops every line thread and waits up to LIMIT for all of them together;
  // each thread that ended is joined and its port closed. A thread still
  // running then is reported in its line's log and left alone (never killed,
  // its port stays open): the answer is false, and the caller must end the
  // process without destroying the controller.
  bool StopLines(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Threads started and not yet joined.
  int ThreadCount() const;
  // The line has a thread (started, not yet joined or left).
  bool HasThread(int line) const;
  // True once the line's thread has ended (it is then joined); true without one.
  bool ThreadEnded(int line);
  // A thread that did not stop in time is left running on its own: it is no
  // longer joined, and StopLines no longer touches its port.
  void LeaveThread(int line);
  TLineSink* Sink(int line) { return sinks_.at(static_cast<size_t>(line)).get(); }

 private:
  bool BuildLine(int32_t node, const TNodeConfig& nc, const TKZConfig& cfg);
  void Log(TNodeRec& rec, const std::string& text, uint32_t colour = 0xFFFFFF);
  void Message(const std::string& text);
  bool StartThread(TNodeRec& rec);

  TControllerHooks hooks_;
  std::array<std::unique_ptr<TLineSink>, kMaxLines + 1> sinks_;
  std::array<std::thread, kMaxLines + 1> threads_;
  // Set by each thread as its last act; shared with the thread, so a thread
  // left running may still end after the controller is gone.
  std::array<std::shared_ptr<std::atomic<bool>>, kMaxLines + 1> ended_{};
  std::array<bool, kMaxLines + 1> left_{};
};

// The host login failure message: "Brakkn! Server Login Failure.", the
// server error in hexadecimal with its text, and a hint.
std::string HostLoginFailureText(uint32_t error);

// The program block without its windows: one running copy of the class
// TKZOnlineControllerForm, the database engine start, the host login "KZOnline
// Startup", then Run (the main form and its loop; InitController runs inside
// it), and always the host logout "KZOnline Shutdown". The exit code: 0, 1 when
// another copy runs, 2 when the database system or the host login failed, or
// Run's answer.
int RunControllerProgram(const std::function<int()>& Run,
                         const std::function<void(const std::string&)>& Message = nullptr);
