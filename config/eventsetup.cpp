/*
 * Puts the event schedule on screen in two dialogs: a grid of events with edit, delete and clone,
 * and a four-page editor for one event. The widgets hold the input and a model makes the
 * decisions: a click handler copies the controls into the model, tells it what was clicked and
 * shows the model again. The grid form loads its model while it is built, gives the editor a
 * record to copy, and commits the edited record only after the editor was accepted. The grid's own
 * OK then saves the schedule, and the window stays open when that fails.
 */
#include "config/eventsetup.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "common/fiolib.h"
#include "common/strlib.h"
#include "config/core/configdoc.h"
#include "config/helpedit.h"
#include "config/setupreg.h"
#include "config/core/setupfields.h"
#include "config/setupwidgets.h"
#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/entrylib.h"
#include "gui/setup/setupforms.h"
#include "gui/setup/setuplists.h"

namespace {

constexpr const char* kCaption = "Event Manager";
// The editor's masks in Qt's letters ("9" a digit that must be there, "0" one
// that may be): a time of "hh:mm" whose first digit may be blank, and "mm/dd".
constexpr const char* kTimeMask = "09:99;_";
// The part after the semicolon makes '_' the character shown for a blank position. MaskedText
// looks for exactly that character, so masks and function must change together.
constexpr const char* kDateMask = "00/00;_";

// The constructor of this static object runs at program start and ties the lambda to the name. The
// form lives on the lambda's stack, so it must outlast RunSetupDialog, which calls back into it
// through the captured reference. The result is true only when the dialog was accepted.
const TSetupDialogRegistration kRegistration("EventSetup1Click", [](TSetupContext& c) {
  TEventSetupForm form(c.Doc, c.Owner);
  return RunSetupDialog(form, kCaption, [&form] { return form.FormCloseQuery(); }) == QDialog::Accepted;
});

// Black leaves the switch and shares the final return with values outside the enumeration. There
// is no default label, so a compiler can warn when a new colour is added without a case.
QColor ColourOf(TEventColour c) {
  switch (c) {
    case TEventColour::Navy: return QColor(0x00, 0x00, 0x80);
    case TEventColour::Green: return QColor(0x00, 0x80, 0x00);
    case TEventColour::Red: return QColor(0xFF, 0x00, 0x00);
    case TEventColour::Silver: return QColor(0xC0, 0xC0, 0xC0);
    case TEventColour::Yellow: return QColor(0xFF, 0xFF, 0x00);
    case TEventColour::Black: break;
  }
  return QColor(0, 0, 0);
}

// A masked field's text with its blanks as blanks.
std::string MaskedText(const QLineEdit* e) {
  // displayText keeps the mask's blanks, while text() drops them and lets the digits close up. A
  // time shown as "_9:30" must come out as " 9:30", five characters with the colon in its place,
  // and not as "9:30".
  std::string s = QStringToCp1252(e->displayText());
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

// Without auto exclusion Qt merely toggles the clicked button: a click on a set one clears it, and
// its neighbours stay as they were. For a moment a group can therefore have two buttons set or
// none, until the click handler has had the model settle it and has shown the controls again.
QRadioButton* Radio(const QString& caption, QWidget* parent, const char* name) {
  auto* r = new QRadioButton(caption, parent);
  r->setObjectName(name);
  r->setAutoExclusive(false);  // the model keeps each pair and group
  return r;
}

QCheckBox* Check(const QString& caption, QWidget* parent, const char* name) {
  auto* c = new QCheckBox(caption, parent);
  c->setObjectName(name);
  return c;
}

std::vector<std::string> Texts(const TSetupList& list) { return ListTexts(list); }

}  // namespace

// ---- TEventEditForm ------------------------------------------------------------------

TEventEditForm::TEventEditForm(const TEventRec& rec, QWidget* parent) : QDialog(parent), rec_(rec) {
  // rec_ is the form's own copy, so the caller's record stays as it was and the result must be
  // fetched with Record(). The controls are all built first, then the model is loaded, and only
  // then are values shown.
  setObjectName("EventEditForm");
  SetHelpContext(this, kHelpContext);
  PageControl1 = new QTabWidget(this);
  PageControl1->setUsesScrollButtons(false);  // every page's tab in sight
  static const char* const pageNames[4] = {"TypePage", "FlagsPage", "WhenPage", "LimitsPage"};
  for (size_t p = 0; p < 4; ++p) {
    // The pages have no parent yet; addTab further down hands them to the tab widget, which then
    // owns them. Their index is the model's page number, which FormCloseQuery relies on to open
    // the page of a refused field.
    Pages[p] = new QWidget;
    Pages[p]->setObjectName(pageNames[p]);
    SetHelpContext(Pages[p], EventEditModel::kPageHelp[p]);
  }

  // ---- "Type"
  QWidget* type = Pages[EventEditModel::pgType];
  cbActive = Check("&Active Event", type, "cbActive");
  eDescrib = SetupEdit(type, "eDescrib", 25);
  connect(eDescrib, &QLineEdit::editingFinished, this, &TEventEditForm::eDescribExit);
  eTask = SetupEdit(type, "eTask", 6);
  eTask->setMaximumWidth(80);
  // The list stays empty here, because its entries come from the model, which is loaded after all
  // the controls exist.
  eALias = new QComboBox(type);
  eALias->setObjectName("eALias");
  gbEventType = new QGroupBox("Event Type", type);
  rbMailer = Radio("&Mailer", gbEventType, "rbMailer");
  rbExternal = Radio("E&xecute External Process", gbEventType, "rbExternal");
  // The radio buttons are connected through clicked and not toggled. clicked is not emitted by
  // setChecked, so ShowControls can set the buttons without running these handlers again.
  connect(rbMailer, &QRadioButton::clicked, this, &TEventEditForm::rbMailerClick);
  connect(rbExternal, &QRadioButton::clicked, this, &TEventEditForm::rbExternalClick);
  auto* tv = new QHBoxLayout(gbEventType);
  tv->addWidget(rbMailer);
  tv->addWidget(rbExternal);
  tv->addStretch(1);
  gbProcess = new QGroupBox("Execute External Process Options", type);
  eBatchFile = SetupEdit(gbProcess, "eBatchFile", 80);
  // Upper-cases the command while it is typed. textEdited is not emitted by setText, so the
  // handler does not call itself. setText also moves the cursor to the end, so the position is
  // saved and put back; otherwise a letter typed at the front of a command would send the next one
  // to its end.
  connect(eBatchFile, &QLineEdit::textEdited, this, [this](const QString& t) {
    const int at = eBatchFile->cursorPosition();
    eBatchFile->setText(Cp1252ToQString(StrUpCase(QStringToCp1252(t))));
    eBatchFile->setCursorPosition(at);
  });
  cbMinimize = Check("Mi&nimize Execute Window", gbProcess, "cbMinimize");
  rbFreePort = Radio("&Release Communication Port Before Execution", gbProcess, "rbFreePort");
  rbMakeBusy = Radio("Make Modem &Busy Before Execution", gbProcess, "rbMakeBusy");
  cbWait = Check("&Wait for completion of Process Execution", gbProcess, "cbWait");
  // RadioClick handles single clicks and the event filter double clicks, for which QRadioButton
  // has no signal of its own.
  for (QRadioButton* r : {rbFreePort, rbMakeBusy}) {
    connect(r, &QRadioButton::clicked, this, &TEventEditForm::RadioClick);
    r->installEventFilter(this);
  }
  auto* pf = new QFormLayout(gbProcess);
  pf->addRow(BuddyLabel("Execute &Command:", eBatchFile), eBatchFile);
  for (QWidget* w : std::initializer_list<QWidget*>{cbMinimize, rbFreePort, rbMakeBusy, cbWait}) pf->addRow(w);
  auto* tf = new QFormLayout;
  tf->addRow(cbActive);
  tf->addRow(BuddyLabel("Event &Description", eDescrib), eDescrib);
  tf->addRow(BuddyLabel("&Task/Node Number", eTask), eTask);
  tf->addRow(BuddyLabel("A&lias Address to use", eALias), eALias);
  auto* typeLayout = new QVBoxLayout(type);
  typeLayout->addLayout(tf);
  typeLayout->addWidget(gbEventType);
  typeLayout->addWidget(gbProcess);
  typeLayout->addStretch(1);

  // ---- "Flags"
  QWidget* flags = Pages[EventEditModel::pgFlags];
  auto* fg = new QGridLayout(flags);
  int shown = 0;
  // Box i stands for FlagChecks[i], so a hidden flag still gets its widget and keeps its index.
  // kFlagBoxes must have as many entries as cbFlag: a longer table would write past the array, and
  // a shorter one would leave null pointers for ShowControls to use.
  for (size_t i = 0; i < EventEditModel::kFlagBoxes.size(); ++i) {
    const auto& f = EventEditModel::kFlagBoxes[i];
    cbFlag[i] = Check(f.Caption, flags, f.Name);
    if (f.Hidden) {
      cbFlag[i]->hide();
      continue;
    }
    // The position comes from the number of visible boxes, not from i, so hidden flags leave no
    // gap. Each column takes ten rows: the twelfth visible box has shown = 11 and lands in row 1
    // of column 1.
    fg->addWidget(cbFlag[i], shown % 10, shown / 10);
    ++shown;
  }
  cbShutDown = Check("SHUTDOWN ALL NODES", flags, "cbShutDown");
  fg->addWidget(cbShutDown, shown % 10, shown / 10);
  ++shown;
  eTrimDays = SetupEdit(flags, "eTrimDays", 3);
  eTrimDays->setMaximumWidth(60);
  new TKeyFilterEdit(eTrimDays, DigitKeyFilter);
  auto* keep = new QHBoxLayout;
  keep->addWidget(BuddyLabel("&Keep Days", eTrimDays));
  keep->addWidget(eTrimDays);
  keep->addStretch(1);
  fg->addLayout(keep, shown % 10, shown / 10);
  rbCmOnly = Radio("Poll 24 hr CM (CrashMail) Systems Only", flags, "rbCmOnly");
  rbNonCmOnly = Radio("Poll NON-CM (CrashMail) Systems Only", flags, "rbNonCmOnly");
  for (QRadioButton* r : {rbCmOnly, rbNonCmOnly}) {
    connect(r, &QRadioButton::clicked, this, &TEventEditForm::RadioClick);
    r->installEventFilter(this);
  }
  // Rows 10 and 11 lie just below the ten rows used above, and the buttons span two columns. Two
  // columns have 20 cells, and the shutdown box and the days field take two of them, so 18 visible
  // flags fit before a third column opens.
  fg->addWidget(rbCmOnly, 10, 0, 1, 2);
  fg->addWidget(rbNonCmOnly, 11, 0, 1, 2);
  fg->setRowStretch(12, 1);

  // ---- "When"
  QWidget* when = Pages[EventEditModel::pgWhen];
  auto timeEdit = [when](const char* name, const char* mask) {
    // No length is passed here, since the mask itself fixes how many characters the field takes.
    QLineEdit* e = SetupEdit(when, name);
    e->setInputMask(mask);
    e->setMaximumWidth(70);
    return e;
  };
  eStartTime = timeEdit("eStartTime", kTimeMask);
  eStopTime = timeEdit("eStopTime", kTimeMask);
  eStartDate = timeEdit("eStartDate", kDateMask);
  eStopDate = timeEdit("eStopDate", kDateMask);
  auto* times = new QGridLayout;
  times->addWidget(BuddyLabel("&Start Time", eStartTime), 0, 0);
  times->addWidget(eStartTime, 0, 1);
  times->addWidget(BuddyLabel("Sto&p Time", eStopTime), 0, 2);
  times->addWidget(eStopTime, 0, 3);
  times->addWidget(BuddyLabel("Start &Date", eStartDate), 1, 0);
  times->addWidget(eStartDate, 1, 1);
  times->addWidget(BuddyLabel("Stop D&ate", eStopDate), 1, 2);
  times->addWidget(eStopDate, 1, 3);
  times->setColumnStretch(4, 1);
  auto* repeat = new QGroupBox("Repeat", when);
  rbDaily = Radio("Dail&y", repeat, "rbDaily");
  rbHourly = Radio("&Hourly", repeat, "rbHourly");
  rbMonthly = Radio("Mo&nthly", repeat, "rbMonthly");
  // The three buttons share one slot, which tells them apart by the sender.
  for (QRadioButton* r : {rbDaily, rbHourly, rbMonthly})
    connect(r, &QRadioButton::clicked, this, &TEventEditForm::RepeatClick);
  eHourInc = SetupEdit(repeat, "eHourInc", 2);
  eHourInc->setMaximumWidth(40);
  new TKeyFilterEdit(eHourInc, DigitKeyFilter);
  auto* rv = new QHBoxLayout(repeat);
  for (QWidget* w : std::initializer_list<QWidget*>{rbDaily, rbHourly, rbMonthly}) rv->addWidget(w);
  rv->addSpacing(20);
  rv->addWidget(BuddyLabel("Run &Every", eHourInc));
  rv->addWidget(eHourInc);
  rv->addWidget(new QLabel("hour(s)", repeat));
  rv->addStretch(1);
  auto* days = new QGroupBox("Days", when);
  auto* dv = new QHBoxLayout(days);
  static const char* const dayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                          "Saturday"};
  // Index 0 is Sunday, and ShowControls and ReadControls pair cbDay[d] with Days[d], so this order
  // is part of the model's contract. "Wednesday" gives the caption "Wed", the tool tip "Wednesday"
  // and the object name "cbWednesday".
  for (size_t d = 0; d < 7; ++d) {
    cbDay[d] = Check(QString(dayNames[d]).left(3), days, (std::string("cb") + dayNames[d]).c_str());
    cbDay[d]->setToolTip(dayNames[d]);
    dv->addWidget(cbDay[d]);
  }
  cbOnce = Check("Run Event &Once Only.", when, "cbOnce");
  cbSlide = Check("S&lide Event", when, "cbSlide");
  auto* last = new QGroupBox("Last Run", when);
  eLastRunDate = SetupEdit(last, "eLastRunDate", 10);
  eLastRunTime = SetupEdit(last, "eLastRunTime", 5);
  for (QLineEdit* e : {eLastRunDate, eLastRunTime}) e->setMaximumWidth(100);
  bClearLastRun = new QPushButton("&Clear Last Run", last);
  connect(bClearLastRun, &QPushButton::clicked, this, &TEventEditForm::bClearLastRunClick);
  auto* lg = new QGridLayout(last);
  lg->addWidget(BuddyLabel("Last Run Date", eLastRunDate), 0, 0);
  lg->addWidget(eLastRunDate, 0, 1);
  lg->addWidget(BuddyLabel("Last Run Time", eLastRunTime), 0, 2);
  lg->addWidget(eLastRunTime, 0, 3);
  lg->addWidget(bClearLastRun, 0, 4);
  lg->setColumnStretch(5, 1);
  auto* wv = new QVBoxLayout(when);
  wv->addLayout(times);
  wv->addWidget(repeat);
  wv->addWidget(days);
  wv->addWidget(cbOnce);
  wv->addWidget(cbSlide);
  wv->addWidget(last);
  wv->addStretch(1);

  // ---- "Limits"
  QWidget* limits = Pages[EventEditModel::pgLimits];
  auto number = [limits](const char* name, int digits) {
    QLineEdit* e = SetupEdit(limits, name, digits);
    e->setMaximumWidth(80);
    return e;
  };
  eMinCost = number("eMinCost", 6);
  eMaxCost = number("eMaxCost", 6);
  eMinBaud = new QComboBox(limits);
  eMinBaud->setObjectName("eMinBaud");
  eBusyRedials = number("eBusyRedials", 4);
  eTimeoutRedials = number("eTimeoutRedials", 4);
  eBadConnRedials = number("eBadConnRedials", 4);
  eUnreliable = number("eUnreliable", 4);
  // The cost fields are left out of this list: the maximum cost takes -1 for no limit, and that
  // needs a minus sign.
  for (QLineEdit* e : {eBusyRedials, eTimeoutRedials, eBadConnRedials, eUnreliable})
    new TKeyFilterEdit(e, DigitKeyFilter);
  auto* maxRow = new QHBoxLayout;
  maxRow->addWidget(eMaxCost);
  maxRow->addWidget(new QLabel("(-1, no maximum limit)", limits));
  maxRow->addStretch(1);
  auto* lf = new QFormLayout(limits);
  lf->addRow(BuddyLabel("Minimum Crash &Cost (cents)", eMinCost), eMinCost);
  lf->addRow(BuddyLabel("Ma&ximum Crash Cost (cents)", eMaxCost), maxRow);
  lf->addRow(BuddyLabel("Minimum Connect &Rate", eMinBaud), eMinBaud);
  lf->addRow(BuddyLabel("Maximum &Busy Redials", eBusyRedials), eBusyRedials);
  lf->addRow(BuddyLabel("Maximum &Timeout Redials", eTimeoutRedials), eTimeoutRedials);
  lf->addRow(BuddyLabel("Maximum Bad C&onnect Redials", eBadConnRedials), eBadConnRedials);
  lf->addRow(BuddyLabel("Total Timeouts/Bad Connects Before Making The Poll &Unreliable:", eUnreliable), eUnreliable);

  // The tabs are added in the order of the model's page numbers, and each caption is taken by the
  // same index.
  for (size_t p = 0; p < 4; ++p) PageControl1->addTab(Pages[p], EventEditModel::kPageCaptions[p]);
  const TDialogButtons buttons = MakeDialogButtons(this, false, "Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  connect(OKBtn, &QPushButton::clicked, this, &TEventEditForm::OKBtnClick);
  connect(HelpBtn, &QPushButton::clicked, this, &TEventEditForm::HelpBtnClick);
  auto* v = new QVBoxLayout(this);
  v->addWidget(PageControl1, 1);
  v->addLayout(buttons.Row);

  // The combo boxes are filled from the model's own lists and not from akas and rates, because
  // AliasIndex and RateIndex count in the model's lists. This has to happen before ShowControls,
  // as setCurrentIndex can select nothing in an empty box.
  TSetupList akas, rates;
  FillAkaList(SystemDir(), EventEditModel::kPrimaryAlias, akas);
  FillBaudList(SystemDir(), rates);
  model_.Load(rec_, Texts(akas), Texts(rates));
  for (const std::string& t : model_.AliasEntries) eALias->addItem(Cp1252ToQString(t));
  for (const std::string& t : model_.RateEntries) eMinBaud->addItem(Cp1252ToQString(t));
  ShowControls();
  setWindowTitle(Cp1252ToQString(model_.Caption()));
  resize(640, 470);
}

// This is a plain method that Qt does not call by itself. Whoever builds the form calls it once
// before running the dialog, as EditButtonClick does.
void TEventEditForm::FormShow() {
  if (model_.DateError()) ShowMessage(EventEditModel::kDateError);
}

// Sets every control from the model, overwriting what was typed since the last ReadControls. A
// handler that changes the model must therefore read the controls first. The enabled states are
// refreshed last, as they depend on the same model values.
void TEventEditForm::ShowControls() {
  const EventEditModel& m = model_;
  cbActive->setChecked(m.Active);
  SetEditText(eDescrib, m.Description);
  SetEditText(eTask, m.Task);
  eALias->setCurrentIndex(m.AliasIndex);
  // With kcNone both buttons are cleared, which is possible only because they do not exclude each
  // other.
  rbMailer->setChecked(m.Kind == EventEditModel::kcMailer);
  rbExternal->setChecked(m.Kind == EventEditModel::kcExternal);
  SetEditText(eBatchFile, m.Command);
  cbMinimize->setChecked(m.Minimize);
  rbFreePort->setChecked(m.FreePort);
  rbMakeBusy->setChecked(m.MakeBusy);
  cbWait->setChecked(m.Wait);
  for (size_t i = 0; i < cbFlag.size(); ++i) cbFlag[i]->setChecked(m.FlagChecks[i]);
  cbShutDown->setChecked(m.ShutDown);
  SetEditText(eTrimDays, m.KeepDays);
  rbCmOnly->setChecked(m.CmOnly);
  rbNonCmOnly->setChecked(m.NonCmOnly);
  SetEditText(eStartTime, m.StartTime);
  SetEditText(eStopTime, m.StopTime);
  SetEditText(eStartDate, m.StartDate);
  SetEditText(eStopDate, m.StopDate);
  rbDaily->setChecked(m.Repeat == EventEditModel::rcDaily);
  rbHourly->setChecked(m.Repeat == EventEditModel::rcHourly);
  rbMonthly->setChecked(m.Repeat == EventEditModel::rcMonthly);
  for (size_t d = 0; d < 7; ++d) cbDay[d]->setChecked(m.Days[d]);
  SetEditText(eHourInc, m.HourStep);
  cbOnce->setChecked(m.Once);
  cbSlide->setChecked(m.Slide);
  SetEditText(eLastRunDate, m.LastRunDate);
  SetEditText(eLastRunTime, m.LastRunTime);
  SetEditText(eMinCost, m.MinCost);
  SetEditText(eMaxCost, m.MaxCost);
  eMinBaud->setCurrentIndex(m.RateIndex);
  SetEditText(eBusyRedials, m.BusyRedials);
  SetEditText(eTimeoutRedials, m.TimeoutRedials);
  SetEditText(eBadConnRedials, m.BadConnRedials);
  SetEditText(eUnreliable, m.UnreliableLimit);
  UpdateEnabled();
}

// The counterpart of ShowControls: a field added to one must be added to the other, or its input
// is lost at the next click. Texts are taken over unchecked here; refusing a bad one is left to
// the model's Store.
void TEventEditForm::ReadControls() {
  EventEditModel& m = model_;
  m.Active = cbActive->isChecked();
  m.Description = EditText(eDescrib);
  m.Task = EditText(eTask);
  m.AliasIndex = eALias->currentIndex();
  // Right after a click both buttons can be set. With Mailer set and External clicked, this reads
  // kcMailer, and rbExternalClick then passes kcExternal to the model, so the clicked button
  // decides.
  m.Kind = rbMailer->isChecked()     ? EventEditModel::kcMailer
           : rbExternal->isChecked() ? EventEditModel::kcExternal
                                     : EventEditModel::kcNone;
  m.Command = EditText(eBatchFile);
  m.Minimize = cbMinimize->isChecked();
  m.FreePort = rbFreePort->isChecked();
  m.MakeBusy = rbMakeBusy->isChecked();
  m.Wait = cbWait->isChecked();
  for (size_t i = 0; i < cbFlag.size(); ++i) m.FlagChecks[i] = cbFlag[i]->isChecked();
  m.ShutDown = cbShutDown->isChecked();
  m.KeepDays = EditText(eTrimDays);
  m.CmOnly = rbCmOnly->isChecked();
  m.NonCmOnly = rbNonCmOnly->isChecked();
  m.StartTime = MaskedText(eStartTime);
  m.StopTime = MaskedText(eStopTime);
  m.StartDate = MaskedText(eStartDate);
  m.StopDate = MaskedText(eStopDate);
  // The same holds for three buttons: clicking Hourly while Daily is set reads rcDaily first, and
  // RepeatClick then chooses rcHourly. When a click has just cleared the only set button, this
  // reads rcNone until the handler chooses again.
  m.Repeat = rbDaily->isChecked()     ? EventEditModel::rcDaily
             : rbHourly->isChecked()  ? EventEditModel::rcHourly
             : rbMonthly->isChecked() ? EventEditModel::rcMonthly
                                      : EventEditModel::rcNone;
  for (size_t d = 0; d < 7; ++d) m.Days[d] = cbDay[d]->isChecked();
  m.HourStep = EditText(eHourInc);
  m.Once = cbOnce->isChecked();
  m.Slide = cbSlide->isChecked();
  m.LastRunDate = EditText(eLastRunDate);
  m.LastRunTime = EditText(eLastRunTime);
  m.MinCost = EditText(eMinCost);
  m.MaxCost = EditText(eMaxCost);
  m.RateIndex = eMinBaud->currentIndex();
  m.BusyRedials = EditText(eBusyRedials);
  m.TimeoutRedials = EditText(eTimeoutRedials);
  m.BadConnRedials = EditText(eBadConnRedials);
  m.UnreliableLimit = EditText(eUnreliable);
}

// Translates the model's name for a control into the widget. UpdateEnabled uses it to enable or
// grey controls, and FormCloseQuery to focus a refused field. Both must cope with a null result.
QWidget* TEventEditForm::ControlWidget(EventEditModel::TControl control) const {
  using C = EventEditModel::TControl;
  switch (control) {
    case C::Active: return cbActive;
    case C::Description: return eDescrib;
    case C::Task: return eTask;
    case C::Alias: return eALias;
    case C::KindMailer: return rbMailer;
    case C::KindExternal: return rbExternal;
    case C::Command: return eBatchFile;
    case C::Minimize: return cbMinimize;
    case C::FreePort: return rbFreePort;
    case C::MakeBusy: return rbMakeBusy;
    case C::Wait: return cbWait;
    // FlagBox names a whole array and needs an index to pick one box, so no single widget can be
    // returned. UpdateEnabled goes through the flag boxes in a loop of its own.
    case C::FlagBox: return nullptr;
    case C::ShutDown: return cbShutDown;
    case C::KeepDays: return eTrimDays;
    case C::CmOnly: return rbCmOnly;
    case C::NonCmOnly: return rbNonCmOnly;
    case C::StartTime: return eStartTime;
    case C::StopTime: return eStopTime;
    case C::StartDate: return eStartDate;
    case C::StopDate: return eStopDate;
    case C::Daily: return rbDaily;
    case C::Hourly: return rbHourly;
    case C::Monthly: return rbMonthly;
    // The group box around the days stands for all seven, since disabling a parent widget in Qt
    // disables its children too.
    case C::Days: return cbDay[0]->parentWidget();
    case C::HourStep: return eHourInc;
    case C::Once: return cbOnce;
    case C::Slide: return cbSlide;
    case C::LastRunDate: return eLastRunDate;
    case C::LastRunTime: return eLastRunTime;
    case C::ClearLastRun: return bClearLastRun;
    case C::MinCost: return eMinCost;
    case C::MaxCost: return eMaxCost;
    case C::MinRate: return eMinBaud;
    case C::BusyRedials: return eBusyRedials;
    case C::TimeoutRedials: return eTimeoutRedials;
    case C::BadConnRedials: return eBadConnRedials;
    case C::UnreliableLimit: return eUnreliable;
  }
  return nullptr;
}

// Walks the enumeration by number from Active to UnreliableLimit. A control placed before the
// first or after the last would be missed, so new ones belong between them; a value without a
// widget is skipped.
void TEventEditForm::UpdateEnabled() {
  using C = EventEditModel::TControl;
  for (int c = int(C::Active); c <= int(C::UnreliableLimit); ++c)
    if (QWidget* w = ControlWidget(C(c))) w->setEnabled(model_.Enabled(C(c)));
  for (size_t i = 0; i < cbFlag.size(); ++i) cbFlag[i]->setEnabled(model_.Enabled(C::FlagBox, int(i)));
  // The frame follows the state of the Mailer button. If the model disables that button, the frame
  // goes grey with everything in it, External included.
  gbEventType->setEnabled(model_.Enabled(C::KindMailer));
}

// Takes over only the description, which is enough to bring the window title up to date. The other
// controls are neither read nor redrawn, so leaving this field disturbs nothing else.
void TEventEditForm::eDescribExit() {
  model_.Description = EditText(eDescrib);
  setWindowTitle(Cp1252ToQString(model_.Caption()));
}

// The order read, change, show matters in this and the following handlers. Reading first saves
// text typed since the last refresh; showing last brings up whatever the model changed and
// corrects the toggled buttons.
void TEventEditForm::rbMailerClick() {
  ReadControls();
  model_.ChooseKind(EventEditModel::kcMailer);
  ShowControls();
}

void TEventEditForm::rbExternalClick() {
  ReadControls();
  model_.ChooseKind(EventEditModel::kcExternal);
  ShowControls();
}

// sender() is set only while a signal is being delivered. Called directly, the slot would get
// null, match neither test and choose Daily.
void TEventEditForm::RepeatClick() {
  QObject* s = sender();
  ReadControls();
  model_.ChooseRepeat(s == rbHourly    ? EventEditModel::rcHourly
                      : s == rbMonthly ? EventEditModel::rcMonthly
                                       : EventEditModel::rcDaily);
  ShowControls();
}

// Qt has already toggled the button when this runs, so the model is given the state after the
// toggle and then told which button was clicked. At most one of the four tests matches.
void TEventEditForm::RadioClick() {
  QObject* s = sender();
  ReadControls();
  if (s == rbFreePort) model_.ClickFreePort();
  if (s == rbMakeBusy) model_.ClickMakeBusy();
  if (s == rbCmOnly) model_.ClickCmOnly();
  if (s == rbNonCmOnly) model_.ClickNonCmOnly();
  ShowControls();
}

// A double click arrives as press, release, double click, release. The first release has already
// run RadioClick; the double click is then caught here and passed to the model as a separate
// action.
bool TEventEditForm::eventFilter(QObject* watched, QEvent* event) {
  using C = EventEditModel::TControl;
  if (event->type() == QEvent::MouseButtonDblClick) {
    // C::Active serves here as the mark for "none of the four buttons", since the Active box is
    // not among the filtered widgets.
    const C radio = watched == rbFreePort  ? C::FreePort
                    : watched == rbMakeBusy ? C::MakeBusy
                    : watched == rbCmOnly   ? C::CmOnly
                    : watched == rbNonCmOnly ? C::NonCmOnly
                                             : C::Active;
    if (radio != C::Active) {
      ReadControls();
      model_.DoubleClick(radio);
      ShowControls();
      // Returning true keeps the event from the button. Otherwise Qt would treat it as another
      // press, and the release after it would click the button a second time.
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// Clears the fields in the model only. The record gets them when OK stores the model, so Cancel
// still drops the change.
void TEventEditForm::bClearLastRunClick() {
  ReadControls();
  model_.ClearLastRun();
  ShowControls();
}

// Store either fills rec_ and returns true, or describes in why what it refuses; why is read only
// after a refusal.
bool TEventEditForm::FormCloseQuery() {
  ReadControls();
  EventEditModel::TRefusal why;
  if (model_.Store(rec_, why)) return true;
  ShowMessage(why.Message);
  // The page comes to the front before the focus is set, because the refused field may sit on a
  // page that is hidden at the moment. A refused control without a single widget still gets its
  // message and page.
  PageControl1->setCurrentWidget(Pages[why.Page]);
  if (QWidget* w = ControlWidget(why.Field)) w->setFocus();
  return false;
}

// The dialog is accepted only after Store succeeded, so on this path Record() holds the entered
// values once the dialog has closed.
void TEventEditForm::OKBtnClick() {
  if (FormCloseQuery()) accept();
}

// Help opens at the context number given to the visible page in the constructor, so each tab leads
// to its own topic.
void TEventEditForm::HelpBtnClick() { ConfigHelp(kHelpCommandContext, HelpContextOf(PageControl1->currentWidget())); }

// ---- TEventSetupForm -----------------------------------------------------------------

TEventSetupForm::TEventSetupForm(KZConfigDoc& doc, QWidget* parent)
    : QDialog(parent), model_(SystemDir(), doc.Config()) {
  setObjectName("EventSetupForm");
  setWindowTitle(kCaption);
  SetHelpContext(this, kHelpContext);
  std::vector<TColumnText> columns;
  // One sample text per column, given to SetupGrid with the heading. A column added to the model
  // needs a sample here too, since a missing one would be a null pointer.
  static const char* const typical[EventSetupModel::kColumnCount] = {
      "100", "YES", "23:59", "23:59", "SMTWTFS", "ALL", "Monthly, ExecWait, Nightly maintenance"};
  // The last column gets 150 instead of its entry in kColumnWidths; the columns before it use the
  // table.
  for (int c = 0; c < EventSetupModel::kColumnCount; ++c)
    columns.push_back({EventSetupModel::kColumns[c], {typical[c]},
                       c < EventSetupModel::kColumnCount - 1 ? EventSetupModel::kColumnWidths[c] : 150});
  StringGrid1 = SetupGrid(this, "StringGrid1", columns);
  // The selected row's text is yellow on the selection's colour.
  QPalette pal = StringGrid1->palette();
  // Both colour groups are set, so the row keeps its yellow text while another window is active.
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive})
    pal.setColor(g, QPalette::HighlightedText, ColourOf(TEventColour::Yellow));
  StringGrid1->setPalette(pal);
  StringGrid1->installEventFilter(this);
  connect(StringGrid1, &QTableWidget::cellDoubleClicked, this, &TEventSetupForm::StringGrid1DblClick);

  EditButton = new QPushButton("&Edit", this);
  DeleteButton = new QPushButton("&Delete", this);
  bClone = new QPushButton("&Clone", this);
  SetHelpContext(EditButton, kEditHelp);
  SetHelpContext(DeleteButton, kDeleteHelp);
  SetHelpContext(bClone, kCloneHelp);
  connect(EditButton, &QPushButton::clicked, this, &TEventSetupForm::EditButtonClick);
  connect(DeleteButton, &QPushButton::clicked, this, &TEventSetupForm::DeleteButtonClick);
  connect(bClone, &QPushButton::clicked, this, &TEventSetupForm::bCloneClick);
  const TDialogButtons buttons = MakeDialogButtons(this, false, "Help");
  OKBtn = buttons.OK;
  CancelBtn = buttons.Cancel;
  HelpBtn = buttons.Help;
  connect(OKBtn, &QPushButton::clicked, this, &TEventSetupForm::OKBtnClick);
  connect(HelpBtn, &QPushButton::clicked, this, &TEventSetupForm::HelpClick);
  auto* v = new QVBoxLayout(this);
  // No parent widget is passed, because the returned layout is nested in v.
  v->addLayout(GridWithButtons(nullptr, StringGrid1, {EditButton, DeleteButton, bClone}), 1);
  v->addLayout(buttons.Row);
  resize(720, 460);
  // Must stay last: it fills the grid and switches the buttons created above.
  FormCreate();
}

// A failed load is reported but does not stop the form. It opens with its three editing buttons
// disabled, and a file ending in an incomplete record is reported separately.
void TEventSetupForm::FormCreate() {
  const std::string error = model_.Load();
  if (!error.empty()) ShowMessage(error);
  if (model_.PartialBytes() != 0)
    ShowMessage(PartialRecordText(model_.Path(), model_.PartialBytes()));
  for (QPushButton* b : {EditButton, DeleteButton, bClone}) b->setEnabled(model_.Loaded());
  ShowRows(0);
}

// An empty schedule still shows one blank row. That row can be selected although no record stands
// behind it, which is why the button handlers compare the row with RowCount() as well.
void TEventSetupForm::ShowRows(int select) {
  StringGrid1->clearContents();
  StringGrid1->setRowCount(std::max(1, model_.RowCount()));
  for (int r = 0; r < model_.RowCount(); ++r) {
    const TEventRec& rec = model_.Record(r);
    const auto cells = model_.RowTexts(r);
    SetGridRow(StringGrid1, r, std::vector<std::string>(cells.begin(), cells.end()));
    // SetGridRow must run first, since clearContents removed the items and item() would return
    // null. The false asks for the colour of an unselected cell: on the selected row the palette's
    // yellow takes the place of these colours.
    for (int c = 0; c < EventSetupModel::kColumnCount; ++c)
      StringGrid1->item(r, c)->setForeground(ColourOf(EventSetupModel::CellColour(rec, c, false)));
  }
  if (model_.RowCount() > 0) {
    // The row asked for may lie past the end: with four rows, 4 becomes 3. std::clamp needs an
    // upper bound that is not below the lower one, so this runs only when there is a row.
    const int row = std::clamp(select, 0, model_.RowCount() - 1);
    StringGrid1->selectRow(row);
    StringGrid1->scrollToItem(StringGrid1->item(row, 0));
  }
}

// Also the target of a double click and of Enter in the grid. These work while the Edit button is
// disabled, so the load state and the row are checked again here.
void TEventSetupForm::EditButtonClick() {
  const int row = SelectedGridRow(StringGrid1);
  if (!model_.Loaded() || row < 0 || row >= model_.RowCount()) return;
  TEventEditForm form(model_.PrepareEdit(row), this);
  form.FormShow();
  const std::string caption = QStringToCp1252(form.windowTitle());
  // Any result but Accepted returns before CommitEdit, and the editor's changes vanish with the
  // form. The caption is taken from the editor's title, which the model composed from the event.
  if (RunSetupDialog(form, caption, [&form] { return form.FormCloseQuery(); }) != QDialog::Accepted) return;
  // RunFieldsChanged tells the schedule's model whether the last-run fields were altered in the
  // editor. CommitEdit returns the row to select afterwards.
  ShowRows(model_.CommitEdit(row, form.Record(), form.Model().RunFieldsChanged()));
}

void TEventSetupForm::StringGrid1DblClick() { EditButtonClick(); }

void TEventSetupForm::StringGrid1KeyPress() { EditButtonClick(); }

bool TEventSetupForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == StringGrid1 && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Qt reports the main key as Key_Return and the one on the keypad as Key_Enter. Swallowing
    // both keeps them from reaching the dialog, where Enter presses the default button.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      StringGrid1KeyPress();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TEventSetupForm::DeleteButtonClick() {
  const int row = SelectedGridRow(StringGrid1);
  if (!model_.Loaded() || row < 0 || row >= model_.RowCount()) return;
  std::string text;
  // text has two uses: when ClearQuestion returns false it is the reason for the refusal,
  // otherwise it is the question to confirm.
  if (!model_.ClearQuestion(row, text)) {
    ShowMessage(text);
    return;
  }
  if (!AskYesNo(text)) return;
  ShowRows(model_.Clear(row));
}

// A negative target means no clone was made, and message says why. Otherwise the clone must be
// selected before EditButtonClick runs, because that method edits whatever row the grid has
// selected. Cancelling that editor does not take the clone back.
void TEventSetupForm::bCloneClick() {
  const int row = SelectedGridRow(StringGrid1);
  if (!model_.Loaded() || row < 0 || row >= model_.RowCount()) return;
  std::string message;
  const int target = model_.Clone(row, message);
  if (target < 0) {
    ShowMessage(message);
    return;
  }
  ShowRows(target);
  EditButtonClick();
}

// The result of the save decides whether the window may close, so a failed write leaves the dialog
// open with the schedule still on display.
bool TEventSetupForm::FormCloseQuery() {
  const TRecordSaveResult r = model_.Save();
  if (r.Ok) return true;
  ShowMessage(SaveErrorText(r, model_.Path()));
  return false;
}

void TEventSetupForm::OKBtnClick() {
  if (FormCloseQuery()) accept();
}

void TEventSetupForm::HelpClick() { ConfigHelp(kHelpCommandContext, kHelpContext); }
