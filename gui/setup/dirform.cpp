// TSelectDirectoryForm and ChooseDirectory: a directory of this system picked
// in its tree (no drives here: "/" is the one root).
#include <QDir>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include "common/cfglib.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/setup/setupforms.h"
#include "gui/testseams.h"

namespace {

constexpr const char* kCaption = "Select Directory";

// Empty stays empty, which the callers take as "nothing chosen"; "/" stays as it is and "/srv"
// becomes "/srv/".
std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

TSelectDirectoryForm::TSelectDirectoryForm(QWidget* parent) : QDialog(parent) {
  setObjectName("SelectDirectoryForm");
  setWindowTitle(kCaption);
  Model = new QFileSystemModel(this);
  Model->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden);
  Model->setRootPath("/");
  DirectoryTree = new QTreeView(this);
  DirectoryTree->setObjectName("DirectoryTree");
  DirectoryTree->setModel(Model);
  // Column 0 holds the name; the other file details are of no use when picking a directory.
  for (int c = 1; c < Model->columnCount(); ++c) DirectoryTree->hideColumn(c);
  DirectoryTree->header()->hide();
  DirectoryTree->setSortingEnabled(true);
  DirectoryTree->sortByColumn(0, Qt::AscendingOrder);
  DirectoryTree->setRootIndex(Model->index("/"));
  lPath = new QLineEdit(this);
  lPath->setObjectName("lPath");
  lPath->setReadOnly(true);
  // Must come after setModel, which gives the view a new selection model; a connection made
  // earlier would be to the old one.
  connect(DirectoryTree->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) { lPath->setText(Model->filePath(current)); });
  const TDialogButtons buttons = MakeDialogButtons(this, false);
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  connect(OKBtn, &QPushButton::clicked, this, &TSelectDirectoryForm::OKBtnClick);
  auto* v = new QVBoxLayout(this);
  v->addWidget(lPath);
  v->addWidget(DirectoryTree, 1);
  v->addLayout(buttons.Row);
  resize(420, 440);
}

void TSelectDirectoryForm::SetDirectory(const std::string& dir) {
  // Closing slashes are dropped, but a lone "/" is kept: "/srv//" becomes "/srv".
  QString path = Cp1252ToQString(dir);
  while (path.size() > 1 && path.endsWith('/')) path.chop(1);
  // The nearest directory that exists: a typed path may name one not made yet.
  QDir d(path.isEmpty() ? QDir::rootPath() : path);
  while (!d.exists() && d.cdUp()) {
  }
  const QModelIndex index = Model->index(d.absolutePath());
  // A path the model does not know leaves the tree and the path line as they were.
  if (!index.isValid()) return;
  DirectoryTree->setCurrentIndex(index);
  DirectoryTree->scrollTo(index);
  DirectoryTree->expand(index);
  // Set directly as well, because no currentChanged comes when the index was already the current
  // one.
  lPath->setText(d.absolutePath());
}

std::string TSelectDirectoryForm::Directory() const { return WithSlash(QStringToCp1252(lPath->text())); }

void TSelectDirectoryForm::OKBtnClick() {
  const std::string dir = Directory();
  if (dir.empty()) return;
  // The closing slash counts too: with a Capacity of 10, "/srv/data" just fits with its slash,
  // while "/srv/data1" needs 11 and is refused. The dialog then stays open for another pick.
  if (int(dir.size()) > Capacity) {
    ShowMessage(PathTooLongText(size_t(Capacity), dir));
    return;
  }
  accept();
}

// dir changes only when true is returned. Cancel, an empty path and one that is too long all leave
// the caller's directory alone.
bool ChooseDirectory(QWidget* owner, std::string& dir, int capacity) {
  TSelectDirectoryForm form(owner);
  // Needed before the dialog runs, since OKBtnClick checks against it.
  form.Capacity = capacity;
  if (!dir.empty()) form.SetDirectory(dir);
  // Under the test seams OK is answered without the button: the same check.
  const int r = ExecModal(form, kCaption, [&form] { return form.Directory(); },
                          {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  if (r != QDialog::Accepted) return false;
  const std::string chosen = form.Directory();
  if (chosen.empty()) return false;
  if (int(chosen.size()) > capacity) {
    ShowMessage(PathTooLongText(size_t(capacity), chosen));
    return false;
  }
  dir = chosen;
  return true;
}
