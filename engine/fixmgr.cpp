/*
 * Carries out link requests, reports and account changes for one node, for mail or file echoes.
 * OpenDatabases comes first, since the other calls work on the handles it leaves behind, together
 * with the NodeRec and NodeKnown the caller fills in. A request runs through EchoRequest: an echo
 * with a record here is linked or unlinked directly, while an unknown tag goes through UplinkCheck
 * to an uplink request file and a new pass-through echo. UplinkRelease undoes that once no other
 * node is linked. The mail and file variants share templates, with EchoTraits supplying the
 * differences.
 */
#include "engine/fixmgr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "common/attrlib.h"
#include "common/archlib.h"
#include "common/cfglib.h"
#include "common/datelib.h"
#include "common/kzfuncs.h"
#include "common/llistlib.h"
#include "common/qoapi.h"
#include "common/strlib.h"
#include "databases/aliaslib.h"
#include "databases/dblib.h"
#include "databases/echotag.h"

namespace {

constexpr const char* kEol = "\r\n";
// Bits of an echo's FixFlags. A hidden echo is refused on request and left out of the %LIST
// report; a forced one can be joined but not left.
constexpr uint32_t kFixHidden = 1;
constexpr uint32_t kFixForced = 2;
constexpr uint32_t kFixOwnNetOnly = 4;
// Same value as kFixOwnNetOnly but tested in another word: this bit belongs to the node's options,
// the other to the echo's FixFlags. Either one turns the network restriction on.
constexpr uint32_t kOptOwnNetOnly = 4;
constexpr size_t kTagMax = 80;

// Per-kind texts and fields of the two echo records.
template <typename Rec>
struct EchoTraits;

template <>
struct EchoTraits<TMailEchoRec> {
  static constexpr uint8_t kKind = TFixManager::kMail;
  static constexpr const char* kLinksTitle = "CURRENT MAIL ECHO LINKS FOR ";
  static constexpr const char* kNoAccount = "No Account Established. No Mail Echo Links Were Found";
  static constexpr const char* kNoLinks = "Account Established But No Mail Echo Links Were Found";
  static constexpr const char* kListTitle = "ECHO MAIL CONFERENCES AVAILABLE FOR ";
  static constexpr const char* kNotOpen = "! (1) Mail Echo Database not open";
  static std::string HostName(uint16_t conference) { return HostConfName(conference); }
  // Both specialisations take the same arguments so that NewPassThruEcho can call them alike; mail
  // uses the dupe checks and ignores the network, files do the reverse.
  static void FillPassThru(TMailEchoRec& r, const TNetworkRec&, uint8_t dupeChecks) { r.DupeChecks = dupeChecks; }
};

template <>
struct EchoTraits<TFileEchoRec> {
  static constexpr uint8_t kKind = TFixManager::kFile;
  static constexpr const char* kLinksTitle = "CURRENT FILE ECHO LINKS FOR ";
  static constexpr const char* kNoAccount = "No Account Established. No File Echo Links Were Found";
  static constexpr const char* kNoLinks = "Account Established But No File Echo Links Were Found";
  static constexpr const char* kListTitle = "ECHO FILE CONFERENCES AVAILABLE FOR ";
  static constexpr const char* kNotOpen = "! (1) File Echo Database not open";
  static std::string HostName(uint16_t area) { return HostFileAreaName(area); }
  static void FillPassThru(TFileEchoRec& r, const TNetworkRec& net, uint8_t) {
    // The path is cut to its first 50 characters before it is stored.
    r.PassThruDir = net.PassThruPath.view().substr(0, 50);
  }
};

// The echo whose tag equals tag (upper-cased comparison). Tag keys hold only a
// prefix of long tags, so every echo sharing the key is looked at.
template <typename Rec, typename Base>
int32_t FindEchoExact(Base& db, std::string_view tag, Rec& rec) {
  // Two forms of the tag are needed: want is compared with the index key, upper with the whole tag
  // in the record. Two long tags with the same first kTagKeyLen characters share a key, and the
  // second comparison tells them apart.
  const std::string want = TagKeyText(tag);
  const std::string upper = StrUpCase(tag);
  // The walk starts from a cleared key position, and SearchKey then moves to the first candidate.
  // The loop ends when the key prefix changes or the database reports an error.
  db.ClearKey(1);
  int32_t ref = 0;
  std::string key = want;
  db.SearchKey(1, ref, key);
  while (IsamOK && key.compare(0, kTagKeyLen, want) == 0) {
    Rec r{};
    db.GetRecRO(ref, &r);
    if (IsamOK && StrUpCase(r.Tag.view()) == upper) {
      // rec is written on a match alone, so after a result of -1 the caller's record is as it was.
      rec = r;
      return ref;
    }
    db.NextKey(1, ref, key);
  }
  return -1;
}

// Every network definition of a network file, in file order.
std::vector<TNetworkRec> ReadNetworks(const std::string& fileName) {
  // An unopenable file gives an empty list, which callers treat like a file without networks. A
  // partial record at the end is dropped, because fread must deliver one whole record to continue.
  std::vector<TNetworkRec> nets;
  std::FILE* f = std::fopen(fileName.c_str(), "rb");
  if (!f) return nets;
  TNetworkRec r{};
  while (std::fread(&r, sizeof r, 1, f) == 1) nets.push_back(r);
  std::fclose(f);
  return nets;
}

bool IsSecuredArea(const TSecurityRec& sec) {
  const uint16_t level = sec.Level;
  const uint32_t flags = sec.Flags;
  return level > 0 || static_cast<int32_t>(flags) > 0;
}

}  // namespace

TFixManager::TFixManager() = default;

// Closing twice does no harm: CloseDatabases acts on the open flags and clears them, so an earlier
// explicit call leaves nothing to do here.
TFixManager::~TFixManager() { CloseDatabases(); }

// Any kind other than kFile selects the mail side; NodeSecurity and NodeOptions follow the same
// rule, so the three agree on a given kind.
std::string TFixManager::NetworkFile(uint8_t kind) const {
  return SystemDir() + (kind == kFile ? "KZFNET.DAT" : "KZMNET.DAT");
}

const TSecurityRec& TFixManager::NodeSecurity(uint8_t kind) const {
  return kind == kFile ? NodeRec.FilefixSec : NodeRec.AreafixSec;
}

uint32_t TFixManager::NodeOptions(uint8_t kind) const {
  return kind == kFile ? NodeRec.FilefixOptions : NodeRec.AreafixOptions;
}

bool TFixManager::OpenDatabases(uint8_t kind) {
  // Set before anything is opened, because SetAccountActive, SetArchiver, SetNotify and
  // ReportNodeLinks later choose the mail or file fields of a node record by it.
  Kind = kind;
  const std::string dir = SystemDir();
  // Shared failure exit: logs the text and drops whatever was opened so far, so a false result
  // leaves no handle behind. The message is built by the caller beforehand and so holds the
  // IsamError from the failed open, not one from closing.
  auto fail = [&](const std::string& text) {
    WriteLog(text);
    CloseDatabases();
    return false;
  };
  auto errText = [](const char* what) {
    return std::string("! Error (") + std::to_string(IsamError) + ") Opening " + what + " ";
  };
  NodeBase = std::make_unique<TNBBase>(dir);
  // The flag goes up before IsOpen is tested because CloseDatabases releases just the handles
  // whose flag is set. The same order is kept for the other databases below.
  NodeOpen = true;
  if (!NodeBase->IsOpen) return fail("! Error opening Node book Database");
  if (kind != kMail && kind != kFile) return true;

  const bool mail = kind == kMail;
  LinkBase = std::make_unique<TEchoLinkBase>(dir + (mail ? "KZMLINK.DAT" : "KZFLINK.DAT"));
  LinkOpen = true;
  if (!LinkBase->IsOpen) return fail(errText(mail ? "Mail Link Database" : "File Link Database"));
  // One of the two echo databases is created and the other pointer stays null. A request of the
  // wrong kind therefore reaches EchoRequest with a null base and is answered as not available.
  if (mail) {
    MailEchoBase = std::make_unique<TMailEchoBase>(dir);
    MailEchoOpen = true;
    if (!MailEchoBase->IsOpen) return fail(errText("Mail Echo Database"));
  } else {
    FileEchoBase = std::make_unique<TFileEchoBase>(dir);
    FileEchoOpen = true;
    if (!FileEchoBase->IsOpen) return fail(errText("File Echo Database"));
  }
  MasterBase = std::make_unique<TMasterEchoBase>(dir + (mail ? "KZMNETDB.DAT" : "KZFNETDB.DAT"));
  MasterOpen = true;
  if (!MasterBase->IsOpen) return fail(errText(mail ? "Master Mail Echo Database" : "Master File Echo Database"));
  return true;
}

void TFixManager::CloseDatabases() {
  if (NodeOpen) NodeBase.reset();
  if (MasterOpen) MasterBase.reset();
  if (LinkOpen) LinkBase.reset();
  if (MailEchoOpen) MailEchoBase.reset();
  if (FileEchoOpen) FileEchoBase.reset();
  NodeOpen = MasterOpen = LinkOpen = MailEchoOpen = FileEchoOpen = false;
}

void TFixManager::WriteTitleBlock(std::ostream& f, std::string_view title) {
  const std::string rule = StrOfChar('-', 75);
  f << kEol << rule << kEol << title << kEol << rule << kEol << kEol;
}

// ---------------------------------------------------------------------------
// Echo requests

void TFixManager::MailEchoRequest(std::ostream& f, std::string_view line) {
  // The public calls bind record type, database and kind together; the templates trust that the
  // three match.
  EchoRequest<TMailEchoRec>(f, line, MailEchoBase.get(), kMail);
}

void TFixManager::FileEchoRequest(std::ostream& f, std::string_view line) {
  EchoRequest<TFileEchoRec>(f, line, FileEchoBase.get(), kFile);
}

// Answers one request line. Tests run from cheapest refusal to actual change, and the first that
// applies writes the rest of the reply line. With "+fido.ger ... thanks" the line becomes
// "+FIDO.GER ", the sign is removed, and the trimmed tag is "FIDO.GER". A line without a sign
// counts as a request to connect.
template <typename Rec, typename Base>
void TFixManager::EchoRequest(std::ostream& f, std::string_view lineIn, Base* echoBase, uint8_t kind) {
  if (lineIn.empty()) return;
  std::string line = StrUpCase(lineIn);
  if (const size_t dots = line.find("..."); dots != std::string::npos) line.resize(dots);
  // The reply line is begun here, so every path below has to finish it with a text and kEol. The
  // lead is 1 + 30 + 1 = 32 columns for a request of up to 30 characters, which is the indent
  // Connect uses.
  f << ' ' << StrPadCh(line, '.', 30) << ' ';

  const bool remove = !line.empty() && line[0] == '-';
  std::string tag = line;
  if (!tag.empty() && (tag[0] == '+' || tag[0] == '-')) tag.erase(0, 1);
  // Mail editors leave blanks around a tag ("+ FIDO.GER ", "FIDO.GER ... thanks"):
  // no tag holds one.
  tag = StrTrimBoth(tag);

  // Checked after the request has been echoed, so the remote still gets an answer; the cause goes
  // to the log.
  if (!echoBase || !LinkBase) {
    f << "NOT AVAILABLE." << kEol;
    WriteLog("! Echo request for " + tag + " with the echo databases closed");
    return;
  }

  Rec echo{};
  // A tag longer than a record holds names no echo of ours and none an uplink
  // could be asked for under that name.
  const bool fits = tag.size() <= kTagMax;
  // A hit is settled entirely inside this block. The uplink is considered just for tags that have
  // no echo record here, never for a hidden or inactive echo.
  if (fits && FindEchoExact(*echoBase, tag, echo) >= 0) {
    const uint32_t flags = echo.FixFlags;
    const TSecurityRec need = echo.Security;
    const TSecurityRec have = NodeSecurity(kind);
    if (echo.Inactive != 0 || (flags & kFixHidden)) {
      f << "NOT AVAILABLE." << kEol;
      return;
    }
    if (remove && (flags & kFixForced)) {
      f << "FORCED ECHO. CANNOT TURN OFF." << kEol;
      return;
    }
    // This test and the zone test below precede the link lookup, so they apply to a removal as
    // well as to a connection.
    if (!SecurityAllows(have, need)) {
      f << "SECURED AREA. CAN NOT CONNECT." << kEol;
      return;
    }
    // The zone of the echo's network must match the zone of the node's address. When the network
    // has no entry in the network file there is nothing to compare and the request goes on.
    if ((NodeOptions(kind) & kOptOwnNetOnly) || (flags & kFixOwnNetOnly)) {
      TNetworkRec net{};
      if (FindNetworkInFile(NetworkFile(kind), echo.NetName.view(), net)) {
        const uint16_t netZone = net.Zone;
        const uint16_t nodeZone = NodeRec.Addr.zone;
        if (!ZoneMatch(nodeZone, netZone)) {
          f << "WRONG ADDRESS. USE YOUR " << net.Name.str() << " ADDRESS" << kEol;
          return;
        }
      }
    }
    TEchoLinkRec link{};
    link.Node = NodeRec.Addr;
    link.NetName = echo.NetName.view();
    link.Tag = echo.Tag.view();
    // FindLink works on a copy, and DeleteLink below is given that same copy.
    TEchoLinkRec found = link;
    const bool linked = LinkBase->FindLink(found) >= 0;
    if (linked && !remove) {
      f << "ALREADY CONNECTED." << kEol;
    } else if (!linked && remove) {
      f << "NOT CONNECTED. NO NEED TO TURN OFF." << kEol;
    } else if (!linked) {
      Connect(f, need, echo.NetName.view(), echo.Tag.view(), false, kind);
    } else {
      if (LinkBase->DeleteLink(found) >= 0) {
        f << "DISCONNECTED." << kEol;
        // Runs after the node's own link is deleted, since UplinkRelease judges by the links that
        // remain.
        if (echo.PassThru != 0) UplinkRelease(echo, kind);
      } else {
        f << kEol;
        WriteLog("! IsamError (" + std::to_string(IsamError) + ") Deleting Link " + tag);
      }
    }
    return;
  }

  if (remove) {
    f << "NOT AVAILABLE TO TURN OFF." << kEol;
    return;
  }
  TNetworkRec net{};
  // The order matters: an overlong or empty tag is rejected before the master list is searched. A
  // successful UplinkCheck also fills net, which the calls below need.
  if (!fits || tag.empty() || !UplinkCheck(kind, tag, net)) {
    f << "NOT AVAILABLE." << kEol;
    return;
  }
  // This line is complete before NewPassThruEcho runs; the outcome of the connection then follows
  // as a second, indented line.
  f << "NOT AVAILABLE. UPLINK REQUEST BEING MADE." << kEol;
  WriteUplinkRequest(net, kind, '+', tag);
  NewPassThruEcho<Rec>(f, tag, net, kind);
}

// Adds the link of the requesting node, creating its account first if it has none. Returns true
// once the link is stored. With indent the result stands on a line of its own, as after an uplink
// request; without it, it completes the line EchoRequest began.
bool TFixManager::Connect(std::ostream& f, const TSecurityRec& echoSec, std::string_view netName,
                          std::string_view tag, bool indent, uint8_t kind) {
  // A node without an account has no granted rights to compare, so it may join open echoes but not
  // secured ones.
  if (!NodeKnown && IsSecuredArea(echoSec)) {
    f << "SECURED AREA. NO ACCOUNT ESTABLISHED." << kEol;
    return false;
  }
  if (NodeKnown && !SecurityAllows(NodeSecurity(kind), echoSec)) {
    f << "SECURED AREA. CAN NOT CONNECT." << kEol;
    return false;
  }
  const TFtnAddr nodeAddr = NodeRec.Addr;
  bool newAccount = false;
  if (!NodeKnown && NodeBase) {
    TNodeBookRec existing{};
    // NodeKnown is the caller's word, so the node book is asked again before adding; an existing
    // record is neither duplicated nor overwritten.
    if (NodeBase->FindNode(AddrToStr(nodeAddr), existing) < 0) {
      TNodeBookRec rec = NodeRec;
      const uint32_t now = NowDosStamp();
      rec.LastAreafixLink = now;
      rec.LastFilefixLink = now;
      rec.MailFlags = kMailHold | kMailDirect | kMailKillFile;   // 37
      rec.TicFlags = kMailHold | kMailDirect;                    // 5
      rec.AreafixNotifyFlags = kMailHold | kMailDirect | kMailKillMsg;  // 21
      rec.FilefixNotifyFlags = kMailHold | kMailDirect | kMailKillMsg;  // 21
      const uint16_t ownZone = OwnAddr.address.zone;
      // A node outside the system's own zone gets the AKA number for its zone, for packets and TIC
      // files alike. Otherwise the numbers stay as they are in NodeRec.
      if (!ZoneMatch(nodeAddr.zone, ownZone)) {
        const uint16_t aka = AkaNumberForZone(nodeAddr.zone, "");
        rec.PacketAka = aka;
        rec.TicAka = aka;
      }
      int32_t ref = 0;
      newAccount = NodeBase->AddNode(ref, rec) > 0;
      if (newAccount) {
        // Keeping the stored record and raising NodeKnown makes the following requests of this run
        // count as coming from a known node, so the account is created once.
        NodeRec = rec;
        NodeKnown = true;
      } else {
        WriteLog("! IsamError (" + std::to_string(IsamError) + ") Adding Node Account " + AddrToStr(nodeAddr));
      }
    }
  }
  TEchoLinkRec link{};
  link.Node = nodeAddr;
  link.NetName = netName;
  link.Tag = tag;
  // A failed account creation does not stop the link, and a failed link does not take back an
  // account just created.
  if (LinkBase->AddLink(link) < 0) {
    f << kEol;
    WriteLog("! IsamError (" + std::to_string(IsamError) + ") Adding Link " + std::string(tag) + " for " +
             AddrToStr(nodeAddr));
    return false;
  }
  if (indent) f << StrOfChar(' ', 32);
  f << (newAccount ? "CONNECTED. NEW ACCOUNT CREATED." : "CONNECTED. PREPARE TO RECEIVE.") << kEol;
  return true;
}

// Decides whether a tag may be requested from an uplink: the master list must hold it, and its
// network must have an uplink that takes requests and that this node has the rights for. net is
// filled on success alone.
bool TFixManager::UplinkCheck(uint8_t kind, std::string_view tag, TNetworkRec& net) {
  if (!MasterOpen || !MasterBase || !MasterBase->IsOpen) return false;
  TMasterEchoRec master{};
  {
    // The lock covers just the search; the result is in a local record, so the network file is
    // read without holding it.
    TKeyedBase::TLockScope lock(*MasterBase);
    if (MasterBase->FindEcho(tag, master) < 0) return false;
  }
  // The whole tags are compared without regard to case, so a record found under another tag is not
  // accepted.
  if (StrUpCase(master.Tag.view()) != StrUpCase(tag)) return false;
  const TSecurityRec& have = NodeSecurity(kind);
  for (const TNetworkRec& n : ReadNetworks(NetworkFile(kind))) {
    if (n.Name.view() != master.NetName.view()) continue;
    const uint16_t upZone = n.Uplink.zone;
    // Zone 0 means no uplink is set. An unsuitable entry is passed over rather than ending the
    // search, so a later entry with the same network name can still serve.
    if (upZone == 0 || n.UplinkRequests == 0) continue;
    TSecurityRec need{};
    need.Level = n.NeedLevel;
    need.Flags = n.NeedFlags;
    if (!SecurityAllows(have, need)) continue;
    net = n;
    return true;
  }
  return false;
}

bool TFixManager::WriteUplinkRequest(const TNetworkRec& net, uint8_t kind, char sign, std::string_view tag) {
  const TFtnAddr uplink = net.Uplink;
  const std::string name =
      AddBackSlash(RequestDir) + AddrToBase36(uplink) + (kind == kFile ? ".FFF" : ".AFF");
  std::string text;
  // An existing file is tried first, without O_CREAT, because its header is already there. Just a
  // missing file leads to creation, and O_EXCL ensures that the header is written by the process
  // that created it. If another process creates it in between, the second open fails and the
  // request is logged as an error.
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // The header carries the uplink's areafix password: owner-only file.
    fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      TFtnAddr own = OwnAddr.address;
      const uint16_t upZone = uplink.zone;
      // The request should come from an address in the uplink's zone. If no AKA is found for that
      // zone, the main address stays in use.
      if (!ZoneMatch(upZone, own.zone)) {
        TAliasRec aka{};
        if (FindAkaForZone(upZone, "", aka)) own = aka.Addr.address;
      }
      const uint16_t flags = net.UplinkFlags;
      text = net.Name.str() + "," + AddrToStr(own) + "," + SysopName + "," + AddrToStr(uplink) + "," +
             net.UplinkProgram.str() + "," + net.UplinkPassword.str() + ",$" + LongToHex(flags) + kEol;
      std::string kludge = MailFlagsToFlagsKludge(flags);
      if (!kludge.empty()) {
        if (kludge.size() > 80) kludge.resize(80);
        text += kludge + kEol;
      }
    }
  }
  if (fd < 0) {
    WriteLog("! Error (" + std::to_string(errno) + ") Writing Uplink Request " + name);
    return false;
  }
  // Header and request are gathered in one string and passed to a single write on the O_APPEND
  // descriptor.
  text += std::string(1, sign) + std::string(tag) + kEol;
  const ssize_t n = ::write(fd, text.data(), text.size());
  const bool ok = n == static_cast<ssize_t>(text.size());
  if (!ok) WriteLog("! Error (" + std::to_string(errno) + ") Writing Uplink Request " + name);
  ::close(fd);
  return ok;
}

// Creates the echo record for a tag that was just requested from the uplink, then links the
// requesting node and the uplink to it. These two links are what UplinkRelease later counts.
template <typename Rec>
void TFixManager::NewPassThruEcho(std::ostream& f, const std::string& tag, const TNetworkRec& net, uint8_t kind) {
  // The tag comes from a remote's request: one that cannot be stored whole and
  // safe makes no echo.
  if (const std::string why = EchoTagProblem(StrTrimBoth(tag)); !why.empty()) {
    WriteLog("! Passthru Echo not added: " + why);
    return;
  }
  Rec echo{};
  echo.PassThru = 1;
  // A pass-through echo has no conference of its own, which is why DescriptionOf does not look up
  // a host name for it.
  echo.Conference = kNoConference;
  echo.NetName = net.Name.view();
  echo.Tag = StrTrimBoth(tag);
  // The echo takes over the network's requirements, the same ones UplinkCheck tested, so later
  // nodes need the same rights to join it.
  echo.Security.Level = net.NeedLevel;
  echo.Security.Flags = net.NeedFlags;
  const uint16_t netZone = net.Zone;
  echo.Aka = AkaNumberForZone(netZone, "");
  EchoTraits<Rec>::FillPassThru(echo, net, DefaultDupeCheck);

  int32_t ref = 0;
  bool added = false;
  if constexpr (std::is_same_v<Rec, TMailEchoRec>)
    added = MailEchoBase->AddEcho(ref, echo) > 0;
  else
    added = FileEchoBase->AddEcho(ref, echo) > 0;
  if (!added) {
    WriteLog("! IsamError (" + std::to_string(IsamError) + ") Adding Passthru Echo " + echo.Tag.str());
    return;
  }
  const TSecurityRec need = echo.Security;
  // Connect has already reported a refusal or failure. The uplink is linked after the node, so
  // without the node's link none is made for the uplink.
  if (!Connect(f, need, echo.NetName.view(), echo.Tag.view(), true, kind)) return;
  TEchoLinkRec up{};
  up.Node = net.Uplink;
  up.NetName = echo.NetName.view();
  up.Tag = echo.Tag.view();
  if (LinkBase->AddLink(up) < 0) {
    const TFtnAddr uplink = net.Uplink;
    WriteLog("! IsamError (" + std::to_string(IsamError) + ") Adding Uplink Address");
    WriteLog("  - Uplink : " + AddrToStr(uplink));
    WriteLog("  - Echo   : " + echo.Tag.str());
  }
}

// Drops a pass-through echo once nobody but the uplink is linked. Example: with nodes A, B and
// uplink U, removing A leaves 2 links and nothing happens; removing B leaves 1, which is U's, so a
// '-' request is written and both link and echo are deleted.
template <typename Rec>
void TFixManager::UplinkRelease(const Rec& echo, uint8_t kind) {
  TEchoLinkRec last{};
  const int32_t left = LinkBase->CountEchoLinks(echo.Tag.view(), last);
  if (left > 1) return;
  TNetworkRec net{};
  // The uplink is not stored in the echo, so it is determined again from the master list and
  // network file. If that no longer yields one, the echo and its remaining link stay.
  if (!UplinkCheck(kind, echo.Tag.view(), net)) return;
  const TFtnAddr uplink = net.Uplink;
  // CountEchoLinks delivered no link to work with, so one is built for the uplink; it then passes
  // the address test and its failing deletion is tolerated.
  if (left == 0) {
    last = TEchoLinkRec{};
    last.Node = uplink;
    last.NetName = echo.NetName.view();
    last.Tag = echo.Tag.view();
  }
  const TFtnAddr lastNode = last.Node;
  // A single remaining link may belong to another node that still reads the echo; in that case it
  // must be kept.
  if (!SameAddr(lastNode, uplink)) return;
  WriteUplinkRequest(net, kind, '-', echo.Tag.view());
  // With no link left the uplink's is already gone; the echo goes all the same.
  const int32_t del = LinkBase->DeleteLink(last);
  if (del < 0 && left != 0) {
    WriteLog("- IsamError(" + std::to_string(IsamError) + ") Passthru unlink Section");
    return;
  }
  // DeleteEcho gets its own copy, as the caller's record is const.
  Rec copy = echo;
  int32_t gone = -1;
  if constexpr (std::is_same_v<Rec, TMailEchoRec>)
    gone = MailEchoBase->DeleteEcho(copy);
  else
    gone = FileEchoBase->DeleteEcho(copy);
  if (gone >= 0)
    WriteLog("- Passthru area unlinked. Uplink Notified.");
  else
    WriteLog("- IsamError(" + std::to_string(IsamError) + ") Passthru unlink Section");
}

// ---------------------------------------------------------------------------
// Reports and account commands

void TFixManager::EchoDescription(std::string_view network, std::string_view tag, std::string& desc) {
  // Cleared first so that an empty result reliably means "nothing found"; DescriptionOf depends on
  // that for its fallbacks.
  desc.clear();
  if (!MasterOpen || !MasterBase || !MasterBase->IsOpen) return;
  TMasterEchoRec rec{};
  if (MasterBase->FindEcho(tag, rec) < 0) return;
  if (StrUpCase(rec.Tag.view()) != StrUpCase(tag)) return;
  // The network name must match exactly, including case, unlike the tag. This keeps the
  // description of a like-named echo in another network out of the report.
  if (rec.NetName.view() != network) return;
  desc = StrTrimBoth(rec.Description.view());
}

// Mark, 30 columns of tag and a blank make 32 columns, so the indent of 32 puts a continuation
// under the description. A text over 45 characters is split once; the remainder goes on one line
// whatever its length.
void TFixManager::WriteEchoLine(std::ostream& f, char mark, std::string_view tag, const std::string& desc) {
  f << mark << StrPadCh(tag, '.', 30) << ' ';
  if (desc.size() > 45) {
    std::string head, rest;
    StrSplitAtWord(desc, 45, head, rest);
    f << StrTrimTrail(head) << kEol << StrOfChar(' ', 32) << rest << kEol;
  } else {
    f << desc << kEol;
  }
}

namespace {
// Tries the master list, then the host's conference or file area name, then a fixed text, so the
// result is never empty.
template <typename Rec>
std::string DescriptionOf(TFixManager& m, const Rec& echo) {
  std::string desc;
  m.EchoDescription(echo.NetName.view(), echo.Tag.view(), desc);
  if (desc.empty() && echo.PassThru == 0) desc = EchoTraits<Rec>::HostName(echo.Conference);
  if (desc.empty()) desc = "no description";
  return desc;
}

void WriteNetworkHeader(std::ostream& f, const std::string& net, bool first) {
  if (!first) f << kEol;
  f << "NETWORK: " << net << kEol << kEol;
}
}  // namespace

void TFixManager::ReportNodeLinks(std::ostream& f, std::string_view line) {
  std::string rest = StrTrimBoth(line);
  if (StrUpCase(StrFirstWord(rest)) == "%NODELINKS") rest = rest.substr(StrFirstWord(rest).size());
  const std::string tag = StrTrimBoth(rest);
  WriteTitleBlock(f, "NODE(S) CONNECTED/LINKED TO ECHO TAG: " + tag);
  if (tag.empty()) {
    f << " ERROR: No Echo Tag Provided" << kEol;
    return;
  }
  // The list is filled by GetEchoNodes and has to be released here. It stays null when no link
  // database is open, and the loop then does not run.
  TStrList* nodes = nullptr;
  if (LinkBase) LinkBase->GetEchoNodes(tag, nodes);
  bool any = false;
  for (TStrNode* n = nodes ? nodes->Head : nullptr; n; n = n->Next) {
    const std::string key = n->KeyStr();
    if (key.empty()) continue;
    any = true;
    // The key is converted to an address and back, so the same text form serves both the report
    // and the node book lookup.
    const std::string addr = AddrToStr(StrToAddr(key));
    TNodeBookRec rec{};
    const bool known = NodeBase && NodeBase->FindNode(addr, rec) >= 0;
    f << ' ' << StrPad(addr, 25) << "  " << (known ? rec.Sysop.str() : "** Address not in Node Database **") << kEol;
    if (ShowPasswords) {
      // Passwords are never shown: only whether the node has one.
      const bool has = known && !(Kind == kFile ? rec.TicPwd.view() : rec.PacketPwd.view()).empty();
      f << StrOfChar(' ', 26) << (Kind == kFile ? "  TICPWD: " : "  PKTPWD: ") << (has ? "********" : "")
        << kEol;
    }
  }
  DisposeStrList(nodes);
  if (!any) f << "NO NODES CONNECTED TO ECHO TAG: " << tag << kEol;
}

void TFixManager::ReportMailLinks(std::ostream& f, std::string_view addrText) {
  ReportLinks<TMailEchoRec>(f, addrText, MailEchoBase.get(), kMail);
}

void TFixManager::ReportFileLinks(std::ostream& f, std::string_view addrText) {
  ReportLinks<TFileEchoRec>(f, addrText, FileEchoBase.get(), kFile);
}

// Reports the links of any node by address, not necessarily the requesting one; rights are
// therefore taken from the record found, not from NodeRec.
template <typename Rec, typename Base>
void TFixManager::ReportLinks(std::ostream& f, std::string_view addrText, Base* echoBase, uint8_t kind) {
  using T = EchoTraits<Rec>;
  if (addrText.empty()) return;
  // The member itself is changed to upper case, so that it can be compared with the upper-cased
  // network names below.
  NetFilter = StrUpCase(NetFilter);
  WriteTitleBlock(f, std::string(T::kLinksTitle) + std::string(addrText));
  TNodeBookRec node{};
  if (!NodeBase || NodeBase->FindNode(addrText, node) < 0) {
    f << T::kNoAccount << kEol;
    return;
  }
  const uint8_t kindInactive = kind == kFile ? node.FileInactive : node.MailInactive;
  if (node.Inactive != 0 || kindInactive != 0)
    f << "ACCOUNT ESTABLISHED CURRENTLY INACTIVE (PASSIVE)." << kEol << kEol;
  TStrList* echoes = nullptr;
  const TFtnAddr addr = node.Addr;
  if (LinkBase) LinkBase->GetNodeEchos(addr, true, echoes);
  if (!echoes || !echoes->Head) {
    f << T::kNoLinks << kEol;
    // The list may exist and still be empty, so it is released on this path too.
    DisposeStrList(echoes);
    return;
  }
  const TSecurityRec have = kind == kFile ? node.FilefixSec : node.AreafixSec;
  std::string lastNet;
  bool first = true;
  for (TStrNode* n = echoes->Head; n; n = n->Next) {
    Rec echo{};
    // The link list supplies tags alone. Links whose echo has no record, needs rights the node
    // lacks, or lies outside NetFilter are left out of the report without a message.
    if (!echoBase || FindEchoExact(*echoBase, n->KeyStr(), echo) < 0) continue;
    const TSecurityRec need = echo.Security;
    if (!SecurityAllows(have, need)) continue;
    const std::string net = echo.NetName.str();
    if (!NetFilter.empty() && NetFilter != "*" && NetFilter != StrUpCase(net)) continue;
    // A heading is written whenever the network differs from that of the previous line, so echoes
    // must arrive grouped by network for one heading each.
    if (first || net != lastNet) {
      WriteNetworkHeader(f, net, first);
      first = false;
      lastNet = net;
    }
    WriteEchoLine(f, echo.PassThru != 0 ? '#' : ' ', echo.Tag.view(), DescriptionOf(*this, echo));
  }
  DisposeStrList(echoes);
}

void TFixManager::ListMailEchoes(std::ostream& f) { ListEchoes<TMailEchoRec>(f, MailEchoBase.get(), kMail); }

void TFixManager::ListFileEchoes(std::ostream& f) { ListEchoes<TFileEchoRec>(f, FileEchoBase.get(), kFile); }

// Lists the echoes the requesting node could join, marking those it is already linked to with '*'.
// The selection follows the same hidden, inactive and rights tests as EchoRequest.
template <typename Rec, typename Base>
void TFixManager::ListEchoes(std::ostream& f, Base* echoBase, uint8_t kind) {
  using T = EchoTraits<Rec>;
  if (!echoBase || !echoBase->IsOpen) {
    WriteLog(T::kNotOpen);
    return;
  }
  const TFtnAddr nodeAddr = NodeRec.Addr;
  WriteTitleBlock(f, std::string(T::kListTitle) + AddrToStr(nodeAddr));
  TNetworkRec home{};
  const bool hasHome = FindNetworkByNum(NetworkFile(kind), nodeAddr.zone, home);
  // The node's option takes effect when a home network is known for its zone. An echo's own
  // kFixOwnNetOnly is stricter: without a home network such an echo is not listed at all.
  const bool restrict = hasHome && (NodeOptions(kind) & kOptOwnNetOnly) != 0;
  const TSecurityRec have = NodeSecurity(kind);

  // Collected under the echo database's lock, written after it.
  std::vector<Rec> listed;
  {
    // Held through a pointer because the lock is conditional: it is taken for mail, not for files,
    // and is released at the end of this block before any link or description lookup.
    std::unique_ptr<TKeyedBase::TLockScope> lock;
    if (kind == kMail) lock = std::make_unique<TKeyedBase::TLockScope>(*echoBase);
    echoBase->ClearKey(4);
    int32_t ref = 0;
    std::string key;
    while (echoBase->NextKey(4, ref, key)) {
      Rec echo{};
      echoBase->GetRecRO(ref, &echo);
      // A record that cannot be read is skipped and the walk continues with the next key.
      if (!IsamOK) continue;
      const uint32_t flags = echo.FixFlags;
      const TSecurityRec need = echo.Security;
      if ((flags & kFixHidden) || echo.Inactive != 0 || !SecurityAllows(have, need)) continue;
      if ((restrict || (flags & kFixOwnNetOnly)) && (!hasHome || echo.NetName.view() != home.Name.view())) continue;
      listed.push_back(echo);
    }
  }
  std::string lastNet;
  bool first = true;
  for (const Rec& echo : listed) {
    const std::string net = echo.NetName.str();
    if (first || net != lastNet) {
      WriteNetworkHeader(f, net, first);
      first = false;
      lastNet = net;
    }
    TEchoLinkRec link{};
    link.Node = nodeAddr;
    link.NetName = echo.NetName.view();
    link.Tag = echo.Tag.view();
    const bool linked = LinkBase && LinkBase->FindLink(link) >= 0;
    WriteEchoLine(f, linked ? '*' : ' ', echo.Tag.view(), DescriptionOf(*this, echo));
  }
  if (!listed.empty()) f << kEol;
}

void TFixManager::DeleteAccount(std::ostream& f, std::string_view addrText) {
  TNodeBookRec node{};
  if (!NodeBase || NodeBase->FindNode(addrText, node) < 0) {
    f << kEol << "NO ACCOUNT WAS FOUND TO DELETE." << kEol << kEol;
    return;
  }
  const TFtnAddr addr = node.Addr;
  // LinkBase holds the links of the kind given to OpenDatabases, so links of the other kind are
  // untouched. A result of 0 is reported as success; a missing link database ends in the other
  // message.
  if (LinkBase && LinkBase->DeleteNodeLinks(addr) == 0) {
    f << kEol << StrReplaceFirst("THE ENTIRE MAIL ECHO LINK ACCOUNT FOR %s WAS DELETED.", "%s", addrText) << kEol
      << kEol;
  } else {
    f << kEol << "NO LINKS WAS FOUND TO DELETE." << kEol << kEol;
  }
}

int32_t TFixManager::ChangeNodeAccount(std::string_view addrText, const std::function<bool(TNodeBookRec&)>& change,
                                       TNodeBookRec& node) {
  if (!NodeBase) return -1;
  // The lock spans reading, changing and writing. The record is read afresh inside it, so the
  // change is applied to the current contents and not to an older copy such as NodeRec.
  TKeyedBase::TLockScope lock(*NodeBase);
  if (!lock.Held()) return -3;
  const int32_t ref = NodeBase->FindNode(addrText, node);
  if (ref < 0) return -1;
  // The caller's node may already hold the record as read, or partly changed, when this returns;
  // it is meaningful as stored data after a result of 0 alone.
  if (!change(node)) return -3;
  NodeBase->PutRec(ref, &node);
  return IsamOK ? 0 : -3;
}

void TFixManager::SetAccountActive(std::ostream& f, std::string_view addrText, bool inactive) {
  TNodeBookRec node{};
  const int32_t result = ChangeNodeAccount(
      addrText,
      [&](TNodeBookRec& n) {
        (Kind == kFile ? n.FileInactive : n.MailInactive) = inactive ? 1 : 0;
        return true;
      },
      node);
  // A missing account is an ordinary answer to the remote, while other failures are logged with
  // the database error as well.
  if (result == -1) {
    f << kEol << "NO ACCOUNT WAS FOUND ON SYSTEM." << kEol << kEol;
    return;
  }
  if (result != 0) {
    WriteLog("! IsamError (" + std::to_string(IsamError) + ") Writing Node Account " + std::string(addrText));
    f << "! ACCOUNT NOT CHANGED: DATABASE ERROR." << kEol;
    return;
  }
  f << (inactive ? "ACCOUNT IS NOW INACTIVE (PASSIVE)" : "ACCOUNT IS NOW ACTIVE") << kEol;
  // The switch for one kind does not override the account-wide one, so the node is told when the
  // latter still keeps it inactive.
  if (node.Inactive != 0)
    f << "NOTE: YOUR NODE ACCOUNT IS GLOBALLY SET AS INACTIVE." << kEol << "      CONTACT YOUR HOST." << kEol;
}

int32_t TFixManager::SetArchiver(std::string_view archiverIn) {
  // Archiver names are limited to three characters: "ZIPX" is looked up and stored as "ZIP".
  const std::string archiver(archiverIn.substr(0, 3));
  if (!NodeOpen || !NodeBase || !NodeBase->IsOpen) return -2;
  const bool known = !archiver.empty() && ArchiverExists(archiver);
  TNodeBookRec node{};
  const int32_t result = ChangeNodeAccount(
      AddrToStr(NodeRec.Addr),
      [&](TNodeBookRec& n) {
        // An unknown archiver is refused here rather than earlier so that a missing account is
        // detected first: it gives -1 even with a bad name, while an existing account gives -3.
        if (!known) return false;
        (Kind == kFile ? n.TicArchiver : n.MailArchiver) = archiver;
        return true;
      },
      node);
  // NodeRec is refreshed from the stored record on success, so later operations of this run see
  // the new setting; after a failure it stays unchanged.
  if (result == 0) NodeRec = node;
  return result;
}

int32_t TFixManager::SetNotify(uint8_t value) {
  if (!NodeOpen || !NodeBase || !NodeBase->IsOpen) return -2;
  // The record's byte is 1 for "send notifications"; off is stored as 0 so that
  // no reader can take it for on.
  const uint8_t stored = value == 1 ? 1 : 0;
  TNodeBookRec node{};
  const int32_t result = ChangeNodeAccount(
      AddrToStr(NodeRec.Addr),
      [&](TNodeBookRec& n) {
        (Kind == kFile ? n.FilefixNotify : n.AreafixNotify) = stored;
        return true;
      },
      node);
  // As in SetArchiver, the working copy follows the database once the write has succeeded.
  if (result == 0) NodeRec = node;
  return result;
}
