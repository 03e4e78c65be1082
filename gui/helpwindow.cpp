/*
 * Shows local help pages in a text browser with its own navigation buttons. ShowPage and
 * ShowMissing set the contents page and name that the buttons and title use, and ShowPage also
 * sets the root directory. Link clicks and the Contents button go through Follow, which compares
 * the target with that root before loading it, while Back and Forward use the browser's history.
 */
#include "gui/helpwindow.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTextBrowser>
#include <QVBoxLayout>

THelpWindow::THelpWindow() : QWidget(nullptr, Qt::Window) {
  setObjectName("HelpWindow");
  // Help open at the end is no reason to keep the program running.
  setAttribute(Qt::WA_QuitOnClose, false);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(4, 4, 4, 4);
  auto* buttons = new QHBoxLayout;
  auto button = [&](const char* name, const char* text) {
    auto* b = new QPushButton(QString::fromLatin1(text), this);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    buttons->addWidget(b);
    return b;
  };
  ContentsButton = button("bContents", "&Contents");
  BackButton = button("bBack", "&Back");
  ForwardButton = button("bForward", "&Forward");
  buttons->addStretch(1);
  CloseButton = button("bClose", "Close");
  v->addLayout(buttons);
  Browser = new QTextBrowser(this);
  Browser->setObjectName("HelpBrowser");
  // Links are followed here, and only to help pages.
  Browser->setOpenLinks(false);
  Browser->setOpenExternalLinks(false);
  v->addWidget(Browser, 1);
  Status = new QLabel(this);
  Status->setObjectName("HelpStatus");
  // Plain text, so that paths and link texts with '<' or '&' appear as they are.
  Status->setTextFormat(Qt::PlainText);
  v->addWidget(Status);

  // With setOpenLinks off the browser only reports a click; the loading is done by Follow.
  connect(Browser, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) { Follow(link); });
  connect(Browser, &QTextBrowser::backwardAvailable, BackButton, &QPushButton::setEnabled);
  connect(Browser, &QTextBrowser::forwardAvailable, ForwardButton, &QPushButton::setEnabled);
  connect(Browser, &QTextBrowser::sourceChanged, this, [this] { UpdateTitle(); });
  connect(BackButton, &QPushButton::clicked, Browser, &QTextBrowser::backward);
  connect(ForwardButton, &QPushButton::clicked, Browser, &QTextBrowser::forward);
  connect(ContentsButton, &QPushButton::clicked, this, [this] {
    if (!contents_.isEmpty()) Follow(QUrl::fromLocalFile(contents_));
  });
  connect(CloseButton, &QPushButton::clicked, this, &QWidget::close);
  connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this, &QWidget::close);
  connect(new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Left), this), &QShortcut::activated, Browser,
          &QTextBrowser::backward);
  connect(new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Right), this), &QShortcut::activated, Browser,
          &QTextBrowser::forward);
  // The browser's availability signals switch these two later; before the first page there is no
  // history to move in.
  BackButton->setEnabled(false);
  ForwardButton->setEnabled(false);
  resize(640, 560);
}

void THelpWindow::ShowPage(const QString& Page, const QString& Contents, const QString& Root, const QString& Name) {
  // The members are set before setSource, because its sourceChanged signal runs UpdateTitle, which
  // reads name_.
  contents_ = Contents;
  // Follow compares cleaned paths, so the root must be cleaned too: "/opt/kz/bin/../docs/help"
  // becomes "/opt/kz/docs/help". Uncleaned, it would match no link.
  root_ = QDir::cleanPath(Root);
  name_ = Name;
  Status->clear();
  ContentsButton->setEnabled(!contents_.isEmpty());
  Browser->setSource(QUrl::fromLocalFile(Page));
  // Loading the page already shown need not signal a change, yet name_ may be new.
  UpdateTitle();
}

void THelpWindow::ShowMissing(const QString& Request, const QString& Where, const QString& Name) {
  contents_.clear();
  name_ = Name;
  ContentsButton->setEnabled(false);
  // Also disables Back and Forward.
  Browser->clearHistory();
  // The texts are escaped because they go into HTML. The two-argument arg() fills both places in
  // one pass, so a "%2" inside the request is left alone.
  Browser->setHtml(QStringLiteral("<h1>Help not installed</h1><p>There is no help page for <b>%1</b>: %2 holds "
                                  "neither the page nor the contents of this help file.</p><p>The help pages "
                                  "belong in the installation's docs/help directory; install them again.</p>")
                       .arg(Request.toHtmlEscaped(), Where.toHtmlEscaped()));
  Status->setText(QStringLiteral("Missing: %1").arg(Where));
  UpdateTitle();
}

bool THelpWindow::Follow(const QUrl& Link) {
  // A relative link is taken from the current page: "12.html" on "/d/help/kzecho/index.html" means
  // "/d/help/kzecho/12.html".
  const QUrl target = Browser->source().resolved(Link);
  // Cleaning resolves ".." before the prefix test: "/d/help/../x.html" becomes "/d/x.html" and is
  // refused. The slash added to the root there also keeps out a sibling such as "/d/help2".
  const QString path = target.isLocalFile() ? QDir::cleanPath(target.toLocalFile()) : QString();
  const QFileInfo file(path);
  // Only pages of the help directory; a link elsewhere (the web, another file of
  // the system) is not opened.
  if (path.isEmpty() || root_.isEmpty() || !path.startsWith(root_ + QLatin1Char('/')) || !file.isFile()) {
    Status->setText(QStringLiteral("Not a help page: %1").arg(Link.toString()));
    return false;
  }
  Status->clear();
  QUrl page = QUrl::fromLocalFile(path);
  // The local path has lost the part after '#'; without it the page would open at its top instead
  // of at the anchor.
  page.setFragment(target.fragment());
  Browser->setSource(page);
  return true;
}

QString THelpWindow::Page() const {
  const QUrl s = Browser->source();
  return s.isLocalFile() ? s.toLocalFile() : QString();
}

void THelpWindow::UpdateTitle() {
  // A page titled "Areas" under the name "KZECHO" gives "Areas - KZECHO Help"; an untitled one
  // gives "KZECHO Help".
  const QString title = Browser->documentTitle();
  const QString help = name_ + QStringLiteral(" Help");
  setWindowTitle(title.isEmpty() ? help : title + QStringLiteral(" - ") + help);
}
