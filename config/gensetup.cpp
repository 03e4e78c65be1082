/*
 * Edits the general host settings on two tabs: path, drop time and caller detection on one, four
 * display files on the other. The widgets hold the state between loading and saving: FormCreate
 * fills them from a temporary model, and Model builds a new one from them. On OK, FormCloseQuery
 * has that model check and store itself in the configuration document, and on refusal leads the
 * user to the field at fault. The display files are handled by index from 0 to 3 throughout, so
 * their order must agree everywhere.
 */
#include "config/gensetup.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "config/core/configdoc.h"
#include "config/helpedit.h"
#include "config/setupreg.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/entrylib.h"
#include "gui/setup/setupforms.h"

namespace {

constexpr const char* kCaption = "General Setup";

// The filter goes with Text, which converts the field's content to Windows-1252 when it is read
// back.
QLineEdit* Edit(QWidget* parent, const char* name) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  InstallCp1252Filter(e);
  return e;
}

std::string Text(const QLineEdit* e) { return QStringToCp1252(e->text()); }

// Registers itself on construction. The callback lets the dialog runner use the form's own closing
// check, and the form exists only for this one run.
const TSetupDialogRegistration kRegistration("GeneralOptions1Click", [](TSetupContext& c) {
  TGenSetupForm form(c.Doc, c.Owner);
  return RunSetupDialog(form, kCaption, [&form] { return form.FormCloseQuery(); }) == QDialog::Accepted;
});

}  // namespace

// The document is held by reference and must outlive the form, which reads it in FormCreate and
// writes it in FormCloseQuery.
TGenSetupForm::TGenSetupForm(KZConfigDoc& doc, QWidget* parent) : QDialog(parent), doc_(doc) {
  setObjectName("GenSetupForm");
  setWindowTitle(kCaption);
  SetHelpContext(this, kHelpContext);
  PageControl1 = new QTabWidget(this);

  BrakkenOptions = new QWidget;
  SetHelpContext(BrakkenOptions, kOptionsHelp);
  eBrakkenPath = Edit(BrakkenOptions, "eBrakkenPath");
  eAutoDropTime = Edit(BrakkenOptions, "eAutoDropTime");
  eAutoDropTime->setMaximumWidth(80);
  new TKeyFilterEdit(eAutoDropTime, DigitKeyFilter);  // eAutoDropTimeKeyPress
  auto* og = new QGridLayout;
  og->addWidget(new QLabel("Brakken Path:", BrakkenOptions), 0, 0);
  og->addWidget(eBrakkenPath, 0, 1, 1, 2);
  og->addWidget(new QLabel("Auto Drop Time:", BrakkenOptions), 1, 0);
  og->addWidget(eAutoDropTime, 1, 1);
  og->addWidget(new QLabel("(seconds)", BrakkenOptions), 1, 2);
  auto* detect = new QGroupBox("Smart Caller Detection System", BrakkenOptions);
  cbNavigator = new QCheckBox("Detect Brakken Navigator", detect);
  cbAnsi = new QCheckBox("Detect ANSI Callers", detect);
  cbRip = new QCheckBox("Detect RIP Callers", detect);
  cbRip->setToolTip("NOTE: Brakken 5.0 Does Not Support RIP. See Help");
  cbIemsi = new QCheckBox("Support IEMSI", detect);
  // The hidden box carries the loaded setting through to Model, so OK passes it on unchanged
  // although the user cannot see it. It is left out of the layout below for the same reason.
  cbIemsi->setVisible(false);  // kept as read
  cbIemsi->setEnabled(false);
  auto* dv = new QVBoxLayout(detect);
  for (QCheckBox* c : {cbNavigator, cbAnsi, cbRip}) dv->addWidget(c);
  auto* ov = new QVBoxLayout(BrakkenOptions);
  ov->addLayout(og);
  ov->addWidget(detect);
  ov->addStretch(1);
  PageControl1->addTab(BrakkenOptions, "Brakken Options");

  Presentation = new QWidget;
  SetHelpContext(Presentation, kPresentationHelp);
  auto* pg = new QGridLayout(Presentation);
  // These names share their index with the captions, the model's DisplayFiles and the button
  // slots; reordering one list alone would attach a field to the wrong file.
  static const char* const names[4] = {"eConnectFile", "eWelcomeFile", "eMaintenanceFile", "eMailerOnlyFile"};
  // Each file takes two grid rows, the caption on i * 2 and the field with its button on i * 2 +
  // 1. The last one, i = 3, uses rows 6 and 7, which leaves row 8 to absorb spare height.
  for (int i = 0; i < 4; ++i) {
    eDisplay[i] = Edit(Presentation, names[i]);
    EditBtn[i] = new QPushButton("&Edit", Presentation);
    pg->addWidget(new QLabel(TGenSetupModel::kDisplayCaptions[i], Presentation), i * 2, 0, 1, 2);
    pg->addWidget(eDisplay[i], i * 2 + 1, 0);
    pg->addWidget(EditBtn[i], i * 2 + 1, 1);
  }
  pg->setRowStretch(8, 1);
  connect(EditBtn[0], &QPushButton::clicked, this, &TGenSetupForm::Button1Click);
  connect(EditBtn[1], &QPushButton::clicked, this, &TGenSetupForm::Button2Click);
  connect(EditBtn[2], &QPushButton::clicked, this, &TGenSetupForm::Button3Click);
  connect(EditBtn[3], &QPushButton::clicked, this, &TGenSetupForm::Button4Click);
  PageControl1->addTab(Presentation, "Presentation");

  const TDialogButtons buttons = MakeDialogButtons(this, false, "Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  connect(OKBtn, &QPushButton::clicked, this, &TGenSetupForm::OKBtnClick);
  connect(HelpBtn, &QPushButton::clicked, this, &TGenSetupForm::HelpBtnClick);
  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl1, 1);
  v->addLayout(buttons.Row);
  resize(470, 340);
  // Must follow the creation of all the fields, since it writes to each of them.
  FormCreate();
}

// The model is only a carrier here and is dropped once the widgets are filled. The host path is
// loaded with the help of the document's separately kept home.
void TGenSetupForm::FormCreate() {
  TGenSetupModel m;
  m.Load(doc_.Config(), doc_.HostHome());
  eBrakkenPath->setText(Cp1252ToQString(m.HostPath));
  eAutoDropTime->setText(Cp1252ToQString(m.AutoDropTime));
  cbNavigator->setChecked(m.DetectNavigator);
  cbAnsi->setChecked(m.DetectAnsi);
  cbRip->setChecked(m.DetectRip);
  cbIemsi->setChecked(m.Iemsi);
  for (int i = 0; i < 4; ++i) eDisplay[i]->setText(Cp1252ToQString(m.DisplayFiles[size_t(i)]));
}

// Builds the model from the widgets alone, so nothing the user typed is missed and no second copy
// can go stale.
TGenSetupModel TGenSetupForm::Model() const {
  TGenSetupModel m;
  m.HostPath = Text(eBrakkenPath);
  m.AutoDropTime = Text(eAutoDropTime);
  m.DetectNavigator = cbNavigator->isChecked();
  m.DetectAnsi = cbAnsi->isChecked();
  m.DetectRip = cbRip->isChecked();
  m.Iemsi = cbIemsi->isChecked();
  for (int i = 0; i < 4; ++i) m.DisplayFiles[size_t(i)] = Text(eDisplay[i]);
  return m;
}

// Checking and storing are one step in the model. The home directory travels through a local
// variable and reaches the document only on success; the field then shows that same value.
bool TGenSetupForm::FormCloseQuery() {
  std::string error, home = doc_.HostHome();
  const TGenSetupModel::TField bad = Model().Store(doc_.Config(), home, error);
  if (bad == TGenSetupModel::TField::None) {
    doc_.SetHostHome(home);
    eBrakkenPath->setText(Cp1252ToQString(home));
    return true;
  }
  ShowMessage(error);
  // Display errors are turned into an index by their distance from Display0, so those enumerators
  // must be consecutive: Display0 + 2 gives 2, the maintenance file.
  QLineEdit* focus = bad == TGenSetupModel::TField::HostPath       ? eBrakkenPath
                     : bad == TGenSetupModel::TField::AutoDropTime ? eAutoDropTime
                                                                    : eDisplay[int(bad) - int(TGenSetupModel::TField::Display0)];
  // The tab is switched first, because a field on a hidden page cannot take keyboard input.
  PageControl1->setCurrentWidget(focus == eBrakkenPath || focus == eAutoDropTime ? BrakkenOptions : Presentation);
  focus->setFocus();
  return false;
}

void TGenSetupForm::OKBtnClick() {
  if (FormCloseQuery()) accept();
}

void TGenSetupForm::HelpBtnClick() {
  ConfigHelp(kHelpCommandContext, PageControl1->currentWidget() == Presentation ? kPresentationHelp : kOptionsHelp);
}

// Opens the file named in the field at this moment, whether or not that name has been stored yet.
// An empty field does nothing.
void TGenSetupForm::EditDisplayFile(int i) {
  const std::string name = Text(eDisplay[i]);
  if (!name.empty()) EditTextFileDlg(name, this);
}

// The clicked signal does not tell which button was pressed, so each button has its own slot to
// supply the index.
void TGenSetupForm::Button1Click() { EditDisplayFile(0); }
void TGenSetupForm::Button2Click() { EditDisplayFile(1); }
void TGenSetupForm::Button3Click() { EditDisplayFile(2); }
void TGenSetupForm::Button4Click() { EditDisplayFile(3); }
