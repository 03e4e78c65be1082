/*
 * Lets the operator edit a port's tuning numbers and driver settings in a dialog of two pages.
 * SetTuning fills the six fields of the first page, and Tuning reads them back as a whole or not
 * at all. The dialog stores nothing itself: the caller fills it, runs it and, after OK, asks for
 * the values. The fields of the driver page are created here but take no part in SetTuning or
 * Tuning.
 */
#include "controller/portprop.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "gui/qtformpos.h"

namespace {

QLineEdit* NumberField(QWidget* parent) {
  auto* e = new QLineEdit(parent);
  // Allows -1 up to 1073741824. The validator belongs to the field and goes with it. Unfinished
  // input such as an empty field or a lone minus can still be present, so ReadInt checks again.
  e->setValidator(new QIntValidator(-1, 1 << 30, e));
  e->setMaximumWidth(90);
  return e;
}

// A field with a note to its right.
QWidget* WithNote(QLineEdit* field, const char* note, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  // The layout moves the field from its first parent to this new widget, so both are placed and
  // deleted together.
  l->addWidget(field);
  l->addWidget(new QLabel(note, w));
  l->addStretch();
  return w;
}

bool ReadInt(const QLineEdit* e, int32_t& out) {
  bool ok = false;
  const int v = e->text().trimmed().toInt(&ok);
  // On failure the target keeps its value: " 12 " gives 12, while an empty field answers false.
  if (ok) out = v;
  return ok;
}

}  // namespace

TPortPropForm::TPortPropForm(QWidget* Parent) : QDialog(Parent) {
  setWindowTitle("Comm Properties");
  setObjectName("PortPropForm");
  new TFormPlaceKeeper(this, kPortPropPlace);
  Pages = new QTabWidget(this);

  auto* tuning = new QWidget(Pages);
  auto* f1 = new QFormLayout(tuning);
  eCharReadySleep = NumberField(tuning);
  eNoAbortSleep = NumberField(tuning);
  eRXFERSleep = NumberField(tuning);
  eTXFERSleep = NumberField(tuning);
  eRBuf = NumberField(tuning);
  eTBuf = NumberField(tuning);
  bDefaults = new QPushButton("Defaults", tuning);
  f1->addRow("Char Ready Sleep", eCharReadySleep);
  f1->addRow("No Abort Sleep", eNoAbortSleep);
  f1->addRow("ReceiveBlock Sleep", eRXFERSleep);
  f1->addRow("Transmit Block Sleep", eTXFERSleep);
  f1->addRow("Receive Buffer", WithNote(eRBuf, "(Recommend: 2048-4096)", tuning));
  f1->addRow("Transmit Buffer", WithNote(eTBuf, "(Recommend: 0-4096)", tuning));
  f1->addRow("", bDefaults);
  Pages->addTab(tuning, "CPU/CPS Tuning ");

  auto* driver = new QWidget(Pages);
  auto* f2 = new QFormLayout(driver);
  ePortRBuf = NumberField(driver);
  ePortTBuf = NumberField(driver);
  cbShowInfo = new QCheckBox("Show Comm Driver Port Information on Startup", driver);
  f2->addRow("Comm Driver Receive Buffer", ePortRBuf);
  f2->addRow("Comm Driver Transmit Buffer", ePortTBuf);
  f2->addRow(cbShowInfo);
  auto* note1 = new QLabel("These are comm driver buffer sizes. The driver may or may not allow you to change them.", driver);
  note1->setWordWrap(true);
  f2->addRow(note1);
  f2->addRow(new QLabel("NOTE: QO! will only work with Maximum 4K buffers)", driver));
  Pages->addTab(driver, "Comm Driver");

  bOK = new QPushButton("OK", this);
  bCancel = new QPushButton("Cancel", this);
  bOK->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(bOK);
  buttons->addWidget(bCancel);
  auto* lay = new QVBoxLayout(this);
  lay->addWidget(Pages);
  lay->addLayout(buttons);

  connect(bDefaults, &QPushButton::clicked, this, [this] { bDefaultsClick(); });
  // OK closes the dialog without looking at the fields; a bad number shows only when the caller's
  // Tuning call answers false.
  connect(bOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Puts the values of a fresh TPortTuning into the fields only, so Cancel still discards them. The
// driver page is left as it is.
void TPortPropForm::bDefaultsClick() { SetTuning(TPortTuning{}); }

void TPortPropForm::SetTuning(const TPortTuning& In) {
  eCharReadySleep->setText(QString::number(In.CharReadySleep));
  eNoAbortSleep->setText(QString::number(In.NoAbortSleep));
  eRXFERSleep->setText(QString::number(In.RXFERSleep));
  eTXFERSleep->setText(QString::number(In.TXFERSleep));
  eRBuf->setText(QString::number(In.RBuf));
  eTBuf->setText(QString::number(In.TBuf));
}

bool TPortPropForm::Tuning(TPortTuning& Out) const {
  // Reads into a local copy and stops at the first field that is no number. Out is assigned only
  // after all six succeed, so the caller never sees a half-read set.
  TPortTuning t;
  if (!ReadInt(eCharReadySleep, t.CharReadySleep) || !ReadInt(eNoAbortSleep, t.NoAbortSleep) ||
      !ReadInt(eRXFERSleep, t.RXFERSleep) || !ReadInt(eTXFERSleep, t.TXFERSleep) || !ReadInt(eRBuf, t.RBuf) ||
      !ReadInt(eTBuf, t.TBuf))
    return false;
  Out = t;
  return true;
}
