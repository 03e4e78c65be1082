// The helpers the setup dialogs share: the Windows-1252 key filter, help
// contexts and the list fillers' Qt side.
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "gui/cp1252.h"
#include "gui/entrylib.h"
#include "gui/setup/setupforms.h"

namespace {

// A typed character that Windows-1252 cannot hold is dropped with a beep.
class TCp1252Filter : public QObject {
 public:
  explicit TCp1252Filter(QObject* parent) : QObject(parent) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Looks only at key presses; other events take the default path.
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    const QString t = static_cast<QKeyEvent*>(event)->text();
    for (QChar c : t) {
      if (c.unicode() < 32 || c.unicode() == 127) continue;  // control keys pass
      const std::string b = QStringToCp1252(QString(c));
      // A "?" from the conversion is taken to mean that the character has no Windows-1252 byte, so
      // a question mark really typed has to be told apart from it.
      if (b == "?" && c != QChar('?')) {
        KeyFilterBeep();
        // True ends the event here, so the edit never sees the key.
        return true;
      }
    }
    return false;
  }
};

}  // namespace

// The edit is the filter's parent, so the filter is deleted with it.
void InstallCp1252Filter(QWidget* edit) { edit->installEventFilter(new TCp1252Filter(edit)); }

void SetHelpContext(QWidget* widget, int context) { widget->setProperty("HelpContext", context); }

// The nearest widget with a context above 0 wins; a 0 on a child does not hide its parent's
// context. Answers 0 when none is found.
int HelpContextOf(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    const QVariant v = w->property("HelpContext");
    if (v.isValid() && v.toInt() > 0) return v.toInt();
  }
  return 0;
}

void ShowSetupList(QComboBox* box, const TSetupList& list) {
  box->clear();
  for (const TListEntry& e : list) {
    // Without data the item yields an invalid QVariant, which ListNumberOf turns back into
    // kNoListNumber.
    if (e.Number == kNoListNumber)
      box->addItem(Cp1252ToQString(e.Text));
    else
      box->addItem(Cp1252ToQString(e.Text), QVariant(e.Number));
  }
}

void ShowSetupList(QListWidget* box, const TSetupList& list) {
  box->clear();
  for (const TListEntry& e : list) {
    // Constructing the item with the box as parent appends it and hands over its ownership.
    auto* item = new QListWidgetItem(Cp1252ToQString(e.Text), box);
    if (e.Number != kNoListNumber) item->setData(Qt::UserRole, QVariant(e.Number));
  }
}

// An index out of range, such as -1 for no selection, also gives an invalid QVariant and so
// kNoListNumber.
int32_t ListNumberOf(const QComboBox* box, int index) {
  const QVariant v = box->itemData(index);
  return v.isValid() ? v.toInt() : kNoListNumber;
}

int32_t ListNumberOf(const QListWidget* box, int index) {
  const QListWidgetItem* item = box->item(index);
  if (!item) return kNoListNumber;
  const QVariant v = item->data(Qt::UserRole);
  return v.isValid() ? v.toInt() : kNoListNumber;
}

// Row is created without a parent, so the caller must add it to the dialog's layout. Help stays
// null without a caption and is not connected here; with okAccepts false, neither is OK.
TDialogButtons MakeDialogButtons(QDialog* dialog, bool okAccepts, const char* helpCaption) {
  TDialogButtons b{};
  b.OK = new QPushButton("OK", dialog);
  b.OK->setDefault(true);
  b.Cancel = new QPushButton("Cancel", dialog);
  QObject::connect(b.Cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  if (okAccepts) QObject::connect(b.OK, &QPushButton::clicked, dialog, &QDialog::accept);
  b.Row = new QHBoxLayout;
  b.Row->addStretch(1);
  b.Row->addWidget(b.OK);
  b.Row->addWidget(b.Cancel);
  if (helpCaption) {
    b.Help = new QPushButton(helpCaption, dialog);
    b.Row->addWidget(b.Help);
  }
  return b;
}
