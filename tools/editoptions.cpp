/*
 * Runs the options dialog on a working copy, so that nothing reaches the shared settings before
 * OK. Building the form also shows the copy in its controls. Colours and fonts picked by the user
 * go straight into the copy, whereas check boxes and texts stay in the widgets until the dialog is
 * accepted. Header filters and conference marks have working lists of their own. Accepting gathers
 * all of these, stores the settings under SettingsLock and then sends the conference marks to the
 * host; the conference list itself is loaded at the first show.
 */
#include "tools/editoptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "gui/asklib.h"
#include "gui/cp1252.h"
#include "gui/helpservice.h"
#include "gui/stddlgs.h"
#include "tools/conflist.h"
#include "tools/editglobqt.h"
#include "tools/filteredit.h"
#include "tools/toolforms.h"
#include "tools/toolgrid.h"

void TSampleLabel::mousePressEvent(QMouseEvent* e) {
  QLabel::mousePressEvent(e);
  if (Clicked) Clicked();
}

namespace {

// The sample panel: a click beside the samples sets the background colour.
class TSamplePanel : public QWidget {
 public:
  using QWidget::QWidget;
  std::function<void()> Clicked;

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    QWidget::mousePressEvent(e);
    if (Clicked) Clicked();
  }
};

// A face "Courier" of size 10 reads "Courier, 10".
QString FontLabelText(const TmyFontData& f) { return Cp1252ToQString(f.Name + ", " + std::to_string(f.Size)); }

// Without back the label stays see-through and shows the panel's background. The value is in BGR
// order, so 0x000000FF gives "color: #ff0000;", a red text.
QString SampleStyle(uint32_t text, const std::optional<uint32_t>& back) {
  QString s = "color: " + ColorOf(text).name() + ";";
  if (back) s += " background-color: " + ColorOf(*back).name() + ";";
  return s;
}

}  // namespace

// opts and filters are written back on OK, so both must outlive the form. copy_ is a snapshot
// taken here; the handlers below work on it and not on opts_.
TEditOptionsForm::TEditOptionsForm(TEditorOptions& opts, std::vector<std::string>& filters, QWidget* parent)
    : QDialog(parent), opts_(opts), filterLines_(filters), copy_(opts) {
  setWindowTitle("Editor Options");
  setObjectName("EditOptionsForm");
  setProperty("HelpContext", kHelpContext);
  auto check = [this](QWidget* page, const char* name, const char* caption) {
    auto* c = new QCheckBox(caption, page);
    c->setObjectName(name);
    return c;
  };
  auto edit = [this](QWidget* page, const char* name) {
    auto* e = new QLineEdit(page);
    e->setObjectName(name);
    return e;
  };
  PageControl = new QTabWidget(this);

  // ---- the reader's options ----
  ReadPage = new QWidget;
  cbShowKludges = check(ReadPage, "cbShowKludges", "Show &Network Control Lines");
  cbSnoopMode = check(ReadPage, "cbSnoopMode", "&Snoop Mode");
  cbSelected = check(ReadPage, "cbSelected", "&Read Only Selected Forums");
  cbAutoJumpConf = check(ReadPage, "cbAutoJumpConf", "Auto Jump to Next Conference");
  // Hidden, yet still filled by ShowCopy and read by Controls, so the stored setting survives an
  // OK.
  cbAutoJumpConf->hide();
  cbSmiley = check(ReadPage, "cbSmiley", "Show &Emoticons");
  cbFollowLast = check(ReadPage, "cbFollowLast", "Follow Brakken Last Read Marker");
  cbBeepDirect = check(ReadPage, "cbBeepDirect", "&Beep for Personal Mail");
  cbFilterOn = check(ReadPage, "cbFilterOn", "Enable Header Filtering");
  eDateFormat = new QComboBox(ReadPage);
  eDateFormat->setObjectName("eDateFormat");
  eDateFormat->setEditable(true);
  // A format typed by hand counts as the current text but is not added to the choices in the list.
  eDateFormat->setInsertPolicy(QComboBox::NoInsert);
  for (const std::string& f : DateFormatChoices()) eDateFormat->addItem(Cp1252ToQString(f));
  eDateFormat->lineEdit()->setMaxLength(int(kDateFormatCap));
  eFolderPath = edit(ReadPage, "eFolderPath");
  eFolderExt = edit(ReadPage, "eFolderExt");
  eFolderExt->setMaxLength(3);
  eFolderExt->setMaximumWidth(60);
  eDownloadPath = edit(ReadPage, "eDownloadPath");

  SamplePanel = new TSamplePanel(ReadPage);
  SamplePanel->setObjectName("SamplePanel");
  // Needed for the Window colour of the palette to be painted; ShowSamples sets the background
  // that way.
  SamplePanel->setAutoFillBackground(true);
  auto sample = [this](const char* name, const char* text) {
    auto* l = new TSampleLabel(text, SamplePanel);
    l->setObjectName(name);
    l->setCursor(Qt::PointingHandCursor);
    return l;
  };
  lKludge = sample("lKludge", "@Network Control Line");
  lHeader = sample("lHeader", "Internet Header Line");
  lQuote = sample("lQuote", " >> Quoted line");
  lText = sample("lText", "Regular text line");
  lSearch = sample("lSearch", "Search Hit");
  lURL = sample("lURL", "URL Link");
  // The colours that are direct members of the options share one handler, which is told by a
  // member pointer which one to change.
  lKludge->Clicked = [this] { SampleClick(&TEditorOptions::KludgeColor, "Network Control Line Colour"); };
  lHeader->Clicked = [this] { SampleClick(&TEditorOptions::HeaderColor, "Internet Header Line Colour"); };
  lQuote->Clicked = [this] { SampleClick(&TEditorOptions::QuoteColor, "Quoted Line Colour"); };
  lText->Clicked = [this] { SampleFontClick(); };
  lSearch->Clicked = [this] { SampleClick(&TEditorOptions::SearchColor, "Search Hit Colour"); };
  lURL->Clicked = [this] { SampleClick(&TEditorOptions::URLColor, "URL Link Colour"); };
  // TSamplePanel is known only inside this source, hence the cast. It holds because SamplePanel
  // was created as one above.
  static_cast<TSamplePanel*>(SamplePanel)->Clicked = [this] { SampleBackgroundClick(); };
  auto* sl = new QVBoxLayout(SamplePanel);
  for (QLabel* l : {lKludge, lHeader, lQuote, lText}) sl->addWidget(l);
  auto* hits = new QHBoxLayout;
  hits->addWidget(lSearch);
  hits->addWidget(lURL);
  hits->addStretch(1);
  sl->addLayout(hits);

  lReadFont = new QLabel(ReadPage);
  lEditFont = new QLabel(ReadPage);
  lPrintFont = new QLabel(ReadPage);
  bReadFont = new QPushButton("Read Font", ReadPage);
  bEditFont = new QPushButton("Edit Font", ReadPage);
  bPrintFont = new QPushButton("Print Font", ReadPage);
  connect(bReadFont, &QPushButton::clicked, this, [this] { FontClick(&TEditorOptions::ReaderFont, "Read Font"); });
  connect(bEditFont, &QPushButton::clicked, this, [this] { FontClick(&TEditorOptions::EditorFont, "Edit Font"); });
  connect(bPrintFont, &QPushButton::clicked, this, [this] { FontClick(&TEditorOptions::PrintFont, "Print Font"); });

  auto* readChecks = new QVBoxLayout;
  for (QCheckBox* c : {cbShowKludges, cbSnoopMode, cbSelected, cbSmiley, cbFollowLast, cbBeepDirect, cbFilterOn})
    readChecks->addWidget(c);
  readChecks->addStretch(1);
  auto* readForm = new QFormLayout;
  readForm->addRow("Date Format:", eDateFormat);
  auto* folderRow = new QHBoxLayout;
  folderRow->addWidget(eFolderPath, 1);
  folderRow->addWidget(new QLabel("Extension:", ReadPage));
  folderRow->addWidget(eFolderExt);
  readForm->addRow("Folder Location:", folderRow);
  readForm->addRow("Download Path:", eDownloadPath);
  auto* fonts = new QGridLayout;
  fonts->addWidget(bReadFont, 0, 0);
  fonts->addWidget(lReadFont, 0, 1);
  fonts->addWidget(bEditFont, 1, 0);
  fonts->addWidget(lEditFont, 1, 1);
  fonts->addWidget(bPrintFont, 2, 0);
  fonts->addWidget(lPrintFont, 2, 1);
  fonts->setColumnStretch(1, 1);
  auto* colours = new QGroupBox("Colours (click a sample)", ReadPage);
  auto* cl = new QVBoxLayout(colours);
  cl->addWidget(SamplePanel);
  cl->addLayout(fonts);
  auto* top = new QHBoxLayout;
  top->addLayout(readChecks);
  top->addWidget(colours, 1);
  auto* rl = new QVBoxLayout(ReadPage);
  rl->addLayout(top);
  rl->addLayout(readForm);

  // ---- creating mail ----
  CreatePage = new QWidget;
  cbQuote = check(CreatePage, "cbQuote", "&Quote Mail When Replying");
  cbAutoSpell = check(CreatePage, "cbAutoSpell", "Auto &Spell Check on Save");
  eReplyHdr = edit(CreatePage, "eReplyHdr");
  eSignature = edit(CreatePage, "eSignature");
  eTagLine = edit(CreatePage, "eTagLine");
  eNewsAddress = edit(CreatePage, "eNewsAddress");
  eExtEditor = edit(CreatePage, "eExtEditor");
  // Like the hidden check box on the reading page, it only carries its setting through the dialog.
  eExtEditor->hide();
  for (QLineEdit* e : {eReplyHdr, eSignature, eTagLine, eNewsAddress, eExtEditor}) e->setMaxLength(int(kShortTextCap));
  auto* netmail = new QGroupBox("Netmail", CreatePage);
  rbCrash = new QRadioButton("Crash Mail", netmail);
  rbImmediate = new QRadioButton("Immediate Mail", netmail);
  rbHold = new QRadioButton("Hold Mail", netmail);
  cbDirect = check(netmail, "cbDirect", "Direct Mail");
  auto* nl = new QVBoxLayout(netmail);
  for (QWidget* w : std::initializer_list<QWidget*>{rbCrash, rbImmediate, rbHold, cbDirect}) nl->addWidget(w);
  cbAutoSave = check(CreatePage, "cbAutoSave", "Auto &Backup Mail");
  eSaveConf = edit(CreatePage, "eSaveConf");
  eSaveConf->setMaxLength(5);
  eSaveConf->setMaximumWidth(70);
  bSaveConf = new QPushButton("&Conference", CreatePage);
  // clicked fires for the user's clicks but not for setChecked. ShowCopy can therefore set the box
  // without running the handler, and FormShow has to call it by hand.
  connect(cbAutoSave, &QCheckBox::clicked, this, [this] { cbAutoSaveClick(); });
  connect(bSaveConf, &QPushButton::clicked, this, [this] { bSaveConfClick(); });
  auto* createForm = new QFormLayout;
  createForm->addRow("Reply Header:", eReplyHdr);
  createForm->addRow("Signature:", eSignature);
  createForm->addRow("Tag Line:", eTagLine);
  createForm->addRow("News Address:", eNewsAddress);
  auto* backup = new QHBoxLayout;
  backup->addWidget(cbAutoSave);
  backup->addWidget(eSaveConf);
  backup->addWidget(bSaveConf);
  backup->addStretch(1);
  auto* checks = new QVBoxLayout;
  checks->addWidget(cbQuote);
  checks->addWidget(cbAutoSpell);
  checks->addLayout(backup);
  checks->addStretch(1);
  auto* lower = new QHBoxLayout;
  lower->addLayout(checks, 1);
  lower->addWidget(netmail);
  auto* crl = new QVBoxLayout(CreatePage);
  crl->addLayout(createForm);
  crl->addLayout(lower);
  crl->addStretch(1);

  // ---- the user's selected conferences ----
  ForumsPage = new QWidget;
  ForumGrid = new TToolGrid(ForumsPage);
  ForumGrid->setObjectName("ForumGrid");
  // The model keeps no data of its own: it asks grid_ for the row count and the cells. So each
  // change to grid_ needs a Reset or RowChanged afterwards, or the view shows old rows.
  gridModel_ = new TToolGridModel(
      {"#", "Select", "Conference Name"}, [this] { return grid_.Count(); },
      [this](int r, int c, int role) { return ForumCell(r, c, role); }, this);
  ForumGrid->setModel(gridModel_);
  ForumGrid->horizontalHeader()->resizeSection(0, 50);
  ForumGrid->horizontalHeader()->resizeSection(1, 50);
  // Return, Enter and Space flip the mark of the current row, and printable ASCII characters above
  // the space go to the name search. Other keys give false, among them accented letters and keys
  // without text.
  ForumGrid->KeyHook = [this](QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) {
      ForumGridToggle();
      return true;
    }
    const QString t = e->text();
    if (t.size() == 1 && t[0].unicode() > 0x20 && t[0].unicode() < 0x7F) {
      ForumGridKey(char(t[0].unicode()));
      return true;
    }
    return false;
  };
  connect(ForumGrid, &QAbstractItemView::doubleClicked, this, [this] { ForumGridToggle(); });
  lSpeed = new QLabel(ForumsPage);
  lSpeed->setObjectName("lSpeed");
  auto* fl = new QVBoxLayout(ForumsPage);
  fl->addWidget(ForumGrid, 1);
  fl->addWidget(lSpeed);

  // ---- header filters ----
  FilterPage = new QWidget;
  FilterListBox = new QListWidget(FilterPage);
  FilterListBox->setObjectName("FilterListBox");
  FilterViewList = new QListWidget(FilterPage);
  FilterViewList->setObjectName("FilterViewList");
  FilterViewList->setSelectionMode(QAbstractItemView::NoSelection);
  // A check mark can change without a click on the item, for example from the keyboard, so the
  // change signal is connected beside the click. The handler copes with running twice for one
  // click.
  connect(FilterListBox, &QListWidget::itemChanged, this, [this] { FilterListBoxClick(); });
  connect(FilterListBox, &QListWidget::itemClicked, this, [this] { FilterListBoxClick(); });
  bAddFilter = new QPushButton("&Add", FilterPage);
  bEditFilter = new QPushButton("&Edit", FilterPage);
  bDeleteFilter = new QPushButton("&Delete", FilterPage);
  bDefaults = new QPushButton("Defaults", FilterPage);
  connect(bAddFilter, &QPushButton::clicked, this, [this] { bAddFilterClick(); });
  connect(bEditFilter, &QPushButton::clicked, this, [this] { bEditFilterClick(); });
  connect(bDeleteFilter, &QPushButton::clicked, this, [this] { bDeleteFilterClick(); });
  connect(bDefaults, &QPushButton::clicked, this, [this] { bDefaultsClick(); });
  auto* filterButtons = new QVBoxLayout;
  for (QPushButton* b : {bAddFilter, bEditFilter, bDeleteFilter, bDefaults}) filterButtons->addWidget(b);
  filterButtons->addStretch(1);
  auto* left = new QVBoxLayout;
  left->addWidget(new QLabel("Header Filters (checked: shown)", FilterPage));
  left->addWidget(FilterListBox, 1);
  auto* right = new QVBoxLayout;
  right->addWidget(new QLabel("Viewable Headers", FilterPage));
  right->addWidget(FilterViewList, 1);
  auto* ftl = new QHBoxLayout(FilterPage);
  ftl->addLayout(left, 1);
  ftl->addLayout(filterButtons);
  ftl->addLayout(right, 1);

  PageControl->addTab(ReadPage, "Read Mail Options");
  PageControl->addTab(CreatePage, "Create Mail Options");
  PageControl->addTab(ForumsPage, "Selected Forums");
  PageControl->addTab(FilterPage, "Header Filters");

  bOK = new QPushButton("OK", this);
  bCancel = new QPushButton("Cancel", this);
  bHelp = new QPushButton("&Help", this);
  QHBoxLayout* buttons = ClosingButtons(this, bOK, bCancel, bHelp, [this] { bHelpClick(); });
  auto* l = new QVBoxLayout(this);
  l->addWidget(PageControl, 1);
  l->addLayout(buttons);
  InstallHelpKey(this, kToolsHelpFile);

  // Must come before ShowCopy, which ends by listing the filters.
  filters_.Load(filterLines_);
  ShowCopy();
  resize(640, 460);
}

// ShowOptions turns the copy into control values, which are then put into the widgets. A new
// option needs a line both here and in Controls, because on OK the values read by Controls are
// written over the copy.
void TEditOptionsForm::ShowCopy() {
  TEditOptionsControls c;
  ShowOptions(copy_, c);
  cbShowKludges->setChecked(c.ShowKludges);
  cbSnoopMode->setChecked(c.SnoopMode);
  cbSelected->setChecked(c.Selected);
  cbAutoJumpConf->setChecked(c.AutoJumpConf);
  cbSmiley->setChecked(c.Smiley);
  cbFollowLast->setChecked(c.FollowLast);
  cbBeepDirect->setChecked(c.BeepDirect);
  cbQuote->setChecked(c.Quote);
  cbAutoSpell->setChecked(c.AutoSpell);
  cbFilterOn->setChecked(c.FilterOn);
  eFolderPath->setText(Cp1252ToQString(c.FolderPath));
  eFolderExt->setText(Cp1252ToQString(c.FolderExt));
  eDownloadPath->setText(Cp1252ToQString(c.DownloadPath));
  eExtEditor->setText(Cp1252ToQString(c.ExtEditor));
  eReplyHdr->setText(Cp1252ToQString(c.ReplyHdr));
  eSignature->setText(Cp1252ToQString(c.Signature));
  eTagLine->setText(Cp1252ToQString(c.TagLine));
  eNewsAddress->setText(Cp1252ToQString(c.NewsAddress));
  eDateFormat->setEditText(Cp1252ToQString(c.DateFormat));
  eSaveConf->setText(Cp1252ToQString(c.SaveConf));
  cbAutoSave->setChecked(c.AutoSave);
  // Radio buttons of one group: checking one clears the others, so "none" needs
  // the group's exclusivity off for a moment.
  for (QRadioButton* r : {rbCrash, rbImmediate, rbHold}) r->setAutoExclusive(false);
  rbCrash->setChecked(c.Netmail == TNetmailRadio::Crash);
  rbImmediate->setChecked(c.Netmail == TNetmailRadio::Immediate);
  rbHold->setChecked(c.Netmail == TNetmailRadio::Hold);
  for (QRadioButton* r : {rbCrash, rbImmediate, rbHold}) r->setAutoExclusive(true);
  cbDirect->setChecked(c.DirectMail);
  ShowSamples();
  ShowFontLabels();
  ShowFilters(0);
}

// The counterpart of ShowCopy. It only reads; colours, fonts and filters are absent because they
// are kept outside the controls.
TEditOptionsControls TEditOptionsForm::Controls() const {
  TEditOptionsControls c;
  c.ShowKludges = cbShowKludges->isChecked();
  c.SnoopMode = cbSnoopMode->isChecked();
  c.Selected = cbSelected->isChecked();
  c.AutoJumpConf = cbAutoJumpConf->isChecked();
  c.Smiley = cbSmiley->isChecked();
  c.FollowLast = cbFollowLast->isChecked();
  c.BeepDirect = cbBeepDirect->isChecked();
  c.Quote = cbQuote->isChecked();
  c.AutoSpell = cbAutoSpell->isChecked();
  c.FilterOn = cbFilterOn->isChecked();
  c.FolderPath = QStringToCp1252(eFolderPath->text());
  c.FolderExt = QStringToCp1252(eFolderExt->text());
  c.DownloadPath = QStringToCp1252(eDownloadPath->text());
  c.ExtEditor = QStringToCp1252(eExtEditor->text());
  c.ReplyHdr = QStringToCp1252(eReplyHdr->text());
  c.Signature = QStringToCp1252(eSignature->text());
  c.TagLine = QStringToCp1252(eTagLine->text());
  c.NewsAddress = QStringToCp1252(eNewsAddress->text());
  c.DateFormat = QStringToCp1252(eDateFormat->currentText());
  c.SaveConf = QStringToCp1252(eSaveConf->text());
  c.AutoSave = cbAutoSave->isChecked();
  // The three buttons exclude each other, so the order of the tests does not matter. None is the
  // result when no button was chosen.
  c.Netmail = rbCrash->isChecked()       ? TNetmailRadio::Crash
              : rbImmediate->isChecked() ? TNetmailRadio::Immediate
              : rbHold->isChecked()      ? TNetmailRadio::Hold
                                         : TNetmailRadio::None;
  c.DirectMail = cbDirect->isChecked();
  return c;
}

// Call after each change to a colour or to the reader's font in copy_. The six samples all use the
// reader's font so that they look as the reader will show them.
void TEditOptionsForm::ShowSamples() {
  QFont f = font();
  FontDataToFont(copy_.ReaderFont, &f);
  QPalette p = SamplePanel->palette();
  // The background belongs to the panel and not to the labels; the four plain samples show it
  // through.
  p.setColor(QPalette::Window, ColorOf(copy_.ReaderFont.BkColor));
  SamplePanel->setPalette(p);
  const uint32_t text = copy_.ReaderFont.Color;
  lText->setStyleSheet(SampleStyle(text, std::nullopt));
  lKludge->setStyleSheet(SampleStyle(copy_.KludgeColor, std::nullopt));
  lHeader->setStyleSheet(SampleStyle(copy_.HeaderColor, std::nullopt));
  lQuote->setStyleSheet(SampleStyle(copy_.QuoteColor, std::nullopt));
  // Search hits and links keep the normal text colour. Their own setting is the colour behind the
  // text, unlike kludge, header and quote colours, which colour the text itself.
  lSearch->setStyleSheet(SampleStyle(text, copy_.SearchColor));
  lURL->setStyleSheet(SampleStyle(text, copy_.URLColor));
  for (QLabel* l : {lKludge, lHeader, lQuote, lText, lSearch, lURL}) l->setFont(f);
}

void TEditOptionsForm::ShowFontLabels() {
  lReadFont->setText(FontLabelText(copy_.ReaderFont));
  lEditFont->setText(FontLabelText(copy_.EditorFont));
  lPrintFont->setText(FontLabelText(copy_.PrintFont));
}

void TEditOptionsForm::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Qt sends a show event each time the window appears. Filling the list a second time would
  // discard the marks changed so far.
  if (!shown_) {
    shown_ = true;
    FormShow();
  }
}

void TEditOptionsForm::FormShow() {
  // The conference number decides the box here: "-1" clears it and "12" checks it, whatever
  // ShowCopy set before.
  cbAutoSave->setChecked(NumberOrMinusOne(QStringToCp1252(eSaveConf->text())) >= 0);
  cbAutoSaveClick();
  {
    // The wait cursor and the pump live only in this block, so the normal cursor is back once the
    // conferences are loaded.
    TWaitCursor wait;
    TEventPump pump = WindowPump();
    grid_.Fill(copy_.UserName.UserId, &pump);
  }
  // The view learns of the loaded rows only here, so selecting a row and fitting the columns have
  // to come after it.
  gridModel_->Reset();
  if (grid_.Count() > 0) ForumGrid->SelectRow(0);
  ForumGrid->FitLastColumn();
}

// Switching off writes "-1" into the hidden field, which stands for no backup conference when the
// controls are read. The earlier number is not remembered: "12", then off and on again, leaves
// "-1" to be replaced.
void TEditOptionsForm::cbAutoSaveClick() {
  const bool on = cbAutoSave->isChecked();
  eSaveConf->setVisible(on);
  bSaveConf->setVisible(on);
  if (!on) eSaveConf->setText("-1");
}

// The dialog gets a local value, and copy_ changes only after its OK, so a cancel leaves both the
// setting and the samples alone.
void TEditOptionsForm::SampleClick(uint32_t TEditorOptions::*color, const std::string& caption) {
  uint32_t c = copy_.*color;
  if (!AskColor(caption, c)) return;
  copy_.*color = c;
  ShowSamples();
}

// Text colour and background sit inside ReaderFont. A pointer to a colour member of TEditorOptions
// can't reach them, so they have handlers of their own.
void TEditOptionsForm::SampleFontClick() {
  uint32_t c = copy_.ReaderFont.Color;
  if (!AskColor("Text Colour", c)) return;
  copy_.ReaderFont.Color = c;
  ShowSamples();
}

void TEditOptionsForm::SampleBackgroundClick() {
  uint32_t c = copy_.ReaderFont.BkColor;
  if (!AskColor("Background Colour", c)) return;
  copy_.ReaderFont.BkColor = c;
  ShowSamples();
}

// data refers into copy_, so the changes below are already part of what an OK stores. One handler
// serves the reader, editor and print fonts.
void TEditOptionsForm::FontClick(TmyFontData TEditorOptions::*member, const std::string& caption) {
  TmyFontData& data = copy_.*member;
  QFont f = font();
  FontDataToFont(data, &f);
  if (!AskFont(caption, f)) return;
  const uint32_t background = data.BkColor;
  // FontToFontData clears data before filling it. The colour survives because it is passed by
  // value, but the background has to be saved beforehand and put back.
  FontToFontData(f, data.Color, data);
  // The font dialog knows no background: the one chosen stays (the editor's white
  // page would otherwise turn black under its black text).
  data.BkColor = background;
  // Run for all three fonts, although only the reader's font affects the samples.
  ShowSamples();
  ShowFontLabels();
}

// The view asks for each cell and role separately. A role not dealt with here gets an empty value,
// which leaves the default look.
QVariant TEditOptionsForm::ForumCell(int row, int column, int role) {
  const TConfFlagEntry& e = grid_.Entries()[size_t(row)];
  if (role == Qt::DisplayRole) {
    if (column == 0) return QString::number(e.Conference);
    if (column == 1) return e.Marked ? QString(" X ") : QString();
    // A conference may have no name to show; its cell then stays blank while number and mark still
    // appear.
    std::optional<std::string> name = grid_.Name(row);
    return name ? Cp1252ToQString(*name) : QString();
  }
  if (role == Qt::FontRole && column == 1) {
    QFont f = ForumGrid->font();
    f.setBold(true);
    return f;
  }
  if (role == Qt::TextAlignmentRole && column < 2) return int(Qt::AlignCenter);
  return {};
}

// Changes only the list held in grid_. The host hears of it in FormCloseOK, so Cancel drops the
// marks.
void TEditOptionsForm::ForumGridToggle() {
  const int r = ForumGrid->CurrentRow();
  if (r < 0) return;
  grid_.Toggle(r);
  gridModel_->RowChanged(r);
}

void TEditOptionsForm::ForumGridKey(char key) {
  const int match = grid_.TypeKey(key);
  // A negative result means no match, and the selection stays. The search text is shown in both
  // cases, so the user sees what has been typed so far.
  if (match >= 0) ForumGrid->SelectRow(match);
  lSpeed->setText(Cp1252ToQString(grid_.SearchText()));
}

// Rebuilds the list from filters_, so marks changed in the list must have been taken over first or
// they are lost. The add, edit and delete handlers start with TakeFilterChecks for that reason.
void TEditOptionsForm::ShowFilters(int select) {
  // Adding and checking items sends itemChanged. Its handler would read marks from a half-built
  // list, where a new item still counts as unchecked, and write them into filters_.
  QSignalBlocker block(FilterListBox);
  FilterListBox->clear();
  for (const THeaderFilter& f : filters_.Entries()) {
    auto* item = new QListWidgetItem(Cp1252ToQString(f.Name), FilterListBox);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(f.Viewable ? Qt::Checked : Qt::Unchecked);
  }
  // An index outside the list, such as -1 after the last filter was deleted, selects nothing.
  if (select >= 0 && select < FilterListBox->count()) FilterListBox->setCurrentRow(select);
  // Called directly because the signals are still blocked; it brings the list of viewable headers
  // up to date.
  FilterListBoxClick();
}

// Row i of the list stands for entry i of filters_, so the list must not be sorted or filtered on
// its own. Both counts are checked in case they differ.
void TEditOptionsForm::TakeFilterChecks() {
  for (int i = 0; i < FilterListBox->count() && i < filters_.Count(); ++i)
    filters_.SetViewable(i, FilterListBox->item(i)->checkState() == Qt::Checked);
}

void TEditOptionsForm::FilterListBoxClick() {
  TakeFilterChecks();
  FilterViewList->clear();
  for (const std::string& n : filters_.ViewableNames()) FilterViewList->addItem(Cp1252ToQString(n));
  // Previews the names in the reader's colours: header colour on the reader's background.
  QPalette p = FilterViewList->palette();
  p.setColor(QPalette::Base, ColorOf(copy_.ReaderFont.BkColor));
  p.setColor(QPalette::Text, ColorOf(copy_.HeaderColor));
  FilterViewList->setPalette(p);
}

void TEditOptionsForm::bAddFilterClick() {
  TakeFilterChecks();
  std::string name;
  bool hide = false;
  if (!EditHeaderFilter(this, name, hide)) return;
  const int existing = filters_.Find(name);
  if (existing >= 0) {
    if (!AskWarningYesNo("Header already exist. Replace?")) return;
    filters_.Replace(existing, name);
    ShowFilters(existing);
    return;
  }
  // Add gives the index of the new entry, which is then selected.
  ShowFilters(filters_.Add(name, hide));
}

void TEditOptionsForm::bEditFilterClick() {
  TakeFilterChecks();
  const int r = FilterListBox->currentRow();
  if (r < 0 || r >= filters_.Count()) return;
  std::string name = filters_.Entries()[size_t(r)].Name;
  // The edit dialog asks whether to hide, while the entry stores whether it is viewable, so the
  // value is turned round: viewable true becomes hide false.
  bool hide = !filters_.Entries()[size_t(r)].Viewable;
  if (!EditHeaderFilter(this, name, hide)) return;
  filters_.Edit(r, name, hide);
  ShowFilters(r);
}

void TEditOptionsForm::bDeleteFilterClick() {
  TakeFilterChecks();
  const int r = FilterListBox->currentRow();
  if (r < 0 || r >= filters_.Count()) return;
  filters_.Delete(r);
  // Selects the entry that moved up, or the new last one. Deleting row 2 of three gives min(2, 1)
  // = 1; deleting the only row gives min(0, -1) = -1 and no selection.
  ShowFilters(std::min(r, filters_.Count() - 1));
}

void TEditOptionsForm::bDefaultsClick() {
  if (!AskYesNo("Load Default Filters?")) return;
  std::vector<std::string> lines;
  LoadDefaultFilters(lines);
  // Replaces only the working list. The caller's lines keep the old filters until OK, so Cancel
  // still undoes this.
  filters_.Load(lines);
  ShowFilters(0);
}

void TEditOptionsForm::bHelpClick() { ShowHelp(kToolsHelpFile, kHelpContext); }

// The control values are merged into copy_, which already holds the chosen colours and fonts. The
// marks in the filter list have to be taken over before its lines are produced.
void TEditOptionsForm::FormCloseOK() {
  ReadBackOptions(Controls(), copy_);
  TakeFilterChecks();
  filterLines_ = filters_.Lines();
  {
    // The lock covers only the assignment. It is released before the host is called, so other
    // users of the settings do not wait for the host.
    std::lock_guard lock(SettingsLock);
    opts_ = copy_;
  }
  // The settings are stored by this point, so a conference refused by the host does not undo them.
  // The failures are only reported, and the dialog still closes.
  flagFailures_ = grid_.WriteBack(copy_.UserName.UserId);
  if (!flagFailures_.empty()) {
    std::string text = "The host did not store the selection of conference";
    for (const TConfFlagFailure& f : flagFailures_) {
      char status[16];
      // Hexadecimal without a prefix: conference 12 with status 26 is listed as " 12 (1A)". An
      // unsigned 32-bit value takes at most 8 digits, so the buffer is large enough.
      snprintf(status, sizeof status, "%X", f.Status);
      text += " " + std::to_string(f.Conference) + " (" + status + ")";
    }
    ShowErrorBox(text);
  }
}

// Storing comes before the base class ends the dialog, so a failure message appears while the
// window is still open. Any other result skips it, and the working copy is simply dropped.
void TEditOptionsForm::done(int r) {
  if (r == QDialog::Accepted) FormCloseOK();
  QDialog::done(r);
}

void TEditOptionsForm::bSaveConfClick() {
  std::string line;
  // A cancelled pick keeps the number already in the field.
  if (!PickConferenceLine(this, line)) return;
  eSaveConf->setText(QString::number(ConferenceOfListLine(line)));
}
