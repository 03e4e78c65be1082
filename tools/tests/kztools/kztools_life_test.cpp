// KZTOOLS stays up until its Exit: the tool bar with its real reader and the
// real login library over a host server in this process, run inside the
// application's event loop under the program's own quit rule. A refused login,
// a cancelled login and a closed reader (File > Exit and the close button) each
// leave the tool bar, and the next Editor command asks again or opens the
// reader without a new login; Exit then ends the loop.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <deque>
#include <filesystem>
#include <functional>
#include <string>

#include "common/xmplib.h"
#include "gui/tests/guiapp.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvsite.h"
#include "hostserver/tests/hosttest.h"
#include "libs/acctdlgs/loginflow.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "tests/support/kztest.h"
#include "tests/support/mailenv.h"
#include "tools/editglob.h"
#include "tools/maintbar.h"
#include "tools/readmail.h"

namespace {

namespace fs = std::filesystem;

// Notes every request to end the application.
class TQuitWatch : public QObject {
 public:
  TQuitWatch() { qApp->installEventFilter(this); }
  ~TQuitWatch() override { qApp->removeEventFilter(this); }
  int asked = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == qApp && e->type() == QEvent::Quit) ++asked;
    return false;
  }
};

// Answers the modal windows as they come, in turn: each answer gets the window
// and closes it the way a person would. A window nobody expected is noted and
// rejected, so that the test goes on.
class TModalAnswers : public QObject {
 public:
  using Answer = std::function<void(QWidget*)>;
  TModalAnswers() {
    timer_.setInterval(10);
    connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
    timer_.start();
  }
  void Expect(Answer a) { answers_.push_back(std::move(a)); }
  bool Done() const { return answers_.empty(); }
  std::vector<std::string> unexpected;

 private:
  void Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || modal == last_) return;
    last_ = modal;
    if (answers_.empty()) {
      unexpected.push_back(modal->windowTitle().toStdString());
      QMetaObject::invokeMethod(modal, "reject");
      return;
    }
    Answer a = std::move(answers_.front());
    answers_.pop_front();
    a(modal);
  }
  QTimer timer_;
  std::deque<Answer> answers_;
  QPointer<QWidget> last_;
  TRealBoxesAnswered answering_;
};

QAbstractButton* ButtonOf(QWidget* w, const QString& text) {
  for (QAbstractButton* b : w->findChildren<QAbstractButton*>())
    if (b->text().remove('&') == text) return b;
  return nullptr;
}

class ToolBarLife : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    mailenv::WorkRoot();
    hosttest::SetRegistryText("SystemPassword", "tarn-secret");
    hosttest::SeedConferences(srv, R"([{"number": 0, "name": "General"}])",
                              R"(,
    {"id": 3, "name": "Jane Doe", "password": "secret", "security": "Sysop"})");
    ASSERT_EQ(srv.Start(), "");
    // The program's own host login: the system's, on this thread.
    SetBrakkenThreadContext(nullptr);
    const std::string binding = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(srv.server->TcpPort()) + "]";
    ASSERT_EQ(QosrvConnectBinding(nullptr, binding.c_str()), 1) << std::hex << plat::GetLastError();
    ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
    ASSERT_EQ(LoginSystem(), 1) << std::hex << plat::GetLastError();
    // The login library beside the suite's other libraries; the reader's user
    // directories below the installation root, the current directory.
    libDirBefore_ = LibraryDir();
    SetLibraryDir(KZ_BIN_DIR "/../lib");
    unsetenv("KZ_TEST_DIALOGS");
    unsetenv("KZ_TEST_ANSWERS");
    // No preset login (the dialog asks) and the reader's settings at their
    // defaults, whatever another test of this program left.
    plat::RegDeleteTree(plat::HKEY_CURRENT_USER, kLoginPresetKey);
    plat::RegDeleteTree(plat::HKEY_LOCAL_MACHINE, "Software\\Quillbrook\\Vantorim Ravelo\\KZEdit");
    cwd_ = fs::current_path();
    fs::current_path(root.path());
    fs::create_directories(sys);
  }
  void TearDown() override {
    fs::current_path(cwd_);
    QApplication::setQuitOnLastWindowClosed(true);
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
    SetLibraryDir(libDirBefore_);
  }

  // The login dialog answered: NAME and PASSWORD typed, then OK; or Cancel.
  TModalAnswers::Answer Login(const std::string& name, const std::string& password, bool ok = true) {
    return [this, name, password, ok](QWidget* w) {
      ++logins;
      auto* user = w->findChild<QLineEdit*>("eUserName");
      auto* pass = w->findChild<QLineEdit*>("ePassword");
      if (!user || !pass) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ADD_FAILURE() << "not the login: " << w->windowTitle().toStdString() << " "
                      << (box ? box->text().toStdString() : std::string());
        QMetaObject::invokeMethod(w, "reject");
        return;
      }
      EXPECT_EQ(w->windowTitle().toStdString(), "Tarnhaven Login");
      user->setText(QString::fromStdString(name));
      pass->setText(QString::fromStdString(password));
      QAbstractButton* b = ButtonOf(w, ok ? "OK" : "Cancel");
      ASSERT_NE(b, nullptr);
      b->click();
    };
  }
  // A message box read and closed with OK.
  TModalAnswers::Answer Box() {
    return [this](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      ASSERT_NE(box, nullptr) << w->windowTitle().toStdString();
      boxes.push_back(box->text().toStdString());
      QAbstractButton* b = ButtonOf(w, "OK");
      ASSERT_NE(b, nullptr);
      b->click();
    };
  }

  kztest::TempDir root{"kztlife"};
  std::string sys = root.path() + "/SYSTEM/";
  hosttest::LocalServer srv{"kztlife"};
  TKZConfig cfg{};
  int logins = 0;
  std::vector<std::string> boxes;

 private:
  fs::path cwd_;
  std::string libDirBefore_;
};

TEST_F(ToolBarLife, OnlyExitEndsTheProgram) {
  QApplication& app = *TestApp();
  TKZToolsMainForm form(sys, cfg);
  TReadMailWindows readers(&cfg);
  form.SetReaderWindows(&readers);
  QuitWithToolBar(app, form);
  TQuitWatch quits;
  TModalAnswers modal;
  form.show();

  // What a person sees after each step: the tool bar still there and nothing
  // asking the application to end, once the events it caused have run.
  auto stillUp = [&](const char* after) {
    // As when control is back in the loop between two clicks of the operator.
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(quits.asked, 0) << "quit asked after " << after;
    EXPECT_TRUE(form.isVisible()) << after;
    EXPECT_TRUE(modal.Done()) << after;
  };
  bool ran = false;
  auto steps = [&] {
    // A refused login: the box, then the tool bar; the next click asks again.
    modal.Expect(Login("Jane Doe", "wrong"));
    modal.Expect(Box());
    form.bSysop->click();
    stillUp("a refused login");
    EXPECT_EQ(boxes, std::vector<std::string>{"INCORRECT PASSWORD"});
    EXPECT_TRUE(form.LoginNeeded());
    EXPECT_EQ(form.ReaderWindow(), nullptr);

    // A cancelled login, likewise.
    modal.Expect(Login("Jane Doe", "", false));
    form.bSysop->click();
    stillUp("a cancelled login");
    EXPECT_EQ(logins, 2);
    EXPECT_TRUE(form.LoginNeeded());

    // The login that holds: the reader opens.
    modal.Expect(Login("Jane Doe", "secret"));
    form.bSysop->click();
    ASSERT_EQ(logins, 3);
    ASSERT_FALSE(form.LoginNeeded());
    QPointer<QWidget> reader = form.ReaderWindow();
    ASSERT_TRUE(reader && reader->isVisible());

    // File > Exit closes the reader alone; Editor opens a new one, no login.
    auto* exit = reader->findChild<QAction*>("Exit1");
    ASSERT_NE(exit, nullptr);
    exit->trigger();
    stillUp("File > Exit in the reader");
    EXPECT_TRUE(reader.isNull()) << "the closed reader is freed";
    form.bSysop->click();
    reader = form.ReaderWindow();
    ASSERT_TRUE(reader && reader->isVisible());
    EXPECT_EQ(logins, 3);

    // The close button (the window system's close request), likewise.
    ASSERT_NE(reader->windowHandle(), nullptr);
    reader->windowHandle()->close();
    stillUp("the reader's close button");
    EXPECT_TRUE(reader.isNull());
    form.bSysop->click();
    reader = form.ReaderWindow();
    ASSERT_TRUE(reader && reader->isVisible());
    EXPECT_EQ(logins, 3);

    // The tool bar's Exit closes the reader and ends the program.
    ran = true;
    form.bExit->click();
    EXPECT_FALSE(reader && reader->isVisible());
  };
  QTimer::singleShot(0, &form, [&] {
    steps();
    // A step that failed ends the run as the operator would.
    if (!ran) form.close();
  });
  // Should the loop not end by Exit, the test still ends.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &app, [] { QCoreApplication::exit(99); });
  guard.start(300000);
  EXPECT_EQ(app.exec(), 0);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(guard.isActive()) << "the program did not end by its Exit";
  EXPECT_GE(quits.asked, 1) << "Exit asked the application to end";
  EXPECT_TRUE(modal.unexpected.empty()) << modal.unexpected.front();
}

}  // namespace
