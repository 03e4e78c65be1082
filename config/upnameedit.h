// TUpNameEditForm: one uploader name of the TIC processor's list, the address
// of the uploading node and the name recorded for its files (decisions in
// config/core/upnames.h).
#pragma once
#include <QDialog>

#include "config/core/upnames.h"

class QLineEdit;

class TUpNameEditForm : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kHelpContext = 55201;

  explicit TUpNameEditForm(QWidget* parent = nullptr);
  void Show(const UpNameEditModel& m);
  UpNameEditModel Fields() const;
  // The OK's check: a refused address is shown and focused.
  bool FormCloseQuery();

  QLineEdit *eAddress, *eName;
};
