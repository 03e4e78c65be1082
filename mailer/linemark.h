// linemark: which lines are running, for every process of the installation.
// A running line thread holds an exclusive lock on the byte of its node number
// in KZONLINE.LCK of the system directory. The lock belongs to the process and
// goes with it, also when it is killed, so a line whose byte nobody holds is
// run by nobody: the poll entries it left Locked (a kzonline killed during a
// call, or between a session and its poll update) are released, by the line
// when it starts again, by the controller at its start and by the dispatcher
// of any running controller meanwhile.
#pragma once
#include <cstdint>
#include <string>

#include "platform/files.h"

inline constexpr const char* kLineMarkFile = "KZONLINE.LCK";

class TLineRunMark {
 public:
  // Takes the byte of Node in SysDir's KZONLINE.LCK. False, with Why (what
  // went wrong and what the operator does), when another process runs that
  // line or the file cannot be opened; the line does not run then.
  bool Take(const std::string& sysDir, int32_t node, std::string& why);
  void Drop();
  bool Held() const { return node_ > 0; }

 private:
  plat::File file_;
  int32_t node_ = 0;
};

// Some process holds line Node's byte (a mark file that cannot be opened
// answers true: nothing is released on a guess). Only asked, never taken, so
// a look never refuses the mark to a line that starts meanwhile.
bool LineRunning(const std::string& sysDir, int32_t node);

// Some process holds the byte of some line (a mark file that cannot be opened
// answers true). Asked as LineRunning.
bool AnyLineRunning(const std::string& sysDir);

// Releases the poll entries Locked by a line that no process runs (the line
// that took the entry, whatever line it names; an entry whose holder is not
// known only when no line runs at all); the number released (-1 when the
// poll queue cannot be read).
int32_t ReleaseAbandonedPollLocks(const std::string& sysDir);
// Releases the poll entries this line holds Locked: at its start, once it
// holds its mark, no one else can hold them.
int32_t ReleaseOwnPollLocks(int32_t node);
