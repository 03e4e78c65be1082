#include "tools/rascomp.h"

#include <string.h>

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "platform/errors.h"

namespace {

// The components alive, by token: a backend's late report for a component
// already gone finds nothing here and is dropped.
struct TLiveComponents {
  std::mutex mu;
  std::unordered_map<uintptr_t, TRASComponent*> live;
  uintptr_t next = 0;
};

TLiveComponents& Live() {
  static TLiveComponents l;
  return l;
}

// Dial parameters hold a password: nothing of it stays behind on the stack.
void Wipe(TRasDialParams& p) { explicit_bzero(&p, sizeof p); }

}  // namespace

std::string RasStateText(int32_t state) {
  switch (state) {
    case 0: return "Opening Port...";
    case 1: return "Port Opened...";
    case 2: return "Dialing...";
    case 3: return "Modem connect...";
    case 4: return "Attempting to sign on...";
    case 5: return "Verifying username and password...";
    case 14: return "Authentication complete...";
    case 19: return "Sending username and password...";
    case 21: return "Logon Network...";
    case int32_t(kRasConnected): return "Connected...";
    case int32_t(kRasDisconnected): return "Disconnected...";
  }
  char text[64];
  std::snprintf(text, sizeof text, "Unknown RAS Connect State (%d)", state);
  return text;
}

uint32_t ReadStoredDialParams(const std::string& entry, TRasDialParams& params, bool& passwordFound) {
  params = TRasDialParams{};
  params.Size = sizeof params;
  SetRasText(params.EntryName, entry);
  int32_t found = 0;
  const uint32_t rc = RasGetEntryDialParams(nullptr, &params, &found);
  passwordFound = rc == 0 && found != 0;
  return rc;
}

TRASComponent::TRASComponent(QObject* owner) : QObject(owner) {
  auto& l = Live();
  std::lock_guard<std::mutex> g(l.mu);
  window_ = ++l.next;
  l.live[window_] = this;
}

TRASComponent::~TRASComponent() {
  auto& l = Live();
  std::lock_guard<std::mutex> g(l.mu);
  l.live.erase(window_);
}

void TRASComponent::Notify(void* window, uint32_t state, uint32_t error) {
  auto& l = Live();
  std::lock_guard<std::mutex> g(l.mu);
  const auto it = l.live.find(reinterpret_cast<uintptr_t>(window));
  if (it == l.live.end()) return;
  TRASComponent* c = it->second;
  // Posted while the component is known to live; its destructor drops what is
  // still queued for it.
  QMetaObject::invokeMethod(
      c, [c, state, error] { c->DispatchDialEvent(state, error); }, Qt::QueuedConnection);
}

void TRASComponent::DispatchDialEvent(uint32_t state, uint32_t error) {
  emit OnDialEvent(this, int32_t(state), int32_t(error), RasStateText(int32_t(state)));
}

int32_t TRASComponent::ListEntries(std::vector<std::string>& list) {
  TRasEntryName names[kMaxEntries]{};
  for (TRasEntryName& n : names) n.Size = sizeof n;
  uint32_t bytes = sizeof names, count = 0;
  const uint32_t rc = RasEnumEntries(nullptr, nullptr, names, &bytes, &count);
  if (rc != 0) return int32_t(rc);
  // A backend that claims more than the buffer holds is read to the buffer's end.
  if (count > kMaxEntries) count = kMaxEntries;
  for (uint32_t i = 0; i < count; ++i) list.push_back(RasText(names[i].EntryName));
  return 0;
}

int32_t TRASComponent::DialRasEntry(const std::string& entry, const std::string& user, const std::string& password) {
  connection_ = 0;
  // A cut name or password would dial as someone else, or fail as a wrong login.
  constexpr size_t kRoom = sizeof(TRasDialParams::UserName) - 1;
  if (entry.size() > kRoom || user.size() > kRoom || password.size() > kRoom)
    return int32_t(plat::ERROR_INVALID_PARAMETER);
  TRasDialParams params{};
  params.Size = sizeof params;
  SetRasText(params.EntryName, entry);
  SetRasText(params.UserName, user);
  SetRasText(params.Password, password);
  uint32_t rc = 0;
  if (user.empty() || password.empty()) {
    TRasDialParams stored;
    bool passwordFound = false;
    rc = ReadStoredDialParams(entry, stored, passwordFound);
    if (rc == plat::ERROR_CALL_NOT_IMPLEMENTED) {
      rc = 0;  // a backend without stored parameters: dial with what was given
    } else if (rc == 0) {
      // The entry's stored values, with the given user and password put back
      // unless they are empty and the entry has its own.
      const bool storedUser = user.empty() && stored.UserName[0] != 0;
      const bool storedPassword = password.empty() && passwordFound;
      stored.Size = sizeof stored;
      SetRasText(stored.EntryName, entry);
      if (!storedUser) SetRasText(stored.UserName, user);
      if (!storedPassword) SetRasText(stored.Password, password);
      params = stored;
    }
    Wipe(stored);
  }
  if (rc != 0) {
    Wipe(params);
    return int32_t(rc);
  }
  uint32_t conn = 0;
  rc = RasDial(nullptr, nullptr, &params, &TRASComponent::Notify, reinterpret_cast<void*>(window_), &conn);
  Wipe(params);
  if (rc == 0) {
    connection_ = conn;
  } else if (conn != 0) {
    RasHangUp(conn);  // a half-made connection is not left behind
  }
  return int32_t(rc);
}

int32_t TRASComponent::HangUp() {
  if (connection_ == 0) return 0;
  const uint32_t rc = RasHangUp(connection_);
  if (rc == 0) connection_ = 0;
  return int32_t(rc);
}

void TRASComponent::GetErrorText(int32_t code, std::string& text) {
  char buffer[256] = {};
  if (RasGetErrorString(uint32_t(code), buffer, sizeof buffer) != 0) {
    text = "Unidentified Error";
    return;
  }
  buffer[sizeof buffer - 1] = 0;
  text = buffer;
}

void TRASComponent::FindActiveConnection(std::string& name) {
  std::vector<TRasConn> conns(kMaxConnections);
  for (TRasConn& c : conns) c.Size = sizeof c;
  uint32_t bytes = uint32_t(conns.size() * sizeof(TRasConn)), count = 0;
  if (RasEnumConnections(conns.data(), &bytes, &count) == 0 && count >= 1) {
    name = RasText(conns[0].EntryName);
    connection_ = conns[0].Conn;
  } else {
    name.clear();
  }
}
