// sessdir: the lookups of a session on a real installation: the node book
// KZNODE of the system directory, the compiled nodelist of the configuration
// and this system's AKAs (KZALIAS.DAT).
#pragma once
#include <string>

#include "common/cfglib.h"
#include "mailer/sessline.h"

class TSystemSessionDirectory : public ISessionDirectory {
 public:
  // SysDir ends in a separator; Cfg is the line's configuration copy (its
  // nodelist, inbound directory and main address are read on each call).
  TSystemSessionDirectory(std::string sysDir, const TKZConfig& cfg) : sysDir_(std::move(sysDir)), cfg_(cfg) {}

  bool LookupNodeBook(const std::string& addressList, TNodeBookInfo& info) override;
  bool FindNodelistEntry(const std::string& address, TNodelistIdent& entry) override;
  std::string AkaAddressList() override;
  std::string BuildAkaList(const std::string& remoteAddress, size_t limit) override;
  bool FindAkaForZone(uint16_t zone, const std::string& domain, TFullAddr& aka) override;

  // Where a node book entry that cannot be used is reported (nullptr: nowhere).
  ILineSink* Log = nullptr;

 private:
  std::string sysDir_;
  const TKZConfig& cfg_;
};

// The directory a node book entry's special directory names: a bare name (at
// most 8 characters, no separator, no "..") under the inbound directory, with
// a closing separator; "" for none, and for a name that is not bare (said in
// Why).
std::string SpecialInboundDir(const std::string& inboundPath, const std::string& name, std::string* why = nullptr);
