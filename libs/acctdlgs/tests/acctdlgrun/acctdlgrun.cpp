// acctdlgrun: loads libacctdlgs.so through its binding and calls one export, on a
// host context of its own, as a program of the suite would. For the end-to-end
// tests and the screenshots of the account dialogs.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>

#include "common/cmdlib.h"
#include "common/qoapi.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "libs/acctdlgs/binding/acctdlglib.h"
#include "platform/lasterror.h"

namespace {

const char* kHelp =
    "Usage: acctdlgrun [options] COMMAND [ARG] [/LOGIN] [/USER NAME] [/PWD PASSWORD]\n"
    "Loads libacctdlgs.so through its binding and calls one export on a host context\n"
    "of this program, logged in as the system (the host is found as every program\n"
    "finds it: $BrakkenServer ...).\n"
    "\n"
    "Commands:\n"
    "  login          PerformUserLogin; prints the result, the login record and\n"
    "                 the context's state afterwards\n"
    "  viewer         UserDatabaseViewer\n"
    "  editor NAME    the user's record from the host, UserDatabaseEditor, and\n"
    "                 UpdateUser after OK\n"
    "  access [N]     SelectUserAccess with room for N characters (default 23)\n"
    "\n"
    "Options:\n"
    "  --title TEXT   title of the login dialog\n"
    "  --keep         the login keeps the user logged in\n"
    "  --again        login: a second PerformUserLogin with the library loaded anew,\n"
    "                 printed as \"again-result\" and \"again-name\"\n"
    "  --as-user NAME log the context in as this user instead of the system; the\n"
    "                 password comes from the environment variable ACCTDLGRUN_PASSWORD\n"
    "  --no-host      no host connection at all\n"
    "  --no-gui       no QApplication (the library then shows no window)\n"
    "  --hold         after the call print \"held\" and wait for SIGTERM or SIGINT\n"
    "  --help         this text\n"
    "\n"
    "The switches from the first one written with \"/\" on belong to the library,\n"
    "which reads this program's command line: /LOGIN, /USER NAME, /PWD PASSWORD.\n"
    "Exit code 0 when the export answered true, 1 when false, 2 for bad arguments\n"
    "or a failed host login.\n";

// The 2 is main's exit code for bad arguments; the reason goes to stderr, so stdout keeps only
// results.
int Usage(const std::string& why) {
  std::fprintf(stderr, "acctdlgrun: %s (see --help)\n", why.c_str());
  return 2;
}

// Bounded by N, so a record field without a terminator is printed without reading into the next
// field.
std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// Looks at the full width, not just up to the first zero, so a password whose first byte alone was
// cleared still shows as "set".
bool AllZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// One line per field, key first, which Out() in acctenv.h picks apart by key. The password itself
// is never printed, only whether its 51 bytes are zero.
void PrintLogin(const TLoginData& d) {
  std::printf("size %d\n", d.Size);
  std::printf("name %s\n", Field(d.UserName, sizeof d.UserName).c_str());
  std::printf("password-bytes %s\n", AllZero(d.Password, sizeof d.Password) ? "zero" : "set");
  std::printf("keep %d\n", int(d.KeepUserLogin));
  std::printf("name-record %d %s\n", d.UserNameRec.UserId,
              Field(d.UserNameRec.Name, sizeof d.UserNameRec.Name).c_str());
  std::printf("user-record %d %s\n", d.UserRec.User.UserId,
              Field(d.UserRec.User.Name, sizeof d.UserRec.User.Name).c_str());
  std::printf("rights %d %d %d\n", int(d.MayEditUsers), int(d.Right1B), int(d.Right0B));
}

// A login as the system sets the flag but names no user, so it prints as 1 and "-"; a user kept by
// --keep appears by name.
void PrintContext() {
  TUserRecord who{};
  plat::SetLastError(0);
  const int32_t loggedIn = BrakkenLoggedIn(&who);
  std::printf("context-logged-in %d\n", loggedIn);
  std::printf("context-user %s\n",
              who.User.UserId ? Field(who.User.Name, sizeof who.User.Name).c_str() : "-");
  std::printf("context-node %d\n", GetNode());
}

void PrintFailure() {
  const int32_t err = GetAcctDlgsError();
  std::printf("binding-error %d\n", err);
  const std::string text = AcctDlgsErrorText(err);
  if (!text.empty()) std::printf("message %s\n", text.c_str());
}

// The hold ends on a byte the signal handler writes: the signal may run its
// handler on any thread that does not block it (the host library's callback
// thread), and only a wake-up through a descriptor reaches the main thread then.
volatile sig_atomic_t g_stop = 0;
// Write end of the pipe main makes for --hold; it is set before the handlers are installed, so
// OnSignal never sees -1.
int g_wake = -1;
// Uses only what a signal handler may use: write(), a sig_atomic_t and errno.
void OnSignal(int) {
  // A failed write would change errno under whatever code the signal interrupted.
  const int saved = errno;
  g_stop = 1;
  const char c = 0;
  if (::write(g_wake, &c, 1) < 0) {
    // The pipe is full of earlier wake-ups: one is enough.
  }
  errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
  CmdLineInit(argc, argv);
  std::string command, arg, title, asUser;
  bool keep = false, noHost = false, noGui = false, hold = false, again = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!a.empty() && a[0] == '/') break;  // the library's switches from here on
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--title" && i + 1 < argc) {
      title = argv[++i];
    } else if (a == "--as-user" && i + 1 < argc) {
      asUser = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--again") {
      again = true;
    } else if (a == "--no-host") {
      noHost = true;
    } else if (a == "--no-gui") {
      noGui = true;
    } else if (a == "--hold") {
      hold = true;
    } else if (a.rfind("--", 0) == 0) {
      // An option that needs a value but stands last also ends here, since its own branch asks for
      // i + 1 < argc: "login --title" gives "unknown option --title".
      return Usage("unknown option " + a);
    } else if (command.empty()) {
      command = a;
    } else if (arg.empty()) {
      arg = a;
    } else {
      return Usage("too many arguments");
    }
  }
  if (command != "login" && command != "viewer" && command != "editor" && command != "access")
    return Usage(command.empty() ? "a command is needed" : "unknown command " + command);
  if (command == "editor" && arg.empty()) return Usage("editor needs a user name");

  std::unique_ptr<QApplication> app;
  if (!noGui) {
    // QApplication keeps a reference to argc and the argv pointers, so both are static. It gets
    // only the program name, which keeps the library's switches away from Qt's own parsing.
    static int qargc = 1;
    static char* qargv[] = {argv[0], nullptr};
    app = std::make_unique<QApplication>(qargc, qargv);
    QApplication::setApplicationName("acctdlgrun");
  }

  if (!noHost) {
    bool ok = false;
    if (asUser.empty()) {
      ok = HostLogin("acctdlgrun");
    } else {
      const char* pw = std::getenv("ACCTDLGRUN_PASSWORD");
      TUserNameRec who{};
      // The steps must run in this order: connection, context, lookup, login with the id found.
      // The first failure ends the chain and leaves its status for the message below.
      ok = BrakkenServerConnect(nullptr) && BrakkenServerCreateContext() && LookupName(asUser.c_str(), &who) &&
           LoginUser(who.UserId, pw ? pw : "", nullptr);
    }
    if (!ok) {
      std::fprintf(stderr, "acctdlgrun: the host login failed: status 0x%08X\n", plat::GetLastError());
      return 2;
    }
  }

  bool result = false;
  if (command == "login") {
    TLoginData login{};
    result = CallPerformUserLogin(title, login, keep);
    std::printf("result %d\n", result ? 1 : 0);
    PrintLogin(login);
    if (!noHost) PrintContext();
    if (again) {
      // A fresh record, so the second result owes nothing to the first; the exit code is 0 only if
      // both succeed.
      TLoginData second{};
      const bool r2 = CallPerformUserLogin(title, second, keep);
      std::printf("again-result %d\nagain-name %s\n", r2 ? 1 : 0, Field(second.UserName, sizeof second.UserName).c_str());
      result = result && r2;
    }
  } else if (command == "viewer") {
    result = CallUserDatabaseViewer();
    std::printf("result %d\n", result ? 1 : 0);
  } else if (command == "editor") {
    TUserRecord rec{};
    int32_t position = 0;
    if (!GetUserByName(arg.c_str(), &rec, &position)) {
      std::fprintf(stderr, "acctdlgrun: no user %s: status 0x%08X\n", arg.c_str(), plat::GetLastError());
      return 1;
    }
    result = CallUserDatabaseEditor(rec);
    std::printf("result %d\n", result ? 1 : 0);
    // The edited record goes to the host here, and only after OK; a refused update turns the whole
    // run into a failure with exit code 1.
    if (result && !UpdateUser(&rec)) {
      std::printf("update-failed 0x%08X\n", plat::GetLastError());
      result = false;
    }
  } else {
    // atoi gives 0 for text that is no number, so "access abc" asks for room for 0 characters.
    const int capacity = arg.empty() ? 23 : std::atoi(arg.c_str());
    std::string name;
    result = CallSelectUserAccess(name, capacity);
    std::printf("result %d\nchosen %s\n", result ? 1 : 0, name.c_str());
  }
  if (!result) PrintFailure();
  std::printf("library-loaded %d\n", AcctDlgsLoaded() ? 1 : 0);
  // Whether the process still holds the library at all (the probe's reference goes back).
  void* held = dlopen(AcctDlgsFileName().c_str(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD loads nothing: it gives a handle only when the library is still mapped, whatever
  // the binding's own view printed above says. That handle counts as a reference, so it is closed
  // again.
  std::printf("library-held %d\n", held ? 1 : 0);
  if (held) dlclose(held);
  std::fflush(stdout);

  if (hold) {
    int wake[2];
    // The non-blocking write end keeps OnSignal from hanging on a full pipe; the read end stays
    // blocking, so the hold uses no CPU.
    if (::pipe2(wake, O_CLOEXEC) != 0 || ::fcntl(wake[1], F_SETFL, O_NONBLOCK) != 0) {
      std::fprintf(stderr, "acctdlgrun: cannot hold: %s\n", std::strerror(errno));
      return 2;
    }
    g_wake = wake[1];
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::printf("held\n");
    // Flushed after both handlers are in place: whoever waits for "held" may send the signal at
    // once.
    std::fflush(stdout);
    char c;
    // A signal between the test of g_stop and read() is not lost, because its byte is already in
    // the pipe. After EINTR g_stop is tested again.
    while (!g_stop && (::read(wake[0], &c, 1) > 0 || errno == EINTR)) {
    }
  }
  // Asked for first, because the call may have left this thread without a context.
  if (!noHost && GetBrakkenThreadContext()) BrakkenServerDeleteContext();
  return result ? 0 : 1;
}
