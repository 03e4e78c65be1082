// proclist: is a program running? KZSTART asks before it starts a program and
// again and again while it waits for one to come up.
//
// A TProcessMonitor takes one snapshot of the process list when it is made and
// never refreshes it; IsProgramRunning makes a fresh one for every question.
// The snapshot holds the processes of the calling user only (another user's
// program of the same name is not ours to wait for). A process's name is the
// file name of its executable (/proc/PID/exe), or, when that cannot be read,
// the file name of its first argument; a process that has ended but was not
// yet collected (a zombie) has neither and does not count.
//
// Names are compared without regard to ASCII case after both sides are cut at
// their first "." ("KZECHO.EXE" finds the program file kzecho, "MY.PROG.EXE" is
// compared as "my").
//
// A program runs for an installation when it runs from that installation's
// root: every program keeps the root as its current directory, so a process
// counts for a folder when its working directory is that folder. Another
// installation's copy of the same program does not count.
#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

class TProcessMonitor {
 public:
  struct Entry {
    pid_t pid = 0;
    std::string name;  // file name of the executable, as found
    std::string cwd;   // its working directory (empty when it cannot be read)
  };

  // Snapshot of the calling user's processes, read from /proc now. A /proc that
  // cannot be read gives an empty snapshot (nothing runs).
  TProcessMonitor();
  // A snapshot given whole (tests, and callers that filter one themselves).
  explicit TProcessMonitor(std::vector<Entry> entries);

  // True when a process of the snapshot carries PROGRAMNAME; an empty name is
  // never running. CurrentName() is then the name of the process found.
  bool IsRunning(std::string_view programName);
  // The same, counting only processes whose working directory is DIR (any
  // spelling of the path; an empty DIR counts every process).
  bool IsRunning(std::string_view programName, const std::string& dir);

  const std::string& CurrentName() const { return current_; }
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  std::string current_;
};

// A monitor for one question: true when PROGRAMNAME runs now (from DIR, when
// DIR is not empty).
bool IsProgramRunning(std::string_view programName, const std::string& dir = "");

// The part of a program or process name that is compared: the name cut before
// its first ".", lower-cased ("QOONLINE.EXE" -> "qoonline").
std::string ProcessNameKey(std::string_view name);

// The arguments process PID was started with (/proc/PID/cmdline), the program
// as started first; empty when they cannot be read (the process ended).
std::vector<std::string> CommandLineOf(pid_t pid);
