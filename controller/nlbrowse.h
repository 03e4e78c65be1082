// nlbrowse: the nodelist browser (a scrolling list of the compiled nodelist in
// address or sysop order, searched by address or sysop name) and the manual poll
// dialog that uses it. KZONLINE, KZTOOLS and KZNLIST link them (library kznlbrowse).
//
// What the dialogs decide lives in plain classes (TNLBrowser, TManualPollModel) that
// tests drive without a display; the forms only show and forward.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QDialog>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "databases/nldb.h"
#include "gui/isambrowser.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class TFormPlaceKeeper;

constexpr int kNlBrowseHelp = 27000;
constexpr int kManualPollHelp = 32000;
// Where KZONLINE keeps the dialogs' places between runs.
inline constexpr const char* kNlBrowsePlace = "KZOnline\\NLBrowse";
inline constexpr const char* kManualPollPlace = "KZOnline\\ManualPoll";
constexpr int kNlAddrIndex = 1;
constexpr int kNlSysopIndex = 2;

// A search text turned into the index and the key to look for (the text upper case).
struct TNlSearch {
  int32_t KeyNr = kNlAddrIndex;
  std::string Key;
  // Not empty: the text is no address (the strict reader's refusal); nothing is searched.
  std::string Refused;
};
// Empty text: nothing. A first character that is a digit, ".", "/" or ":" searches the
// address index: a whole number is a node of MainAddr's zone and net, NET/NODE a node of
// MainAddr's zone, ZONE:NET only zone and net (the first 4 key characters), a point
// after the node as in a whole address; each part is read strictly ("1:110/2x" and
// "5/65536" are refused). Otherwise the sysop index with the compiler's sysop key.
std::optional<TNlSearch> NlSearchFor(const std::string& Text, const TFtnAddr& MainAddr);

// "zone:net/node" with ".point" when the point is not 0.
std::string NlEntryAddress(const TNodelistRec& Entry);
// The grid's header and a row: address 15, sysop 30, location 30, system name 35,
// blank-separated, cut and padded to 128.
std::string NlBrowseHeader();
std::string NlBrowseRow(const TNodelistRec& Entry);
// The two lines under the grid.
std::string NlBrowseLabel1(const TNodelistRec& Entry);
std::string NlBrowseLabel2(const TNodelistRec& Entry);

// The browser without its form: the open nodelist and the cursor over one index.
class TNLBrowser {
 public:
  explicit TNLBrowser(const TKZConfig& Cfg, int Rows = 16);
  ~TNLBrowser();
  TNLBrowser(const TNLBrowser&) = delete;
  TNLBrowser& operator=(const TNLBrowser&) = delete;

  // Opens the nodelist of the configuration's nodelist path; false with Message()
  // (what the operator is shown) when it cannot be browsed.
  bool Open();
  bool Opened() const { return opened_; }
  const std::string& Message() const { return message_; }
  const std::string& Directory() const { return dir_; }

  // The first row, then the search when Search is not empty; false with Message()
  // when the search failed.
  bool Show(const std::string& Search);
  // Searches (the text upper case); false with Message() "Search operation failed"
  // when nothing is at or after the key, or the reader's refusal of an address
  // that is none.
  bool SearchNodelist(const std::string& Text);
  // First key at or after Key in index KeyNr, switching the grid to it.
  bool FindNodeKey(int32_t KeyNr, const std::string& Key);
  bool SetSort(int32_t KeyNr);
  int32_t Sort() const { return browser_ ? browser_->Index() : kNlAddrIndex; }
  bool SortSysopEnabled();

  // Reads the entry under the cursor into Selected(); false when there is none.
  bool ShowCurrentNode();
  const TNodelistRec& Selected() const { return selected_; }
  std::string Label1() const { return label1_; }
  std::string Label2() const { return label2_; }

  TIsamBrowser* Grid() { return browser_.get(); }
  std::string BuildRow(int32_t Ref);

 private:
  TKZConfig cfg_;
  int rows_;
  std::string dir_;
  std::unique_ptr<TNLbase> db_;
  std::unique_ptr<TIsamBrowser> browser_;
  bool opened_ = false;
  std::string message_;
  TNodelistRec selected_{};
  std::string label1_, label2_;
};

class TNLBrowseForm : public QDialog {
  Q_OBJECT
 public:
  // Opens the nodelist; when that fails the operator is shown why and Opened() is
  // false: callers then do not show the form.
  explicit TNLBrowseForm(const TKZConfig& Cfg, QWidget* Parent = nullptr);
  bool Opened() const { return model_.Opened(); }
  // Shows the form modally (test seams honoured); QDialog::Accepted on OK.
  int Run();
  const TNodelistRec& Selected() const { return model_.Selected(); }
  TNLBrowser& Model() { return model_; }

  QLineEdit* eSearch;
  QRadioButton* rbSortSysop;
  QRadioButton* rbSortNode;
  QPushButton* Button1;
  QPushButton* bOK;
  QPushButton* bCancel;
  QPushButton* bHelp;
  QLabel* Label1;
  QLabel* Label2;
  TIsamBrowserView* Browser = nullptr;
  // The program's help file ("KZONLINE.HLP"; KZTOOLS and KZNLIST set theirs) and
  // the keeper of the form's place (they set their own key).
  std::string HelpFile = "KZONLINE.HLP";
  TFormPlaceKeeper* Place;

  void FormShow();
  void bHelpClick();
  void eSearchExit();
  void BrowserRowChanged();
  void bOKClick();

 private:
  void SyncRadios();
  void keyPressEvent(QKeyEvent* Event) override;
  TNLBrowser model_;
  bool searchModified_ = false;
};
