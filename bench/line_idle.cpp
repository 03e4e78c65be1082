// What an idle mailer line costs, and how fast a waiting line answers.
//
// 1. Sixteen line threads wait for calls, each on its own virtual modem (the
//    standalone vmodem program, so the modems' own work is not counted); the
//    CPU seconds this process uses over the measured span (getrusage, user +
//    system) are printed, in total and per line.
// 2. One line on a pseudo-terminal whose master this program plays as the
//    modem: the time from the RING written to the wire to the ATA read from it,
//    over a number of calls (median, 90th percentile and worst).
//
//   bench_line_idle [seconds (60)] [rings (20)]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchtemp.h"
#include "common/cfglib.h"
#include "mailer/apport.h"
#include "mailer/apterm.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/linethread.h"
#include "platform/comm.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLines = 16;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A standalone virtual modem; ready once it printed "READY <port>".
struct VModem {
  pid_t pid = -1;
  bool Start(const std::string& link) {
    int out[2];
    if (::pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string prog = std::string(KZ_BIN_DIR) + "/vmodem";
    std::vector<std::string> args{prog, "--link", link};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      std::fprintf(stderr, "bench_line_idle: cannot start %s: %s\n", prog.c_str(), std::strerror(rc));
      ::close(out[0]);
      pid = -1;
      return false;
    }
    std::string text;
    char buf[128];
    pollfd p{out[0], POLLIN, 0};
    while (text.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (text.rfind("READY ", 0) != 0) {
      std::fprintf(stderr, "bench_line_idle: vmodem did not get ready: %s\n", text.c_str());
      return false;
    }
    return true;
  }
  ~VModem() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

struct Line {
  std::unique_ptr<TNodeRec> rec = std::make_unique<TNodeRec>();
  std::unique_ptr<TLineSink> sink;
  std::thread thread;
};

void SetUpLine(Line& l, int n, const TKZConfig& cfg, const std::string& port, const std::string& root) {
  TNodeRec& r = *l.rec;
  r.LineNo = static_cast<uint16_t>(n);
  r.HostNode = n;
  r.PortName = port;
  r.Cfg = cfg;
  r.LogFileName = root + "KZW" + std::to_string(n) + ".LOG";
  l.sink = std::make_unique<TLineSink>(n, r.LogFileName, nullptr);
  r.AttachSink(l.sink.get());
  FillModemStrings(r);
  l.thread = std::thread([&r] { NodeLineThread(r); });
  r.Resume();
}

void StopLine(Line& l) {
  l.rec->RequestStop();
  if (l.thread.joinable()) l.thread.join();
}

bool WaitAllWaiting(std::vector<Line>& lines, int secs) {
  const auto end = Clock::now() + std::chrono::seconds(secs);
  while (Clock::now() < end) {
    if (std::all_of(lines.begin(), lines.end(), [](const Line& l) { return l.rec->State == nsWaiting; })) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The modem end of a pseudo-terminal: OK to every command, NO CARRIER to ATA
// (the line then re-initialises), and a RING when asked. Times RING -> ATA.
class WireModem {
 public:
  explicit WireModem(int master) : master_(master), t_([this] { Run(); }) {}
  ~WireModem() {
    stop_ = true;
    t_.join();
  }
  // Idle for quietMs since the last command: the line waits for a call.
  bool WaitQuiet(int quietMs, int limitSecs) {
    const auto end = Clock::now() + std::chrono::seconds(limitSecs);
    while (Clock::now() < end) {
      if (Clock::now() - lastCommand_.load() > std::chrono::milliseconds(quietMs) && commands_ > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Writes a RING and answers the seconds until ATA arrived (negative: none).
  double Ring(int limitSecs) {
    answered_ = false;
    const auto at = Clock::now();
    static const char ring[] = "\r\nRING\r\n";
    if (::write(master_, ring, sizeof ring - 1) < 0) return -1;
    const auto end = at + std::chrono::seconds(limitSecs);
    while (!answered_ && Clock::now() < end) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!answered_) return -1;
    return std::chrono::duration<double>(ataAt_.load() - at).count();
  }

 private:
  void Run() {
    std::string line;
    char buf[256];
    pollfd p{master_, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\r') {
          if (buf[i] != '\n') line += buf[i];
          continue;
        }
        const auto now = Clock::now();
        const bool ata = line.rfind("ATA", 0) == 0;
        if (ata) {
          ataAt_ = now;
          answered_ = true;
        }
        if (!line.empty()) {
          ++commands_;
          lastCommand_ = now;
          const char* reply = ata ? "\r\nNO CARRIER\r\n" : "\r\nOK\r\n";
          if (::write(master_, reply, std::strlen(reply)) < 0) return;
        }
        line.clear();
      }
    }
  }
  int master_;
  std::atomic<bool> stop_{false}, answered_{false};
  std::atomic<int> commands_{0};
  std::atomic<Clock::time_point> lastCommand_{Clock::now()}, ataAt_{};
  std::thread t_;
};

}  // namespace

int main(int argc, char** argv) {
  const int secs = argc > 1 ? std::atoi(argv[1]) : 60;
  const int rings = argc > 2 ? std::atoi(argv[2]) : 20;
  if (secs <= 0 || rings <= 0) {
    std::fprintf(stderr, "usage: bench_line_idle [seconds (60)] [rings (20)]\n");
    return 2;
  }
  InstallTermiosPortDriver();
  const std::string root = fs::temp_directory_path() / ("kzlineidle." + std::to_string(::getpid())) / "";
  fs::create_directories(root + "SEMA");
  BenchTrackDir(root);
  // The lines write their event logs into the current directory: the run's own.
  std::error_code cd;
  fs::current_path(root, cd);
  if (cd) {
    std::fprintf(stderr, "bench_line_idle: cannot change to %s: %s\n", root.c_str(), cd.message().c_str());
    return 1;
  }
  SetRootDir(root);
  SetSystemDir(root);
  TKZConfig cfg{};
  std::string why;
  if (!FillConfigDefaults(cfg, root, &why)) {
    std::fprintf(stderr, "bench_line_idle: configuration defaults: %s\n", why.c_str());
    return 1;
  }
  cfg.SemaphorePath = root + "SEMA/";
  cfg.ModemReset = "ATZ|";
  cfg.ModemInit = "ATE0V1|";
  cfg.ModemAnswer = "ATA|";
  cfg.RingsToAnswer = 1;
  cfg.RingWindowSecs = 8;
  cfg.ModemWaitSecs = 5;
  cfg.AnswerMode = 0;
  int rc = 0;

  {
    std::vector<VModem> modems(kLines);
    std::vector<Line> lines(kLines);
    bool ok = true;
    for (int i = 0; i < kLines && ok; ++i) ok = modems[i].Start(root + "modem" + std::to_string(i + 1));
    for (int i = 0; i < kLines && ok; ++i)
      SetUpLine(lines[i], i + 1, cfg, root + "modem" + std::to_string(i + 1), root);
    if (ok && WaitAllWaiting(lines, 60)) {
      std::this_thread::sleep_for(std::chrono::seconds(2));  // past the first event selection
      const double before = CpuSeconds();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(secs));
      const double used = CpuSeconds() - before;
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      std::printf("idle lines: %d lines waiting for calls on vmodem, %.1f s: %.3f CPU seconds (%.4f per line, %.3f%% of one core)\n",
                  kLines, wall, used, used / kLines, 100.0 * used / wall);
    } else {
      std::fprintf(stderr, "bench_line_idle: the lines did not all reach waiting for calls\n");
      rc = 1;
    }
    for (auto& l : lines)
      if (l.thread.joinable()) StopLine(l);
  }

  if (rc == 0) {
    std::string slave;
    const int master = plat::CommOpenPty(slave);
    if (master < 0) {
      std::fprintf(stderr, "bench_line_idle: cannot open a pseudo-terminal\n");
      return 1;
    }
    std::vector<double> samples;
    {
      WireModem modem(master);
      Line line;
      SetUpLine(line, 1, cfg, slave, root);
      for (int i = 0; i < rings; ++i) {
        // Rung only once the line waits for calls and the modem is quiet.
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (line.rec->State != nsWaiting && Clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (line.rec->State != nsWaiting || !modem.WaitQuiet(300, 30)) break;
        const double s = modem.Ring(10);
        if (s < 0) break;
        samples.push_back(s * 1e3);
      }
      StopLine(line);
    }
    ::close(master);
    if (samples.size() != static_cast<size_t>(rings)) {
      std::fprintf(stderr, "bench_line_idle: only %zu of %d rings were answered; the line's log:\n", samples.size(),
                   rings);
      std::cerr << std::ifstream(root + "KZW1.LOG").rdbuf();
      rc = 1;
    }
    if (!samples.empty()) {
      std::sort(samples.begin(), samples.end());
      std::printf("RING to ATA on the wire: %zu calls, median %.1f ms, p90 %.1f ms, worst %.1f ms\n", samples.size(),
                  samples[samples.size() / 2], samples[samples.size() * 9 / 10], samples.back());
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
