// External programs: find them, start them by argument vector (posix_spawn,
// never a shell), capture their output, wait for them with a time-out.
//
// Starting and ending are kept apart: a start either fails with a Windows error
// (2 not found, 5 access denied, 193 not executable ...) or gives a running
// Process; what the program answered when it ended is its exit code, which is
// never mixed into the start result.
//
// Every descriptor the suite opens is O_CLOEXEC; on top of that a child gets
// descriptors 0-2 and, when asked, one named descriptor, and nothing else.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Where bare program names are looked for: the program's own directory, then the
// configured tool directory, then (when usePath) the directories of PATH. The
// current directory and any inbound directory are never searched.
struct ProgramSearch {
  std::string programDir;
  std::string toolDir;
  bool usePath = true;
};

// Finds the program file of a configured program name. An absolute name is taken
// as given; any other name (also one with a directory part, such as
// "bin/tool") is looked for below each search directory in turn. In each
// directory the name is matched exactly first, then without regard to ASCII case
// (configurations written for Windows say "ARJ.EXE"). A name ending in ".EXE" or
// ".COM" also matches the file without that extension; a name without an
// extension also matches NAME.BAT, NAME.CMD and NAME.sh. A file counts only when
// it is a script (.BAT, .CMD, .sh: run with /bin/sh) or executable. The full path
// as found (never case-changed), or nullopt with last error 2.
std::optional<std::string> FindProgram(std::string_view name, const ProgramSearch& search);

// True for the script extensions that run as "/bin/sh SCRIPT ARGS".
bool IsShellScript(std::string_view path) noexcept;

// Makes the argument vector to start: ARGV[0] is looked up with FindProgram and
// replaced by its path; a script gets "/bin/sh" in front. 0, or 2 when the
// program is not found (also for an empty ARGV or an empty name).
uint32_t ResolveCommand(const std::vector<std::string>& argv, const ProgramSearch& search,
                        std::vector<std::string>* resolved);

// Splits an operator's command template into arguments and fills in placeholders.
//
// Rules:
//  - Arguments are separated by blanks and tabs.
//  - Double quotes group text, blanks included, into one argument; inside quotes
//    "" stands for one double quote. A quote may open in the middle of a word
//    (-o"a b" is the one argument -oa b). An unclosed quote is an error (87).
//    Nothing else escapes: a backslash is a plain character.
//  - '%' followed by the name of a placeholder (the longest name in VALUES that
//    matches, compared without regard to ASCII case) is replaced by its value.
//    "%%" is one '%'; a '%' followed by no known name stays as it is.
//  - A value is inserted as text into the argument it stands in and is never
//    split or interpreted: blanks, quotes and '%' in it stay part of that one
//    argument. A placeholder that forms an unquoted argument on its own and
//    whose value is empty gives no argument at all (nor do several such
//    placeholders written together).
//  - The command the arguments make (each one blank apart, an argument holding a
//    blank or empty counted with two quotes) may be at most MAXLEN characters;
//    a longer one is refused with 206, never cut. MAXLEN 0 means no limit.
// 0 and *ARGV filled, else the error (also in the last error).
uint32_t SplitCommandTemplate(std::string_view tmpl, const std::map<std::string, std::string>& values,
                              std::vector<std::string>* argv, size_t maxLen = 255);

// Length of ARGV as one Windows-style command line (see SplitCommandTemplate).
size_t CommandLineLength(const std::vector<std::string>& argv) noexcept;

struct SpawnOptions {
  // Working directory of the child only ("" keeps the caller's).
  std::string workDir;
  // Standard output and error go to a pipe that Wait() hands to its callback.
  bool captureOutput = false;
  // Standard input: /dev/null unless the caller's is wanted.
  bool inheritStdin = false;
  // One descriptor the child keeps, at the same number (the port of a session
  // handed to an external program); -1 for none.
  int inheritFd = -1;
  // A program that outlives its starter (a resident program started at boot):
  // a session of its own, so a hang-up or signal of the starter's terminal or
  // process group never reaches it; standard input from /dev/null and no
  // descriptor beyond 0-2 (standard output and error stay the caller's unless
  // captured). inheritStdin or inheritFd together with it are refused (87).
  bool detached = false;
  // The child's umask (e.g. 077: what an outside archiver writes is its
  // owner's alone, whatever the operator's umask); -1 keeps the caller's.
  // Set in the child only: the caller's other threads go on with their own.
  int childUmask = -1;
};

// A started child. Not copyable; movable. Dropping a Process that still runs
// leaves the program running (as closing a Windows process handle does) and
// reaps it in the background once it ends; a child whose output was captured
// then loses its pipe, and its further writes fail (EPIPE or SIGPIPE).
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts ARGV[0] (a path; no search here, see ResolveCommand) with ARGV as its
  // arguments. 0, or the Windows error of the failed start: 2 missing program
  // or working directory, 5 not permitted, 193 not an executable format, 87 for
  // an empty ARGV or while this Process's child still runs (an ended one may be
  // replaced).
  uint32_t Start(const std::vector<std::string>& argv, const SpawnOptions& options = {});

  // Waits up to TIMEOUTMS milliseconds (negative: without limit) for the child to
  // end, handing captured output to ONOUTPUT as it arrives. 0 when it ended (its
  // output read to the end; ExitCode() set); 1460 when the time ran out (the
  // child runs on; call again to go on waiting); 6 when nothing was started.
  uint32_t Wait(int timeoutMs, const std::function<void(std::string_view)>& onOutput = {});

  bool Started() const { return pid_ > 0; }
  bool Ended() const { return ended_; }
  pid_t Pid() const { return pid_; }
  // The exit code once ended: the program's status, or 128 + the signal that
  // ended it; -1 while it runs, or when its status was collected elsewhere.
  int ExitCode() const { return exitCode_; }
  // The signal that ended the child, 0 when it exited by itself.
  int TermSignal() const { return termSignal_; }
  // Sends SIGTERM (or SIGKILL when HARD) to a running child.
  uint32_t Kill(bool hard = false);

 private:
  void Reset() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int outFd_ = -1;
  bool ended_ = false;
  int exitCode_ = -1;
  int termSignal_ = 0;
};

// Starts ARGV and waits up to TIMEOUTMS (negative: no limit). The start result
// (0 or the Windows error) is returned; *EXITCODE gets the exit code, or -1 when
// the wait ended before the child (which then runs on); *OUTPUT (when given)
// collects standard output and error together.
uint32_t RunAndWait(const std::vector<std::string>& argv, const SpawnOptions& options, int timeoutMs,
                    int* exitCode, std::string* output = nullptr);

// The process's own argument memory is what /proc/PID/cmdline shows every local
// user. True when TEXT (a string of argv) lies in it.
bool InArgumentMemory(const char* text);
// Moves one argument out of that memory: ARG then points at a copy on the heap,
// kept for the life of the process (the argv array stays valid for everyone who
// reads it), and the bytes where it stood read '*'. False, and nothing changed,
// when ARG does not lie in the argument memory (moved already, or made by the
// program) or the memory's bounds cannot be read.
bool ConcealArgument(char*& arg);

}  // namespace plat
