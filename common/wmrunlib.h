// WMRUNLIB: one running copy per program. The lock is named after the class of the
// program's main window and held until the program ends.
#pragma once
#include <cstdint>
#include <string>

#include "platform/winmsg.h"

struct TRunningInstance {
  // Another copy runs: this one must end, whether or not that copy has a window yet.
  bool AnotherCopy = false;
  // The running copy's main window when it has one (it was asked to restore itself
  // when Restore was set).
  plat::HWND Window;
  // Non-zero when the check itself failed (the runtime directory was refused ...);
  // plat::WinMsgProblemText() says why.
  uint32_t Error = 0;
};

// First copy: AnotherCopy false and Error 0, and the lock is kept until the program ends.
TRunningInstance CheckRunningInstance(const std::string& ClassName, bool Restore);
