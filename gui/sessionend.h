// TSessionEnd: the end of the operator's session for a GUI program. SIGTERM
// and SIGHUP stand for the system's query and end of the session: the signal
// only writes a byte into a pipe, and the program's handler then runs once on
// the GUI thread, where it can close its windows and log out as on its own
// Exit. One per process.
#pragma once
#include <functional>
#include <memory>

#include <QObject>

class QSocketNotifier;

class TSessionEnd : public QObject {
 public:
  // OnEnd runs once, on the GUI thread, at the first SIGTERM or SIGHUP.
  explicit TSessionEnd(std::function<void()> OnEnd, QObject* Parent = nullptr);
  // The signals take their default action again.
  ~TSessionEnd() override;
  // False when the pipe or the handlers could not be set up (the signals then
  // end the program as by default).
  bool Active() const { return notifier_ != nullptr; }

 private:
  std::function<void()> onEnd_;
  std::unique_ptr<QSocketNotifier> notifier_;
  bool ended_ = false;
};
