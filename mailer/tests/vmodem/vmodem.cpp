#include "mailer/tests/vmodem/vmodem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mailer/apport.h"
#include "platform/comm.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// ---- the DTE side: what the modem is attached to -------------------------

class Link {
 public:
  virtual ~Link() = default;
  // Descriptor to poll for input from the DTE; -1 while there is none to poll.
  virtual int PollFd() = 0;
  virtual long Read(void* buf, size_t len) = 0;
  virtual void Write(const void* buf, size_t len) = 0;
  virtual bool Dtr() = 0;
  // Carrier on or off; remote says the far end went away (not the DTE's own hang-up).
  virtual void SetCarrier(bool on, bool remote) = 0;
  virtual void SetRing(bool on) = 0;
  // Called after the poll woke on PollFd without input (line changes).
  virtual void Acknowledge() {}
};

class MemLink final : public Link {
 public:
  explicit MemLink(std::shared_ptr<TMemPortPair> pair) : pair_(std::move(pair)) { Update(); }
  int PollFd() override { return pair_->DceEventFd(); }
  long Read(void* buf, size_t len) override { return static_cast<long>(pair_->DceRead(buf, len)); }
  void Write(const void* buf, size_t len) override {
    const auto* b = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    while (done < len) {
      size_t n = pair_->DceWrite(b + done, len - done);
      if (n == 0) {
        // The port layer's queue is full: wait for it to read (bounded).
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!pair_->DteOpen()) return;
        continue;
      }
      done += n;
    }
  }
  bool Dtr() override { return pair_->DteDtr(); }
  void SetCarrier(bool on, bool /*remote*/) override {
    dcd_ = on;
    Update();
  }
  void SetRing(bool on) override {
    ri_ = on;
    Update();
  }
  void Acknowledge() override { pair_->DceDrainEvents(); }

 private:
  void Update() {
    pair_->SetDceLines(static_cast<uint8_t>(msCTS | msDSR | (dcd_ ? msDCD : 0) | (ri_ ? msRI : 0)));
  }
  std::shared_ptr<TMemPortPair> pair_;
  bool dcd_ = false, ri_ = false;
};

class PtyLink final : public Link {
 public:
  explicit PtyLink(std::string linkPath) : link_(std::move(linkPath)) { Create(); }
  ~PtyLink() override {
    if (master_ >= 0) ::close(master_);
    ::unlink(link_.c_str());
  }
  int PollFd() override { return Dtr() ? master_ : -1; }
  long Read(void* buf, size_t len) override {
    ssize_t n = ::read(master_, buf, len);
    if (n < 0) return (errno == EAGAIN || errno == EINTR || errno == EIO) ? 0 : -1;
    return static_cast<long>(n);
  }
  void Write(const void* buf, size_t len) override {
    if (!Dtr()) return;  // nobody there to read it; it must not wait for the next opener
    plat::CommWrite(master_, buf, len, 5000);
  }
  // The slave is open: that is the DTE's DTR on a pty.
  bool Dtr() override {
    pollfd p{master_, 0, 0};
    return ::poll(&p, 1, 0) == 0 || !(p.revents & POLLHUP);
  }
  void SetCarrier(bool on, bool remote) override {
    // The DTE's own hang-up needs no signal; only a far end that went away does.
    if (on || !remote || !Dtr()) return;
    // Carrier drops by closing the master. Whatever the DTE has not read yet
    // would be thrown away with it, so wait (bounded) until it has been read.
    // The kernel hands written bytes to the slave side a moment later, so the
    // queue must stay empty for a while before the bytes count as read.
    int probe = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe >= 0) {
      const int64_t until = NowMs() + 3000;
      int64_t emptySince = NowMs();
      int waiting = 0;
      while (NowMs() < until && ::ioctl(probe, FIONREAD, &waiting) == 0) {
        if (waiting > 0) emptySince = NowMs();
        if (NowMs() - emptySince >= 100) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::close(probe);
    }
    ::close(master_);
    master_ = -1;
    Create();
  }
  void SetRing(bool) override {}  // a pty has no ring indicator; the RING text tells

 private:
  void Create() {
    std::string slave;
    int m = plat::CommOpenPty(slave);
    if (m < 0) throw std::runtime_error("vmodem: cannot open a pseudo-terminal: " + std::string(std::strerror(errno)));
    master_ = m;
    slave_ = slave;
    // Replace the link atomically so an opener never finds it missing.
    std::string tmp = link_ + ".new";
    ::unlink(tmp.c_str());
    if (::symlink(slave_.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link_.c_str()) != 0)
      throw std::runtime_error("vmodem: cannot link " + link_ + ": " + std::strerror(errno));
  }
  std::string link_;
  std::string slave_;
  int master_ = -1;
};

int ListenLoopback(uint16_t& port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) throw std::runtime_error(std::string("vmodem: socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int err = errno;
    ::close(s);
    throw std::runtime_error(std::string("vmodem: listen: ") + std::strerror(err));
  }
  port = ntohs(a.sin_port);
  return s;
}

}  // namespace

struct TVirtualModem::Impl {
  Options opt;
  std::unique_ptr<Link> link;
  int listenFd = -1;
  uint16_t listenPort = 0;
  int stopFd = -1;
  std::thread thread;
  std::atomic<bool> connected{false};
  std::atomic<int> ringsSent{0};
  mutable std::mutex errLock;
  std::string lastError;

  // modem state
  enum class Mode { Command, Online, OnlineCommand } mode = Mode::Command;
  int dataFd = -1;      // the call's TCP connection
  std::vector<uint8_t> toCall;  // from the DTE, not yet taken by the call's socket
  int incomingFd = -1;  // a call that rings
  int rings = 0;
  int64_t nextRing = 0;
  bool echo = true, verbose = true, quiet = false;
  uint8_t regs[100] = {};
  std::string line;
  bool sawA = false;  // "A" seen at the start of a command line
  // escape detection
  int64_t lastDteByte = 0;
  int plusCount = 0;
  int64_t plusTime = 0;

  void SetError(const std::string& e) {
    std::lock_guard<std::mutex> g(errLock);
    lastError = e;
  }

  void Defaults() {
    echo = true;
    verbose = true;
    quiet = false;
    std::memset(regs, 0, sizeof regs);
    regs[2] = '+';
    regs[3] = 13;
    regs[4] = 10;
    regs[5] = 8;
    regs[12] = 50;
  }

  void Send(const std::string& s) { link->Write(s.data(), s.size()); }

  void Result(const char* text, int code) {
    if (quiet) return;
    if (verbose)
      Send(std::string("\r\n") + text + "\r\n");
    else
      Send(std::to_string(code) + "\r");
  }

  void ConnectResult() {
    if (quiet) return;
    if (verbose)
      Send("\r\nCONNECT " + std::to_string(opt.ConnectRate) + "\r\n");
    else
      Send("1\r");
  }

  void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    if (&fd == &dataFd) toCall.clear();  // what waited for that call goes with it
    fd = -1;
  }

  // Ends the call; carrier goes with it.
  void HangUp() {
    CloseFd(dataFd);
    connected = false;
    mode = Mode::Command;
    plusCount = 0;
    link->SetCarrier(false, false);
  }

  void StopRinging() {
    CloseFd(incomingFd);
    rings = 0;
    link->SetRing(false);
  }

  void GoOnline(int fd) {
    dataFd = fd;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connected = true;
    mode = Mode::Online;
    lastDteByte = NowMs();
    plusCount = 0;
    link->SetCarrier(true, false);
    ConnectResult();
  }

  void Answer() {
    if (incomingFd < 0) {
      Result("NO CARRIER", 3);
      return;
    }
    int fd = incomingFd;
    incomingFd = -1;
    rings = 0;
    link->SetRing(false);
    GoOnline(fd);
  }

  void Dial(const std::string& dialString) {
    std::string number;
    for (char c : dialString) {
      if (std::isdigit(static_cast<unsigned char>(c)) || c == '*' || c == '#') number.push_back(c);
    }
    if (number.empty()) {
      Result("NO DIALTONE", 6);
      return;
    }
    uint16_t port = 0;
    auto it = opt.Numbers.find(number);
    if (it != opt.Numbers.end()) {
      port = it->second;
    } else if (opt.NumberIsPort && number.size() <= 5 && number.find_first_not_of("0123456789") == std::string::npos) {
      long v = std::stol(number);
      if (v > 0 && v < 65536) port = static_cast<uint16_t>(v);
    }
    if (port == 0) {
      Result("NO CARRIER", 3);
      return;
    }
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      SetError(std::string("socket: ") + std::strerror(errno));
      Result("NO CARRIER", 3);
      return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int err = errno;
      ::close(s);
      Result(err == ECONNREFUSED ? "BUSY" : "NO CARRIER", err == ECONNREFUSED ? 7 : 3);
      return;
    }
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
    GoOnline(s);
  }

  static int Number(const std::string& s, size_t& i) {
    int v = 0;
    bool any = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i] - '0');
      ++i;
      any = true;
    }
    return any ? v : 0;
  }

  // Runs one command line (without its CR).
  void Execute(const std::string& raw) {
    std::string cmd;
    for (char c : raw)
      if (c != ' ') cmd.push_back(c);
    if (cmd.size() < 2 || std::toupper(static_cast<unsigned char>(cmd[0])) != 'A' ||
        std::toupper(static_cast<unsigned char>(cmd[1])) != 'T')
      return;  // a modem ignores what does not start with AT
    size_t i = 2;
    while (i < cmd.size()) {
      const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(cmd[i++])));
      switch (c) {
        case 'Z':
          Number(cmd, i);
          if (connected) HangUp();
          StopRinging();
          Defaults();
          break;
        case 'E': echo = Number(cmd, i) != 0; break;
        case 'V': verbose = Number(cmd, i) != 0; break;
        case 'Q': quiet = Number(cmd, i) != 0; break;
        case 'H':
          Number(cmd, i);
          if (connected) HangUp();
          StopRinging();
          break;
        case 'A':
          Answer();
          return;
        case 'D':
          if (connected) {
            Result("ERROR", 4);
            return;
          }
          Dial(cmd.substr(i));
          return;
        case 'O':
          Number(cmd, i);
          if (dataFd >= 0) {
            mode = Mode::Online;
            ConnectResult();
          } else {
            Result("NO CARRIER", 3);
          }
          return;
        case 'S': {
          int r = Number(cmd, i);
          if (r < 0 || r >= 100 || i >= cmd.size()) {
            Result("ERROR", 4);
            return;
          }
          if (cmd[i] == '=') {
            ++i;
            regs[r] = static_cast<uint8_t>(Number(cmd, i));
          } else if (cmd[i] == '?') {
            ++i;
            char buf[8];
            std::snprintf(buf, sizeof buf, "%03d", regs[r]);
            Send(std::string("\r\n") + buf + "\r\n");
          } else {
            Result("ERROR", 4);
            return;
          }
          break;
        }
        case 'I':
          Number(cmd, i);
          Send("\r\nKZ virtual modem\r\n");
          break;
        case '&':
          if (i >= cmd.size()) {
            Result("ERROR", 4);
            return;
          }
          if (std::toupper(static_cast<unsigned char>(cmd[i])) == 'F') Defaults();
          ++i;
          Number(cmd, i);
          break;
        case '+':
          // Extended commands (fax classes and the like) are accepted as given.
          while (i < cmd.size() && cmd[i] != ';') ++i;
          if (i < cmd.size()) ++i;
          break;
        case ';':
          break;
        case 'B': case 'C': case 'L': case 'M': case 'N': case 'P': case 'T': case 'W': case 'X': case 'Y':
          Number(cmd, i);
          break;
        default:
          Result("ERROR", 4);
          return;
      }
    }
    Result("OK", 0);
  }

  void CommandByte(uint8_t b) {
    if (echo) link->Write(&b, 1);
    if (b == regs[3]) {
      std::string l = line;
      line.clear();
      Execute(l);
      return;
    }
    if (b == regs[5]) {
      if (!line.empty()) line.pop_back();
      return;
    }
    if (b == '\n') return;
    if (line.size() < 255) line.push_back(static_cast<char>(b));
  }

  // What the DTE sends in data mode goes to the call in the pieces it is
  // read in (the loop gathers a few reads to a send). Whatever the call's
  // socket does not take at once waits here, and the DTE is not read again
  // until it has gone: the pty fills and the DTE's own writes wait for room,
  // the flow control a modem gives. Nothing is dropped.
  void FromDte(const uint8_t* buf, size_t n) {
    // One read's bytes came at one moment: a "+" after other bytes of it is
    // never the first of an escape, whose guard time has not passed.
    const int64_t now = NowMs();
    size_t k = 0;
    while (k < n) {
      if (mode != Mode::Online) {
        if (!FlushToCall()) return;
        CommandByte(buf[k++]);
        continue;
      }
      const size_t from = k;
      const int guard = opt.GuardMs;
      for (; k < n && mode == Mode::Online; ++k) {
        if (buf[k] == regs[2] && (plusCount > 0 || now - lastDteByte >= guard) && plusCount < 3) {
          ++plusCount;
          plusTime = now;
        } else {
          plusCount = 0;
        }
        lastDteByte = now;
      }
      if (dataFd >= 0) toCall.insert(toCall.end(), buf + from, buf + k);
    }
  }

  // Sends what waits for the call; false when the call is gone.
  bool FlushToCall() {
    size_t done = 0;
    while (done < toCall.size() && dataFd >= 0) {
      const ssize_t w = ::send(dataFd, toCall.data() + done, toCall.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        done += static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && errno == EAGAIN) {
        break;
      } else {
        toCall.clear();
        LostCarrier();
        return false;
      }
    }
    toCall.erase(toCall.begin(), toCall.begin() + static_cast<std::ptrdiff_t>(done));
    return true;
  }

  void LostCarrier() {
    CloseFd(dataFd);
    connected = false;
    mode = Mode::Command;
    plusCount = 0;
    Result("NO CARRIER", 3);
    link->SetCarrier(false, true);
  }

  static constexpr size_t kCallChunk = 65536;

  void Loop() {
    std::vector<uint8_t> buf(kCallChunk);
    bool dtrWas = link->Dtr();
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({stopFd, POLLIN, 0});
      // While the call's socket is full the DTE is not read: it waits for room.
      int dteFd = toCall.empty() ? link->PollFd() : -1;
      if (dteFd >= 0) fds.push_back({dteFd, POLLIN, 0});
      if (listenFd >= 0) fds.push_back({listenFd, POLLIN, 0});
      if (dataFd >= 0 && (mode == Mode::Online || !toCall.empty()))
        fds.push_back({dataFd, static_cast<short>((mode == Mode::Online ? POLLIN : 0) | (toCall.empty() ? 0 : POLLOUT)), 0});
      if (incomingFd >= 0) fds.push_back({incomingFd, POLLIN, 0});
      int timeout = 20;  // line changes of a pty are seen by looking again
      if (incomingFd >= 0) timeout = std::min<int64_t>(timeout, std::max<int64_t>(0, nextRing - NowMs()));
      int r = ::poll(fds.data(), fds.size(), timeout);
      if (r < 0 && errno != EINTR) {
        SetError(std::string("poll: ") + std::strerror(errno));
        return;
      }
      if (fds[0].revents & POLLIN) return;

      // DTR: a drop hangs up.
      const bool dtr = link->Dtr();
      if (dtrWas && !dtr) {
        if (connected) {
          CloseFd(dataFd);
          connected = false;
          mode = Mode::Command;
          link->SetCarrier(false, false);
        }
        line.clear();
      }
      dtrWas = dtr;

      for (const auto& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == dteFd) {
          link->Acknowledge();
          // A pty hands over a few KB a read: what has come goes to the call
          // in one send, which its far end then reads in one piece too.
          while (toCall.size() < kCallChunk) {
            long n = link->Read(buf.data(), buf.size());
            if (n <= 0) break;
            FromDte(buf.data(), static_cast<size_t>(n));
          }
          FlushToCall();
        } else if (p.fd == listenFd) {
          int s = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (s < 0) continue;
          if (connected || incomingFd >= 0) {
            ::close(s);  // busy
            continue;
          }
          incomingFd = s;
          rings = 0;
          nextRing = NowMs();
        } else if (p.fd == dataFd && dataFd >= 0) {
          if ((p.revents & POLLOUT) && !FlushToCall()) continue;
          if (!(p.revents & (POLLIN | POLLHUP | POLLERR)) || mode != Mode::Online) continue;
          ssize_t n = ::recv(dataFd, buf.data(), buf.size(), 0);
          if (n > 0) {
            link->Write(buf.data(), static_cast<size_t>(n));
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            LostCarrier();
          }
        } else if (p.fd == incomingFd && incomingFd >= 0) {
          char c;
          ssize_t n = ::recv(incomingFd, &c, 1, MSG_PEEK);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) StopRinging();  // the caller gave up
        }
      }

      // Escape: "+++" followed by the guard time returns to command mode.
      if (mode == Mode::Online && plusCount == 3 && NowMs() - plusTime >= opt.GuardMs) {
        plusCount = 0;
        mode = Mode::OnlineCommand;
        Result("OK", 0);
      }

      // Ringing.
      if (incomingFd >= 0 && NowMs() >= nextRing) {
        link->SetRing(true);
        Result("RING", 2);
        ++rings;
        ++ringsSent;
        if (rings == 1 && !opt.CallerId.empty()) Send("\r\nNMBR = " + opt.CallerId + "\r\n");
        link->SetRing(false);
        nextRing = NowMs() + opt.RingIntervalMs;
        if (regs[0] > 0 && rings >= regs[0]) Answer();
      }
    }
  }
};

TVirtualModem::TVirtualModem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {
std::unique_ptr<TVirtualModem::Impl> NewImpl(const TVirtualModem::Options& opt) {
  auto impl = std::make_unique<TVirtualModem::Impl>();
  impl->opt = opt;
  impl->Defaults();
  impl->listenFd = ListenLoopback(impl->listenPort);
  impl->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stopFd < 0) throw std::runtime_error(std::string("vmodem: eventfd: ") + std::strerror(errno));
  return impl;
}
}  // namespace

std::unique_ptr<TVirtualModem> TVirtualModem::OnMemoryPair(std::shared_ptr<TMemPortPair> pair, const Options& opt) {
  auto impl = NewImpl(opt);
  impl->link = std::make_unique<MemLink>(std::move(pair));
  Impl* raw = impl.get();
  std::unique_ptr<TVirtualModem> m(new TVirtualModem(std::move(impl)));
  raw->thread = std::thread([raw] { raw->Loop(); });
  return m;
}

std::unique_ptr<TVirtualModem> TVirtualModem::OnPty(const std::string& linkPath, const Options& opt) {
  auto impl = NewImpl(opt);
  impl->link = std::make_unique<PtyLink>(linkPath);
  Impl* raw = impl.get();
  std::unique_ptr<TVirtualModem> m(new TVirtualModem(std::move(impl)));
  raw->thread = std::thread([raw] { raw->Loop(); });
  return m;
}

TVirtualModem::~TVirtualModem() {
  Stop();
  impl_->CloseFd(impl_->dataFd);
  impl_->CloseFd(impl_->incomingFd);
  impl_->CloseFd(impl_->listenFd);
  impl_->CloseFd(impl_->stopFd);
}

void TVirtualModem::Stop() {
  if (!impl_->thread.joinable()) return;
  uint64_t one = 1;
  ssize_t r = ::write(impl_->stopFd, &one, sizeof one);
  (void)r;
  impl_->thread.join();
}

uint16_t TVirtualModem::ListenPort() const { return impl_->listenPort; }
bool TVirtualModem::Connected() const { return impl_->connected; }
int TVirtualModem::RingsSent() const { return impl_->ringsSent; }
std::string TVirtualModem::LastError() const {
  std::lock_guard<std::mutex> g(impl_->errLock);
  return impl_->lastError;
}
