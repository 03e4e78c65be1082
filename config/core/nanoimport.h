// nanoimport: the network manager's "&Import" (the window "Import Master ...
// Network Echos: NAME"), without Qt. It runs the network update of one network
// from its raw NA and NO files, forced, and for a file network lets the
// operator restrict it to file distribution networks (FDNs) named in them.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "engine/netdbupd.h"

namespace config {

// The configuration program's network update: its log goes to the import
// window's console, errors in red, and the window keeps drawing meanwhile.
class TGuiNetworkUpdate : public TNetworkUpdate {
 public:
  struct THooks {
    std::function<void()> Idle;                          // process the window's events
    std::function<void(const std::string&)> Log, Error;  // one console line each
  };
  TGuiNetworkUpdate(const TKZConfig& cfg, const std::string& systemDir, THooks hooks)
      : TNetworkUpdate(cfg, systemDir), hooks_(std::move(hooks)) {}

  bool CanContinue() override;
  void WriteLog(const std::string& text) override;
  void WriteError(const std::string& text) override;

 private:
  THooks hooks_;
};

}  // namespace config

namespace netsetup {

class NanoImportModel {
 public:
  NanoImportModel(const TKZConfig& cfg, std::string systemDir, uint8_t kind, const TNetworkRec& net);

  // The manager opens the window only for a network with a raw NA or NO name;
  // otherwise it shows this ("No NANO files defined"); empty when it may open.
  static std::string CannotOpen(const TNetworkRec& net);
  // "Import Master Mail Network Echos: FIDO".
  std::string Caption() const;
  // The FDN panel is a file network's.
  bool ShowFdnPanel() const;

  // "START": the forced update of the kind, of this network alone, taking only
  // the FDNs of fdnTag (blank: all of them). True when the update reports an
  // update; Network() then holds the record it wrote back.
  bool Start(const std::string& fdnTag, const config::TGuiNetworkUpdate::THooks& hooks);
  const TNetworkRec& Network() const { return net_; }

  // The raw list files of the network (empty where it names none): the NANO
  // directory and the name, "NA" or "NO" added to a name without an extension.
  std::string RawFile(bool na) const;
  // "Pick": the FDN words of the raw NA then NO list, sorted, each once; empty
  // when the files are missing or hold no echo.
  std::vector<std::string> PickChoices() const;
  // The FDN tag from the chosen words.
  static std::string JoinPicked(const std::vector<std::string>& picked);

 private:
  TKZConfig cfg_;
  std::string dir_;
  uint8_t kind_;
  TNetworkRec net_;
};

}  // namespace netsetup
