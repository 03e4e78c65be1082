// Test fixtures for transfers: a peer program (lrzsz) on a socketpair behind a
// pseudo-terminal made by socat, or two pseudo-terminals joined by socat for
// our own two ends. Only our side is on the pseudo-terminal, so the peer's last
// bytes are never flushed away when it closes.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/apmisc.h"
#include "mailer/apabspcl.h"
#include "mailer/apcom.h"
#include "mailer/apterm.h"
#include "mailer/comlib.h"
#include "mailer/transfer.h"

extern char** environ;

namespace kztest {

inline std::string MakeTempDir(const char* stem) {
  std::string t = std::string("/tmp/") + stem + "XXXXXX";
  if (::mkdtemp(t.data()) == nullptr) return {};
  return t;
}

inline void RemoveTree(const std::string& dir) {
  if (dir.empty()) return;
  std::vector<std::string> argv = {"/bin/rm", "-rf", dir};
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ) == 0) {
    int st;
    ::waitpid(pid, &st, 0);
  }
}

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteFileBytes(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Bytes that exercise the escaping: every value, runs of ZDLE, "@\r", XON/XOFF.
inline std::string TestBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = rng();
    switch (r % 16) {
      case 0: s[i] = 0x18; break;
      case 1: s[i] = '@'; break;
      case 2: s[i] = '\r'; break;
      case 3: s[i] = 0x11; break;
      case 4: s[i] = static_cast<char>(0x93); break;
      default: s[i] = static_cast<char>(r >> 8);
    }
  }
  return s;
}

// Our end of a transfer test below Dir: its peer, in, work, echo and tic
// directories made (and those More names), the line's paths set there, the
// remote 2:280/464, and its log lines to Sink. False when a directory
// cannot be made.
inline bool SetUpTransferLine(TTransferLine& line, const std::string& dir, TTransferSink* sink,
                              const std::vector<std::string>& more = {}) {
  std::vector<std::string> subs = {"peer", "in", "work", "echo", "tic"};
  subs.insert(subs.end(), more.begin(), more.end());
  for (const std::string& d : subs)
    if (::mkdir((dir + "/" + d).c_str(), 0755) != 0) return false;
  line.InboundPath = dir + "/in";
  line.WorkPath = dir + "/work";
  line.EchoInPath = dir + "/echo";
  line.TicsInPath = dir + "/tic";
  line.LogDir = dir;
  line.HostNode = 3;
  line.RemoteAddrText = "2:280/464";
  line.Sink = sink;
  line.ReceiveSleep = 50;
  line.TransmitSleep = 50;
  return true;
}

// Leaves a work file as an interrupted receive of the offer would: Bytes
// written and kept for a resume. Its path; empty when it could not be made.
inline std::string LeaveWorkFile(const TReceiveOffer& offer, const std::string& bytes) {
  TProtocolRec p;
  if (InitProtocolRec(p, nullptr, 0) != 0) return {};
  p.FilePath = offer.target;
  p.AnnouncedSize = offer.size;
  p.FileDate = offer.date;
  p.RemoteAddress = offer.remote;
  uint64_t have = 0;
  if (!OpenWorkFile(p, 0, have)) return {};
  p.BlockPos = 0;
  if (WriteBlock(p, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()))) return {};
  const std::string part = p.PartPath;
  CloseReceive(p, false);
  return part;
}

// How long a peer program may be held back by a loaded machine before either
// side of a transfer gives up on it, in seconds: KZ_TEST_PEER_SECONDS, else 60.
// Tests of the time-outs themselves set their own.
inline int PeerWaitSeconds() {
  const char* v = std::getenv("KZ_TEST_PEER_SECONDS");
  const int s = v != nullptr ? std::atoi(v) : 0;
  return s > 0 ? s : 60;
}

// Tries of a wait of TicksEach ticks that wait out PeerWaitSeconds in all
// (at least 5): our side gives a held-back peer room by asking more often,
// not by waiting longer each time, so a quick run stays quick.
inline uint16_t PeerTries(int32_t ticksEach) {
  const int32_t tries = PeerWaitSeconds() * 18 / (ticksEach > 0 ? ticksEach : 1) + 1;
  return static_cast<uint16_t>(tries < 5 ? 5 : tries);
}

// Command gets lrzsz's time-out (tenths of a second) set to PeerWaitSeconds
// for each of sz, rz, sx and rx that it starts: their own ten seconds would
// let a peer give up on our side while a loaded machine holds it back.
inline std::string WithPeerRoom(const std::string& command) {
  std::istringstream in(command);
  std::string out, word, prev;
  while (in >> word) {
    if (!out.empty()) out += ' ';
    out += word;
    const bool starts = prev.empty() || prev == "exec" || prev == "&&" || prev == ";" || prev == "||";
    if (starts && (word == "sz" || word == "rz" || word == "sx" || word == "rx"))
      out += " -t " + std::to_string(PeerWaitSeconds() * 10);
    prev = word;
  }
  return out;
}

inline bool WaitForPath(const std::string& path, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// socat with the given two addresses; Link is the first pty's path (and
// Link2 the second's, when both are ptys).
class TSocat {
 public:
  TSocat() = default;
  TSocat(const TSocat&) = delete;
  TSocat& operator=(const TSocat&) = delete;
  ~TSocat() { Stop(); }

  bool Start(const std::string& addr1, const std::string& addr2, const std::vector<std::string>& waitFor) {
    // Links left by a socat that was killed would be taken for the new ones.
    for (const auto& w : waitFor) ::unlink(w.c_str());
    std::vector<std::string> args = {"/usr/bin/socat", "-b65536", "-t0.05", addr1, addr2};
    std::vector<char*> a;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    if (posix_spawn(&pid_, a[0], nullptr, nullptr, a.data(), environ) != 0) return false;
    for (const auto& w : waitFor)
      if (!WaitForPath(w, 30000)) return false;
    return true;
  }
  // Waits for socat to end (the peer ended); false after Ms.
  bool Wait(int ms) {
    for (int i = 0; i < ms / 10 && pid_ > 0; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid_ <= 0;
  }
  // Ends socat. socat at times takes no notice of a SIGTERM that lands while
  // it is busy and then waits in select for ever, so the signal is sent again
  // every 250 ms; one that has not ended after GraceMs is killed, and the test
  // fails with that message instead of hanging. False when it was killed.
  bool Stop(int graceMs = 5000) {
    if (pid_ <= 0) return true;
    const pid_t pid = std::exchange(pid_, -1);
    const auto start = std::chrono::steady_clock::now();
    auto nextTerm = start;
    int st = 0;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextTerm) {
        ::kill(pid, SIGTERM);
        nextTerm = now + std::chrono::milliseconds(250);
      }
      const pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) return true;
      if (now - start >= std::chrono::milliseconds(graceMs)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    const std::string msg = "socat (pid " + std::to_string(pid) + ") did not end within " +
                            std::to_string(graceMs) + " ms of SIGTERM, sent every 250 ms, and was killed";
#ifdef ADD_FAILURE
    ADD_FAILURE() << msg;  // a test: the hang is its failure
#else
    std::fprintf(stderr, "%s\n", msg.c_str());
#endif
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// A peer command run by the shell in Dir, on a socketpair behind the pty
// Dir/tty; its exit code lands in Dir/peer.rc. The line drops soon after the
// peer ends, as a modem's carrier does; with HoldLine it stays up until Close,
// for a side that may still write when the peer has ended (an XModem sender
// that took a stale answer for the reply to its EOT sends the EOT again, and
// then reads the ACK that rx left on the line): on a loaded machine that can
// come after any grace time.
class TPeerLine {
 public:
  ~TPeerLine() { Close(); }
  bool Start(const std::string& dir, const std::string& command, bool holdLine = false) {
    dir_ = dir;
    link_ = dir + "/tty";
    ::unlink((dir + "/peer.rc").c_str());
    // The line's other end stays open in cat, which ends when socat does.
    const std::string sys = "SYSTEM:cd " + dir + " && " + WithPeerRoom(command) + " 2>" + dir + "/peer.err; echo $? >" +
                            dir + "/peer.rc" + (holdLine ? "; exec cat >/dev/null" : "");
    return socat_.Start("pty,raw,echo=0,link=" + link_, sys, {link_});
  }
  bool Open(TPortRec*& port, uint16_t size = 16414) {
    InstallTermiosPortDriver();
    return OpenComPort(port, link_, 115200, size, size, 0) == 0;
  }
  // The peer's exit code, -1 when it did not end within Ms.
  int PeerResult(int ms) {
    const std::string rc = dir_ + "/peer.rc";
    for (int i = 0; i < ms / 10; ++i) {
      std::string s = ReadFileBytes(rc);
      if (!s.empty() && s.back() == '\n') return std::atoi(s.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string PeerErrors() const { return ReadFileBytes(dir_ + "/peer.err"); }
  // Which side stalled or failed, for a failure message: our side's status
  // and what became of the peer (still running, or its exit code and errors).
  std::string Verdict(uint16_t ourStatus) const {
    std::string s = "our side ended with status " + std::to_string(ourStatus) + " (" + ApStatusText(ourStatus) + "); ";
    const std::string rc = ReadFileBytes(dir_ + "/peer.rc");
    if (rc.empty() || rc.back() != '\n')
      s += "the peer is still running";
    else
      s += "the peer ended with " + rc.substr(0, rc.size() - 1);
    const std::string err = PeerErrors();
    if (!err.empty()) s += ", saying: " + err;
    return s;
  }
  bool Close() { return socat_.Stop(); }
  bool WaitEnd(int ms) { return socat_.Wait(ms); }
  const std::string& Link() const { return link_; }

 private:
  std::string dir_, link_;
  TSocat socat_;
};

// Two ptys joined by socat, for our own sender and receiver.
class TPtyPair {
 public:
  bool Start(const std::string& dir) {
    a_ = dir + "/ttyA";
    b_ = dir + "/ttyB";
    return socat_.Start("pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_, {a_, b_});
  }
  bool Open(TPortRec*& pa, TPortRec*& pb) {
    InstallTermiosPortDriver();
    return OpenComPort(pa, a_, 115200, 16414, 16414, 0) == 0 && OpenComPort(pb, b_, 115200, 16414, 16414, 0) == 0;
  }

 private:
  std::string a_, b_;
  TSocat socat_;
};

}  // namespace kztest
