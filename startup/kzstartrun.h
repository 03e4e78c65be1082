// kzstartrun: what KZSTART decides, without windows. The start-up settings in
// the registry, the start-up log and its console lines, the count-down, and the
// start sequence itself (RunStartup), which reaches the host library, the
// program starter, the process list and the clock only through the interfaces
// below, so that the tests drive a whole run with fakes and no clock.
//
// The program (startup/kzstart.cpp) binds the interfaces to the host library,
// the detached start of platform `process` and the /proc process list; the
// window (startup/kzstartform.h) is the TStartupView and pumps its message loop
// inside the waits.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---- settings ----

// Per-machine start-up settings under HKEY_LOCAL_MACHINE "Software", section
// "Quillbrook\Vantorim Ravelo\KZStart". Booleans are stored as the strings "1"
// and "0", integers as decimal strings (reading also takes DWORD values).
struct TKZStartSettings {
  bool LoadQOServer = true;
  bool LoadQOOnline = true;
  bool LoadQOUUCP = false;
  bool LoadQOSMTP = false;
  bool MinQOONLINE = true;
  bool MinQOUUCP = true;
  bool MinQOSMTP = true;
  bool LoadKZOnline = true;
  bool LoadKZEcho = true;
  bool LoadKZTools = false;
  int32_t QoServerDelay = 2;
  int32_t QoServerRetry = 5;
  int32_t CountDown = 6;
  // Only read, never written.
  int32_t QOOnlineDelay = 2;
  // Seconds each call to the host server may take before the run stops with
  // what to do (a server that is stopped or hangs would otherwise hold the
  // start for ever); only read, never written. Values outside 1 to 600 keep
  // the default.
  int32_t QoServerTimeout = 30;
  // The host server's data folder and the seed file it was first started
  // with, learned from the server found running on this computer (values
  // "QOServerData" and "QOServerSeed"; no control of the dialog shows them).
  // KZSTART starts the server only with that data folder, never in the
  // programs' folder.
  std::string QOServerData;
  std::string QOServerSeed;

  bool operator==(const TKZStartSettings&) const = default;
};

// The seconds QoServerTimeout may be.
constexpr int32_t kMinHostCallSecs = 1;
constexpr int32_t kMaxHostCallSecs = 600;

// "Software" below HKEY_LOCAL_MACHINE and the settings' section below it.
extern const char* const kKZStartRoot;
extern const char* const kKZStartSection;

// True when the settings' key exists (false on the very first run on a machine).
bool KZStartKeyExists();
// Reads the 15 values and the host server's folders over the defaults already
// in Settings: a missing value, or one whose text is no number, keeps its
// default. 0, or the registry's error when the "Software" key can neither be
// opened nor created.
uint32_t ReadKZStartSettings(TKZStartSettings& Settings);
// Writes the 13 values (not QOOnlineDelay or QoServerTimeout, not the host server's folders),
// creating the key; 0 or the error.
uint32_t WriteKZStartSettings(const TKZStartSettings& Settings);
// Writes the host server's data folder and seed file; 0 or the error.
uint32_t WriteHostServerFolders(const std::string& Data, const std::string& Seed);

// The options dialog's three edits read back: an empty or unreadable field gives
// 5 for the retries, 5 for the delay and 6 for the count-down.
int32_t EditFieldValue(const std::string& Text, int32_t WhenUnreadable);

// ---- log and console ----

// Windows colour values 0x00BBGGRR.
constexpr uint32_t kNoteColor = 0x00FFFF;   // yellow
constexpr uint32_t kErrorColor = 0x0000FF;  // red
constexpr uint32_t kErrorBack = 0xFFFFFF;   // on white
constexpr uint32_t kCountColor = 0xFFFFFF;  // white
constexpr uint32_t kConsoleBack = 0x000000;

// Where the console lines go: the window's colour console (or a test's list).
class TStartupConsole {
 public:
  virtual ~TStartupConsole() = default;
  virtual void ConsoleWrite(const std::string& Text, uint32_t Color, uint32_t BkColor) = 0;
};

// The writers of KZSTART.LOG and of the console lines. Every line starts with
// the local time "hh:mm:ss" and a blank.
class TStartupLog {
 public:
  TStartupLog(std::string LogPath, TStartupConsole* Console) : path_(std::move(LogPath)), console_(Console) {}
  const std::string& LogPath() const { return path_; }

  // Appends Text as one line (CR LF) to the log, creating it; a line that cannot
  // be written is dropped (the first such failure is reported on standard error).
  void StartupLog(const std::string& Text);
  // "hh:mm:ss Text" + CR LF in yellow, and logged.
  void ConsoleNote(const std::string& Text);
  // The same in red on white, and logged.
  void ConsoleError(const std::string& Text);
  // "hh:mm:ss Text" in white, neither logged nor ended by a line feed.
  void ConsoleCount(const std::string& Text);
  // The header of a run: an empty line when the log exists already, the line
  // of 50 "-" with the date, and the program's version line.
  void WriteHeader();

 private:
  void Console(const std::string& Text, uint32_t Color, uint32_t BkColor);
  std::string path_;
  TStartupConsole* console_;
  bool reported_ = false;
};

// "hh:mm:ss" of the local time now.
std::string StartupClockText();

// ---- count-down ----

// Counter of the seconds before the run; Tick() is called every second.
class TCountDown {
 public:
  void Restart(int32_t Setting) {
    setting_ = Setting;
    counter_ = Setting;
  }
  int32_t Counter() const { return counter_; }
  int32_t Setting() const { return setting_; }
  // Counter := counter - 1; the console text of the new count ("COUNT DOWN %2d"
  // followed by CR) goes to Text. True when the count reached 0 (or below).
  bool Tick(std::string& Text);

 private:
  int32_t setting_ = 6;
  int32_t counter_ = 6;
};

// ---- the start sequence ----

// The folder that holds the host's programs, which the first run offers as the
// host directory: the folder of QOONLINE (the host's online program, found as
// the host's programs are: its name in any case, with or without ".EXE") beside
// ProgramDir, else on the PATH; with a trailing "/", empty when none is found.
std::string FindHostProgramsDir(const std::string& ProgramDir);

// The status of a host call that was not answered within the call limit
// (ERROR_TIMEOUT).
constexpr uint32_t kHostCallTimedOut = 1460;

// The host's folder stored as the host main directory of the installation's
// main configuration (CfgFile, SYSTEM/KZCFG.STD) when that field is empty: an
// installation made before the host's folder was known (kzinit ahead of
// KZSTART's first run) gets it once it is. A field that holds a folder is left
// as it is; the record is changed under its lock, the other fields as they
// are on disk then.
enum class THostMainDirFill { AlreadySet, Filled, TooLong, Failed };
THostMainDirFill FillHostMainDir(const std::string& CfgFile, const std::string& HostDir, std::string& Why);

// The host library as the run uses it.
class TStartupHost {
 public:
  virtual ~TStartupHost() = default;
  // SetBrakkenErrorMode through the optional entry points: the previous mode, 0
  // also when the entry point is not bound.
  virtual int32_t SetErrorMode(int32_t Mode) = 0;
  // From now on each call to the host server must be answered within Secs
  // seconds; one that is not fails with kHostCallTimedOut.
  virtual void SetCallLimit(int32_t Secs) = 0;
  // BrakkenServerConnect without a parent window: true when a server answered;
  // otherwise Error is kHostCallTimedOut when one was found that did not
  // answer in time, else 0 (no server).
  virtual bool ServerConnect(uint32_t& Error) = 0;
  // HostLogin / HostLogout of this thread; a failed login leaves its status
  // (the host's, or the client's error) in Error.
  virtual bool Login(uint32_t& Error) = 0;
  virtual void Logout() = 0;
  virtual int32_t Build() = 0;
  // Whether the host server lists a connection of "\\COMPUTER\PROGRAM.EXE";
  // Error is kHostCallTimedOut when the server did not answer the question in
  // time, else 0.
  virtual bool IsProgramConnected(const std::string& Name, uint32_t& Error) = 0;
};

// Starts programs detached (they outlive KZSTART).
class TProgramStarter {
 public:
  virtual ~TProgramStarter() = default;
  // Starts program Name with the arguments Args, found in Dir (the host's
  // programs: NAME.EXE or NAME in any case) or, with Dir empty, by the suite's
  // program lookup; the child's working directory is WorkDir ("" keeps ours).
  // 0 and Id set, or the start error (2 when the program is not found).
  virtual uint32_t Start(const std::string& Dir, const std::string& Name, const std::vector<std::string>& Args,
                         const std::string& WorkDir, int ShowState, int64_t& Id) = 0;
  // True when the program started as Id has ended; ExitCode gets its exit code.
  virtual bool HasEnded(int64_t Id, int& ExitCode) = 0;
  // Ends the program started as Id: asked to stop (SIGTERM), then made to.
  // True once it has ended.
  virtual bool Stop(int64_t Id) = 0;
};

// Which programs run for this installation: a program runs for it when it
// runs from its folder (its working directory), the installation's root for
// the suite's programs and the host directory for the host's. Another
// installation's copy of the same program does not count.
class TProcessList {
 public:
  virtual ~TProcessList() = default;
  virtual bool IsProgramRunning(const std::string& Name, const std::string& Dir) = 0;
  // This user's processes of program Name wherever they run: the working
  // directory and the arguments of each (Argv[0] the program as started).
  struct TProcessArgs {
    std::string Cwd;
    std::vector<std::string> Argv;
  };
  virtual std::vector<TProcessArgs> ProgramProcesses(const std::string& Name) = 0;
};

// Time as the run spends it.
class TStartupClock {
 public:
  virtual ~TStartupClock() = default;
  // A pause of Ms milliseconds (the window keeps painting).
  virtual void Pause(int Ms) = 0;
  // Ms milliseconds with the message loop running (Cancel can be pressed).
  virtual void Wait(int Ms) = 0;
};

// The display check boxes of the window.
enum class TStartupBox { QOServer, QOOnline, KZPServe, KZOnline, QOUUCP, KZTools, QOSMTP };

// What the run shows beyond its console lines.
class TStartupView {
 public:
  virtual ~TStartupView() = default;
  virtual void ProgramReady(TStartupBox Box) = 0;
  virtual void Beep() = 0;
  virtual void ShowMessage(const std::string& Text) = 0;
  // Closes the window after a good run (which saves the settings).
  virtual void CloseWindow() = 0;
  // The host server's data folder and seed file, learned in this run: stored
  // for the next start.
  virtual void RememberHostServer(const std::string& Data, const std::string& Seed) = 0;
};

// Show states handed to the starter (asked nothing of the child on Linux).
constexpr int kShowNormal = 10;
constexpr int kShowMinimized = 2;

// The host build from which a started QOONLINE registers its connection.
constexpr int32_t kConnectionListBuild = 419;

// The start sequence, steps 1 to 11.
class TStartupRun {
 public:
  struct TParts {
    TStartupHost* Host;
    TProgramStarter* Starter;
    TProcessList* Processes;
    TStartupClock* Clock;
    TStartupView* View;
    TStartupLog* Log;
  };
  TStartupRun(TParts Parts, const TKZStartSettings& Settings) : p_(Parts), s_(Settings) {}

  // The installation root (where the suite's programs run), the host directory
  // with its trailing separator, KZSTART's own program folder, the computer
  // name and the "/QOUUCP" switch.
  std::string Root;
  std::string HostDir;
  std::string ProgramDir;
  std::string ComputerName;
  bool UseQOUUCP = false;

  // How long a wait sleeps between two tests.
  static constexpr int kWaitStepMs = 500;
  // How long a wait for a program goes on before the run stops with what to do
  // (a program that never comes up would otherwise hold the start for ever).
  static constexpr int kWaitLimitSecs = 120;

  // Runs the sequence. True when every step was done (the window was asked to
  // close); false when the run stopped early (the window stays open).
  bool Run();
  bool Running() const { return running_; }
  // The operator's cancel request; a running sequence notices it in its waits.
  void RequestCancel() { cancel_ = true; }
  bool CancelRequested() const { return cancel_; }

 private:
  enum class TWaitResult { Ready, Cancelled, Ended, TimedOut };
  bool Step1ErrorMode();
  bool Step2Server();
  bool Step3Login();
  // Remembers the data folder and seed of the host server that runs on this
  // computer (the one that answered), when exactly one does.
  void LearnHostServer();
  // The data folder KZSTART may start the host server with; false after the
  // lines that say why not and what to do.
  bool HostDataUsable(std::string& Data);
  // Ends the host server this run started and then gave up on.
  void StopStartedServer(const std::string& Why);
  // Whether a folder (resolved) is the programs' folder: the host's or KZSTART's.
  bool IsProgramFolder(const std::string& RealDir) const;
  bool Step5QOOnline();
  // Starts QOONLINE from the host directory; false after the error lines.
  bool StartQOOnline(int64_t& Id);
  // The lines of a wait that ran out: what did not happen, what to do, and
  // the program's failure line.
  void WaitRanOut(const std::string& What, const std::string& ToDo, const std::string& FailLine);
  // The lines of a host call that was not answered within the call limit:
  // which call, and what to do.
  void HostHangs(const std::string& Call);
  bool StepGateway(const std::string& Program, const std::string& Short, bool Load, bool Minimize, TStartupBox Box);
  bool StepSuiteProgram(const std::string& Short, bool Load, const std::string& StartedText, TStartupBox Box);
  // Checks the host directory before a host program starts; logs the two error
  // lines when it cannot be used.
  bool HostDirUsable();
  uint32_t StartProgram(const std::string& Dir, const std::string& Name, int ShowState, int64_t& Id);
  void StartError(uint32_t Error, const std::string& Shown);
  // Tests Ready until it holds, the operator cancels, the program started as
  // Started (-1: none) ends, or kWaitLimitSecs have been waited.
  TWaitResult WaitFor(const std::function<bool()>& Ready, int64_t Started, int& ExitCode);

  TParts p_;
  TKZStartSettings s_;
  // The host server this run started, until it accepted the login.
  int64_t server_ = -1;
  bool running_ = false;
  bool cancel_ = false;
};
