#include "platform/winmsg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

extern char** environ;

namespace {

using namespace plat;

const std::string kHelper = std::string(KZ_BIN_DIR) + "/platform_helper_instance";

// A helper program with pipes on its standard input and output.
class Child {
 public:
  // `asUid` >= 0: the child drops to that user before it runs the program; `cwd`
  // not empty: the child runs there (an installation root of its own).
  explicit Child(std::vector<std::string> args, int asUid = -1, const std::string& cwd = "") {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kHelper.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(97);
      if (asUid >= 0 && (setgroups_none() != 0 || setgid(asUid) != 0 || setuid(asUid) != 0)) _exit(99);
      execv(argv[0], argv.data());
      _exit(98);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  void Send(const std::string& line) { ASSERT_EQ(write(in_, (line + "\n").data(), line.size() + 1), ssize_t(line.size() + 1)); }
  void CloseInput() {
    close(in_);
    in_ = -1;
  }
  // The next output line, or "<timeout>".
  std::string Line(int timeoutMs = 5000) {
    uint64_t deadline = GetTickCount64() + timeoutMs;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      uint64_t now = GetTickCount64();
      if (now >= deadline) return "<timeout>";
      struct pollfd pfd {out_, POLLIN, 0};
      if (poll(&pfd, 1, int(deadline - now)) <= 0) continue;
      char b[256];
      ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return "<eof>";
      buf_.append(b, size_t(n));
    }
  }
  pid_t Pid() const { return pid_; }
  int Wait() {
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Kill() {
    kill(pid_, SIGKILL);
    Wait();
  }

 private:
  static int setgroups_none() { return setgroups(0, nullptr); }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool exited_ = false;
  std::string buf_;
};

// Runs a second copy and returns its one line and exit code.
std::pair<std::string, int> SecondCopy(const std::string& cls) {
  Child c({cls});
  std::string line = c.Line();
  return {line, c.Wait()};
}

class WinMsg : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kzwinmsg.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    const char* old = getenv("XDG_RUNTIME_DIR");
    hadXdg_ = old != nullptr;
    if (old) oldXdg_ = old;
    setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
    dir_ = base_ + "/kz";
  }
  void TearDown() override {
    if (hadXdg_) setenv("XDG_RUNTIME_DIR", oldXdg_.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(base_);
  }
  // The runtime directory's file of class CLS for the test's own root (its
  // current directory), as "<dir>/<class>.<root tag><suffix>".
  std::string Named(const std::string& cls, const char* suffix) const {
    return dir_ + "/" + cls + "." + RootTag(std::filesystem::current_path().string()) + suffix;
  }
  std::string base_, dir_, oldXdg_;
  bool hadXdg_ = false;
};

TEST_F(WinMsg, RuntimeDirectoryPlaceIsCreatedPrivate) {
  EXPECT_EQ(RuntimeDirPathFor("/run/user/1000", 1000), "/run/user/1000/kz/");
  EXPECT_EQ(RuntimeDirPathFor("/run/user/1000/", 1000), "/run/user/1000/kz/");
  EXPECT_EQ(RuntimeDirPathFor(nullptr, 1000), "/tmp/kz-1000/");
  EXPECT_EQ(RuntimeDirPathFor("relative/dir", 7), "/tmp/kz-7/");
  std::string dir;
  ASSERT_TRUE(RuntimeDir(&dir)) << WinMsgProblemText();
  EXPECT_EQ(dir, dir_ + "/");
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(WinMsg, RuntimeDirectoryOpenToOthersOrALinkIsRefused) {
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  for (mode_t mode : {0750, 0705, 0777}) {
    ASSERT_EQ(chmod(dir_.c_str(), mode), 0);
    std::string dir;
    EXPECT_FALSE(RuntimeDir(&dir)) << std::oct << mode;
    EXPECT_EQ(GetLastError(), uint32_t(ERROR_ACCESS_DENIED));
    EXPECT_NE(WinMsgProblemText().find("lets group or others in"), std::string::npos) << WinMsgProblemText();
    InstanceCheck c = CheckSingleInstance("TRefusedForm", true);
    EXPECT_EQ(c.error, uint32_t(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(c.anotherCopy);
    EXPECT_EQ(MessageWindow::Create("TRefusedForm", nullptr), nullptr);
  }
  // The helper program refuses to run over it too.
  Child c({"TRefusedForm"});
  EXPECT_NE(c.Line().find("lets group or others in"), std::string::npos);
  EXPECT_EQ(c.Wait(), 2);

  std::filesystem::remove_all(dir_);
  ASSERT_EQ(mkdir((base_ + "/elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink((base_ + "/elsewhere").c_str(), dir_.c_str()), 0);
  std::string dir;
  EXPECT_FALSE(RuntimeDir(&dir));
  EXPECT_NE(WinMsgProblemText().find("not a plain directory"), std::string::npos) << WinMsgProblemText();
}

TEST_F(WinMsg, RuntimeDirectoryOwnedByAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  std::string dir;
  EXPECT_FALSE(RuntimeDir(&dir));
  EXPECT_EQ(GetLastError(), uint32_t(ERROR_ACCESS_DENIED));
  EXPECT_NE(WinMsgProblemText().find("belongs to uid 65534"), std::string::npos) << WinMsgProblemText();
  EXPECT_FALSE(FindWindow("TAnyForm"));
  Child c({"TAnyForm"});
  EXPECT_NE(c.Line().find("belongs to uid 65534"), std::string::npos);
  EXPECT_EQ(c.Wait(), 2);
}

TEST_F(WinMsg, SendMessageReturnsTheHandlersResult) {
  auto w = MessageWindow::Create("TKZOnlineControllerForm", [](uint32_t msg, uintptr_t wp, intptr_t lp) -> intptr_t {
    if (msg == WM_USER + 1111) return 1;
    return static_cast<intptr_t>(wp) * 1000 + lp;
  });
  ASSERT_NE(w, nullptr) << WinMsgProblemText();
  ASSERT_TRUE(w->StartThread());
  HWND h = FindWindow("TKZOnlineControllerForm");
  ASSERT_TRUE(h);
  EXPECT_EQ(h, w->Handle());
  EXPECT_EQ(SendMessage(h, WM_USER + 1111, 0, 0), 1);
  EXPECT_EQ(SendMessage(h, WM_USER, 7, -3), 6997);
  EXPECT_EQ(SendMessage(h, WM_USER, 0, INTPTR_MIN), INTPTR_MIN);
  // A second registration of a live class is refused.
  EXPECT_EQ(MessageWindow::Create("TKZOnlineControllerForm", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), uint32_t(ERROR_CLASS_ALREADY_EXISTS));
  w.reset();
  EXPECT_FALSE(FindWindow("TKZOnlineControllerForm"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/TKZOnlineControllerForm.sock"));
  SetLastError(0);
  EXPECT_EQ(SendMessage(h, WM_USER, 1, 1), 0);
  EXPECT_EQ(GetLastError(), uint32_t(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WinMsg, BadClassNamesAndMissingWindows) {
  for (const char* bad : {"", ".", "..", "a/b", "new\nline"}) {
    EXPECT_EQ(MessageWindow::Create(bad, nullptr), nullptr) << bad;
    EXPECT_EQ(GetLastError(), uint32_t(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(MessageWindow::Create(std::string(200, 'x'), nullptr), nullptr);
  EXPECT_EQ(GetLastError(), uint32_t(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_FALSE(FindWindow("TNobodyForm"));
  SetLastError(0);
  EXPECT_EQ(SendMessage(HWND(), WM_USER, 0, 0), 0);
  EXPECT_EQ(GetLastError(), uint32_t(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WinMsg, ASlowWindowTimesOutAndAHungCallerIsDropped) {
  std::atomic<int> calls{0};
  auto w = MessageWindow::Create("TSlowForm", [&](uint32_t, uintptr_t, intptr_t) -> intptr_t {
    ++calls;
    SleepMs(400);
    return 5;
  });
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->StartThread());
  HWND h = FindWindow("TSlowForm");
  intptr_t r = 0;
  EXPECT_FALSE(SendMessageTimeout(h, WM_USER, 0, 0, 100, &r));
  EXPECT_EQ(GetLastError(), uint32_t(ERROR_TIMEOUT));
  EXPECT_TRUE(SendMessageTimeout(h, WM_USER, 0, 0, 2000, &r));
  EXPECT_EQ(r, 5);
  // A caller that connects and sends half a request does not block the others.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, h.SocketPath().c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(write(fd, "KZW", 3), 3);
  EXPECT_TRUE(SendMessageTimeout(h, WM_USER, 0, 0, 2000, &r));
  close(fd);
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(WinMsg, MessagesCanBeServedInTheProgramsOwnLoop) {
  std::atomic<int> seen{0};
  auto w = MessageWindow::Create("TProcessServerForm", [&](uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
    ++seen;
    return msg == WM_SYSCOMMAND ? 0 : 42;
  });
  ASSERT_NE(w, nullptr);
  std::atomic<intptr_t> result{0};
  std::atomic<bool> posted{false};
  std::thread sender([&] {
    HWND h = FindWindow("TProcessServerForm");
    posted = PostMessage(h, WM_SYSCOMMAND, SC_RESTORE, 0);
    result = SendMessage(h, WM_USER + 1, 0, 0);
  });
  uint64_t deadline = GetTickCount64() + 5000;
  while (seen.load() < 2 && GetTickCount64() < deadline) {
    struct pollfd pfd {w->WaitFd(), POLLIN, 0};
    if (poll(&pfd, 1, 100) > 0) w->ProcessMessages();
  }
  sender.join();
  EXPECT_TRUE(posted.load());
  EXPECT_EQ(seen.load(), 2);
  EXPECT_EQ(result.load(), 42);
}

TEST_F(WinMsg, AHandlerCanAnswerLater) {
  MessageWindow* self = nullptr;
  std::atomic<uint64_t> token{0};
  std::atomic<int> handled{0};
  auto w = MessageWindow::Create("TKZEchoForm", [&](uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
    ++handled;
    if (msg == WM_USER + 0x457) {
      token = self->DeferReply();
      return 99;  // not sent: the answer comes with Reply
    }
    if (msg == WM_USER + 1) return self->DeferReply() == 0 ? 7 : -7;  // posted: nothing to defer
    return 1;
  });
  ASSERT_NE(w, nullptr);
  self = w.get();
  ASSERT_TRUE(w->StartThread());
  HWND h = FindWindow("TKZEchoForm");
  EXPECT_EQ(w->DeferReply(), 0u) << "outside a handler";
  std::atomic<intptr_t> late{0};
  std::atomic<bool> ok{false};
  std::thread caller([&] {
    intptr_t r = 0;
    ok = SendMessageTimeout(h, WM_USER + 0x457, 0, 0, kInfiniteTimeout, &r);
    late = r;
  });
  uint64_t deadline = GetTickCount64() + 5000;
  while (token.load() == 0 && GetTickCount64() < deadline) SleepMs(5);
  ASSERT_NE(token.load(), 0u);
  // Other messages are handled while the first caller waits.
  EXPECT_EQ(SendMessage(h, WM_USER, 0, 0), 1);
  EXPECT_TRUE(PostMessage(h, WM_USER + 1, 0, 0));
  EXPECT_EQ(w->DeferredCount(), 1u);
  SleepMs(100);
  EXPECT_FALSE(ok.load()) << "the caller still waits";
  EXPECT_TRUE(w->Reply(token.load(), 0x857));
  caller.join();
  EXPECT_TRUE(ok.load());
  EXPECT_EQ(late.load(), 0x857);
  EXPECT_FALSE(w->Reply(token.load(), 1)) << "answered once only";
  EXPECT_EQ(w->DeferredCount(), 0u);
  // A deferred caller whose window goes away stops waiting at once, also one
  // that would wait without a limit.
  token = 0;
  std::atomic<uint32_t> error2{0};
  std::thread caller2([&] {
    intptr_t r = 0;
    ok = SendMessageTimeout(h, WM_USER + 0x457, 0, 0, kInfiniteTimeout, &r);
    error2 = GetLastError();
  });
  deadline = GetTickCount64() + 5000;
  while (token.load() == 0 && GetTickCount64() < deadline) SleepMs(5);
  uint64_t t0 = GetTickCount64();
  w.reset();
  caller2.join();
  EXPECT_FALSE(ok.load());
  EXPECT_EQ(error2.load(), 1400u);
  EXPECT_LT(GetTickCount64() - t0, 4000u);
}

TEST_F(WinMsg, AHandlerMayHandleFurtherMessagesInANestedLoop) {
  MessageWindow* self = nullptr;
  std::atomic<int> innerSeen{0};
  uint64_t token = 0;
  auto w = MessageWindow::Create("TNestedForm", [&](uint32_t msg, uintptr_t, intptr_t) -> intptr_t {
    if (msg == WM_USER + 2) {
      ++innerSeen;
      return 22;
    }
    // A modal window: the program's loop runs inside the handler until the second
    // message was handled; only then is this one's late answer arranged.
    uint64_t deadline = GetTickCount64() + 5000;
    while (innerSeen.load() == 0 && GetTickCount64() < deadline) {
      struct pollfd pfd {self->WaitFd(), POLLIN, 0};
      if (poll(&pfd, 1, 50) > 0) self->ProcessMessages();
    }
    token = self->DeferReply();
    return -1;
  });
  ASSERT_NE(w, nullptr);
  self = w.get();
  std::atomic<intptr_t> first{0}, second{0};
  std::thread a([&] { first = SendMessage(FindWindow("TNestedForm"), WM_USER + 1, 0, 0); });
  std::thread b([&] {
    SleepMs(200);
    second = SendMessage(FindWindow("TNestedForm"), WM_USER + 2, 0, 0);
  });
  uint64_t deadline = GetTickCount64() + 8000;
  while (token == 0 && GetTickCount64() < deadline) {
    struct pollfd pfd {w->WaitFd(), POLLIN, 0};
    if (poll(&pfd, 1, 50) > 0) w->ProcessMessages();
  }
  ASSERT_NE(token, 0u) << "the outer message keeps its own token";
  EXPECT_TRUE(w->Reply(token, 11));
  a.join();
  b.join();
  EXPECT_EQ(first.load(), 11);
  EXPECT_EQ(second.load(), 22);
}

TEST_F(WinMsg, SecondCopyEndsAndRestoresTheFirst) {
  const std::string cls = "TKZToolsMainForm";
  Child first({cls});
  ASSERT_EQ(first.Line(), "first copy");
  // The first copy has no window yet: the second still ends.
  auto [noWindow, rc1] = SecondCopy(cls);
  EXPECT_EQ(noWindow, "another copy exists, no window");
  EXPECT_EQ(rc1, 3);

  first.Send("window");
  ASSERT_EQ(first.Line(), "window");
  auto [found, rc2] = SecondCopy(cls);
  EXPECT_EQ(found, "another copy exists, window found, restore requested");
  EXPECT_EQ(rc2, 3);
  EXPECT_EQ(first.Line(), "restore requested");

  // The stop and close requests of the control program.
  HWND h = FindWindow(cls);
  ASSERT_TRUE(h);
  EXPECT_EQ(SendMessage(h, WM_USER + 1111, 0, 0), 1);
  EXPECT_EQ(first.Line(), "stop request");
  EXPECT_EQ(SendMessage(h, WM_USER + 1112, 0, 0), 0);
  EXPECT_EQ(first.Line(), "close");
  EXPECT_EQ(first.Line(), "bye");
  EXPECT_EQ(first.Wait(), 0);

  // Gone: the next start is the first copy again.
  Child again({cls, "--window"});
  EXPECT_EQ(again.Line(), "first copy");
  EXPECT_EQ(again.Line(), "window");
  // Killed without cleaning up: the lock goes with the process and the dead socket is
  // neither found nor in the way of the next copy.
  again.Kill();
  EXPECT_TRUE(std::filesystem::exists(Named(cls, ".sock")));
  EXPECT_FALSE(FindWindow(cls));
  Child third({cls, "--window"});
  EXPECT_EQ(third.Line(), "first copy");
  EXPECT_EQ(third.Line(), "window");
  EXPECT_TRUE(FindWindow(cls));
}

// One copy per installation root: a copy of the same program in another root
// (its own current directory) runs beside it, and each root finds only its own
// window, however the root's path is written.
TEST_F(WinMsg, CopiesInTwoRootsRunSideBySide) {
  const std::string cls = "TKZOnlineControllerForm";
  const std::string other = base_ + "/other root";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(symlink(other.c_str(), (base_ + "/link").c_str()), 0);
  Child mine({cls, "--window"});
  ASSERT_EQ(mine.Line(), "first copy");
  ASSERT_EQ(mine.Line(), "window");
  Child theirs({cls, "--window"}, -1, base_ + "/link");
  ASSERT_EQ(theirs.Line(), "first copy") << "the other root's copy is no second copy";
  ASSERT_EQ(theirs.Line(), "window");

  HWND here = FindWindow(cls);
  HWND there = FindWindow(cls, other + "/");
  ASSERT_TRUE(here);
  ASSERT_TRUE(there);
  EXPECT_NE(here.SocketPath(), there.SocketPath());
  EXPECT_EQ(FindWindow(cls, base_ + "/link").SocketPath(), there.SocketPath());
  EXPECT_EQ(SendMessage(there, WM_USER + 1111, 0, 0), 1);
  EXPECT_EQ(theirs.Line(), "stop request");
  EXPECT_EQ(SendMessage(here, WM_USER + 1111, 0, 0), 1);
  EXPECT_EQ(mine.Line(), "stop request");
  // A second copy in the other root still meets that root's first copy.
  Child second({cls}, -1, other);
  EXPECT_EQ(second.Line(), "another copy exists, window found, restore requested");
  EXPECT_EQ(second.Wait(), 3);
  EXPECT_EQ(theirs.Line(), "restore requested");
  EXPECT_EQ(RootTag(other).size(), 16u);
  EXPECT_NE(RootTag(other), RootTag(other + "x"));
}

// The lock file names the running copy, also when the one before it had a
// longer process number.
TEST_F(WinMsg, TheInstanceLockHoldsTheRunningCopysPidAlone) {
  const std::string cls = "TCompileForm1";
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  const std::string lock = Named(cls, ".lock");
  std::ofstream(lock) << "4194304999\n";
  Child first({cls});
  ASSERT_EQ(first.Line(), "first copy");
  std::ifstream f(lock);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, std::to_string(first.Pid()) + "\n");
}

TEST_F(WinMsg, AWindowIgnoresCallersOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the window as another user";
  pid_t probe = fork();
  if (probe == 0) _exit(setgid(65534) == 0 && setuid(65534) == 0 && access(kHelper.c_str(), X_OK) == 0 ? 0 : 1);
  int probeStatus = 0;
  waitpid(probe, &probeStatus, 0);
  if (!WIFEXITED(probeStatus) || WEXITSTATUS(probeStatus) != 0) {
    GTEST_SKIP() << "uid 65534 cannot run " << kHelper << " (build directory not open to others)";
  }
  // The window runs as uid 65534 in its own runtime directory; root can still reach
  // the socket, so only the window's peer check keeps it out.
  ASSERT_EQ(chmod(base_.c_str(), 0777), 0);
  const std::string cls = "TKZEchoForm";
  Child window({cls, "--window"}, 65534);
  ASSERT_EQ(window.Line(), "first copy");
  ASSERT_EQ(window.Line(), "window");
  std::string path = Named(cls, ".sock");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  uint8_t req[32] = {'K', 'Z', 'W', '1'};
  req[8] = 0x12;  // WM_SYSCOMMAND
  req[9] = 0x01;
  req[16] = 0x20;  // SC_RESTORE
  req[17] = 0xF1;
  // The window may drop the connection before the request is written: then the
  // send fails with EPIPE, which must not kill the test with SIGPIPE.
  ssize_t sent = send(fd, req, sizeof req, MSG_NOSIGNAL);
  ASSERT_TRUE(sent == ssize_t(sizeof req) || (sent < 0 && (errno == EPIPE || errno == ECONNRESET)))
      << "send: " << strerror(errno);
  struct pollfd pfd {fd, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 3000), 1);
  char b[8];
  EXPECT_LE(read(fd, b, sizeof b), 0) << "closed (or reset) without an answer";
  close(fd);
  window.Send("count");
  EXPECT_EQ(window.Line(), "handled 0 refused 1");
  // And this side does not talk to a window of another user either (its directory is
  // refused first; the owner check of the connection stands behind that).
  std::string dir;
  EXPECT_FALSE(RuntimeDir(&dir));
}

}  // namespace
