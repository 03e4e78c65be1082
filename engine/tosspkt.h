// tosspkt: TTossPacket, the packet tosser. It takes inbound FTN packets and
// bundles from a directory and puts their messages into the host's message
// base (netmail into the netmail conference of the origin zone, echomail into
// the echo's conference), or sets them aside as bad mail, pass-through,
// pre-toss or held echomail.
//
// Programs derive thin subclasses (the areafix/filefix tosser TTossFix, then
// each program's TmyTossPacket) and override the hooks below: the log and
// progress hooks of TBasicProcessClass, the node book and echo lookups, the
// bundle decompression and the areafix/filefix request step.
//
// Calling order: construct from the system directory and the configuration;
// set the public switches (DetailLog, PktBufSize, MsgBufSize, MaxDupes,
// DupeChecks, the packet security switches, OldMailDays, Task, TestOnly,
// IgnoreBadDates); TossBundles(true, true); TossPktDir(EchoInPath, "*.PKT",
// true) and TossPktDir(EchoInPath, "*.EMP", true); read the result flags;
// call Destroy() before deleting the object.
//
// A killed toss can be run again: every message is in the host exactly once
// afterwards. The tosser keeps a progress journal per packet (in SysDir +
// "TOSSJRN/": the packet's name, size and time, then the file offset behind
// each handled message and the dupe keys it added); a rerun skips what the
// journal names, and the first message behind it that the host refuses as a
// duplicate was posted before the kill; a file it names that is still in the
// inbound (the kill may have come before the copy) is copied to the stored
// message then. A packet is deleted only after its last
// message was handled; bundles are unpacked into a fresh work directory and
// their packets committed to the echo inbound as *.PKS before the bundle goes.
// Inside a run, packets whose messages wait for the host are left in flight
// (PacketsInFlight): their journals stay held with the batch's in-flight note,
// and their dupe keys stay out of CRC.DUP and the run's key journal, until the
// host has answered for them; they are finished in packet order, so a rerun
// finds every packet either finished or with its journal.
//
// The implementation is split by concern: tosspkt.cpp (the frame and the
// packet checks), tosspost.cpp (posting into the host), tossecho.cpp (echomail
// and its batches), tossnet.cpp (netmail), tosscopy.cpp (copies beside the
// host and the journal notes), tossjournal.h/.cpp (the kill journal) and
// tossdir.cpp (directories and bundles); tossparts.h holds what they share.
#pragma once
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/basclass.h"
#include "common/cfglib.h"
#include "common/datelib.h"
#include "common/ftnaddr.h"
#include "common/tpdate.h"
#include "common/xmplib.h"
#include "databases/echorecs.h"
#include "databases/nbdb.h"
#include "engine/fidomsg.h"
#include "engine/tossjournal.h"
#include "engine/tosslib.h"
#include "ftn/pktlib.h"
#include "hostclient/qorecords.h"

// Statistics of a toss run (in memory only).
struct TTossStats {
  int32_t Seconds = 0;   // seconds since the tosser was created
  double Rate = 0;       // messages per second
  int32_t NetmailCount = 0;
  int32_t EchoCount = 0;
  int32_t BadCount = 0;
  int32_t OrphanCount = 0;
  int32_t DupeCount = 0;
  int32_t PassThruCount = 0;
};

// Host status of a message the host already holds.
constexpr uint32_t kHostDuplicateMsg = 0x2000001D;
// Host status of a message that is not there.
constexpr uint32_t kHostRecordNotFound = 0x20000014;
// Host status of a conference that does not exist.
constexpr uint32_t kHostNoConference = 0x20000015;

class TTossDupeBase;

class TTossPacket : public TBasicProcessClass {
 public:
  // Reads the directories and switches from the configuration record and the
  // user ban list SysDir + "KZUSRBAN.TXT".
  TTossPacket(const std::string& sysDir, const TKZConfig& cfg);
  ~TTossPacket() override;

  // ---- hooks the programs override -----------------------------------------

  // The error flag and the error line (which sets the flag first).
  void SetErrorFlag() override;
  void ClearErrorFlag() override;
  void WriteError(const std::string& text) override;

  // Called after a netmail to a known host user was posted. Does nothing.
  virtual void AfterAddMessage();
  // Node book lookup by address text; the base clears the record and answers false.
  virtual bool FindNode(const std::string& addrText, TNodeBookRec& rec);
  // Mail echo lookup by tag; the base clears the record and answers false.
  virtual bool FindEcho(const std::string& tag, TMailEchoRec& rec);
  // The areafix/filefix step: called for every netmail message after it was
  // posted (or not), with the message current in Pkt and the packet's origin in
  // NodeRec (sysop name filled from the From name when the node book has none).
  // TTossFix recognises netmail addressed to "AREAFIX" or "FILEFIX" here. A
  // netmail that goes to the host with an echomail batch (one to neither) is
  // handed over before the host's answer. The base answers 0.
  virtual int32_t ProcessFixRequest();
  // Not called by the toss; answers false.
  virtual bool HandleInternetMail();
  // Bounces the current netmail (destination not in the nodelist); true when it
  // was bounced. The base answers false.
  virtual bool BounceNewMail();
  // True when the address text is in the nodelist. The base answers true.
  virtual bool NodelistLookup(const std::string& addrText);
  // Asked when a packet's password is not its node's packet password: true
  // when the packet was proved otherwise, and it is then tossed. The base
  // answers false (the session tosser knows the packet that authenticated an
  // FTS-0001 session).
  virtual bool PktPasswordProved(const std::string& fileName, const TPktHeader& hdr);
  // "# Processing Mail Bundle: " + name.
  virtual void ShowBundle(const std::string& fileName);
  // "* Processing Mail Packet: " + name.
  virtual void ShowPacket(const std::string& fileName);
  // Unpacks a bundle into TargetDir (an empty work directory the tosser made)
  // with the archiver that matches its signature (the archiver table of the
  // system directory). 0 success, -1 no archiver matches, else the error (the
  // archiver's failure, a start error). The base runs DecompressArchive.
  virtual int32_t DecompressBundle(const std::string& fileName, const std::string& param,
                                   const std::string& targetDir);
  // Moves a packet to TargetDir, its extension replaced by NewExt when that is
  // not empty; an earlier file of that name stays and the packet gets a free
  // name beside it (NAME_1.EXT ...). 0 or the move's error.
  virtual int32_t MovePktFile(const std::string& targetDir, const std::string& fileName,
                              const std::string& newExt);
  // Where the last successful MovePktFile put the file.
  std::string MovedTo;
  // Posts the current message of Pkt into host conference Conf with MsgHeader
  // (filled by ProcessPacket): To user looked up (Found set when the To name is
  // not empty), names cased by HeaderCase (1 capitalise, 2 upper case), network
  // "KZTOSS", the text prepared for the host from the reader's body offset on,
  // AttachSource copied into the host. False with the host status in the
  // thread's last-error value.
  virtual bool AddBBSMessage(int32_t conf, bool& found, uint8_t headerCase);
  // Copies AttachSource into the host as Target, the attachment of a stored
  // message. False with the reason in the thread's last-error value.
  virtual bool CopyAttachment(const std::string& target);
  // Posts a batch of messages in one host call (AddMessages): 1 with each
  // message's own status (0 stored, its header filled), 0 when the call
  // failed (the reason in the thread's last-error value), -1 when the host
  // has no such call: the tosser then posts one by one for the rest of the run.
  virtual int32_t PostBatch(int32_t count, TMsgHeader* headers, const char* const* texts, const uint32_t* lengths,
                            uint32_t* statuses);
  // Around the log lines of a finished batch, written one after the other
  // with nothing to wait for between them: a subclass may send them out
  // together at the release. The base does nothing.
  virtual void HoldLogLines();
  virtual void ReleaseLogLines();
  // A packet TossPktFile tossed whole is settled: every message of it is
  // in the host or set aside, its journal entries and dupe keys are written;
  // it is deleted (or kept) next. The base does nothing.
  virtual void PacketSettled(const std::string& fileName);

  // ---- operations --------------------------------------------------------------

  // Tosses one packet. 0 tossed; 1 damaged packet; 2 origin not in the node
  // book; 3 destination not an own address; 4 packet password mismatch;
  // otherwise the reader's open or header error code. LastResult tells the
  // refusals apart from header errors that carry the same numbers.
  int32_t ProcessPacket(const std::string& fileName);
  TTossResult LastResult;
  // CanContinue answered false inside the packet: it was not finished and stays
  // in place; the next run resumes behind the last handled message.
  bool Interrupted = false;
  // Tosses every file of Dir matching Mask; tossed packets are deleted when
  // DeleteTossed, refused ones moved aside (or deleted by the kill switches).
  // True when at least one packet was tossed.
  bool TossPktDir(const std::string& dir, const std::string& mask, bool deleteTossed);
  // Tosses one packet file and moves, deletes or keeps it as TossPktDir does.
  // True when it was tossed.
  bool TossPktFile(const std::string& fileName, bool deleteTossed);
  // Packets TossPktFile left where they were unfinished or unsettled (stopped
  // part way, no journal, not deleted or moved aside): a later run takes them.
  int32_t PacketsLeft = 0;
  // Inside a run (TossPktDir, TossBundles) a packet whose messages wait in
  // the batch for the host's answer is left "in flight" by TossPktFile, which
  // then answers true: the next packet's messages join the same batch, and
  // the packet is finished (journal entries, dupe keys, deleted or kept) in
  // packet order once the host has answered for its messages, at the latest
  // when the run's packet list ends. A packet stopped then (the host
  // unreachable) stays for a later run and counts in PacketsLeft.
  bool PacketsInFlight = true;
  // Unpacks the bundles of EchoInPath (oldest first, one at a time) and tosses
  // their packets (and *.PKS left by an earlier run) in the order of their
  // header dates. True when a packet was tossed.
  bool TossBundles(bool deleteBundles, bool deletePackets);
  // Bundles TossBundles left in the inbound because its unpack folder was
  // refused (a link, another user's, open to every user) or could not be made;
  // UnpackFolderRefused: the folder was refused, so what a killed run left
  // there was not finished either.
  int32_t BundlesLeft = 0;
  bool UnpackFolderRefused = false;
  // Rate := messages handled per second; Seconds refreshed when UpdateTime.
  void GetTossRate(TTossStats& stats, bool updateTime);
  // Fills the plug-in records from the current message.
  void FillXmpParams();

  // ---- state ---------------------------------------------------------------------

  TMailEchoRec EchoRec{};
  bool DupeBaseLoaded = false;
  TDayNum Today = 0;
  std::string FatKludge;          // 80
  std::string OwnAddresses;
  bool KillAttachSource = false;
  std::string AttachSource;
  std::vector<TBanEntry> BanList;  // empty: no ban list
  bool PluginLoaded = false;
  int32_t PluginStatus = 0;
  XmpPluginRec Plugin{};
  XmpParamRec XmpParams{};
  XmpMsgRec XmpMsg{};
  std::string SysDir;             // with a trailing separator
  std::string CurrentPacket;
  std::unique_ptr<TPktFile> Pkt;  // the current packet's reader (per packet)
  TFidoMsgHeader MsgCopy{};
  uint16_t Task = 0;
  std::string EchoInPath, InboundPath, WorkPath, NetmailPath, BadMailPath, UnSecurePath, PassThruPath,
      PreTossPath;                // each with a trailing separator (empty when not configured)
  TFullAddr MainAddr{};
  std::string NodeListPath;
  bool DetailLog = false;
  bool BackupPackets = false;
  bool NodeBookOnly = false;
  bool OwnDestOnly = false;
  bool CheckPktPassword = false;
  bool CorrectDates = false;
  int32_t MaxDupes = 0;
  uint8_t DupeChecks = 0;         // 2 CRC, 4 MSGID address, 8 PATH
  uint16_t NetmailConf = 0xFFFF;  // 0xFFFF: none
  uint16_t MsgConf = 0xFFFF;
  bool ForcePrivate = false;
  bool ForwardAttach = false;
  bool ForwardNetmail = false;
  int32_t ForwardFlags = 0;
  bool BounceUnknown = false;
  bool NetmailMsgCopy = false;
  uint16_t OldMailDays = 0;
  bool KillOld = false, KillBadDates = false, KillUnreadable = false, KillRefused = false, KillDupes = false,
       KillOrphans = false, KillUnsecure = false, KillEmptyNetmail = false;
  bool ForceAreafixPwd = false, ForceFilefixPwd = false;
  std::string SysopName;          // 50
  bool FatAttach = false;
  bool ConvertNetmailAttach = false;
  bool TestOnly = false;
  int32_t PktBufSize = 0, MsgBufSize = 0;
  bool IgnoreBadDates = false;
  uint8_t NetmailHeaderCase = 0, EchoHeaderCase = 0;
  bool HoldEchomail = false;
  bool EchomailHeld = false;
  bool LocalNetmail = false;
  uint32_t TossTimer = 0;         // tick count at creation
  TTossStats Stats;
  TNodeBookRec NodeRec{};
  TMsgHeader MsgHeader{};
  bool NetmailForwarded = false, PreTossWritten = false, PassThruWritten = false, NetmailPosted = false,
       EchomailPosted = false;
  // Netmail no host conference could take (none is defined), kept for the
  // operator where the log line "! Netmail kept in ..." says.
  int32_t NetmailKept = 0;
  int32_t MsgsTossed = 0;
  bool NodeKnown = false;
  TConfDesc ConfDesc{};
  int32_t ConfDescNr = -1;
  bool AttachAllowed = false;

  // The text of the current message as it will be posted: from behind the
  // AREA line on; the echomail steps cut its PATH and SEEN-BY lines.
  std::string MsgText;

  // Host calls made by this tosser (lookups, conference descriptions, adds);
  // the benchmark reports them per message.
  uint64_t HostCalls = 0;

  // Echomail without attachments goes to the host in batches: up to
  // PostBatchSize messages in one call and one commit, each acknowledged
  // before the journal moves past it. Such messages do not pass through
  // AddBBSMessage; a subclass that must see every post turns this off.
  bool PostInBatches = true;
  int32_t PostBatchSize = 100;

 protected:
  // Appends the current message to a bad-mail packet; false (logged) on failure.
  bool SaveBadMsg(const std::string& fileName);
  // The detail lines of the current message.
  void LogPktMsgInfo();
  // The current message's subject as stored and logged.
  std::string ShownSubject() const;
  // The current message is a netmail to the areafix or filefix.
  bool IsFixRequest() const;
  // The reader of a packet to toss (a test may act between its open and the
  // hold on the packet's journal, as another toss would).
  virtual std::unique_ptr<TPktFile> OpenReader(const std::string& name);

 private:
  int32_t TossMessages();
  bool HoldsEchomail();
  void HandleNetmail();
  bool NetmailMayWait();
  void HandleEchomail();
  bool SetAside(TBadMailReason reason, bool kill);
  std::string BadMailName(TBadMailReason reason);
  void NextPktBase();
  // The packet's base name of its bad-mail files (8 hexadecimal digits).
  const std::string& PktBase();
  bool PostOnResume(int32_t conf, bool& found, uint8_t headerCase, uint32_t& status);
  void CompleteResumedAttachment();
  bool FindStoredCopy(TMsgHeader& stored, uint32_t& status);
  bool RepostWithoutAttachment(const std::string& text);
  bool RecoverUnpacked(bool deleteBundles);
  void CommitMembers(const std::string& okDir);
  void FreePluginAfter();
  bool WriteFailed(const std::string& what);
  bool NoteOutput(const std::string& path, bool packet);
  bool MessageDone(uint64_t endPos);
  // Fills MsgHeader and the text to post for the current message (the part
  // of AddBBSMessage before the host call). TakeText: the text is made from
  // MsgText itself, which is left empty.
  void PrepareBBSMessage(int32_t conf, bool& found, uint8_t headerCase, std::string& text, bool takeText = false);
  // Whether the current message may wait in the batch.
  bool MayQueuePost() const;
  void QueuePost(int32_t conf, const std::string& tag, std::string&& text);
  // Posts the batch and finishes its messages in packet order: log lines,
  // refusals as bad mail (the reader goes back to each), journal entries in
  // one write. The reader is left where it was; with rereadCurrent the
  // message it had just read is read again. False when the packet stops.
  bool FlushPosts(bool rereadCurrent);
  // A full batch goes to the host while the packet is read on: the batch
  // before it is finished first, this one is sent and not waited for.
  bool SendAhead();
  // Notes the batch's extent in the journal and hands it to the post thread
  // (or, HERE, posts it on this thread before returning).
  bool SendBatch(bool here = false);
  // Waits for the batch on its way and finishes it as FlushPosts does.
  bool FinishSent(bool rereadCurrent);
  // Waits for the host's answer to the batch on its way (before any other
  // host call: one call at a time), leaving it to be finished.
  void WaitHost();

  std::string pktBase_;
  bool ownAddressesRead_ = false;
  std::map<int32_t, TConfDesc> confDescs_;  // host conference descriptions, per run
  std::map<uint16_t, int32_t> zoneConf_;  // netmail conference per zone, per packet
  std::map<std::string, std::pair<bool, TUserNameRec>> nameCache_;  // host users by To name, per run
  std::map<std::string, std::pair<bool, TNodeBookRec>> nodeCache_;  // node book by origin, per run
  bool firstAfterResume_ = false;
  bool alreadyPosted_ = false;
  bool addedKey_ = false;
  TDupeKey addedKeyValue_;
  int32_t pluginInit_ = 0;
  bool lastJournalFailed_ = false;
  // The packet was no longer there to open, or no longer under its name once
  // its journal was held: another toss took it, nothing is left to do with it.
  bool packetGone_ = false;
  uint32_t msgCounter_ = 0;
  bool msgCounterKnown_ = false;
  bool keepFinishedJournal_ = false;
  uint32_t finishedCode_ = 0;  // the finished packet's result, for its journal's mark
  bool placeFailed_ = false;   // the current message could not be written where it belongs
  bool keepDupeBase_ = false;  // CRC.DUP is not saved: it holds the key of an unplaced message
  bool hostLost_ = false;      // the host could not be reached for the current message
  bool dupeBaseLost_ = false;  // the dupe base gave up for want of memory at the current message
  uint64_t currentEnd_ = 0;    // file offset behind the current message
  // The batch: messages waiting to be posted, and the journal entries of
  // every message handled since the first of them, in packet order.
  struct QueuedPost {
    TMsgHeader Header{};
    std::string Text;
    std::string Tag;
    int32_t Conf = 0;
    int64_t Start = 0;        // where the message begins in the packet
    int32_t CountBefore = 0;  // the reader's message count before it
    char DateTime[20] = {};   // as the message would be set aside (dates corrected)
    bool Netmail = false;
    bool Found = false;       // a netmail's To name is a host user
  };
  struct DoneNote {
    uint64_t End = 0;
    TDupeKey Key;
    uint32_t Flags = 0;
    int32_t Queued = -1;  // its index in queued_, or -1: handled without a post
    uint32_t Packet = 0;  // the serial of its packet
    int32_t MsgNo = 0;    // its number in the packet
  };
  std::vector<QueuedPost> queued_;
  // A netmail of the batch the host refused as a duplicate is offered again
  // with the current time, as when posted alone; answers the new status.
  uint32_t RepostDatedNetmail(QueuedPost& q);
  // The host took a netmail for one it has: the time is set to now, as logged.
  void DateDuplicateNetmailNow(TMsgHeader& header);
  size_t queuedBytes_ = 0;
  std::vector<DoneNote> pendingDone_;
  bool queuedThis_ = false;  // the current message waits in the batch
  int8_t netmailMayWait_ = -1;  // NetmailMayWait for the current message; -1: not asked yet
  // Output files noted in the journal since its last finished message (or,
  // while a batch is on its way, since that batch was sent), as noted.
  std::map<std::string, TOutputNote> notedOutputs_;
  bool batchHost_ = true;    // false once the host answered that it has no batch call
  // The batch on its way to the host: posted from a thread of its own while
  // the next one is read; its messages are finished in packet order behind
  // the answer, before anything else reaches the host or the journal.
  struct SentBatch {
    bool Active = false;
    std::vector<QueuedPost> Queued;
    std::vector<DoneNote> Pending;
    // Outputs noted before it was sent, by packet serial.
    std::map<uint32_t, std::map<std::string, TOutputNote>> Noted;
    std::vector<TMsgHeader> Headers;
    std::vector<const char*> Texts;
    std::vector<uint32_t> Lengths;
    std::vector<uint32_t> Statuses;
    int32_t Result = 0;
    uint32_t Error = 0;
    std::exception_ptr Thrown;  // what the post raised
  };
  SentBatch sent_;
  // The batch call itself: its answer, status and any exception kept in B.
  void CallHost(SentBatch& b);
  class TPostThread;
  struct PostThreadEnd {
    void operator()(TPostThread* p) const;
  };
  std::unique_ptr<TPostThread, PostThreadEnd> poster_;
  // A post that failed because the host could not be reached (not refused):
  // the message is no bad mail; the packet stops before it, for a later run.
  bool HostUnreachable(uint32_t status);
  static bool HostUnreachableStatus(uint32_t status);
  std::unique_ptr<TTossJournal> journal_;
  TTossJournalSpare journalSpare_;  // a finished journal's file, for the run's next packet
  // Packets finished in flight are deleted, and their journals emptied for
  // the next packets, on a thread of their own while the tosser reads on.
  // Each packet's order stays (deleted, then its journal); a list's end and
  // the run's end wait for them (WaitFinished), before any directory is
  // listed again or the run's counts are read.
  class TFinishThread;
  struct FinishThreadEnd {
    void operator()(TFinishThread* p) const;
  };
  std::unique_ptr<TFinishThread, FinishThreadEnd> finisher_;
  void WaitFinished();
  // Pre-toss, pass-through and orphan packets stay open and locked from one
  // packet to the next and are closed with their end words when the run
  // ends: each packet's reader takes them over and hands them back.
  TPktFile::OpenOutputs keptOut_;
  void EndReader();
  void CloseKeptOutputs();
  // Killed tosses' journals are taken back once a run, before its first
  // packet writes anything; outputs that could not be taken back get nothing.
  bool deadJournalsRestored_ = false;
  std::set<std::string> blockedOutputs_;
  void TakeBackDeadJournals();
  void TakeBackUnfinished(TTossJournal& journal, const std::string& packet);

  // Packets in flight, oldest first: every message read and handled, their
  // entries in the batch (or on its way) waiting for the host's answer.
  struct InFlightPacket {
    uint32_t Serial = 0;
    std::string Name;
    std::unique_ptr<TTossJournal> Journal;  // held: the rerun's only record of it
    // Outputs noted in its journal since its entries last went to the host.
    std::map<std::string, TOutputNote> Noted;
    std::string PktBase;
    uint64_t KeyMark = 0;  // the dupe base's mark at its end: its keys are the ones before
    bool Keys = false;     // its dupe keys go into the run's key journal
    bool DeleteTossed = true;
    size_t Open = 0;       // its entries not finished yet
    std::unique_ptr<TPktFile> Reader;  // opened again to set a refused message aside
  };
  std::deque<InFlightPacket> flying_;
  std::vector<InFlightPacket> stopped_;  // stopped: their outputs go back once no reader holds them
  uint32_t serial_ = 0;      // the packet being read (0: none)
  uint32_t lastSerial_ = 0;
  size_t curOpen_ = 0;       // entries of the packet being read not finished yet
  bool flyReady_ = false;    // the packet being read ended with its batch left waiting
  bool flew_ = false;        // ProcessPacket left its packet in flight
  uint64_t packetsTossed_ = 0;  // tossed whole, directly or once in flight (for the lists' answers)
  // While packets are in flight their lines and the next packets' are held
  // (HoldLogLines) and go out together when a batch's answer is finished.
  bool linesHeld_ = false;
  void ReleaseHeldLines();
  bool deleteTossed_ = true; // TossPktFile's switch for the packet being read
  InFlightPacket* Flying(uint32_t serial);
  bool MayFly() const;
  void GoInFlight();
  // Finishes the packets in flight whose entries are all finished, in order.
  void FinishFlown();
  void FinishPacket(InFlightPacket& p);
  // Sends what waits, waits for the answer and finishes every packet in
  // flight; false when they stopped.
  bool SettleInFlight();
  void SettleAtListEnd();
  // The batch stops: every packet in flight and the one being read stay for
  // a later run (their outputs taken back, their keys forgotten).
  void StopAll();
  void TakeBackStopped();
  // An exception: packets in flight are left as a kill would leave them.
  void AbandonInFlight();

  // The dupe base, read once for a run (TossPktDir, TossBundles, or a lone
  // ProcessPacket) and written when it ends.
  std::unique_ptr<TTossDupeBase> dupes_;
  int runDepth_ = 0;
  void EndPacketDupes();
  void FinishDupeBase();
  // Marks a run of packets: the dupe base is written when the outermost ends.
  class RunScope {
   public:
    explicit RunScope(TTossPacket& t);
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

   private:
    TTossPacket& t_;
  };
};
