/*
 * Builds and updates the progress window of a running job. The job drives it through the setters
 * and polls Cancelled, since nothing here stops the work. Clicks arrive only while the job lets Qt
 * process events.
 */
#include "gui/progressform.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/asklib.h"
#include "gui/cp1252.h"

TProgressForm::TProgressForm(QWidget* Parent, bool WithCancel)
    : QWidget(Parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  Panel1 = new QFrame(this);
  Panel1->setFrameShape(QFrame::StyledPanel);
  lTitle = new QLabel(Panel1);
  QFont bold = lTitle->font();
  bold.setBold(true);
  bold.setItalic(true);
  lTitle->setFont(bold);
  lTitle->setAlignment(Qt::AlignCenter);
  lInfo = new QLabel(Panel1);
  lInfo->setAlignment(Qt::AlignCenter);
  ProgressBar1 = new QProgressBar(Panel1);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  auto* pl = new QVBoxLayout(Panel1);
  pl->addWidget(lTitle);
  pl->addWidget(lInfo);
  pl->addWidget(ProgressBar1);
  // Without this branch bCancel stays null, so code using the button has to test it.
  if (WithCancel) {
    bCancel = new QPushButton(tr("Cancel"), Panel1);
    bCancel->setObjectName("bCancel");
    connect(bCancel, &QPushButton::clicked, this, [this] { bCancelClick(); });
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(bCancel);
    row->addStretch(1);
    pl->addLayout(row);
  }
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(Panel1);
  resize(360, WithCancel ? 140 : 110);
}

void TProgressForm::SetTitle(const std::string& Text) { lTitle->setText(Cp1252ToQString(Text)); }
void TProgressForm::SetInfo(const std::string& Text) { lInfo->setText(Cp1252ToQString(Text)); }
void TProgressForm::SetRange(int Min, int Max) { ProgressBar1->setRange(Min, Max); }
void TProgressForm::SetPosition(int Position) { ProgressBar1->setValue(Position); }

void TProgressForm::bCancelClick() {
  // Only a request: the window stays up until its owner removes it.
  Cancelled = true;
  // The method is public and can be called on a form built without the button.
  if (bCancel) bCancel->setEnabled(false);
}

void TProgressForm::closeEvent(QCloseEvent* e) {
  // Only the job that shows the window ends it.
  DefaultBeep();
  // An ignored close event keeps the window open. This also refuses a close() from the program
  // itself, so the owner has to use hide() or delete.
  e->ignore();
}
