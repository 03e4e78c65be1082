// kzstarthost: the start sequence's host (startup/kzstartrun.h) over the host
// library of this process, its optional entry points and the host login of the
// calling thread.
#pragma once
#include <cstdint>
#include <string>

#include "startup/kzstartrun.h"

class TStartupHostLibrary : public TStartupHost {
 public:
  // KZSTART waits for its server in its own way (its counted login tries,
  // its Cancel): a search here makes one pass even when a service manager
  // started it, so that it can start the server when none answers.
  TStartupHostLibrary();
  int32_t SetErrorMode(int32_t Mode) override;
  void SetCallLimit(int32_t Secs) override;
  bool ServerConnect(uint32_t& Error) override;
  // The system login of this thread, made anew: a run that stopped early kept
  // its login, and the server may have closed that connection since (the
  // operator answering the start-up questions, a window left open).
  bool Login(uint32_t& Error) override;
  void Logout() override;
  int32_t Build() override;
  bool IsProgramConnected(const std::string& Name, uint32_t& Error) override;
  // True once a host call was not answered in time: the server is asked
  // nothing more at the program's end.
  bool Hangs() const { return hangs_; }

 private:
  // Error as the call left it, noting a call that ran out of time.
  uint32_t Noted(uint32_t Error);
  bool hangs_ = false;
};
