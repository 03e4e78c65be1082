/*
 * Carries a signal over to the Qt event loop: the handler writes a byte into a process-wide pipe,
 * a socket notifier wakes on it and the callback runs from there.
 */
#include "gui/sessionend.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace {

int g_pipe[2] = {-1, -1};

void OnSessionSignal(int) {
  const char b = 1;
  const ssize_t n = ::write(g_pipe[1], &b, 1);
  (void)n;
}

}  // namespace

TSessionEnd::TSessionEnd(std::function<void()> OnEnd, QObject* Parent) : QObject(Parent), onEnd_(std::move(OnEnd)) {
  // An open pipe means another object already has the signals; this one then stays inactive.
  if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSessionSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  notifier_ = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char buf[16];
    // Emptied completely, because a byte left behind would keep the notifier firing.
    while (::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
    if (ended_) return;
    ended_ = true;
    if (onEnd_) onEnd_();
  });
}

TSessionEnd::~TSessionEnd() {
  if (!notifier_) return;
  notifier_.reset();
  // The default actions return before the pipe closes, so the handler cannot write to a closed
  // descriptor.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}
