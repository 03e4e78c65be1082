/*
 * Lets the user pick a conference from a modal list and hands back the chosen line as text.
 * PickConferenceLine runs the whole exchange: it builds the dialog, fills it from the host, shows
 * it and reads the selection. ConferenceOfListLine is the separate step that gets the number back
 * out of such a line.
 */
#include "tools/conflist.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/cp1252.h"
#include "gui/helpservice.h"
#include "gui/setup/setupforms.h"
#include "gui/testseams.h"
#include "tools/editoptmodel.h"
#include "tools/toolforms.h"

TConfListForm::TConfListForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Select Conference");
  setObjectName("ConfListForm");
  setProperty("HelpTopic", "Select_Conference");
  ListBox1 = new TlistBoxTabs(this);
  ListBox1->setObjectName("ListBox1");
  connect(ListBox1, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
  OKBtn = new QPushButton("OK", this);
  CancelBtn = new QPushButton("Cancel", this);
  OKBtn->setDefault(true);
  connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QVBoxLayout;
  buttons->addWidget(OKBtn);
  buttons->addWidget(CancelBtn);
  buttons->addStretch(1);
  auto* l = new QHBoxLayout(this);
  l->addWidget(ListBox1, 1);
  l->addLayout(buttons);
  InstallHelpKey(this, kToolsHelpFile);
  resize(360, 320);
}

void TConfListForm::FillList() {
  TWaitCursor wait;
  THostLists host;
  TSetupList list;
  FillConferenceList(host, "", false, -1, list);
  ShowSetupList(ListBox1, list);
  // With a row selected from the start, OK can return a line at once; an empty list has no current
  // item and SelectedText stays empty.
  if (ListBox1->count() > 0) ListBox1->setCurrentRow(0);
}

std::string TConfListForm::SelectedText() const {
  const QListWidgetItem* item = ListBox1->currentItem();
  return item ? QStringToCp1252(item->text()) : std::string();
}

int32_t ConferenceOfListLine(const std::string& line) {
  // For "(00012) General" the first word is "(00012)", which leaves "00012" to convert. The empty
  // checks keep front and back off an empty word.
  std::string word = line.substr(0, line.find_first_of(" \t"));
  if (!word.empty() && word.front() == '(') word.erase(0, 1);
  if (!word.empty() && word.back() == ')') word.pop_back();
  return NumberOrMinusOne(word);
}

bool PickConferenceLine(QWidget* parent, std::string& line) {
  TConfListForm f(parent);
  f.FillList();
  const int rc = ExecModal(f, "Select Conference", [&f] { return f.SelectedText(); },
                           {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  // The caller's line is changed only on success; OK with nothing selected counts as a cancel.
  if (rc != QDialog::Accepted || f.SelectedText().empty()) return false;
  line = f.SelectedText();
  return true;
}
