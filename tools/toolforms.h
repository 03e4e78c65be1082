// What the tools' dialogs share: their help file, the hourglass while a list is
// read from the host, and the event pump that keeps the window alive meanwhile.
#pragma once
#include <QApplication>
#include <QCursor>
#include <string>

#include "tools/eventpump.h"

inline constexpr const char* kToolsHelpFile = "KZTOOLS.HLP";

// The hourglass for the lifetime of the object.
class TWaitCursor {
 public:
  TWaitCursor() { QApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
  ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
  TWaitCursor(const TWaitCursor&) = delete;
  TWaitCursor& operator=(const TWaitCursor&) = delete;
};

// A pump that lets the window's events run (user input excluded, so nothing the
// operator does changes the list half-way) at most once per 50 ms.
inline TEventPump WindowPump() {
  return TEventPump([] { QApplication::processEvents(QEventLoop::ExcludeUserInputEvents); });
}
