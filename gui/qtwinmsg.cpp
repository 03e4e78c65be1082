/*
 * Brings window messages into the Qt event loop and builds the single running copy on top of that.
 * Create wraps a plat message window and has a socket notifier call ProcessMessages whenever its
 * descriptor is readable, so handlers run from the event loop and not in the middle of other code.
 * TSingleInstance looks for another copy in Check, and after Register it answers restore requests
 * by raising the main window.
 */
#include "gui/qtwinmsg.h"

#include <QSocketNotifier>
#include <QWidget>

#include "common/wmrunlib.h"
#include "platform/lasterror.h"

std::unique_ptr<TGuiMessageWindow> TGuiMessageWindow::Create(const std::string& ClassName,
                                                             plat::MessageHandler Handler, QObject* Parent) {
  auto w = plat::MessageWindow::Create(ClassName, std::move(Handler));
  if (!w) return nullptr;
  std::unique_ptr<TGuiMessageWindow> g(new TGuiMessageWindow);
  g->setParent(Parent);
  g->window_ = std::move(w);
  g->notifier_ = new QSocketNotifier(g->window_->WaitFd(), QSocketNotifier::Read, g.get());
  plat::MessageWindow* mw = g->window_.get();
  QObject::connect(g->notifier_, &QSocketNotifier::activated, g.get(), [mw] { mw->ProcessMessages(); });
  return g;
}

TGuiMessageWindow::~TGuiMessageWindow() {
  // The notifier is a child, so it is deleted only after window_ is gone; switched off here, it
  // never watches a descriptor that is already closed.
  if (notifier_) notifier_->setEnabled(false);
}

void RestoreAndRaise(QWidget* Window) {
  if (!Window) return;
  Window->setWindowState((Window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  Window->show();
  Window->raise();
  Window->activateWindow();
}

bool TSingleInstance::Check() {
  TRunningInstance r = CheckRunningInstance(class_, true);
  if (r.Error) {
    problem_ = plat::WinMsgProblemText();
    return true;
  }
  return !r.AnotherCopy;
}

bool TSingleInstance::Register(QWidget* MainWindow, plat::MessageHandler Handler) {
  main_ = MainWindow;
  // Turns null when the window is deleted; RestoreAndRaise then returns at once, so a late request
  // does no harm.
  QPointer<QWidget> target = MainWindow;
  window_ = TGuiMessageWindow::Create(
      class_,
      [this, target, Handler](uint32_t msg, uintptr_t wParam, intptr_t lParam) -> intptr_t {
        // The low four bits of a system command are not part of it: 0xF122 still counts as 0xF120.
        if (msg == plat::WM_SYSCOMMAND && (wParam & 0xFFF0) == plat::SC_RESTORE) {
          RestoreAndRaise(target);
          if (OnRestore) OnRestore();
          return 0;
        }
        return Handler ? Handler(msg, wParam, lParam) : 0;
      });
  if (!window_) {
    problem_ = plat::WinMsgProblemText();
    return false;
  }
  return true;
}
