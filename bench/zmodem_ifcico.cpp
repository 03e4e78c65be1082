// ZModem towards a real mailer on the line the demonstration uses: our calling
// end (CallSession) on the virtual modem's pseudo-terminal (vmodem, a child
// process), which dials loopback TCP to socat, behind which Debian's ifcico
// answers (-r0). Two sessions of the same link, paired in rounds:
//
//   send:    ours sends a file to ifcico, which holds nothing for us
//   receive: ifcico sends a file of the same size to us, who hold nothing
//
// Each file's transfer is timed from its first status on our side (the line
// window's) to the receiver's closing of the whole file; the whole session is
// timed too (from our first EMSI step to its end: the hand-shakes and
// ifcico's wait before it hangs up are the same both ways). The file that
// arrived must be the one sent, byte for byte. Prints each session, the
// medians and the ratio (ifcico's send time over ours); this pair compares
// ifcico's receiving with its sending, so it is information only.
//
// The file is random bytes, five in sixteen of them the ones ZModem's escaping
// is about (ZDLE, XON, XOFF with the high bit, '@' and CR). ifcico's receiver spends several times the
// CPU on most bytes below 0x20 (and on XON and XOFF with the high bit) that it
// spends on the others, whether they come bare or escaped (an escaped pair
// costs it more), so it sets the pace of any sender; the same pair is run
// again with a file of printable bytes: it shows what the link and our sender
// carry where ifcico's receiving does not set the pace. Last, the random file
// goes into the same kind of answering ifcico from ours and from a second
// ifcico that calls it over loopback TCP, both timed by the receiver's own
// writes (ifcico's first write of its work file to its move into the
// inbound): the pace ifcico's receiver allows its own sender, beside ours.
// That pair carries the goal: our send into ifcico at least as fast as
// ifcico's own send into the same ifcico.
//
//   KZ_BENCH_MIB     file size in MiB (default 64)
//   KZ_BENCH_ROUNDS  rounds (at least 5)
//   KZ_BENCH_ONLY    "send", "receive" or "ifcico" (ifcico -> ifcico): that
//                    alone, unpaired
//   KZ_BENCH_VERBOSE our line's log and ifcico's after each session
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bench/benchtemp.h"
#include "bench/ifcicoline.h"
#include "bench/paired.h"
#include "bench/readfile.h"
#include "common/aptimer.h"
#include "mailer/apcom.h"
#include "mailer/apterm.h"
#include "mailer/callemsi.h"
#include "mailer/comlib.h"
#include "mailer/emsifunc.h"
#include "mailer/linerec.h"
#include "mailer/tests/ifcicopeer.h"
#include "mailer/tests/peerline.h"
#include "mailer/tests/sessdouble.h"
#include "platform/dirwatch.h"
#include "platform/names.h"

namespace fs = std::filesystem;
using namespace ifcicotest;

namespace {

const size_t kSize = paired::EnvCount("KZ_BENCH_MIB", 64) << 20;

const std::string kNumber = "5550199";

// The virtual modem as a child: its pty linked at Link, ATDT kNumber reaching
// the loopback port given.
class TModem {
 public:
  ~TModem() { Stop(); }
  bool Start(const std::string& dir, int port, std::string& why) {
    link_ = dir + "/modem";
    const std::string out = dir + "/vmodem.out";
    pid_ = Spawn({plat::ProgramDir() + "vmodem", "--link", link_, "--dial", kNumber + "=" + std::to_string(port)},
                 dir + "/vmodem.err", out);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadAll(out).find("READY") == std::string::npos) {
      if (pid_ <= 0 || std::chrono::steady_clock::now() > end || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        why = "vmodem did not start: " + ReadAll(dir + "/vmodem.err");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  void Stop() { WaitChild(pid_, std::chrono::milliseconds(0)); }
  const std::string& Link() const { return link_; }

 private:
  pid_t pid_ = 0;
  std::string link_;
};

// ifcico's mail for a node: one file by an attach list (its name gives the
// node and the flavour).
void OutboundFile(const std::string& outbound, const std::string& listName, const std::string& file) {
  fs::create_directories(outbound);
  kztest::WriteFileBytes(outbound + "/" + listName, file + "\n");
}

// The line's log lines, each stamped with the milliseconds since the
// session began (KZ_BENCH_VERBOSE prints them: where a session's time goes),
// and when the file's transfer began: its first status on our side, whether
// ours sends it or receives it.
class TStampedLog : public LineLog {
 public:
  using Clock = std::chrono::steady_clock;
  void Status(const std::string& text, int32_t colour) override { LineLog::Status(Stamp() + text, colour); }
  void Error(const std::string& text) override { LineLog::Status(Stamp() + text, 0); }
  void LogLine(int32_t, uint32_t colour, const std::string& text) override {
    LineLog::Status(Stamp() + text, static_cast<int32_t>(colour));
  }
  void TransferShown(const TTransferStatus& st, const std::string&) override {
    if (shown_ || strcasestr(st.FileName.c_str(), file_.c_str()) == nullptr) return;
    first_ = Clock::now();
    shown_ = true;
  }
  void Begin(const std::string& file) {
    t0_ = Clock::now();
    file_ = file;
  }
  // Seconds from the file's first status to End; 0 when it had none.
  double SecsTo(Clock::time_point end) const {
    return shown_ ? std::chrono::duration<double>(end - first_).count() : 0;
  }

 private:
  std::string Stamp() const {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0_).count()) + " ms: ";
  }
  Clock::time_point t0_ = Clock::now(), first_;
  bool shown_ = false;
  std::string file_;
};

// When the receiving side finished the file: the last time a file of that
// name (in any case) was written, closed or moved in, in a directory. A
// sender's time at the end of its batch (ifcico's lasts a second more after
// its last file) is no part of moving the file.
class TDoneWatch {
 public:
  using Clock = std::chrono::steady_clock;
  TDoneWatch(const std::string& dir, const std::string& name) : name_(name) {
    if (watch_.Open(dir, plat::kWatchChanged | plat::kWatchMovedIn) == 0 && ::pipe2(stop_, O_CLOEXEC) == 0)
      thread_ = std::thread([this] { Watch(); });
  }
  ~TDoneWatch() { Stop(); }
  void Stop() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int* f : {&stop_[0], &stop_[1]}) {
      if (*f >= 0) ::close(*f);
      *f = -1;
    }
    watch_.Close();
  }
  // The moment, once Stop() has been called; false when none was seen.
  bool Done(Clock::time_point& at) const {
    at = done_;
    return seen_;
  }
  // The first such moment, once Stop() has been called.
  bool First(Clock::time_point& at) const {
    at = first_;
    return seen_;
  }

 private:
  void Watch() {
    std::vector<plat::DirChange> changes;
    for (;;) {
      pollfd p[2] = {{watch_.Fd(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
      changes.clear();
      if (watch_.Wait(0, &changes) != 0 && changes.empty()) continue;
      const Clock::time_point now = Clock::now();
      for (const plat::DirChange& c : changes)
        if (strcasecmp(c.name.c_str(), name_.c_str()) == 0) {
          if (!seen_) first_ = now;
          done_ = now;
          seen_ = true;
        }
    }
  }
  std::string name_;
  plat::DirWatch watch_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  Clock::time_point first_, done_;
  bool seen_ = false;
};

// The CPU seconds ifcico (socat's child) has used, looked at every 20 ms
// while a session runs: whether ifcico's own side is what sets the pace.
class TPeerCpu {
 public:
  explicit TPeerCpu(pid_t socat) : socat_(socat), thread_([this] { Watch(); }) {}
  ~TPeerCpu() { Stop(); }
  double Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return secs_;
  }

 private:
  void Watch() {
    const double tick = double(::sysconf(_SC_CLK_TCK));
    while (!stop_) {
      std::istringstream kids(BenchReadFile("/proc/" + std::to_string(socat_) + "/task/" + std::to_string(socat_) + "/children"));
      for (long pid; kids >> pid;) {
        const std::string stat = BenchReadFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream f(stat.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && (f >> field); ++i) {
          if (i == 14) utime = std::atof(field.c_str());
          if (i == 15) stime = std::atof(field.c_str());
        }
        secs_ = std::max(secs_, (utime + stime) / tick);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  pid_t socat_;
  std::atomic<bool> stop_{false};
  double secs_ = 0;
  std::thread thread_;
};

// ifcico writes a file it receives in its inbound's tmp/ and moves it into
// the inbound when whole: from its first write there to that move is the
// transfer as ifcico's receiver saw it, whoever sent. 0 when either was not seen.
class TIfcicoWrites {
 public:
  explicit TIfcicoWrites(const std::string& inbound, const std::string& name)
      : tmp_(Made(inbound + "/tmp"), name), in_(inbound, name) {}
  double Stop() {
    tmp_.Stop();
    in_.Stop();
    std::chrono::steady_clock::time_point first, done;
    if (!tmp_.First(first) || !in_.Done(done) || done <= first) return 0;
    return std::chrono::duration<double>(done - first).count();
  }

 private:
  // ifcico makes tmp/ at its session's start; watched, it must be there first.
  static std::string Made(const std::string& dir) {
    fs::create_directories(dir);
    return dir;
  }
  TDoneWatch tmp_, in_;
};

struct TSession {
  double secs = 0;      // the whole session, from our first EMSI step to its end
  double transfer = 0;  // the file's transfer
  double written = 0;   // from the receiver's first write of the file to its last
  double cpu = 0;       // our side's CPU seconds in the session (this thread's)
  double peerCpu = 0;   // ifcico's CPU seconds in the session
};

double ThreadCpu() {
  struct rusage ru {};
  ::getrusage(RUSAGE_THREAD, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One session: our line dials ifcico through the modem and calls it. With
// WeSend our line sends up.bin; else ifcico sends down.bin. The file must
// arrive whole; anything else fails the measure.
TSession Session(const std::string& root, bool weSend, bool printable) {
  auto fail = [](const std::string& why) { return paired::TCheckFailed(why); };
  const std::string dir = root + (weSend ? "/send" : "/recv");
  fs::remove_all(dir);
  for (const char* d : {"/work", "/in"}) fs::create_directories(dir + d);
  std::string bytes = kztest::TestBytes(kSize, weSend ? 1 : 2);
  if (printable)
    for (char& c : bytes) c = static_cast<char>(0x20 + static_cast<uint8_t>(c) % 0x5F);
  IfcicoPeer peer(dir + "/peer");
  IfcicoSettings s;
  s.PasswordForUs = "SECRET";
  std::string why;
  if (!peer.Configure(s, why)) throw fail(why);
  if (weSend) {
    kztest::WriteFileBytes(dir + "/up.bin", bytes);
  } else {
    kztest::WriteFileBytes(peer.Public() + "/down.bin", bytes);
    OutboundFile(peer.Outbound() + ".002", "011815b3.hlo", peer.Public() + "/down.bin");
  }
  if (!peer.StartAnsweringOnTcp({"-r0"}, why)) throw fail(why);
  TModem modem;
  if (!modem.Start(dir, peer.Port(), why)) throw fail(why);
  TPeerCpu peerCpu(peer.SocatPid());

  auto line = std::make_unique<TNodeRec>();
  TStampedLog log;
  FakeDirectory dirs;
  RecordingHandOver handOver;
  if (weSend) handOver.ToSend = {dir + "/up.bin"};
  TNodeRec& l = *line;
  PrepareCallToIfcico(l, dir, log, dirs, handOver);
  TPortRec* port = nullptr;
  if (OpenComPort(port, modem.Link(), 38400, 16384, 16384, 0) != 0) throw fail("cannot open the modem's pty");
  l.Port = port;
  PortPutString(port, "ATDT" + kNumber + "\r");
  PortWaitString(port, "CONNECT", SecsToTicks(30));
  if (PortStatusOf(port) != 0) {
    ClosePort(port);
    throw fail("the modem did not connect to ifcico");
  }
  l.ConnectRate = 33600;
  TDoneWatch done(weSend ? peer.Inbound() : dir + "/in", weSend ? "up.bin" : "down.bin");
  std::unique_ptr<TIfcicoWrites> writes;
  if (weSend) writes = std::make_unique<TIfcicoWrites>(peer.Inbound(), "up.bin");
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = ThreadCpu();
  log.Begin(weSend ? "up.bin" : "down.bin");
  const int32_t r = CallSession(l);
  TSession t;
  t.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t.cpu = ThreadCpu() - cpu0;
  l.Port = nullptr;
  ClosePort(port);
  peer.Stop(std::chrono::milliseconds(30000));
  t.peerCpu = peerCpu.Stop();
  modem.Stop();
  const std::string got = weSend ? FindNoCase(peer.Inbound(), "up.bin") : dir + "/in/DOWN.BIN";
  if (r != 1) throw fail(std::string(weSend ? "send" : "receive") + ": the session failed:\n" + log.All() + peer.Log());
  if (got.empty() || kztest::ReadFileBytes(got) != bytes)
    throw fail(std::string(weSend ? "send" : "receive") + ": the file that arrived differs or is missing");
  if (std::getenv("KZ_BENCH_VERBOSE")) std::printf("%s%s\n", log.All().c_str(), peer.Log().c_str());
  done.Stop();
  std::chrono::steady_clock::time_point end;
  if (!done.Done(end) || (t.transfer = log.SecsTo(end)) <= 0)
    throw fail("the file's transfer was not seen from its first status to its end");
  if (writes && (t.written = writes->Stop()) <= 0) throw fail("ifcico's writes of the file were not seen");
  fs::remove_all(dir);
  return t;
}

// ifcico sending the same file to ifcico: one ifcico answers behind socat as
// in Session, another calls it over loopback TCP (-a) with the file in its
// outbound for it (a caller sends no hold mail). The pace ifcico's receiver allows its own sender, for beside ours.
TSession IfcicoToIfcico(const std::string& root) {
  auto fail = [](const std::string& why) { return paired::TCheckFailed("ifcico -> ifcico: " + why); };
  const std::string dir = root + "/i2i";
  fs::remove_all(dir);
  const std::string bytes = kztest::TestBytes(kSize, 1);
  IfcicoPeer rx(dir + "/rx"), tx(dir + "/tx");
  IfcicoSettings rs, ts;
  rs.PasswordForUs = ts.PasswordForUs = "SECRET";
  ts.Address = rs.OurAddress;
  ts.OurAddress = rs.Address;
  std::string why;
  if (!rx.Configure(rs, why) || !tx.Configure(ts, why)) throw fail(why);
  kztest::WriteFileBytes(tx.Public() + "/up.bin", bytes);
  OutboundFile(tx.Outbound() + ".001", "00991e23.flo", tx.Public() + "/up.bin");
  if (!rx.StartAnsweringOnTcp({"-r0"}, why)) throw fail(why);
  TPeerCpu rxCpu(rx.SocatPid());
  TIfcicoWrites writes(rx.Inbound(), "up.bin");
  const auto t0 = std::chrono::steady_clock::now();
  if (!tx.CallPort(rx.Port(), why)) throw fail(why);
  const int rc = tx.WaitIfcico(std::chrono::milliseconds(120000));
  TSession t;
  t.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rx.Stop(std::chrono::milliseconds(30000));
  t.peerCpu = rxCpu.Stop();
  t.written = writes.Stop();
  const std::string got = FindNoCase(rx.Inbound(), "up.bin");
  if (rc != 0) throw fail("the calling ifcico ended with " + std::to_string(rc) + ":\n" + tx.Log() + rx.Log());
  if (got.empty() || kztest::ReadFileBytes(got) != bytes)
    throw fail("the file that arrived differs or is missing:\n" + tx.Log() + rx.Log());
  if (t.written <= 0) throw fail("the receiver's writes of the file were not seen");
  fs::remove_all(dir);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::puts(
        "usage: bench_zmodem_ifcico   (KZ_BENCH_MIB, default 64; KZ_BENCH_ROUNDS)\n"
        "Our EMSI/ZedZap send to Debian's ifcico and ifcico's send to us, each a whole session on\n"
        "the virtual modem (vmodem) dialling ifcico behind socat, in paired rounds; each file checked;\n"
        "a random file, then a file of printable bytes; then the random file from ours and from a\n"
        "second ifcico (calling over loopback TCP) into the same kind of answering ifcico.\n"
        "  KZ_BENCH_ONLY=send|receive|ifcico  that one alone, unpaired (for a profiler)");
    return 0;
  }
  if (!PeerInstalled()) {
    std::fprintf(stderr, "zmodem_ifcico: ifcico or socat is missing (scripts/deps.sh installs them)\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  InstallTermiosPortDriver();
  const std::string root = BenchTracked(kztest::MakeTempDir("kzzifcico"));
  if (root.empty()) return std::fprintf(stderr, "zmodem_ifcico: no temporary directory\n"), 1;
  paired::Header(("ZModem (EMSI session, ZedZap) with Debian's ifcico through the virtual modem and socat, " +
                  std::to_string(kSize >> 20) + " MiB each way")
                     .c_str());
  paired::TPair sessions;
  std::vector<double> peerReceiving, peerSending;  // ifcico's CPU receiving ours; sending its own
  bool printable = false;
  auto one = [&](bool weSend) {
    const TSession s = Session(root, weSend, printable);
    std::printf("  %-26s file %7.3f s %7.2f MB/s; session %7.3f s; CPU ours %.3f s, ifcico's %.3f s\n",
                weSend ? "send: ours -> ifcico" : "receive: ifcico -> ours", s.transfer,
                double(kSize) / 1e6 / s.transfer, s.secs, s.cpu, s.peerCpu);
    if (!printable) (weSend ? peerReceiving : peerSending).push_back(s.peerCpu);
    std::fflush(stdout);
    if (!printable) (weSend ? sessions.ours : sessions.peer).push_back({s.secs, 0});
    return paired::TSample{s.transfer, 0};
  };
  // ifcico -> ifcico beside ours -> ifcico, each timed by the receiver's
  // writes of the file.
  auto written = [&](bool ours) {
    const TSession s = ours ? Session(root, true, false) : IfcicoToIfcico(root);
    std::printf("  %-26s file %7.3f s %7.2f MB/s written by the receiver; session %7.3f s; ifcico's CPU %.3f s\n",
                ours ? "ours -> ifcico" : "ifcico -> ifcico", s.written, double(kSize) / 1e6 / s.written, s.secs,
                s.peerCpu);
    std::fflush(stdout);
    return paired::TSample{s.written, s.peerCpu};
  };
  if (const char* only = std::getenv("KZ_BENCH_ONLY")) {
    // One direction alone, unpaired (for a profiler or strace).
    paired::TPair none;
    const std::string what = only;
    for (int r = 0; r < paired::Rounds(); ++r)
      paired::Checked(none, only, [&] {
        if (what == "ifcico")
          written(false);
        else
          one(what == "send");
      });
    kztest::RemoveTree(root);
    return paired::ExitCode();
  }
  const paired::TPair p =
      paired::Run([&] { return one(true); }, [&] { return one(false); }, paired::Rounds(), "zmodem with ifcico");
  sessions.failed = p.failed;
  std::printf("  the same with a file of printable bytes:\n");
  printable = true;
  const paired::TPair text =
      paired::Run([&] { return one(true); }, [&] { return one(false); }, paired::Rounds(), "printable file");
  std::printf("  the random file into ifcico from ours and from another ifcico (cpu: ifcico's receiving each):\n");
  const paired::TPair into =
      paired::Run([&] { return written(true); }, [&] { return written(false); }, paired::Rounds(), "into ifcico");
  paired::RowHeader("ifcico");
  // The goal line: the same receiving ifcico, fed by ours and by ifcico.
  paired::Row("goal: into ifcico, ours : ifcico's own send, MB/s", into, double(kSize) / 1e6, "MB/s", true, 1.0);
  // Information: ifcico receiving ours against ifcico sending to us.
  paired::Row("our send to ifcico : ifcico's send to us, file MB/s", p, double(kSize) / 1e6, "MB/s", true, 0);
  paired::Row("the same, whole sessions (MB/s of the file)", sessions, double(kSize) / 1e6, "MB/s", true, 0);
  if (p.failed.empty())
    std::printf("%-50s %.3f s receiving ours, %.3f s sending its own (medians; the file took %.3f / %.3f s)\n",
                "ifcico's CPU in a session", paired::Median(peerReceiving), paired::Median(peerSending),
                p.OursWall(), p.PeerWall());
  paired::Row("a file of printable bytes, file MB/s", text, double(kSize) / 1e6, "MB/s", true, 0);
  paired::Footer();
  kztest::RemoveTree(root);
  return paired::ExitCode();
}
