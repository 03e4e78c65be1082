#include "platform/winmsg.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/lasterror.h"
#include "platform/names.h"

namespace plat {

namespace {

thread_local std::string t_problem;

// Sets the thread's last error and the problem text; returns false for the caller.
bool Fail(uint32_t code, std::string text) {
  t_problem = std::move(text);
  SetLastError(code);
  return false;
}

bool FailErrno(const std::string& what) {
  int e = errno;
  return Fail(WinErrorFromErrno(e), what + ": " + strerror(e));
}

// One request on the wire: magic, flags, message, reserved, wParam, lParam
// (little-endian, 32 bytes); the answer is the handler's result as 8 bytes.
constexpr uint32_t kMagic = 0x31575A4Bu;  // "KZW1"
constexpr uint32_t kFlagNoReply = 1;
constexpr size_t kRequestSize = 32;
constexpr size_t kReplySize = 8;
// A caller that does not finish its request in this time is dropped.
constexpr uint64_t kRequestDeadlineMs = 5000;

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The user id of the process at the other end of a connected Unix socket.
bool PeerUid(int fd, uid_t* uid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *uid = cred.uid;
  return true;
}

bool UsableClassName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/') return false;
  }
  return true;
}

// The installation root as the runtime directory's names know it: the path
// with symbolic links resolved ("" when it cannot be resolved).
std::string CanonicalRoot(const std::string& root) {
  char buf[PATH_MAX];
  return ::realpath(root.c_str(), buf) ? std::string(buf) : std::string();
}

// The root of this process: its current directory, which no program changes.
std::string CurrentRoot() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? CanonicalRoot(buf) : std::string();
}

// Builds "<runtime dir><class>.<root tag><suffix>"; false (87 or 206) when it
// cannot be one.
bool ClassPath(const std::string& className, const std::string& root, const char* suffix, std::string* path) {
  if (!UsableClassName(className)) {
    return Fail(ERROR_INVALID_PARAMETER, "\"" + className + "\" cannot be a window class name");
  }
  std::string dir;
  if (!RuntimeDir(&dir)) return false;
  *path = dir + className + "." + RootTag(root) + suffix;
  if (path->size() >= sizeof(sockaddr_un::sun_path)) {
    return Fail(ERROR_FILENAME_EXCED_RANGE, "the socket path " + *path + " is too long");
  }
  return true;
}

bool FillAddr(const std::string& path, sockaddr_un* addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) {
    return Fail(ERROR_FILENAME_EXCED_RANGE, "the socket path " + path + " is too long");
  }
  memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

// Connects to a window's socket and checks that its owner is this user. -1 with the
// last error set when there is no live window there.
int ConnectTo(const std::string& path, uint64_t deadlineMs) {
  sockaddr_un addr;
  if (!FillAddr(path, &addr)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    FailErrno("cannot create a socket");
    return -1;
  }
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN && GetTickCount64() < deadlineMs) {  // the window's backlog is full
      SleepMs(5);
      continue;
    }
    close(fd);
    if (e == EAGAIN) {
      Fail(ERROR_TIMEOUT, "the window at " + path + " accepts no connection");
    } else {
      Fail(ERROR_INVALID_WINDOW_HANDLE, "no window listens at " + path + ": " + strerror(e));
    }
    return -1;
  }
  uid_t uid;
  if (!PeerUid(fd, &uid) || uid != geteuid()) {
    close(fd);
    Fail(ERROR_ACCESS_DENIED, "the window at " + path + " belongs to another user");
    return -1;
  }
  return fd;
}

// The milliseconds poll() may wait from NOW until DEADLINE (UINT64_MAX: none).
int PollMs(uint64_t deadlineMs, uint64_t nowMs) {
  if (deadlineMs == UINT64_MAX) return -1;
  return static_cast<int>(std::min<uint64_t>(deadlineMs - nowMs, INT_MAX));
}

// Writes the whole buffer to a non-blocking socket before the deadline.
bool SendAll(int fd, const uint8_t* p, size_t n, uint64_t deadlineMs) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      uint64_t now = GetTickCount64();
      if (now >= deadlineMs) return Fail(ERROR_TIMEOUT, "the window did not take the message in time");
      struct pollfd pfd {fd, POLLOUT, 0};
      poll(&pfd, 1, PollMs(deadlineMs, now));
      continue;
    }
    return FailErrno("cannot send the message");
  }
  return true;
}

bool Deliver(const HWND& window, uint32_t msg, uintptr_t wParam, intptr_t lParam, bool wantReply,
             uint32_t timeoutMs, intptr_t* result) {
  t_problem.clear();
  if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE, "no window");
  const uint64_t deadline = timeoutMs == kInfiniteTimeout ? UINT64_MAX : GetTickCount64() + timeoutMs;
  int fd = ConnectTo(window.SocketPath(), deadline);
  if (fd < 0) return false;
  uint8_t req[kRequestSize] = {};
  Put32(req, kMagic);
  Put32(req + 4, wantReply ? 0 : kFlagNoReply);
  Put32(req + 8, msg);
  Put64(req + 16, wParam);
  Put64(req + 24, static_cast<uint64_t>(lParam));
  if (!SendAll(fd, req, sizeof req, deadline)) {
    close(fd);
    return false;
  }
  if (!wantReply) {
    close(fd);
    return true;
  }
  uint8_t reply[kReplySize];
  size_t got = 0;
  while (got < sizeof reply) {
    uint64_t now = GetTickCount64();
    if (now >= deadline) {
      close(fd);
      return Fail(ERROR_TIMEOUT, "the window " + window.ClassName() + " did not answer in " +
                                     std::to_string(timeoutMs) + " ms");
    }
    struct pollfd pfd {fd, POLLIN, 0};
    int pr = poll(&pfd, 1, PollMs(deadline, now));
    if (pr < 0 && errno != EINTR) {
      FailErrno("cannot wait for the answer");
      close(fd);
      return false;
    }
    if (pr <= 0) continue;
    ssize_t r = recv(fd, reply + got, sizeof reply - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      close(fd);
      return Fail(ERROR_INVALID_WINDOW_HANDLE, "the window " + window.ClassName() + " closed without an answer");
    } else if (errno != EINTR && errno != EAGAIN) {
      FailErrno("cannot read the answer");
      close(fd);
      return false;
    }
  }
  close(fd);
  if (result) *result = static_cast<intptr_t>(Get64(reply));
  return true;
}

// Locks held by CheckSingleInstance until the process ends, by lock file path.
std::mutex g_instanceMu;
std::map<std::string, int> g_instanceLocks;

}  // namespace

std::string WinMsgProblemText() { return t_problem; }

std::string RootTag(const std::string& root) {
  // Not a secret: the directory is the user's own and every peer's user is checked.
  return HashName(root);
}

std::string RuntimeDirPathFor(const char* xdgRuntimeDir, uid_t uid) {
  if (xdgRuntimeDir && xdgRuntimeDir[0] == '/') {
    std::string dir = xdgRuntimeDir;
    if (dir.back() != '/') dir.push_back('/');
    return dir + "kz/";
  }
  return "/tmp/kz-" + std::to_string(uid) + "/";
}

bool RuntimeDir(std::string* dir) {
  *dir = RuntimeDirPathFor(getenv("XDG_RUNTIME_DIR"), geteuid());
  std::string path = dir->substr(0, dir->size() - 1);
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return FailErrno("cannot create the runtime directory " + path);
  }
  // Opened without following a symbolic link, then checked on what was opened.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return Fail(ERROR_ACCESS_DENIED, "the runtime directory " + path + " is refused: not a plain directory");
    }
    return FailErrno("cannot open the runtime directory " + path);
  }
  struct stat st;
  int rc = fstat(fd, &st);
  close(fd);
  if (rc != 0) return FailErrno("cannot examine the runtime directory " + path);
  if (st.st_uid != geteuid()) {
    return Fail(ERROR_ACCESS_DENIED, "the runtime directory " + path + " is refused: it belongs to uid " +
                                         std::to_string(st.st_uid) + ", not to uid " + std::to_string(geteuid()));
  }
  if (st.st_mode & 077) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return Fail(ERROR_ACCESS_DENIED, "the runtime directory " + path + " is refused: mode " + mode +
                                         " lets group or others in (must be 0700)");
  }
  return true;
}

HWND FindWindow(const std::string& className) { return FindWindow(className, CurrentRoot()); }

HWND FindWindow(const std::string& className, const std::string& root) {
  t_problem.clear();
  std::string path;
  if (!ClassPath(className, CanonicalRoot(root), ".sock", &path)) return {};
  int fd = ConnectTo(path, GetTickCount64() + 1000);
  if (fd < 0) return {};
  close(fd);
  return HWND(className, path);
}

bool SendMessageTimeout(const HWND& window, uint32_t msg, uintptr_t wParam, intptr_t lParam,
                        uint32_t timeoutMs, intptr_t* result) {
  return Deliver(window, msg, wParam, lParam, true, timeoutMs, result);
}

intptr_t SendMessage(const HWND& window, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  intptr_t result = 0;
  if (!SendMessageTimeout(window, msg, wParam, lParam, kSendMessageTimeoutMs, &result)) return 0;
  return result;
}

bool PostMessage(const HWND& window, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  return Deliver(window, msg, wParam, lParam, false, kSendMessageTimeoutMs, nullptr);
}

// ---------------------------------------------------------------------------

std::unique_ptr<MessageWindow> MessageWindow::Create(const std::string& className, MessageHandler handler) {
  t_problem.clear();
  std::string path;
  if (!ClassPath(className, CurrentRoot(), ".sock", &path)) return nullptr;
  std::string dir = path.substr(0, path.rfind('/'));
  std::unique_ptr<MessageWindow> w(new MessageWindow);
  w->className_ = className;
  w->socketPath_ = path;
  w->handler_ = std::move(handler);

  // Registrations of one user serialise on the directory, so two programs replacing a
  // dead window's socket at once cannot remove each other's.
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    FailErrno("cannot open the runtime directory " + dir);
    return nullptr;
  }
  while (flock(dirFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      FailErrno("cannot lock the runtime directory " + dir);
      close(dirFd);
      return nullptr;
    }
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }  // also drops the flock
  } closer{dirFd};

  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    int probe = ConnectTo(path, GetTickCount64() + 1000);
    if (probe >= 0) {
      close(probe);
      Fail(ERROR_CLASS_ALREADY_EXISTS, "a window of class " + className + " is registered already");
      return nullptr;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      FailErrno("cannot remove the dead window socket " + path);
      return nullptr;
    }
  }
  sockaddr_un addr;
  if (!FillAddr(path, &addr)) return nullptr;
  w->listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (w->listenFd_ < 0) {
    FailErrno("cannot create a socket");
    return nullptr;
  }
  if (bind(w->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    FailErrno("cannot bind the window socket " + path);
    return nullptr;
  }
  if (lstat(path.c_str(), &st) == 0) {
    w->sockDev_ = st.st_dev;
    w->sockIno_ = st.st_ino;
  }
  if (listen(w->listenFd_, 64) != 0) {
    FailErrno("cannot listen on " + path);
    return nullptr;
  }
  w->epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  w->stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->epollFd_ < 0 || w->stopFd_ < 0) {
    FailErrno("cannot create the window's event descriptors");
    return nullptr;
  }
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.fd = w->listenFd_;
  if (epoll_ctl(w->epollFd_, EPOLL_CTL_ADD, w->listenFd_, &ev) != 0) {
    FailErrno("cannot watch the window socket");
    return nullptr;
  }
  return w;
}

MessageWindow::~MessageWindow() {
  StopThread();
  for (auto& [fd, p] : pending_) close(fd);
  pending_.clear();
  {
    // Callers still waiting for a late answer see the window go.
    std::lock_guard<std::mutex> g(deferredMu_);
    for (auto& [token, fd] : deferred_) close(fd);
    deferred_.clear();
  }
  if (listenFd_ >= 0) {
    // Remove the socket only while it is still ours.
    struct stat st;
    if (lstat(socketPath_.c_str(), &st) == 0 && st.st_dev == sockDev_ && st.st_ino == sockIno_) {
      unlink(socketPath_.c_str());
    }
    close(listenFd_);
  }
  if (epollFd_ >= 0) close(epollFd_);
  if (stopFd_ >= 0) close(stopFd_);
}

void MessageWindow::Accept() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: nobody else waits; other errors concern only that caller
    }
    uid_t uid;
    if (!PeerUid(fd, &uid) || uid != geteuid()) {
      ++refused_;
      close(fd);
      continue;
    }
    struct epoll_event ev {};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close(fd);
      continue;
    }
    pending_[fd].sinceMs = GetTickCount64();
  }
}

void MessageWindow::Drop(int fd) {
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  pending_.erase(fd);
}

void MessageWindow::ReadFrom(int fd) {
  auto it = pending_.find(fd);
  if (it == pending_.end()) return;
  Pending& p = it->second;
  uint8_t buf[kRequestSize];
  for (;;) {
    ssize_t r = recv(fd, buf, kRequestSize - p.bytes.size(), 0);
    if (r > 0) {
      p.bytes.append(reinterpret_cast<char*>(buf), static_cast<size_t>(r));
      if (p.bytes.size() < kRequestSize) continue;
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) return;  // the rest comes later
    Drop(fd);                              // closed early (FindWindow's probe) or failed
    return;
  }
  const uint8_t* req = reinterpret_cast<const uint8_t*>(p.bytes.data());
  if (Get32(req) != kMagic) {
    Drop(fd);
    return;
  }
  uint32_t flags = Get32(req + 4);
  uint32_t msg = Get32(req + 8);
  uintptr_t wParam = static_cast<uintptr_t>(Get64(req + 16));
  intptr_t lParam = static_cast<intptr_t>(Get64(req + 24));
  // The connection leaves the loop before the handler runs: a handler may run a
  // nested loop that handles further messages (a modal window on the GUI thread),
  // which must not see this one again. The message in hand is put back afterwards.
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  pending_.erase(it);
  const int outerFd = currentFd_;
  const bool outerWaits = currentWaits_;
  const uint64_t outerToken = currentToken_;
  currentFd_ = fd;
  currentWaits_ = !(flags & kFlagNoReply);
  currentToken_ = 0;
  intptr_t result = handler_ ? handler_(msg, wParam, lParam) : 0;
  const uint64_t token = currentToken_;
  currentFd_ = outerFd;
  currentWaits_ = outerWaits;
  currentToken_ = outerToken;
  if (token) {
    // The caller waits for Reply: the connection stays open until then.
    std::lock_guard<std::mutex> g(deferredMu_);
    deferred_[token] = fd;
    return;
  }
  if (!(flags & kFlagNoReply)) {
    uint8_t reply[kReplySize];
    Put64(reply, static_cast<uint64_t>(result));
    // A fresh socket has room for 8 bytes; a caller that has gone away loses its answer.
    (void)!send(fd, reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  close(fd);
}

uint64_t MessageWindow::DeferReply() {
  if (currentFd_ < 0 || !currentWaits_) return 0;
  if (!currentToken_) currentToken_ = nextToken_++;
  return currentToken_;
}

bool MessageWindow::Reply(uint64_t token, intptr_t result) {
  int fd;
  {
    std::lock_guard<std::mutex> g(deferredMu_);
    auto it = deferred_.find(token);
    if (it == deferred_.end()) return false;
    fd = it->second;
    deferred_.erase(it);
  }
  uint8_t reply[kReplySize];
  Put64(reply, static_cast<uint64_t>(result));
  (void)!send(fd, reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
  return true;
}

size_t MessageWindow::DeferredCount() const {
  std::lock_guard<std::mutex> g(deferredMu_);
  return deferred_.size();
}

void MessageWindow::DropStale() {
  uint64_t now = GetTickCount64();
  std::vector<int> stale;
  for (const auto& [fd, p] : pending_) {
    if (now - p.sinceMs > kRequestDeadlineMs) stale.push_back(fd);
  }
  for (int fd : stale) Drop(fd);
}

void MessageWindow::ProcessMessages() {
  struct epoll_event events[32];
  for (;;) {
    int n = epoll_wait(epollFd_, events, 32, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listenFd_) {
        Accept();
      } else {
        ReadFrom(fd);
      }
    }
    if (n < 32) break;
  }
  DropStale();
}

bool MessageWindow::StartThread() {
  if (thread_.joinable()) return true;
  uint64_t drain;
  while (read(stopFd_, &drain, sizeof drain) > 0) {
  }
  thread_ = std::thread([this] {
    for (;;) {
      struct pollfd pfd[2] = {{epollFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      // Wake now and then to drop callers that never finish their request.
      int pr = poll(pfd, 2, pending_.empty() ? -1 : 1000);
      if (pr < 0 && errno != EINTR) break;
      if (pr > 0 && (pfd[1].revents & POLLIN)) break;
      ProcessMessages();
    }
  });
  return true;
}

void MessageWindow::StopThread() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);
  thread_.join();
}

// ---------------------------------------------------------------------------

InstanceCheck CheckSingleInstance(const std::string& className, bool restore) {
  t_problem.clear();
  InstanceCheck out;
  std::string path;
  const std::string root = CurrentRoot();
  if (!ClassPath(className, root, ".lock", &path)) {
    out.error = GetLastError();
    return out;
  }
  std::lock_guard<std::mutex> g(g_instanceMu);
  if (g_instanceLocks.count(path)) return out;  // this process is the running copy
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    FailErrno("cannot open the instance lock " + path);
    out.error = GetLastError();
    return out;
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) {
    // Ours until the process ends; the pid inside is for people looking.
    // Written over the last one and cut to its length: emptied first, the
    // file's block would be freed and taken again at every start, and the
    // file system would write it out when the process ends.
    std::string pid = std::to_string(getpid()) + "\n";
    if (pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size()))
      (void)!ftruncate(fd, static_cast<off_t>(pid.size()));
    g_instanceLocks[path] = fd;
    return out;
  }
  int e = errno;
  close(fd);
  if (e != EAGAIN && e != EACCES) {
    errno = e;
    FailErrno("cannot lock " + path);
    out.error = GetLastError();
    return out;
  }
  out.anotherCopy = true;
  out.window = FindWindow(className, root);
  if (restore && out.window) PostMessage(out.window, WM_SYSCOMMAND, SC_RESTORE, 0);
  return out;
}

}  // namespace plat
