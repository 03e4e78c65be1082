// kzfreq: tries a file request from the command line, as a remote would make
// it on a line: the response the remote would get and the files that would go.
#include <cstdio>
#include <cstring>
#include <string>

#include <cstdlib>
#include <fstream>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "common/qoapi.h"
#include "common/qoserror.h"
#include "platform/lasterror.h"
#include "mailer/freqform.h"

namespace {

// Turns the command line into a node number, test options and a request text, loads the
// configuration, runs the request once and prints the result. Options are checked before any
// configuration is read, so a usage error ends early. The host is logged in to only when the file
// request table has an entry that needs it. Results go to standard output and errors to standard
// error.
constexpr const char* kUsage =
    "usage: kzfreq --node N [--from ADDR] [--speed N] [--secured] [--kz-only] REQUEST...\n"
    "Runs a file request for the line of host node N as if the remote ADDR\n"
    "(default 99:1/1) had sent it at the connect speed N (default 24000), and\n"
    "prints the response and the files found. --secured counts the session as\n"
    "secured, --kz-only the remote as a mailer of this system's own kind.\n"
    "Each REQUEST is one line of the request: NAME[ !PASSWORD].\n"
    "The configuration is KZCFG.STD (and KZCFG.N) of the system directory.\n"
    "Exit codes: 0 files found, 1 none found, 2 usage or configuration error.";

// Reads whole records until one that is not skipped names a file area. A missing file, an empty
// one or a cut-off last record ends the loop and counts as no host areas.
bool UsesHostAreas() {
  std::ifstream in(SystemDir() + kFreqDirFile, std::ios::binary);
  TFreqDirRec r;
  while (in.read(reinterpret_cast<char*>(&r), sizeof r))
    if (r.Skip == 0 && r.FileArea != kFreqUseFileSpec) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  TFreqTestOptions opt = TFileRequestTest::Defaults();
  int node = -1;
  std::string request;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Captures i by reference, so taking a value also moves the loop past it. The next word is
    // taken whatever it looks like: "--from --secured" sets the address to "--secured".
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kzfreq: %s needs a value (see --help)\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::puts(kUsage);
      return 0;
    } else if (a == "--node") {
      const char* v = value("--node");
      char* end = nullptr;
      const long n = std::strtol(v, &end, 10);
      // An empty value needs its own test, since strtol then leaves end at the terminator as for a
      // good number. "12x" fails on *end, and an overflowing number is clamped by strtol and fails
      // the range.
      if (*v == 0 || *end != 0 || n < 0 || n > 65535) {
        std::fprintf(stderr, "kzfreq: --node takes a host node number, not \"%s\"\n", v);
        return 2;
      }
      node = static_cast<int>(n);
    } else if (a == "--from") {
      opt.Address = value("--from");
    } else if (a == "--speed") {
      opt.Speed = value("--speed");
    } else if (a == "--secured") {
      opt.Secured = true;
    } else if (a == "--kz-only") {
      opt.KzOnly = true;
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "kzfreq: unknown option %s (see --help)\n", a.c_str());
      return 2;
    } else {
      // Each remaining argument becomes one CR LF line, so a name and its password must be quoted
      // together as one argument.
      request += a + "\r\n";
    }
  }
  if (node < 0 || request.empty()) {
    std::fprintf(stderr, "kzfreq: --node and at least one REQUEST are needed (see --help)\n");
    return 2;
  }
  InitSystemDir();
  TSessionLine line;
  std::string why;
  if (!LoadConfig(SystemDir() + "KZCFG.STD", line.Cfg, &why)) {
    std::fprintf(stderr, "kzfreq: no configuration %sKZCFG.STD: %s\n", SystemDir().c_str(), why.c_str());
    return 2;
  }
  // Loads the node's file into a copy, so a failed load leaves the standard configuration in use.
  // For node 2 the file is KZCFG.2.
  TKZConfig own = line.Cfg;
  if (LoadConfig(SystemDir() + "KZCFG." + std::to_string(node), own)) line.Cfg = own;
  line.HostNode = node;
  // Host file areas need the host; a table without them runs without it.
  bool host = false;
  if (UsesHostAreas()) {
    host = HostLogin("");
    if (!host)
      std::fprintf(stderr, "kzfreq: no host login (%s): host file areas find nothing\n",
                   HostErrorText(plat::GetLastError()).c_str());
  }
  const TFreqTestResult r = TFileRequestTest::Run(line, opt, request);
  // Logs out before the error check, so both ways out below leave no login open.
  if (host) HostLogout("");
  if (!r.Error.empty()) {
    std::fprintf(stderr, "kzfreq: %s\n", r.Error.c_str());
    return 2;
  }
  for (const auto& l : r.Log) std::printf("log: %s\n", l.c_str());
  std::puts(kFreqTestLabel);
  for (const auto& l : r.Response) std::printf("%s\n", l.c_str());
  for (const auto& f : r.Files) std::printf("file: %s\n", f.c_str());
  return r.Found && !r.Files.empty() ? 0 : 1;
}
