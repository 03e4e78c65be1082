// TEditFTNAddressForm and AskFtnAddress: an FTN address typed in its parts.
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/cp1252.h"
#include "gui/entrylib.h"
#include "gui/setup/setupforms.h"
#include "gui/testseams.h"

namespace {

constexpr const char* kDefaultTitle = "Enter FTN Address";

std::string Text(const QLineEdit* e) { return QStringToCp1252(e->text()); }

}  // namespace

TEditFTNAddressForm::TEditFTNAddressForm(QWidget* parent) : QDialog(parent) {
  setObjectName("EditFTNAddressForm");
  setWindowTitle(kDefaultTitle);
  auto* grid = new QGridLayout;
  // Builds one row and ties its text to FieldChange, so typing in any of the five fields renews
  // the preview. The label is handed out only for the point and the domain, because Setup has to
  // hide it along with the field.
  auto field = [this, grid](int row, const char* caption, const char* name, QLabel** labelOut = nullptr) {
    auto* label = new QLabel(caption, this);
    auto* edit = new QLineEdit(this);
    edit->setObjectName(name);
    label->setBuddy(edit);
    grid->addWidget(label, row, 0);
    grid->addWidget(edit, row, 1);
    connect(edit, &QLineEdit::textChanged, this, &TEditFTNAddressForm::FieldChange);
    if (labelOut) *labelOut = label;
    return edit;
  };
  eZone = field(0, "&Zone", "eZone");
  eNet = field(1, "&Net", "eNet");
  eNode = field(2, "N&ode", "eNode");
  ePoint = field(3, "&Point", "ePoint", &lPoint);
  eDomain = field(4, "&Domain", "eDomain", &lDomain);
  lPointOptional = new QLabel("Optional", this);
  lDomainOptional = new QLabel("Optional", this);
  grid->addWidget(lPointOptional, 3, 2);
  grid->addWidget(lDomainOptional, 4, 2);
  // The fields keep every character typed: a key that vanished would change the
  // address behind the operator's back. The window the answer goes to reads it
  // with the strict reader at its OK and names a bad part.
  InstallCp1252Filter(eDomain);

  cbWorld = new QCheckBox("Global Spec/World", this);
  // clicked reports only the operator's own click; a setChecked from code would not fill the
  // fields with asterisks.
  connect(cbWorld, &QCheckBox::clicked, this, &TEditFTNAddressForm::cbWorldClick);
  lPreview = new QLabel(this);
  lPreview->setObjectName("lPreview");
  lPreview->setFrameShape(QFrame::StyledPanel);
  lPreview->setMinimumWidth(220);
  QFont bold = lPreview->font();
  bold.setBold(true);
  lPreview->setFont(bold);

  const TDialogButtons buttons = MakeDialogButtons(this, true);
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;

  auto* v = new QVBoxLayout(this);
  v->addLayout(grid);
  v->addWidget(cbWorld);
  v->addWidget(new QLabel("Address:", this));
  v->addWidget(lPreview);
  v->addLayout(buttons.Row);
}

// To be called before the dialog is shown. It decides which rows exist for the operator and loads
// the current address, both whole into the preview and split into the fields.
void TEditFTNAddressForm::Setup(const std::string& title, const std::string& current, bool wildcards,
                                bool showPoint, bool showDomain) {
  setWindowTitle(Cp1252ToQString(title.empty() ? std::string(kDefaultTitle) : title));
  showPoint_ = showPoint;
  for (QWidget* w : {static_cast<QWidget*>(ePoint), static_cast<QWidget*>(lPoint), static_cast<QWidget*>(lPointOptional)})
    w->setVisible(showPoint);
  for (QWidget* w :
       {static_cast<QWidget*>(eDomain), static_cast<QWidget*>(lDomain), static_cast<QWidget*>(lDomainOptional)})
    w->setVisible(showDomain);
  cbWorld->setVisible(wildcards);
  lPreview->setText(Cp1252ToQString(current));
  const TFtnAddressParts p = SplitFtnAddress(current);
  // Without the blockers, filling eZone would already run FieldChange while the other fields are
  // still empty, and the preview would be rebuilt from half an address. As it is, the preview
  // keeps the current text exactly as given until the first edit.
  const QSignalBlocker b1(eZone), b2(eNet), b3(eNode), b4(ePoint), b5(eDomain);
  eZone->setText(Cp1252ToQString(p.Zone));
  eNet->setText(Cp1252ToQString(p.Net));
  eNode->setText(Cp1252ToQString(p.Node));
  ePoint->setText(Cp1252ToQString(p.Point));
  eDomain->setText(Cp1252ToQString(p.Domain));
  // Fits the window to the rows that are left after the hiding above.
  adjustSize();
}

// The answer of the dialog is the text of this label, not the fields themselves.
std::string TEditFTNAddressForm::Preview() const { return QStringToCp1252(lPreview->text()); }

// isHidden reports what Setup asked for, even while the dialog is not on the screen yet; isVisible
// would be false for all fields then. The old preview goes into FtnAddressPreview together with
// the parts, so it is input here as well as output.
void TEditFTNAddressForm::FieldChange() {
  // A hidden point or domain field plays no part.
  TFtnAddressParts p{Text(eZone), Text(eNet), Text(eNode), ePoint->isHidden() ? "" : Text(ePoint),
                     eDomain->isHidden() ? "" : Text(eDomain)};
  lPreview->setText(Cp1252ToQString(FtnAddressPreview(p, Preview())));
}

// Only ticking acts; unticking leaves the asterisks for the operator to change. Each setText that
// changes a field runs FieldChange, so the preview follows without a call here. The domain is left
// alone, and the point is filled only when it is shown.
void TEditFTNAddressForm::cbWorldClick() {
  if (!cbWorld->isChecked()) return;
  eZone->setText("*");
  eNet->setText("*");
  eNode->setText("*");
  if (showPoint_) ePoint->setText("*");
}

std::string AskFtnAddress(const std::string& title, const std::string& current, bool wildcards, bool showPoint,
                          bool showDomain, QWidget* owner) {
  TEditFTNAddressForm form(owner);
  form.Setup(title, current, wildcards, showPoint, showDomain);
  // Read back from the window after Setup, so that an empty title has already become the default
  // one.
  const std::string caption = QStringToCp1252(form.windowTitle());
  const int r = ExecModal(form, caption, [&form] { return form.Preview(); },
                          {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  // Cancel gives back the address passed in, so the caller cannot tell it from an OK without
  // changes.
  return r == QDialog::Accepted ? form.Preview() : current;
}
