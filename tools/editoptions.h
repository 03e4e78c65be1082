// TEditOptionsForm ("Editor Options"): the reader's and editor's settings, the
// user's selected conferences on the host and the Internet header filters.
//
// The window works on a copy of the settings and of the filter list; OK writes
// both back into what it was given and stores the conference selection on the
// host; Cancel changes nothing. The settings reach the registry when the reader
// closes (SaveEditorOptions), not here.
#pragma once
#include <QDialog>
#include <QLabel>
#include <functional>
#include <string>
#include <vector>

#include "tools/confflags.h"
#include "tools/editglob.h"
#include "tools/editoptmodel.h"
#include "tools/filterlist.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QWidget;
class TToolGrid;
class TToolGridModel;

// A label that reports clicks (the colour samples).
class TSampleLabel : public QLabel {
 public:
  using QLabel::QLabel;
  std::function<void()> Clicked;

 protected:
  void mousePressEvent(QMouseEvent* e) override;
};

class TEditOptionsForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 25300;
  // Closing: the window's close handling (OK: FormCloseOK), then the dialog's own.
  void done(int r) override;
  // OPTS and FILTERS are written on OK only.
  TEditOptionsForm(TEditorOptions& opts, std::vector<std::string>& filters, QWidget* parent = nullptr);

  const TEditorOptions& Copy() const { return copy_; }
  TConfFlagGrid& ForumEntries() { return grid_; }
  THeaderFilterList& Filters() { return filters_; }
  // What OK's write-back of the conference flags could not store.
  const std::vector<TConfFlagFailure>& FlagFailures() const { return flagFailures_; }

  QTabWidget* PageControl;
  QWidget *ReadPage, *CreatePage, *ForumsPage, *FilterPage;
  QCheckBox *cbShowKludges, *cbSnoopMode, *cbSelected, *cbAutoJumpConf, *cbSmiley, *cbFollowLast, *cbBeepDirect,
      *cbQuote, *cbAutoSpell, *cbFilterOn, *cbAutoSave, *cbDirect;
  QLineEdit *eFolderPath, *eFolderExt, *eDownloadPath, *eExtEditor, *eReplyHdr, *eSignature, *eTagLine, *eNewsAddress,
      *eSaveConf;
  QComboBox* eDateFormat;
  QRadioButton *rbCrash, *rbImmediate, *rbHold;
  QPushButton* bSaveConf;
  QWidget* SamplePanel;
  TSampleLabel *lKludge, *lHeader, *lQuote, *lText, *lSearch, *lURL;
  QLabel *lReadFont, *lEditFont, *lPrintFont;
  QPushButton *bReadFont, *bEditFont, *bPrintFont;
  TToolGrid* ForumGrid;
  QLabel* lSpeed;
  QListWidget *FilterListBox, *FilterViewList;
  QPushButton *bAddFilter, *bEditFilter, *bDeleteFilter, *bDefaults;
  QPushButton *bOK, *bCancel, *bHelp;

  // Handlers.
  void FormShow();
  void cbAutoSaveClick();
  void bSaveConfClick();
  void SampleClick(uint32_t TEditorOptions::*color, const std::string& caption);
  void SampleFontClick();
  void SampleBackgroundClick();
  void FontClick(TmyFontData TEditorOptions::*font, const std::string& caption);
  void ForumGridToggle();
  // A key typed into the conference grid (digits search, others clear).
  void ForumGridKey(char key);
  void FilterListBoxClick();
  void bAddFilterClick();
  void bEditFilterClick();
  void bDeleteFilterClick();
  void bDefaultsClick();
  void bHelpClick();
  // The controls into the copy, the copy and filters into the caller's, and the
  // selection onto the host (OK).
  void FormCloseOK();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void ShowCopy();
  TEditOptionsControls Controls() const;
  void ShowSamples();
  void ShowFontLabels();
  void ShowFilters(int select);
  void TakeFilterChecks();
  QVariant ForumCell(int row, int column, int role);

  TEditorOptions& opts_;
  std::vector<std::string>& filterLines_;
  TEditorOptions copy_;
  TConfFlagGrid grid_;
  THeaderFilterList filters_;
  std::vector<TConfFlagFailure> flagFailures_;
  TToolGridModel* gridModel_;
  bool shown_ = false;
};
