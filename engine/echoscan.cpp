// echoscan: the echo scanner, the echo message export and the bundling of the
// packets it writes.
#include "engine/echoscan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/crclib.h"
#include "common/datelib.h"
#include "common/dosextra.h"
#include "common/execlib.h"
#include "common/fiolib.h"
#include "common/isam/btferror.h"
#include "common/qoapi.h"
#include "common/qoserror.h"
#include "common/strlib.h"
#include "common/tpdate.h"
#include "databases/aliaslib.h"
#include "databases/dblib.h"
#include "databases/seclib.h"
#include "engine/tossjournal.h"
#include "ftn/bundlib.h"
#include "hostclient/proctable.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

namespace {

// ScanOneEcho meets this status when GetConfDesc fails: it means the echo names a conference the
// host does not have, which is logged as a plain line. Other statuses are reported as server
// errors.
constexpr uint32_t kStNoConference = 0x20000015;
// ExportConference takes this status as the normal end of a conference. A different status after a
// failed read counts as a host failure and holds the last read pointer back.
constexpr uint32_t kStNoMoreMessages = 0x20000014;
// Bit of FidoFlags. A locked message is passed over, and the last read pointer stays before it, so
// a later scan meets it again.
constexpr int32_t kFlagLocked = 64;
// Bit of FidoFlags. A normal scan passes over messages that carry it, while a rescan sends them
// again.
constexpr int32_t kFlagSent = 2048;
constexpr uint32_t kOutHoldDirect = 5;
// Room added to the message size when a text has to be read by itself: a message of 1000 bytes
// gets a buffer of 6000, which is cut to the real length after the read.
constexpr size_t kTextSlack = 5000;

// The attribute makes the compiler check the arguments against the format string, as it does for
// printf.
std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer. Text beyond 1023 characters is cut off, since vsnprintf stays
// within the size given and ends the string with a zero.
std::string Fmt(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Host and packet records hold text in fixed-size arrays, so callers pass the sizeof of the field
// as the limit.
std::string Field(const char* chars, size_t n) { return CharArrayToStr(chars, n); }

// The host's address parts are cast to 16 bits each to fit TFtnAddr before they are formatted.
std::string HostAddrToStr(const THostFtnAddr& a) {
  TFtnAddr f{static_cast<uint16_t>(a.Zone), static_cast<uint16_t>(a.Net), static_cast<uint16_t>(a.Node),
             static_cast<uint16_t>(a.Point)};
  return AddrToStrAll(f);
}

// Directories do not count as files here, and a stat that fails for whatever reason reads as "not
// there".
bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Cuts after the last separator of either kind, so "out/a\1.pkt" gives "1.pkt". A name without a
// separator comes back unchanged, and a path that ends in one gives an empty string.
std::string BareName(const std::string& path) {
  size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// Runs the archiver for the scanner and hands its lines to the scanner's hooks.
class TScanRunner : public TRunProcess {
 public:
  // Holds a reference to the owner, which must outlive the runner. RunArchiver keeps to this by
  // making the runner on its stack for a single call.
  explicit TScanRunner(TBasicProcessClass& owner) : owner_(owner) {}
  bool CanContinue() override { return owner_.CanContinue(); }
  void WriteLog(const std::string& text) override { owner_.WriteLog(text); }
  void WriteError(const std::string& text) override { owner_.WriteError(text); }
  // Trace lines of the archiver run go to the same log as its ordinary lines.
  void WriteTrace(const std::string& text) override { owner_.WriteLog(text); }

 private:
  TBasicProcessClass& owner_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Filters

bool IsExportableNetwork(std::string_view network) {
  // A message without a network name counts as exportable. The KZ names are compared by their
  // first six characters, so such a name with a suffix is refused too. These refusals keep mail
  // that came in from the network from being sent out again.
  if (network.empty()) return true;
  if (network.substr(0, 6) == "KZTOSS" || network.substr(0, 6) == "KZHAVN") return false;
  return network.substr(0, 12) != "FIDO";
}

bool IsExportable(const TMsgHeader& hdr) { return IsExportableNetwork(Field(hdr.Network, sizeof hdr.Network)); }

// Tests an echo against a list of words of the form TAG, NET:TAG, NET: or *, ignoring case. For
// the list "ABC:* NEWS", each echo of net ABC matches the first word, while echo NEWS of net XYZ
// is passed by the first word and matches the second. An empty list matches nothing.
bool EchoListMatches(std::string_view list, std::string_view netName, std::string_view tag) {
  const std::string net = StrUpCase(netName), upTag = StrUpCase(tag);
  for (int i = 1;; ++i) {
    const std::string word = StrUpCase(StrWordNo(list, i));
    // The first empty word marks the end of the list, which is what ends this otherwise endless
    // loop.
    if (word.empty()) return false;
    std::string wNet, wTag;
    const size_t colon = word.find(':');
    if (colon == std::string::npos) {
      wTag = word;
    } else {
      // "ABC:NEWS" has its colon at 3, giving net ABC and tag NEWS. For "ABC:" the tag starts at
      // the end of the word, which substr allows, and comes out empty, so the word matches the
      // whole net.
      wNet = word.substr(0, std::min<size_t>(colon, 15));
      wTag = word.substr(colon + 1, 80);
    }
    // A word without a net part applies to the echoes of all networks.
    if (!wNet.empty() && wNet != net) continue;
    if (wTag.empty() || wTag == "*" || wTag == upTag) return true;
  }
}

// ---------------------------------------------------------------------------
// Construction

TEchoScanner::TEchoScanner(int16_t task, const TKZConfig& cfg) : task_(task) {
  // The directories get their separator here because file names are later appended to them
  // directly.
  PacketDir = AddBackSlash(cfg.WorkPath.str());
  EchoOutDir = AddBackSlash(cfg.EchoOutPath.str());
  // The full record is kept beside the bare address: echo addresses start from the full one,
  // packet headers use the bare one.
  mainFull_ = cfg.MainAddr;
  MainAddr = cfg.MainAddr.address;
  DefaultOrigin = cfg.OriginText.str();
  // The last step of the fallback in OriginText: without a configured origin text, the system name
  // stands in.
  if (DefaultOrigin.empty()) DefaultOrigin = cfg.SystemName.str();
  UseBundleHistory = cfg.IncBundleExt != 0;
  MaxBundleSize = cfg.MaxBundleSize;
  MsgsPerPacket = cfg.MsgsPerPacket;
  EchomailNode = static_cast<int16_t>(cfg.EchomailLine);
  // The configuration switch says "no time zone", so its sense is turned round here.
  AddTzUtc = cfg.NoTimeZone == 0;
  StrictSeenBy = cfg.StrictSeenBy != 0;
}

// The packets are closed first, because closing them writes out message bytes that are still
// gathered in memory.
TEchoScanner::~TEchoScanner() {
  ClosePackets();
  if (dlOpen_) dlFile_.Close();
}

// The task number keeps scanners of different tasks apart. The name must stay the same from run to
// run, since TakeOverKeptPackets looks in this file for packets an earlier run left behind.
std::string TEchoScanner::DownlinkListName() const { return PacketDir + "$edl" + std::to_string(task_) + ".tmp"; }
std::string TEchoScanner::PackListName() const { return SystemDir() + "$PACK" + std::to_string(task_) + ".BAT"; }
// Fixed per task like the list name, so that SettleJournal finds the journal of a scan that was
// killed.
std::string TEchoScanner::JournalName() const { return PacketDir + "$esj" + std::to_string(task_) + ".tmp"; }

// ---------------------------------------------------------------------------
// Hooks

void TEchoScanner::ScanProgressStart(int32_t, int32_t) {}
void TEchoScanner::ScanProgressStep(int32_t) {}
void TEchoScanner::ScanProgressDone(int32_t) {}
void TEchoScanner::ConfProgressStart(int32_t, int32_t) {}
void TEchoScanner::ConfProgressStep(int32_t) {}
void TEchoScanner::ConfProgressDone(int32_t) {}

// This version runs nothing. It logs the command line and answers false, so the caller sees the
// command as not carried out.
bool TEchoScanner::RunPackCommand(const std::string& cmdLine) {
  WriteLog(cmdLine);
  return false;
}

// Packs the file in curPacketPath_ into the bundle in curBundlePath_, so both must be set before
// the call. A result of 0 from the packer means success and becomes true.
bool TEchoScanner::RunArchiver(bool show) {
  TScanRunner runner(*this);
  return CompressPacketToBundle(runner, Archiver, curBundlePath_, curPacketPath_, show) == 0;
}

// May be called again while the databases are open and then does nothing. It opens links, echoes
// and node book in turn and sets dbOpen_ when all three are there, so a failure halfway leaves
// none open.
bool TEchoScanner::OpenDatabases() {
  if (dbOpen_) return true;
  const std::string sys = SystemDir();
  // IsamError is reported before the databases are released, so that the message tells of the
  // failed open and not of something the closing did.
  auto fail = [&](const std::string& what, const std::string& file) {
    WriteError(what + file);
    WriteError(Fmt("! IsamError (%d) %s", IsamError, IsamErrorText(IsamError).c_str()));
    CloseDatabases();
    return false;
  };
  linkBase_ = std::make_unique<TEchoLinkBase>(sys + "KZMLINK.DAT");
  if (!linkBase_->IsOpen) return fail("! Error Opening Echo Link DataBase: ", sys + "KZMLINK.DAT");
  echoBase_ = std::make_unique<TMailEchoBase>(sys);
  if (!echoBase_->IsOpen) return fail("! Error Opening Mail Echo DataBase: ", sys + "KZMECHO.DAT");
  nodeBook_ = std::make_unique<TNBBase>(sys);
  if (!nodeBook_->IsOpen) return fail("! Error Opening Node Book DataBase: ", sys + "KZNODE.DAT");
  dbOpen_ = true;
  return true;
}

// Also serves a set that is partly open, because resetting an empty pointer does nothing.
void TEchoScanner::CloseDatabases() {
  nodeBook_.reset();
  echoBase_.reset();
  linkBase_.reset();
  dbOpen_ = false;
}

// ---------------------------------------------------------------------------
// Downlink list

void TEchoScanner::TakeOverKeptPackets() {
  // Packets of an earlier run that were never bundled (its archiver failed, or
  // it ended early) are still listed in its downlink list: they go first.
  keptDownlinks_.clear();
  // The old list has to be read before CreateDownlinkList makes the file anew under the same name,
  // which empties it. A list that cannot be opened simply yields no kept packets.
  plat::File old;
  if (old.Open(DownlinkListName(), plat::kAccessRead, plat::kShareReadWrite) != 0) return;
  // Records lie one after another at multiples of the record size. A short read ends the loop, so
  // a file cut off after two and a half records gives two.
  for (uint64_t at = 0;; at += sizeof(DownlinkRec)) {
    DownlinkRec r{};
    size_t got = 0;
    if (old.ReadAt(at, &r, sizeof r, &got) != 0 || got != sizeof r) break;
    // Unused records and those without packets have nothing to take over.
    if (r.InUse != 1 || !(r.Flags & kDlHasPackets)) continue;
    DownlinkRec k = r;
    k.PktCount = 0;
    for (auto& n : k.PktNames) n = "";
    // The count comes from disk, so it is limited to the size of the name table before it is used
    // as a loop bound.
    const int count = std::min<int>(r.PktCount, kDlMaxPackets);
    for (int i = 0; i < count; ++i) {
      const std::string name = r.PktNames[i].str();
      // A name that is not bare, or whose packet has gone meanwhile, is dropped from the record.
      if (name.empty() || !IsBareName(name) || !FileExists(PacketDir + name)) continue;
      TPktHeader hdr;
      int64_t size = 0;
      bool hasMsg = false;
      if (ReadPktHeader(PacketDir + name, hdr, size, hasMsg) != 0) {
        WriteError("! Kept packet " + PacketDir + name + " is no packet: left out of the run");
        continue;
      }
      // The names close up as they are copied: if the second of three packets is gone, the first
      // and third take slots 0 and 1 and PktCount is 2.
      k.PktNames[k.PktCount++] = name;
    }
    if (k.PktCount == 0) continue;
    // The low 16 flag bits survive and the rest start afresh. The excluded bit keeps new mail away
    // until BuildDownlinkList admits the link again, while the packets bit lets AnyPacketsPending
    // see the record even if this run exports nothing.
    k.Flags = (k.Flags & 0xFFFF) | kDlHasPackets | kDlExcluded;
    k.MsgCount = 0;
    k.BundleName = "";
    keptDownlinks_.push_back(k);
  }
}

// Starts a run's list: closes what is open, collects the kept records, empties the file and writes
// those records back. The order matters, since the collecting reads the file that is then emptied.
bool TEchoScanner::CreateDownlinkList() {
  ClosePackets();
  if (dlOpen_) dlFile_.Close();
  dlOpen_ = false;
  downlinks_.clear();
  TakeOverKeptPackets();
  const std::string name = DownlinkListName();
  uint32_t err = dlFile_.Open(name, plat::kAccessReadWrite, plat::kShareRead, plat::FileCreate::CreateAlways, 0600);
  if (err != 0) {
    WriteError(Fmt("! I/O Error (%u) Creating Downlink List File", err));
    WriteError("! EDL File: " + name);
    return false;
  }
  dlOpen_ = true;
  // Kept records are written out at once, so a run that ends early still has their packets listed
  // for the next one.
  for (const DownlinkRec& k : keptDownlinks_) {
    downlinks_.push_back(k);
    if (!WriteDownlink(downlinks_.size() - 1)) return false;
    WriteLog("- Kept packets for " + AddrToStr(k.Addr) + ": " + std::to_string(k.PktCount));
  }
  keptDownlinks_.clear();
  return true;
}

// Closes the packets before the list and answers 0 or the error of the close. The file stays on
// disk, where the next run looks for packets that were not bundled.
int32_t TEchoScanner::CloseDownlinkList() {
  ClosePackets();
  if (!dlOpen_) return 0;
  dlOpen_ = false;
  return static_cast<int32_t>(dlFile_.Close());
}

// A record has the same index in memory and in the file: index 3 lies at three times the record
// size. Code that adds or removes records has to keep the two in step.
bool TEchoScanner::WriteDownlink(size_t index) {
  if (!dlOpen_) return false;
  const DownlinkRec r = downlinks_[index];
  uint32_t err = dlFile_.WriteAt(index * sizeof(DownlinkRec), &r, sizeof r);
  if (err != 0) {
    WriteError(Fmt("! I/O ERROR %u WRITING EDL FILE", err));
    return false;
  }
  return true;
}

// Answers true when a new record was added. A known address is admitted again with the packets and
// settings it already has, and the new values in rec are not taken over.
bool TEchoScanner::AddDownlink(DownlinkRec& rec) {
  for (size_t i = 0; i < downlinks_.size(); ++i) {
    if (!SameAddr(downlinks_[i].Addr, rec.Addr)) continue;
    downlinks_[i].Flags &= ~kDlExcluded;
    WriteDownlink(i);
    return false;
  }
  downlinks_.push_back(rec);
  if (WriteDownlink(downlinks_.size() - 1)) return true;
  // Without its place in the file the record must leave memory too, or the indexes of later
  // records would no longer match the file.
  downlinks_.pop_back();
  return false;
}

// Counts the links admitted for the current echo. An answer of -1 means the list is not open,
// which ExportPacket tells apart from a count of 0.
int32_t TEchoScanner::CountDownlinks() {
  if (!dlOpen_) {
    WriteError("! I/O ERROR 6 READING EDL FILE");
    return -1;
  }
  int32_t n = 0;
  for (const DownlinkRec& r : downlinks_)
    if (!(r.Flags & kDlExcluded)) ++n;
  return n;
}

// Saves each record, whether its flags changed or not. The call at the end of a conference thereby
// also puts the message counts on disk, which AddMsgToDownlinks leaves unsaved between messages.
void TEchoScanner::SetDownlinkFlags(uint32_t mask, bool on) {
  for (size_t i = 0; i < downlinks_.size(); ++i) {
    if (on)
      downlinks_[i].Flags |= mask;
    else
      downlinks_[i].Flags &= ~mask;
    WriteDownlink(i);
  }
}

// Marks links whose current packet has reached the limit: with MsgsPerPacket at 100, the mark is
// set when the count gets to 100. The answer tells whether a link was newly marked.
bool TEchoScanner::FlagFullDownlinks() {
  bool any = false;
  for (size_t i = 0; i < downlinks_.size(); ++i) {
    DownlinkRec& r = downlinks_[i];
    if ((r.Flags & kDlPacketFull) || r.PktMsgCount < MsgsPerPacket) continue;
    r.Flags |= kDlPacketFull;
    WriteDownlink(i);
    any = true;
  }
  return any;
}

// Lists the links written to in this conference. The number shown is MsgCount, which goes on
// counting across the echoes of a run.
void TEchoScanner::LogDownlinks() {
  for (const DownlinkRec& r : downlinks_) {
    if (!(r.Flags & kDlWrittenInConf)) continue;
    std::string line = "> " + StrPad(AddrToStr(r.Addr), 15);
    if (r.OrigAddr.zone != 0) line += " orig addr: " + StrPad(AddrToStr(r.OrigAddr), 15);
    line += " # of msgs: " + std::to_string(r.MsgCount);
    WriteLog(line);
  }
}

// The file travels outside the packets, as one queue entry for each link written to in this
// conference. The first entry that fails ends the loop, and the entries before it stay queued.
bool TEchoScanner::QueueDownlinkAttaches() {
  TAttachGroup group;
  bool opened = true;
  for (const DownlinkRec& r : downlinks_) {
    if (!(r.Flags & kDlWrittenInConf)) continue;
    TFatQueRec q{};
    q.Dest = r.Addr;
    q.Flags = kOutHoldDirect;
    q.EntryDate = NowDosStamp();
    q.Files = attachPath_;
    q.Line = EchomailNode;
    q.AppTag = "KZE";
    if (!AddFatQueEntry(q, &group)) {
      WriteError("! Could not add the attachment " + attachPath_ + " for " + AddrToStr(r.Addr) +
                 " to the attach queue KZOBFAT.DAT");
      opened = false;
      break;
    }
    WriteLog("# Attachment " + attachPath_ + " created for " + AddrToStr(r.Addr));
  }
  return opened;
}

// Admits the links of the current echo that pass the node book, security and node list checks.
// Echo must be set and the databases open. The answer is true when at least one link passed,
// whether it was new to the list or already there.
bool TEchoScanner::BuildDownlinkList(const std::string& nodeList) {
  // Only this echo's links may receive its mail: a record an earlier echo left
  // admitted (its export ended early) must not get a copy.
  for (size_t i = 0; i < downlinks_.size(); ++i) {
    if (downlinks_[i].Flags & kDlExcluded) continue;
    downlinks_[i].Flags |= kDlExcluded;
    WriteDownlink(i);
  }
  bool found = false;
  const std::string tag = Echo.Tag.str();
  const std::string want = TagKeyText(tag);
  std::vector<TEchoLinkRec> links;
  {
    // Walks the link index from the first key for this tag onwards, for as long as the keys begin
    // with it.
    linkBase_->ClearKey(2);
    int32_t ref = 0;
    std::string key = want;
    linkBase_->SearchKey(2, ref, key);
    while (IsamOK && key.compare(0, want.size(), want) == 0) {
      TEchoLinkRec l{};
      linkBase_->GetRecRO(ref, &l);
      // A key that begins with the wanted text may belong to another tag, so the full tag is
      // compared as well. With SameNetworkLinksOnly, the network name has to agree too.
      if (IsamOK && StrUpCase(l.Tag.view()) == StrUpCase(tag) &&
          (!SameNetworkLinksOnly || StrUpCase(l.NetName.view()) == StrUpCase(Echo.NetName.view())))
        links.push_back(l);
      linkBase_->NextKey(2, ref, key);
    }
  }
  // The node book is used after the index walk has ended: IsamOK is shared by the databases, so a
  // call in between could change what the walk's loop tests.
  for (const TEchoLinkRec& l : links) {
    const TFtnAddr addr = l.Node;
    const std::string addrText = AddrToStr(addr);
    TNodeBookRec node{};
    const int32_t nodeRef = nodeBook_->FindNode(addrText, node);
    if (nodeRef <= 0) {
      WriteError("! NODE \"" + addrText + "\" NOT FOUND");
      continue;
    }
    if (node.Inactive || node.MailInactive) {
      WriteError("! Inactive Mail Link " + addrText);
      continue;
    }
    const TSecurityRec have = node.AreafixSec, need = Echo.Security;
    // The check is repeated at each scan, so a link whose rights no longer meet the echo's needs
    // gets no mail even though its link record still exists.
    if (!SecurityAllows(have, need)) {
      WriteError("! Unsecured link " + addrText + " Run Repair");
      continue;
    }
    // Links outside the wanted nodes are passed over without a message. If that leaves none, the
    // caller reports that the nodes are not connected to the echo.
    if (!nodeList.empty() && !AddrMaskMatch(addrText, nodeList)) continue;
    found = true;

    DownlinkRec d{};
    d.InUse = 1;
    d.Addr = node.Addr;
    d.AltAddr = TFtnAddr{};
    // The node's own directory fits the record as the node book holds it; the
    // echo outbound (up to 50 characters and a separator) stays out of it.
    d.OutDir = node.ExportPath.view();
    // Chooses the sender address for this link: first the address set for the node, then one of
    // ours for the node's zone if that differs from the main zone. If neither applies, the zone
    // stays 0 and AddMsgToDownlinks puts in MainAddr.
    TAliasRec alias{};
    const TFtnAddr nodeAddr = node.Addr;
    if (node.PacketAka != 0 && node.PacketAka != kAkaNone && ReadAliasRec(node.PacketAka, alias))
      d.OrigAddr = alias.Addr.address;
    else if (!ZoneMatch(nodeAddr.zone, MainAddr.zone) && FindAkaForZone(nodeAddr.zone, "", alias))
      d.OrigAddr = alias.Addr.address;
    d.Flags = node.MailFlags;
    d.PktPassword = node.PacketPwd.view();
    std::string arc = node.MailArchiver.str();
    // A node without an archiver tag gets one derived from its archiver number, and the tag is
    // also stored in the node book, so this step is not needed next time.
    if (arc.empty()) {
      arc = ArchiverTagOf(static_cast<int16_t>(node.MailArchiverNr));
      TNBBase::TLockScope lock(*nodeBook_);
      TNodeBookRec fresh{};
      // The record is read again under the lock, so that the write does not undo a change made
      // since the first read. The reference must still be the same, or the update would go to
      // another record.
      if (lock.Held() && nodeBook_->FindNode(addrText, fresh) == nodeRef) {
        fresh.MailArchiver = arc;
        if (nodeBook_->ChangeNode(nodeRef, fresh) < 0)
          WriteError("! Could not store the archiver " + arc + " in the node book for " + addrText);
      }
    }
    d.ArcTag = arc;
    AddDownlink(d);
  }
  return found;
}

// ---------------------------------------------------------------------------
// Scanning

bool TEchoScanner::ScanEchoMail(const std::string& rescanList, const std::string& nodeList,
                                const std::string& rescanSpec) {
  // A program that posted into the host before may have had its thread's
  // context taken away: log the thread in again.
  if (GetBrakkenThreadContext() == nullptr && !HostLogin("")) {
    // The status is fetched before the error is written, because later calls may replace it.
    const uint32_t st = plat::GetLastError();
    WriteError(Fmt("! Brakken! Error (%8X) %s", st, HostErrorText(st).c_str()));
    WriteError("! Can not log in to the host for the echo scan.");
    return false;
  }
  // The scan has a host account of its own, whose last read pointers record how far each
  // conference has been exported.
  TUserNameRec user{};
  if (!LookupName(kScanAccountName, &user)) {
    WriteError(std::string("! Vantorim Ravelo User Account ") + kScanAccountName + " Not Found.");
    WriteError("! Can not scan for mail unless KZ account is established.");
    return false;
  }
  scanUserId_ = user.UserId;
  RescansRefused = ConfsScanned = MsgsScanned = MsgsPacked = 0;
  journalStuck_ = 0;
  // A batch a killed scan left unsettled is settled before its packets are
  // taken over; unsettled, this scan would send its messages a second time.
  journal_.SetPath(JournalName());
  if (!SettleJournal()) return false;
  if (!CreateDownlinkList()) return false;
  // The list is closed again but stays on disk, so the packets taken over from an earlier run are
  // not forgotten.
  if (!OpenDatabases()) {
    CloseDownlinkList();
    return false;
  }
  bool exported = false;
  int32_t n = 0;
  ScanProgressStart(0, echoBase_->CountEchoes());
  // The walk keeps the echo records: the export reads other databases meanwhile.
  // A database failure ends the walk there: the echoes read before it are
  // scanned, the others wait for the next run.
  std::vector<TMailEchoRec> echoes;
  const bool walked = echoBase_->ForEach([&](int32_t, const TMailEchoRec& r) {
    echoes.push_back(r);
    return true;
  });
  // Saved now because the scan of the echoes uses the databases again and may change IsamError
  // before the failure is reported below.
  const int32_t walkError = walked ? 0 : IsamError;
  for (const TMailEchoRec& e : echoes) {
    if (!CanContinue()) break;
    ScanProgressStep(++n);
    // Most of the methods below work on this member and take no echo as an argument, so it has to
    // be set before ScanOneEcho.
    Echo = e;
    ScanOneEcho(rescanList, nodeList, rescanSpec, exported);
  }
  EchoWalkFailed = !walked;
  if (!walked)
    WriteError(Fmt("! Scan IsamError %d (%s) in KZMECHO.DAT: the scan stops after %d echo(s)", walkError,
                   IsamErrorText(walkError).c_str(), static_cast<int>(echoes.size())));
  ScanProgressDone(n);
  // Reached after a stop or a failed walk as well, so that packets written up to then can still be
  // bundled.
  return FinishScan(exported);
}

std::string TEchoScanner::CurrentTag() const { return Echo.Tag.str(); }

// Works out which messages of one conference are due, exports them and moves the last read
// pointer. An answer of false means the echo was left before its pointer step. The exported flag
// is set but not cleared here, so it gathers over the echoes of a run.
bool TEchoScanner::ScanOneEcho(const std::string& rescanList, const std::string& nodeList,
                               const std::string& rescanSpec, bool& exported) {
  const std::string tag = CurrentTag();
  const int32_t conf = Echo.Conference;
  // These echoes are left without a log line and do not count in ConfsScanned.
  if (Echo.Inactive || Echo.PassThru || Echo.Conference == kNoConference || (Echo.Deny & kEchoDenyExport))
    return false;
  RescanMode = false;
  if (!rescanList.empty()) {
    if (rescanList != "*" && !EchoListMatches(rescanList, Echo.NetName.view(), tag)) return false;
    // A refused rescan counts both as refused and as scanned. RescanOverride lifts the refusal.
    if (!(Echo.FixFlags & kEchoRescanAllowed) && !RescanOverride) {
      if (Verbosity >= 1) WriteLog(Fmt("! Rescan Not Allowed. Conf# %d  (%s)", conf, tag.c_str()));
      ++RescansRefused;
      ++ConfsScanned;
      return false;
    }
  }
  if (!EchoFilter.empty() && !EchoListMatches(EchoFilter, Echo.NetName.view(), tag)) return false;
  if (!GetConfDesc(conf, &ConfDesc)) {
    const uint32_t st = plat::GetLastError();
    if (st == kStNoConference)
      WriteLog(Fmt("! No Brakken Conference %d defined for echo tag %s", conf, tag.c_str()));
    else
      WriteError(Fmt("! QOSERVER ERROR (%8X) Conference: %d  Echo Tag: %s", st, conf, tag.c_str()));
    return false;
  }
  ++ConfsScanned;
  // The stop position belongs to one echo. Left over from the echo before, it would be saved as
  // this conference's pointer.
  StopFlag = false;
  StopNum = StopId = 0;
  // The host keeps the pointer as a message id, while ranges and counts here use message numbers,
  // so each limit is held in both forms.
  HighNum = GetHighMessageNumber(conf);
  HighId = HighNum > 0 ? GetMsgIdFromNumber(conf, HighNum) : 0;
  LowNum = GetLowMessageNumber(conf);
  LowId = LowNum > 0 ? GetMsgIdFromNumber(conf, LowNum) : 0;
  LastReadId = GetUserLastRead(scanUserId_, conf);
  LastReadNum = 0;
  if (LastReadId != 0) {
    LastReadNum = GetMsgNumberFromId(conf, LastReadId);
    if (LastReadNum <= 0) {
      // The message under the pointer is gone: stand just before the next one.
      TMsgHeader next{};
      // If the next message there is has number 42, the pointer stands at 41. With no message
      // after it, the result is HighNum + 1, which the check further down brings back to HighNum.
      LastReadNum = SearchMessageById(conf, LastReadId, &next) ? next.MessageNumber - 1 : HighNum + 1;
    }
  }
  if (ResetLastRead) {
    WriteLog("! Resetting Last Read to Zero");
    LastReadNum = LastReadId = 0;
  }
  // An empty conference ends here, before the pointer is compared with the highest message.
  if (HighNum == 0) {
    if (Verbosity >= 1) WriteLog(Fmt("! No Mail in Conference %d Tag: %s ", conf, tag.c_str()));
    return false;
  }
  // A pointer beyond the last message is moved back to it and saved at once, so the correction
  // holds even if nothing is exported afterwards.
  if (LastReadNum > HighNum) {
    WriteLog(Fmt("! Adjusting Last Read in Conf# %d KZLAST: %d QOHIGH: %d ", conf, LastReadNum, HighNum));
    LastReadNum = HighNum;
    LastReadId = HighId;
    if (!SetUserLastRead(scanUserId_, conf, HighId))
      WriteError(Fmt("! ERROR %8X Writing Last Read %d in Conf# %d", plat::GetLastError(), HighNum, conf));
  }
  int32_t start = LastReadNum;
  // An empty specification or "-1" means a normal scan. Otherwise "=120" sets the start number to
  // 120, "*" asks for the whole conference, and a plain number goes that many messages back from
  // the pointer.
  if (!rescanSpec.empty() && rescanSpec != "-1") {
    RescanMode = true;
    // A rescan ends at the old pointer: with the pointer at 80 and 100 as the highest message,
    // HighNum becomes 80. Messages 81 to 100 are left to a normal scan.
    if (LastReadNum < HighNum && LastReadNum != 0) {
      HighNum = LastReadNum;
      HighId = LastReadId;
    }
    if (rescanSpec[0] == '=') {
      const std::string num = rescanSpec.substr(1);
      const bool isNum = !num.empty() && num.find_first_not_of("0123456789") == std::string::npos;
      // If something other than digits follows the equals sign, the start stays at the last read
      // message.
      start = isNum ? StrToLongInt(num) : LastReadNum;
    } else if (rescanSpec == "*") {
      start = 0;
    } else {
      // With the pointer at 200 and "50" given, the start is 150. That message counts as read, so
      // 151 to 200 go out, which is 50 messages when there are no gaps.
      start = LastReadNum - StrToLongInt(rescanSpec);
    }
    if (start < 1) start = LowNum;
    LastReadNum = start;
    LastReadId = start > 0 ? GetMsgIdFromNumber(conf, start) : 0;
    if (start > 0 && LastReadId == 0) {
      // The start message is gone: the walk begins with the next one there is.
      LastReadId = start == LowNum ? LowId : 0;
    }
  }
  // A stop before the first message handled leaves the pointer where it is.
  HandledNum = LastReadNum;
  HandledId = LastReadId;

  // With a pointer at 120 and 150 as the highest, 30 messages are due. Without a pointer both ends
  // count, so 1 to 150 gives 150. Gaps in the numbering make this an upper estimate.
  int32_t count = LastReadNum != 0 ? HighNum - LastReadNum : HighNum - LowNum + 1;
  if (count < 1) count = 0;
  // Replaces the estimate by a walk through the messages. A rescan counts them all, a normal scan
  // those not yet sent.
  if (count > 0 && ExactCount) {
    int32_t unsent = 0;
    const int32_t all = CountMsgsToScan(conf, LastReadNum, unsent, HighNum);
    count = RescanMode ? all : unsent;
  }
  if (Verbosity >= 1 || count > 0) {
    if (RescanMode)
      WriteLog(Fmt("# Rescan %s  start: %d stop: %d total: %d", tag.c_str(), start, HighNum, count));
    else
      WriteLog(Fmt("# (%5d) %-20s LAST: %5d HIGH: %5d NEW: %d", conf, tag.c_str(), LastReadNum, HighNum, count));
  }
  // With nothing due, the echo is left before its links are looked up, and the pointer stays as it
  // is.
  if (count == 0) return false;

  if (BuildDownlinkList(nodeList)) {
    WriteLog("- Total Possible Downlinks : " + std::to_string(CountDownlinks()));
    const int32_t r = ExportConference();
    // A host failure at the start of the export leaves the pointer alone. A result of 0 still goes
    // on to save it, so messages that needed no export are not looked at again.
    if (r < 0) return false;
    if (r > 0) exported = true;
    SaveLastRead();
  } else {
    if (!nodeList.empty())
      WriteLog("! Node(s) " + nodeList + " not connected to echo " + tag);
    else
      WriteLog("! No downlinks for echo " + tag);
    // Moves the pointer although no one got the messages, so a link added later does not receive
    // this backlog.
    if (SaveWithoutDownlinks) SaveLastRead();
  }
  return true;
}

// Saves the highest message of the range, or the stop position if a message had to be left for
// later. In an unstopped rescan HighNum was set back to the old pointer if that lay inside the
// conference, so it ends where it was.
void TEchoScanner::SaveLastRead() {
  int32_t num = HighNum, id = HighId;
  if (StopFlag) {
    num = StopNum;
    id = StopId;
  }
  if (SetUserLastRead(scanUserId_, Echo.Conference, id))
    WriteLog("- Last read pointer saved " + std::to_string(num));
  else
    WriteError(Fmt("! ERROR %8X Writing Last Read %d in Conf# %d", plat::GetLastError(), num,
                   static_cast<int32_t>(Echo.Conference)));
}

// Counts the messages after fromNum up to maxNum. The return value covers those a scan would
// consider, and unsent covers the exportable ones that lack the Sent mark.
int32_t TEchoScanner::CountMsgsToScan(int32_t conf, int32_t fromNum, int32_t& unsent, int32_t maxNum) {
  unsent = 0;
  TMsgHeader h{};
  const int32_t fromId = fromNum > 0 ? GetMsgIdFromNumber(conf, fromNum) : 0;
  if (fromNum > 0 && fromId == 0) {
    // The start message is gone: count from the next one there is.
    if (!SearchMessageById(conf, LastReadId, &h)) return 0;
  } else if (!SearchMessageById(conf, fromId, &h)) {
    return 0;
  }
  if (h.MessageNumber > maxNum) return 0;
  int32_t count = 0;
  // The walk starts from the message already in h and asks for no texts, since the headers are
  // enough for counting.
  walk_.Start(conf, h.MessageId, false);
  for (;;) {
    // The start message itself has been read before. It differs from fromNum when that message is
    // gone and h is the one after it, which then does count.
    if (h.MessageNumber != fromNum && !h.Deleted) {
      const bool pass = IsExportable(h);
      if (RescanMode || pass) ++count;
      if (pass && !(h.FidoFlags & kFlagSent)) ++unsent;
    }
    if (!walk_.Next(h) || h.MessageNumber > maxNum) break;
  }
  return count;
}

// ---------------------------------------------------------------------------
// Export

void TEchoScanner::SetupEchoAddress() {
  Network = TNetworkRec{};
  // A failed lookup resets the record, so that no leftovers of it reach the address or the origin
  // text.
  if (!FindNetworkRec(1, Echo.NetName.view(), Network)) Network = TNetworkRec{};
  uint16_t aka = Echo.Aka;
  // The address falls back in steps: the echo's own number, the network's default, then the main
  // address. A number without an alias record also ends at the main address.
  if (aka == 0 || aka == kAkaNone) aka = Network.DefaultAka;
  echoAddr_ = mainFull_;
  TAliasRec alias{};
  if (aka != 0 && aka != kAkaNone && ReadAliasRec(aka, alias)) echoAddr_ = alias.Addr;
  if (PktDebugEnabled) {
    PktDebugLine("Primary Address: " + FullAddrToStr(mainFull_));
    PktDebugLine("Echo Address   : " + FullAddrToStr(echoAddr_));
    PktDebugLine("Me.AliasNum    : " + WordToHex(aka));
  }
}

// Takes the echo's text first, then the network's, then the default. Network must be filled in for
// the current echo, so SetupEchoAddress has to run before this.
std::string TEchoScanner::OriginText() const {
  const std::string o = Echo.Origin.str();
  if (!o.empty()) return o;
  const std::string net = Network.Origin.str();
  return net.empty() ? DefaultOrigin : net;
}

// Exports the range set by ScanOneEcho to the links admitted by BuildDownlinkList. An answer of -1
// means the host failed before the first message. Otherwise the answer is normally the number of
// messages tried, including those that could not be packed.
int32_t TEchoScanner::ExportConference() {
  const int32_t conf = Echo.Conference;
  const std::string tag = CurrentTag();
  if (PktDebugEnabled) {
    PktDebugLine("-- BEGIN SCANNER TRACE --");
    PktDebugLine(Fmt("Net: %s Echo: %s Conf# %d  LastKZ: %d  HighQO: %d", Echo.NetName.str().c_str(), tag.c_str(),
                     conf, LastReadNum, HighNum));
  }
  TMsgHeader h{};
  auto hostError = [&](const char* what) {
    const uint32_t st = plat::GetLastError();
    WriteError(Fmt("! Brakken! Error (%8X) %s", st, HostErrorText(st).c_str()));
    WriteError(std::string(what) + std::to_string(LastReadNum));
    WriteError("! See if running QOREPAIR, corrects the problem");
  };
  if (!SearchMessageById(conf, LastReadId, &h)) {
    hostError("! Error attempting to find last msg scanned. Last= ");
    return -1;
  }
  // From here the messages come in batches with their texts: the walk begins
  // with the one found, or after it when that is the last one scanned.
  const bool pastLast = h.MessageNumber == LastReadNum && LastReadId != 0;
  // If the pointer's message still exists with id 500, the walk starts at 500 and first returns
  // the one after it. If it is gone and 503 was found, the walk starts at 502 and returns 503.
  walk_.Start(conf, pastLast ? h.MessageId : h.MessageId - 1, true);
  if (!walk_.Next(h)) {
    if (plat::GetLastError() == kStNoMoreMessages) {
      WriteLog("- No new messages to export");
      return 0;
    }
    hostError(pastLast ? "! Error attempting to find next msg above last msg scanned. Last= "
                       : "! Error attempting to find last msg scanned. Last= ");
    return -1;
  }
  // LogDownlinks and QueueDownlinkAttaches go by this flag, so it must tell of this conference
  // alone.
  for (size_t i = 0; i < downlinks_.size(); ++i) downlinks_[i].Flags &= ~kDlWrittenInConf;
  SetupEchoAddress();

  int32_t handled = 0, step = 0;
  bool lockSeen = false;
  // A message that was not exported keeps the pointer before it, so the next
  // scan takes it up (a rescan leaves the pointer where it was).
  auto stopBefore = [&](int32_t num, int32_t id) {
    // The first stop wins. A later one would move the pointer past a message that still has to go
    // out.
    if (StopFlag || RescanMode) return;
    StopFlag = true;
    StopNum = num;
    StopId = id;
  };
  bool hostFailed = false;
  ConfProgressStart(0, HighNum - LastReadNum);
  // The next message; the end of the conference ends the walk quietly, any
  // other host failure with its error.
  auto advance = [&]() {
    // On failure h still has to name the last message read, because the error line below uses its
    // number.
    if (walk_.Next(h)) return true;
    const uint32_t st = plat::GetLastError();
    if (st != kStNoMoreMessages) {
      WriteError(Fmt("! Brakken! Error (%8X) %s : Reading Conf# %d after Msg# %d", st, HostErrorText(st).c_str(),
                     conf, h.MessageNumber));
      hostFailed = true;
    }
    return false;
  };
  for (bool more = true; more; more = advance()) {
    if (!CanContinue()) {
      // Stopped by the operator: what was not reached waits for the next scan.
      stopBefore(HandledNum, HandledId);
      break;
    }
    // A normal scan has no such limit. A message that arrived after HighNum was read can go out as
    // well, and although the pointer is saved at HighNum, its Sent mark keeps the next scan from
    // sending it twice.
    if (RescanMode && h.MessageNumber > HighNum) break;
    ConfProgressStep(++step);
    hostMsg_ = h;
    const std::string network = Field(h.Network, sizeof h.Network);
    if (Verbosity >= 1) {
      const std::string line = Fmt("%% Msg %5d ff: %8X net: %-12s From: %-15s To: %s", h.MessageNumber,
                                   static_cast<uint32_t>(h.FidoFlags), network.c_str(),
                                   HostAddrToStr(h.FtnOrig).c_str(), HostAddrToStr(h.FtnDest).c_str());
      WriteLog(line);
      if (PktDebugEnabled) PktDebugLine(line);
    }
    if (h.Deleted) continue;
    if (h.FidoFlags & kFlagLocked) {
      WriteLog(Fmt("! Conf# %d (%s) Msg# %d is locked", conf, tag.c_str(), h.MessageNumber));
      // The export goes on behind a locked message. If 10 was handled, 11 is locked and 12 goes
      // out, the pointer is saved at 10, so the next scan tries 11 again and passes 12 by its Sent
      // mark.
      if (!lockSeen && !StopFlag) {
        StopFlag = true;
        StopNum = HandledNum;
        StopId = HandledId;
      }
      lockSeen = true;
      continue;
    }
    // The position before this message is kept, since that is where the pointer has to stop if
    // this message fails.
    const int32_t prevNum = HandledNum, prevId = HandledId;
    HandledNum = h.MessageNumber;
    HandledId = h.MessageId;
    // A passed-over message still counts as handled, so the pointer can move beyond it. A rescan
    // sends messages whatever their network or Sent mark.
    if (!RescanMode && (!IsExportableNetwork(network) || (h.FidoFlags & kFlagSent))) continue;
    if (h.MsgSize <= 0) {
      if (Verbosity >= 1) WriteLog(Fmt("! Empty Message %d skipped", h.MessageNumber));
      continue;
    }
    ++handled;
    ++MsgsScanned;
    const std::string storage = HostMessagePath(static_cast<uint32_t>(conf), static_cast<uint32_t>(h.MessageId));
    uint32_t len = 0;
    // The text came with the batch, unless it was too large for one.
    const char* batchText = walk_.Text(len);
    try {
      if (batchText)
        text_.assign(batchText, len);
      else
        text_.assign(static_cast<size_t>(h.MsgSize) + kTextSlack, '\0');
    } catch (const std::bad_alloc&) {
      AskContinue(Fmt("! Error allocating Memory %d for %s ", h.MsgSize, storage.c_str()));
      // The pointer stops before this message, the batch gathered so far is settled, and the links
      // are shut out again before the next echo.
      stopBefore(prevNum, prevId);
      MarkPendingSent();
      SetDownlinkFlags(kDlExcluded, true);
      return 0;
    }
    // Used for a text the batch did not bring. After a failed read the export goes on with later
    // messages, while the pointer stays before this one.
    if (!batchText && !GetText(storage.c_str(), text_.data(), static_cast<uint32_t>(text_.size()), &len)) {
      const uint32_t st = plat::GetLastError();
      if (Verbosity < 2) LogMsgSize();
      WriteError(Fmt("! Error (%8X) %s : Reading Msg# %d", st, HostErrorText(st).c_str(), h.MessageNumber));
      stopBefore(prevNum, prevId);
      continue;
    }
    if (Verbosity >= 2) LogMsgSize();
    text_.resize(len);
    // Lines in FTN messages end with a carriage return. The exchange is one for one, so the length
    // stays the same.
    std::replace(text_.begin(), text_.end(), '\n', '\r');

    ClearPktMsgRec(Msg);
    std::string to = Field(h.To.Name, sizeof h.To.Name), from = Field(h.From.Name, sizeof h.From.Name);
    if (Echo.CapitaliseExport == 1) {
      to = StrProperCase(to);
      from = StrProperCase(from);
    }
    Msg.ToName = to;
    Msg.FromName = from;
    Msg.Subject = Field(h.Subject, sizeof h.Subject);
    if (PktDebugEnabled) {
      PktDebugLine("==========================");
      PktDebugLine("Msg #       : " + std::to_string(h.MessageNumber));
      PktDebugLine(Fmt("Towhom      : %s, (%s)", to.c_str(), HostAddrToStr(h.FtnDest).c_str()));
      PktDebugLine(Fmt("From        : %s, (%s)", from.c_str(), HostAddrToStr(h.FtnOrig).c_str()));
      PktDebugLine("Subject     : " + Msg.Subject.str());
      PktDebugLine("FidoFlags   : " + LongToHex(static_cast<uint32_t>(h.FidoFlags)));
      PktDebugLine("MsgSize     : " + std::to_string(h.MsgSize));
      PktDebugLine("Attachment  : " + Field(h.Attachment, sizeof h.Attachment));
      PktDebugLine("Network     : " + network);
    }
    // Msg points into text_ without owning it, so text_ must not change size until the message is
    // finished.
    Msg.TextBuf = text_.data();
    Msg.TextLen = static_cast<int32_t>(text_.size());
    Msg.EchoTag = tag.substr(0, 50);
    Msg.TearLine = std::string(kScanTearLine) + "\r\n";
    Msg.PassThru = false;
    Msg.AddTear = true;
    Msg.AddOrigin = true;
    Msg.AddSeenBy = Msg.AddPath = Msg.AddIntl = false;
    Msg.AddMsgId = true;
    Msg.AddTzUtc = AddTzUtc;
    // The gate address is needed to read the SEEN-BY and PATH lines, so an echo address without a
    // zone is replaced by the main one.
    Msg.GateAddr = echoAddr_.address.zone != 0 ? echoAddr_ : mainFull_;
    Msg.EchoAddr = echoAddr_;
    Msg.Origin = OriginText();
    // The host keeps UTC; the message date is the local time of that moment.
    const std::string date = FileTimeToFtnDate(FileTimeToLocalFileTime(h.MessageTime));
    if (date.empty()) WriteError(Fmt("! Error Converting Date Msg# %d", h.MessageNumber));
    // Copies at most one byte less than the field holds, leaving its last byte untouched.
    std::memcpy(Msg.DateTime, date.data(), std::min<size_t>(date.size(), sizeof Msg.DateTime - 1));

    bool priv = false;
    // The echo setting 1 makes mail private, and 0 leaves it to the conference: type 2 is private
    // throughout, type 0 goes by the message's own mark. In other cases the mail is public.
    if (Echo.PrivateMail == 1)
      priv = true;
    else if (Echo.PrivateMail == 0)
      priv = ConfDesc.MailType == 2 || (ConfDesc.MailType == 0 && h.Private != 0);
    // Bit 0 of the FTN attribute word marks a message as private.
    Msg.MsgHdr.Attr = priv ? 1 : 0;

    // Cleared for each message, or the file of an earlier one would be queued again with this one.
    attachPath_.clear();
    const std::string attach = Field(h.Attachment, sizeof h.Attachment);
    // Files go along with messages addressed to ALL. If one of the checks below refuses the file,
    // the message itself still goes out.
    if (!attach.empty() && StrUpCase(StrTrimBoth(to)) == "ALL") {
      const std::string work =
          Fmt("File attachment: %s  conference: %d  msg: %d", attach.c_str(), conf, h.MessageNumber);
      // The echo setting 1 allows files, 0 leaves the choice to the conference, and other values
      // refuse them.
      const bool allowed = Echo.Attachments == 1 || (Echo.Attachments == 0 && ConfDesc.AttachmentsAllowed != 0);
      const std::string hostPath = HostAttachPath(static_cast<uint32_t>(conf), static_cast<uint32_t>(h.MessageId));
      if (!allowed) {
        WriteLog("! File attachment not supported in this echo");
        WriteLog("! " + work);
      } else if (!IsBareName(attach)) {
        WriteLog("! File attachment name refused: " + attach);
        WriteLog("! " + work);
      } else if (QoExistFile(hostPath.c_str()) != 1) {
        WriteLog("! File attachment does not exist");
        WriteLog("! " + work);
      } else {
        attachPath_ = hostPath;
        // The literal is split after the control byte because F and A are hex digits: joined, the
        // escape would swallow them. The leading 01 byte marks a control line in FTN text.
        Msg.ExtraLine = "\x01" "FAT: " + attach + " 0 0";
        WriteLog("# " + work);
      }
    }

    // The copies go into the packets as part of a batch whose Sent marks follow
    // in one call; the journal covers the time in between.
    if (!journal_.Open()) {
      // The batch remembers the position before its first message, because that is where the
      // pointer must return if the batch is taken back.
      if (const uint32_t err = BeginBatch(conf, prevNum, prevId)) {
        WriteError(Fmt("! I/O Error (%u) opening the scan journal %s", err, journal_.Path().c_str()));
        stopBefore(prevNum, prevId);
        break;
      }
    }
    // A result of 1 means the message was written, 0 that it was skipped, and a negative value
    // that a write failed.
    const int32_t r = AddMsgToDownlinks();
    if (r == 1) {
      ++MsgsPacked;
      ++batchPacked_;
      // A rescanned message that already carries the Sent mark needs no second one.
      if (!(h.FidoFlags & kFlagSent)) sentPending_.push_back(h);
      bool kept = true;
      if (!attachPath_.empty()) {
        QueueDownlinkAttaches();
        // A queued attachment is not taken back with the packets: its message
        // is marked before anything else is written.
        kept = MarkPendingSent();
      } else if (sentPending_.size() >= qoproc::kMarkBatchMessages) {
        kept = MarkPendingSent();
      }
      // The batch could not be kept, so going on would send later messages ahead of those that
      // were taken back.
      if (!kept) {
        FlagFullDownlinks();
        break;
      }
    } else if (r < 0 && batchWriteError_ != 0) {
      MarkPendingSent();  // takes the batch back, this message with it, and stops before it
      FlagFullDownlinks();
      break;
    } else if (r < 0) {
      // Nothing of this message went out: the next scan begins with it.
      if (!StopFlag) {
        StopFlag = true;
        StopNum = prevNum;
        StopId = prevId;
      }
      FlagFullDownlinks();
      break;
    }
    FlagFullDownlinks();
  }
  // Settles the last, partly filled batch. It comes before the stop for a host failure, because
  // the first stop wins and a batch taken back lies further back than the last message handled.
  MarkPendingSent();
  if (hostFailed) stopBefore(HandledNum, HandledId);
  ConfProgressDone(step);
  if (handled == 0) WriteLog("- No new messages to export");
  LogDownlinks();
  // Shuts out the links of this echo before the next one is built, and saves their counts along
  // the way.
  SetDownlinkFlags(kDlExcluded, true);
  return handled;
}

// Reads the copy of the header in hostMsg_, which ExportConference sets for each message.
void TEchoScanner::LogMsgSize() {
  WriteLog(Fmt("%% Msg Size: %d  Storage: %s ", hostMsg_.MsgSize,
               HostMessagePath(static_cast<uint32_t>(hostMsg_.Conference), static_cast<uint32_t>(hostMsg_.MessageId))
                   .c_str()));
}

// Collects the addresses that already had the message and adds the admitted links to them. The
// answer is false when a link was listed already, which AddMsgToDownlinks treats as a reason to
// skip only under StrictSeenBy.
bool TEchoScanner::ReadSeenByPath(TSeenByList& seenBy, TPathList& path) {
  const TFtnAddr gate = Msg.GateAddr.address;
  const int32_t cut = ReadSeenByPathLines(Msg.TextBuf, Msg.TextLen, gate, seenBy, path);
  bool ok = true;
  for (const DownlinkRec& d : downlinks_) {
    if (d.Flags & kDlExcluded) continue;
    if (!seenBy.Add(d.Addr)) {
      WriteLog("! DUPE SEEN-BY FOR " + AddrToStr(d.Addr));
      ok = false;
    }
  }
  // The text is shortened to the part the reader marked off, because AddMsgToDownlinks writes new
  // SEEN-BY and PATH lines behind it.
  Msg.TextLen = cut;
  return ok;
}

// Writes out the gathered bytes, closes the files and forgets them. The packet names stay in the
// downlink records, so AppendToPacket can open the same packets again.
void TEchoScanner::ClosePackets() {
  for (TOpenPacket& p : packets_) {
    if (!p.File.IsOpen()) continue;
    FlushPacket(p);
    if (uint32_t err = p.File.Close()) WriteError(Fmt("! I/O ERROR %u CLOSING PKT %s", err, p.Name.c_str()));
  }
  packets_.clear();
  packetsOpen_ = 0;
}

// Adds the current message to the link's newest packet and answers 0 or an error. PktCount must be
// at least 1. The caller gets the packet's earlier end in before, or -1 for a new packet, and
// passes copy on to the next link so that equal text is built once.
int32_t TEchoScanner::AppendToPacket(size_t index, int64_t* before, std::string& copy) {
  // Many downlinks: never hold more packets open than the process can afford.
  constexpr size_t kMaxOpenPackets = 256;
  if (packets_.size() < downlinks_.size()) packets_.resize(downlinks_.size());
  DownlinkRec& d = downlinks_[index];
  TOpenPacket& p = packets_[index];
  // An empty name stands for a packet that has yet to be created.
  const std::string slot = d.PktNames[d.PktCount - 1].str();
  // The link has moved on to another packet since the last message, so the file still open belongs
  // to the old one and is finished first.
  if (p.File.IsOpen() && (slot.empty() || p.Name != slot)) {
    FlushPacket(p);
    p.File.Close();
    --packetsOpen_;
  }
  *before = -1;
  // Writing out the old packet may have failed, and then nothing more may be added to this batch.
  if (batchWriteError_ != 0) return static_cast<int32_t>(batchWriteError_);
  if (!p.File.IsOpen()) {
    // At the limit all packets are closed at once. ClosePackets empties the vector, so it needs
    // its size back, and references taken before this point no longer hold.
    if (packetsOpen_ >= kMaxOpenPackets) ClosePackets(), packets_.resize(downlinks_.size());
    if (batchWriteError_ != 0) return static_cast<int32_t>(batchWriteError_);
    TOpenPacket& q = packets_[index];
    std::string name = slot.empty() ? std::string() : PacketDir + slot;
    // A result of 0 is an existing packet and 2 a new one, whose name comes back in name. Other
    // results are errors.
    const int32_t rc = OpenPktAppend(PacketDir, q.File, name);
    if (rc != 0 && rc != 2) return rc;
    ++packetsOpen_;
    q.Name = BareName(name);
    if (rc == 2) {
      // A new packet: its header and closing zero word, so that it is a whole
      // packet at every moment.
      uint8_t head[sizeof(TPktHeader) + 2] = {};
      const TPktHeader h = Msg.PktHdr;
      std::memcpy(head, &h, sizeof h);
      if (uint32_t err = q.File.WriteAt(0, head, sizeof head)) {
        q.File.Close();
        --packetsOpen_;
        unlink(name.c_str());
        return static_cast<int32_t>(err);
      }
      // The end lies before the closing zero word, so the first message overwrites it. As before
      // stays -1, TakeBack knows it may remove the whole file.
      q.End = q.DiskEnd = sizeof(TPktHeader);
    } else {
      uint64_t pos = 0;
      if (uint32_t err = q.File.Seek(0, plat::SeekFrom::Current, &pos)) return static_cast<int32_t>(err);
      q.End = q.DiskEnd = pos;
      *before = static_cast<int64_t>(pos);
    }
    if (slot.empty()) d.PktNames[d.PktCount - 1] = q.Name;
  } else {
    *before = static_cast<int64_t>(p.End);
  }
  TOpenPacket& q = packets_[index];
  if (copy.empty()) {
    try {
      // The message is built for the first link and whenever the caller has emptied copy. The
      // serial is passed by address so that later builds of the same message can use it again.
      copy = BuildPackedMsg(Msg, &msgIdSerial_);
    } catch (const std::bad_alloc&) {
      return plat::ERROR_NOT_ENOUGH_MEMORY;
    }
    // The zero word that closes a packet travels with the copy, for writes that go straight to the
    // file.
    copy.append(2, '\0');
  } else {
    const TPackedMsgHeader mh = Msg.MsgHdr;
    // The text is the same for this link, so just the packed header at the front is replaced,
    // which carries the destination.
    std::memcpy(copy.data(), &mh, sizeof mh);
  }
  // The journal learns where an open batch began in this packet before the
  // batch writes into it; the batch's bytes gather and go out in large writes.
  bool first = false;
  uint32_t err = journal_.NotePacket(q.Name, *before, &first);
  // Remembers where the batch began in this packet, once for each packet it touches.
  if (first) batchPackets_.push_back({index, q.Name, *before});
  if (err == 0 && journal_.Open()) {
    constexpr size_t kFlushAt = 128 * 1024;
    // The closing zero word is left out while messages gather. End counts the gathered bytes,
    // DiskEnd those already in the file.
    q.Pending.append(copy.data(), copy.size() - 2);
    q.End += copy.size() - 2;
    if (q.Pending.size() < kFlushAt) return 0;
    err = FlushPacket(q);
    return static_cast<int32_t>(err);  // a failed write takes the whole batch back
  }
  // With no batch open, as in a pass-through run, the message goes straight to disk. If the end is
  // at 1000 and the message has 300 bytes, 302 are written and the new end is 1300, so the next
  // message overwrites the zero word.
  if (err == 0) err = q.File.WriteAt(q.End, copy.data(), copy.size());
  if (err != 0) {
    TakeBack(index, *before);
    return static_cast<int32_t>(err);
  }
  q.End += copy.size() - 2;
  q.DiskEnd = q.End;
  return 0;
}

// Puts a packet back to the size it had before a message, wherever the bytes are by now: in
// memory, on disk or in a file made for that message.
void TEchoScanner::TakeBack(size_t index, int64_t before) {
  TOpenPacket& q = packets_[index];
  const std::string path = PacketDir + q.Name;
  if (before < 0) {
    // The packet was made for this message: nothing of it is worth keeping.
    q.Pending.clear();
    if (q.File.IsOpen()) {
      q.File.Close();
      --packetsOpen_;
    }
    unlink(path.c_str());
    return;
  }
  q.End = static_cast<uint64_t>(before);
  // With 1000 bytes on disk and 500 gathered, going back to 1200 just shortens the gathered part
  // to 200. Going back to 900 needs the file itself cut.
  if (q.End >= q.DiskEnd && q.End - q.DiskEnd <= q.Pending.size()) {
    // Still gathered only.
    q.Pending.resize(q.End - q.DiskEnd);
    return;
  }
  q.Pending.clear();
  static const uint8_t kZero[2] = {0, 0};
  // The cut also takes off the closing zero word, so it is written again to leave a whole packet.
  if (q.File.Truncate(static_cast<uint64_t>(before)) != 0 || q.File.WriteAt(static_cast<uint64_t>(before), kZero, 2) != 0)
    WriteError("! Could not take the message back out of " + path);
  q.DiskEnd = q.End;
}

// Writes the current message into the newest packet of each admitted link, with SEEN-BY, PATH,
// tear line and origin line in place. Both the echo scan and the pass-through export come here
// after filling Msg.
int32_t TEchoScanner::AddMsgToDownlinks() {
  // Reset once for each message and not for each link, so that the copies share one MSGID serial.
  msgIdSerial_.reset();
  TSeenByList seenBy;
  TPathList path;
  const bool clean = ReadSeenByPath(seenBy, path);
  if (Verbosity >= 2) WriteLog(Fmt("- Original Totals: Seenby %zu Path %zu ", seenBy.size(), path.size()));
  if (!clean && StrictSeenBy) {
    WriteLog("! MESSAGE SKIPPED");
    WriteLog("!    FROMWHOM : " + Msg.FromName.str());
    WriteLog("!    TOWHOM   : " + Msg.ToName.str());
    WriteLog("!    SUBJECT  : " + Msg.Subject.str());
    WriteLog("!    DATE     : " + Field(Msg.DateTime, sizeof Msg.DateTime));
    return 0;
  }
  // The body without the old control lines is kept apart, because each origin address needs a text
  // built from it afresh.
  const std::string body(Msg.TextBuf, static_cast<size_t>(std::max<int32_t>(Msg.TextLen, 0)));
  std::string work;
  work.reserve(body.size() + 1024);

  // What this message changed, so that a failed write takes all of it back.
  struct TUndo {
    size_t Index;
    DownlinkRec Before;
    std::string Packet;
    int64_t SizeBefore;  // -1: the packet was made for this message
  };
  std::vector<TUndo> undo;
  int32_t answer = 0;
  // The bytes of the copy before. Downlinks of one origin address get the
  // same text, SEEN-BY, PATH, MSGID and origin line; with the same
  // destination point (TOPT) only the packed header differs.
  std::string copy;
  TFtnAddr copyOrig{};
  uint16_t copyDestPoint = 0;
  for (size_t i = 0; i < downlinks_.size(); ++i) {
    DownlinkRec& d = downlinks_[i];
    if (d.Flags & kDlExcluded) continue;
    // The record as it was, so that a failed write can restore its counts, names and flags.
    const DownlinkRec before = d;
    if (d.PktCount == 0) {
      d.PktCount = 1;
      d.PktNames[0] = "";
      d.PktMsgCount = 0;
    } else if (MsgsPerPacket != 0 && d.PktMsgCount >= MsgsPerPacket && d.PktCount < kDlMaxPackets) {
      // With a limit of 100, message 101 starts a new packet. When the name table is full, the
      // last packet goes on growing, and a limit of 0 means one packet takes them all.
      d.PktNames[d.PktCount] = "";
      d.PktCount = static_cast<uint16_t>(d.PktCount + 1);
      d.PktMsgCount = 0;
    }
    // A zone of 0 means BuildDownlinkList found no special sender address for this link.
    if (d.OrigAddr.zone == 0) d.OrigAddr = MainAddr;
    const TFtnAddr orig = d.OrigAddr, dest = d.Addr;
    TPktHeader hdr;
    MakePktHeader(dest, orig, hdr);
    if (!d.PktPassword.empty()) SetPktPassword(hdr, d.PktPassword.view());
    Msg.PktHdr = hdr;
    Msg.OrigPktHdr = hdr;
    Msg.MsgHdr.MsgType = 2;
    Msg.MsgHdr.OrigNode = hdr.OrigNode;
    // In type 2+ packets a point system may put 0xFFFF in the origin net and its real net in the
    // auxiliary field, so the message header takes it from there.
    Msg.MsgHdr.OrigNet = hdr.OrigNet == 0xFFFF ? hdr.AuxNet : hdr.OrigNet;
    Msg.MsgHdr.DestNode = hdr.DestNode;
    Msg.MsgHdr.DestNet = hdr.DestNet;
    Msg.MsgDestAddr = dest;
    Msg.MsgOrigAddr = orig;
    Msg.EchoAddr.address = orig;
    if (PktDebugEnabled) {
      PktDebugLine(Fmt("Downlink   : %s  MailCount: %d  TotalMsgs: %d  Pwd: %s  Flags: %8X", AddrToStr(dest).c_str(),
                       d.PktMsgCount, d.MsgCount, d.PktPassword.empty() ? "" : std::string(kPwdMask).c_str(),
                       d.Flags));
      PktDebugLine("ps.MsgDestAddr : " + AddrToStr(dest));
      PktDebugLine("ps.MsgOrigAddr : " + AddrToStr(orig) + "  (Defined by ps.GateAddress)");
    }
    // Both lists gain our own address once and keep growing over the links: a second link with the
    // same sender address changes neither, so its copy can be used again.
    const bool seenByGrew = seenBy.Add(orig);
    const bool pathGrew = path.Add(orig);
    // The stored copy is dropped as soon as something in its text would differ: a list that grew,
    // another sender address or another destination point.
    if (seenByGrew || pathGrew || PktDebugEnabled || !(orig == copyOrig) || dest.point != copyDestPoint) copy.clear();
    copyOrig = orig;
    copyDestPoint = dest.point;
    if (copy.empty()) {
      work.assign(body);
      if (Msg.AddTear && FindTearLine(work.data(), static_cast<int32_t>(work.size())) < 0) {
        // A body that does not end its last line would otherwise run into the tear line.
        if (!work.empty() && work.back() != '\r' && work.back() != '\n') work += "\r\n";
        work += std::string(kScanTearLine) + "\r\n";
        if (PktDebugEnabled) PktDebugLine("* Tear Line Added. Section 1");
      }
      Msg.AddOrigin = true;
      if (FindLineText(" * Origin: ", work.data(), static_cast<int32_t>(work.size())) < 0) {
        if (!work.empty() && work.back() != '\r' && work.back() != '\n') work += "\r\n";
        const std::string addrText = FullAddrToStr(Msg.EchoAddr);
        work += MakeOriginLine(77, Msg.Origin.view(), AddrToStr(orig)) + "\r";
        // The origin line is now part of the text, so the flag no longer asks for one.
        Msg.AddOrigin = false;
        if (PktDebugEnabled) PktDebugLine("* Origin Line Added. Section 1. Address = " + addrText);
      }
      // The control lines come after the origin line, as is usual in echomail, with SEEN-BY before
      // PATH.
      WriteSeenByLines(work, seenBy, orig.zone);
      WritePathLines(work, path, orig.zone);
      Msg.TextBuf = work.data();
      Msg.TextLen = static_cast<int32_t>(work.size());
    }

    int64_t sizeBefore = -1;
    const int32_t rc = AppendToPacket(i, &sizeBefore, copy);
    if (rc != 0 && batchWriteError_ != 0) {
      // The batch's gathered bytes did not reach a packet: the whole batch,
      // this message with it, is taken back (MarkPendingSent).
      d = before;
      answer = -1;
      break;
    }
    if (rc != 0) {
      answer = -1;
      // The name is fetched before the record is restored, since the earlier record may not know
      // this packet.
      const std::string packet = PacketDir + d.PktNames[d.PktCount - 1].str();
      d = before;
      WriteError(Fmt("! Critical aRes (%d) Error (%u) AddPSToPacket", rc, plat::GetLastError()));
      WriteError("! Address : " + AddrToStr(dest));
      WriteError("! Packet  : " + packet);
      if (!AskContinue("(AddPSToPacket) Critical error occurred during export. Recommend ShutDown.")) {
        // The message goes to none or to all: take it back out of the packets
        // it already went into, so the next scan sends it once to everyone.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
          TakeBack(it->Index, it->SizeBefore);
          // The packet and its record go back together, and the list on disk follows, so the three
          // agree again.
          downlinks_[it->Index] = it->Before;
          WriteDownlink(it->Index);
        }
        break;
      }
      continue;
    }
    const std::string written = d.PktNames[d.PktCount - 1].str();
    // Noted once the write has succeeded, so the list holds exactly the packets that have to be
    // taken back.
    undo.push_back({i, before, written, sizeBefore});
    ++d.PktMsgCount;
    ++d.MsgCount;
    d.Flags |= kDlHasPackets | kDlWrittenInConf;
    // The list on disk must always name the packets and flags; the counts
    // follow with the next whole write (end of the conference or packet).
    if (before.Flags != d.Flags || before.PktCount != d.PktCount || before.PktNames[d.PktCount - 1].view() != written)
      WriteDownlink(i);
    answer = 1;
    if (Verbosity >= 2)
      WriteLog(Fmt("> added to downlink %s pkt %s seenby %zu path %zu", AddrToStr(dest).c_str(), written.c_str(),
                   seenBy.size(), path.size()));
  }
  // Msg still points into the local work text, which ends with this method, so it is turned back
  // to text_.
  Msg.TextBuf = text_.data();
  Msg.TextLen = static_cast<int32_t>(std::min(text_.size(), body.size()));
  return answer;
}

// ---------------------------------------------------------------------------
// Pass-through

bool TEchoScanner::KeepRestOfPacket(TPktFile& pkt, const std::string& pktName) {
  // The message that failed and those after it go into a packet of their own,
  // which then takes the place of the received one: what went out is not sent
  // again, what did not is not lost.
  const std::string rest = ForceExtension(pktName, "$$$");
  // Messages are appended to this file, so a leftover from an earlier run would mix with the new
  // ones.
  unlink(rest.c_str());
  int32_t kept = 0;
  // The first round saves the message already read, then reads on. If message 7 of 10 failed, the
  // new packet gets 7 to 10 and kept ends at 4.
  for (bool more = true; more; ++kept) {
    if (!pkt.AppendMsg(rest)) {
      WriteError(Fmt("! Error (%u) saving the unexported messages of %s: the packet is kept whole", pkt.OutError,
                     pktName.c_str()));
      unlink(rest.c_str());
      return true;
    }
    int32_t status = 0;
    more = pkt.ReadMsg(status) && (status == kPktMsgOk || status == kPktMsgBadDate);
  }
  // The rename puts the new packet in place of the old in one step, so the name stands for one
  // whole packet or the other.
  if (std::rename(rest.c_str(), pktName.c_str()) != 0) {
    WriteError(Fmt("! Error (%d) replacing %s by its unexported messages: the packet is kept whole", errno,
                   pktName.c_str()));
    unlink(rest.c_str());
    return true;
  }
  WriteError(Fmt("! %d message(s) of %s not exported: kept for the next run", kept, pktName.c_str()));
  return true;
}

// Sends one received packet on to the links admitted for Echo, so BuildDownlinkList must run
// first. True means the packet was read to its end without a failure. If messages are left over,
// keepPacket_ tells ScanPassthruLog to list the packet again.
bool TEchoScanner::ExportPacket(const std::string& pktName) {
  keepPacket_ = false;
  TPktFile pkt(pktName, 0, PktBufSize);
  if (pkt.ErrorCode != 0 || !pkt.InOpen) {
    if (pkt.ErrorCode == 2)
      WriteError("! Packet not found: " + pktName);
    else
      WriteError(Fmt("! I/O ERROR (%d) OPENING/READING PKT %s", pkt.ErrorCode, pktName.c_str()));
    return false;
  }
  WriteLog("- " + pkt.HeaderStr());
  TFtnAddr sender, dest;
  GetPktAddrs(pkt.PktHdr, sender, dest);
  for (size_t i = 0; i < downlinks_.size(); ++i) {
    DownlinkRec& d = downlinks_[i];
    const TFtnAddr alt = d.AltAddr;
    // The system the packet came from already has these messages and must not get them back. Its
    // alternative address counts too, unless the zone is 0, which means there is none.
    if (SameAddr(d.Addr, sender) || (alt.zone != 0 && SameAddr(alt, sender))) {
      d.Flags |= kDlExcluded;
      WriteDownlink(i);
      break;
    }
  }
  const int32_t count = CountDownlinks();
  if (count < 0) {
    WriteError("! Error Counting Downlink List File. Cannot continue");
    return false;
  }
  WriteLog("- Total Downlinks : " + std::to_string(count));
  // With the sender shut out there may be no one left to send to, and then the packet needs no
  // export.
  if (count == 0) return false;
  SetupEchoAddress();
  for (size_t i = 0; i < downlinks_.size(); ++i) downlinks_[i].Flags &= ~kDlWrittenInConf;

  bool ok = true;
  int32_t number = 0;
  for (;;) {
    if (!CanContinue()) {
      // Stopped by the operator: the messages not reached stay for the next run.
      int32_t status = 0;
      // KeepRestOfPacket begins with the message last read, so the next one is fetched first. If
      // there is none, the packet was already done and nothing is kept.
      if (pkt.ReadMsg(status) && (status == kPktMsgOk || status == kPktMsgBadDate)) {
        ok = false;
        keepPacket_ = KeepRestOfPacket(pkt, pktName);
      }
      break;
    }
    int32_t status = 0;
    if (!pkt.ReadMsg(status)) {
      // A failed read with status 0 is simply the end of the packet.
      if (status != 0) {
        WriteError(Fmt("! Read Pkt Error %d Msg# %d", status, number + 1));
        ok = false;
      }
      break;
    }
    ++number;
    if (status != kPktMsgOk && status != kPktMsgBadDate) {
      WriteError(Fmt("! Read Pkt Error %d Msg# %d", status, number));
      ok = false;
      break;
    }
    ++MsgsScanned;
    text_.assign(pkt.TextBuf ? pkt.TextBuf : "", static_cast<size_t>(std::max(pkt.TextLen, 0)));
    ClearPktMsgRec(Msg);
    // The message passes through with the names, date and header it came with. Nothing of our own
    // is asked for but the origin line, which AddMsgToDownlinks adds if the text lacks one.
    Msg.OrigPktHdr = pkt.PktHdrRaw;
    Msg.ToName = Field(pkt.ToName, sizeof pkt.ToName);
    Msg.FromName = Field(pkt.FromName, sizeof pkt.FromName);
    Msg.Subject = Field(pkt.Subject, sizeof pkt.Subject);
    Msg.MsgHdr = pkt.MsgHdr;
    std::memcpy(Msg.DateTime, pkt.DateTime, sizeof Msg.DateTime);
    Msg.TextBuf = text_.data();
    Msg.TextLen = static_cast<int32_t>(text_.size());
    Msg.EchoTag = pkt.EchoTag.substr(0, 50);
    Msg.PassThru = true;
    Msg.AddTear = false;
    Msg.AddOrigin = true;
    Msg.AddSeenBy = Msg.AddPath = Msg.AddIntl = Msg.AddMsgId = Msg.AddTzUtc = false;
    Msg.GateAddr = pkt.OrigAddr.address.zone != 0 ? pkt.OrigAddr : mainFull_;
    Msg.EchoAddr = echoAddr_;
    Msg.Origin = OriginText();
    const int32_t r = AddMsgToDownlinks();
    if (r == 1) ++MsgsPacked;
    FlagFullDownlinks();
    if (r < 0) {
      ok = false;
      // The failed message is still the current one in pkt, so it goes first into the packet that
      // is kept.
      keepPacket_ = KeepRestOfPacket(pkt, pktName);
      break;
    }
  }
  LogDownlinks();
  SetDownlinkFlags(kDlExcluded, true);
  return ok;
}

// Works through the tosser's list of pass-through echoes, one line for each, and exports the
// packet belonging to each. Lines that have to wait are gathered in retry and stay listed when the
// list is replaced at the end.
bool TEchoScanner::ScanPassthruLog(const std::string& logName, const std::string& dir) {
  const std::string d = AddBackSlash(dir);
  const std::string logPath = d + logName;
  if (!FileExists(logPath)) return false;
  MsgsScanned = MsgsPacked = 0;
  if (GetBrakkenThreadContext() == nullptr && !HostLogin("")) {
    const uint32_t st = plat::GetLastError();
    WriteError(Fmt("! Brakken! Error (%8X) %s", st, HostErrorText(st).c_str()));
  }
  // Only a cut back matters here (this run marks nothing): marks that could
  // not be sent again wait in the journal for the next echo scan.
  journal_.SetPath(JournalName());
  SettleJournal();
  if (!CreateDownlinkList()) return false;
  if (!OpenDatabases()) {
    CloseDownlinkList();
    return false;
  }
  bool exported = false;
  std::vector<std::string> retry;
  // The list as it stands, read under the lock the tosser appends under; a
  // toss may append behind it meanwhile.
  std::string listed;
  {
    plat::File f;
    uint64_t size = 0;
    size_t got = 0;
    if (const uint16_t e = OpenLockedFile(f, logPath, true, false); e != 0) {
      WriteError("! Could not open " + logPath + " (error " + std::to_string(e) + ")");
    } else if (f.Size(&size) == 0) {
      listed.resize(static_cast<size_t>(size));
      if (f.ReadAt(0, listed.data(), listed.size(), &got) != 0) got = 0;
      listed.resize(got);
    }
    if (f.IsOpen()) CloseLockedFile(f, true);
  }
  // The number of bytes really read. ReplacePassthruLog keeps what lies behind it, so after a
  // failed read the count of 0 leaves the whole list in place.
  const uint64_t taken = listed.size();
  {
    std::istringstream log(listed);
    std::string line;
    bool stopped = false;
    while (std::getline(log, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      // Empty lines and lines starting with a semicolon are skipped and do not return when the
      // list is rewritten.
      if (StrTrimBoth(line).empty() || line[0] == ';') continue;
      // Lines a stopped run did not reach stay listed for the next run.
      if (stopped || (stopped = !CanContinue())) {
        retry.push_back(line);
        continue;
      }
      const std::string tag = StrWordNo(line, 1).substr(0, 80);
      // The packet name is the CRC-32 of the tag in hex, so the tag must be read here just as the
      // tosser read it when it named the file.
      const std::string packet = d + LongToHex(CrcOfStr(32, tag)) + ".PKT";
      WriteLog("+ ECHO: " + tag + "  PACKET: " + packet);
      // Held open, denying writers, until the packet is exported and gone: no
      // toss adds a message in between. Taken before the journals are read, so
      // a toss that notes the packet later cannot write into it meanwhile.
      plat::File guard;
      const uint32_t held = guard.Open(packet, plat::kAccessRead, plat::kShareRead);
      // Just these two errors mean that someone is writing. With another error, such as a missing
      // file, the run goes on and ExportPacket reports it.
      if (held == plat::ERROR_SHARING_VIOLATION || held == plat::ERROR_LOCK_VIOLATION) {
        WriteLog("! " + packet + " is being written by a toss: it waits for the next run");
        retry.push_back(line);
        continue;
      }
      std::string journal;
      if (held == 0 && TossOutputPending(SystemDir(), packet, &journal)) {
        // Its last messages belong to a toss that was stopped before it noted
        // them: the toss's next run takes them back and writes them again.
        WriteLog("! " + packet + " holds messages an interrupted toss has not settled (" + journal +
                 "): it waits until that toss has run again");
        retry.push_back(line);
        continue;
      }
      TMailEchoRec e{};
      // The tag of the record found is compared in full as well, so a near match cannot send the
      // packet to another echo's links.
      if (echoBase_->FindEcho(tag, e) > 0 && StrUpCase(e.Tag.view()) == StrUpCase(tag)) {
        Echo = e;
        if (!BuildDownlinkList(""))
          WriteLog("! No downlinks for echo " + tag);
        else if (ExportPacket(packet))
          exported = true;
        if (keepPacket_) {
          // Messages are left over, so the line stays listed and the packet is not deleted.
          retry.push_back(line);
          keepPacket_ = false;
        } else if (PassthruCleanup) {
          unlink(packet.c_str());
        }
      } else {
        WriteLog("! ECHO NOT FOUND IN DATABASE: " + tag);
        // A line for an unknown echo moves to a file of its own and is not tried again.
        const std::string bad = ForceExtension(logPath, "BAD");
        if (!AppendLine(bad, line)) WriteError("! Could not write to " + bad);
      }
    }
  }
  // Without PassthruCleanup both the list and the exported packets stay as they are.
  if (PassthruCleanup) ReplacePassthruLog(logPath, retry, taken);
  return FinishScan(exported);
}

void TEchoScanner::ReplacePassthruLog(const std::string& logPath, const std::vector<std::string>& keep,
                                      uint64_t taken) {
  // Packets that still hold unexported messages stay listed, and so do the
  // lines a toss appended while this run read the list. The list is replaced
  // whole through a work file under the lock the tosser appends under, so a
  // kill never leaves it half written and no appended line is lost.
  plat::File f;
  if (const uint16_t e = OpenLockedFile(f, logPath, true, false); e != 0) {
    // A list that no longer exists needs no replacing, so that case passes without an error.
    if (e != plat::ERROR_FILE_NOT_FOUND)
      WriteError("! Could not lock " + logPath + " (error " + std::to_string(e) + "); it is kept as it was");
    return;
  }
  std::string later;
  uint64_t size = 0;
  bool readOk = f.Size(&size) == 0;
  // If 300 bytes were taken and the file now has 360, the last 60 are lines a toss added
  // meanwhile.
  if (readOk && size > taken) {
    later.resize(static_cast<size_t>(size - taken));
    size_t got = 0;
    // A short read counts as a failure, because rewriting the list from it would lose lines.
    readOk = f.ReadAt(taken, later.data(), later.size(), &got) == 0 && got == later.size();
  }
  if (!readOk) {
    WriteError("! Could not read " + logPath + "; it is kept as it was");
    CloseLockedFile(f, true);
    return;
  }
  // With nothing left to list, the file is removed while the lock is still held, so no line can be
  // added between the check and the removal.
  if (keep.empty() && later.empty()) {
    if (unlink(logPath.c_str()) != 0 && errno != ENOENT)
      WriteError("! Could not delete " + logPath + ": " + std::strerror(errno));
    CloseLockedFile(f, true);
    return;
  }
  const std::string work = ForceExtension(logPath, "$$$");
  std::error_code ec;
  bool written = false;
  {
    std::ofstream out(work, std::ios::binary | std::ios::trunc);
    for (const std::string& l : keep) out << l << "\r\n";
    // The added part is copied byte for byte, since it already has its own line ends.
    out << later;
    out.flush();
    // Tested after the flush, since a full disk may show up no earlier than that.
    written = static_cast<bool>(out);
  }
  if (!written) {
    WriteError("! Could not write to " + work + "; " + logPath + " is kept as it was");
    std::filesystem::remove(work, ec);
  } else if (rename(work.c_str(), logPath.c_str()) != 0) {
    WriteError("! Could not replace " + logPath + ": " + std::strerror(errno) + "; it is kept as it was");
    std::filesystem::remove(work, ec);
  }
  // The lock is held until the rename is done, so a toss cannot append to the old file in between.
  CloseLockedFile(f, true);
}

// The common end of both scans. The databases and the journal are finished first, then the
// bundling runs, and the list is closed last because the bundling works from it.
bool TEchoScanner::FinishScan(bool exported) {
  CloseDatabases();
  if (const uint32_t err = journal_.Finish())
    WriteError(Fmt("! I/O Error (%u) removing the scan journal %s", err, journal_.Path().c_str()));
  // Packets kept from an earlier run are bundled even when this run exported nothing.
  if ((exported || AnyPacketsPending()) && CompressAfterScan) {
    WriteLog("- Compressing Mail Packets");
    CompressMailPackets();
  }
  CloseDownlinkList();
  return exported;
}

// ---------------------------------------------------------------------------
// Bundling

std::string TEchoScanner::BundleDirOf(const DownlinkRec& d) const {
  // The node's own directory goes first, and the general echo outbound serves nodes without one.
  // It is worked out here because the record leaves the general directory out.
  const std::string own = d.OutDir.str();
  return own.empty() ? EchoOutDir : AddBackSlash(own);
}

// True when a link, admitted or not, still has packets listed, which includes those taken over
// from an earlier run.
bool TEchoScanner::AnyPacketsPending() const {
  for (const DownlinkRec& r : downlinks_)
    if ((r.Flags & kDlHasPackets) && r.PktCount > 0) return true;
  return false;
}
