/*
 * Lets the user name one file to attach to a message, by typing, browsing or clearing the field.
 * The edit field holds the working name and the buttons act on it; OK closes the dialog once the
 * name is empty or an existing regular file. Run shows the form and turns the outcome into a name:
 * the field's text after OK, the name given to the constructor after Cancel.
 */
#include "tools/getfileattach.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>

#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/stddlgs.h"
#include "gui/testseams.h"

namespace {
constexpr const char* kCaption = "Brakken! File Attachment";
// Upper and lower case alike: names on Linux keep the case they were given.
constexpr const char* kAttachFilter =
    "All Archives|*.ZIP;*.zip;*.ARJ;*.arj;*.PAK;*.pak;*.ARC;*.arc;*.LZH;*.lzh;*.RAR;*.rar|"
    "ZIP Files only|*.ZIP;*.zip|DOC Files only|*.DOC;*.doc|TXT Files only|*.TXT;*.txt|"
    "DAT Files only|*.DAT;*.dat|LOG Files only|*.LOG;*.log|All files|*.*";
}  // namespace

TGetFileAttachForm::TGetFileAttachForm(bool HadAttachment, const std::string& Current, QWidget* Parent)
    : QDialog(Parent), previous_(Current) {
  setObjectName("GetFileAttachForm");
  setWindowTitle(kCaption);
  lQuestion = new QLabel(HadAttachment ? "Do you wish to retain the file attachment?" : "Select File Attachment?", this);
  eFileName = new QLineEdit(Cp1252ToQString(Current), this);
  eFileName->setObjectName("eFileName");
  eFileName->setMinimumWidth(360);
  bBrowse = new QPushButton("&Browse", this);
  bRemove = new QPushButton("&Remove", this);
  bOK = new QPushButton("OK", this);
  bCancel = new QPushButton("Cancel", this);
  bOK->setDefault(true);
  auto* grid = new QGridLayout(this);
  grid->addWidget(lQuestion, 0, 0, 1, 3);
  grid->addWidget(eFileName, 1, 0, 1, 3);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {bBrowse, bRemove}) buttons->addWidget(b);
  buttons->addStretch();
  for (QPushButton* b : {bOK, bCancel}) buttons->addWidget(b);
  grid->addLayout(buttons, 2, 0, 1, 3);
  connect(bBrowse, &QPushButton::clicked, this, &TGetFileAttachForm::bBrowseClick);
  connect(bRemove, &QPushButton::clicked, this, &TGetFileAttachForm::bRemoveClick);
  connect(bOK, &QPushButton::clicked, this, &TGetFileAttachForm::bOKClick);
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TGetFileAttachForm::bBrowseClick() {
  TFileDialogSpec spec;
  spec.Caption = "Select File to Attach to Message";
  spec.Filter = kAttachFilter;
  spec.FilterIndex = 1;
  std::string name = QStringToCp1252(eFileName->text());
  // The name goes in with the field's text; when the file dialog answers false, the field stays as
  // it was.
  if (AskOpenFileName(spec, name)) eFileName->setText(Cp1252ToQString(name));
}

// An empty field passes the check in bOKClick, so Remove followed by OK yields the empty name,
// meaning no attachment.
void TGetFileAttachForm::bRemoveClick() { eFileName->clear(); }

void TGetFileAttachForm::bOKClick() {
  const std::string name = QStringToCp1252(eFileName->text());
  std::error_code ec;
  // The overload with ec does not throw: a path that cannot be examined counts as not found, as
  // does a directory. The dialog then stays open with the focus back in the field.
  if (!name.empty() && !std::filesystem::is_regular_file(name, ec)) {
    DefaultBeep();
    ShowMessage("File not found");
    eFileName->setFocus();
    return;
  }
  accept();
}

std::string TGetFileAttachForm::Run() {
  // Under the seams "OK" stands for the button: the name is checked as a person's
  // click would be, and a refused name keeps the previous one.
  const int r = ExecModal(*this, kCaption, [this] { return QStringToCp1252(eFileName->text()); },
                          {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  if (r != QDialog::Accepted) return previous_;
  if (TestAnswersActive()) {
    // bOKClick changes the result only when it accepts, so starting from Rejected lets a refused
    // name be told from an accepted one.
    setResult(QDialog::Rejected);
    bOKClick();
    if (result() != QDialog::Accepted) return previous_;
  }
  return QStringToCp1252(eFileName->text());
}
