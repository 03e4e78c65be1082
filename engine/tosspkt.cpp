// The packet tosser's frame and its packet checks: the tosser made from the
// configuration, the base answers of its hooks, one packet tossed (its journal
// opened or resumed, the header, the origin's node book record and packet
// password, the dupe base) and the loop over the packet's messages: the
// packet's security decided before any message is delivered, damage, bad and
// old dates, the host header and text of each message and the hand-over to the
// echomail or netmail part. The tosser is declared in engine/tosspkt.h; what a
// killed toss leaves behind is the journal's (engine/tossjournal.h).
#include "engine/tosspkt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "common/dirlib.h"
#include "common/dosextra.h"
#include "common/execlib.h"
#include "common/strlib.h"
#include "databases/aliaslib.h"
#include "engine/tossdupes.h"
#include "engine/tossjournal.h"
#include "engine/tossparts.h"
#include "platform/clock.h"
#include "platform/errors.h"

using namespace tossparts;

namespace tossparts {

std::string Fmt(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

bool FileThere(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TAttachLookup LookupAttachment(const std::string& inbound, std::string_view word, std::string& path) {
  const std::string name = FileNameOf(std::string(word));
  if (!IsBareName(name) || name.find_first_of("\\/") != std::string::npos) {
    path = name;
    return TAttachLookup::Unsafe;
  }
  path = inbound + name;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return TAttachLookup::Missing;
  return S_ISREG(st.st_mode) ? TAttachLookup::Found : TAttachLookup::NotPlain;
}

std::string FreeName(const std::string& dir, const std::string& name) {
  std::string path = dir + name;
  if (access(path.c_str(), F_OK) != 0) return path;
  size_t dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int i = 1;; ++i) {
    path = dir + base + "_" + std::to_string(i) + ext;
    if (access(path.c_str(), F_OK) != 0) return path;
  }
}

bool EndsWithNoCase(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  return StrUpCase(s.substr(s.size() - tail.size())) == StrUpCase(tail);
}

std::vector<std::string> ListFiles(const std::string& dir, const std::string& mask) {
  std::vector<std::string> names = DirNames(dir + mask, kFaFilesOnly);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tossparts

namespace {

std::string DirOf(const ShortStr<50>& s) {
  std::string d = s.str();
  return d.empty() ? d : AddBackSlash(d);
}

}  // namespace

TTossPacket::TTossPacket(const std::string& sysDir, const TKZConfig& cfg) {
  SysDir = AddBackSlash(sysDir);
  EchoInPath = DirOf(cfg.EchoInPath);
  InboundPath = DirOf(cfg.InboundPath);
  WorkPath = DirOf(cfg.WorkPath);
  NetmailPath = DirOf(cfg.NetmailPath);
  BadMailPath = DirOf(cfg.BadMailPath);
  UnSecurePath = DirOf(cfg.UnSecurePath);
  PassThruPath = DirOf(cfg.PassThruPath);
  PreTossPath = DirOf(cfg.PreTossPath);
  MainAddr = cfg.MainAddr;
  NodeListPath = cfg.NodeListPath.str();

  DetailLog = cfg.DetailLog != 0;
  BackupPackets = cfg.BackupPackets != 0;
  OldMailDays = cfg.OldestMailDays;
  KillOld = cfg.KillOld != 0;
  KillBadDates = cfg.KillBadDates != 0;
  KillUnreadable = cfg.KillUnreadable != 0;
  KillRefused = cfg.KillRefused != 0;
  KillDupes = cfg.KillDupes != 0;
  KillOrphans = cfg.KillOrphans != 0;
  KillUnsecure = cfg.KillUnsecure != 0;
  KillEmptyNetmail = cfg.KillEmptyNetmail != 0;
  NodeBookOnly = cfg.NodeBookOnly != 0;
  OwnDestOnly = cfg.OwnDestOnly != 0;
  CheckPktPassword = cfg.CheckPktPassword != 0;
  CorrectDates = cfg.CorrectDates != 0;
  MaxDupes = cfg.MaxDupes;
  DupeChecks = cfg.DupeSwitches;
  if (DupeChecks & 1) DupeChecks = 15;
  NetmailConf = static_cast<uint16_t>(cfg.NetmailConference);
  MsgConf = 0xFFFF;
  ForcePrivate = cfg.ForcePrivate != 0;
  ForwardAttach = cfg.ForwardAttach != 0;
  ForwardNetmail = cfg.ForwardNetmail != 0;
  BounceUnknown = cfg.BounceUnknown != 0;
  ForwardFlags = static_cast<int32_t>(cfg.ForwardFlags);
  NetmailMsgCopy = cfg.NetmailMsgCopy != 0;
  ConvertNetmailAttach = cfg.ConvertNetmailAttach != 0;
  NetmailHeaderCase = cfg.NetmailHeaderCase;
  FatAttach = cfg.FatAttach != 0;
  ForceAreafixPwd = cfg.ForceAreafixPwd != 0;
  ForceFilefixPwd = cfg.ForceFilefixPwd != 0;
  SysopName = Cut(cfg.SysopName.str(), 50);

  TossTimer = plat::GetTickCount();
  Today = TodayNum();
  InitXmpParams(XmpParams);
  InitXmpMsgRec(XmpMsg);
  InitXmpPlugin(Plugin);
  BanList = LoadBanList(SysDir + "KZUSRBAN.TXT");
}

TTossPacket::~TTossPacket() = default;

void TTossPacket::SetErrorFlag() {
  if (!ErrorFlag) ErrorFlag = true;
}
void TTossPacket::ClearErrorFlag() {
  if (ErrorFlag) ErrorFlag = false;
}
void TTossPacket::WriteError(const std::string& text) {
  SetErrorFlag();
  WriteLog(text);
}

void TTossPacket::AfterAddMessage() {}
bool TTossPacket::FindNode(const std::string&, TNodeBookRec& rec) {
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  return false;
}
bool TTossPacket::FindEcho(const std::string&, TMailEchoRec& rec) {
  std::memset(static_cast<void*>(&rec), 0, sizeof rec);
  return false;
}
int32_t TTossPacket::ProcessFixRequest() { return 0; }
bool TTossPacket::HandleInternetMail() { return false; }
bool TTossPacket::BounceNewMail() { return false; }
bool TTossPacket::NodelistLookup(const std::string&) { return true; }
bool TTossPacket::PktPasswordProved(const std::string&, const TPktHeader&) { return false; }
void TTossPacket::ShowBundle(const std::string& fileName) { WriteLog("# Processing Mail Bundle: " + fileName); }
void TTossPacket::ShowPacket(const std::string& fileName) { WriteLog("* Processing Mail Packet: " + fileName); }

void TTossPacket::GetTossRate(TTossStats& stats, bool updateTime) {
  stats.Rate = 0;
  if (updateTime) stats.Seconds = static_cast<int32_t>((plat::GetTickCount() - TossTimer) / 1000);
  if (stats.Seconds > 0) {
    const double sum = double(stats.NetmailCount) + stats.EchoCount + stats.BadCount + stats.OrphanCount +
                       stats.DupeCount + stats.PassThruCount;
    stats.Rate = sum / stats.Seconds;
  }
}

// The subject of an areafix or filefix request is its password: every stored
// or logged copy shows a mask instead; the request step reads the packet's own.
std::string TTossPacket::ShownSubject() const {
  if (IsFixRequest()) return "********";
  return Field(Pkt->Subject, sizeof Pkt->Subject);
}

bool TTossPacket::IsFixRequest() const {
  if (!Pkt->EchoTag.empty()) return false;
  const std::string to = StrUpCase(StrTrimBoth(Field(Pkt->ToName, sizeof Pkt->ToName)));
  return to == "AREAFIX" || to == "FILEFIX";
}

void TTossPacket::LogPktMsgInfo() {
  WriteLog(" -    PKT MSG# : " + std::to_string(Pkt->MsgCount));
  if (!Pkt->EchoTag.empty()) WriteLog(" -    ECHO TAG : " + Pkt->EchoTag);
  WriteLog(" -    FROMWHOM : " + Field(Pkt->FromName, sizeof Pkt->FromName));
  WriteLog(" -    TOWHOM   : " + Field(Pkt->ToName, sizeof Pkt->ToName));
  WriteLog(" -    SUBJECT  : " + ShownSubject());
  WriteLog(" -    DATE     : " + Field(Pkt->DateTime, sizeof Pkt->DateTime));
  if (!Pkt->MsgId.empty()) WriteLog(" -    MSGID    : " + Pkt->MsgId);
}

std::unique_ptr<TPktFile> TTossPacket::OpenReader(const std::string& name) {
  auto r = std::make_unique<TTossReader>(*this, name, MsgBufSize, PktBufSize);
  r->CheckDate = true;
  // Bad mail, pre-toss and pass-through copies carry the packet's header with
  // its password.
  r->OutMode = 0600;
  return r;
}

int32_t TTossPacket::ProcessPacket(const std::string& fileName) {
  CurrentPacket = fileName;
  LastResult = {};
  Interrupted = false;
  // The packet's first line goes out with its header's lines: nothing is
  // waited for between them (an early end lets it go at once).
  struct Held {
    TTossPacket& t;
    bool on = true;
    void Release() {
      if (on) t.ReleaseLogLines();
      on = false;
    }
    ~Held() { Release(); }
  } held{*this};
  HoldLogLines();
  ShowPacket(fileName);
  NextPktBase();
  DupeBaseLoaded = false;
  keepDupeBase_ = false;
  flew_ = false;
  flyReady_ = false;
  serial_ = ++lastSerial_;
  curOpen_ = 0;
  // Whatever way it ends, no packet is being read afterwards.
  struct NotReading {
    TTossPacket& t;
    ~NotReading() { t.serial_ = 0; }
  } notReading{*this};

  lastJournalFailed_ = false;
  packetGone_ = false;
  if (!deadJournalsRestored_) TakeBackDeadJournals();
  // The packet is opened first: the journal takes its identity from the open
  // file instead of looking at the name again.
  Pkt = OpenReader(fileName);
  if (Pkt->NoPacket) {
    const int32_t code = Pkt->ErrorCode ? Pkt->ErrorCode : 1;
    WriteError(Fmt("! I/O ERROR (%d) READING PKT HEADER %s", code, fileName.c_str()));
    Pkt.reset();
    // Listed, then gone: nothing to set aside.
    packetGone_ = code == int32_t(plat::ERROR_FILE_NOT_FOUND);
    LastResult = {TTossResultKind::HeaderError, code};
    return code;
  }
  journal_ = std::make_unique<TTossJournal>();
  if (runDepth_ > 0) journal_->Spare = &journalSpare_;
  notedOutputs_.clear();
  std::string jerr;
  const std::string identity =
      TTossJournal::IdentityFrom(fileName, Pkt->FileSize, Pkt->FileMtimeSec, Pkt->FileMtimeNsec);
  if (!journal_->Open(SysDir, fileName, jerr, &identity)) {
    // Without a journal a kill could post messages twice: refuse to toss now.
    WriteError("! Toss journal: " + jerr);
    WriteError("! Packet left for a later run: " + fileName);
    journal_.reset();
    Pkt.reset();
    lastJournalFailed_ = true;
    LastResult = {TTossResultKind::HeaderError, 5};
    return 5;
  }
  // Another toss deletes a packet it finished before it lets go of its
  // journal: a packet deleted or replaced between our open and our hold on
  // the journal was tossed there, and the file read here is not ours to toss.
  struct stat named {};
  const int namedRc = ::stat(fileName.c_str(), &named);
  if (namedRc != 0 || uint64_t(named.st_ino) != Pkt->FileIno || uint64_t(named.st_dev) != Pkt->FileDev) {
    const bool gone = namedRc != 0 && errno == ENOENT;
    if (gone)
      WriteLog("- Packet was taken by another toss meanwhile: " + fileName);
    else
      WriteError("! Packet is no longer the file that was opened; it waits for the next run: " + fileName);
    // A journal begun here stands for nothing; one found is left to the run it belongs to.
    if (!journal_->Resuming && !journal_->Finished) journal_->Remove();
    journal_.reset();
    Pkt.reset();
    packetGone_ = gone;
    lastJournalFailed_ = !gone;  // what stands under the name now is left for a later run
    LastResult = {TTossResultKind::HeaderError, int32_t(plat::ERROR_FILE_NOT_FOUND)};
    return LastResult.Code;
  }
  if (journal_->Finished) {
    Pkt.reset();
    WriteLog("- Packet was tossed by an earlier run: " + fileName);
    const int32_t r = journal_->FinishedResult;
    LastResult = r >= 0 && r <= 4 ? TTossResult{TTossResultKind(r), 0} : TTossResult{TTossResultKind::HeaderError, r};
    // Kept open with its mark for TossPktFile, which removes it with the packet.
    if (!keepFinishedJournal_) {
      journal_->Remove();
      journal_.reset();
    }
    return TossResultNumber(LastResult);
  }
  if (journal_->Resuming)
    WriteLog(Fmt("- Resuming an interrupted toss behind offset %llu",
                 static_cast<unsigned long long>(journal_->ResumeOffset)));
  // A file this run holds open would go on writing behind the cut.
  if (!journal_->Outputs.empty()) CloseKeptOutputs();
  for (const TOutputNote& n : journal_->Outputs) {
    const std::string err = RestoreOutput(n);
    if (err.empty()) {
      blockedOutputs_.erase(n.Path);
      continue;
    }
    // Writing the message again beside its half would leave it there twice.
    WriteError("! Toss journal: " + err);
    WriteError("! Packet left for a later run: " + fileName);
    journal_.reset();
    Pkt.reset();
    lastJournalFailed_ = true;
    LastResult = {TTossResultKind::HeaderError, 5};
    return 5;
  }

  if (BackupPackets && !WorkPath.empty()) {
    uint32_t low = 0, high = 0, count = 0;
    MsgNumberRange(WorkPath + "*.PK_", low, high, count);
    const std::string backup = FreeName(WorkPath, std::to_string(count ? high + 1 : 1) + ".PK_");
    // The copy keeps the packet password: its owner's alone.
    if (CopyFileBlocks(fileName, backup, 0600) >= 0)
      WriteLog("! pkt file backup Storage: " + backup);
    else
      WriteError("! ERROR BACKING UP PKT " + backup);
  }

  Pkt->AdoptOutputs(std::move(keptOut_));

  std::vector<std::string> lines;
  AdjustPktZones(Pkt->PktHdr, MainAddr.address.zone, lines);
  for (const auto& l : PktHeaderLogLines(Pkt->PktHdrRaw)) lines.push_back(l);
  for (const auto& l : lines) WriteLog(l);
  held.Release();

  const std::string origText = PktOrigText(Pkt->PktHdr);
  // The node book is looked up once a run for each origin: a run's packets
  // mostly come from a few links.
  if (runDepth_ == 0) nodeCache_.clear();
  auto node = nodeCache_.find(origText);
  if (node == nodeCache_.end()) {
    std::memset(static_cast<void*>(&NodeRec), 0, sizeof NodeRec);
    const bool known = FindNode(origText, NodeRec);
    node = nodeCache_.emplace(origText, std::make_pair(known, NodeRec)).first;
  }
  NodeKnown = node->second.first;
  NodeRec = node->second.second;
  if (!NodeKnown) {
    std::memset(static_cast<void*>(&NodeRec), 0, sizeof NodeRec);
    NodeRec.Addr = StrToAddr(origText);
  }

  if (CheckPktPassword && !PktPasswordAccepted(NodeKnown, NodeRec.PacketPwd.str(), Pkt->PktHdr) &&
      !PktPasswordProved(fileName, Pkt->PktHdr)) {
    for (const auto& l : PktPasswordMismatchLines()) WriteError(l);
    LastResult = {TTossResultKind::PasswordMismatch, 0};
    EndReader();
    journal_->Remove();
    journal_.reset();
    return 4;
  }

  // Found with the packet's first *.MSG copy.
  msgCounterKnown_ = false;
  // The AKA list is read once for the tosser's run, not for every packet.
  if (!ownAddressesRead_) {
    OwnAddresses = StrTrimBoth(OwnAddressList(MainAddr, AkaAddressList()));
    ownAddressesRead_ = true;
  }

  if ((DupeChecks & 2) && MaxDupes > 0) {
    // Read once for the run: a list kept from the packets before is used as it is.
    const uint32_t capacity = std::min<uint32_t>(static_cast<uint32_t>(MaxDupes), kMaxDupeListSize);
    if (!dupes_) dupes_ = std::make_unique<TTossDupeBase>();
    if (dupes_->Loaded() && dupes_->Capacity() != capacity) {
      // Written whole: the packets in flight are finished first.
      SettleInFlight();
      FinishDupeBase();
    }
    int32_t rc = 0;
    if (!dupes_->Loaded()) {
      std::vector<std::string> notes;
      rc = dupes_->Load(SysDir, capacity, notes);
      for (const std::string& l : notes) WriteLog(l);
    }
    if (rc == 0) {
      DupeBaseLoaded = true;
      // Keys of messages handled before a kill, not yet in CRC.DUP.
      for (const TDupeKey& k : journal_->Keys) dupes_->Check(k.Key, k.Check, true);
    } else if (rc == -1) {
      WriteLog("! WARNING: ERROR OPENING DUPE FILE \"CRC.DUP\"");
    } else if (rc == -2) {
      WriteLog("! WARNING: NOT ENOUGH MEMORY FOR THE CRC DUPE CHECK");
    } else if (rc == -3) {
      WriteLog("! WARNING: CANNOT ALLOCATE MEMORY FOR THE CRC DUPE CHECK");
    } else {
      WriteLog("! WARNING: UNKNOWN ERROR WITH READING DUPE FILE");
    }
  } else if (DetailLog) {
    WriteLog("- Dupe Checking is Disabled");
  }

  int32_t result = 0;
  try {
    result = TossMessages();
  } catch (...) {
    // Keep what was handled: the packet's journal stays for the next run,
    // and with it the keys of its finished messages. A batch on its way is
    // waited for and left to the journals' in-flight notes, as are the
    // packets in flight.
    AbandonInFlight();
    if (DupeBaseLoaded && dupes_->Loaded()) dupes_->Drop();
    if (Pkt) Pkt->Destroy();
    Pkt.reset();
    journal_.reset();
    throw;
  }

  const int64_t size = Pkt->FileSize;
  ProgressDone(size > 0 ? static_cast<int32_t>(Pkt->FilePos() * 100 / size) : 100);
  if (flyReady_ && result == 0 && !Interrupted) {
    // Finished later, behind the host's answer; the next packet's messages
    // join its batch meanwhile.
    EndReader();
    GoInFlight();
    return 0;
  }
  // A packet that stopped with a batch on its way finishes that batch (the
  // host holds its messages), and every packet in flight before this one is
  // finished before it.
  SettleInFlight();
  if (DupeBaseLoaded) EndPacketDupes();
  EndReader();
  if (Interrupted) {
    TakeBackUnfinished(*journal_, fileName);
    WriteLog("! Toss interrupted: the rest of " + fileName + " waits for the next run");
    journal_.reset();  // kept on disk: the next run resumes behind it
    return result;
  }
  if (keepFinishedJournal_) {
    // TossPktFile settles it: removed with the packet, or marked finished
    // when the packet stays (a kill before that only resumes a packet with
    // nothing left to toss).
    finishedCode_ = static_cast<uint32_t>(result == 0 ? 0 : int32_t(LastResult.Kind));
    return result;
  }
  journal_->Remove();
  journal_.reset();
  return result;
}

// The packet's keys go into the run's key journal before its own journal
// goes; CRC.DUP itself is written when the run ends or enough has gathered.
void TTossPacket::EndPacketDupes() {
  if (keepDupeBase_) {
    // A key of a message that is not finished must not be kept: the list is
    // read again, the packet's finished keys come back from its journal.
    dupes_->Drop();
    return;
  }
  std::string why;
  bool ok = dupes_->Journal(why);
  if (!ok) {
    // Without the journal the keys go into CRC.DUP at once.
    std::string also;
    ok = dupes_->Flush(also);
    if (!ok) why += "; " + also;
  }
  if (ok && runDepth_ == 0)
    ok = dupes_->Close(why);
  else if (ok && dupes_->FlushDue())
    ok = dupes_->Flush(why);
  if (!ok) WriteLog("! Exception Error writing Dupe File: " + why);
}

void TTossPacket::FinishDupeBase() {
  if (!dupes_) return;
  std::string why;
  if (!dupes_->Close(why)) WriteLog("! Exception Error writing Dupe File: " + why);
}

TTossPacket::RunScope::RunScope(TTossPacket& t) : t_(t) {
  if (t_.runDepth_++ != 0) return;
  t_.deadJournalsRestored_ = false;
  t_.nodeCache_.clear();
}

// A packet that stops part way takes back at once what its unfinished message
// began writing: the run's later packets may write into the same files, and
// the packet's rerun would cut their messages away with it.
void TTossPacket::TakeBackUnfinished(TTossJournal& journal, const std::string& packet) {
  const std::vector<TOutputNote> notes = journal.PendingOutputs();
  if (notes.empty()) return;
  CloseKeptOutputs();  // a file this run holds would go on writing behind the cut
  std::string failed = RestoreOutputs(notes);
  if (failed.empty() && !journal.MarkRestored())
    failed = "cannot write " + journal.Path + ": " + std::strerror(errno);
  if (failed.empty()) return;
  WriteError("! Toss journal: " + failed);
  for (const TOutputNote& n : notes) {
    WriteError("! Nothing is written to " + n.Path + " before the rerun of " + packet);
    blockedOutputs_.insert(n.Path);
  }
}

void TTossPacket::TakeBackDeadJournals() {
  std::vector<std::string> notes, blocked;
  RestoreDeadJournals(SysDir, notes, blocked);
  for (const std::string& l : notes) {
    if (!l.empty() && l[0] == '!')
      WriteError(l);
    else
      WriteLog(l);
  }
  blockedOutputs_ = std::set<std::string>(blocked.begin(), blocked.end());
  // A lone packet is a run of its own.
  deadJournalsRestored_ = runDepth_ > 0;
}
TTossPacket::RunScope::~RunScope() {
  if (--t_.runDepth_ != 0) return;
  // Settled by the packet lists' ends; what is left here came with an exception.
  t_.AbandonInFlight();
  t_.WaitFinished();
  t_.FinishDupeBase();
  t_.CloseKeptOutputs();
  t_.journalSpare_.Drop();
}

// The packet's reader goes; its output packets stay open for the next packet
// of the run (a lone packet closes them at once).
void TTossPacket::EndReader() {
  keptOut_ = Pkt->TakeOutputs();
  Pkt->Destroy();
  Pkt.reset();
  if (runDepth_ == 0) CloseKeptOutputs();
  // Packets stopped while it was read: no reader holds their outputs now.
  TakeBackStopped();
}

void TTossPacket::CloseKeptOutputs() {
  std::string why;
  if (TPktFile::CloseOutputs(keptOut_, why) != 0) WriteError("! " + why);
}

// True when a message of the packet up to its first damage is echomail. Reads
// only; the caller rewinds.
bool TTossPacket::HoldsEchomail() {
  int32_t status = 0;
  while (Pkt->ReadMsg(status)) {
    if (status != 0 && status != kPktMsgBadDate) return false;
    if (!Pkt->EchoTag.empty()) return true;
  }
  return false;
}

int32_t TTossPacket::TossMessages() {
  ProgressStart(0, 100);
  MsgsTossed = 0;
  bool resumeChecked = false;
  zoneConf_.clear();
  int32_t status = 0;
  auto& reader = static_cast<TTossReader&>(*Pkt);

  // The packet's security is decided before any of its messages is delivered:
  // a packet that fails the node-book or destination test is refused whole
  // when it holds echomail (netmail-only packets are accepted), so its netmail
  // and requests are not delivered first and again after a later re-toss.
  {
    std::vector<std::string> lines;
    const TTossResult sec = PktSecurityCheck(NodeBookOnly, NodeKnown, OwnDestOnly, Pkt->PktHdr, OwnAddresses, lines);
    if (sec.Kind != TTossResultKind::Tossed) {
      if (HoldsEchomail()) {
        for (const auto& l : lines) WriteError(l);
        LastResult = sec;
        return TossResultNumber(sec);
      }
      if (!Pkt->Rewind()) {
        WriteError(Fmt("! I/O ERROR (%d) READING PKT %s", Pkt->ErrorCode, CurrentPacket.c_str()));
        LastResult = {TTossResultKind::Damaged, 0};
        return 1;
      }
    }
  }

  while (reader.ReadWhole(status)) {
    if (!CanContinue()) {
      // The rest of the packet waits for the next run, which resumes here.
      if (FlushPosts(false)) Interrupted = true;
      return 0;
    }
    const int64_t size = Pkt->FileSize;
    ProgressStep(size > 0 ? static_cast<int32_t>(Pkt->FilePos() * 100 / size) : 100);
    const uint64_t endPos = static_cast<uint64_t>(Pkt->FilePos());
    if (journal_->Resuming && endPos <= journal_->ResumeOffset) continue;  // handled before the kill
    // The first message behind the journal, and every message of a batch
    // that was on its way to the host, may be stored already.
    firstAfterResume_ = journal_->Resuming && (!resumeChecked || endPos <= journal_->InFlightEnd);
    resumeChecked = true;
    addedKey_ = false;
    placeFailed_ = false;
    queuedThis_ = false;
    netmailMayWait_ = -1;
    currentEnd_ = endPos;
    // A message that will be posted on its own (an attachment, a long text,
    // one that may be in the host already, a netmail that does more than a
    // rerun takes back) or is damaged is handled with nothing of the packet
    // waiting before it: the journal's order is the packet's.
    const size_t textLen = size_t(std::max(Pkt->TextLen, 0));
    if ((!queued_.empty() || sent_.Active) &&
        ((Pkt->EchoTag.empty() && !NetmailMayWait()) || (status != 0 && status != kPktMsgBadDate) ||
         !Pkt->FatLine.empty() || firstAfterResume_ || textLen > kQueuedTextMax / 2)) {
      if (!FlushPosts(true)) return 0;
    } else if (!queued_.empty() && queuedBytes_ + 2 * textLen > kQueuedBytesMax) {
      // A batch full by its bytes goes ahead as one full by its count does:
      // the host stores it while this message and the next are read.
      if (!FinishSent(true) || !SendBatch()) return 0;
    }

    if (status != 0) {
      ++Stats.BadCount;
      if (status != kPktMsgBadDate) {
        WriteError("! CORRUPTED MSG #" + std::to_string(Pkt->MsgCount) +
                   " IN PKT. TOSS ERROR = " + std::to_string(status));
        if (status < kPktMsgBadDate) WriteError("! UNEXPECTED END OF FILE. EXPECTED DATA IS MISSING");
        LastResult = {TTossResultKind::Damaged, 0};
        return 1;
      }
      if (IgnoreBadDates) {
        WriteError("! BAD DATE IN MESSAGE. IGNORED.");
        LogPktMsgInfo();
      } else {
        if (KillBadDates) {
          WriteError("! BAD DATE IN MESSAGE. MSG SKIPPED.");
        } else {
          WriteError("! BAD DATE IN MESSAGE. SAVED IN " + PktBase() + ".BMD");
          SaveBadMsg(BadMailName(TBadMailReason::BadDate));
        }
        LogPktMsgInfo();
        if (!MessageDone(endPos)) return 0;
        continue;
      }
    }

    const bool echo = !Pkt->EchoTag.empty();

    // The stored-message copy and the dates.
    const TMsgStamp arrived = NowDosStamp();
    const std::string dateText = Field(Pkt->DateTime, sizeof Pkt->DateTime);
    const bool dated = FillMsgCopy(Pkt->MsgHdr, dateText, Field(Pkt->ToName, sizeof Pkt->ToName),
                                   Field(Pkt->FromName, sizeof Pkt->FromName), ShownSubject(), ForwardNetmail,
                                   arrived, MsgCopy);
    if (!dated) {
      WriteLog("! Error Converting Fido Asciiz Date \"" + dateText + "\"");
      LogPktMsgInfo();
    }
    const TMsgStamp written = MsgCopy.DateWritten;
    // The message time to the second of its date text: the stamp keeps even
    // seconds only, and the host takes two messages whose From, To, subject
    // and time are alike for one.
    TFileTime exact = 0;
    const bool exactTime = dated && FtnDateToFileTime(dateText, exact);
    if (echo) {
      if (CorrectDates) {
        const std::string fixed = exactTime ? FtnDateOfFileTime(exact) : MsgDateStr(written);
        PutField(Pkt->DateTime, fixed);
      }
      int32_t age = 0;
      if (IsOldMail(Today, written, OldMailDays, age)) {
        ++Stats.BadCount;
        if (KillOld) {
          WriteError("! OLD MAIL (" + std::to_string(age) + " days). Message Skipped.");
        } else {
          WriteError("! OLD MAIL (" + std::to_string(age) + " days). Saved in " + PktBase() + ".BOM");
          SaveBadMsg(BadMailName(TBadMailReason::OldMail));
        }
        LogPktMsgInfo();
        if (!MessageDone(endPos)) return 0;
        continue;
      }
    }

    // The host header.
    std::memset(static_cast<void*>(&MsgHeader), 0, sizeof MsgHeader);
    MsgHeader.FidoFlags = kMsgFtnImported;
    PutField(MsgHeader.Subject, ShownSubject());
    {
      const TFtnAddr o = Pkt->OrigAddr.address, d = Pkt->DestAddr.address;
      MsgHeader.FtnOrig = THostFtnAddr{int16_t(o.zone), int16_t(o.net), int16_t(o.node), int16_t(o.point)};
      MsgHeader.FtnDest = THostFtnAddr{int16_t(d.zone), int16_t(d.net), int16_t(d.node), int16_t(d.point)};
    }
    TFileTime ft = exact;
    if (!exactTime && !FileDateToFileTime(written, ft)) {
      WriteLog("! Error Converting to Date_Written to QO MSGTIME. Using System Time.");
      FileDateToFileTime(arrived, ft);
    }
    if (!Pkt->TzUtc.empty()) AdjustFileTimeToZone(Pkt->TzUtc, ft);
    MsgHeader.MessageTime = ft;

    if (DetailLog) {
      WriteLog(" " + std::string(30, '-'));
      LogPktMsgInfo();
    }

    // The text to post: from behind the AREA line on.
    {
      const int32_t body = std::clamp(Pkt->TextStart, 0, Pkt->TextLen);
      MsgText.assign(Pkt->TextBuf ? Pkt->TextBuf + body : "", Pkt->TextBuf ? size_t(Pkt->TextLen - body) : 0);
    }

    // Attachments named by the message come from outside: bare names only.
    FatKludge = Cut(Pkt->FatLine, 80);
    AttachSource.clear();
    KillAttachSource = false;
    // One lookup for both: the attachment is taken only as a plain file of
    // the inbound.
    const auto lookup = [&](std::string_view word, const char* missing) {
      std::string path;
      switch (LookupAttachment(InboundPath, word, path)) {
        case TAttachLookup::Found:
          AttachSource = path;
          KillAttachSource = true;
          return true;
        case TAttachLookup::Unsafe: WriteLog("! Unsafe attachment name refused: \"" + path + "\""); break;
        case TAttachLookup::Missing:
          WriteLog(missing);
          WriteLog("! Missing: " + path);
          break;
        case TAttachLookup::NotPlain: WriteLog("! Attachment refused, not a plain file: " + path); break;
      }
      return false;
    };
    if (FatAttach && !FatKludge.empty()) {
      lookup(StrWordNo(FatKludge, 1), "! Pending Msg has a missing file attachment");
    } else if (!echo && ConvertNetmailAttach && (Pkt->MsgHdr.Attr & kMsgFileAttach)) {
      const std::string subject = Field(Pkt->Subject, sizeof Pkt->Subject);
      const std::string trimmed = StrTrimBoth(subject);
      if (!trimmed.empty() && trimmed.find_first_of(" ,") == std::string::npos &&
          lookup(trimmed, "! Netmail has a missing file attachment") && !Pkt->SubjLine.empty())
        PutField(MsgHeader.Subject, Pkt->SubjLine);
    }

    hostLost_ = dupeBaseLost_ = false;
    if (echo)
      HandleEchomail();
    else
      HandleNetmail();
    const bool stopHere = hostLost_ || dupeBaseLost_;
    if (Interrupted || (stopHere && !FlushPosts(true))) return 0;
    if (stopHere) {
      WriteError("! Packet stopped at message #" + std::to_string(Pkt->MsgCount) + "; it stays for a later run: " +
                 CurrentPacket);
      // Its dupe key (when one was added) must not reach CRC.DUP.
      if (addedKey_) keepDupeBase_ = true;
      Interrupted = true;
      return 0;
    }
    if (!MessageDone(endPos)) return 0;
  }
  const bool damagedEnd = status != 0 && status != kPktMsgBadDate;
  if (!damagedEnd && MayFly()) {
    flyReady_ = true;  // its batch waits on; ProcessPacket leaves the packet in flight
    return 0;
  }
  if (!FlushPosts(false)) return 0;
  if (damagedEnd) {
    // ReadMsg answered false on damage it could not hand out as a message.
    ++Stats.BadCount;
    WriteError("! CORRUPTED MSG #" + std::to_string(Pkt->MsgCount) + " IN PKT. TOSS ERROR = " +
               std::to_string(status));
    if (status < kPktMsgBadDate) WriteError("! UNEXPECTED END OF FILE. EXPECTED DATA IS MISSING");
    LastResult = {TTossResultKind::Damaged, 0};
    return 1;
  }
  return 0;
}
