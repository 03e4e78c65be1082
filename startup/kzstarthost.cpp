#include "startup/kzstarthost.h"

#include "common/qoapi.h"
#include "hostclient/qosrv.h"
#include "platform/lasterror.h"
#include "startup/qoentry.h"

int32_t TStartupHostLibrary::SetErrorMode(int32_t mode) { return qoentry::SetBrakkenErrorMode(mode); }

bool TStartupHostLibrary::ServerConnect() { return BrakkenServerConnect(nullptr) == 1; }

bool TStartupHostLibrary::Login(uint32_t& error) {
  if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
  if (HostLogin("KZStart System Startup")) return true;
  error = plat::GetLastError();
  return false;
}

void TStartupHostLibrary::Logout() { HostLogout("KZStart Startup Complete"); }

int32_t TStartupHostLibrary::Build() { return GetBrakkenBuild(); }

bool TStartupHostLibrary::IsProgramConnected(const std::string& name) { return qoentry::IsProgramConnected(name); }
