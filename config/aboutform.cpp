/*
 * Builds the whole About dialog in its constructor: a framed panel with product, version and
 * memory lines above an OK button. The memory figures are read once, so they do not change while
 * the dialog is open.
 */
#include "config/aboutform.h"

#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/cfglib.h"
#include "common/verlib.h"
#include "config/core/aboutinfo.h"
#include "gui/setup/setupforms.h"
#include "platform/names.h"

TAboutForm::TAboutForm(QWidget* parent) : QDialog(parent) {
  setObjectName("AboutForm");
  setWindowTitle("About KZCONFIG");
  SetHelpContext(this, kHelpContext);
  auto* panel = new QFrame(this);
  panel->setFrameShape(QFrame::StyledPanel);
  ProductName = new QLabel("Vantorim Ravelo/Win/Brakken5!", panel);
  // Works on a copy of the label's font, so the family stays and only weight and size change.
  QFont big = ProductName->font();
  big.setBold(true);
  big.setPointSize(big.pointSize() + 3);
  ProductName->setFont(big);
  Version = new QLabel(QString("Version 3.0pr  Configuration Revision: %1").arg(kConfigRevision), panel);
  // The line stays blank when the program file has no readable version record.
  BuildLine = new QLabel(QString::fromStdString(FileVersionText(plat::ProgramPath())), panel);
  const TMemoryInfo mem = ReadMemInfo();
  PhysMem = new QLabel(QString::fromStdString(MemoryTotalText(mem)), panel);
  MemLoad = new QLabel(QString::fromStdString(MemoryLoadText(mem)), panel);
  auto* pv = new QVBoxLayout(panel);
  pv->addWidget(ProductName);
  pv->addWidget(Version);
  pv->addWidget(BuildLine);
  auto* mf = new QFormLayout;
  mf->addRow("Physical Memory Available in Windows:", PhysMem);
  mf->addRow("Memory in Use:", MemLoad);
  pv->addLayout(mf);
  OKButton = new QPushButton("OK", this);
  OKButton->setDefault(true);
  connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
  auto* v = new QVBoxLayout(this);
  v->addWidget(panel);
  v->addWidget(OKButton, 0, Qt::AlignHCenter);
  // Must come after the layouts are filled, as sizeHint() depends on them. The width is at least
  // 380; the 0 leaves the height to the contents.
  setFixedSize(sizeHint().expandedTo(QSize(380, 0)));
}
