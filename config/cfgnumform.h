// TCfgNumberForm: the "Enter Node Number" dialog of "&Open Configuration...":
// the configuration name typed or picked from the KZCFG.* files of the system
// directory ("STANDARD" for KZCFG.STD).
#pragma once
#include <string>
#include <vector>

#include <QDialog>

class QComboBox;
class QLabel;
class QPushButton;

class TCfgNumberForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 10100;
  static constexpr int kNodeHelpContext = 10101;

  explicit TCfgNumberForm(QWidget* parent = nullptr);
  // The combo's text is the current name; its list the names given (FormShow).
  void FormShow(const std::string& current, const std::vector<std::string>& names);
  std::string NodeText() const;

  QComboBox* eCurrentNode;
  QLabel* Label1;
  QPushButton *OKBtn, *CancelBtn, *HelpBtn;

 public slots:
  void HelpBtnClick();
};
