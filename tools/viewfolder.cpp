/*
 * Shows a folder's text in an editable box above an OK button. SetText decodes the stored code
 * page and line ends for the box, and Text reverses both. Text returns the box's present contents
 * however the dialog ended, so the caller has to look at the dialog's result before saving.
 */
#include "tools/viewfolder.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/cp1252.h"
#include "gui/helpservice.h"
#include "tools/toolforms.h"

TViewFolderForm::TViewFolderForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle("View Folder");
  setObjectName("ViewFolderForm");
  setProperty("HelpTopic", "View_Folder");
  RichEdit1 = new QPlainTextEdit(this);
  RichEdit1->setObjectName("RichEdit1");
  // Folders hold saved messages, whose columns line up in a fixed-pitch font.
  RichEdit1->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  RichEdit1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Panel1 = new QWidget(this);
  Panel1->setFixedHeight(36);
  OKBtn = new QPushButton("OK", Panel1);
  connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
  // OK stays 4 pixels from the panel's right edge at every size.
  auto* pl = new QHBoxLayout(Panel1);
  pl->setContentsMargins(4, 0, 4, 0);
  pl->addStretch(1);
  pl->addWidget(OKBtn);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  // The stretch of 1 gives the box all extra height; the panel keeps its 36 pixels.
  l->addWidget(RichEdit1, 1);
  l->addWidget(Panel1);
  InstallHelpKey(this, kToolsHelpFile);
  resize(640, 480);
}

void TViewFolderForm::SetText(const std::string& text) {
  // Stored line ends are CR LF; the box shows lines.
  std::string t;
  t.reserve(text.size());
  // A CR is dropped only directly before an LF; a lone CR is passed on.
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) t += text[i];
  RichEdit1->setPlainText(Cp1252ToQString(t));
}

std::string TViewFolderForm::Text() const {
  const std::string t = QStringToCp1252(RichEdit1->toPlainText());
  std::string out;
  // Leaves room for one added CR per 32 characters; shorter lines merely make the string grow
  // again.
  out.reserve(t.size() + t.size() / 32);
  for (char c : t) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void TViewFolderForm::FormResize() { Panel1->layout()->activate(); }

void TViewFolderForm::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  FormResize();
}
