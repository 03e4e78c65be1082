// Window messages between programs. A program's main window registers its class
// name as a Unix socket "<class>.<root tag>.sock" in the runtime directory; FindWindow
// finds a window by class name, SendMessage delivers (msg, wParam, lParam) and waits
// for the window's int result, PostMessage delivers without waiting. The same
// directory holds each program's single-instance lock "<class>.<root tag>.lock".
//
// Windows and locks belong to an installation root, the program's current
// directory (no program changes it): the copies of a program in two installations
// run side by side, and a window is found, and stopped, only from its own root.
//
// The runtime directory is $XDG_RUNTIME_DIR/kz/ (or /tmp/kz-<uid>/ without it),
// created mode 0700 and refused when it is a symbolic link, is owned by another user
// or is open to group or others. Both ends check the other's user id (SO_PEERCRED):
// a window acts only on messages from its own user, and a sender talks only to a
// window of its own user.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace plat {

constexpr uint32_t WM_NULL = 0x0000;
constexpr uint32_t WM_SYSCOMMAND = 0x0112;
constexpr uint32_t WM_USER = 0x0400;
constexpr uintptr_t SC_RESTORE = 0xF120;

// How long SendMessage waits for a window's answer.
constexpr uint32_t kSendMessageTimeoutMs = 10000;
// A SendMessageTimeout that waits for the answer as long as the window lives.
constexpr uint32_t kInfiniteTimeout = 0xFFFFFFFF;

// The runtime directory path for an $XDG_RUNTIME_DIR value (null or relative: unset)
// and a user id, with a trailing "/". Nothing is checked or created.
std::string RuntimeDirPathFor(const char* xdgRuntimeDir, uid_t uid);
// The runtime directory of this process, created when missing and checked; false with
// the thread's last error (5 when refused) and WinMsgProblemText() saying why.
bool RuntimeDir(std::string* dir);

// What went wrong in the thread's last failed call of this unit, in words.
std::string WinMsgProblemText();

// A window found by class name. Empty ("0") when there is none.
class WindowHandle {
 public:
  WindowHandle() = default;
  explicit operator bool() const { return !socketPath_.empty(); }
  bool operator==(const WindowHandle&) const = default;
  const std::string& ClassName() const { return className_; }
  const std::string& SocketPath() const { return socketPath_; }

 private:
  friend class MessageWindow;
  friend WindowHandle FindWindow(const std::string& className, const std::string& root);
  WindowHandle(std::string className, std::string socketPath)
      : className_(std::move(className)), socketPath_(std::move(socketPath)) {}
  std::string className_;
  std::string socketPath_;
};
using HWND = WindowHandle;

// The window registered under the class name by a program of this process's
// installation root, or an empty handle (also when the runtime directory is
// refused; the last error says which).
HWND FindWindow(const std::string& className);
// The same for a program of the installation root ROOT (any spelling of its path).
HWND FindWindow(const std::string& className, const std::string& root);
// The tag that stands for the root path ROOT in the runtime directory's names.
std::string RootTag(const std::string& root);

// Sends a message and waits up to timeoutMs (kInfiniteTimeout: without a limit)
// for the result. False with the last error: 1400 no such window, or the window
// closed without answering; 1460 no answer in time; 5 the window belongs to
// another user.
bool SendMessageTimeout(const HWND& window, uint32_t msg, uintptr_t wParam, intptr_t lParam,
                        uint32_t timeoutMs, intptr_t* result);
// SendMessageTimeout with kSendMessageTimeoutMs; 0 when it failed (last error set).
intptr_t SendMessage(const HWND& window, uint32_t msg, uintptr_t wParam, intptr_t lParam);
// Delivers a message without waiting for it to be handled.
bool PostMessage(const HWND& window, uint32_t msg, uintptr_t wParam, intptr_t lParam);

// The answer of a window to one message.
using MessageHandler = std::function<intptr_t(uint32_t msg, uintptr_t wParam, intptr_t lParam)>;

// A registered window class that receives messages. Messages are handled either on a
// thread of its own (StartThread) or in the program's own loop: wait until WaitFd()
// is readable, then call ProcessMessages(). Never both at once.
class MessageWindow {
 public:
  // Registers the class: null with the last error when the name is unusable (87), the
  // runtime directory is refused (5) or a live window holds the class already (1410).
  // A socket left by a program that died is replaced.
  static std::unique_ptr<MessageWindow> Create(const std::string& className, MessageHandler handler);
  ~MessageWindow();  // stops the thread and removes the socket
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  HWND Handle() const { return HWND(className_, socketPath_); }

  // Readable (poll/select/epoll) while messages or connections wait.
  int WaitFd() const { return epollFd_; }
  // Handles what is ready without blocking: accepts callers, reads their requests and
  // answers complete ones through the handler.
  void ProcessMessages();

  bool StartThread();
  void StopThread();

  // Connections dropped because the caller belonged to another user.
  uint64_t RefusedPeers() const { return refused_.load(); }

  // Answers given later. Called inside the handler, it keeps the caller of the message
  // being handled waiting (the handler's return value is then not sent) and answers a
  // token for Reply; 0 outside a handler or for a message posted without waiting.
  uint64_t DeferReply();
  // Sends the late answer of a deferred message (from any thread). False when the
  // token is unknown or already answered; a caller that stopped waiting loses it.
  bool Reply(uint64_t token, intptr_t result);
  // Deferred messages not yet answered.
  size_t DeferredCount() const;

 private:
  struct Pending {
    std::string bytes;     // the request read so far
    uint64_t sinceMs = 0;  // when the connection was accepted
  };
  MessageWindow() = default;
  void Accept();
  void ReadFrom(int fd);
  void Drop(int fd);
  void DropStale();

  std::string className_, socketPath_;
  MessageHandler handler_;
  int listenFd_ = -1, epollFd_ = -1, stopFd_ = -1;
  dev_t sockDev_ = 0;
  ino_t sockIno_ = 0;
  std::map<int, Pending> pending_;
  std::atomic<uint64_t> refused_{0};
  // The message being handled (for DeferReply) and the deferred callers by token.
  int currentFd_ = -1;
  bool currentWaits_ = false;
  uint64_t currentToken_ = 0;
  uint64_t nextToken_ = 1;
  mutable std::mutex deferredMu_;
  std::map<uint64_t, int> deferred_;
  std::thread thread_;
};

// The single-instance check (one running copy per program).
struct InstanceCheck {
  bool anotherCopy = false;  // another copy runs (whether or not it has a window yet)
  HWND window;               // the running copy's window, when it has one
  uint32_t error = 0;        // non-zero: the check itself failed (see WinMsgProblemText)
};

// Takes the lock "<class>.<root tag>.lock" in the runtime directory and keeps it until
// the process ends (one running copy per program and installation root). When another copy holds it: finds that copy's window and, with `restore`,
// posts it WM_SYSCOMMAND/SC_RESTORE so it shows itself.
InstanceCheck CheckSingleInstance(const std::string& className, bool restore);

}  // namespace plat
