// progstart: starting another program of the suite, and the private
// temporary directory of a program run.
//
// StartProgram starts a program by name (found as the suite finds programs:
// an absolute path as given, a bare name in the program directory, the tool
// directory, then PATH; never the current directory) with its parameters as
// whole arguments; no shell ever sees them. A detached start runs the program
// in a session of its own that outlives its starter, with standard input from
// /dev/null and the starter's standard output and error; it is reaped in the
// background when the handle goes. A start that is not detached gives a
// handle to wait on and to read the exit code from. A show command asks
// nothing of the child (a window's show state has no meaning here).
//
// The private temporary directory is made with mkdtemp (mode 0700) inside
// $TEMP, else $TMPDIR, else /tmp, and removed with everything in it: files
// with fixed names in a shared temporary directory could be planted or linked
// by another local user.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"

// A started program. Movable; dropping a running one leaves it running and
// reaps it once it ends.
class TProgramHandle {
 public:
  TProgramHandle() = default;
  // Started: the start succeeded. StartError(): 0, or the Windows error of
  // the failed start (2 not found, 5 not permitted, 193 not executable ...).
  bool Started() const { return proc_.Started(); }
  explicit operator bool() const { return Started(); }
  uint32_t StartError() const { return startError_; }
  int Pid() const { return proc_.Pid(); }
  // The program's path as it was found ("" when it was not).
  const std::string& Path() const { return path_; }
  // Waits up to TimeoutMs (negative: without limit); true when it ended.
  bool Wait(int TimeoutMs);
  // The exit code of an ended program: its status, or 128 + the signal that
  // ended it. False when it has not ended, was never started, or its status
  // was collected elsewhere.
  bool GetExitCode(int& Code) const;

 private:
  friend TProgramHandle StartProgram(const std::string&, const std::vector<std::string>&, bool, int32_t,
                                     const std::string&);
  plat::Process proc_;
  uint32_t startError_ = 0;
  std::string path_;
};

// Starts CommandLine (a program name or path) with Parameters, each one whole
// argument. Detached: see above. ShowCommand is accepted and asks nothing.
// WorkDir: the child's working directory only ("" keeps ours). The thread's
// last error is the start error (0 when started).
TProgramHandle StartProgram(const std::string& CommandLine, const std::vector<std::string>& Parameters,
                            bool Detached, int32_t ShowCommand, const std::string& WorkDir = {});

// The start error as a text: "error 2 (The system cannot find the file specified.)".
std::string StartErrorText(uint32_t Error);

// ---- the private temporary directory -----------------------------------------

// Where private temporary directories are made: $TEMP, else $TMPDIR, else /tmp.
std::string TempBaseDir();

class TPrivateTempDir {
 public:
  TPrivateTempDir() = default;
  ~TPrivateTempDir() { Remove(); }
  TPrivateTempDir(const TPrivateTempDir&) = delete;
  TPrivateTempDir& operator=(const TPrivateTempDir&) = delete;

  // Makes the directory ("<base>/<Stem>.XXXXXX", mode 0700); false with *Why.
  // It stays locked while this object has it, so that RemoveDeadDirs can tell
  // it from the directory of a run that was killed.
  bool Create(const std::string& Stem, std::string* Why = nullptr);
  // The directory with a trailing "/" ("" before Create).
  const std::string& Path() const { return path_; }
  // Path() + Name.
  std::string File(const std::string& Name) const { return path_ + Name; }
  // Removes the directory and everything in it; false when something stayed.
  bool Remove();
  // Removes the directories <base>/<Stem>.XXXXXX of this user whose run ended
  // without removing them (killed); those of running programs stay. The
  // number removed.
  static int RemoveDeadDirs(const std::string& Stem);

 private:
  std::string path_;
  int lockFd_ = -1;
};

// The program's own private temporary directory, made by InitProgramTemp at
// start and removed with its contents when the program ends normally.
bool InitProgramTemp(const std::string& Stem, std::string* Why = nullptr);
// Its path with a trailing "/" ("" when it was not made).
const std::string& ProgramTempDir();
// Removes it now (also run at exit).
void RemoveProgramTemp();
