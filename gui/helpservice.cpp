/*
 * Finds the HTML page for a help file and topic and shows it in the program's one help window.
 * Requests from buttons, menus and F1 all end in Show, which resolves the page, records the
 * request, and then loads the page, the contents or a missing-page notice. F1 first walks up from
 * the focused control to find its topic. The request and window state are plain globals without a
 * lock, so calls belong on the GUI thread.
 */
#include "gui/helpservice.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QKeySequence>
#include <QPointer>
#include <QShortcut>
#include <QVariant>
#include <QWidget>

#include "gui/helpwindow.h"
#include "gui/testseams.h"
#include "platform/names.h"

namespace {

THelpRequest g_last;
int g_count = 0;
std::string g_programHelpFile;
// Becomes null when the window is destroyed, for instance together with a modal window that owned
// it; Window() then makes a new one.
QPointer<THelpWindow> g_window;

// The help file's folder name: its file name without directory and extension,
// lower case; empty when it cannot name a folder.
std::string HelpFolder(const std::string& HelpFile) {
  // Both kinds of separator are cut, so "C:\HELP\KZECHO.HLP" gives "kzecho" and no directory part
  // reaches the path.
  std::string base = HelpFile;
  size_t slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  size_t dot = base.rfind('.');
  // A leading dot is not taken for an extension: ".hlp" stays whole, while ".." is cut to "." and
  // refused below.
  if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
  for (char& c : base) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (base.empty() || base == "." || base == ".." || base.find_first_of("\r\n") != std::string::npos) return {};
  return base;
}

// A topic names a page: letters, digits, '_' and '-' only.
bool SafeTopic(const std::string& Topic) {
  if (Topic.empty() || Topic.size() > 64) return false;
  for (unsigned char c : Topic)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

bool IsFile(const std::string& path) {
  // An empty path is how the path functions say that a name cannot be used; it counts as no file.
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

THelpWindow* Window() {
  if (!g_window) g_window = new THelpWindow;
  // While a modal window runs every other window is blocked: the help then
  // belongs to the modal window, so that it can be read and closed meanwhile.
  QWidget* modal = QApplication::activeModalWidget();
  // A modal window that is the help window itself or lies inside it cannot become its owner, as
  // that would make a cycle. With no modal window the help goes back to having no owner.
  QWidget* owner = modal && modal != g_window && !g_window->isAncestorOf(modal) ? modal : nullptr;
  if (g_window->parentWidget() != owner) {
    // setParent hides the window, so Show must call show() afterwards; the size is put back here.
    const QSize size = g_window->size();
    g_window->setParent(owner, Qt::Window);
    g_window->resize(size);
  }
  return g_window;
}

bool Show(const std::string& HelpFile, const std::string& Topic) {
  const std::string docs = HelpDocsDir();
  THelpRequest r = ResolveHelp(docs, HelpFile, Topic);
  // Recorded before the check for a QApplication, so requests in a program without windows are
  // counted too.
  g_last = r;
  ++g_count;
  if (!r.Exact) std::fprintf(stderr, "help %s %s\n", HelpFile.c_str(), Topic.c_str());
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (app == nullptr) return r.Exact;  // no windows in this program
  THelpWindow* w = Window();
  const std::string folder = HelpFolder(HelpFile);
  std::string name = folder;
  for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (r.Page.empty()) {
    w->ShowMissing(QString::fromStdString(HelpFile + " " + Topic),
                   QString::fromStdString(folder.empty() ? docs + "/help" : docs + "/help/" + folder),
                   QString::fromStdString(name));
  } else {
    w->ShowPage(QString::fromStdString(r.Page), QString::fromStdString(HelpContentsPath(docs, HelpFile)),
                QString::fromStdString(docs + "/help"), QString::fromStdString(name));
  }
  // Read after Window(), so a help window that just changed owner counts as newly shown.
  const bool wasShown = w->isVisible();
  w->show();
  // Brought forward when it was open behind another window (the offscreen platform
  // of the tests has no stacking order).
  if (wasShown && QGuiApplication::platformName() != QLatin1String("offscreen")) w->raise();
  w->activateWindow();
  SaveTestShot(w, "help " + HelpFile + " " + Topic);
  return r.Exact;
}

}  // namespace

std::string HelpPagePath(const std::string& DocsDir, const std::string& HelpFile, int Context) {
  return HelpTopicPath(DocsDir, HelpFile, std::to_string(Context));
}

std::string HelpTopicPath(const std::string& DocsDir, const std::string& HelpFile, const std::string& Topic) {
  const std::string folder = HelpFolder(HelpFile);
  // Both names are checked before they enter the path. With the docs directory "/d", "KZECHO.HLP"
  // and topic "12" give "/d/help/kzecho/12.html".
  if (folder.empty() || !SafeTopic(Topic)) return {};
  return DocsDir + "/help/" + folder + "/" + Topic + ".html";
}

std::string HelpContentsPath(const std::string& DocsDir, const std::string& HelpFile) {
  const std::string folder = HelpFolder(HelpFile);
  return folder.empty() ? std::string() : DocsDir + "/help/" + folder + "/index.html";
}

THelpRequest ResolveHelp(const std::string& DocsDir, const std::string& HelpFile, const std::string& Topic) {
  THelpRequest r;
  r.HelpFile = HelpFile;
  r.Topic = Topic;
  const std::string page = HelpTopicPath(DocsDir, HelpFile, Topic);
  // The request's own page comes first, then the contents page with Exact left false; when neither
  // exists Page stays empty, which Show takes as missing.
  if (IsFile(page)) {
    r.Page = page;
    r.Exact = true;
  } else if (const std::string contents = HelpContentsPath(DocsDir, HelpFile); IsFile(contents)) {
    r.Page = contents;
  }
  return r;
}

std::string HelpDocsDir() {
  if (const char* d = std::getenv("KZ_DOCS_DIR"); d && *d) return d;
  // "/opt/kz/bin/prog" gives "/opt/kz/bin/../docs"; a path without a slash gives "./../docs".
  std::string prog = plat::ProgramPath();
  size_t slash = prog.find_last_of('/');
  return (slash == std::string::npos ? std::string(".") : prog.substr(0, slash)) + "/../docs";
}

bool ShowHelp(const std::string& HelpFile, int Context) { return Show(HelpFile, std::to_string(Context)); }

bool ShowHelpTopic(const std::string& HelpFile, const std::string& Topic) { return Show(HelpFile, Topic); }

// "index" is looked up like any topic, so a contents page that exists counts as exact and the
// answer is true.
bool ShowHelpContents(const std::string& HelpFile) { return Show(HelpFile, "index"); }

std::string ProgramHelpFile() {
  // Setting an empty name brings the default back: an application named "kzecho" gets
  // "KZECHO.HLP".
  if (!g_programHelpFile.empty()) return g_programHelpFile;
  return QCoreApplication::applicationName().toUpper().toStdString() + ".HLP";
}

void SetProgramHelpFile(const std::string& HelpFile) { g_programHelpFile = HelpFile; }

std::string HelpTopicOf(const QWidget* Widget) {
  for (const QWidget* w = Widget; w != nullptr; w = w->parentWidget()) {
    // On one widget the topic name wins over the context number, and a context of 0 counts as
    // none, so the search goes on to the parent.
    const QVariant topic = w->property("HelpTopic");
    if (topic.isValid() && !topic.toString().isEmpty()) return topic.toString().toStdString();
    const QVariant context = w->property("HelpContext");
    if (context.isValid() && context.toInt() != 0) return std::to_string(context.toInt());
    // Stops at the window, so a dialog without help of its own does not take the topic of the
    // window that owns it.
    if (w->isWindow()) break;
  }
  return {};
}

void InstallHelpKey(QWidget* Window, const std::string& HelpFile) {
  auto* key = new QShortcut(QKeySequence::HelpContents, Window);
  QObject::connect(key, &QShortcut::activated, Window, [Window, HelpFile] {
    QWidget* focus = QApplication::focusWidget();
    // Focus outside this window does not count; the search then starts at the window itself.
    const QWidget* from = focus && Window->isAncestorOf(focus) ? focus : Window;
    const std::string topic = HelpTopicOf(from);
    // Looked up at each key press, so a program help file set after this call is still used.
    const std::string file = HelpFile.empty() ? ProgramHelpFile() : HelpFile;
    if (topic.empty()) ShowHelpContents(file);
    else Show(file, topic);
  });
}

THelpRequest LastHelpRequest() { return g_last; }
int HelpRequestCount() { return g_count; }
THelpWindow* HelpWindow() { return g_window; }
