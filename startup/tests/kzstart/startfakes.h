// A world of fakes for the start sequence: a host library, a program starter
// and a process list that agree with each other, a clock that only counts, and
// a view and console that record.
#pragma once
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "startup/kzstartrun.h"
#include "tests/support/kztest.h"

namespace kzstarttest {

// "QOONLINE.EXE", "qoonline" -> "QOONLINE".
inline std::string Key(const std::string& name) {
  std::string k = name.substr(0, name.find('.'));
  for (char& c : k) c = char(std::toupper(static_cast<unsigned char>(c)));
  return k;
}

struct FakeWorld : TStartupHost, TProgramStarter, TProcessList, TStartupClock, TStartupView, TStartupConsole {
  // ---- host ----
  int32_t errorMode = 1;
  bool errorModeBound = true;
  bool serverUp = true;
  // The server answers logins once it runs (started by us or up already).
  bool loginWorks = true;
  // A server that is started answers (false: it never does).
  bool serverComesUp = true;
  int32_t build = 447;
  int loginAttempts = 0;
  int logouts = 0;
  std::vector<std::string> connectionQueries;
  // Programs (by key) that the host server lists as connected from this computer.
  std::set<std::string> connected;
  std::string computer = "station1";

  int32_t SetErrorMode(int32_t mode) override {
    if (!errorModeBound) return 0;
    const int32_t old = errorMode;
    errorMode = mode;
    return old;
  }
  // The call limit the run set (seconds; 0 before it set one).
  int32_t callLimit = 0;
  void SetCallLimit(int32_t secs) override { callLimit = secs; }
  // The server stops answering (as under SIGSTOP): every call to it from the
  // Nth on (counted over connects, logins and connection questions) is not
  // answered within the limit. -1: it always answers.
  int hangFromCall = -1;
  int hostCalls = 0;
  bool Hung() { return serverUp && hangFromCall >= 0 && hostCalls++ >= hangFromCall; }
  bool ServerConnect(uint32_t& error) override {
    error = 0;
    if (Hung()) {
      error = 1460;
      return false;
    }
    return serverUp;
  }
  // The status of a refused login (loginWorks false).
  uint32_t refusal = 0x20000005;
  bool Login(uint32_t& error) override {
    ++loginAttempts;
    if (Hung()) {
      error = 1460;
      return false;
    }
    if (serverUp && loginWorks) return true;
    error = serverUp ? refusal : 0x20000002;
    return false;
  }
  void Logout() override { ++logouts; }
  int32_t Build() override { return build; }
  bool IsProgramConnected(const std::string& name, uint32_t& error) override {
    error = 0;
    if (Hung()) {
      error = 1460;
      return false;
    }
    connectionQueries.push_back(name);
    const std::string prefix = "\\\\" + computer + "\\";
    if (name.rfind(prefix, 0) != 0) return false;
    return connected.count(Key(name.substr(prefix.size()))) > 0;
  }

  // ---- starter and processes ----
  struct StartRec {
    std::string dir, name, workDir;
    int show;
    std::vector<std::string> args;
  };
  std::vector<StartRec> starts;
  // Start errors by key; programs that end at once (key -> exit code); programs
  // that appear in the process list only after some milliseconds.
  std::map<std::string, uint32_t> startErrors;
  std::map<std::string, int> endAtOnce;
  std::map<std::string, int> readyAfterMs;
  // Programs (by key) running for this installation: from the root (the
  // suite's) or from the host directory (the host's).
  std::set<std::string> running;
  // Where the run looks for them; each question as "KEY DIR".
  std::string root = "/srv/kz/node", hostWork;
  std::vector<std::string> runningQueries;
  std::map<int64_t, std::string> ids;
  std::map<std::string, int64_t> startedAt;

  uint32_t Start(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
                 const std::string& workDir, int show, int64_t& id) override {
    starts.push_back({dir, name, workDir, show, args});
    const std::string k = Key(name);
    if (auto it = startErrors.find(k); it != startErrors.end()) return it->second;
    id = int64_t(ids.size()) + 100;
    ids[id] = k;
    startedAt[k] = elapsedMs;
    if (k == "QOSERVER") serverUp = serverComesUp;
    if (!endAtOnce.count(k) && !readyAfterMs.count(k)) Appear(k);
    return 0;
  }
  bool HasEnded(int64_t id, int& exitCode) override {
    if (stopped.count(ids.at(id))) {
      exitCode = 143;
      return true;
    }
    auto it = endAtOnce.find(ids.at(id));
    if (it == endAtOnce.end()) return false;
    exitCode = it->second;
    return true;
  }
  // Programs (by key) that Stop ended.
  std::set<std::string> stopped;
  bool Stop(int64_t id) override {
    const std::string k = ids.at(id);
    stopped.insert(k);
    running.erase(k);
    if (k == "QOSERVER") serverUp = false;
    return true;
  }
  // Processes of a program wherever they run, by key: what ProgramProcesses answers.
  std::map<std::string, std::vector<TProcessArgs>> processes;
  std::vector<TProcessArgs> ProgramProcesses(const std::string& name) override {
    auto it = processes.find(Key(name));
    return it == processes.end() ? std::vector<TProcessArgs>{} : it->second;
  }
  void Appear(const std::string& k) {
    running.insert(k);
    // QOONLINE registers with the host server as it comes up.
    if (k == "QOONLINE") connected.insert(k);
  }
  bool IsProgramRunning(const std::string& name, const std::string& dir) override {
    const std::string k = Key(name);
    runningQueries.push_back(k + " " + dir);
    // A copy counts only when asked for the folder it runs from.
    if (dir != (k.rfind("QO", 0) == 0 ? hostWork : root)) return false;
    if (auto it = readyAfterMs.find(k); it != readyAfterMs.end() && startedAt.count(k) &&
                                          elapsedMs - startedAt[k] >= it->second)
      Appear(k);
    return running.count(k) > 0;
  }

  // ---- clock ----
  int64_t elapsedMs = 0;
  std::vector<int> pauses;
  int waits = 0;
  std::function<void()> onWait;
  void Pause(int ms) override {
    pauses.push_back(ms);
    elapsedMs += ms;
  }
  void Wait(int ms) override {
    ++waits;
    elapsedMs += ms;
    if (onWait) onWait();
    // A run that waits without end is a fault of the sequence.
    if (waits > 10000) throw std::runtime_error("the run waits without end");
  }

  // ---- view and console ----
  std::vector<TStartupBox> ready;
  int beeps = 0;
  std::vector<std::string> messages;
  bool closed = false;
  struct Written {
    std::string text;
    uint32_t color, bk;
  };
  std::vector<Written> written;
  void ProgramReady(TStartupBox box) override { ready.push_back(box); }
  void Beep() override { ++beeps; }
  // Whether a program had been stopped when the (modal) message was shown.
  bool stoppedBeforeMessage = false;
  void ShowMessage(const std::string& text) override {
    messages.push_back(text);
    stoppedBeforeMessage = !stopped.empty();
  }
  void CloseWindow() override { closed = true; }
  // What the run asked to remember, as "DATA|SEED".
  std::vector<std::string> remembered;
  void RememberHostServer(const std::string& data, const std::string& seed) override {
    remembered.push_back(data + "|" + seed);
  }
  void ConsoleWrite(const std::string& text, uint32_t color, uint32_t bk) override {
    written.push_back({text, color, bk});
  }
};

// The console lines without their time stamps and line ends.
inline std::vector<std::string> Lines(const FakeWorld& w) {
  std::vector<std::string> out;
  for (const auto& x : w.written) {
    std::string t = x.text.size() > 9 ? x.text.substr(9) : x.text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    out.push_back(t);
  }
  return out;
}

}  // namespace kzstarttest
