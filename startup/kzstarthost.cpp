#include "startup/kzstarthost.h"

#include "common/qoapi.h"
#include "hostclient/qosrv.h"
#include "startup/qoentry.h"

int32_t TStartupHostLibrary::SetErrorMode(int32_t mode) { return qoentry::SetBrakkenErrorMode(mode); }

bool TStartupHostLibrary::ServerConnect() { return BrakkenServerConnect(nullptr) == 1; }

bool TStartupHostLibrary::Login() {
  if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
  return HostLogin("KZStart System Startup");
}

void TStartupHostLibrary::Logout() { HostLogout("KZStart Startup Complete"); }

int32_t TStartupHostLibrary::Build() { return GetBrakkenBuild(); }

bool TStartupHostLibrary::IsProgramConnected(const std::string& name) { return qoentry::IsProgramConnected(name); }
