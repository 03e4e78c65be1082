// portprop: the port tuning dialog of a line ("Comm Properties"). The controller
// loads it from the line and stores what the operator set; the dialog itself only
// knows its defaults.
#pragma once
#include <cstdint>

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTabWidget;

// Where the dialog's place is kept between runs.
inline constexpr const char* kPortPropPlace = "KZOnline\\PortProp";

// The values of the first page.
struct TPortTuning {
  int32_t CharReadySleep = 30;
  int32_t NoAbortSleep = -1;
  int32_t RXFERSleep = 30;
  int32_t TXFERSleep = 30;
  int32_t RBuf = 4096;
  int32_t TBuf = 2048;
};

class TPortPropForm : public QDialog {
  Q_OBJECT
 public:
  explicit TPortPropForm(QWidget* Parent = nullptr);
  // Fills the first page with the defaults.
  void bDefaultsClick();
  // The first page as numbers; false when a field is not a whole number.
  bool Tuning(TPortTuning& Out) const;
  void SetTuning(const TPortTuning& In);

  QTabWidget* Pages;
  QLineEdit* eCharReadySleep;
  QLineEdit* eNoAbortSleep;
  QLineEdit* eRXFERSleep;
  QLineEdit* eTXFERSleep;
  QLineEdit* eRBuf;
  QLineEdit* eTBuf;
  QPushButton* bDefaults;
  QLineEdit* ePortRBuf;
  QLineEdit* ePortTBuf;
  QCheckBox* cbShowInfo;
  QPushButton* bOK;
  QPushButton* bCancel;
};
