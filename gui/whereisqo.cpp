/*
 * Finds the host's main directory and keeps the stored copy up to date. GetHostHomeDir reads the
 * stored path, runs the form when told to or when nothing is stored, and hands an accepted answer
 * to WriteHostHomeDir. The form only lays out its field and button; the caller fills Edit1 before
 * the dialog runs and reads it back afterwards.
 */
#include "gui/whereisqo.h"

#include <cstdio>

#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/hosthome.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/testseams.h"

namespace {
constexpr const char* kCaption = "Brakken \"Tarnhaven\" Main Directory";
constexpr const char* kLabel = "Enter Directory location of Brakken TARNHAVEN (i.e., C:\\QO5)";
}  // namespace

TTarnhavenLocationForm::TTarnhavenLocationForm(QWidget* Parent) : QDialog(Parent) {
  setWindowTitle(kCaption);
  auto* panel = new QFrame(this);
  panel->setFrameShape(QFrame::StyledPanel);
  QFont bold = panel->font();
  bold.setBold(true);
  panel->setFont(bold);
  auto* label = new QLabel(kLabel, panel);
  Edit1 = new QLineEdit(panel);
  auto* pl = new QVBoxLayout(panel);
  pl->addWidget(label);
  pl->addWidget(Edit1);
  OKBtn = new QPushButton("&OK", this);
  OKBtn->setDefault(true);
  connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
  auto* l = new QVBoxLayout(this);
  l->addWidget(panel);
  l->addWidget(OKBtn, 0, Qt::AlignHCenter);
  setFixedSize(sizeHint().expandedTo(QSize(420, 0)));
}

std::string GetHostHomeDir(bool Ask, std::string& Path, const std::string& Suggested) {
  if (!ReadHostHomeDir("", Path))
    std::fprintf(stderr, "GetHostHomeDir: the registry could not be read; asking for the directory\n");
  if (Ask || Path.empty()) {
    TTarnhavenLocationForm form;
    form.Edit1->setText(Cp1252ToQString(Path.empty() ? Suggested : Path));
    // The form has no Cancel button: Rejected comes from Esc or closing the window, and Path then
    // stays as read.
    int r = ExecModal(form, kCaption, kLabel, {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
    if (r == QDialog::Accepted) {
      Path = QStringToCp1252(form.Edit1->text());
      if (!WriteHostHomeDir(Path)) ShowErrorBox("The host's main directory could not be stored in the registry.");
    }
  }
  // Added after storing, so "C:\QO5" is stored as typed but returned as "C:\QO5/".
  if (!Path.empty() && Path.back() != '/' && Path.back() != '\\') Path += '/';
  return Path;
}
