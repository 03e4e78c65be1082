/*
 * Answers a session's questions about nodes and AKAs by calling the database functions and copying
 * what they find into the session's own structures. The lookups that can fail read into a local
 * record first and touch the caller's structure only on success, so false leaves it as it was.
 * Several methods bear the name of the database function they call; the leading "::" is what
 * reaches that function and not the method itself.
 */
#include "mailer/sessdir.h"

#include <algorithm>

#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "databases/aliaslib.h"
#include "databases/nbdb.h"
#include "databases/nlfind.h"

namespace {

// Nodelist texts keep blanks as "_".
std::string Blanks(std::string s) {
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

}  // namespace

// An empty result means either no name or a refused one; only why tells them apart. It is set on
// refusal and never cleared, so pass an empty string.
std::string SpecialInboundDir(const std::string& inboundPath, const std::string& name, std::string* why) {
  const std::string n = StrTrimBoth(name);
  if (n.empty()) return std::string();
  if (!IsSpecialDirName(n)) {
    if (why != nullptr) *why = "the special directory \"" + n + "\" is not a bare directory name";
    return std::string();
  }
  return AddBackSlash(inboundPath) + n + "/";
}

// Returns true even when the special directory was refused: the passwords and session types still
// hold, and only SpecialInbound stays empty.
bool TSystemSessionDirectory::LookupNodeBook(const std::string& addressList, TNodeBookInfo& info) {
  TNodeBookRec rec{};
  if (!::LookupNodeBook(sysDir_, addressList, rec)) return false;
  info = TNodeBookInfo{};
  info.Address = AddrToStr(rec.Addr);
  info.SessionPassword = rec.SessionPwd.str();
  info.PacketPassword = rec.PacketPwd.str();
  info.SessionTypes = rec.SessionMethods;
  std::string why;
  info.SpecialInbound = SpecialInboundDir(cfg_.InboundPath.str(), rec.SpecialDir.str(), &why);
  // A special directory that cannot be used leaves the node without one:
  // a caller that fails its password then gets no session at all.
  if (!why.empty() && Log != nullptr) Log->Error("! Node Book " + info.Address + ": " + why);
  return true;
}

bool TSystemSessionDirectory::FindNodelistEntry(const std::string& address, TNodelistIdent& entry) {
  TNodelistRec rec{};
  const TFtnAddr main = cfg_.MainAddr.address;
  if (!::FindNodelistEntry(cfg_.NodeListPath.str(), main, address, rec, true)) return false;
  // Reset only after the lookup succeeded, so nothing of an earlier entry remains in fields not
  // set below.
  entry = TNodelistIdent{};
  entry.Zone = rec.Zone;
  entry.SystemName = Blanks(rec.SystemName.str());
  entry.Location = Blanks(rec.Location.str());
  entry.Sysop = Blanks(rec.Sysop.str());
  entry.Phone = rec.Phone.str();
  entry.NodeFlags = rec.NodeFlags;
  entry.Cost = rec.Cost;
  entry.LocalNumber = rec.LongDistOff != 0;
  return true;
}

std::string TSystemSessionDirectory::AkaAddressList() { return ::AkaAddressList(); }

std::string TSystemSessionDirectory::BuildAkaList(const std::string& remoteAddress, size_t limit) {
  TFullAddr main = cfg_.MainAddr;
  std::string list;
  ::BuildAkaList(remoteAddress, main, list, limit);
  return list;
}

bool TSystemSessionDirectory::FindAkaForZone(uint16_t zone, const std::string& domain, TFullAddr& aka) {
  TAliasRec rec{};
  if (!::FindAkaForZone(zone, domain, rec)) return false;
  aka = rec.Addr;
  return true;
}
