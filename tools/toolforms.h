// What the tools' dialogs share: their help file, their closing buttons, the
// hourglass while a list is read from the host, and the event pump that keeps the
// window alive meanwhile.
#pragma once
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <functional>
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

// The closing buttons of DIALOG, right-aligned in this order: OK (the default
// button) accepts, CANCEL rejects, HELP runs ONHELP.
inline QHBoxLayout* ClosingButtons(QDialog* dialog, QPushButton* ok, QPushButton* cancel, QPushButton* help,
                                   const std::function<void()>& onHelp) {
  ok->setDefault(true);
  QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(help, &QPushButton::clicked, dialog, onHelp);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(ok);
  row->addWidget(cancel);
  row->addWidget(help);
  return row;
}
