// Echomail: one message of an echo checked (held echomail, orphans, the host
// conference, import and areafix security, the MSGID, PATH and CRC dupe
// checks), passed through or copied into the pre-toss packet, filtered by the
// ban list and posted; and the batches: echomail without an attachment waits
// with others and goes to the host in one call (AddMessages), each message
// finished in packet order behind the host's answer, so that the journal's
// entries never run ahead of what the host holds.
#include "engine/tosspkt.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "common/dosextra.h"
#include "common/qoapi.h"
#include "common/qoserror.h"
#include "common/strlib.h"
#include "databases/seclib.h"
#include "engine/tossdupes.h"
#include "engine/tossjournal.h"
#include "engine/tossparts.h"
#include "hostclient/qosrv.h"
#include "platform/lasterror.h"
#include "platform/rpc.h"

using namespace tossparts;

void TTossPacket::HandleEchomail() {
  const std::string tag = Pkt->EchoTag;
  alreadyPosted_ = false;
  auto info = [this] {
    if (!DetailLog) LogPktMsgInfo();
  };

  if (HoldEchomail) {
    ++Stats.BadCount;
    WriteError("! Uncompressed Echo mail Received: " + tag);
    const std::string held = BadMailName(TBadMailReason::HeldEchomail);
    if (!FileThere(held)) WriteError("! Saving echo mail in " + PktBase() + ".EMP");
    if (SaveBadMsg(held)) EchomailHeld = true;
    return;
  }

  if (!FindEcho(tag, EchoRec)) {
    ++Stats.OrphanCount;
    if (KillOrphans) {
      WriteError("! ORPHAN/UNKNOWN ECHO (" + tag + "). DELETING MSG.");
    } else if (BadMailPath.empty()) {
      WriteError("! ORPHAN/UNKNOWN ECHO (" + tag + "). No bad mail directory: message not saved");
    } else if (!NoteOutput(Pkt->OutPktNameIn(BadMailPath), true)) {
      return;
    } else if (Pkt->WriteMsg("$ORPHAN.LOG", BadMailPath)) {
      WriteError("! ORPHAN/UNKNOWN ECHO (" + tag + "). Saving echo msgs in " + FileNameOf(Pkt->OutPktName));
    } else {
      WriteFailed("orphan " + tag + " message in " + BadMailPath);
    }
    return;
  }

  EchoHeaderCase = EchoRec.ImportNames;
  uint8_t dupes = EchoRec.DupeChecks;
  if (dupes != 0) {
    if (dupes & 1) dupes = 15;
    dupes &= static_cast<uint8_t>(~(0x0E & ~DupeChecks));
  }
  const int32_t conf = EchoRec.Conference;

  // Descriptions are kept for the run: interleaved areas would otherwise ask
  // the host at every change of area.
  if (!EchoRec.PassThru && conf != ConfDescNr && confDescs_.count(conf)) {
    ConfDesc = confDescs_[conf];
    ConfDescNr = conf;
  }
  if (!EchoRec.PassThru && conf != ConfDescNr) {
    WaitHost();
    ++HostCalls;
    if (!GetConfDesc(conf, &ConfDesc)) {
      const uint32_t st = plat::GetLastError();
      if (HostUnreachable(st)) return;
      if (st == kHostNoConference)
        WriteLog(Fmt("! No Brakken Conference %d defined for echo tag %s", conf, tag.c_str()));
      else
        WriteLog(Fmt("! QOSERVER ERROR (%8X) Conference: %d  Echo Tag: %s", st, conf, tag.c_str()));
      info();
      ++Stats.BadCount;
      if (!KillRefused) {
        const std::string bad = BadMailName(TBadMailReason::EchoRefused);
        if (SaveBadMsg(bad)) AppendLine(BadMailPath + "$QOERROR.LOG", Hex8(st) + " " + bad);
      }
      ConfDescNr = -1;
      return;
    }
    ConfDescNr = conf;
    confDescs_[conf] = ConfDesc;
  }

  auto unsecured = [&](TBadMailReason reason) {
    ++Stats.BadCount;
    info();
    if (KillUnsecure) return;
    const std::string path = BadMailName(reason);
    if (SaveBadMsg(path)) {
      WriteError("! ECHO MESSAGE STORED IN " + path);
      AppendLine(UnSecurePath + "$UNSECUR.LOG", tag + " " + path);
    }
  };
  if (EchoRec.Deny & 1) {
    WriteError("! NO IMPORTING ALLOWED. ECHO ACCESS VIOLATION");
    unsecured(TBadMailReason::NoImport);
    return;
  }
  if (!SecurityAllows(NodeRec.AreafixSec, EchoRec.Security)) {
    WriteError("! UNSECURED ECHO MSG. AREAFIX ECHO ACCESS VIOLATION");
    unsecured(TBadMailReason::AreafixSecurity);
    return;
  }

  auto dupe = [&](TBadMailReason reason, const std::string& line) {
    ++Stats.DupeCount;
    WriteError(line);
    info();
    SetAside(reason, KillDupes);
  };
  if (!Pkt->MsgId.empty()) {
    if (MsgIdSerialOf(Pkt->MsgId) == -1) {
      WriteLog("! WARNING: MSGID CRC INCORRECT");
      info();
    } else if (dupes & 4) {
      const std::string orig = AddrToStr(Pkt->OrigAddr.address);
      if (AddrInMaskList(orig, OwnAddresses)) {
        dupe(TBadMailReason::DupeMsgId, "! DUPE MSGID ADDRESS " + orig);
        return;
      }
    }
  }
  if (!(NodeKnown && NodeRec.Addr.point != 0) && (dupes & 8) &&
      AddrInPath(Pkt->TextBuf, Pkt->TextLen, OwnAddresses)) {
    dupe(TBadMailReason::DupePath, "! DUPE PATH ADDRESS");
    return;
  }
  if (DupeBaseLoaded && (dupes & 2)) {
    // A CRC match is a dupe only when the second check agrees as well.
    TDupeKey key;
    EchoDupeKeys(Field(Pkt->FromName, sizeof Pkt->FromName), Field(Pkt->ToName, sizeof Pkt->ToName),
                 Field(Pkt->Subject, sizeof Pkt->Subject), Field(MsgCopy.DateTime, sizeof MsgCopy.DateTime),
                 EchoRec.Tag.str(), key.Key, key.Check);
    const bool known = dupes_->Check(key.Key, key.Check, true);
    if (dupes_->Failed()) {
      // Never tossed unchecked: the packet stops here, and the list is read
      // again for the next one.
      WriteError("! Dupe base: " + dupes_->Error() + "; CRC dupe checking cannot go on");
      keepDupeBase_ = true;
      dupeBaseLost_ = true;
      return;
    }
    if (known) {
      dupe(TBadMailReason::DupeCrc, "! DUPE CRC (" + Hex8(key.Key) + ") IN MESSAGE");
      return;
    }
    addedKey_ = true;
    addedKeyValue_ = key;
  }

  if (EchoRec.PassThru) {
    if (PassThruPath.empty()) {
      WriteError("! No pass-through directory configured: " + tag + " message not passed on");
    } else if (!NoteOutput(Pkt->OutPktNameIn(PassThruPath), true)) {
      return;
    } else if (Pkt->WriteMsg("$PASSTHR.LOG", PassThruPath)) {
      WriteLog(Fmt("# PASSTHRU %s (%s)", tag.c_str(), FileNameOf(Pkt->OutPktName).c_str()));
      PassThruWritten = true;
    } else if (WriteFailed("pass-through " + tag + " message in " + PassThruPath)) {
      return;
    }
    ++Stats.PassThruCount;
    return;
  }
  if (!PreTossPath.empty()) {
    if (!NoteOutput(Pkt->OutPktNameIn(PreTossPath), true))
      return;
    else if (Pkt->WriteMsg("$PRETOSS.LOG", PreTossPath))
      PreTossWritten = true;
    else if (WriteFailed("pre-toss " + tag + " message in " + PreTossPath))
      return;  // not posted either: the next run does both
  }

  const std::string fromUpper = Cut(StrUpCase(Field(Pkt->FromName, sizeof Pkt->FromName)), 35);
  if (!BanList.empty() && IsBannedUser(BanList, tag, fromUpper)) {
    ++Stats.BadCount;
    WriteLog("! Mail Filtered: \"" + Field(Pkt->FromName, sizeof Pkt->FromName) + "\"  Echo: " + tag);
    info();
    return;
  }

  MsgHeader.Private = EchoMsgPrivate(EchoRec.PrivateMail, ConfDesc.MailType, Pkt->MsgHdr.Attr) ? -1 : 0;
  AttachAllowed = EchoAttachAllowed(EchoRec.Attachments, ConfDesc.AttachmentsAllowed);
  if (!EchoRec.KeepPath) {
    try {
      CutPathLines(MsgText);
    } catch (const std::exception&) {
      WriteLog("! Internal Exception Error with PATH Truncation");
    }
  }
  if (!EchoRec.KeepSeenBy) {
    try {
      CutSeenByLines(MsgText);
    } catch (const std::exception&) {
      WriteLog(Fmt("! EXCEPTION W/ SEEN-BY TRUNCATION np=%d p=%d size=%d", 0, 0, int(MsgText.size())));
    }
  }

  if (TestOnly) {
    WriteLog(Fmt("! TEST ONLY: PKT MSG #%d Conf #%d Echo %s", Pkt->MsgCount, conf, tag.c_str()));
    return;
  }

  bool fatDropped = false;
  if (!FatKludge.empty() && !AttachAllowed && !AttachSource.empty()) {
    AttachSource.clear();
    KillAttachSource = false;
    fatDropped = true;
  }
  bool found = false;
  uint32_t status = 0;
  // The prepared text grows by at most one line end per 79 characters: a
  // text that fits the batch even then waits in it, taken rather than copied.
  if (!fatDropped && MayQueuePost() && MsgText.size() + MsgText.size() / 79 + 2 <= kQueuedTextMax) {
    std::string text;
    PrepareBBSMessage(conf, found, EchoHeaderCase, text, true);
    text.resize(std::strlen(text.c_str()));  // what the single post sends
    QueuePost(conf, tag, std::move(text));
    return;
  }
  if (!queued_.empty() || sent_.Active) {
    // Not foreseen when the message was read: what waits goes first. Going
    // back for a refused message reads this one again; its corrected date stays.
    char date[sizeof Pkt->DateTime];
    std::memcpy(date, Pkt->DateTime, sizeof date);
    if (!FlushPosts(true)) {
      if (addedKey_) keepDupeBase_ = true;  // the packet has stopped before this message
      return;
    }
    std::memcpy(Pkt->DateTime, date, sizeof date);
  }
  if (!PostOnResume(conf, found, EchoHeaderCase, status)) {
    if (HostUnreachable(status)) return;
    WriteError(Fmt("! ECHO: QOServer AddMessage Error (%8X) %s", status, HostErrorText(status).c_str()));
    info();
    ++Stats.BadCount;
    if (!KillRefused) {
      const std::string bad = BadMailName(TBadMailReason::EchoRefused);
      if (SaveBadMsg(bad)) AppendLine(BadMailPath + "$QOERROR.LOG", Hex8(status) + " " + bad);
    }
    return;
  }
  if (fatDropped) {
    WriteLog("! Echo Message File Attachment Disabled.");
    WriteLog("! File: " + InboundPath + FileNameOf(StrWordNo(FatKludge, 1)));
  }
  if (!alreadyPosted_ && MsgHeader.Attachment[0] != 0)
    WriteLog("+ File Attached: " + Field(MsgHeader.Attachment, sizeof MsgHeader.Attachment));
  EchomailPosted = true;
  if (!alreadyPosted_) WriteLog(Fmt("+ Msg #%d Conf #%d Echo %s", MsgHeader.MessageNumber, conf, tag.c_str()));
  ++Stats.EchoCount;
  ++MsgsTossed;
}

bool TTossPacket::MayQueuePost() const {
  return PostInBatches && batchHost_ && PostBatchSize > 1 && AttachSource.empty() && !firstAfterResume_ &&
         journal_ && Pkt;
}

void TTossPacket::QueuePost(int32_t conf, const std::string& tag, std::string&& text) {
  QueuedPost q;
  q.Header = MsgHeader;
  q.Text = std::move(text);
  q.Tag = tag;
  q.Conf = conf;
  q.Start = Pkt->MsgStartPos;
  q.CountBefore = Pkt->MsgCount - 1;
  std::memcpy(q.DateTime, Pkt->DateTime, sizeof q.DateTime);
  queuedBytes_ += q.Text.size() + sizeof q.Header;
  queued_.push_back(std::move(q));
  queuedThis_ = true;
}

namespace {

// A thread that runs the jobs handed to it, in the order handed over; Wait
// returns once every one is done. Jobs still queued when it ends are run
// before it goes.
class TJobThread {
 public:
  TJobThread() : thread_([this] { Run(); }) {}
  ~TJobThread() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  TJobThread(const TJobThread&) = delete;
  TJobThread& operator=(const TJobThread&) = delete;

  void Push(std::function<void()> job) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return jobs_.empty() && !busy_; });
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::deque<std::function<void()>> now;
      now.swap(jobs_);
      busy_ = true;
      lk.unlock();
      for (auto& job : now) job();
      lk.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

// The thread that carries a batch to the host, so that the host stores one
// batch while the tosser reads and prepares the next. It makes the one call
// and nothing else; the tosser waits for its answer before any other call.
class TTossPacket::TPostThread {
 public:
  explicit TPostThread(TTossPacket& owner) : owner_(owner) {}

  // The call is made under the host context of the thread that sends.
  void Start(SentBatch& b) {
    const THostContext context = GetBrakkenThreadContext();
    jobs_.Push([this, &b, context] {
      SetBrakkenThreadContext(context);
      owner_.CallHost(b);
    });
  }
  void Wait() { jobs_.Wait(); }

 private:
  TTossPacket& owner_;
  TJobThread jobs_;
};

void TTossPacket::PostThreadEnd::operator()(TPostThread* p) const { delete p; }

void TTossPacket::WaitHost() {
  if (sent_.Active && poster_) poster_->Wait();
}

void TTossPacket::CallHost(SentBatch& b) {
  plat::SetLastError(0);
  try {
    b.Result = PostBatch(int32_t(b.Queued.size()), b.Headers.data(), b.Texts.data(), b.Lengths.data(),
                         b.Statuses.data());
  } catch (...) {
    b.Thrown = std::current_exception();  // raised again where the batch is finished
  }
  b.Error = plat::GetLastError();
}

bool TTossPacket::SendAhead() {
  if (!FinishSent(false)) return false;
  return SendBatch();
}

bool TTossPacket::FlushPosts(bool rereadCurrent) {
  if (!FinishSent(rereadCurrent)) return false;
  if (queued_.empty()) return true;
  // Waited for at once: posted on this thread, without a hand-over to the
  // post thread and back (most of a one-message packet's batch).
  if (!SendBatch(true)) return false;
  return FinishSent(rereadCurrent);
}

bool TTossPacket::SendBatch(bool here) {
  if (queued_.empty()) return true;
  // The batch's extent goes into each of its packets' journals before the
  // batch goes out: a kill after the host stored it finds its messages
  // there on the rerun.
  struct Extent {
    uint32_t Packet;
    const DoneNote* Last;
    size_t Count;
  };
  std::vector<Extent> last;  // each packet's last entry in the batch
  for (const DoneNote& d : pendingDone_)
    if (last.empty() || last.back().Packet != d.Packet)
      last.push_back({d.Packet, &d, 1});
    else {
      last.back().Last = &d;
      ++last.back().Count;
    }
  for (const auto& [serial, d, count] : last) {
    // A packet's only unfinished message is the first behind its journal's
    // entries: the rerun takes that one as maybe stored without a note.
    if (count == 1) continue;
    InFlightPacket* p = serial == serial_ ? nullptr : Flying(serial);
    TTossJournal* j = p ? p->Journal.get() : journal_.get();
    if (j != nullptr && j->Append(d->End, 0, kJrnInFlight)) continue;
    WriteError("! Toss journal: cannot write " + (j ? j->Path : std::string("(none)")) + ": " + std::strerror(errno));
    WriteError("! Packet stopped at message #" + std::to_string(d->MsgNo) + "; it stays for a later run: " +
               (p ? p->Name : CurrentPacket));
    StopAll();
    return false;
  }
  SentBatch& b = sent_;
  b.Queued = std::move(queued_);
  b.Pending = std::move(pendingDone_);
  // What the next batch writes is noted afresh: those notes are written
  // again behind this batch's entries, which end the ones before.
  b.Noted.clear();
  if (serial_ != 0) b.Noted[serial_] = std::move(notedOutputs_);
  for (InFlightPacket& p : flying_)
    if (!p.Noted.empty()) b.Noted[p.Serial] = std::move(p.Noted);
  for (InFlightPacket& p : flying_) p.Noted.clear();
  queued_.clear();
  pendingDone_.clear();
  notedOutputs_.clear();
  queuedBytes_ = 0;
  const size_t n = b.Queued.size();
  b.Headers.resize(n);
  b.Texts.resize(n);
  b.Lengths.resize(n);
  b.Statuses.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    b.Headers[i] = b.Queued[i].Header;
    b.Texts[i] = b.Queued[i].Text.c_str();
    b.Lengths[i] = static_cast<uint32_t>(b.Queued[i].Text.size());
  }
  b.Result = 0;
  b.Error = 0;
  ++HostCalls;
  b.Active = true;
  if (here) {
    CallHost(b);
    return true;
  }
  if (!poster_) poster_.reset(new TPostThread(*this));
  poster_->Start(b);
  return true;
}

bool TTossPacket::FinishSent(bool rereadCurrent) {
  if (!sent_.Active) return true;
  WaitHost();
  SentBatch& b = sent_;
  b.Active = false;
  if (b.Thrown) {
    // As a post made here would have: the packets' journals keep the batch
    // as in flight for the next run.
    std::exception_ptr e = b.Thrown;
    b = SentBatch{};
    std::rethrow_exception(e);
  }
  std::vector<QueuedPost>& queued = b.Queued;
  std::vector<DoneNote>& pending = b.Pending;
  std::vector<uint32_t>& statuses = b.Statuses;
  if (b.Result == -1) {
    // A host without the batch call: one post each, in order, up to the first it cannot take.
    batchHost_ = false;
    for (size_t i = 0; i < queued.size(); ++i) {
      ++HostCalls;
      if (AddMessage(&b.Headers[i], b.Texts[i]) == 0) {
        statuses[i] = plat::GetLastError();
        if (statuses[i] == 0) statuses[i] = plat::rpc::kRpcCallFailed;
        if (HostUnreachableStatus(statuses[i])) {
          for (size_t k = i + 1; k < queued.size(); ++k) statuses[k] = statuses[i];
          break;
        }
      }
    }
  } else if (b.Result == 0) {
    std::fill(statuses.begin(), statuses.end(), b.Error == 0 ? uint32_t(plat::rpc::kRpcCallFailed) : b.Error);
  }
  for (size_t i = 0; i < queued.size(); ++i)
    if (statuses[i] == 0) queued[i].Header = b.Headers[i];

  const bool callerPlaceFailed = placeFailed_;
  // The packet being read, when there is one: a refusal of its own message
  // moves its reader, which goes back where it was.
  const bool reading = serial_ != 0 && Pkt != nullptr;
  const int64_t here = reading ? Pkt->FilePos() : 0;
  const int32_t hereCount = reading ? Pkt->MsgCount : 0;
  const int64_t currentStart = reading ? Pkt->MsgStartPos : 0;
  bool moved = false;
  bool stop = false;
  std::vector<TJournalEntry> entries;
  {
    // A message that added a dupe key has its check's entry before its own.
    size_t want = pending.size();
    for (const DoneNote& d : pending) want += (d.Flags & kJrnKey) && d.Key.Check != 0;
    entries.reserve(want);
  }

  // The batch's lines go out together, before its journal entries.
  struct LinesHeld {
    TTossPacket& t;
    explicit LinesHeld(TTossPacket& p) : t(p) { t.HoldLogLines(); }
    ~LinesHeld() { t.ReleaseLogLines(); }
  };
  std::optional<LinesHeld> held;
  held.emplace(*this);
  // Each packet's entries in turn, in packet order: a packet in flight is
  // finished once its last entry is.
  for (size_t from = 0; from < pending.size() && !stop;) {
    const uint32_t serial = pending[from].Packet;
    size_t to = from;
    while (to < pending.size() && pending[to].Packet == serial) ++to;
    InFlightPacket* p = serial == serial_ ? nullptr : Flying(serial);
    if (p == nullptr && serial != serial_) {
      // Its packet is no longer in flight: nothing of the batch from here on
      // can be noted.
      WriteError("! Toss journal: a batch entry of a packet no longer in flight");
      stop = true;
      break;
    }
    // A packet in flight lends the tosser its journal, bad-mail base, name
    // and (for a refusal) a reader of its own; all go back however the
    // packet's turn ends.
    struct Lend {
      TTossPacket& t;
      InFlightPacket* p;
      std::string savedName;
      bool lent = false, readerLent = false;
      Lend(TTossPacket& tt, InFlightPacket* pp) : t(tt), p(pp) {
        if (!p) return;
        std::swap(t.journal_, p->Journal);
        std::swap(t.pktBase_, p->PktBase);
        savedName = std::move(t.CurrentPacket);
        t.CurrentPacket = p->Name;
        lent = true;
      }
      void LendReader() {
        if (!p->Reader) p->Reader = t.OpenReader(p->Name);
        std::swap(t.Pkt, p->Reader);
        readerLent = true;
      }
      void ReturnReader() {
        if (readerLent) std::swap(t.Pkt, p->Reader);
        readerLent = false;
      }
      void Return() {
        ReturnReader();
        if (!lent) return;
        lent = false;
        std::swap(t.journal_, p->Journal);
        std::swap(t.pktBase_, p->PktBase);
        t.CurrentPacket = std::move(savedName);
        if (p->Reader) {
          p->Reader->Destroy();
          p->Reader.reset();
        }
      }
      ~Lend() { Return(); }
    } lend(*this, p);
    const std::string& packetName = CurrentPacket;
    auto stopped = [&](int32_t msgNo) {
      WriteError("! Packet stopped at message #" + std::to_string(msgNo) + "; it stays for a later run: " +
                 packetName);
      stop = true;
    };
    // Files this batch's refusals go to belong to it, not to the messages
    // read since it was sent.
    std::map<std::string, TOutputNote>& batchNoted = b.Noted[serial];
    std::swap(notedOutputs_, batchNoted);
    entries.clear();
    for (size_t n = from; n < to && !stop; ++n) {
      const DoneNote& note = pending[n];
      if (note.Queued >= 0) {
        QueuedPost& q = queued[size_t(note.Queued)];
        uint32_t st = statuses[size_t(note.Queued)];
        if (q.Netmail && st == kHostDuplicateMsg) st = RepostDatedNetmail(q);
        if (st != 0 && HostUnreachable(st)) {
          stopped(q.CountBefore + 1);
          break;
        }
        if (st == 0 && q.Netmail) {
          NetmailPosted = true;
          if (q.Found) AfterAddMessage();
          ++MsgsTossed;
        } else if (st == 0) {
          EchomailPosted = true;
          WriteLog(Fmt("+ Msg #%d Conf #%d Echo %s", q.Header.MessageNumber, q.Conf, q.Tag.c_str()));
          ++Stats.EchoCount;
          ++MsgsTossed;
        } else {
          // Refused: set aside as the message is when posted alone, read
          // again for that (from its own packet, opened again when that
          // packet's reader is gone).
          if (p)
            lend.LendReader();
          else
            moved = true;
          int32_t again = 0;
          const bool read =
              !Pkt->NoPacket && Pkt->SeekMsg(q.Start, q.CountBefore) && static_cast<TTossReader&>(*Pkt).ReadWhole(again);
          if (read) {
            std::memcpy(Pkt->DateTime, q.DateTime, sizeof q.DateTime);
            placeFailed_ = false;
            WriteError(Fmt(q.Netmail ? "! Netmail: QOServer AddMessage Error (%8X) %s"
                                     : "! ECHO: QOServer AddMessage Error (%8X) %s",
                           st, HostErrorText(st).c_str()));
            if (!DetailLog) LogPktMsgInfo();
            if (!q.Netmail) ++Stats.BadCount;
            if (!KillRefused) {
              const std::string bad =
                  BadMailName(q.Netmail ? TBadMailReason::NetmailRefused : TBadMailReason::EchoRefused);
              if (SaveBadMsg(bad)) AppendLine(BadMailPath + "$QOERROR.LOG", Hex8(st) + " " + bad);
            }
          } else {
            WriteError(Fmt("! I/O ERROR (%d) READING PKT %s", Pkt->ErrorCode, packetName.c_str()));
          }
          lend.ReturnReader();
          if (!read || placeFailed_) {
            stopped(q.CountBefore + 1);
            break;
          }
        }
      }
      TTossJournal::PushDone(entries, note.End, note.Key, note.Flags);
    }
    std::swap(notedOutputs_, batchNoted);
    if (!stop) {
      // Behind the entries, which end every note before them, the outputs the
      // messages read since are writing into are noted again as they were.
      const std::map<std::string, TOutputNote>& since = p ? p->Noted : notedOutputs_;
      std::vector<TOutputNote> again;
      again.reserve(since.size());
      for (const auto& [path, note] : since) again.push_back(note);
      if (!journal_->AppendAll(entries, again)) {
        WriteError("! Toss journal: cannot write " + journal_->Path + ": " + std::strerror(errno));
        stopped(p ? pending[to - 1].MsgNo : hereCount);
      }
    }
    lend.Return();
    if (stop) break;
    if (p)
      p->Open -= std::min(p->Open, to - from);
    else
      curOpen_ -= std::min(curOpen_, to - from);
    from = to;
  }
  // The packets whose entries are all written are finished, before a stop
  // takes the ones behind them.
  FinishFlown();
  held.reset();
  ReleaseHeldLines();
  // A stop leaves that packet's entries of the batch unwritten: the next run
  // takes them all again from the first (the host's duplicate answers tell
  // which were stored), and each output noted for them goes back first.
  // Every packet behind it, and what was read since, waits for that run too.
  if (stop) StopAll();
  queued.clear();
  pending.clear();
  b.Noted.clear();
  placeFailed_ = callerPlaceFailed;

  if (moved && reading) {
    int32_t again = 0;
    const bool back = rereadCurrent ? Pkt->SeekMsg(currentStart, hereCount - 1) &&
                                          static_cast<TTossReader&>(*Pkt).ReadWhole(again)
                                    : Pkt->SeekMsg(here, hereCount);
    if (!back) {
      WriteError(Fmt("! I/O ERROR (%d) READING PKT %s", Pkt->ErrorCode, CurrentPacket.c_str()));
      if (!Interrupted)
        WriteError("! Packet stopped at message #" + std::to_string(hereCount) + "; it stays for a later run: " +
                   CurrentPacket);
      Interrupted = true;
    }
  }
  return !Interrupted;
}

TTossPacket::InFlightPacket* TTossPacket::Flying(uint32_t serial) {
  for (InFlightPacket& p : flying_)
    if (p.Serial == serial) return &p;
  return nullptr;
}

bool TTossPacket::MayFly() const {
  if (!PacketsInFlight || runDepth_ == 0 || !keepFinishedJournal_ || Interrupted || !journal_ || keepDupeBase_)
    return false;
  // Nothing waits for the host: finished at once.
  if (flying_.empty() && curOpen_ == 0) return false;
  // CRC.DUP is written between packets, while no key of an unfinished
  // message is in the list.
  return !(DupeBaseLoaded && dupes_ && dupes_->FlushDue());
}

void TTossPacket::GoInFlight() {
  InFlightPacket p;
  p.Serial = serial_;
  p.Name = CurrentPacket;
  p.Journal = std::move(journal_);
  p.Noted = std::move(notedOutputs_);
  notedOutputs_.clear();
  p.PktBase = pktBase_;
  p.Keys = DupeBaseLoaded && dupes_ && dupes_->Loaded();
  p.KeyMark = p.Keys ? dupes_->Mark() : 0;
  p.DeleteTossed = deleteTossed_;
  p.Open = curOpen_;
  flying_.push_back(std::move(p));
  serial_ = 0;
  curOpen_ = 0;
  flew_ = true;
  if (!linesHeld_) {
    HoldLogLines();
    linesHeld_ = true;
  }
  // Packets waiting for one batch not sent yet are bounded like its
  // messages: the batch goes ahead once it holds as many packets. Each holds
  // its journal open, so a larger batch does not raise the bound.
  size_t waiting = 0;
  uint32_t seen = 0;
  for (const DoneNote& d : pendingDone_)
    if (d.Packet != seen) {
      seen = d.Packet;
      ++waiting;
    }
  const size_t bound = size_t(std::clamp(PostBatchSize, 1, kInFlightMax));
  if (waiting >= bound)
    SendAhead();
  else if (flying_.size() > 2 * bound + 1)
    SettleInFlight();
}

namespace {

// Deleted (or kept with its finished mark), then its journal removed: what
// a packet finished in flight leaves to do, done on the finishing thread.
struct FinishJob {
  std::string Name;
  bool Delete = true;
  std::unique_ptr<TTossJournal> Journal;
};
struct FinishOutcome {
  std::vector<std::string> Errors;
  int32_t Left = 0;
};

void FinishOne(FinishJob& j, FinishOutcome& o) {
  bool handled = true;
  if (j.Delete && ::unlink(j.Name.c_str()) != 0) {
    o.Errors.push_back("! ERROR (" + std::to_string(errno) + ") deleting tossed packet " + j.Name);
    handled = false;
  }
  if (handled || !j.Delete)
    j.Journal->Remove();
  else if (!j.Journal->Append(0, 0, kJrnFinished))
    o.Errors.push_back("! Toss journal: cannot mark " + j.Journal->Path + " finished: " + std::strerror(errno));
  j.Journal.reset();
  if (!handled) ++o.Left;
}

}  // namespace

class TTossPacket::TFinishThread {
 public:
  TFinishThread() = default;
  // What was gathered is finished too: those packets are done with.
  ~TFinishThread() { Send(); }
  TFinishThread(const TFinishThread&) = delete;
  TFinishThread& operator=(const TFinishThread&) = delete;
  // Packets finished together behind one answer go over in one hand-over.
  void Gather(FinishJob&& j) { gathered_.push_back(std::move(j)); }
  void Send() {
    if (gathered_.empty()) return;
    auto jobs = std::make_shared<std::vector<FinishJob>>(std::move(gathered_));
    gathered_.clear();
    jobs_.Push([this, jobs] {
      FinishOutcome o;
      for (FinishJob& j : *jobs) FinishOne(j, o);
      std::lock_guard lk(mu_);
      out_.Errors.insert(out_.Errors.end(), o.Errors.begin(), o.Errors.end());
      out_.Left += o.Left;
    });
  }
  // Waits until every packet handed over is finished; what failed since the
  // last wait.
  FinishOutcome Wait() {
    Send();
    jobs_.Wait();
    std::lock_guard lk(mu_);
    FinishOutcome o = std::move(out_);
    out_ = {};
    return o;
  }

 private:
  std::mutex mu_;
  FinishOutcome out_;
  std::vector<FinishJob> gathered_;
  TJobThread jobs_;  // last: it ends, finishing what is queued, before out_ goes
};

void TTossPacket::FinishThreadEnd::operator()(TFinishThread* p) const { delete p; }

// The packets at the front whose entries are all written, in order: their
// dupe keys made lasting in one write, then each deleted and its journal
// removed, as TossPktFile finishes a packet tossed whole.
void TTossPacket::FinishFlown() {
  size_t done = 0;
  while (done < flying_.size() && flying_[done].Open == 0) ++done;
  if (done == 0) return;
  // Keys up to the last of them only: the keys behind belong to packets not
  // finished yet.
  const InFlightPacket* lastKeys = nullptr;
  for (size_t i = 0; i < done; ++i)
    if (flying_[i].Keys) lastKeys = &flying_[i];
  bool keysKept = true;
  if (lastKeys && dupes_ && dupes_->Loaded()) {
    std::string why;
    keysKept = dupes_->Journal(why, lastKeys->KeyMark);
    // Without the key journal CRC.DUP takes them at once, unless it would
    // take keys of packets not finished with them.
    if (!keysKept && dupes_->Mark() == lastKeys->KeyMark) {
      std::string also;
      keysKept = dupes_->Flush(also);
      if (!keysKept) why += "; " + also;
    }
    if (!keysKept) WriteLog("! Exception Error writing Dupe File: " + why);
  }
  for (size_t i = 0; i < done; ++i) {
    InFlightPacket p = std::move(flying_.front());
    flying_.pop_front();
    if (!keysKept && p.Keys) {
      // Its journal keeps the keys with its entries: the rerun takes them
      // from there and only deletes the packet.
      WriteError("! Packet left for a later run: " + p.Name);
      ++PacketsLeft;
      continue;
    }
    FinishPacket(p);
  }
  if (finisher_) finisher_->Send();
}

void TTossPacket::FinishPacket(InFlightPacket& p) {
  PacketSettled(p.Name);
  ++packetsTossed_;
  if (!finisher_) finisher_.reset(new TFinishThread);
  finisher_->Gather({p.Name, p.DeleteTossed, std::move(p.Journal)});
}

void TTossPacket::WaitFinished() {
  if (!finisher_) return;
  FinishOutcome o = finisher_->Wait();
  for (const std::string& e : o.Errors) WriteError(e);
  PacketsLeft += o.Left;
}

bool TTossPacket::SettleInFlight() {
  const bool ok = FlushPosts(false);
  FinishFlown();
  ReleaseHeldLines();
  if (!flying_.empty()) {
    // Nothing of theirs can be finished any more (their batch was lost).
    StopAll();
    return false;
  }
  return ok;
}

void TTossPacket::ReleaseHeldLines() {
  if (!linesHeld_) return;
  linesHeld_ = false;
  ReleaseLogLines();
}

void TTossPacket::StopAll() {
  for (InFlightPacket& p : flying_) {
    if (p.Reader) {
      p.Reader->Destroy();
      p.Reader.reset();
    }
    stopped_.push_back(std::move(p));
    ++PacketsLeft;
  }
  flying_.clear();
  queued_.clear();
  pendingDone_.clear();
  queuedBytes_ = 0;
  notedOutputs_.clear();
  curOpen_ = 0;
  // Keys of unfinished messages are forgotten; the finished packets' keys
  // are in the key journal already, the stopped ones' come back with them.
  keepDupeBase_ = true;
  if (dupes_ && dupes_->Loaded()) dupes_->Drop();
  Interrupted = true;
  ReleaseHeldLines();
  // Without a reader the outputs are this run's kept ones: taken back now.
  if (!Pkt) TakeBackStopped();
}

void TTossPacket::TakeBackStopped() {
  for (InFlightPacket& p : stopped_) {
    if (p.Journal) TakeBackUnfinished(*p.Journal, p.Name);
    WriteLog("! Toss interrupted: the rest of " + p.Name + " waits for the next run");
    p.Journal.reset();  // kept on disk: the next run resumes behind it
  }
  stopped_.clear();
}

void TTossPacket::AbandonInFlight() {
  ReleaseHeldLines();
  const bool any = !flying_.empty() || !stopped_.empty() || sent_.Active || !queued_.empty();
  if (!any) return;
  WaitHost();
  sent_ = SentBatch{};
  queued_.clear();
  pendingDone_.clear();
  queuedBytes_ = 0;
  curOpen_ = 0;
  PacketsLeft += int32_t(flying_.size());
  flying_.clear();
  stopped_.clear();
  if (dupes_ && dupes_->Loaded()) dupes_->Drop();
}

uint32_t TTossPacket::RepostDatedNetmail(QueuedPost& q) {
  DateDuplicateNetmailNow(q.Header);
  ++HostCalls;
  if (AddMessage(&q.Header, q.Text.c_str()) != 0) return 0;
  const uint32_t st = plat::GetLastError();
  return st != 0 ? st : uint32_t(plat::rpc::kRpcCallFailed);
}

int32_t TTossPacket::PostBatch(int32_t count, TMsgHeader* headers, const char* const* texts, const uint32_t* lengths,
                               uint32_t* statuses) {
  return AddMessages(count, headers, texts, lengths, statuses);
}

void TTossPacket::HoldLogLines() {}
void TTossPacket::ReleaseLogLines() {}
void TTossPacket::PacketSettled(const std::string&) {}
