// The Qt side of window messages and of the single running copy: messages to a
// registered class are handled on the GUI thread (a socket notifier on the window's
// descriptor), and the main window of the first copy restores and raises itself when
// a second copy asks it to.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QPointer>

#include "platform/winmsg.h"

class QSocketNotifier;
class QWidget;

// A registered window class whose messages reach Handler on the GUI thread. Inside
// the handler, DeferReply() keeps the caller waiting for a Reply given later.
class TGuiMessageWindow : public QObject {
  Q_OBJECT
 public:
  // Null with the thread's last error (see plat::MessageWindow::Create).
  static std::unique_ptr<TGuiMessageWindow> Create(const std::string& ClassName, plat::MessageHandler Handler,
                                                   QObject* Parent = nullptr);
  ~TGuiMessageWindow() override;
  plat::HWND Handle() const { return window_->Handle(); }
  uint64_t DeferReply() { return window_->DeferReply(); }
  bool Reply(uint64_t Token, intptr_t Result) { return window_->Reply(Token, Result); }
  plat::MessageWindow& Window() { return *window_; }

 private:
  TGuiMessageWindow() = default;
  std::unique_ptr<plat::MessageWindow> window_;
  QSocketNotifier* notifier_ = nullptr;
};

// Shows a window normally again and brings it to the front.
void RestoreAndRaise(QWidget* Window);

// The single-instance glue of a GUI program. Check() comes first in main(): false
// means another copy runs (it was asked to restore itself) and this one must end.
// Register() comes once the main window exists: the class is registered, and a
// restore request (WM_SYSCOMMAND / SC_RESTORE) restores and raises the window; other
// messages go to Handler when one is given.
class TSingleInstance {
 public:
  explicit TSingleInstance(std::string ClassName) : class_(std::move(ClassName)) {}
  // False: another copy runs. Problem() says why the check itself failed (then true
  // is answered: a broken runtime directory must not keep the program from starting).
  bool Check();
  bool Register(QWidget* MainWindow, plat::MessageHandler Handler = nullptr);
  const std::string& Problem() const { return problem_; }
  // Called after a restore request was carried out.
  std::function<void()> OnRestore;
  TGuiMessageWindow* MessageWindow() { return window_.get(); }

 private:
  std::string class_;
  std::string problem_;
  QPointer<QWidget> main_;
  std::unique_ptr<TGuiMessageWindow> window_;
};
