// A scripted dial-up backend living in the test process: a phone book with
// stored users and passwords, the states (and errors) a dial goes through, the
// result it gives, and a record of what it was asked. Its reports come at once
// on the dialling thread, or from a thread of its own (FromThread), which a
// test joins with Join().
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/kyras.h"

namespace rasfake {

struct TStep {
  uint32_t State;
  uint32_t Error;
};

struct TStored {
  std::string User, Password;
  bool PasswordSaved = true;
};

class TFakeRas : public TRasBackend {
 public:
  // The script.
  std::vector<std::string> Entries;
  std::map<std::string, TStored> Stored;
  uint32_t StoredResult = 0;  // what GetEntryDialParams answers (120: not implemented)
  std::vector<TStep> Steps = {{0, 0}, {2, 0}, {kRasConnected, 0}};
  uint32_t DialResult = 0;
  uint32_t DialHandle = 0x51;  // handed back by a dial, even a failed one
  uint32_t HangUpResult = 0;
  bool FromThread = false;
  // Run on the reporting thread before the first report (a test's gate).
  std::function<void()> BeforeReport;
  std::map<uint32_t, std::string> ErrorTexts = {{676, "The line is busy."}};
  // Missing functions (Has answers false for them).
  std::vector<TRasFunction> Missing;

  // What it saw.
  struct TDial {
    std::string Entry, User, Password, Domain;
  };
  std::vector<TDial> Dials;
  std::vector<uint32_t> HungUp;
  // Active connections: handle -> entry.
  std::map<uint32_t, std::string> Active;

  ~TFakeRas() override { Join(); }
  void Join() {
    if (worker_.joinable()) worker_.join();
  }

  std::string Name() const override { return "scripted"; }
  bool Has(TRasFunction f) const override {
    for (TRasFunction m : Missing)
      if (m == f) return false;
    return true;
  }
  uint32_t Dial(const void*, const char*, TRasDialParams* params, TRasDialNotify notify, void* window,
                uint32_t* conn) override {
    if (params->Size != sizeof *params) return 632;
    Dials.push_back({RasText(params->EntryName), RasText(params->UserName), RasText(params->Password),
                     RasText(params->Domain)});
    *conn = DialHandle;
    if (DialResult == 0) Active[DialHandle] = RasText(params->EntryName);
    const std::vector<TStep> steps = Steps;
    auto report = [steps, notify, window, gate = BeforeReport] {
      if (gate) gate();
      for (const TStep& s : steps) notify(window, s.State, s.Error);
    };
    if (FromThread) {
      Join();
      worker_ = std::thread(report);
    } else {
      report();
    }
    return DialResult;
  }
  uint32_t EnumEntries(const char*, const char*, TRasEntryName* entries, uint32_t* bytes, uint32_t* count) override {
    if (entries->Size != sizeof *entries) return 632;
    const uint32_t need = uint32_t(Entries.size() * sizeof(TRasEntryName));
    if (*bytes < need) {
      *bytes = need;
      return kRasBufferTooSmall;
    }
    for (size_t i = 0; i < Entries.size(); ++i) {
      entries[i].Size = sizeof(TRasEntryName);
      SetRasText(entries[i].EntryName, Entries[i]);
    }
    *count = uint32_t(Entries.size());
    return 0;
  }
  uint32_t EnumConnections(TRasConn* conns, uint32_t* bytes, uint32_t* count) override {
    if (conns->Size != sizeof *conns) return 632;
    const uint32_t need = uint32_t(Active.size() * sizeof(TRasConn));
    if (*bytes < need) {
      *bytes = need;
      return kRasBufferTooSmall;
    }
    size_t i = 0;
    for (const auto& [handle, entry] : Active) {
      conns[i].Size = sizeof(TRasConn);
      conns[i].Conn = handle;
      SetRasText(conns[i].EntryName, entry);
      ++i;
    }
    *count = uint32_t(Active.size());
    return 0;
  }
  uint32_t HangUp(uint32_t conn) override {
    HungUp.push_back(conn);
    if (HangUpResult == 0) Active.erase(conn);
    return HangUpResult;
  }
  uint32_t GetConnectStatus(uint32_t, TRasConnStatus*) override { return 120; }
  uint32_t GetErrorString(uint32_t code, char* buffer, uint32_t size) override {
    const auto it = ErrorTexts.find(code);
    if (it == ErrorTexts.end() || size == 0) return 87;
    std::string text = it->second.substr(0, size - 1);
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return 0;
  }
  uint32_t GetEntryDialParams(const char*, TRasDialParams* params, int32_t* passwordFound) override {
    if (StoredResult != 0) return StoredResult;
    const std::string entry = RasText(params->EntryName);
    const auto it = Stored.find(entry);
    *passwordFound = 0;
    SetRasText(params->UserName, it == Stored.end() ? "" : it->second.User);
    SetRasText(params->Password, it == Stored.end() || !it->second.PasswordSaved ? "" : it->second.Password);
    SetRasText(params->Domain, it == Stored.end() ? "" : "WORKGROUP");
    if (it != Stored.end()) *passwordFound = it->second.PasswordSaved ? 1 : 0;
    return it == Stored.end() ? 623 : 0;
  }
  uint32_t GetProjectionInfo(uint32_t, uint32_t, void*, uint32_t*) override { return 120; }

 private:
  std::thread worker_;
};

}  // namespace rasfake
