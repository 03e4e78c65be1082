/*
 * Carries the start sequence's calls to the host library and remembers whether one ran out of
 * time. The calls that can report a timeout pass their error through Noted, which sets hangs_ for
 * good; Logout then leaves the server alone.
 */
#include "startup/kzstarthost.h"

#include "common/qoapi.h"
#include "hostclient/qosrv.h"
#include "platform/lasterror.h"
#include "startup/qoentry.h"

TStartupHostLibrary::TStartupHostLibrary() { QosrvSetServiceRetry(0); }

uint32_t TStartupHostLibrary::Noted(uint32_t error) {
  if (error == kHostCallTimedOut) hangs_ = true;
  return error;
}

int32_t TStartupHostLibrary::SetErrorMode(int32_t mode) { return qoentry::SetBrakkenErrorMode(mode); }

// Seconds become milliseconds: 30 gives 30000.
void TStartupHostLibrary::SetCallLimit(int32_t secs) { QosrvSetCallLimit(uint32_t(secs) * 1000); }

bool TStartupHostLibrary::ServerConnect(uint32_t& error) {
  error = 0;
  if (BrakkenServerConnect(nullptr) == 1) return true;
  // Only a timeout is passed on; after other failures error stays 0.
  if (Noted(plat::GetLastError()) == kHostCallTimedOut) error = kHostCallTimedOut;
  return false;
}

bool TStartupHostLibrary::Login(uint32_t& error) {
  if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
  if (HostLogin("KZStart System Startup")) return true;
  error = Noted(plat::GetLastError());
  return false;
}

void TStartupHostLibrary::Logout() {
  if (!hangs_) HostLogout("KZStart Startup Complete");
}

int32_t TStartupHostLibrary::Build() { return GetBrakkenBuild(); }

bool TStartupHostLibrary::IsProgramConnected(const std::string& name, uint32_t& error) {
  error = 0;
  // Cleared first, so a timeout left by an earlier call is not taken for this one's.
  plat::SetLastError(0);
  if (qoentry::IsProgramConnected(name)) return true;
  // The walk ends with a failed call: the end of the list, or one not answered.
  if (Noted(plat::GetLastError()) == kHostCallTimedOut) error = kHostCallTimedOut;
  return false;
}
