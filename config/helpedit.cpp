/*
 * Sends the configuration program's help requests to the application's help and mirrors them in an
 * optional debug window. ConfigHelp notes the command in g_command and calls AppHelp; the hook set
 * by InstallConfigHelp hands that command, the context and the active window's class to
 * ShowRequest. F1 takes the same path through an event filter on qApp, so InstallConfigHelp needs
 * an existing QApplication.
 */
#include "config/helpedit.h"

#include <cstdio>

#include <QApplication>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/cfgio.h"
#include "common/cfglib.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/dsgnapp.h"
#include "gui/helpservice.h"
#include "gui/setup/setupforms.h"

namespace {

// Turns null by itself when the window is destroyed, so the hook can outlive it.
QPointer<THelpEditForm> g_debug;
// The hook receives only a context, so the command reaches it through this variable.
int g_command = kHelpCommandContext;  // the command of the request under way

std::string FormName(const QWidget* w) {
  if (!w) return {};
  const QWidget* window = w->window();
  return window->metaObject()->className();
}

// F1 asks the help of the focused widget's context, else its window's.
class TF1Filter : public QObject {
 public:
  explicit TF1Filter(QObject* parent) : QObject(parent) {}

 protected:
  // Swallows F1 only when a context above 0 is found; otherwise the key goes on to the widget. The
  // filter sees events of non-widget objects too, hence isWidgetType.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1 &&
        watched->isWidgetType()) {
      const QWidget* w = QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
      const int context = HelpContextOf(w);
      if (context > 0) {
        ConfigHelp(kHelpCommandContext, context);
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

THelpEditForm::THelpEditForm(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("HelpEditForm");
  setWindowTitle("HelpEditForm");
  lHelpIndex = new QLabel(this);
  lForm = new QLabel(this);
  lCommand = new QLabel(this);
  for (QLabel* l : {lHelpIndex, lForm, lCommand}) {
    l->setFrameShape(QFrame::StyledPanel);
    l->setMinimumWidth(180);
  }
  auto* form = new QFormLayout;
  form->addRow("Current Help Index:", lHelpIndex);
  form->addRow("Current Form:", lForm);
  form->addRow("Current Command", lCommand);
  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName("Memo1");
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  SaveBtn = new QPushButton("Save", this);
  connect(SaveBtn, &QPushButton::clicked, this, &THelpEditForm::SaveBtnClick);
  auto* v = new QVBoxLayout(this);
  v->addLayout(form);
  v->addWidget(Memo1, 1);
  v->addWidget(SaveBtn, 0, Qt::AlignRight);
  resize(440, 300);
}

void THelpEditForm::ShowRequest(int command, int context, const std::string& form) {
  char cmd[16], ctx[16];
  std::snprintf(cmd, sizeof cmd, "%d", command);
  std::snprintf(ctx, sizeof ctx, "%d", context);
  lCommand->setText(cmd);
  lHelpIndex->setText(ctx);
  lForm->setText(Cp1252ToQString(form));
  Memo1->appendPlainText(QString("Command %1  Help Index %2  Form %3").arg(cmd, ctx, Cp1252ToQString(form)));
}

bool THelpEditForm::Save() {
  const std::string path = RootDir() + "HELPDEBUG.TXT";
  std::string bytes;
  // Each line gets its own CR LF, the last included: "a\nb" becomes "a\r\nb\r\n", and an empty
  // memo gives a single CR LF.
  for (const QString& line : Memo1->toPlainText().split('\n')) bytes += QStringToCp1252(line) + "\r\n";
  const cfgio::ReplaceResult r = cfgio::ReplaceFileLocked(path, bytes, false);
  if (!r.ok) {
    std::fprintf(stderr, "kzconfig: %s\n", r.why.c_str());
    ShowErrorBox("Error (" + std::to_string(r.error) + ") Writing " + path);
  }
  return r.ok;
}

void THelpEditForm::SaveBtnClick() { Save(); }

void InstallConfigHelp(THelpEditForm* debugWindow) {
  g_debug = debugWindow;
  TAppProperties app = Application();
  app.Title = "KZCONFIG";
  app.HelpFile = kConfigHelpFile;
  app.OnHelp = [](int context) {
    if (g_debug) g_debug->ShowRequest(g_command, context, FormName(QApplication::activeWindow()));
    return false;  // the help file as usual
  };
  TDesignApp(qApp).Set(app);
  // A repeated call may change the debug window, but must not stack a second filter on qApp.
  static bool filtered = false;
  if (!filtered) {
    filtered = true;
    qApp->installEventFilter(new TF1Filter(qApp));
  }
}

// g_command is set before AppHelp so that the hook can read it, and put back afterwards so that
// requests made without ConfigHelp show as context requests. For the contents the given context is
// replaced by 0.
void ConfigHelp(int command, int context) {
  g_command = command;
  AppHelp(command == kHelpCommandContents ? 0 : context);
  g_command = kHelpCommandContext;
}
