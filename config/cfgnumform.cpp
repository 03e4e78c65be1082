/*
 * Lets the operator type or pick the name of a node configuration. The constructor builds the
 * controls once; FormShow then loads the list and the current name, and NodeText reads back what
 * the field holds. Names are Windows-1252 bytes outside the dialog and Qt strings inside it.
 */
#include "config/cfgnumform.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "config/helpedit.h"
#include "gui/cp1252.h"
#include "gui/setup/setupforms.h"

TCfgNumberForm::TCfgNumberForm(QWidget* parent) : QDialog(parent) {
  setObjectName("CfgNumberForm");
  setWindowTitle("Enter Node Number");
  SetHelpContext(this, kHelpContext);
  Label1 = new QLabel(
      "Separate node configurations are only needed on multi-node systems whose nodes work "
      "differently. Normally one STANDARD configuration serves every node.",
      this);
  Label1->setWordWrap(true);
  eCurrentNode = new QComboBox(this);
  eCurrentNode->setObjectName("eCurrentNode");
  // Must come before the lineEdit() calls below: Qt gives a combo box a line edit only once it is
  // editable and returns null until then.
  eCurrentNode->setEditable(true);
  eCurrentNode->setInsertPolicy(QComboBox::NoInsert);
  // The test seams fill a line edit by its name.
  eCurrentNode->lineEdit()->setObjectName("eCurrentNode");
  InstallCp1252Filter(eCurrentNode->lineEdit());
  SetHelpContext(eCurrentNode, kNodeHelpContext);
  const TDialogButtons buttons = MakeDialogButtons(this, true, "&Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  connect(HelpBtn, &QPushButton::clicked, this, &TCfgNumberForm::HelpBtnClick);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("Node:", this));
  row->addWidget(eCurrentNode, 1);
  auto* v = new QVBoxLayout(this);
  v->addWidget(Label1);
  v->addLayout(row);
  v->addLayout(buttons.Row);
  setFixedWidth(360);
}

void TCfgNumberForm::FormShow(const std::string& current, const std::vector<std::string>& names) {
  eCurrentNode->clear();
  for (const std::string& n : names) eCurrentNode->addItem(Cp1252ToQString(n));
  // Set after the list is filled, because Qt makes the first item added to an empty combo current
  // and shows its text.
  eCurrentNode->setEditText(Cp1252ToQString(current.empty() ? std::string("STANDARD") : current));
}

std::string TCfgNumberForm::NodeText() const { return QStringToCp1252(eCurrentNode->currentText()); }

void TCfgNumberForm::HelpBtnClick() { ConfigHelp(kHelpCommandContext, kHelpContext); }
