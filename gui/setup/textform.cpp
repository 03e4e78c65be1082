// TEditTextFileForm and EditTextFileDlg: a small text file of the installation
// (display files, KZZONE.TXT, templates) edited as lines.
#include <QFont>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/cfgio.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/setup/setupforms.h"
#include "gui/testseams.h"

// Edits a small text file as lines and writes it back whole. Open remembers the file name and
// loads the text, and Save writes to that name, so Open has to come first. EditTextFileDlg makes
// the form, opens the file and runs the dialog; the OK button saves and closes it only when the
// file was written.
TEditTextFileForm::TEditTextFileForm(QWidget* parent) : QDialog(parent) {
  setObjectName("EditTextFileForm");
  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName("Memo1");
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  QPalette pal = Memo1->palette();
  pal.setColor(QPalette::Base, Qt::black);
  pal.setColor(QPalette::Text, QColor(0xC0, 0xC0, 0xC0));
  Memo1->setPalette(pal);
  const TDialogButtons buttons = MakeDialogButtons(this, false);
  OKBtn = buttons.OK;
  OKBtn->setDefault(false);  // Enter is a line break in the memo
  CancelBtn = buttons.Cancel;
  connect(OKBtn, &QPushButton::clicked, this, &TEditTextFileForm::OKBtnClick);
  auto* v = new QVBoxLayout(this);
  v->addWidget(Memo1, 1);
  v->addLayout(buttons.Row);
  resize(640, 420);
}

void TEditTextFileForm::Open(const std::string& fileName) {
  file_ = fileName;
  setWindowTitle(Cp1252ToQString(fileName));
  std::vector<unsigned char> bytes;
  std::string why;
  QString text;
  // A file that cannot be read gives an empty editor and no message, which is how a new file is
  // begun.
  if (cfgio::ReadWholeFile(fileName, bytes, why)) {
    std::string s(bytes.begin(), bytes.end());
    std::string lines;
    for (char c : s)
      if (c != '\r') lines.push_back(c);
    // Only one line break is removed at the end, the one Save adds, so blank lines before it
    // survive.
    if (!lines.empty() && lines.back() == '\n') lines.pop_back();
    text = Cp1252ToQString(lines);
  }
  Memo1->setPlainText(text);
}

bool TEditTextFileForm::Save() {
  std::string bytes;
  const QString text = Memo1->toPlainText();
  // Splitting an empty text would still give one empty line and write a CR LF; this way the file
  // gets no bytes. "a" and "b" on two lines become "a\r\nb\r\n".
  if (!text.isEmpty()) {
    for (const QString& line : text.split('\n')) bytes += QStringToCp1252(line) + "\r\n";
  }
  const cfgio::ReplaceResult r = cfgio::ReplaceFileLocked(file_, bytes, false);
  if (!r.ok) {
    std::fprintf(stderr, "%s\n", r.why.c_str());
    ShowErrorBox("Error (" + std::to_string(r.error) + ") Writing " + file_);
  }
  return r.ok;
}

void TEditTextFileForm::OKBtnClick() {
  // After a failed save the dialog stays open and the text is not lost.
  if (Save()) accept();
}

bool EditTextFileDlg(const std::string& fileName, QWidget* owner) {
  TEditTextFileForm form(owner);
  form.Open(fileName);
  const int r = ExecModal(form, fileName, "", {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  if (r != QDialog::Accepted) return false;
  // The seams answer OK without the button: the save is the button's.
  if (TestAnswersActive()) return form.Save();
  return true;
}
