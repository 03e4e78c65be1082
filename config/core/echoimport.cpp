#include "config/core/echoimport.h"

#include <fstream>
#include <vector>

#include "common/dosextra.h"
#include "common/ftnaddr.h"
#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "common/strlib.h"
#include "config/core/quietdb.h"
#include "databases/aliaslib.h"
#include "databases/dblib.h"
#include "databases/echotag.h"
#include "databases/masterdb.h"

namespace echomgr {

namespace {

constexpr size_t kPassthruPathMax = 50;
constexpr size_t kLineShown = 80;

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// Blank- or tab-separated words (lists come from editors of every kind).
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Shown(const std::string& line) { return QuotedInput(line, kLineShown); }

std::string Refused(int64_t lineNo, const std::string& why) {
  return "! Line " + std::to_string(lineNo) + " refused: " + why;
}

void StripCr(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

template <typename Traits>
EchoImport<Traits>::EchoImport(std::string systemDir, const TKZConfig& cfg, Base& echoes, std::string network,
                               bool replace, TImportHooks hooks, std::string importLog)
    : dir_(WithSlash(std::move(systemDir))),
      cfg_(cfg),
      echoes_(echoes),
      network_(std::move(network)),
      replace_(replace),
      hooks_(std::move(hooks)),
      importLog_(std::move(importLog)) {}

template <typename Traits>
void EchoImport<Traits>::Log(const std::string& line) {
  if (hooks_.Line) hooks_.Line(line);
  if (logging_ && !AppendLine(importLog_, line)) {
    // Said once; the console keeps the run's lines.
    logging_ = false;
    if (hooks_.Message) hooks_.Message("Unable to write " + importLog_);
  }
}

template <typename Traits>
typename EchoImport<Traits>::Rec EchoImport<Traits>::NewEcho(const std::string& tag, const std::string& net,
                                                             const TNetworkRec& netRec) const {
  Rec r{};
  r.Conference = kNoConference;
  r.NetName = net.substr(0, 15);
  r.Tag = tag;
  TSecurityRec sec{};
  sec.Level = netRec.NeedLevel;
  sec.Flags = netRec.NeedFlags;
  r.Security = sec;
  r.Aka = aka_;
  if constexpr (Traits::kKind == 1) r.DupeChecks = cfg_.DupeSwitches;
  return r;
}

template <typename Traits>
bool EchoImport<Traits>::Start(TImportChoice choice, const std::string& listFile) {
  if (!FindNetworkRec(Traits::kKind, network_, netRec_)) {
    if (hooks_.Message) hooks_.Message("Network \"" + network_ + "\" Not Found");
    return false;
  }
  const TFullAddr mainAddr = cfg_.MainAddr;
  const TFtnAddr primary = mainAddr.address;
  aka_ = primary.zone == netRec_.Zone ? 0xFFFF : AkaNumberForZone(netRec_.Zone, "");

  const bool flagComputed = choice == TImportChoice::Network || (Traits::kKind == 2 && choice != TImportChoice::None);
  linkNeeded_ = false;
  if (flagComputed) {
    const TFtnAddr up = netRec_.Uplink;
    const std::string upText = AddrToStr(up);
    linkNeeded_ = up.zone != 0 && !AddrMaskMatch(upText, AddrToStr(primary)) && GetAkaNumber(upText) == 0xFFFF;
    if (linkNeeded_) {
      TNodeBookRec node{};
      if (!LookupNodeBook(dir_, upText, node)) {
        if (hooks_.Message) hooks_.Message("Please first add uplink address " + upText + " to the Node Book Manager.");
        return false;
      }
    }
    if (hooks_.Status) hooks_.Status(linkNeeded_ ? "" : kNoLinkRequired);
  }

  logging_ = false;
  if (Traits::kKind == 1 && !importLog_.empty()) {
    logging_ = true;
    if (!AppendLine(importLog_, std::string(51, '-'))) {
      logging_ = false;
      if (hooks_.Message) hooks_.Message("Unable to write " + importLog_);
    }
  }
  // Node words carry zone and net on to the next word; what the thread had
  // before comes back at the end.
  TDefaultAddrScope defaults(DefaultZone, DefaultNet);
  prev_ = TFtnAddr{};
  switch (choice) {
    case TImportChoice::None: break;
    case TImportChoice::Network: WholeNetwork(); break;
    case TImportChoice::List:
      if constexpr (Traits::kKind == 1)
        AreasBbs(listFile);
      else
        FileFwd(listFile);
      break;
  }
  logging_ = false;
  return choice != TImportChoice::None;
}

template <typename Traits>
void EchoImport<Traits>::WholeNetwork() {
  const std::string masterPath = dir_ + Traits::kMasterFile;
  TQuiet<TMasterEchoBase> master(masterPath);
  if (!master.IsOpen) {
    Log("Error Opening Master Database " + masterPath);
    return;
  }
  if (hooks_.ProgressMax) hooks_.ProgressMax(master.UsedKeys(1));
  const std::string linkPath = dir_ + Traits::kLinkFile;
  TQuiet<TEchoLinkBase> links(linkPath);
  if (!links.IsOpen) {
    Log("Error Opening Mail Link  " + linkPath);
    return;
  }
  Log("Searching for " + network_);
  const TFtnAddr uplink = netRec_.Uplink;
  const std::string upText = AddrToStr(uplink);
  const std::string prefix = NetKeyText(network_);
  int32_t ref = 0;
  int64_t pos = 0;
  std::string key = prefix;
  master.SearchKey(TMasterEchoBase::kPrimaryKey, ref, key);
  while (IsamOK && key.compare(0, prefix.size(), prefix) == 0) {
    TMasterEchoRec m{};
    master.GetRecRO(ref, &m);
    if (!IsamOK) {
      Log("Error " + std::to_string(IsamError) + "  " + std::to_string(ref));
      break;
    }
    if (m.NetName.view() != network_) break;
    const std::string tag = StrUpCase(StrTrimBoth(m.Tag.view()));
    Rec rec = NewEcho(tag, network_, netRec_);
    rec.PassThru = 1;
    if constexpr (Traits::kKind == 2) rec.PassThruDir = netRec_.PassThruPath.view();
    int32_t echoRef = 0;
    const std::string problem = EchoTagProblem(tag);
    const int32_t r = problem.empty() ? echoes_.AddEcho(echoRef, rec) : Base::kEchoRefused;
    if (!problem.empty()) {
      Log("! Master echo refused: " + problem);
    } else if (r == -2) {
      Log("Passthru Echo " + tag + " already exist....");
    } else if (r < 1) {
      Log("Error " + std::to_string(IsamError) + "  " + std::to_string(echoRef));
    } else if (linkNeeded_) {
      TKeyedBase::TLockScope lock(links);
      TEchoLinkRec link{};
      link.NetName = network_;
      link.Tag = m.Tag.view();
      link.Node = uplink;
      TEchoLinkRec found = link;
      if (links.FindLink(found) > 0) {
        Log("Link Already Established for " + tag + " " + upText);
      } else if (links.AddLink(link) <= 0) {
        Log("(1) ISAM ERROR " + std::to_string(IsamError) + " " + IsamErrorText(IsamError));
      } else {
        Log("Passthru Echo " + tag + " added, link Added.... ");
      }
    } else {
      Log("Passthru Echo " + tag + " added");
    }
    if (hooks_.Progress) hooks_.Progress(++pos);
    master.NextKey(TMasterEchoBase::kPrimaryKey, ref, key);
  }
  Log("Import Completed");
}

template <typename Traits>
void EchoImport<Traits>::AddNodeAndLink(const TFtnAddr& addr, const std::string& net, const std::string& tag,
                                        const TSecurityRec& sec, const std::string& password, TEchoLinkBase& links,
                                        TNBBase& nodes, bool passthruLine) {
  const std::string addrText = AddrToStr(addr);

  TNodeBookRec node{};
  node.Addr = addr;
  node.MailFlags = 37;
  node.TicFlags = 5;
  node.AreafixNotifyFlags = 21;
  node.FilefixNotifyFlags = 21;
  TSecurityRec s{};
  s.Level = sec.Level;
  s.Flags = sec.Flags;
  if constexpr (Traits::kKind == 1) {
    node.AreafixSec = s;
  } else {
    s.Password = StrUpCase(password);
    node.FilefixSec = s;
  }
  int32_t nodeRef = 0;
  if (nodes.AddNode(nodeRef, node) == -3) {
    Log("Error " + std::to_string(IsamError) + " adding node " + addrText);
    return;
  }

  TKeyedBase::TLockScope lock(links);
  TEchoLinkRec link{};
  link.NetName = net.substr(0, 15);
  link.Tag = tag;
  link.Node = addr;
  TEchoLinkRec found = link;
  if (links.FindLink(found) > 0) {
    Log("Link Already Established for " + tag + " " + addrText);
  } else if (links.AddLink(link) <= 0) {
    Log("(1) ISAM ERROR " + std::to_string(IsamError) + " " + IsamErrorText(IsamError));
  } else if (passthruLine) {
    Log("Passthru Echo " + tag + " added, link Added.... ");
  } else {
    Log("Network: " + net + " Echo " + tag + " Node " + addrText);
  }
}

template <typename Traits>
bool EchoImport<Traits>::OpenList(const std::string& file, std::ifstream& in) {
  if (file.empty()) {
    if (hooks_.Message) hooks_.Message(TImportTexts<Traits>::kNotDefined);
    return false;
  }
  in.open(file, std::ios::binary);
  if (!in) {
    if (hooks_.Message) hooks_.Message(file + " file not found.");
    return false;
  }
  return true;
}

template <typename Traits>
void EchoImport<Traits>::AreasBbs(const std::string& file) {
  std::ifstream in;
  if (!OpenList(file, in)) return;
  TQuiet<TNBBase> nodes(dir_);
  if (!nodes.IsOpen) {
    Log("Error Node book Database");
    return;
  }
  const std::string masterPath = dir_ + Traits::kMasterFile;
  TQuiet<TMasterEchoBase> master(masterPath);
  if (!master.IsOpen) {
    Log("Error Opening Master Database " + masterPath);
    return;
  }
  in.seekg(0, std::ios::end);
  const int64_t size = in.tellg();
  in.seekg(0);
  if (hooks_.ProgressMax) hooks_.ProgressMax(size);
  const std::string linkPath = dir_ + Traits::kLinkFile;
  TQuiet<TEchoLinkBase> links(linkPath);
  if (!links.IsOpen) {
    Log("Error Opening Mail Link  " + linkPath);
    return;
  }
  const std::string netFile = dir_ + Traits::kNetFile;
  std::string raw;
  int64_t pos = 0, lineNo = 0;
  if (std::getline(in, raw)) {  // the header line, never an echo
    pos += static_cast<int64_t>(raw.size()) + 1;
    lineNo = 1;
  }
  while (std::getline(in, raw)) {
    ++lineNo;
    StripCr(raw);
    pos += static_cast<int64_t>(raw.size()) + 2;
    if (hooks_.Progress) hooks_.Progress(pos < size ? pos : size);
    const std::string line = StrUpCase(StrTrimBoth(raw));
    if (line.empty() || line[0] == ';') continue;
    // The whole line is checked before anything of it is stored: a line that
    // cannot be stored as written is refused, never stored in part.
    const std::vector<std::string> words = Words(line);
    if (words.empty()) continue;  // blanks and tabs only: an empty line
    if (words.size() < 2) {
      Log(Refused(lineNo, "no echo tag: " + Shown(line)));
      continue;
    }
    const std::string& tag = words[1];
    std::string why = EchoTagProblem(tag);
    uint16_t conference = kNoConference;
    if (why.empty() && words[0] != "P") ParseEchoNumber(words[0], conference, &why);
    std::vector<TFtnAddr> addrs;
    if (why.empty()) ParseAddrWords(words, 2, prev_, addrs, &why);
    if (!why.empty()) {
      Log(Refused(lineNo, why));
      continue;
    }
    std::string net = network_;
    TNetworkRec netRec = netRec_;
    TMasterEchoRec m{};
    if (master.FindEcho(tag, m) > 0 && m.NetName.view() != network_) {
      TNetworkRec other{};
      if (FindNetworkInFile(netFile, m.NetName.view(), other)) {
        net = m.NetName.str();
        netRec = other;
      }
    }
    Rec rec = NewEcho(tag, net, netRec);
    rec.Conference = conference;
    if (words[0] == "P") rec.PassThru = 1;
    int32_t ref = 0;
    const int32_t r = echoes_.AddEcho(ref, rec);
    if (r == -2) {
      if (replace_) {
        Rec old{};
        const int32_t oldRef = echoes_.FindEcho(tag, old);
        if (oldRef > 0 && echoes_.ChangeEcho(oldRef, rec) > 0)
          Log("Echo " + tag + " Updated....");
        else
          Log("Error Updating " + tag + " record # " + std::to_string(oldRef) + " ");
      } else {
        Log("Echo " + tag + " already exist....");
      }
    } else if (r < 1) {
      Log("Error " + std::to_string(IsamError) + "  " + std::to_string(ref));
      continue;
    }
    const TSecurityRec sec = rec.Security;
    for (const TFtnAddr& a : addrs) AddNodeAndLink(a, net, tag, sec, "", links, nodes, false);
  }
  Log("Import Completed");
}

template <typename Traits>
void EchoImport<Traits>::FileFwd(const std::string& file) {
  if constexpr (Traits::kKind == 2) FileFwdList(file);
}

template <typename Traits>
void EchoImport<Traits>::FileFwdList(const std::string& file) {
  std::ifstream in;
  if (!OpenList(file, in)) return;
  TQuiet<TNBBase> nodes(dir_);
  if (!nodes.IsOpen) {
    Log("Error Node book Database");
    return;
  }
  in.seekg(0, std::ios::end);
  const int64_t size = in.tellg();
  in.seekg(0);
  if (hooks_.ProgressMax) hooks_.ProgressMax(size);
  const std::string linkPath = dir_ + Traits::kLinkFile;
  TQuiet<TEchoLinkBase> links(linkPath);
  if (!links.IsOpen) {
    Log("Error Opening Mail Link  " + linkPath);
    return;
  }
  const TSecurityRec sec = [&] {
    TSecurityRec s{};
    s.Level = netRec_.NeedLevel;
    s.Flags = netRec_.NeedFlags;
    return s;
  }();

  enum class State { Outside, Nodes, Skipping } state = State::Outside;
  std::string tag;
  std::string raw;
  int64_t pos = 0, lineNo = 0, areaLine = 0;
  while (std::getline(in, raw)) {
    ++lineNo;
    StripCr(raw);
    pos += static_cast<int64_t>(raw.size()) + 2;
    if (hooks_.Progress) hooks_.Progress(pos < size ? pos : size);
    if (state != State::Outside) {
      // Node lines are taken as they stand: only an empty line ends the list.
      if (raw.empty()) {
        state = State::Outside;
        continue;
      }
      if (raw[0] == ';') continue;
      const std::vector<std::string> words = Words(raw);
      if (words.empty()) continue;
      if (StrUpCase(words[0]) != "AREA") {
        if (state == State::Skipping) {
          Log(Refused(lineNo, "its area (line " + std::to_string(areaLine) + ") was refused"));
          continue;
        }
        const std::string password = words.size() > 1 ? StrUpCase(words[1]) : std::string();
        constexpr size_t kPasswordMax = decltype(TSecurityRec::Password)::capacity();
        std::vector<TFtnAddr> addr;
        std::string why;
        if (password.size() > kPasswordMax) {
          Log(Refused(lineNo, "the filefix password is " + std::to_string(password.size()) +
                                  " characters; the field holds " + std::to_string(kPasswordMax)));
        } else if (!ParseAddrWords({StrUpCase(words[0])}, 0, prev_, addr, &why)) {
          Log(Refused(lineNo, why));
        } else {
          AddNodeAndLink(addr[0], network_, tag, sec, password, links, nodes, true);
        }
        continue;
      }
      state = State::Outside;  // the next area starts here
    }
    const std::string line = StrTrimBoth(raw);
    if (line.empty() || line[0] == ';') continue;
    // The directory keeps its case: it is a path of this system.
    const std::vector<std::string> words = Words(line);
    if (words.empty()) continue;  // blanks and tabs only: an empty line
    if (StrUpCase(words[0]) != "AREA") {
      Log(Refused(lineNo, "not an AREA line: " + Shown(line)));
      continue;
    }
    areaLine = lineNo;
    state = State::Skipping;
    if (words.size() < 4) {
      Log(Refused(lineNo, "AREA line without directory, tag or area: " + Shown(StrUpCase(line))));
      continue;
    }
    const std::string& dir = words[1];
    tag = StrUpCase(words[2]);
    const std::string mode = StrUpCase(words[3]);
    const bool passthru = mode == "P";
    Rec rec = NewEcho(tag, network_, netRec_);
    std::string why = EchoTagProblem(tag);
    if (why.empty() && passthru) why = EchoPathProblem(dir, kPassthruPathMax);
    uint16_t area = kNoConference;
    if (why.empty() && !passthru) ParseEchoNumber(mode, area, &why);
    if (!why.empty()) {
      Log(Refused(lineNo, why));
      continue;
    }
    if (passthru) {
      rec.PassThru = 1;
      if constexpr (Traits::kKind == 2) rec.PassThruDir = dir;
    } else {
      rec.Conference = area;
    }
    Log(passthru ? "PASSTHRU " + tag : tag);
    int32_t ref = 0;
    const int32_t r = echoes_.AddEcho(ref, rec);
    if (r == -2) {
      Log("Passthru Echo " + tag + " already exist....");
    } else if (r < 1) {
      Log("Error " + std::to_string(IsamError) + "  " + std::to_string(ref));
      continue;
    }
    state = State::Nodes;
  }
  Log("Import Completed");
}

template class EchoImport<MailEchoTraits>;
template class EchoImport<FileEchoTraits>;

}  // namespace echomgr
