/*
 * Builds the dialog that tries out a file request against a mailer line's settings, and runs the
 * request when Start is clicked. The constructor lays out the fields and fills them with the
 * test's defaults. A click then turns the fields into options, pairs them with data from the
 * line's snapshot and hands both to TFileRequestTest. The result is kept in the dialog, listed in
 * the response box and logged through the line's sink.
 */
#include "controller/freqwin.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

#include "gui/cp1252.h"
#include "gui/helpservice.h"
#include "gui/testseams.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"

TFileRequestForm::TFileRequestForm(TNodeRec* Line, QWidget* Parent) : QDialog(Parent), line_(Line) {
  setObjectName("TFileRequestForm");
  setWindowTitle(kFreqTestTitle);
  setProperty("HelpContext", kHelpContext);
  InstallHelpKey(this, "KZONLINE.HLP");
  auto* g = new QGridLayout(this);
  g->addWidget(new QLabel("Remote Address:", this), 0, 0);
  eAddress = new QLineEdit(this);
  eAddress->setObjectName("eAddress");
  eAddress->setMaxLength(60);
  g->addWidget(eAddress, 0, 1);
  g->addWidget(new QLabel("Connect Speed:", this), 1, 0);
  eSpeed = new QLineEdit(this);
  eSpeed->setObjectName("eSpeed");
  g->addWidget(eSpeed, 1, 1);
  cbKzOnly = new QCheckBox("KZ Only", this);
  cbKzOnly->setObjectName("cbKzOnly");
  g->addWidget(cbKzOnly, 0, 2);
  cbSecured = new QCheckBox("Secured Session", this);
  cbSecured->setObjectName("cbSecured");
  g->addWidget(cbSecured, 1, 2);
  g->addWidget(new QLabel("Files to request (one a line):", this), 2, 0, 1, 3);
  meRequest = new QPlainTextEdit(this);
  meRequest->setObjectName("meRequest");
  g->addWidget(meRequest, 3, 0, 1, 3);
  lResponse = new QLabel(kFreqTestLabel, this);
  g->addWidget(lResponse, 4, 0, 1, 3);
  lbResponse = new QListWidget(this);
  lbResponse->setObjectName("lbResponse");
  lbResponse->setFont(QFont("Monospace"));
  g->addWidget(lbResponse, 5, 0, 1, 3);
  Button1 = new QPushButton("&Start", this);
  HelpButton = new QPushButton("&Help", this);
  CloseButton = new QPushButton("&Close", this);
  g->addWidget(Button1, 6, 0);
  g->addWidget(HelpButton, 6, 1);
  g->addWidget(CloseButton, 6, 2);
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(HelpButton, &QPushButton::clicked, this, [this] { HelpButtonClick(); });
  // Closing accepts the dialog, so it ends with QDialog::Accepted, the same code Run pairs with
  // its "Close" answer.
  connect(CloseButton, &QPushButton::clicked, this, &QDialog::accept);
  resize(560, 460);
  FormShow();
}

int TFileRequestForm::Run() {
  return ExecModal(*this, kFreqTestTitle, "", {{"Close", QDialog::Accepted}}, 0);
}

// Resets the switches, address and speed to the test's defaults, overwriting what was typed; the
// request text and the last response stay.
void TFileRequestForm::FormShow() {
  const TFreqTestOptions d = TFileRequestTest::Defaults();
  cbKzOnly->setChecked(d.KzOnly);
  cbSecured->setChecked(d.Secured);
  eAddress->setText(Cp1252ToQString(d.Address));
  eSpeed->setText(Cp1252ToQString(d.Speed));
}

bool TFileRequestForm::Button1Click() {
  const std::string request = QStringToCp1252(meRequest->toPlainText());
  // A request of only blanks and line ends, such as " \r\n", counts as empty. Leaving before the
  // clear keeps the previous response on screen and in last_.
  if (request.find_first_not_of(" \t\r\n") == std::string::npos || line_ == nullptr) return false;
  lbResponse->clear();
  TFreqTestOptions o;
  o.Address = QStringToCp1252(eAddress->text().trimmed());
  o.Speed = QStringToCp1252(eSpeed->text().trimmed());
  o.KzOnly = cbKzOnly->isChecked();
  o.Secured = cbSecured->isChecked();
  // The line's published copy, never the record its thread writes.
  const TLineSnapshot snap = line_->Snapshot();
  // Only these three fields come from the line; the rest of the session keeps its initial state,
  // so each run starts afresh.
  TSessionLine copy;
  copy.Cfg = snap.Cfg;
  copy.HostNode = snap.HostNode;
  copy.LocalEmsi = snap.LocalEmsi;
  last_ = TFileRequestTest::Run(copy, o, request);
  // The "! " sets the error apart from the response lines, which are still listed after it.
  if (!last_.Error.empty()) lbResponse->addItem(Cp1252ToQString("! " + last_.Error));
  for (const std::string& l : last_.Response) lbResponse->addItem(Cp1252ToQString(l));
  // The verbose log of the run goes to the line window (and the line's log).
  if (line_->LineSink != nullptr)
    for (const std::string& l : last_.Log) line_->LineSink->LogLine(50000, 0xFFFFFF, l);
  // True means the request was run, even when last_.Error is set.
  return true;
}

void TFileRequestForm::HelpButtonClick() { ShowHelp("KZONLINE.HLP", kHelpContext); }
