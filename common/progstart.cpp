#include "common/progstart.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/execlib.h"
#include "common/qoserror.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

bool TProgramHandle::Wait(int TimeoutMs) {
  if (!proc_.Started()) return false;
  if (proc_.Ended()) return true;
  return proc_.Wait(TimeoutMs) == 0;
}

bool TProgramHandle::GetExitCode(int& Code) const {
  if (!proc_.Started() || !proc_.Ended() || proc_.ExitCode() < 0) return false;
  Code = proc_.ExitCode();
  return true;
}

TProgramHandle StartProgram(const std::string& CommandLine, const std::vector<std::string>& Parameters,
                            bool Detached, int32_t /*ShowCommand*/, const std::string& WorkDir) {
  TProgramHandle h;
  std::vector<std::string> argv{CommandLine};
  argv.insert(argv.end(), Parameters.begin(), Parameters.end());
  std::vector<std::string> resolved;
  if (const uint32_t rc = plat::ResolveCommand(argv, ExecSearch(), &resolved)) {
    h.startError_ = rc;
    plat::SetLastError(rc);
    return h;
  }
  h.path_ = resolved[0] == "/bin/sh" && resolved.size() > 1 ? resolved[1] : resolved[0];
  plat::SpawnOptions options;
  options.detached = Detached;
  options.workDir = WorkDir;
  h.startError_ = h.proc_.Start(resolved, options);
  plat::SetLastError(h.startError_);
  return h;
}

std::string StartErrorText(uint32_t Error) {
  return "error " + std::to_string(Error) + " (" + Win32ErrorText(Error) + ")";
}

// ---- the private temporary directory -----------------------------------------

std::string TempBaseDir() {
  for (const char* name : {"TEMP", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "/tmp";
}

bool TPrivateTempDir::Create(const std::string& Stem, std::string* Why) {
  Remove();
  std::string base = TempBaseDir();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string tmpl = base + "/" + Stem + ".XXXXXX";
  // mkdtemp makes the directory mode 0700 and never takes an existing name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    if (Why) *Why = "cannot make a private directory in " + base + ": " + plat::WinErrorText(plat::WinErrorFromErrno(errno));
    return false;
  }
  path_ = tmpl + "/";
  return true;
}

bool TPrivateTempDir::Remove() {
  if (path_.empty()) return true;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  const bool gone = !std::filesystem::exists(path_, ec);
  path_.clear();
  return gone;
}

namespace {

TPrivateTempDir& ProgramTemp() {
  static TPrivateTempDir dir;
  return dir;
}

}  // namespace

// The static's destructor removes the directory at exit (a return from main
// or exit()).
bool InitProgramTemp(const std::string& Stem, std::string* Why) { return ProgramTemp().Create(Stem, Why); }

const std::string& ProgramTempDir() { return ProgramTemp().Path(); }

void RemoveProgramTemp() { ProgramTemp().Remove(); }
