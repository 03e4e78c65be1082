/*
 * Turns a fatal Qt message during application start into a one-line notice and an exit code. The
 * guard's constructor makes Guarded the message handler; Guarded ends the process on a fatal
 * message and stores the others, and Release puts the former handler back and replays what was
 * stored, in order. All of them share the one State object under its mutex.
 */
#include "gui/displaycheck.h"

#include <unistd.h>

#include <QMessageLogContext>
#include <QString>
#include <QtGlobal>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct TKept {
  QtMsgType type;
  std::string category;
  QString text;
};

struct TGuardState {
  std::mutex mutex;
  const char* program = nullptr;
  const char* hint = nullptr;
  int exitCode = kExitNoDisplay;
  QtMessageHandler previous = nullptr;
  std::vector<TKept> kept;
};

TGuardState& State() {
  static TGuardState s;
  return s;
}

void Guarded(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  TGuardState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // _exit runs no exit handlers or static destructors, and Qt never gets to its own abort.
  if (type == QtFatalMsg) {
    // The platform could not be made: no display to show anything on.
    SayNoDisplay(s.program, s.hint);
    ::_exit(s.exitCode);
  }
  s.kept.push_back({type, context.category ? context.category : "", text});
}

}  // namespace

TDisplayGuard::TDisplayGuard(const char* program, const char* hint, int exitCode) {
  TGuardState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.program = program;
  s.hint = hint;
  s.exitCode = exitCode;
  s.kept.clear();
  s.previous = qInstallMessageHandler(Guarded);
}

void TDisplayGuard::Release() {
  if (!held_) return;
  held_ = false;
  TGuardState& s = State();
  std::vector<TKept> kept;
  QtMessageHandler previous = nullptr;
  {
    // The messages are swapped out under the lock and replayed after it, so the former handler
    // never runs with the mutex held.
    std::lock_guard<std::mutex> lock(s.mutex);
    qInstallMessageHandler(s.previous);
    previous = s.previous;
    kept.swap(s.kept);
  }
  // Qt's default handler comes back as null: the messages go through qt_message_output then.
  for (const TKept& k : kept) {
    const QMessageLogContext context(nullptr, 0, nullptr, k.category.c_str());
    if (previous)
      previous(k.type, context, k.text);
    else
      qt_message_output(k.type, context, k.text);
  }
}
