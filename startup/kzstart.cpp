// kzstart: brings up a whole installation. Run it in the installation's root:
// after a short count-down it makes sure the host server runs and accepts the
// system login, then starts the host's online, mail and SMTP programs and the
// suite's KZECHO, KZONLINE and KZTOOLS, each only when it is not running yet and
// each waited for until it is ready. Every step is shown in the window and
// written to KZSTART.LOG in the root.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "common/cmdlib.h"
#include "common/execlib.h"
#include "common/qoapi.h"
#include "gui/asklib.h"
#include "gui/displaycheck.h"
#include "gui/qtwinmsg.h"
#include "gui/serverchoice.h"
#include "gui/testseams.h"
#include "hostclient/qosrv.h"
#include "platform/names.h"
#include "platform/process.h"
#include "startup/kzstartform.h"
#include "startup/kzstarthost.h"
#include "startup/proclist.h"

namespace {

void Usage() {
  std::printf(
      "kzstart - starts the whole installation\n\n"
      "Usage: kzstart [/QOUUCP]\n\n"
      "Run it in the installation's root (which holds SYSTEM/KZCFG.STD). After a\n"
      "count-down it starts the host server unless one answers, logs in as the\n"
      "system, and starts QOONLINE, the mail gateway (QOMAIL, or QOUUCP with\n"
      "/QOUUCP) and QOSMTP from the host directory, then KZECHO, KZONLINE and\n"
      "KZTOOLS, as the start-up options choose. A program that runs already is not\n"
      "started again. The steps are logged to KZSTART.LOG.\n\n"
      "The host server (QOSERVER from the host directory) is started with --data and\n"
      "the data folder of the server KZSTART found running at an earlier start on\n"
      "this computer, working there; never without one, in the programs' folder or\n"
      "on a folder that holds no host (host.db), nor beside a server that holds\n"
      "that folder but did not answer. A server it started that then\n"
      "refuses the system login, or accepts none in time, is stopped again.\n\n"
      "Each call to the host server must be answered within 30 seconds (the value\n"
      "QoServerTimeout, 1 to 600, beside the start-up options in the registry key\n"
      "Software\\Quillbrook\\Vantorim Ravelo\\KZStart): a server that runs but is\n"
      "stopped or hangs stops the run, and KZSTART.LOG says what to do.\n\n"
      "  /QOUUCP  the mail gateway is QOUUCP instead of QOMAIL\n\n"
      "The first run asks for the host directory (offering the folder that holds\n"
      "the host's programs, beside kzstart or on the PATH), which also becomes the\n"
      "host main directory of SYSTEM/KZCFG.STD while that is empty, and for the\n"
      "start-up options. A program counts as running when it runs from this installation:\n"
      "the suite's from the root, the host's from the host directory.\n\n"
      "Exit codes: 0 every program started and the window closed itself;\n"
      "1 the start stopped early, was cancelled, or the installation is incomplete;\n"
      "4 no display.\n");
}

// Detached starts: the programs outlive KZSTART. The children stay ours until
// they end, so a program that ends at once is noticed.
class TDetachedStarter : public TProgramStarter {
 public:
  static constexpr int kStopWaitMs = 10000;

  uint32_t Start(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
                 const std::string& workDir, int, int64_t& id) override {
    plat::ProgramSearch search = ExecSearch();
    if (!dir.empty()) search = plat::ProgramSearch{dir, "", false};  // the host's programs: its directory only
    std::vector<std::string> command{name};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<std::string> argv;
    if (uint32_t rc = plat::ResolveCommand(command, search, &argv)) return rc;
    plat::SpawnOptions options;
    options.detached = true;
    options.workDir = workDir;
    plat::Process p;
    if (uint32_t rc = p.Start(argv, options)) return rc;
    id = next_++;
    started_.emplace(id, std::move(p));
    return 0;
  }
  bool HasEnded(int64_t id, int& exitCode) override {
    auto it = started_.find(id);
    if (it == started_.end()) return false;
    if (!it->second.Ended() && it->second.Wait(0) != 0) return false;
    exitCode = it->second.ExitCode();
    return true;
  }
  bool Stop(int64_t id) override {
    auto it = started_.find(id);
    if (it == started_.end()) return true;
    plat::Process& p = it->second;
    if (p.Ended()) return true;
    // Asked to stop first (SIGTERM ends the host's programs in order), made to after a while.
    p.Kill(false);
    if (p.Wait(kStopWaitMs) == 0) return true;
    p.Kill(true);
    return p.Wait(kStopWaitMs) == 0;
  }

 private:
  std::map<int64_t, plat::Process> started_;
  int64_t next_ = 1;
};

class TProcFsList : public TProcessList {
 public:
  bool IsProgramRunning(const std::string& name, const std::string& dir) override {
    return ::IsProgramRunning(name, dir);
  }
  std::vector<TProcessArgs> ProgramProcesses(const std::string& name) override {
    std::vector<TProcessArgs> out;
    const std::string want = ProcessNameKey(name);
    TProcessMonitor monitor;
    for (const TProcessMonitor::Entry& e : monitor.Entries()) {
      if (ProcessNameKey(e.name) != want) continue;
      TProcessArgs p{e.cwd, CommandLineOf(e.pid)};
      if (!p.Argv.empty()) out.push_back(std::move(p));
    }
    return out;
  }
};

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "/?") == 0) {
      Usage();
      return 0;
    }
  }
  CmdLineInit(argc, argv);
  const char* const noDisplay =
      "once a first run with one has set it up, QT_QPA_PLATFORM=offscreen kzstart runs it unseen";
  if (!RequireDisplay("kzstart", noDisplay)) return kExitNoDisplay;
  TDisplayGuard guard("kzstart", noDisplay);
  QApplication app(argc, argv);
  guard.Release();
  QApplication::setApplicationName("KZSTART");
  if (!WindowSwitchesKnown("kzstart", argc, argv, {{"/QOUUCP"}})) return 1;

  // 1. One copy: a second one brings the first forward and ends.
  TSingleInstance instance(TKZStartForm::kClassName);
  if (!instance.Check()) return 0;
  if (!instance.Problem().empty()) std::fprintf(stderr, "kzstart: %s\n", instance.Problem().c_str());

  // 2. The installation root is the current directory; nothing changes it.
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) {
    std::fprintf(stderr, "kzstart: the current directory cannot be read: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string root = cwd;

  // 3. An installation.
  if (!IsDir(root + "/SYSTEM")) {
    ShowMessage("MISSING SYSTEM DIRECTORY. IMPROPER INSTALLATION.\r\rRUN KZCONFIG FIRST");
    return 1;
  }
  if (!IsFile(root + "/SYSTEM/KZCFG.STD")) {
    ShowMessage("MISSING STANDARD CONFIGURATION. IMPROPER INSTALLATION.\r\rRUN KZCONFIG FIRST");
    return 1;
  }
  RegisterHostDisplayHooks();

  // 4. The window and the message loop.
  TStartupHostLibrary host;
  TDetachedStarter starter;
  TProcFsList processes;
  TKZStartForm form({&host, &starter, &processes, nullptr}, root, plat::ComputerName(), HasParam("/QOUUCP"));
  form.ProgramDir = plat::ProgramDir();
  form.DefaultHostDir = FindHostProgramsDir(form.ProgramDir);
  instance.Register(&form);
  form.show();
  QApplication::processEvents();
  SaveTestShot(&form, "kzstart ready");
  QObject::connect(&form, &TKZStartForm::Closed, &app, &QApplication::quit, Qt::QueuedConnection);
  app.exec();

  // A run that stopped early keeps its login until the window closes; a
  // server that did not answer in time is asked nothing more.
  if (!host.Hangs() && GetBrakkenThreadContext()) HostLogout("KZStart Shutdown");
  return form.Completed() ? 0 : 1;
}
