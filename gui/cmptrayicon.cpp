/*
 * Keeps the wanted state of a tray icon (picture, hint, enabled) and brings the desktop into line
 * with it. The setters store their value and go through Update, which chooses between adding,
 * modifying and deleting on the backend; shown_ records whether the icon was really added. Clicks
 * travel the other way: the Qt backend turns activations into Mouse calls, which raise the
 * handlers and use the popup menu.
 */
#include "gui/cmptrayicon.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

namespace {

// The application's icon; a program without one shows the style's computer
// icon, so that an enabled tray icon is never invisible.
QIcon StartIcon() {
  QIcon icon = QApplication::windowIcon();
  if (icon.isNull() && QApplication::style() != nullptr)
    icon = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
  return icon;
}

}  // namespace

TTrayIcon::TTrayIcon(QObject* owner) : QObject(owner), icon_(StartIcon()) {
  backend_ = std::make_unique<TQtTrayBackend>(this);
}

TTrayIcon::TTrayIcon(QObject* owner, std::unique_ptr<ITrayBackend> backend)
    : QObject(owner), backend_(std::move(backend)), icon_(StartIcon()) {}

TTrayIcon::~TTrayIcon() {
  if (shown_) backend_->Delete();
}

void TTrayIcon::SetIcon(const QIcon& icon) {
  // An equal cacheKey means the same icon, so the copy is skipped. Update still runs, which gives
  // an enabled icon that could not be added another try.
  if (icon.cacheKey() != icon_.cacheKey()) icon_ = icon;
  Update(kTrayIcon);
}

void TTrayIcon::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  Update(kTrayAll);
}

void TTrayIcon::SetHint(const QString& hint) {
  if (hint == hint_) return;
  hint_ = hint;
  Update(kTrayTip);
}

// Add takes icon and hint whole, so flags matter only once the icon is shown. A failed Add leaves
// shown_ false and the next Update tries again. Delete is also called when nothing was added, as
// when a hint is set before enabling, so a backend must accept that.
void TTrayIcon::Update(int flags) {
  if (!icon_.isNull() && enabled_) {
    if (shown_) backend_->Modify(flags, icon_, hint_);
    else shown_ = backend_->Add(icon_, hint_);
  } else {
    backend_->Delete();
    shown_ = false;
  }
}

void TTrayIcon::Mouse(TTrayMouse action) {
  switch (action) {
    case TTrayMouse::Move:
      if (OnMouseMove) OnMouseMove(this);
      break;
    case TTrayMouse::LeftDown:
      if (OnLeftBtnClick) OnLeftBtnClick(this);
      break;
    case TTrayMouse::LeftDoubleClick:
      if (OnLeftBtnDblClick) OnLeftBtnDblClick(this);
      if (PopupMenu != nullptr && AutoShow && !PopupMenu->actions().isEmpty()) PopupMenu->actions().first()->trigger();
      break;
    case TTrayMouse::RightDown:
      if (OnRightBtnClick) OnRightBtnClick(this);
      if (PopupMenu != nullptr) {
        // The default item is the one a double click triggers.
        if (AutoShow && !PopupMenu->actions().isEmpty()) PopupMenu->setDefaultAction(PopupMenu->actions().first());
        backend_->Popup(PopupMenu);
      }
      break;
  }
}

// ---- QSystemTrayIcon --------------------------------------------------------

TQtTrayBackend::TQtTrayBackend(TTrayIcon* owner) : owner_(owner) {}

// Defined here because unique_ptr needs the complete QSystemTrayIcon to delete it, and the header
// only declares that class.
TQtTrayBackend::~TQtTrayBackend() = default;

bool TQtTrayBackend::Add(const QIcon& icon, const QString& tip) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  // Created and connected once: Delete only hides the object, so adding again reuses it and a
  // click is not reported twice.
  if (!icon_) {
    icon_ = std::make_unique<QSystemTrayIcon>();
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, owner_,
                     [owner = owner_](QSystemTrayIcon::ActivationReason reason) {
                       switch (reason) {
                         case QSystemTrayIcon::Trigger: owner->Mouse(TTrayMouse::LeftDown); break;
                         case QSystemTrayIcon::DoubleClick: owner->Mouse(TTrayMouse::LeftDoubleClick); break;
                         case QSystemTrayIcon::Context: owner->Mouse(TTrayMouse::RightDown); break;
                         default: break;
                       }
                     });
  }
  icon_->setIcon(icon);
  icon_->setToolTip(tip);
  icon_->show();
  return true;
}

void TQtTrayBackend::Modify(int flags, const QIcon& icon, const QString& tip) {
  if (!icon_) return;
  if (flags & kTrayIcon) icon_->setIcon(icon);
  if (flags & kTrayTip) icon_->setToolTip(tip);
}

void TQtTrayBackend::Delete() {
  if (icon_) icon_->hide();
}

void TQtTrayBackend::Popup(QMenu* menu) { menu->popup(QCursor::pos()); }
