// kzinit: makes a ready installation under ROOT: the directory tree, the main
// configuration ROOT/SYSTEM/KZCFG.STD (host fields from the host when one is
// running), the default nodelist definitions, the starting archiver table,
// the data files that start empty and KZ.INI on the host. What exists already
// is kept, so a second run changes nothing.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/archlib.h"
#include "common/cfgio.h"
#include "common/cfglib.h"
#include "common/hosthome.h"
#include "common/qoapi.h"
#include "common/qoserror.h"
#include "databases/kzinit.h"
#include "ftn/eventlib.h"
#include "hostclient/qorecords.h"
#include "hostclient/qosrv.h"
#include "platform/lasterror.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigName = "KZCFG.STD";

void Usage(std::ostream& out) {
  out << "kzinit - make a ready installation\n"
         "\n"
         "usage:\n"
         "  kzinit ROOT        create ROOT and its directory tree, ROOT/SYSTEM/KZCFG.STD,\n"
         "                     KZNLDEF.DAT, KZEVTS.DAT, KZARCH.DAT, the announcement\n"
         "                     templates TANN.TPL, ANN.TPL, FANN.TPL and the data files\n"
         "                     that start empty (KZMAGIC.DAT, KZFREQ.DAT ...) and the\n"
         "                     hatch folder HATCH in the TIC inbound (ROOT/INBOUND/TICS/\n"
         "                     HATCH), yours alone (mode 0700); with a running host\n"
         "                     server the sysop, system, location and phone\n"
         "                     come from the host and KZ.INI is written on the host\n"
         "                     (QO:\\KZDATA\\KZ.INI)\n"
         "  kzinit /? | --help this text\n"
         "\n"
         "ROOT is a folder, relative to the current one (kz/node) or absolute\n"
         "(/srv/kz/node). A word that starts with \"/\" and names no folder below another\n"
         "(/HELP, /BOGUS) is taken for a switch and refused; a folder right below / is\n"
         "written with a \"/\" at its end: kzinit /kz/\n"
         "\n"
         "Files that exist already are kept; the programs run with ROOT as their\n"
         "current directory. The host is found as every program finds it\n"
         "(BrakkenServer, BrakkenServerIP, discovery).\n"
         "\n"
         "Exit codes: 0 the installation is ready (without a host server KZ.INI is not\n"
         "written), 1 something could not be made, read or written (named on standard\n"
         "error), 2 no root, more than one, or a switch it does not know (this text on\n"
         "standard error).\n";
}

bool IsHelp(const std::string& a) {
  return a == "--help" || a == "-h" || a == "/?" || a == "-?" || a == "/h" || a == "/H" || a == "/help" ||
         a == "/HELP" || a == "/Help";
}

// A word the way a switch is written: "-x", or "/WORD" with no folder below
// it (a mistyped /HELP must not become an installation at the top of the
// disk). A folder right below / is written "/kz/".
bool LooksLikeSwitch(const std::string& a) {
  if (a[0] == '-') return true;
  return a[0] == '/' && a.size() > 1 && a.find('/', 1) == std::string::npos;
}

// The login name of the user running kzinit: the sysop of an installation
// made while no host told us one (messages need a sender name).
std::string LoginName() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr && *pw->pw_name)
    return pw->pw_name;
  for (const char* var : {"LOGNAME", "USER"})
    if (const char* v = std::getenv(var); v != nullptr && *v) return v;
  return std::string();
}

// A record whose sysop name nothing gave gets the login name, said on the
// console: without one every message written here would lack a sender.
void FillSysopName(TKZConfig& cfg, bool haveHost) {
  if (!cfg.SysopName.empty()) return;
  const char* why = haveHost ? "the host names none" : "no host server to ask";
  const std::string login = LoginName();
  if (login.empty()) {
    std::cout << "No sysop name: " << why << " and no login name; set one with KZCONFIG\n";
    return;
  }
  cfg.SysopName = login;
  std::cout << "Sysop name \"" << cfg.SysopName.str() << "\" taken from the login name (" << why
            << "); KZCONFIG changes it\n";
}

// The folder kztic takes hatch TICs from: a TIC there sends any file this
// user can read, so it is read only while it is this user's alone, and is
// made so here (as the TIC journals' and the toss's work folders are).
bool MakeHatchDir(const TKZConfig& cfg) {
  std::string dir = cfg.TicsInPath.str();
  if (dir.empty() || dir.back() != '/') dir += '/';
  dir += "HATCH";
  const int err = cfgio::MakePrivateDir(dir);
  if (err == 0) {
    std::cout << "Ready " << dir << "/ (hatch TICs; this user's alone)\n";
    return true;
  }
  if (err == cfgio::kNotOurDir)
    std::cerr << "kzinit: " << dir
              << " is not a folder of this user (a link, a file or another user's): set it aside and run kzinit "
                 "again to make this user's own\n";
  else
    std::cerr << "kzinit: " << cfgio::PrivateDirProblem(dir, err) << "\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && IsHelp(argv[1])) {
    Usage(std::cout);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '\0') {
    Usage(std::cerr);
    return 2;
  }
  // A root given as a switch is a mistyped one, not a folder to make.
  if (LooksLikeSwitch(argv[1])) {
    std::cerr << "kzinit: unknown switch " << argv[1];
    if (argv[1][0] == '/') std::cerr << " (a folder right below / is written " << argv[1] << "/)";
    std::cerr << "\n\n";
    Usage(std::cerr);
    return 2;
  }
  std::error_code ec;
  const fs::path root = fs::absolute(fs::path(argv[1]), ec).lexically_normal();
  if (ec) {
    std::cerr << "kzinit: cannot use " << argv[1] << ": " << ec.message() << "\n";
    return 1;
  }
  {
    // Every directory made from the root must fit the fields that hold it:
    // a root that does not is refused before anything is made.
    std::string why;
    TKZConfig probe;
    std::string rootText = root.string();
    if (rootText.empty() || rootText.back() != '/') rootText += '/';
    if (rootText.size() > kMaxRootDirLen) {
      std::cerr << "kzinit: the root " << rootText << " is longer than " << kMaxRootDirLen << " characters\n";
      return 1;
    }
    if (!FillDefaultPaths(rootText, probe, &why)) {
      std::cerr << "kzinit: the root " << rootText << " is too long: " << why << "\n";
      return 1;
    }
  }
  fs::create_directories(root, ec);
  if (ec) {
    std::cerr << "kzinit: cannot create " << root.string() << ": " << ec.message() << "\n";
    return 1;
  }
  if (::chdir(root.c_str()) != 0) {
    std::cerr << "kzinit: cannot enter " << root.string() << "\n";
    return 1;
  }
  if (!MakeSystemDir()) return 1;
  const std::string rootDir = RootDir();
  const std::string cfgFile = SystemDir() + kConfigName;

  // The record's host main directory is [QO5PATH]: the host's home directory
  // this computer has stored (empty while none is).
  std::string hostHome;
  if (!ReadHostHomeDir("", hostHome))
    std::cout << "The registry could not be read: the host's main directory is left empty\n";
  SetHostHomeDir(hostHome);

  auto host = std::make_unique<TMakebrak>();
  bool haveHost = false;
  const bool loggedIn = HostLogin("");
  if (loggedIn) {
    haveHost = GetHostMakebrak(*host);
    if (!haveHost)
      std::cout << "The host's configuration could not be read (" << HostErrorText(plat::GetLastError())
                << "): host fields left empty\n";
  } else {
    std::cout << "No host server answered (" << HostErrorText(plat::GetLastError())
              << "): host fields left empty, KZ.INI not written\n";
  }

  int rc = 0;
  std::string why;
  TKZConfig cfg;
  if (fs::exists(cfgFile, ec)) {
    if (!ReadConfigRec(cfgFile, cfg, &why)) {
      std::cerr << "kzinit: cannot read " << cfgFile << ": " << why << "\n";
      rc = 1;
    } else {
      std::cout << "Kept " << cfgFile << "\n";
    }
  } else if (!SetConfigDefaults(rootDir, cfg, haveHost ? host.get() : nullptr, &why)) {
    std::cerr << "kzinit: " << why << "\n";
    rc = 1;
  } else {
    FillSysopName(cfg, haveHost);
    if (!WriteConfigFile(cfgFile, cfg, &why)) {
      std::cerr << "kzinit: cannot write " << cfgFile << ": " << why << "\n";
      rc = 1;
    } else {
      std::cout << "Wrote " << cfgFile << "\n";
    }
  }
  TKZConfig expanded;
  if (rc == 0 && !LoadConfig(cfgFile, expanded, &why)) {
    std::cerr << "kzinit: " << cfgFile << ": " << why << "\n";
    rc = 1;
  }
  if (rc == 0 && !CheckConfigPaths(expanded)) rc = 1;
  if (rc == 0) {
    const struct {
      const char* name;
      std::function<bool(std::string*)> make;
    } files[] = {
        {kNlDefFileName, [&](std::string* w) { return CreateDefaultNlDefs(expanded, w); }},
        {kEventFile, [&](std::string* w) { return CreateDefaultEvents(expanded, w); }},
        {kArchiverFileName, [&](std::string* w) { return CreateDefaultArchivers(SystemDir() + kArchiverFileName, w); }},
        {"TANN.TPL, ANN.TPL, FANN.TPL", [&](std::string* w) { return CreateDefaultTemplates(SystemDir(), w); }},
    };
    for (const auto& f : files) {
      if (!f.make(&why)) {
        std::cerr << "kzinit: " << why << "\n";
        rc = 1;
      } else {
        std::cout << "Ready " << SystemDir() << f.name << "\n";
      }
    }
    if (!MakeHatchDir(expanded)) rc = 1;
    std::vector<std::string> made;
    if (!CreateEmptyDataFiles(SystemDir(), &made, &why)) {
      std::cerr << "kzinit: " << why << "\n";
      rc = 1;
    } else if (!made.empty()) {
      std::string names;
      for (const std::string& n : made) names += " " + n;
      std::cout << "Made empty in " << SystemDir() << ":" << names << "\n";
    }
  }
  if (loggedIn) {
    if (rc == 0) {
      if (WriteHostIni(expanded, &why)) {
        std::cout << "Wrote " << kHostIniPath << " on the host\n";
      } else {
        std::cerr << "kzinit: " << why << "\n";
        rc = 1;
      }
    }
    if (!HostLogout("")) std::cerr << "kzinit: logging out of the host: " << HostErrorText(plat::GetLastError()) << "\n";
  }
  QosrvDisconnect();  // the connection and its callback thread go before the exit
  return rc;
}
