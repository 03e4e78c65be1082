/*
 * Creates echoes in bulk for one network, together with their links and, for text lists, node book
 * entries. Start looks up the network, settles the own address and the uplink, and then runs
 * WholeNetwork on the master database, or AreasBbs or FileFwdList on a text list. Those runs use
 * netRec_, aka_ and linkNeeded_ as Start left them, so they depend on it having gone first.
 * Records begin in NewEcho, and results are reported through Log. There is no rollback: what was
 * stored before an error stays stored.
 */
#include "config/core/echoimport.h"

#include <algorithm>
#include <fstream>

#include "common/dosextra.h"
#include "common/ftnaddr.h"
#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "common/strlib.h"
#include "config/core/quietdb.h"
#include "databases/aliaslib.h"
#include "databases/dblib.h"
#include "databases/echolist.h"
#include "databases/echotag.h"
#include "databases/masterdb.h"

namespace echomgr {

namespace {

// An empty directory stays empty, so file names joined to it remain relative instead of pointing
// at the root.
std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// The list's size in bytes, the progress bar's end.
int64_t ListSize(std::ifstream& in) {
  // Leaves the stream back at its start, where the list reader has to begin.
  in.seekg(0, std::ios::end);
  const int64_t size = in.tellg();
  in.seekg(0);
  return size;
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

// The console hook gets the line first, so a failing log file costs no output there. Clearing
// logging_ before the message keeps later lines from trying the file again.
template <typename Traits>
void EchoImport<Traits>::Log(const std::string& line) {
  if (hooks_.Line) hooks_.Line(line);
  if (logging_ && !AppendLine(importLog_, line)) {
    // Said once; the console keeps the run's lines.
    logging_ = false;
    if (hooks_.Message) hooks_.Message("Unable to write " + importLog_);
  }
}

// Builds a zeroed record with no conference and the security level and flags the network asks for;
// the password stays empty. Callers then fill in conference and passthru. aka_ must already be set
// by Start.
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
  // The constexpr test keeps this line out of the file echo instantiation, so just mail echoes
  // take the configured dupe checks.
  if constexpr (Traits::kKind == 1) r.DupeChecks = cfg_.DupeSwitches;
  return r;
}

// True means that an import was run, not that it succeeded: errors inside the run reach the caller
// through the hooks alone. False means no choice was made, or that the network or the uplink's
// node book entry was missing.
template <typename Traits>
bool EchoImport<Traits>::Start(TImportChoice choice, const std::string& listFile) {
  if (!FindNetworkRec(Traits::kKind, network_, netRec_)) {
    if (hooks_.Message) hooks_.Message("Network \"" + network_ + "\" Not Found");
    return false;
  }
  const TFullAddr mainAddr = cfg_.MainAddr;
  const TFtnAddr primary = mainAddr.address;
  // 0xFFFF stands for the primary address. With a primary address in zone 2, a network in zone 2
  // gets 0xFFFF, while one in another zone gets the AKA looked up for that zone.
  aka_ = primary.zone == netRec_.Zone ? 0xFFFF : AkaNumberForZone(netRec_.Zone, "");

  // Mail echoes need the uplink test for the whole network, file echoes for a list as well. The
  // list runs do not read linkNeeded_ themselves; for them it matters for the node book check and
  // the status text here.
  const bool flagComputed = choice == TImportChoice::Network || (Traits::kKind == 2 && choice != TImportChoice::None);
  linkNeeded_ = false;
  if (flagComputed) {
    const TFtnAddr up = netRec_.Uplink;
    const std::string upText = AddrToStr(up);
    // A link is needed when an uplink is set (zone not 0) and it is neither the primary address
    // nor one of the system's AKAs, that is, when it belongs to another system.
    linkNeeded_ = up.zone != 0 && !AddrMaskMatch(upText, AddrToStr(primary)) && GetAkaNumber(upText) == 0xFFFF;
    if (linkNeeded_) {
      TNodeBookRec node{};
      // Stops before anything is written. WholeNetwork adds links to the uplink but no node book
      // entry, so the entry has to exist by now.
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
    // The separator line doubles as a write test: if it fails, the file is given up before the run
    // and the message appears once.
    if (!AppendLine(importLog_, std::string(51, '-'))) {
      logging_ = false;
      if (hooks_.Message) hooks_.Message("Unable to write " + importLog_);
    }
  }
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

// Walks the master database by key from the network's first entry and adds each tag that passes
// the check as a passthru echo. Both databases are opened before the first echo is added, so a
// missing one changes nothing.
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
  // Relies on the keys of one network lying together: the walk ends at the first key without the
  // prefix, or when NextKey clears IsamOK.
  while (IsamOK && key.compare(0, prefix.size(), prefix) == 0) {
    TMasterEchoRec m{};
    master.GetRecRO(ref, &m);
    if (!IsamOK) {
      Log("Error " + std::to_string(IsamError) + "  " + std::to_string(ref));
      break;
    }
    // The key narrows the range, but the record's own network name decides; the first that differs
    // ends the walk.
    if (m.NetName.view() != network_) break;
    const std::string tag = StrUpCase(StrTrimBoth(m.Tag.view()));
    Rec rec = NewEcho(tag, network_, netRec_);
    rec.PassThru = 1;
    if constexpr (Traits::kKind == 2) rec.PassThruDir = netRec_.PassThruPath.view();
    int32_t echoRef = 0;
    const std::string problem = EchoTagProblem(tag);
    // A refused tag does not reach the database. The branches below test problem first, so the
    // substitute result is not mistaken for a database error.
    const int32_t r = problem.empty() ? echoes_.AddEcho(echoRef, rec) : Base::kEchoRefused;
    if (!problem.empty()) {
      Log("! Master echo refused: " + problem);
    } else if (r == -2) {
      Log("Passthru Echo " + tag + " already exist....");
    } else if (r < 1) {
      // Links are made in the branches after this one, so an echo that already existed gets no
      // uplink link here, unlike in the list imports.
      Log("Error " + std::to_string(IsamError) + "  " + std::to_string(echoRef));
    } else if (linkNeeded_) {
      TKeyedBase::TLockScope lock(links);
      TEchoLinkRec link{};
      link.NetName = network_;
      link.Tag = m.Tag.view();
      link.Node = uplink;
      // The lookup gets a copy, so whatever it does to its argument, AddLink receives the record
      // as filled in above.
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

// Adds the node first and then its link to the echo, and logs one line for the outcome.
// passthruLine changes nothing but the wording of the success line.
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
  // Mail echoes put the security into the areafix record and ignore the password; file echoes put
  // it into the filefix record with the password in upper case.
  if constexpr (Traits::kKind == 1) {
    node.AreafixSec = s;
  } else {
    s.Password = StrUpCase(password);
    node.FilefixSec = s;
  }
  int32_t nodeRef = 0;
  // Only -3 gives up here; any other result carries on to the link.
  if (nodes.AddNode(nodeRef, node) == -3) {
    Log("Error " + std::to_string(IsamError) + " adding node " + addrText);
    return;
  }

  TKeyedBase::TLockScope lock(links);
  TEchoLinkRec link{};
  // Cut to 15 characters as in NewEcho, so that link and echo carry the same network name.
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
  // Binary mode avoids line-end translation, so the size taken by ListSize is the file's true
  // length in bytes.
  in.open(file, std::ios::binary);
  if (!in) {
    if (hooks_.Message) hooks_.Message(file + " file not found.");
    return false;
  }
  return true;
}

template <typename Traits>
echolist::TListOptions EchoImport<Traits>::ListOptions() const {
  echolist::TListOptions o;
  o.TitleLine = Traits::kKind == 1;  // a FILEFWD.CFG has no title line here
  o.TrimNodeLines = false;
  o.PasswordField = "filefix password";
  // Taken from the field itself, so the limit follows if the password field changes its size.
  o.PasswordMax = decltype(TSecurityRec::Password)::capacity();
  o.StartZone = DefaultZone;
  o.StartNet = DefaultNet;
  return o;
}

// Adds or updates one echo per accepted list entry and then links the nodes named on it. Node
// book, master and link databases must all open before the first entry is read, so a missing one
// leaves everything unchanged.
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
  const int64_t size = ListSize(in);
  if (hooks_.ProgressMax) hooks_.ProgressMax(size);
  const std::string linkPath = dir_ + Traits::kLinkFile;
  TQuiet<TEchoLinkBase> links(linkPath);
  if (!links.IsOpen) {
    Log("Error Opening Mail Link  " + linkPath);
    return;
  }
  const std::string netFile = dir_ + Traits::kNetFile;
  echolist::TEchoListReader reader(in, echolist::TListFormat::AreasBbs, ListOptions());
  echolist::TListItem item;
  while (reader.Next(item)) {
    // Clamped so that the position cannot pass the maximum given to the bar.
    if (hooks_.Progress) hooks_.Progress(std::min(reader.Offset(), size));
    if (item.Kind == echolist::TItemKind::Refused) {
      // A refused entry is logged and skipped; the import goes on with the next.
      Log(echolist::RefusalText(item));
      continue;
    }
    // Refers into item, so it is good until the next call of Next.
    const std::string& tag = item.Tag;
    std::string net = network_;
    TNetworkRec netRec = netRec_;
    TMasterEchoRec m{};
    // A tag the master database files under another network goes to that network, with its
    // security needs. If the tag belongs to B while A is being imported, the echo lands in B when
    // B's record is found, and otherwise stays in A.
    if (master.FindEcho(tag, m) > 0 && m.NetName.view() != network_) {
      TNetworkRec other{};
      if (FindNetworkInFile(netFile, m.NetName.view(), other)) {
        net = m.NetName.str();
        netRec = other;
      }
    }
    Rec rec = NewEcho(tag, net, netRec);
    rec.Conference = item.Conference;
    if (item.PassThru) rec.PassThru = 1;
    int32_t ref = 0;
    const int32_t r = echoes_.AddEcho(ref, rec);
    if (r == -2) {
      if (replace_) {
        // Serves the lookup of the record number; none of its fields carry over, so the stored
        // echo is replaced whole by the new record.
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
      // Skips the links, since there is no echo to attach them to. One that already existed,
      // replaced or not, does go on to its links.
      continue;
    }
    const TSecurityRec sec = rec.Security;
    for (const TFtnAddr& a : item.Nodes) AddNodeAndLink(a, net, tag, sec, "", links, nodes, false);
  }
  // Brings the bar to its end even if the reader's last offset fell short of the size.
  if (hooks_.Progress) hooks_.Progress(size);
  Log("Import Completed");
}

// For mail echoes the body is empty, so calling it does nothing.
template <typename Traits>
void EchoImport<Traits>::FileFwd(const std::string& file) {
  if constexpr (Traits::kKind == 2) FileFwdList(file);
}

// Handles the list as a stream of items: an echo item adds an area, a node item links one node to
// the area in its Tag. All areas go to the chosen network; unlike AreasBbs, no master database is
// consulted.
template <typename Traits>
void EchoImport<Traits>::FileFwdList(const std::string& file) {
  std::ifstream in;
  if (!OpenList(file, in)) return;
  TQuiet<TNBBase> nodes(dir_);
  if (!nodes.IsOpen) {
    Log("Error Node book Database");
    return;
  }
  const int64_t size = ListSize(in);
  if (hooks_.ProgressMax) hooks_.ProgressMax(size);
  const std::string linkPath = dir_ + Traits::kLinkFile;
  TQuiet<TEchoLinkBase> links(linkPath);
  if (!links.IsOpen) {
    Log("Error Opening Mail Link  " + linkPath);
    return;
  }
  // Built once, because every node of the list gets the same level and flags from the chosen
  // network.
  const TSecurityRec sec = [&] {
    TSecurityRec s{};
    s.Level = netRec_.NeedLevel;
    s.Flags = netRec_.NeedFlags;
    return s;
  }();

  echolist::TEchoListReader reader(in, echolist::TListFormat::FileFwd, ListOptions());
  echolist::TListItem item;
  while (reader.Next(item)) {
    if (hooks_.Progress) hooks_.Progress(std::min(reader.Offset(), size));
    switch (item.Kind) {
      case echolist::TItemKind::Refused: Log(echolist::RefusalText(item)); break;
      case echolist::TItemKind::Node:
        AddNodeAndLink(item.Nodes[0], network_, item.Tag, sec, item.Password, links, nodes, true);
        break;
      case echolist::TItemKind::Echo: {
        const std::string& tag = item.Tag;
        Rec rec = NewEcho(tag, network_, netRec_);
        rec.Conference = item.Conference;
        if (item.PassThru) {
          rec.PassThru = 1;
          // FileFwdList is compiled for mail echoes too, though not called there, so the directory
          // field needs this guard.
          if constexpr (Traits::kKind == 2) rec.PassThruDir = item.Dir;
        }
        // Logged before the add, so that an error or "already exist" line appears beneath its tag.
        // A successful add logs nothing more.
        Log(item.PassThru ? "PASSTHRU " + tag : tag);
        int32_t ref = 0;
        const int32_t r = echoes_.AddEcho(ref, rec);
        if (r == -2) {
          Log("Passthru Echo " + tag + " already exist....");
        } else if (r < 1) {
          Log("Error " + std::to_string(IsamError) + "  " + std::to_string(ref));
          // Tells the reader that the area is not in the database. A duplicate does not come here,
          // because its echo exists and its nodes can still be linked.
          reader.AreaNotStored();
        }
        break;
      }
    }
  }
  if (hooks_.Progress) hooks_.Progress(size);
  Log("Import Completed");
}

// The template bodies live in this source file, so these two instantiations are what other sources
// link against. They compile every member for both kinds, which is why kind-specific fields sit
// behind if constexpr.
template class EchoImport<MailEchoTraits>;
template class EchoImport<FileEchoTraits>;

}  // namespace echomgr
