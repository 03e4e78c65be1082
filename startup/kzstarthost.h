// kzstarthost: the start sequence's host (startup/kzstartrun.h) over the host
// library of this process, its optional entry points and the host login of the
// calling thread.
#pragma once
#include <cstdint>
#include <string>

#include "startup/kzstartrun.h"

class TStartupHostLibrary : public TStartupHost {
 public:
  int32_t SetErrorMode(int32_t Mode) override;
  bool ServerConnect() override;
  // The system login of this thread, made anew: a run that stopped early kept
  // its login, and the server may have closed that connection since (the
  // operator answering the start-up questions, a window left open).
  bool Login(uint32_t& Error) override;
  void Logout() override;
  int32_t Build() override;
  bool IsProgramConnected(const std::string& Name) override;
};
