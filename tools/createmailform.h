// TCreateMailForm ("Create Message"): the kind of a new message, how a reply
// carries the original, and the conferences a new message is posted in.
#pragma once
#include <QDialog>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hostclient/qorecords.h"
#include "tools/createnewmail.h"

class QCheckBox;
class QPushButton;
class QRadioButton;
class QTabWidget;
class TToolGrid;
class TToolGridModel;

// The Forums page's list: one entry per conference of the user's effective list.
class TCreateMailModel {
 public:
  struct Entry {
    int32_t Row;  // 1-based
    int32_t Conference;
    bool Tag;
  };
  // The user's effective conferences from the host, all untagged.
  void Load();
  void Set(std::vector<int32_t> conferences);
  int Count() const { return static_cast<int>(entries_.size()); }
  const Entry& At(int row) const { return entries_[static_cast<size_t>(row)]; }
  int RowOf(int32_t conference) const;  // -1 when not listed
  void Toggle(int row);
  void ClearTags();
  std::vector<int32_t> Tagged() const;  // list order

 private:
  std::vector<Entry> entries_;
};

class TCreateMailForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 25090;
  enum Kind { kNew, kReplyAuthor, kReplyRecipient, kForward };

  explicit TCreateMailForm(QWidget* parent = nullptr);
  // Before showing: the kind preselected and the current conference.
  void Prepare(bool isNew, bool reply, bool forward, int32_t currentConf);
  // FormShow's list, from the host (tests may Set the model instead).
  void LoadConferences();

  Kind ChosenKind() const;
  int ReplyMode() const;  // 1 quote, 2 add the original, 0 none
  bool IncludeKludges() const;
  int32_t SelectedConference() const;
  // Writes "$MPOST.DAT" for the tagged conferences and describes the target
  // into Conf; false as WriteMultiPostFile answers.
  bool WriteMultiPostFile(TMultiPostFile& file, TConfDesc& conf,
                          const std::function<void(const std::string&, uint32_t)>& hostError);

  TCreateMailModel& Model() { return model_; }
  void Refresh();
  void ToggleRow(int row);
  void bClearTagsClick();

  QTabWidget* PageControl;
  QRadioButton *rbNew, *rbReply, *rbReplyOther, *rbForward;
  QRadioButton *rbReplyQuote, *rbReplyTextAdd, *rbNoReplyText;
  QCheckBox* cbIncKludge;
  TToolGrid* ForumGrid;
  QPushButton *bOK, *bCancel, *bHelp, *bClearTags;

 private:
  void KindChanged();
  QVariant Cell(int row, int column, int role) const;

  TCreateMailModel model_;
  TToolGridModel* gridModel_;
  int32_t current_ = 0;
};
