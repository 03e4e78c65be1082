// execlib: TRunProcess, the runner of external programs (archivers, the file
// scanner hook, event programs, the line's external programs, the nodelist
// compiler), and the plain run routines over it.
//
// A command is never handed to a shell. A command line (from the configuration
// or built by the suite) is split into arguments by the template rules of
// platform/process.h; a value filled into a template always becomes one whole
// argument (or part of one), never new arguments. Values that came from outside
// (bundle members, TIC area tags and file names, received or requested names)
// must be bare names; anything else is refused with a log line before a program
// starts. A command of more than 255 characters is refused, never cut.
//
// Program lookup: an absolute path as given; a bare name in the program's own
// directory, the configured tool directory, then PATH; never the current
// directory nor an inbound. Scripts (.BAT, .CMD, .sh) run as "/bin/sh SCRIPT ARGS".
//
// Results: a start gives 0 (started), 2 (empty command or program not found) or
// the Windows error of the failed start. What the program answered is kept apart
// in ExitCode. The routines that wait and judge the run (ExecCommand, RunProgram
// and RunProgramInherit) turn a non-zero exit into a failure of their own.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/archlib.h"
#include "common/basclass.h"
#include "platform/process.h"

// ShowWindow value that captures the child's standard and error output and hands
// it to OutputChar.
constexpr int32_t kShowCapture = -2;
// Result of a run that started but ended with a non-zero exit code or by a signal
// (Windows ERROR_PROCESS_ABORTED); ExitCode tells which.
constexpr int32_t kExecExitFailed = 1067;
// Result of a run whose wait was ended by WaitPoll: the program runs on and its
// answer is unknown (Windows ERROR_OPERATION_ABORTED).
constexpr int32_t kExecWaitAborted = 995;
// Result when a value from outside is not a bare name (Windows ERROR_INVALID_NAME).
constexpr int32_t kExecUnsafeValue = 123;
// Result when the command exceeds 255 characters (ERROR_FILENAME_EXCED_RANGE).
constexpr int32_t kExecTooLong = 206;
constexpr size_t kMaxCommandLen = 255;
// The umask of a child whose files hold mail or passwords (TRunProcess::ChildUmask).
constexpr int kPrivateUmask = 077;

// ---- where programs are looked for -------------------------------------------

// The configured tool directory (archivers and helpers installed for the suite);
// "" for none. Defaults to $KZ_TOOL_DIR when that is an absolute path.
std::string ToolDir();
void SetToolDir(std::string_view dir);
// Program directory, tool directory, then PATH.
plat::ProgramSearch ExecSearch();

// ---- values from outside -----------------------------------------------------

// A bare name: not empty, not ".", no "/" or "\", no "..", no control
// character, not starting with "-". Wildcards and blanks are allowed: the value stays one argument.
bool IsBareName(std::string_view name);

// One value for a command template. Name is the placeholder without its "%"
// ("f" for "%f"); an empty Name appends Value as one more whole argument after the
// template's own. Outside marks a value that came from a peer or a file and must
// be a bare name; paths the suite built itself pass whole.
struct TCmdValue {
  std::string Name;
  std::string Value;
  bool Outside = false;
};

// ---- the runner --------------------------------------------------------------

class TRunProcess : public TBasicProcessClass {
 public:
  TRunProcess() = default;

  // Receives the two lines naming the program and its parameters, and the start error.
  virtual void WriteTrace(const std::string& text);
  // Receives each byte of captured output (ShowWindow kShowCapture) in order.
  virtual void OutputChar(char ch);
  // Asked every 100 ms while waiting; false ends the wait (the program runs on).
  // The base sleeps 50 ms and answers CanContinue().
  virtual bool WaitPoll();

  // Splits Cmd (a command line as the operator or the suite wrote it, no values
  // filled in) and starts it. Wait: wait for the end (ExitCode is then set).
  // Without Wait the program gets a session of its own (unless it is handed the
  // port): it outlives the caller and its terminal; while the caller runs, it
  // collects the program's end, so no ended program is left behind as a zombie.
  // UseShell is accepted and ignored: no shell is started for a command.
  // ShowWindow: kShowCapture captures the output for OutputChar; 0 (hidden)
  // keeps only its last lines in OutputTail; other values leave the child's
  // output on the caller's standard output and error.
  // 0 started, 2 empty or not found, else the start error (kExecTooLong,
  // 87 for an unclosed quote, 5, 193 ...).
  int32_t SpawnProcess(const std::string& Cmd, bool Wait, bool UseShell, int32_t ShowWindow);
  // The same for a configured template with its values (see TCmdValue);
  // kExecUnsafeValue when an outside value is not a bare name.
  int32_t SpawnTemplate(const std::string& Template, const std::vector<TCmdValue>& Values, bool Wait,
                        bool UseShell, int32_t ShowWindow);
  // The same for an argument vector the caller built (ARGV[0] is looked up).
  int32_t SpawnArgs(const std::vector<std::string>& Argv, bool Wait, bool UseShell, int32_t ShowWindow);

  // Splits Template and fills in Values; logs why and returns the error when an
  // outside value is not a bare name, a quote is unclosed or the command is too long.
  int32_t BuildCommand(const std::string& Template, const std::vector<TCmdValue>& Values,
                       std::vector<std::string>& Argv);

  // Working directory of the child only ("" keeps the caller's).
  std::string WorkDir;
  // The child's umask (-1 keeps the caller's); the archiver runs below set
  // 077 for theirs, whose files hold mail.
  int ChildUmask = -1;
  // When set, the child keeps descriptor PortFd (the open port of a session) at
  // the same number; nothing else is inherited. Cleared after creation.
  bool InheritHandles = false;
  int PortFd = -1;

  // Of the last call: the program's path, its parameters as one line, and the
  // whole command line (program, one blank, parameters).
  std::string Program;
  std::string Params;
  std::string CommandLine;
  // Exit code of the last waited run: the program's status, 128 + signal when a
  // signal ended it, -1 when not waited for or the wait ended early.
  int ExitCode = -1;
  // The last lines (at most kOutputTailMax bytes) of a hidden run's output, which
  // the judging routines log when the run failed.
  std::string OutputTail;
  static constexpr size_t kOutputTailMax = 1024;
  // True when the last run's wait was ended early by WaitPoll.
  bool WaitAborted = false;
  // Process id of the last started program (0 when none started).
  int Pid = 0;
  // With KeepChild, a program not waited for is handed to the caller in Child
  // (its end and exit code collected there) instead of being reaped unseen.
  bool KeepChild = false;
  std::shared_ptr<plat::Process> Child;

 private:
  int32_t Run(std::vector<std::string> argv, bool wait, int32_t showWindow);
};

// Runs the command through a plain TRunProcess (no lines, no capture). With Wait,
// a program that ended with a non-zero exit code gives kExecExitFailed.
int32_t RunProgram(const std::string& Cmd, bool Wait, bool UseShell, int32_t ShowWindow);
// RunProgram with Wait, handing descriptor PortFd (-1: none) to the child.
int32_t RunProgramInherit(const std::string& Cmd, bool UseShell, int32_t ShowWindow, int PortFd = -1);
// RunProgram without waiting.
int32_t LaunchProgram(const std::string& Cmd, int32_t ShowWindow);

// Runs CmdLine through PROC (the program's own TRunProcess subclass, which routes
// its lines and output). With Wait the run succeeds only when the program exits
// with 0: a non-zero exit writes "! Process Exit Code <n>: "<program>"" (or
// "! Process Ended by Signal <n>: ...") and the last lines of a hidden run's
// output ("! > " + line) through WriteLog and gives kExecExitFailed;
// a wait ended by WaitPoll writes "! Process Wait Aborted: ..." and gives
// kExecWaitAborted. Otherwise the start result.
int32_t ExecCommand(TRunProcess& Proc, const std::string& CmdLine, bool Wait, bool UseShell, int32_t ShowWindow);
// The same for a configured template and its values.
int32_t ExecTemplate(TRunProcess& Proc, const std::string& Template, const std::vector<TCmdValue>& Values,
                     bool Wait, bool UseShell, int32_t ShowWindow);
// The same for a built argument vector.
int32_t ExecArgs(TRunProcess& Proc, const std::vector<std::string>& Argv, bool Wait, bool UseShell,
                 int32_t ShowWindow);

// ---- archivers -----------------------------------------------------------------

// Unpacks FileName with the archiver found by its signature, run in OutPath (the
// child's working directory; "" keeps the current one) with umask 077: what
// an archive from outside holds is the owner's alone from its first byte. The decompress command's
// "%f" is the archive's full path (one whole argument); FileSpec, when not empty,
// is one more argument and must be a bare name (a member name from outside).
// With Show the command is logged with "+ ". Result: 0, -1 when no archiver
// matches, else the ExecCommand result; failures are logged as
// " ! Decompress Error (...)" with the file, member and output path lines.
// ShowWindow, when given, replaces the window mode that Show selects (2 or 0),
// e.g. kShowCapture to hand the archiver's output to OutputChar.
int32_t DecompressArchive(TRunProcess& Proc, const std::string& FileName, const std::string& FileSpec, bool Show,
                          const std::string& OutPath, std::optional<int32_t> ShowWindow = std::nullopt);

// Runs an archiver's compress command: "%f" the bundle, "%s" the file to add (both
// paths the suite built), with Proc's ChildUmask. Result as ExecCommand.
int32_t RunCompressCommand(TRunProcess& Proc, const TArchiverRec& Archiver, const std::string& Bundle,
                           const std::string& File, bool Show,
                           std::optional<int32_t> ShowWindow = std::nullopt);

// ---- the file scanner hook ---------------------------------------------------------

// The file scanner hook in DIR: the first of KZFSCAN.EXE, KZFSCAN.CMD, KZFSCAN.BAT
// (the .EXE also as "KZFSCAN", any case). "" when none.
std::string FindFileScanner(const std::string& Dir);
// Runs the scanner (full path) as: scanner task area-tag received-file tic-file.
// The area tag and the TIC's file entry come from outside and must be bare names.
// Result as ExecCommand.
int32_t RunFileScanner(TRunProcess& Proc, const std::string& Scanner, int Task, const std::string& AreaTag,
                       const std::string& ReceivedFile, const std::string& TicFileName, bool Show);
