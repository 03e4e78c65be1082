// qohost: the operator's check of the host server: is it reachable, does it
// take our login, what do its nodes say. It uses the client library exactly
// as every program of the suite does (connect, context, login).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "hostclient/qosrv.h"
#include "platform/lasterror.h"
#include "platform/registry.h"

namespace {

const char* kHelp =
    "Usage: qohost [--server NAME] COMMAND [options]\n"
    "Checks the host server.\n"
    "\n"
    "Commands:\n"
    "  ping                     find and connect to the server; show its name,\n"
    "                           interface version, system name and users online\n"
    "  login                    log in as the system (SystemPassword in the registry)\n"
    "  login --user NAME        log in as a user; the password is read from the\n"
    "                           environment variable QOHOST_PASSWORD, else from the\n"
    "                           first line of standard input (never from the command line)\n"
    "  nodes [--allocate N] [--status S] [--hold SECS]\n"
    "                           log in as the system; take node N (0: any free one),\n"
    "                           set its status, show the node, and keep it SECS seconds\n"
    "\n"
    "  --server NAME            the server to use (default: $BrakkenServer, else the\n"
    "                           preferred or only server found)\n"
    "  --help                   this text\n"
    "\n"
    "Exit code 0 when the check passed, 1 when it failed, 2 for bad arguments.\n";

int Fail(const char* what) {
  uint32_t st = plat::GetLastError();
  if (st >= 0x20000000)
    std::fprintf(stderr, "qohost: %s failed: host status 0x%08X\n", what, st);
  else
    std::fprintf(stderr, "qohost: %s failed: error %u\n", what, st);
  return 1;
}

bool Number(const char* s, long& out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (*end) return false;
  out = v;
  return true;
}

bool SystemPasswordSet() {
  plat::HKEY key;
  if (plat::RegOpenKey(plat::HKEY_CURRENT_USER, "Software\\QDL\\Brakken", &key) != 0) return false;
  std::string v;
  bool set = plat::RegGetString(key, "SystemPassword", &v) == 0 && !v.empty();
  plat::RegCloseKey(key);
  return set;
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "qohost: %s (see --help)\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, command, user;
  bool haveServer = false;
  long allocate = -1, status = -1, hold = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--server" && v) {
      server = argv[++i];
      haveServer = true;
    } else if (a == "--user" && v) {
      user = argv[++i];
    } else if (a == "--allocate" && Number(v, allocate) && allocate >= 0) {
      ++i;
    } else if (a == "--status" && Number(v, status)) {
      ++i;
    } else if (a == "--hold" && Number(v, hold) && hold >= 0) {
      ++i;
    } else if (command.empty() && (a == "ping" || a == "login" || a == "nodes")) {
      command = a;
    } else {
      return Usage("unknown or incomplete argument " + a);
    }
  }
  if (command.empty()) return Usage("a command is needed");

  int32_t ok = haveServer ? BrakkenServerConnectSpecific(nullptr, server.c_str()) : BrakkenServerConnect(nullptr);
  if (!ok) return Fail("connecting to the host server");
  char name[64] = {};
  GetConnectedServer(name, sizeof name);

  if (command == "ping") {
    TMakebrak mk{};
    if (!GetMakebrak(&mk)) return Fail("reading the host's configuration");
    plat::SetLastError(0);
    int32_t online = GetUsersOnline();
    if (online == 0 && plat::GetLastError() != 0) return Fail("asking the users online");
    mk.SystemName[sizeof mk.SystemName - 1] = 0;
    std::printf("server %s: interface %d.%d, system \"%s\", %d user(s) online\n", name, GetBrakkenVersion(),
                GetBrakkenBuild(), mk.SystemName, online);
    return 0;
  }

  if (!BrakkenServerCreateContext()) return Fail("creating the context");
  int rc = 0;
  if (command == "login" && !user.empty()) {
    std::string password;
    if (const char* env = std::getenv("QOHOST_PASSWORD")) {
      password = env;
    } else if (!std::getline(std::cin, password)) {
      password.clear();
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    TUserNameRec rec{};
    if (!LookupName(user.c_str(), &rec)) {
      rc = Fail("looking the user up");
    } else if (!LoginUser(rec.UserId, password.c_str(), nullptr)) {
      rc = Fail("the user login");
    } else {
      rec.Name[sizeof rec.Name - 1] = 0;
      std::printf("user %s (id %d) logged in on %s\n", rec.Name, rec.UserId, name);
    }
  } else if (!LoginSystem()) {
    rc = Fail("the system login");
    if (!SystemPasswordSet())
      std::fprintf(stderr, "qohost: no SystemPassword is set under HKEY_CURRENT_USER\\Software\\QDL\\Brakken\n");
  } else if (command == "login") {
    std::printf("system login accepted by %s\n", name);
  } else {
    if (allocate >= 0 && !AllocateNode(int32_t(allocate), 0, "qohost")) {
      rc = Fail("allocating the node");
    } else if (status >= 0 && !SetNodeStatus(int32_t(status))) {
      rc = Fail("setting the node status");
    } else {
      plat::SetLastError(0);
      int32_t node = GetNode();
      if (node == 0 && plat::GetLastError() != 0) {
        rc = Fail("asking the node");
      } else {
        std::printf("node %d on %s\n", node, name);
        std::fflush(stdout);
        if (hold > 0) std::this_thread::sleep_for(std::chrono::seconds(hold));
      }
    }
  }
  BrakkenServerDeleteContext();
  return rc;
}
