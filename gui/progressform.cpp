#include "gui/progressform.h"

#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "gui/cp1252.h"

TProgressForm::TProgressForm(QWidget* Parent) : QWidget(Parent, Qt::Dialog) {
  Panel1 = new QFrame(this);
  Panel1->setFrameShape(QFrame::StyledPanel);
  lTitle = new QLabel(Panel1);
  QFont bold = lTitle->font();
  bold.setBold(true);
  lTitle->setFont(bold);
  lInfo = new QLabel(Panel1);
  ProgressBar1 = new QProgressBar(Panel1);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  auto* pl = new QVBoxLayout(Panel1);
  pl->addWidget(lTitle);
  pl->addWidget(lInfo);
  pl->addWidget(ProgressBar1);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(Panel1);
  resize(360, 110);
}

void TProgressForm::SetTitle(const std::string& Text) { lTitle->setText(Cp1252ToQString(Text)); }
void TProgressForm::SetInfo(const std::string& Text) { lInfo->setText(Cp1252ToQString(Text)); }
void TProgressForm::SetRange(int Min, int Max) { ProgressBar1->setRange(Min, Max); }
void TProgressForm::SetPosition(int Position) { ProgressBar1->setValue(Position); }
