// TAboutForm: "About KZCONFIG" with the product, version and build lines and
// the machine's memory.
#pragma once
#include <QDialog>

class QLabel;
class QPushButton;

class TAboutForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 60400;
  explicit TAboutForm(QWidget* parent = nullptr);

  QLabel *ProductName, *Version, *BuildLine, *PhysMem, *MemLoad;
  QPushButton* OKButton;
};
