// RASComp: TRASComponent dials a phone-book entry through the dial-up backend
// (kyras), reports the dial's progress and hangs up.
//
// The backend reports progress from whatever thread it likes; each report is
// queued to the component's thread and arrives there as the OnDialEvent signal,
// with the state's text. A report for a component that no longer exists is
// dropped. Destroying a component does not hang its connection up.
#pragma once
#include <QObject>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/kyras.h"

// The progress text of a connection state ("Dialing...", "Connected...").
std::string RasStateText(int32_t state);

// Reads ENTRY's stored dial parameters from the default phone book into PARAMS
// (its Size and EntryName set first); the backend's result. PasswordFound says
// whether a password was stored.
uint32_t ReadStoredDialParams(const std::string& entry, TRasDialParams& params, bool& passwordFound);

class TRASComponent : public QObject {
  Q_OBJECT
 public:
  // Room in ListEntries and FindActiveConnection.
  static constexpr uint32_t kMaxEntries = 10;
  static constexpr uint32_t kMaxConnections = 25;

  explicit TRASComponent(QObject* owner = nullptr);
  ~TRASComponent() override;

  // The connection dialled or found; 0 when none.
  uint32_t Connection() const { return connection_; }

  // Appends the names of the default phone book to LIST; the backend's result
  // (0 = success). A phone book of more entries than there is room for fails
  // and appends nothing.
  int32_t ListEntries(std::vector<std::string>& list);
  // Dials ENTRY; 0 when the dial has started, else the error. An empty USER or
  // PASSWORD is taken from the entry's stored dial parameters when it has them.
  // A text longer than its field (256) is refused with 87 and nothing is dialled.
  int32_t DialRasEntry(const std::string& entry, const std::string& user, const std::string& password);
  // Hangs up the component's connection, if any; the backend's result (0 when
  // there was nothing to hang up).
  int32_t HangUp();
  // The backend's text of a dial error; "Unidentified Error" when it has none.
  void GetErrorText(int32_t code, std::string& text);
  // NAME := the entry of the first active connection, which becomes this
  // component's; empty when none is active or they cannot be listed.
  void FindActiveConnection(std::string& name);

 signals:
  // The dial's progress: the state, its error and the state's text.
  void OnDialEvent(TRASComponent* sender, int32_t state, int32_t error, const std::string& text);

 private:
  // Runs on the component's thread for each queued report of the backend.
  void DispatchDialEvent(uint32_t state, uint32_t error);
  static void Notify(void* window, uint32_t state, uint32_t error);

  uint32_t connection_ = 0;
  // The component's token handed to the backend in place of a window.
  uintptr_t window_ = 0;
};
