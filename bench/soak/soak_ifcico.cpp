// The soak against Debian's ifcico: our node (qoserver, a kzinit ROOT,
// kzonline --headless with two lines on virtual modems) and ifcico as its
// uplink, both ways through loopback relays that delay some calls by tens of
// milliseconds and cut some at a random byte. The uplink gets its bundles
// and TICs crash, so every item of ours but normal and host netmail is
// called for. For the given minutes a seeded generator picks ordinary events
// at random moments:
//   crash and normal netmail (kzsend + kznet /SCAN), host netmail (the netmail
//   conference + kznet /SCAN), echomail (qohost post + kzmail SCAN), hatches
//   (kztic), crash file attaches (kzsend /F CA), a hatched or attached file
//   removed and put back later, kzonline restarted, ifcico holding netmail
//   and files for us, ifcico calling us.
// With kzecho running, its semaphore runs ($NET, $SCAN, $TIC) queue that mail
// instead of kznet, kzmail and kztic.
// Every so many events comes a probe (bench/soak/probe.h): once all is
// settled, a call with ifcico made long on purpose (a big crash attach of
// ours, or a big file ifcico holds for us and calls with), one crash item
// queued while it runs (a hatch, an echomail bundle or a crash netmail), and
// then nothing at all until the item is at ifcico or the bound after that
// call has passed: an item still missing then is reported late, by name.
// Then every file is back and nothing new comes: the polls get a quiet time
// to end, ifcico calls once more for what waits for it, and everything is
// counted. Each item once at the peer (its packets and bundles tossed by
// crashmail: no bad mail, no duplicate; an attach's netmail and its file
// each once), files byte-equal, TICs once under a .tic name; ifcico's items
// once in the host or our inbound; every poll ended Sent; a poll ended at its
// limits only after as many cut calls in a row; no probe late.
// The summary says it all; the exit code is 0 only when nothing failed.
//
//   soak_ifcico --minutes 30 --seed 7 --handshake emsi|yoohoo [--out DIR]
//               [--quiet-minutes 8] [--cuts-in-a-row N] [--probe-every N]
//               [--late-secs S] [--kzecho on|off] [--sent-bundles kill|keep]
// By default no more of our calls in a row are cut than one fewer than the
// failures that end a poll, so every poll must end Sent; --cuts-in-a-row
// allows more, and a poll that then reaches its limits is counted apart.
// kzecho and the uplink's sent bundles follow from the seed unless given.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/probe.h"
#include "bench/soak/relay.h"
#include "common/attrlib.h"
#include "common/semalib.h"
#include "ftn/eventlib.h"
#include "ftn/kzquelib.h"
#include "ftn/tests/crashmail_util.h"
#include "tests/e2e/ifcicoinst.h"
#include "tests/support/kztest.h"

namespace {

namespace fs = std::filesystem;
using hosttest::RunResult;
using namespace ifcicoinst;
using Clock = std::chrono::steady_clock;

struct Options {
  double minutes = 5;
  uint64_t seed = 1;
  bool yoohoo = false;
  double quietMinutes = 8;
  std::string out;
  int cutsInARow = -1;  // -1: one fewer than the fewest failures that end a poll
  int probeEvery = 15;  // ordinary events between probes; 0: no probes
  double lateSecs = -1;  // -1: the poll interval, one call and a margin
  int kzecho = -1;       // 1 on, 0 off, -1 by the seed
  int keepBundles = -1;  // 1 the uplink keeps sent bundles, 0 they are deleted, -1 by the seed
  // Unless given: kzecho runs for odd seeds, the uplink keeps sent bundles for
  // seeds 2, 3, 6, 7, ..., so that any four seeds in a row meet each mix once.
  bool Kzecho() const { return kzecho >= 0 ? kzecho == 1 : seed % 2 == 1; }
  bool KeepBundles() const { return keepBundles >= 0 ? keepBundles == 1 : seed / 2 % 2 == 1; }
};
Options g_opt;
// Set by SIGINT, SIGTERM or SIGHUP: the run stops where it is and every
// process it started is ended before it exits.
volatile sig_atomic_t g_stop = 0;
extern "C" void OnStopSignal(int) { g_stop = 1; }

// What a soak sends or is sent.
// AttachNet is no item of its own: the netmail of each attach, counted apart
// from its file.
enum class Kind { Crash, Normal, HostNet, Echo, Hatch, Attach, AttachNet, FromPeerNet, FromPeerFile };
const char* KindName(Kind k) {
  switch (k) {
    case Kind::Crash: return "crash netmail";
    case Kind::Normal: return "normal netmail";
    case Kind::HostNet: return "host netmail";
    case Kind::Echo: return "echomail";
    case Kind::Hatch: return "hatch";
    case Kind::Attach: return "crash attach";
    case Kind::AttachNet: return "attach netmail";
    case Kind::FromPeerNet: return "ifcico netmail";
    case Kind::FromPeerFile: return "ifcico file";
  }
  return "?";
}
const Kind kKinds[] = {Kind::Crash,  Kind::Normal, Kind::HostNet,   Kind::Echo,        Kind::Hatch,
                       Kind::Attach, Kind::AttachNet, Kind::FromPeerNet, Kind::FromPeerFile};

struct Item {
  Item(Kind k, std::string m) : kind(k), marker(std::move(m)) {}
  Kind kind;
  std::string marker;     // netmail and echomail subject; the file's name for files
  std::string bytes;      // a file's content
  std::string localPath;  // where our copy lies (files that can be removed)
  double at = 0;          // seconds into the run
  bool queued = true;     // the program that queued it ended well
  int removed = 0;        // times its file was taken away
};

class Soak : public IfcicoInstallation {
 protected:
  std::string ExtraSeed() const override { return kFarFilesSeed; }
  void SetUp() override {
    IfcicoInstallation::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (g_opt.yoohoo) {
      // ifcico offers and answers YooHoo/2U2 only; our side offers all it has.
      ifcicotest::IfcicoSettings s;
      s.PasswordForUs = kPassword;
      s.Options += " NoEMSI";
      std::string why;
      ASSERT_TRUE(peer_->Configure(s, why)) << why;
    }
    fs::create_directories(AreaDir());
    fs::create_directories(Abs(cfg_.FilesPath.str()));
    fs::create_directories(Abs(cfg_.TicsInPath.str()) + "/HATCH");
    fs::permissions(Abs(cfg_.TicsInPath.str()) + "/HATCH", fs::perms::owner_all, fs::perm_options::replace);
    // ifcico's bundles and TICs go crash: each gets a poll of its own, as
    // crash netmail does. A bundle that went is deleted as kzdbtool and
    // areafix make the node, or (neither Kill File nor Truncate) kept and
    // never added to or sent again.
    ASSERT_NO_FATAL_FAILURE(NodeFlags(
        static_cast<uint16_t>(kMailCrash | (g_opt.KeepBundles() ? 0u : static_cast<uint32_t>(kMailKillFile))),
        kMailCrash));
    Db({"--file", "echoes", "add", "FARFILES", "area=1", "net=FIDONET"});
    Db({"--file", "links", "add", kIfcicoAddr, "FARFILES"});
    Db({"echoes", "add", "FARECHO", "conf=2"});
    Db({"links", "add", kIfcicoAddr, "FARECHO"});
    // The programs this process starts find the host through the environment.
    for (const auto& [k, v] : inst_.Env()) setenv(k.c_str(), v.c_str(), 1);
    runtime_ = RuntimeDir();
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    outDir_ = g_opt.out.empty() ? "soak-" + std::string(g_opt.yoohoo ? "yoohoo" : "emsi") + "-" +
                                      std::to_string(g_opt.seed)
                                : g_opt.out;
    fs::create_directories(outDir_);
    std::printf("soak: seed %llu, %.1f minutes, handshake %s, kzecho %s, sent bundles %s, logs in %s\n",
                static_cast<unsigned long long>(g_opt.seed), g_opt.minutes, g_opt.yoohoo ? "YooHoo" : "EMSI",
                g_opt.Kzecho() ? "on" : "off", g_opt.KeepBundles() ? "kept" : "deleted",
                fs::absolute(outDir_).c_str());
    std::fflush(stdout);
  }
  void TearDown() override {
    StopOnline();
    StopEcho();
    if (caller_ > 0) ifcicotest::WaitChild(caller_, std::chrono::seconds(5));
    // socat's children (the answering ifcicos) end with it.
    if (answerer_ > 0)
      for (pid_t c : ifcicotest::IfcicoPeer::ChildrenOf(answerer_)) ::kill(c, SIGTERM);
    in_.reset();
    out_.reset();
    SaveLogs();
    IfcicoInstallation::TearDown();
  }

  std::string AreaDir() const { return inst_.Root() + "/../data/files/areas/farfiles/"; }
  void Db(const std::vector<std::string>& args) {
    const RunResult r = inst_.DbTool(args);
    ASSERT_EQ(r.exitCode, 0) << ::testing::PrintToString(args) << r.output;
  }
  double Now() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  void Note(const std::string& what) {
    char t[32];
    std::snprintf(t, sizeof t, "[%7.1f] ", Now());
    events_ << t << what << "\n";
    events_.flush();
  }
  // A program of the suite in ROOT; a failure is noted with its output.
  bool Run(const std::string& what, std::vector<std::string> argv, int timeoutMs = 120000) {
    argv.insert(argv.begin(), {"/usr/bin/env", "-C", inst_.Root()});
    const RunResult r = hosttest::RunProgram(argv, inst_.Env(), timeoutMs);
    if (r.exitCode == 0) return true;
    ++programFailures_;
    Note("! " + what + " ended " + std::to_string(r.exitCode) + (r.timedOut ? " (timed out)" : "") + ":\n" + r.output);
    failures_.push_back(what + " ended " + std::to_string(r.exitCode) + ": " + LastLines(r.output, 3));
    return false;
  }
  // kznet /SCAN. While a line holds the netmail queue, kznet scans nothing
  // and ends with its exit code 5 ("Netmail Queue Busy"): the scan is made
  // again until it is done, as the operator's batch would, a few seconds
  // later (Idle), or with UNTILDONE at once, every 300 ms.
  bool NetScan(const std::string& why, bool untilDone = false) {
    constexpr int kKzNetBusy = 5;  // kznet's exit code for a /SCAN skipped for a busy queue
    const std::string what = "kznet /SCAN " + why;
    const double limit = Now() + 300;
    RunResult r;
    for (;;) {
      r = hosttest::RunProgram({"/usr/bin/env", "-C", inst_.Root(), Bin("kznet"), "/SCAN"}, inst_.Env(), 120000);
      if (r.exitCode != kKzNetBusy || !untilDone || g_stop || Now() >= limit) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ReadOnline();
    }
    rescan_ = r.exitCode == kKzNetBusy;
    if (r.exitCode != 0 && !rescan_) {
      ++programFailures_;
      Note("! " + what + " ended " + std::to_string(r.exitCode) + (r.timedOut ? " (timed out)" : "") + ":\n" + r.output);
      failures_.push_back(what + " ended " + std::to_string(r.exitCode) + ": " + LastLines(r.output, 3));
      return false;
    }
    if (rescan_) {
      ++scansDeferred_;
      Note("kznet /SCAN " + why + ": the netmail queue is busy, scanning again shortly");
    }
    return true;
  }

  // kzecho's run of the semaphore $CMD.0 (NET, SCAN or TIC), asked for as an
  // operator's batch asks; with WAIT until kzecho logged the end of a run
  // that began after it claimed the semaphore (a netmail run waits while a
  // line holds the netmail queue, and kzecho makes it once the queue is free).
  bool EchoRun(const std::string& cmd, const std::string& why, bool wait) {
    const std::string log = inst_.Path("KZECHO.LOG");
    const size_t mark = static_cast<size_t>(kztest::SizeOrZero(log));
    errno = 0;
    if (!WriteSemaphore(Abs(cfg_.SemaphorePath.str()), 0, cmd)) {
      const std::string what = "the $" + cmd + " semaphore " + why + " could not be written: " + std::strerror(errno);
      ++programFailures_;
      Note("! " + what);
      failures_.push_back(what);
      return false;
    }
    if (!wait) return true;
    const std::string end = cmd == "NET" ? "END NETMAIL SCANNER" : cmd == "SCAN" ? "END ECHO SCANNER" : "END TIC PROCESSOR";
    const std::string claimed = "FILE SEMAPHORE: ", name = "$" + cmd + ".0";
    const double limit = Now() + 300;
    while (!g_stop && Now() < limit) {
      const std::string all = kztest::ReadFile(log), text = all.substr(std::min(mark, all.size()));
      for (size_t at = text.find(claimed); at != std::string::npos; at = text.find(claimed, at + 1)) {
        const size_t eol = text.find('\n', at);
        if (eol == std::string::npos) break;
        if (text.substr(at, eol - at).find(name) != std::string::npos && text.find(end, eol) != std::string::npos)
          return true;
      }
      Idle(0.2);
    }
    const std::string what = "kzecho ran no $" + cmd + " " + why + " to its end within 300 s";
    ++programFailures_;
    Note("! " + what);
    failures_.push_back(what);
    return false;
  }
  // What new netmail, a new echomail and a hatch need to be queued: kznet
  // /SCAN, kzmail SCAN and kztic TICS, or with kzecho its runs. The netmail
  // scan is made again later while a line holds the queue; with UNTILDONE
  // (a probe) it is made until it went through.
  bool QueueNetmail(const std::string& why, bool untilDone = false) {
    if (g_opt.Kzecho()) return EchoRun("NET", why, untilDone);
    return NetScan(why, untilDone) && (!untilDone || !rescan_);
  }
  bool QueueEcho(const std::string& why) {
    return g_opt.Kzecho() ? EchoRun("SCAN", why, true) : Run("kzmail SCAN " + why, {Bin("kzmail"), "SCAN"});
  }
  bool QueueHatch(const std::string& why) {
    return g_opt.Kzecho() ? EchoRun("TIC", why, true) : Run("kztic TICS " + why, {Bin("kztic"), "TICS"});
  }
  void StartEcho() {
    // A pass over the semaphores every second, as the lines look at the poll
    // queue every few.
    {
      plat::RegKey k;
      ASSERT_EQ(0u, k.Create(plat::HKEY_LOCAL_MACHINE, "Software\\Quillbrook\\Vantorim Ravelo\\KZEcho"));
      ASSERT_EQ(0u, plat::RegSetDword(k.Handle(), "SemaphoreTimer", 1));
    }
    std::vector<std::string> argv{"/usr/bin/env", "-C", inst_.Root()};
    for (const auto& [k, v] :
         kzonlineinst::WindowedEnv(inst_, scratch_.path() + "/kzecho-dialogs.txt", "", runtime_))
      argv.push_back(k + "=" + v);
    argv.push_back(Bin("kzecho"));
    echo_ = ifcicotest::Spawn(argv, scratch_.path() + "/kzecho.err", scratch_.path() + "/kzecho.out");
    ASSERT_GT(echo_, 0);
    const auto end = Clock::now() + std::chrono::seconds(120);
    while (kztest::ReadFile(inst_.Path("KZECHO.LOG")).find("******* DATA PROCESSOR READY ********") ==
           std::string::npos) {
      int st = 0;
      ASSERT_NE(::waitpid(echo_, &st, WNOHANG), echo_)
          << "kzecho ended before it was ready: " << kztest::ReadFile(scratch_.path() + "/kzecho.err")
          << kztest::ReadFile(scratch_.path() + "/kzecho-dialogs.txt");
      ASSERT_LT(Clock::now(), end) << "kzecho was not ready within 120 s: "
                                   << kztest::ReadFile(scratch_.path() + "/kzecho.err");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    Note("kzecho running");
  }
  void StopEcho() {
    if (echo_ <= 0) return;
    ::kill(echo_, SIGTERM);
    const int rc = ifcicotest::WaitChild(echo_, std::chrono::seconds(60));
    echo_ = 0;
    if (rc != 0) failures_.push_back("kzecho ended " + std::to_string(rc) + " on SIGTERM");
  }
  static std::string LastLines(const std::string& text, int n) {
    size_t at = text.size();
    while (n-- > 0 && at > 0) at = text.rfind('\n', at - 1);
    return text.substr(at == std::string::npos ? 0 : at);
  }
  std::string Bin(const std::string& name) const { return std::string(KZ_BIN_DIR) + "/" + name; }
  std::string Bytes(size_t n) {
    std::string b(n, '\0');
    for (char& c : b) c = static_cast<char>(bytes_());
    return b;
  }
  std::string NextMarker(const char* tag) {
    char m[48];
    std::snprintf(m, sizeof m, "Soak %llu %s%04d", static_cast<unsigned long long>(g_opt.seed), tag, ++serial_);
    return m;
  }
  std::string NextFileName(const char* tag) {
    char m[32];
    std::snprintf(m, sizeof m, "%s%06d.BIN", tag, ++serial_);
    return m;
  }

  // --- kzonline -------------------------------------------------------------
  std::string OnlineOut(int n) const { return scratch_.path() + "/online-" + std::to_string(n) + ".out"; }
  void StartOnline() {
    ++starts_;
    online_ = ifcicotest::Spawn(kzonlineinst::OnlineArgv(inst_, {"--headless"}), OnlineOut(starts_) + ".err",
                                OnlineOut(starts_));
    ASSERT_GT(online_, 0);
    seen_ = 0;
    const auto end = Clock::now() + std::chrono::seconds(120);
    for (;;) {
      ReadOnline();
      const std::string out = kztest::ReadFile(OnlineOut(starts_));
      if (out.find("[1] ") != std::string::npos && Waits(out, "[1] ") && Waits(out, "[2] ")) break;
      ASSERT_LT(Clock::now(), end) << "kzonline's lines never waited for calls:\n" << out;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  static bool Waits(const std::string& out, const std::string& line) {
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
      const size_t eol = out.find('\n', at);
      if (eol == std::string::npos) return false;
      if (out.substr(at, eol - at).find("Waiting for call") != std::string::npos) return true;
    }
    return false;
  }
  void StopOnline() {
    if (online_ <= 0) return;
    ::kill(online_, SIGTERM);
    const int rc = ifcicotest::WaitChild(online_, std::chrono::seconds(60));
    ReadOnline();
    if (rc != 0) {
      failures_.push_back("kzonline ended " + std::to_string(rc) + " on SIGTERM (run " + std::to_string(starts_) + ")");
      Note("! kzonline ended " + std::to_string(rc) + " on SIGTERM");
    }
  }
  // Takes the lines kzonline wrote since the last look: the poll limits and
  // the calls they end are counted as they come.
  void ReadOnline() {
    if (starts_ == 0) return;
    const std::string out = kztest::ReadFile(OnlineOut(starts_));
    size_t at = seen_;
    for (size_t eol = out.find('\n', at); eol != std::string::npos; eol = out.find('\n', at)) {
      const std::string line = out.substr(at, eol - at);
      at = eol + 1;
      OnlineLine(line);
    }
    seen_ = at;
  }
  void OnlineLine(const std::string& line) {
    static const char* const kEnds[] = {"Too Many ", "Dial Attempts Exhausted", "Unreliable Poll",
                                        "Event Maximum Dial Attempts"};
    for (const char* e : kEnds) {
      if (line.find(e) == std::string::npos) continue;
      const int inARow = out_ ? out_->CutsInARow() : 0, lost = out_ ? out_->LostInARow() : 0;
      const bool explained = inARow >= limit_;
      const std::string why = "cut calls in a row: " + std::to_string(inARow) +
                              "; cut or ended by a kzonline restart: " + std::to_string(lost);
      std::string context;
      for (const std::string& c : recentCalls_) context += "\n      " + c;
      (explained ? explained_ : unexplained_).push_back(line + " (" + why + "; the calls before it:" + context + ")");
      Note(std::string(explained ? "poll limit after cuts: " : "! POLL LIMIT NOT EXPLAINED: ") + line + " (" + why +
           ")");
      break;
    }
    // "[n] hh:mm:ss EMSI Session": the handshakes the calls took.
    if (line.size() > 21 && line.compare(line.size() - 8, 8, " Session") == 0 && line.find(' ', 13) == line.size() - 8)
      ++lineCounts_[line.substr(13)];
    // How the last calls ended, to lay beside a poll that reached its limits.
    for (const char* k : {"Session Failed", "Normal Session Termination", "NO CARRIER", "BUSY", "NO DIALTONE",
                          "Transmit Error", "Remote has disconnected"})
      if (line.find(k) != std::string::npos) {
        recentCalls_.push_back(line);
        if (recentCalls_.size() > 6) recentCalls_.erase(recentCalls_.begin());
        break;
      }
    for (const char* k : {"Session Failed", "Cost of Call To", "Transmit Error", "Remote has disconnected",
                          "Attach missing", "kept in the queue", "waits: what its call left", "calls again: "})
      if (line.find(k) != std::string::npos) {
        ++lineCounts_[k];
        break;
      }
  }

  // --- the events -------------------------------------------------------------
  // Each event that queues an item of ours does it as the operator would;
  // with PROBE (an item a probe queues during a call) its queueing is
  // finished before it returns, and no file of it is taken away.
  void SendNetmail(Kind kind, bool probe = false) {
    Item it{kind, NextMarker(kind == Kind::Crash ? "CN" : "NN")};
    it.at = Now();
    const std::string text = scratch_.path() + "/text.txt";
    kztest::WriteFile(text, "Soak netmail " + it.marker + "\n");
    it.queued = Run("kzsend " + it.marker, {Bin("kzsend"), kIfcicoAddr, "/D", "Grace Hopper", "/S", it.marker, "/M",
                                            text, "/F", kind == Kind::Crash ? "CP" : "PD"}) &&
                QueueNetmail("after " + it.marker, probe);
    Note(std::string(KindName(kind)) + " " + it.marker);
    items_.push_back(it);
  }
  void SendHostNetmail() {
    Item it{Kind::HostNet, NextMarker("HN")};
    it.at = Now();
    inst_.Connect();
    TMsgHeader h{};
    h.Conference = kNetConf;
    std::strncpy(h.From.Name, "Ada Lovelace", sizeof h.From.Name - 1);
    std::strncpy(h.To.Name, "Grace Hopper", sizeof h.To.Name - 1);
    std::strncpy(h.Subject, it.marker.c_str(), sizeof h.Subject - 1);
    h.FtnDest = THostFtnAddr{1, 153, 7715, 0};
    h.FtnOrig = THostFtnAddr{2, 280, 5555, 0};
    h.MessageTime = 134000000000000000ULL + static_cast<uint64_t>(serial_) * 10000000ULL;
    it.queued = AddMessage(&h, ("Soak host netmail " + it.marker + "\r").c_str()) == 1;
    if (!it.queued) failures_.push_back("host netmail " + it.marker + " not posted");
    it.queued = it.queued && QueueNetmail("after " + it.marker);
    Note("host netmail " + it.marker);
    items_.push_back(it);
  }
  void SendEcho() {
    Item it{Kind::Echo, NextMarker("EM")};
    it.at = Now();
    const std::string text = scratch_.path() + "/post.txt";
    kztest::WriteFile(text, "Soak echomail " + it.marker + "\n");
    it.queued = Run("qohost post " + it.marker, {Bin("qohost"), "post", "2", text, "--from", "Ada Lovelace", "--to",
                                                 "All", "--subject", it.marker}) &&
                QueueEcho("after " + it.marker);
    Note("echomail " + it.marker);
    items_.push_back(it);
  }
  void Hatch(size_t size, bool probe = false) {
    Item it{Kind::Hatch, NextFileName("HT")};
    it.at = Now();
    it.bytes = Bytes(size);
    const std::string src = scratch_.path() + "/hatch/" + it.marker;
    fs::create_directories(scratch_.path() + "/hatch");
    kztest::WriteFile(src, it.bytes);
    kztest::WriteFile(Abs(cfg_.TicsInPath.str()) + "/HATCH/" + it.marker.substr(0, 8) + ".TIC",
                      "HATCH\r\nAREA FARFILES\r\nFILE " + src + "\r\nDESC Soak " + it.marker + "\r\n");
    it.queued = QueueHatch("for " + it.marker);
    it.localPath = AreaDir() + it.marker;
    if (it.queued && kztest::ReadFile(it.localPath) != it.bytes) {
      it.queued = false;
      failures_.push_back("hatch " + it.marker + " not stored in the file area");
    }
    Note("hatch " + it.marker + " (" + std::to_string(it.bytes.size()) + " bytes)");
    items_.push_back(it);
    if (!probe) MaybeRemoveAtOnce();
  }
  // Now and then the file just queued is taken away before its call.
  void MaybeRemoveAtOnce() {
    const Item& it = items_.back();
    if (!it.queued || std::uniform_real_distribution<double>(0, 1)(timed_) >= 0.35) return;
    Remove(items_.size() - 1);
  }
  void Remove(size_t i) {
    std::error_code ec;
    fs::remove(items_[i].localPath, ec);
    ++items_[i].removed;
    ++removals_;
    const double back = Now() + std::uniform_real_distribution<double>(5, 90)(timed_);
    away_[i] = back;
    Note("removed " + items_[i].marker + ", back at " + std::to_string(static_cast<int>(back)) + " s");
  }
  void Attach(size_t size, bool probe = false) {
    Item it{Kind::Attach, NextFileName("AT")};
    it.at = Now();
    it.bytes = Bytes(size);
    it.localPath = Abs(cfg_.FilesPath.str()) + it.marker;
    kztest::WriteFile(it.localPath, it.bytes);
    it.queued = Run("kzsend attach " + it.marker, {Bin("kzsend"), kIfcicoAddr, "/D", "Grace Hopper", "/S",
                                                   it.localPath, "/F", "CA"}) &&
                QueueNetmail("after " + it.marker, probe);
    Note("crash attach " + it.marker + " (" + std::to_string(it.bytes.size()) + " bytes)");
    items_.push_back(it);
    if (!probe) MaybeRemoveAtOnce();
  }
  // A file of ours not yet at ifcico is taken away, to be put back later.
  void RemoveFile() {
    std::vector<size_t> can;
    for (size_t i = 0; i < items_.size(); ++i)
      if ((items_[i].kind == Kind::Hatch || items_[i].kind == Kind::Attach) && items_[i].queued &&
          !away_.count(i) && fs::exists(items_[i].localPath) && CopiesAtPeer(items_[i].bytes) == 0)
        can.push_back(i);
    if (can.empty()) return;
    Remove(can[std::uniform_int_distribution<size_t>(0, can.size() - 1)(timed_)]);
  }
  void PutBack(size_t i) {
    kztest::WriteFile(items_[i].localPath, items_[i].bytes);
    away_.erase(i);
    Note("put back " + items_[i].marker);
  }
  void Restart() {
    const int running = out_->Running();
    out_->MarkStopped();
    Note("restarting kzonline" + std::string(running ? " during a call of ours" : ""));
    StopOnline();
    ASSERT_NO_FATAL_FAILURE(StartOnline());
    ++restarts_;
    Note("kzonline running again");
  }
  // ifcico's outbound for us, changed only under its busy mark for our node:
  // an ifcico in session with us holds it, and the change waits.
  bool PeerHolds(size_t size) {
    const std::string out = peer_->Outbound() + ".002";
    fs::create_directories(out);
    const std::string bsy = out + "/011815b3.bsy";
    const int fd = ::open(bsy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      Note("ifcico is in a session with us: it holds nothing more this time");
      return false;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    (void)!::write(fd, pid.data(), pid.size());
    ::close(fd);
    Item net{Kind::FromPeerNet, NextMarker("IN")};
    net.at = Now();
    char pkt[32];
    std::snprintf(pkt, sizeof pkt, "%08x.pkt", 0x50000000u + static_cast<unsigned>(serial_));
    const std::string pktPath = peer_->Public() + "/" + pkt;
    const RunResult mk = hosttest::RunProgram(
        {Bin("kzmail_helper_mkpkt"), pktPath, kIfcicoAddr, kOurAddr, "--subject", net.marker, "--first",
         std::to_string(serial_ * 10), "net:Ada Lovelace:1"},
        {}, 30000);
    std::string flo = "^" + pktPath + "\n";
    net.queued = mk.exitCode == 0;
    if (!net.queued) failures_.push_back("mkpkt for " + net.marker + ": " + mk.output);
    Item file{Kind::FromPeerFile, NextFileName("IF")};
    file.at = Now();
    file.bytes = Bytes(size);
    kztest::WriteFile(peer_->Public() + "/" + file.marker, file.bytes);
    flo += "^" + peer_->Public() + "/" + file.marker + "\n";
    const std::string floPath = out + "/011815b3.flo";
    kztest::WriteFile(floPath + ".new", kztest::ReadFile(floPath) + flo);
    fs::rename(floPath + ".new", floPath);
    fs::remove(bsy);
    Note("ifcico holds " + net.marker + " and " + file.marker);
    items_.push_back(net);
    items_.push_back(file);
    return true;
  }
  void PeerCalls() {
    if (caller_ > 0) return;
    ++peerCalls_;
    caller_ = ifcicotest::Spawn({ifcicotest::kIfcico, "-I", peer_->Config(), "-a", "127.0.0.1:" + std::to_string(in_->Port()),
                                 ifcicotest::IfcicoPeer::NodeDomain(kOurAddr)},
                                scratch_.path() + "/ifcico-call.err");
    Note("ifcico calls us");
  }
  // The calling ifcico, once it ended, is reaped.
  void ReapCaller() {
    if (caller_ <= 0) return;
    int st = 0;
    if (::waitpid(caller_, &st, WNOHANG) != caller_) return;
    caller_ = 0;
    const int rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    lastCallRc_ = rc;
    Note("ifcico's call ended " + std::to_string(rc));
    if (rc != 0) ++peerCallsFailed_;
  }

  // Waits SECS, reading kzonline's lines, reaping ifcico and putting files back on time.
  void Idle(double secs) {
    const auto end = Clock::now() + std::chrono::duration<double>(secs);
    while (Clock::now() < end && !g_stop) {
      ReadOnline();
      ReapCaller();
      if (rescan_ && Clock::now() >= nextRescan_) {
        nextRescan_ = Clock::now() + std::chrono::seconds(3);
        (void)NetScan("again");
      }
      for (auto it = away_.begin(); it != away_.end();) {
        const size_t i = it->first;
        ++it;
        if (away_[i] <= Now()) PutBack(i);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // --- the probes ---------------------------------------------------------------
  // A call of a probe is made long on purpose: a big file, passed at this
  // rate each way, runs for 10-20 s; it is under way (the session's lists
  // made, the handshake over) once this much has passed.
  static constexpr size_t kProbeRate = 200000, kUnderWayBytes = 64 * 1024;
  // The most a probe waits for all to settle before its call.
  static constexpr double kSettleSecs = 600;
  // What a probe came to.
  struct Probe {
    soak::ProbePlan plan{};
    size_t item = 0;        // its item in items_
    double callStart = -1;  // the call seen under way
    double queuedAt = -1;   // the item's queueing ended
    double callEnd = -1, arrived = -1;
    bool during = false;  // the call still ran (ours: its line still held the poll) once the item was queued
    soak::ProbeVerdict verdict = soak::ProbeVerdict::Waiting;
    std::string skipped;  // why it could not be made
  };
  static std::string ProbeWhat(const soak::ProbePlan& p) {
    const char* item = p.item == soak::ProbeItem::Hatch  ? "a hatch"
                       : p.item == soak::ProbeItem::Echo ? "an echomail bundle"
                                                         : "a crash netmail";
    return std::string(item) + (p.call == soak::ProbeCall::Ours ? " during a call of ours" : " during ifcico's call to us");
  }
  // How long after the call a probe's item may take: the line's look at the
  // poll queue, a minute for one call, and a minute to spare.
  double LateSecs() const {
    return g_opt.lateSecs >= 0 ? g_opt.lateSecs : soak::ProbeBoundSecs(cfg_.PollQueueSecs, 60, 60);
  }
  int LivePolls() {
    int n = 0;
    for (const TPollQueRec& e : Polls()) n += e.Addr == StrToAddr(kIfcicoAddr) && e.Status == kQueLive;
    return n;
  }
  // The entry id of the poll of ifcico a line holds for its call (-1: none),
  // and whether entry ID is still held.
  int64_t HeldPoll() {
    for (const TPollQueRec& e : Polls())
      if (e.Addr == StrToAddr(kIfcicoAddr) && e.Status == kQueLive && (e.Flags & kPollLocked)) return e.EntryId;
    return -1;
  }
  bool StillHeld(int64_t id) {
    for (const TPollQueRec& e : Polls())
      if (e.EntryId == id && e.Status == kQueLive && (e.Flags & kPollLocked)) return true;
    return false;
  }
  // Nothing runs or waits that could carry a probe's item or call for it: no
  // call either way, no live poll of ifcico, no netmail scan owed, no file
  // away, no semaphore for kzecho.
  bool Settled() {
    if (!away_.empty() || rescan_ || caller_ > 0 || out_->Running() > 0 || in_->Running() > 0 || LivePolls() > 0)
      return false;
    std::error_code ec;
    if (g_opt.Kzecho())
      for (const auto& e : fs::directory_iterator(Abs(cfg_.SemaphorePath.str()), ec))
        if (e.path().filename().string().rfind('$', 0) == 0) return false;
    return true;
  }

  void RunProbe(const soak::ProbePlan& plan) {
    Probe p;
    p.plan = plan;
    const std::string name = "probe " + std::to_string(probes_.size() + 1) + " (" + ProbeWhat(plan) + ")";
    auto skip = [&](const std::string& why) {
      p.skipped = why;
      Note("! " + name + " not made: " + why);
      probes_.push_back(p);
    };
    Note(name + ": every file back, then all settles");
    // Nothing cut or delayed until the probe is over: its calls are what it
    // watches, and the call that carries the item must not be lost.
    out_->Calm();
    in_->Calm();
    struct Restore {
      Soak& s;
      ~Restore() {
        for (soak::Relay* r : {s.out_.get(), s.in_.get()}) {
          r->Calm(false);
          r->Throttle(0);
        }
      }
    } restore{*this};
    while (!away_.empty()) PutBack(away_.begin()->first);
    // A netmail run kzecho owes is made now, not during the quiet.
    if (g_opt.Kzecho()) (void)EchoRun("NET", "before " + name, true);
    const double settleBy = Now() + kSettleSecs;
    while (!g_stop && !Settled() && Now() < settleBy) Idle(1);
    if (g_stop) return;
    if (!Settled()) return skip("nothing settled within " + std::to_string(static_cast<int>(kSettleSecs)) + " s");

    // The long call: a big crash attach of ours, or a big file ifcico holds
    // for us and calls with.
    const size_t big = std::uniform_int_distribution<size_t>(2000000, 4000000)(probeSchedule_.Rng());
    soak::Relay& relay = plan.call == soak::ProbeCall::Ours ? *out_ : *in_;
    relay.Throttle(kProbeRate);
    if (plan.call == soak::ProbeCall::Ours) {
      Attach(big, true);
      if (!items_.back().queued) return skip("its long call's attach was not queued");
    } else {
      if (!PeerHolds(big)) return skip("ifcico's outbound for us was busy");
      PeerCalls();
    }
    int64_t held = -1;
    const double underWayBy = Now() + 180;
    for (;;) {
      Idle(0.2);
      if (plan.call == soak::ProbeCall::Ours) held = HeldPoll();
      if (relay.RunningBytes() >= kUnderWayBytes && (plan.call == soak::ProbeCall::Theirs || held >= 0)) break;
      if (g_stop) return;
      if (Now() >= underWayBy) return skip("its call was not under way within 180 s");
      // ifcico's call found line 1 not yet waiting again after the last
      // call (it ended non-zero): it calls again, not at a fixed pace.
      if (plan.call == soak::ProbeCall::Theirs && caller_ == 0) {
        Idle(std::uniform_real_distribution<double>(3, 10)(timed_));
        PeerCalls();
      }
    }
    relay.Throttle(0);  // the calls after it go at full speed
    p.callStart = Now();
    auto running = [&] {
      return plan.call == soak::ProbeCall::Ours ? StillHeld(held) : caller_ > 0 || in_->Running() > 0;
    };

    // The item, by the ordinary tool, while the call runs.
    switch (plan.item) {
      case soak::ProbeItem::Hatch:
        Hatch(std::uniform_int_distribution<size_t>(1000, 600000)(probeSchedule_.Rng()), true);
        break;
      case soak::ProbeItem::Echo: SendEcho(); break;
      case soak::ProbeItem::CrashNetmail: SendNetmail(Kind::Crash, true); break;
    }
    p.item = items_.size() - 1;
    p.queuedAt = Now();
    p.during = running();
    const Item& it = items_[p.item];
    if (!it.queued) return skip(it.marker + " was not queued");
    Note(name + ": " + it.marker + " queued " + Secs(p.queuedAt - p.callStart) + " into the call, which " +
         (!p.during ? "had ended" : plan.call == soak::ProbeCall::Ours ? "still holds the poll" : "still runs"));

    // The quiet: nothing more until the item is at ifcico and all settled,
    // or the bound after the call passed.
    const double bound = LateSecs();
    double nextLook = 0;
    while (!g_stop) {
      Idle(0.5);
      if (p.callEnd < 0 && !running()) {
        p.callEnd = Now();
        Note(name + ": the call ended");
      }
      if (p.arrived < 0 && Now() >= nextLook) {
        nextLook = Now() + 2;
        if (AtPeer(it)) {
          p.arrived = Now();
          Note(name + ": " + it.marker + " is at ifcico");
        }
      }
      p.verdict = soak::JudgeProbe(p.callEnd, p.arrived, bound, Now());
      if (p.verdict == soak::ProbeVerdict::Late) break;
      if (p.verdict == soak::ProbeVerdict::OnTime && p.callEnd >= 0 && Settled()) break;
      if (p.callEnd < 0 && Now() > p.queuedAt + kSettleSecs) {
        p.verdict = soak::ProbeVerdict::Late;
        break;
      }
    }
    if (g_stop) return;
    if (p.verdict == soak::ProbeVerdict::Late) {
      const std::string line = LateLine(p);
      Note("! " + line);
      std::printf("soak: ! %s\n", line.c_str());
      std::fflush(stdout);
    }
    probes_.push_back(p);
  }
  static std::string Secs(double s) {
    char t[32];
    std::snprintf(t, sizeof t, "%.1f s", s);
    return t;
  }
  // A late probe, with everything it came to.
  std::string LateLine(const Probe& p) const {
    const Item& it = items_[p.item];
    std::string line = "late: " + it.marker + " (" + ProbeWhat(p.plan) + ") queued at " + Secs(p.queuedAt) + ", " +
                       Secs(p.queuedAt - p.callStart) + " into the call, which " +
                       (!p.during                                  ? "had ended"
                        : p.plan.call == soak::ProbeCall::Ours ? "still held the poll"
                                                               : "still ran");
    if (p.callEnd < 0) return line + "; the call never ended";
    line += "; the call ended at " + Secs(p.callEnd) + "; ";
    if (p.arrived >= 0) return line + "at ifcico only " + Secs(p.arrived - p.callEnd) + " after it";
    return line + "not at ifcico " + Secs(LateSecs()) + " after it";
  }

  // --- counting ----------------------------------------------------------------
  // Every file ifcico received, below its inbound.
  std::vector<fs::path> PeerFiles() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(peer_->Inbound(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file(ec)) out.push_back(it->path());
    return out;
  }
  static size_t CopiesIn(const std::vector<fs::path>& files, const std::string& bytes) {
    size_t n = 0;
    for (const fs::path& p : files)
      if (kztest::SizeOrZero(p) == bytes.size() && kztest::ReadFile(p.string()) == bytes) ++n;
    return n;
  }
  size_t CopiesAtPeer(const std::string& bytes) const { return CopiesIn(PeerFiles(), bytes); }
  std::vector<fs::path> OurInbound() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const std::string& d : {Abs(cfg_.InboundPath.str()), Abs(cfg_.EchoInPath.str())})
      for (auto it = fs::recursive_directory_iterator(d, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->is_regular_file(ec)) out.push_back(it->path());
    return out;
  }
  static size_t Occurrences(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
  }
  // The text of every packet ifcico holds, a bundle's unzipped, to look for
  // markers while the soak runs: a file is read again only when its size
  // changed (one that was still arriving).
  std::string PeerPackets() {
    std::string all;
    for (const fs::path& p : PeerFiles()) {
      const uintmax_t size = kztest::SizeOrZero(p);
      auto& [seen, text] = peerText_[p.string()];
      if (seen != size) {
        seen = size;
        text.clear();
        const std::string ext = StrUpCase(p.extension().string()), bytes = kztest::ReadFile(p.string());
        if (ext == ".PKT") {
          text = bytes;
        } else if (ext.size() == 4 && bytes.rfind("PK", 0) == 0) {
          // One still arriving does not unzip yet; its size changes.
          const std::string un = scratch_.path() + "/peek";
          std::error_code ec;
          fs::remove_all(un, ec);
          if (hosttest::RunProgram({"/usr/bin/unzip", "-o", "-j", p.string(), "-d", un}, {}, 60000).exitCode == 0)
            for (const auto& e : fs::directory_iterator(un, ec)) text += kztest::ReadFile(e.path().string());
        }
      }
      all += text;
    }
    return all;
  }
  // The files at ifcico that announce the hatched file NAME.
  int TicsAtPeer(const std::string& name) const {
    int n = 0;
    for (const fs::path& p : PeerFiles())
      n += kztest::SizeOrZero(p) < 4096 && kztest::ReadFile(p.string()).find("File " + name + "\r\n") != std::string::npos;
    return n;
  }
  // A probe's item is at ifcico: a hatch with its TIC, mail in a packet.
  bool AtPeer(const Item& it) {
    if (it.kind == Kind::Hatch) return CopiesAtPeer(it.bytes) > 0 && TicsAtPeer(it.marker) > 0;
    return Occurrences(PeerPackets(), it.marker + '\0') > 0;
  }
  // ifcico's packets and bundles, each as crashmail tosses it: its packets
  // (a bundle's unzipped) under fresh names in crashmail's inbound. The text
  // of all packets together, for counting the markers raw.
  std::string TossAtPeer(const std::string& cm) {
    for (const char* sub : {"in", "outbound", "tmp", "msg/netmail", "msg/bad", "msg/echo"})
      fs::create_directories(cm + "/" + sub);
    std::string prefs = kztest::ReadFile(std::string(KZ_REPO_DIR) + "/testdata/crashmail/crashmail.prefs");
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"@DIR@", cm}, {"DEFAULTZONE 2", "DEFAULTZONE 1"}, {"DUPEMODE IGNORE", "DUPEMODE BAD"},
             {"2:5020/1", kIfcicoAddr}, {"2:5020/9", kOurAddr}, {"\"MY.ECHO\"", "\"FARECHO\""},
             {"msg/myecho", "msg/echo"}})
      for (size_t at = 0; (at = prefs.find(from, at)) != std::string::npos; at += to.size()) prefs.replace(at, from.size(), to);
    kztest::WriteFile(cm + "/crashmail.prefs", prefs);
    std::string all;
    int n = 0;
    auto add = [&](const fs::path& p) {
      char name[16];
      std::snprintf(name, sizeof name, "%08x.pkt", ++n);
      fs::copy_file(p, cm + "/in/" + name);
      all += kztest::ReadFile(p.string());
    };
    for (const fs::path& p : PeerFiles()) {
      const std::string ext = StrUpCase(p.extension().string());
      if (ext == ".PKT") {
        add(p);
      } else if (ext.size() == 4 && kztest::ReadFile(p.string()).rfind("PK", 0) == 0) {
        const std::string un = cm + "/unpacked" + std::to_string(n);
        const RunResult r = hosttest::RunProgram({"/usr/bin/unzip", "-o", "-j", p.string(), "-d", un}, {}, 60000);
        if (r.exitCode != 0) failures_.push_back("bundle " + p.string() + " does not unzip: " + r.output);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(un, ec)) add(e.path());
      }
    }
    const int rc = crashtest::RunPeer({"crashmail", "SETTINGS", cm + "/crashmail.prefs", "TOSS"}, cm, cm + "/run.log");
    if (rc != 0) failures_.push_back("crashmail TOSS ended " + std::to_string(rc) + ": " + kztest::ReadFile(cm + "/run.log"));
    return all;
  }
  static std::map<std::string, int> SubjectsIn(const std::string& dir) {
    std::map<std::string, int> out;
    for (const auto& f : crashtest::MsgFiles(dir)) ++out[crashtest::ParseMsgFile(f).subject];
    return out;
  }

  void SaveLogs() {
    if (outDir_.empty()) return;
    std::string online;
    for (int i = 1; i <= starts_; ++i)
      online += "=== kzonline run " + std::to_string(i) + "\n" + kztest::ReadFile(OnlineOut(i)) +
                kztest::ReadFile(OnlineOut(i) + ".err");
    kztest::WriteFile(outDir_ + "/kzonline.out", online);
    if (peer_) kztest::WriteFile(outDir_ + "/ifcico.log", peer_->Log());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(inst_.Root(), ec))
      if (e.is_regular_file() && StrUpCase(e.path().extension().string()) == ".LOG")
        fs::copy_file(e.path(), outDir_ + "/" + e.path().filename().string(), fs::copy_options::overwrite_existing, ec);
    if (fs::exists(scratch_.path() + "/cm/crashmail.log"))
      fs::copy_file(scratch_.path() + "/cm/crashmail.log", outDir_ + "/crashmail.log", fs::copy_options::overwrite_existing,
                    ec);
  }

  void RunSoak();

  std::string runtime_, outDir_;
  pid_t online_ = 0, caller_ = 0, echo_ = 0;
  int starts_ = 0;
  size_t seen_ = 0;
  std::unique_ptr<soak::Relay> out_, in_;  // our calls to ifcico; ifcico's calls to us
  // The schedule (which event when) comes from rng_ alone, so that a seed
  // gives the same events whatever the calls' timing; choices among what the
  // calls left (which file to take away) come from timed_.
  std::mt19937_64 rng_{g_opt.seed}, bytes_{g_opt.seed * 7919 + 1}, timed_{g_opt.seed * 104729 + 7};
  soak::ProbeSchedule probeSchedule_{g_opt.seed * 1000003 + 11};
  std::vector<Probe> probes_;
  std::map<std::string, std::pair<uintmax_t, std::string>> peerText_;  // PeerPackets' reads, by path
  Clock::time_point start_ = Clock::now();
  std::ofstream events_;
  std::vector<Item> items_;
  std::map<size_t, double> away_;  // item -> when its file comes back
  int serial_ = 0, programFailures_ = 0, restarts_ = 0, removals_ = 0, peerCalls_ = 0, peerCallsFailed_ = 0;
  int limit_ = 1;  // the fewest failures in a row that end a poll
  int lastCallRc_ = -1;
  bool rescan_ = false;  // the last kznet /SCAN found the queue busy
  Clock::time_point nextRescan_;
  int scansDeferred_ = 0;
  std::vector<std::string> explained_, unexplained_, failures_;
  std::map<std::string, int> lineCounts_;
  std::vector<std::string> recentCalls_;
};

void Soak::RunSoak() {
  events_.open(outDir_ + "/events.txt");
  TEventRec ev{};
  ASSERT_TRUE(ReadEventRec(0, ev));
  limit_ = std::max(1, static_cast<int>(std::min({ev.BusyRedials, ev.TimeoutRedials, ev.BadConnRedials})));
  const int ifPort = StartAnswerer(true);
  ASSERT_GT(ifPort, 0);
  // Either line may take a poll of ifcico: both modems dial it through the relay.
  // By default never as many cuts in a row as end a poll: then every poll
  // must end Sent, and a poll that reaches its limits is a fault.
  const int maxCuts = g_opt.cutsInARow >= 0 ? g_opt.cutsInARow : limit_ - 1;
  out_ = std::make_unique<soak::Relay>(ifPort, g_opt.seed * 31 + 3, 0.25, 0.3, maxCuts);
  ASSERT_GT(out_->Port(), 0);
  const std::vector<std::string> dial = {"--dial", std::string(kIfcicoPhone) + "=" + std::to_string(out_->Port())};
  const int port1 = StartModem(modem1_, "modem1", dial);
  ASSERT_GT(port1, 0);
  in_ = std::make_unique<soak::Relay>(port1, g_opt.seed * 31 + 5, 0.25, 0.3);
  ASSERT_GT(in_->Port(), 0);
  ASSERT_GT(StartModem(modem2_, "modem2", dial), 0);
  start_ = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StartOnline());
  if (g_opt.Kzecho()) {
    ASSERT_NO_FATAL_FAILURE(StartEcho());
  }
  Note("at most " + std::to_string(maxCuts) + " of our calls in a row are cut");
  Note("event limits: busy " + std::to_string(ev.BusyRedials) + ", no connect " + std::to_string(ev.TimeoutRedials) +
       ", failed sessions " + std::to_string(ev.BadConnRedials) + ", unreliable " + std::to_string(ev.UnreliableLimit));

  // The events, at random moments.
  struct Choice {
    int weight;
    std::function<void()> run;
  };
  const std::vector<Choice> choices = {
      {5, [&] { SendNetmail(Kind::Crash); }}, {2, [&] { SendNetmail(Kind::Normal); }},
      {1, [&] { SendHostNetmail(); }},        {3, [&] { SendEcho(); }},
      {3, [&] { Hatch(std::uniform_int_distribution<size_t>(1000, 600000)(rng_)); }},
      {2, [&] { Attach(std::uniform_int_distribution<size_t>(1000, 600000)(rng_)); }},
      {2, [&] { RemoveFile(); }},             {1, [&] { Restart(); }},
      {2, [&] { (void)PeerHolds(std::uniform_int_distribution<size_t>(1000, 300000)(rng_)); }},
      {2, [&] { PeerCalls(); }},
  };
  int total = 0;
  for (const Choice& c : choices) total += c.weight;
  const double runSecs = g_opt.minutes * 60;
  // The probes come between the events, the first after the fifth: they
  // draw nothing from rng_, so the events of a seed stay what they were.
  int events = 0, nextProbe = g_opt.probeEvery > 0 ? std::min(5, g_opt.probeEvery) : -1;
  while (Now() < runSecs && !g_stop) {
    Idle(std::uniform_real_distribution<double>(1.0, 12.0)(rng_));
    if (Now() >= runSecs) break;
    if (events++ == nextProbe) {
      RunProbe(probeSchedule_.Next());
      nextProbe += g_opt.probeEvery;
      if (Now() >= runSecs || g_stop) break;
    }
    int pick = std::uniform_int_distribution<int>(0, total - 1)(rng_);
    for (const Choice& c : choices) {
      if (pick < c.weight) {
        c.run();
        break;
      }
      pick -= c.weight;
    }
    ASSERT_FALSE(HasFatalFailure());
  }

  // Quiet: every file back, no new mail, nothing cut; the polls get their time.
  while (!away_.empty()) PutBack(away_.begin()->first);
  // What a scan could not queue at its moment (a run that failed) is queued now.
  (void)QueueNetmail("at the end", true);
  (void)QueueEcho("at the end");
  out_->Calm();
  in_->Calm();
  Note("quiet: waiting for the polls to end");
  std::vector<std::string> late;  // the crash items the last look found missing
  // Crash are all items of ours but normal and host netmail (the uplink's
  // bundles and TICs are crash too).
  auto crashMissing = [&] {
    int n = 0;
    late.clear();
    const std::vector<fs::path> files = PeerFiles();
    const std::string pkts = PeerPackets();
    for (const Item& it : items_) {
      if (!it.queued) continue;
      bool missing = false;
      switch (it.kind) {
        case Kind::Crash:
        case Kind::Echo: missing = Occurrences(pkts, it.marker + '\0') == 0; break;
        case Kind::Hatch: missing = !AtPeer(it); break;
        case Kind::Attach:
          missing = CopiesIn(files, it.bytes) == 0 || Occurrences(pkts, it.marker + '\0') == 0;
          break;
        default: break;
      }
      if (!missing) continue;
      ++n;
      late.push_back(it.marker + (it.removed ? " (its file was taken away and put back)" : ""));
    }
    return n;
  };
  auto livePolls = [&] { return LivePolls(); };
  const double quietEnd = Now() + g_opt.quietMinutes * 60;
  while (!g_stop && Now() < quietEnd && (livePolls() > 0 || crashMissing() > 0 || out_->Running() > 0 || caller_ > 0)) Idle(2);
  const int crashLate = crashMissing(), liveAfterQuiet = livePolls();
  const std::vector<std::string> lateItems = late;
  Note("quiet over: " + std::to_string(crashLate) + " crash items not at ifcico, " + std::to_string(liveAfterQuiet) +
       " live polls");
  // ifcico calls for what is held for it (normal netmail, host netmail); then
  // every poll it may have left ends.
  // A call that finds line 1 still busy with the last one ends non-zero:
  // ifcico calls again, a few times.
  for (int i = 0; i < 5 && !g_stop; ++i) {
    while (caller_ > 0 && !g_stop) Idle(1);
    PeerCalls();
    while (caller_ > 0 && !g_stop) Idle(1);
    if (lastCallRc_ == 0) break;
    // Not at a fixed pace: a line that resets its modem on a cycle of its own
    // could meet every try.
    Idle(std::uniform_real_distribution<double>(3, 25)(timed_));
  }
  Idle(5);
  const double lastEnd = Now() + 180;
  while (!g_stop && Now() < lastEnd && (livePolls() > 0 || out_->Running() > 0)) Idle(2);
  if (g_stop) {
    Note("stopped by a signal: nothing counted");
    FAIL() << "stopped by a signal before the count";
  }
  StopOnline();
  online_ = 0;
  StopEcho();

  // --- the count ---------------------------------------------------------------
  const std::vector<fs::path> peerFiles = PeerFiles();
  const std::string cm = scratch_.path() + "/cm";
  const std::string pkts = TossAtPeer(cm);
  std::map<std::string, int> cmNet = SubjectsIn(cm + "/msg/netmail"), cmEcho = SubjectsIn(cm + "/msg/echo");
  const size_t bad = crashtest::MsgFiles(cm + "/msg/bad").size();
  std::map<std::string, int> host;
  for (const auto& m : inst_.Messages(kNetConf)) ++host[m.subject];
  const std::vector<fs::path> ours = OurInbound();
  // The TICs at ifcico: by what they announce; those not named *.tic.
  std::map<std::string, int> tics, misnamedTics;
  for (const fs::path& p : peerFiles) {
    const std::string text = kztest::ReadFile(p.string());
    for (const Item& it : items_) {
      if (it.kind != Kind::Hatch || text.find("File " + it.marker + "\r\n") == std::string::npos) continue;
      ++(StrUpCase(p.extension().string()) == ".TIC" ? tics : misnamedTics)[it.marker];
    }
  }
  struct Count {
    int sent = 0, arrived = 0, dupes = 0, missing = 0, unqueued = 0;
  };
  std::map<Kind, Count> counts;
  std::vector<std::string> problems;
  // Item IT counted as KIND: N copies arrived.
  auto tally = [&](const Item& it, Kind kind, int n) {
    Count& c = counts[kind];
    ++c.sent;
    if (!it.queued) ++c.unqueued;
    if (n >= 1) ++c.arrived;
    if (n > 1) {
      ++c.dupes;
      problems.push_back(it.marker + " (" + KindName(kind) + ") arrived " + std::to_string(n) + " times");
    }
    if (n == 0) {
      ++c.missing;
      problems.push_back(it.marker + " (" + KindName(kind) + (it.queued ? "" : ", its queueing failed") +
                         (it.removed ? ", its file was removed " + std::to_string(it.removed) + "x" : "") +
                         ") never arrived");
    }
  };
  for (const Item& it : items_) {
    int n = 0;
    switch (it.kind) {
      case Kind::Crash:
      case Kind::Normal:
      case Kind::HostNet: {
        n = static_cast<int>(Occurrences(pkts, it.marker + '\0'));
        const int tossed = cmNet.count(it.marker) ? cmNet[it.marker] : 0;
        if (tossed != n) problems.push_back(it.marker + ": " + std::to_string(n) + " in packets, crashmail tossed " +
                                            std::to_string(tossed));
        break;
      }
      case Kind::Echo: {
        n = static_cast<int>(Occurrences(pkts, it.marker + '\0'));
        const int tossed = cmEcho.count(it.marker) ? cmEcho[it.marker] : 0;
        if (tossed != std::min(n, 1))
          problems.push_back(it.marker + ": " + std::to_string(n) + " in packets, crashmail tossed " +
                             std::to_string(tossed) + " into FARECHO");
        break;
      }
      case Kind::Hatch: {
        n = static_cast<int>(CopiesIn(peerFiles, it.bytes));
        const int t = tics.count(it.marker) ? tics[it.marker] : 0;
        if (n > 0 && t != 1) problems.push_back(it.marker + ": " + std::to_string(t) + " TICs announce it");
        if (misnamedTics.count(it.marker))
          problems.push_back(it.marker + ": its TIC arrived under a name that is no .tic (a TIC name used twice)");
        break;
      }
      case Kind::Attach: {
        n = static_cast<int>(CopiesIn(peerFiles, it.bytes));
        // Its netmail names the file (by its path) in the subject.
        const int net = static_cast<int>(Occurrences(pkts, it.marker + '\0'));
        int tossed = 0;
        for (const auto& [subject, k] : cmNet)
          if (subject.size() >= it.marker.size() &&
              subject.compare(subject.size() - it.marker.size(), it.marker.size(), it.marker) == 0)
            tossed += k;
        if (tossed != net)
          problems.push_back(it.marker + ": its netmail " + std::to_string(net) + " in packets, crashmail tossed " +
                             std::to_string(tossed));
        tally(it, Kind::AttachNet, net);
        break;
      }
      case Kind::FromPeerNet: n = host.count(it.marker) ? host[it.marker] : 0; break;
      case Kind::FromPeerFile: n = static_cast<int>(CopiesIn(ours, it.bytes)); break;
      case Kind::AttachNet: break;  // counted with its attach
    }
    tally(it, it.kind, n);
  }
  int pollsSent = 0, pollsLive = 0, pollsEndedOtherwise = 0, pollsTakenByACall = 0;
  for (const TPollQueRec& e : Polls()) {
    if (!(e.Addr == StrToAddr(kIfcicoAddr))) continue;
    // A session in which the uplink proved itself and took all we had ends
    // its other polls without Sent (deleted, no limit flag): its mail went.
    const bool taken = e.Status != kQueLive && (e.Flags & (kPollSent | kPollLocked | kPollBadNode | kPollMaxDials |
                                                           kPollBadPwd)) == 0;
    if (e.Status == kQueLive) ++pollsLive;
    else if (e.Flags & kPollSent) ++pollsSent;
    else if (taken) ++pollsTakenByACall;
    else ++pollsEndedOtherwise;
    if (e.Status == kQueLive || ((e.Flags & kPollSent) == 0 && !taken)) {
      char row[200];
      std::snprintf(row, sizeof row,
                    "a poll of ifcico that did not end Sent: status %d, flags %08x, line %d, "
                    "dial attempts %d, busy %d, no connect %d, failures %d",
                    static_cast<int>(e.Status), static_cast<unsigned>(e.Flags), static_cast<int>(e.Line),
                    static_cast<int>(e.DialAttempts), static_cast<int>(e.Busy), static_cast<int>(e.NoConnect),
                    static_cast<int>(e.Failures));
      problems.push_back(row);
    }
  }
  {
    const RunResult r = hosttest::RunProgram(
        {"/usr/bin/env", "-C", inst_.Root(), Bin("pollshow")}, inst_.Env(), 30000);
    kztest::WriteFile(outDir_ + "/pollshow.txt", r.output);
  }
  const auto outCalls = out_->Ended(), inCalls = in_->Ended();
  auto cuts = [](const std::vector<soak::Relay::Outcome>& v) {
    return std::count_if(v.begin(), v.end(), [](const soak::Relay::Outcome& o) { return o.cut; });
  };
  auto delayed = [](const std::vector<soak::Relay::Outcome>& v) {
    return std::count_if(v.begin(), v.end(), [](const soak::Relay::Outcome& o) { return o.plan.delayMs > 0; });
  };
  const std::string online = kztest::ReadFile(OnlineOut(starts_));

  std::ostringstream s;
  s << "\n=== soak summary: seed " << g_opt.seed << ", " << g_opt.minutes << " minutes, handshake "
    << (g_opt.yoohoo ? "YooHoo" : "EMSI") << ", kzecho " << (g_opt.Kzecho() ? "on" : "off") << ", sent bundles "
    << (g_opt.KeepBundles() ? "kept" : "deleted") << "\n";
  s << "items by kind: sent / arrived / duplicated / missing (not queued)\n";
  for (Kind k : kKinds) {
    const Count& c = counts[k];
    char row[160];
    std::snprintf(row, sizeof row, "  %-15s %5d %5d %5d %5d (%d)\n", KindName(k), c.sent, c.arrived, c.dupes, c.missing,
                  c.unqueued);
    s << row;
  }
  s << "our calls to ifcico: " << outCalls.size() << " (cut " << cuts(outCalls) << ", delayed " << delayed(outCalls)
    << "); ifcico's calls to us: " << inCalls.size() << " (cut " << cuts(inCalls) << ", delayed " << delayed(inCalls)
    << "; started " << peerCalls_ << ", " << peerCallsFailed_ << " ended non-zero)\n";
  s << "kzonline restarts: " << restarts_ << "; files removed and put back: " << removals_
    << "; program runs that failed: " << programFailures_ << "; kznet /SCAN runs that found the queue busy: "
    << scansDeferred_ << "\n";
  s << "line log: ";
  for (const auto& [k, v] : lineCounts_) s << "\"" << k << "\" " << v << "; ";
  s << "\n";
  s << "crash items not at ifcico after the quiet time: " << crashLate << "; live polls then: " << liveAfterQuiet
    << "\n";
  s << "polls of ifcico at the end: " << pollsSent << " Sent, " << pollsTakenByACall
    << " ended by a session that took all we had, " << pollsLive << " live, " << pollsEndedOtherwise
    << " ended otherwise\n";
  s << "poll limits reached: " << explained_.size() << " after as many cut calls in a row, " << unexplained_.size()
    << " otherwise\n";
  s << "crashmail: " << bad << " bad\n";
  int probesOfOurs = 0, onTime = 0;
  std::vector<std::string> lateProbes, skippedProbes;
  for (size_t i = 0; i < probes_.size(); ++i) {
    const Probe& p = probes_[i];
    probesOfOurs += p.plan.call == soak::ProbeCall::Ours;
    const std::string name = "probe " + std::to_string(i + 1) + " (" + ProbeWhat(p.plan) + ")";
    if (!p.skipped.empty()) skippedProbes.push_back(name + " not made: " + p.skipped);
    else if (p.verdict == soak::ProbeVerdict::Late) lateProbes.push_back(LateLine(p));
    else ++onTime;
  }
  s << "probes (an item queued during a call, then nothing for minutes): " << probes_.size() << " (" << probesOfOurs
    << " during calls of ours), " << onTime << " at ifcico within " << Secs(LateSecs()) << " after the call, "
    << lateProbes.size() << " late, " << skippedProbes.size() << " not made\n";
  for (const std::string& l : lateProbes) s << "  ! " << l << "\n";
  for (const std::string& l : skippedProbes) s << "  ! " << l << "\n";
  for (const std::string& l : lateItems) s << "  ! crash item our calls never delivered: " << l << "\n";
  for (const std::string& u : unexplained_) s << "  ! limit: " << u << "\n";
  for (const std::string& p : problems) s << "  ! " << p << "\n";
  for (const std::string& f : failures_) s << "  ! " << f << "\n";
  std::printf("%s", s.str().c_str());
  events_ << s.str();
  events_.flush();

  EXPECT_TRUE(problems.empty());
  EXPECT_TRUE(unexplained_.empty());
  EXPECT_EQ(bad, 0u);
  // A poll that reached its limits after as many cuts in a row keeps the
  // node from being called in this event: what it holds back then is said,
  // not failed.
  if (explained_.empty()) {
    EXPECT_EQ(crashLate, 0) << "crash mail that our calls never delivered";
    EXPECT_EQ(pollsLive + pollsEndedOtherwise, 0) << "polls that did not end Sent";
  }
  EXPECT_TRUE(failures_.empty());
  EXPECT_TRUE(lateProbes.empty()) << "mail queued during a call that no call took within " << Secs(LateSecs());
  EXPECT_TRUE(skippedProbes.empty()) << "probes that could not be made";
}

TEST_F(Soak, RandomOrdinaryEventsAgainstIfcico) { RunSoak(); }

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--minutes" && v) g_opt.minutes = std::atof(argv[++i]);
    else if (a == "--seed" && v) g_opt.seed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--quiet-minutes" && v) g_opt.quietMinutes = std::atof(argv[++i]);
    else if (a == "--out" && v) g_opt.out = argv[++i];
    else if (a == "--cuts-in-a-row" && v) g_opt.cutsInARow = std::atoi(argv[++i]);
    else if (a == "--probe-every" && v) g_opt.probeEvery = std::atoi(argv[++i]);
    else if (a == "--late-secs" && v) g_opt.lateSecs = std::atof(argv[++i]);
    else if ((a == "--kzecho" || a == "--sent-bundles") && v) {
      const std::string w = argv[++i];
      const bool echo = a == "--kzecho";
      const char* yes = echo ? "on" : "keep";
      const char* no = echo ? "off" : "kill";
      if (w != yes && w != no) {
        std::fprintf(stderr, "soak_ifcico: %s takes %s or %s, not %s\n", a.c_str(), yes, no, w.c_str());
        return 2;
      }
      (echo ? g_opt.kzecho : g_opt.keepBundles) = w == yes ? 1 : 0;
    }
    else if (a == "--handshake" && v) {
      const std::string h = argv[++i];
      if (h != "emsi" && h != "yoohoo") {
        std::fprintf(stderr, "soak_ifcico: --handshake takes emsi or yoohoo, not %s\n", h.c_str());
        return 2;
      }
      g_opt.yoohoo = h == "yoohoo";
    } else {
      std::fprintf(stderr,
                   "usage: soak_ifcico [--minutes M] [--seed N] [--handshake emsi|yoohoo] [--quiet-minutes Q] "
                   "[--cuts-in-a-row N] [--probe-every N] [--late-secs S] [--kzecho on|off] "
                   "[--sent-bundles kill|keep] [--out DIR]\n(%s not understood)\n",
                   a.c_str());
      return 2;
    }
  }
  if (g_opt.minutes <= 0 || g_opt.quietMinutes <= 0) {
    std::fprintf(stderr, "soak_ifcico: --minutes and --quiet-minutes must be above 0\n");
    return 2;
  }
  if (g_opt.probeEvery < 0 || g_opt.lateSecs < -1 || (g_opt.lateSecs > -1 && g_opt.lateSecs <= 0)) {
    std::fprintf(stderr, "soak_ifcico: --probe-every must be 0 or more, --late-secs above 0\n");
    return 2;
  }
  // The fixture would skip without its peers; a soak that ran nothing must not pass.
  if (!ifcicotest::PeerInstalled()) {
    std::fprintf(stderr, "soak_ifcico: ifcico or socat is missing (scripts/deps.sh installs them)\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  return RUN_ALL_TESTS();
}
