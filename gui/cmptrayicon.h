// cmptrayicon: TTrayIcon, an icon with a hint in the desktop's notification area
// whose mouse actions become events and a popup menu. The notification area is
// reached through ITrayBackend: TQtTrayBackend over QSystemTrayIcon in the
// programs, a recording fake in the tests. Without a system tray (offscreen,
// a bare X server) the backend adds nothing and nothing fails. The desktop
// reports no mouse movement over the icon, so OnMouseMove is never raised.
//
//   auto* tray = new TTrayIcon(form);          // the Qt backend
//   tray->SetHint("Vantorim Ravelo");
//   tray->PopupMenu = menu;                    // first item: double click action
//   tray->SetEnabled(true);                    // the icon appears
#pragma once
#include <functional>
#include <memory>

#include <QIcon>
#include <QObject>
#include <QString>

class QMenu;
class QSystemTrayIcon;

// Which parts of the icon an update changes (they may be combined).
enum TTrayFlags : int {
  kTrayMessage = 1,
  kTrayIcon = 2,
  kTrayTip = 4,
  kTrayAll = 7,
};

enum class TTrayMouse {
  Move,
  LeftDown,
  LeftDoubleClick,
  RightDown,
};

// The notification area.
class ITrayBackend {
 public:
  virtual ~ITrayBackend() = default;
  // Adds the icon; false when there is no notification area.
  virtual bool Add(const QIcon& icon, const QString& tip) = 0;
  // Changes the parts named by flags of the shown icon.
  virtual void Modify(int flags, const QIcon& icon, const QString& tip) = 0;
  virtual void Delete() = 0;
  // Pops the menu up at the mouse cursor.
  virtual void Popup(QMenu* menu) = 0;
};

class TTrayIcon : public QObject {
  Q_OBJECT
 public:
  using TNotify = std::function<void(TTrayIcon* sender)>;

  // Over QSystemTrayIcon.
  explicit TTrayIcon(QObject* owner);
  // Over the given backend (tests).
  TTrayIcon(QObject* owner, std::unique_ptr<ITrayBackend> backend);
  ~TTrayIcon() override;  // removes a shown icon

  const QIcon& Icon() const { return icon_; }
  void SetIcon(const QIcon& icon);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  const QString& Hint() const { return hint_; }
  void SetHint(const QString& hint);
  // The icon is in the notification area.
  bool Shown() const { return shown_; }

  QMenu* PopupMenu = nullptr;
  bool AutoShow = true;
  TNotify OnLeftBtnClick, OnLeftBtnDblClick, OnRightBtnClick, OnMouseMove;

  // A mouse action on the icon (the backend's report).
  void Mouse(TTrayMouse action);

 private:
  void Update(int flags);

  std::unique_ptr<ITrayBackend> backend_;
  QIcon icon_;
  bool enabled_ = false;
  bool shown_ = false;
  QString hint_;
};

// The notification area of the desktop, through QSystemTrayIcon.
class TQtTrayBackend : public ITrayBackend {
 public:
  explicit TQtTrayBackend(TTrayIcon* owner);
  ~TQtTrayBackend() override;
  bool Add(const QIcon& icon, const QString& tip) override;
  void Modify(int flags, const QIcon& icon, const QString& tip) override;
  void Delete() override;
  void Popup(QMenu* menu) override;

 private:
  TTrayIcon* owner_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};
