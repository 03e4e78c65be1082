/*
 * Builds the main window and turns menu choices into calls on the KZConfigDoc it owns. BuildMenus
 * creates the actions from the kMainMenu table and ties them to slots by handler name; the same
 * name finds the setup dialog in RunSetup and the action in items_. Slots that can change what the
 * panel shows call RefreshPanel afterwards, since the labels hold copies of the document's texts.
 * FormCreate must succeed before the window is used.
 */
#include "config/mainform.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QVBoxLayout>

#include "config/aboutform.h"
#include "config/cfgnumform.h"
#include "config/core/mainmenu.h"
#include "config/helpedit.h"
#include "config/setupreg.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/setup/setupforms.h"
#include "gui/testseams.h"

// ---- the document's questions ------------------------------------------------------

void TMainFormUi::Message(const std::string& text) { ShowMessage(text); }

void TMainFormUi::Error(const std::string& text) { ShowErrorBox(text); }

// True only for the Ignore button; any other answer counts as not ignored.
bool TMainFormUi::WarningIgnored(const std::string& text) {
  return AskMessageButtons(kWarningCaption, text, MB_ICONWARNING, {IDOK, IDIGNORE}) == IDIGNORE;
}

// The :: is needed: without it the name means this method, which would call itself without end.
bool TMainFormUi::AskYesNo(const std::string& text) { return ::AskYesNo(text); }

// Hands back the box's button code, not a bool, because the caller has three answers to tell
// apart.
int TMainFormUi::AskYesNoCancel(const std::string& text) {
  return AskMessageBox(kConfirmCaption, text, MB_YESNOCANCEL | MB_ICONQUESTION);
}

// ---- the window ------------------------------------------------------------------------

TKZConfigMainForm::TKZConfigMainForm(TConfigDocHost host, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                              Qt::MSWindowsFixedSizeDialogHint),
      doc_(std::make_unique<KZConfigDoc>(ui_, std::move(host))) {
  setObjectName("KZConfigMainForm");
  setWindowTitle(kCaption);
  SetHelpContext(this, kHelpContext);
  auto* central = new QWidget(this);
  Panel1 = new QFrame(central);
  Panel1->setObjectName("Panel1");
  Panel1->setFrameShape(QFrame::Panel);
  Panel1->setFrameShadow(QFrame::Sunken);
  // Makes one bold value label. Its text can be selected with the mouse, so the operator can copy
  // a path or an address.
  auto value = [this](const char* name) {
    auto* l = new QLabel(Panel1);
    l->setObjectName(name);
    l->setMinimumWidth(280);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont bold = l->font();
    bold.setBold(true);
    l->setFont(bold);
    return l;
  };
  lNode = value("lNode");
  lBrakkenPath = value("lBrakkenPath");
  lFidoAddress = value("lFidoAddress");
  lHostName = value("lHostName");
  lSysopName = value("lSysopName");
  auto* form = new QFormLayout(Panel1);
  form->setLabelAlignment(Qt::AlignRight);
  form->addRow("Node:", lNode);
  form->addRow("Brakken Path:", lBrakkenPath);
  form->addRow("Fido Address:", lFidoAddress);
  form->addRow("Host Name:", lHostName);
  form->addRow("Sysop Name:", lSysopName);
  auto* v = new QVBoxLayout(central);
  v->setContentsMargins(8, 8, 8, 8);
  v->addWidget(Panel1);
  setCentralWidget(central);
  BuildMenus();
}

// Members are destroyed in reverse order of declaration, so doc_ goes before the ui_ it was given.
// Keep ui_ declared first.
TKZConfigMainForm::~TKZConfigMainForm() = default;

void TKZConfigMainForm::BuildMenus() {
  // The keys must match the Handler texts of kMainMenu exactly. A table row whose name is missing
  // here still gets its action, but choosing it calls nothing.
  static const std::map<std::string, void (TKZConfigMainForm::*)()> handlers = {
      {"OpenConfiguration1Click", &TKZConfigMainForm::OpenConfiguration1Click},
      {"SaveConfiguration1Click", &TKZConfigMainForm::SaveConfiguration1Click},
      {"DeleteConfiguration1Click", &TKZConfigMainForm::DeleteConfiguration1Click},
      {"DisplaySetupWarningClick", &TKZConfigMainForm::DisplaySetupWarningClick},
      {"ResetDefaults1Click", &TKZConfigMainForm::ResetDefaults1Click},
      {"Exit1Click", &TKZConfigMainForm::Exit1Click},
      {"GeneralOptions1Click", &TKZConfigMainForm::GeneralOptions1Click},
      {"DirectoryPaths1Click", &TKZConfigMainForm::DirectoryPaths1Click},
      {"SecuritySetup1Click", &TKZConfigMainForm::SecuritySetup1Click},
      {"ModemSetup1Click", &TKZConfigMainForm::ModemSetup1Click},
      {"CostTable1Click", &TKZConfigMainForm::CostTable1Click},
      {"DialTranslation1Click", &TKZConfigMainForm::DialTranslation1Click},
      {"ArchiverSetup1Click", &TKZConfigMainForm::ArchiverSetup1Click},
      {"EventSetup1Click", &TKZConfigMainForm::EventSetup1Click},
      {"FileSemaphoreSetup1Click", &TKZConfigMainForm::FileSemaphoreSetup1Click},
      {"MailerSetup1Click", &TKZConfigMainForm::MailerSetup1Click},
      {"NetMailSetup1Click", &TKZConfigMainForm::NetMailSetup1Click},
      {"NodelistSetup1Click", &TKZConfigMainForm::NodelistSetup1Click},
      {"FileRequest1Click", &TKZConfigMainForm::FileRequest1Click},
      {"PollManager1Click", &TKZConfigMainForm::PollManager1Click},
      {"NodeManager1Click", &TKZConfigMainForm::NodeManager1Click},
      {"ExportImportSetup1Click", &TKZConfigMainForm::ExportImportSetup1Click},
      {"MailFileNeworks1Click", &TKZConfigMainForm::MailFileNeworks1Click},
      {"MailEchoManager1Click", &TKZConfigMainForm::MailEchoManager1Click},
      {"FileEchoManager1Click", &TKZConfigMainForm::FileEchoManager1Click},
      {"TicProcessor1Click", &TKZConfigMainForm::TicProcessor1Click},
      {"Help2Click", &TKZConfigMainForm::Help2Click},
      {"Tutorial1Click", &TKZConfigMainForm::Tutorial1Click},
      {"TechnicalSupport1Click", &TKZConfigMainForm::TechnicalSupport1Click},
      {"About1Click", &TKZConfigMainForm::About1Click},
  };
  // Menus by title. The first row with a title creates the menu and later rows join it, so the
  // order of the table sets the order on the menu bar.
  std::map<std::string, QMenu*> menus;
  for (size_t i = 0; i < kMainMenuCount; ++i) {
    const TMainMenuItem& m = kMainMenu[i];
    QAction* action = nullptr;
    if (*m.Caption == '\0') {
      // A menu title that is an item itself.
      action = menuBar()->addAction(m.Menu);
    } else {
      // A reference into the map: a new title starts as null, and the menu created below is stored
      // through it.
      QMenu*& menu = menus[m.Menu];
      if (!menu) menu = menuBar()->addMenu(m.Menu);
      if (std::string(m.Handler) == "Exit1Click" || std::string(m.Handler) == "About1Click") menu->addSeparator();
      action = menu->addAction(m.Caption);
    }
    action->setObjectName(m.Handler);
    // RunSetup needs no entry here, but Item and the check mark of the warnings switch find their
    // action by this name.
    items_[m.Handler] = action;
    const auto h = handlers.find(m.Handler);
    if (h != handlers.end()) connect(action, &QAction::triggered, this, h->second);
    // A setup item without a registered dialog stays disabled.
    if (m.Setup && !FindSetupDialog(m.Handler)) action->setEnabled(false);
  }
  // The table must contain this handler, because operator[] would give null for a missing name.
  // Being checkable, the action flips its mark before its slot runs.
  items_["DisplaySetupWarningClick"]->setCheckable(true);
}

// Uses find, so asking for an unknown name gives null and adds no entry to items_.
QAction* TKZConfigMainForm::Item(const std::string& handler) const {
  auto it = items_.find(handler);
  return it == items_.end() ? nullptr : it->second;
}

// Start comes first, as the check mark and the panel show what it has set up. setChecked does not
// emit triggered, so taking over the switch does not run DisplaySetupWarningClick.
bool TKZConfigMainForm::FormCreate() {
  if (!doc_->Start()) return false;
  items_["DisplaySetupWarningClick"]->setChecked(doc_->ShowWarnings());
  RefreshPanel();
  return true;
}

void TKZConfigMainForm::RefreshPanel() {
  const KZConfigDoc::TPanel p = doc_->Panel();
  lNode->setText(Cp1252ToQString(p.Node));
  lBrakkenPath->setText(Cp1252ToQString(p.HostPath));
  lFidoAddress->setText(Cp1252ToQString(p.FidoAddress));
  lHostName->setText(Cp1252ToQString(p.HostName));
  lSysopName->setText(Cp1252ToQString(p.SysopName));
}

// Sizes and places the window at its first showing only. A second pass would add another 50 pixels
// to the fixed width, 450 becoming 500, and would move a window the operator had placed elsewhere.
void TKZConfigMainForm::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  if (widened_) return;
  widened_ = true;
  // Fixed single border, 50 pixels wider than its contents ask, centred.
  adjustSize();
  setFixedSize(width() + 50, height());
  // rect().center() is the offset from the window's corner to its middle. With a screen centre of
  // (960, 520) and a window of 450 by 200 the offset is (224, 99), so the corner goes to (736,
  // 421).
  if (const QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
}

// ending_ is tested first, so after EndSession the document is not asked and the window closes
// without a question. Otherwise a refused CloseQuery keeps it open.
void TKZConfigMainForm::closeEvent(QCloseEvent* e) {
  if (ending_ || doc_->CloseQuery()) {
    e->accept();
    SaveTestShot(this, "kzconfig closed");
  } else {
    e->ignore();
  }
}

// The flag must be set before the caller closes the window. It is never cleared: after this call
// the form can only be shut down.
std::string TKZConfigMainForm::EndSession() {
  ending_ = true;
  return doc_->EndSession();
}

// Needs both a registered dialog and a menu table row under this name, and does nothing if either
// is missing.
void TKZConfigMainForm::RunSetup(const char* handler) {
  const TSetupDialog* dialog = FindSetupDialog(handler);
  const TMainMenuItem* item = MainMenuItem(handler);
  if (!dialog || !item) return;
  TSetupContext context{this, *doc_};
  // The dialog runs as the left operand, so MarkChanged is reached only when it returned true and
  // the row asks for it. A cancelled dialog leaves the changed state alone.
  if ((*dialog)(context) && item->MarksChanged) doc_->MarkChanged();
  RefreshPanel();
}

// ---- the menu ------------------------------------------------------------------------------

void TKZConfigMainForm::OpenConfiguration1Click() {
  // BeforeOpen runs ahead of the number dialog, and FormShow fills that dialog before it is
  // executed.
  doc_->BeforeOpen();
  TCfgNumberForm form(this);
  form.FormShow(doc_->NodeText(), KZConfigDoc::ConfigurationNames());
  const int r = ExecModal(form, "Enter Node Number", [&form] { return form.NodeText(); },
                          {{"OK", QDialog::Accepted}, {"Cancel", QDialog::Rejected}}, 0);
  // After Cancel the document is not told to open anything. The panel is refreshed in either case
  // and shows the configuration the document holds now.
  if (r == QDialog::Accepted) doc_->OpenNode(form.NodeText());
  RefreshPanel();
}

void TKZConfigMainForm::SaveConfiguration1Click() { doc_->Save(true); }

void TKZConfigMainForm::DeleteConfiguration1Click() {
  doc_->Delete();
  RefreshPanel();
}

// The action has already flipped when this runs, so isChecked is the operator's new choice and is
// passed on as it is.
void TKZConfigMainForm::DisplaySetupWarningClick() {
  doc_->SetShowWarnings(items_["DisplaySetupWarningClick"]->isChecked());
}

void TKZConfigMainForm::ResetDefaults1Click() {
  doc_->ResetDefaults();
  RefreshPanel();
}

// Goes through closeEvent, so leaving by the menu asks the same questions as the window's close
// button.
void TKZConfigMainForm::Exit1Click() { close(); }

// This slot and those below pass the name of their menu row. A wrong name would make RunSetup
// return silently, so rename a handler here, in BuildMenus, in the menu table and in the
// registration together.
void TKZConfigMainForm::GeneralOptions1Click() { RunSetup("GeneralOptions1Click"); }
void TKZConfigMainForm::DirectoryPaths1Click() { RunSetup("DirectoryPaths1Click"); }
void TKZConfigMainForm::SecuritySetup1Click() { RunSetup("SecuritySetup1Click"); }
void TKZConfigMainForm::ModemSetup1Click() { RunSetup("ModemSetup1Click"); }
// Has no entry in the handler map of BuildMenus; it borrows the modem item's name and so opens the
// same dialog with the same marking.
void TKZConfigMainForm::ModemSetupBtnClick() { RunSetup("ModemSetup1Click"); }
void TKZConfigMainForm::CostTable1Click() { RunSetup("CostTable1Click"); }
void TKZConfigMainForm::DialTranslation1Click() { RunSetup("DialTranslation1Click"); }
void TKZConfigMainForm::ArchiverSetup1Click() { RunSetup("ArchiverSetup1Click"); }
void TKZConfigMainForm::EventSetup1Click() { RunSetup("EventSetup1Click"); }
void TKZConfigMainForm::FileSemaphoreSetup1Click() { RunSetup("FileSemaphoreSetup1Click"); }
void TKZConfigMainForm::MailerSetup1Click() { RunSetup("MailerSetup1Click"); }
void TKZConfigMainForm::NetMailSetup1Click() { RunSetup("NetMailSetup1Click"); }
void TKZConfigMainForm::NodelistSetup1Click() { RunSetup("NodelistSetup1Click"); }
void TKZConfigMainForm::FileRequest1Click() { RunSetup("FileRequest1Click"); }
void TKZConfigMainForm::PollManager1Click() { RunSetup("PollManager1Click"); }
void TKZConfigMainForm::NodeManager1Click() { RunSetup("NodeManager1Click"); }
void TKZConfigMainForm::ExportImportSetup1Click() { RunSetup("ExportImportSetup1Click"); }
void TKZConfigMainForm::MailFileNeworks1Click() { RunSetup("MailFileNeworks1Click"); }
void TKZConfigMainForm::MailEchoManager1Click() { RunSetup("MailEchoManager1Click"); }
void TKZConfigMainForm::FileEchoManager1Click() { RunSetup("FileEchoManager1Click"); }
void TKZConfigMainForm::TicProcessor1Click() { RunSetup("TicProcessor1Click"); }

// ConfigHelp ignores the context for the contents command, so the 0 only fills the parameter.
void TKZConfigMainForm::Help2Click() { ConfigHelp(kHelpCommandContents, 0); }
void TKZConfigMainForm::Tutorial1Click() { ConfigHelp(kHelpCommandContext, 60200); }
void TKZConfigMainForm::TechnicalSupport1Click() { ConfigHelp(kHelpCommandContext, 60300); }

// Touches neither the document nor the panel, so the dialog's result is dropped.
void TKZConfigMainForm::About1Click() {
  TAboutForm form(this);
  ExecModal(form, "About KZCONFIG", "", {{"OK", QDialog::Accepted}}, 0);
}
