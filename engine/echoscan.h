// echoscan: the echo scanner. TEchoScanner exports new echomail of the host's
// conferences (and the messages of received packets that pass through) to the
// nodes linked to each echo: one copy per downlink in that node's packets, with
// tear line, origin, SEEN-BY and PATH rebuilt; then it compresses the packets
// into day-coded bundles and queues them for the mailer (KZOBMAIL.DAT and
// KZOBHIST.DAT).
//
// The scan position of a conference is the last-read pointer of the host user
// "Z!KZ Z!LASTREAD"; every exported host message gets the Sent bit, so a later
// scan that starts before it passes over it. The messages are read in batches
// with their texts and marked Sent in batches; the scan journal "$esj" + task
// + ".tmp" in the packet directory lets the next run settle a batch that a
// killed scan left between its packet writes and its marks (see scanbatch.h).
//
// The downlink list "$edl" + task + ".tmp" in the packet directory holds one
// DownlinkRec per node of the run. A packet whose compression failed stays in
// the packet directory and its record in the list; the next run takes such
// records over and bundles their packets first, so nothing is lost and nothing
// is sent twice.
//
// Programs derive a subclass that sends the log and error lines where they
// belong and overrides RunPackCommand to run the archiver (RunArchiver is the
// standard way).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/archlib.h"
#include "common/basclass.h"
#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/kzfuncs.h"
#include "databases/echorecs.h"
#include "databases/elinkdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "engine/scanbatch.h"
#include "engine/scanlib.h"
#include "ftn/pktlib.h"
#include "hostclient/qorecords.h"
#include "platform/files.h"

// The host account whose last-read pointers hold the scan positions.
inline constexpr const char* kScanAccountName = "Z!KZ Z!LASTREAD";
// The tear line of exported host messages.
inline constexpr const char* kScanTearLine = "--- Vantorim Ravelo/Win/Brakken5! v3.0pr";

// Bits of an echo record the scanner reads.
constexpr uint16_t kEchoDenyExport = 0x0002;   // TMailEchoRec.Deny: no export
constexpr uint32_t kEchoRescanAllowed = 0x0008;  // TMailEchoRec.FixFlags

// The export filter: a host message is exported when its network field is empty,
// or begins neither with "KZTOSS" nor "KZHAVN" and is not exactly "FIDO". Mail
// that came in from FTN is thereby never sent out again.
bool IsExportable(const TMsgHeader& hdr);
bool IsExportableNetwork(std::string_view network);

// Echo list matching (rescan list and echo filter): blank-separated words, each
// NET:TAG, NET: (every tag of NET) or TAG (of any network); "*" as a tag matches
// every tag. Case is ignored.
bool EchoListMatches(std::string_view list, std::string_view netName, std::string_view tag);

// The archiver runs a scan lets go at once by default: one a core, at most 8.
int32_t DefaultPackRunsAtOnce();

class TEchoScanner : public TBasicProcessClass {
 public:
  // Copies the settings from the configuration record (paths, addresses, origin,
  // limits and switches below). Task names the downlink and packing lists.
  TEchoScanner(int16_t task, const TKZConfig& cfg);
  ~TEchoScanner() override;

  // ---- the runs (the entry points of KZMAIL SCAN / PASSTHRU and KZECHO) ----

  // Exports the new mail of every mail echo (see the settings below), then, when
  // anything was exported or kept packets wait, compresses and queues the
  // bundles. RescanList: blank-separated echo words or "*" (empty: no rescan).
  // NodeList: one address mask; when not empty only matching nodes get mail.
  // RescanSpec: "-1" or empty a normal scan; "*" from the first message; "=n"
  // from message n; "n" the last n messages. True when any conference exported.
  // A thread without a host context is logged in first.
  bool ScanEchoMail(const std::string& rescanList, const std::string& nodeList, const std::string& rescanSpec);
  // Re-exports the packets named in the pass-through log Dir + LogName (one echo
  // tag a line; its packet is Dir + CRC-32 of the tag + ".PKT") to the echoes'
  // downlinks, then compresses and queues. True when any packet was exported.
  bool ScanPassthruLog(const std::string& logName, const std::string& dir);

  // ---- hooks ----------------------------------------------------------------

  virtual bool OpenDatabases();
  virtual void CloseDatabases();
  virtual void ScanProgressStart(int32_t first, int32_t count);
  virtual void ScanProgressStep(int32_t n);
  virtual void ScanProgressDone(int32_t n);
  virtual void ConfProgressStart(int32_t first, int32_t count);
  virtual void ConfProgressStep(int32_t n);
  virtual void ConfProgressDone(int32_t n);
  // Runs one archiver command line; true on success. The base writes CmdLine to
  // the log and answers false: a program that bundles overrides it, normally
  // with WriteLog(CmdLine) and RunArchiver.
  virtual bool RunPackCommand(const std::string& cmdLine);

  // The standard archiver run for RunPackCommand: the current archiver's compress
  // command with "%f" the current bundle and "%s" the current packet, each passed
  // as one argument (never through a shell), judged as failed when it cannot
  // start, exits non-zero or leaves no bundle. Show: the archiver's output stays
  // on the console instead of being kept for the failure report.
  bool RunArchiver(bool show = false);

  // ---- the steps (public for the programs and the tests) ---------------------

  // Bundles every packet listed in the downlink list and queues the bundles.
  // The error code of the last archiver run that failed, 0 when none failed.
  int32_t CompressMailPackets();
  // Messages of Conf after FromNum up to MaxNum that the scan would take;
  // Unsent: those that pass the filter and are not marked Sent.
  int32_t CountMsgsToScan(int32_t conf, int32_t fromNum, int32_t& unsent, int32_t maxNum);
  // Exports the current conference after the last-read position: -1 when the
  // host could not position there, else the messages taken in hand.
  int32_t ExportConference();
  // Re-exports every message of a received packet to the current downlinks.
  bool ExportPacket(const std::string& pktName);
  // Writes the current message to every downlink: 1 written, -1 a write failed
  // (the message is then taken back out of every packet of this call), 0 none
  // tried.
  int32_t AddMsgToDownlinks();
  // SEEN-BY and PATH of the current message into the lists, the downlinks added
  // to SEEN-BY, the lines cut from the text; false when a downlink was in SEEN-BY.
  bool ReadSeenByPath(TSeenByList& seenBy, TPathList& path);
  void LogMsgSize();

  // Downlink list.
  bool CreateDownlinkList();
  int32_t CloseDownlinkList();
  bool AddDownlink(DownlinkRec& rec);
  bool BuildDownlinkList(const std::string& nodeList);
  int32_t CountDownlinks();
  void SetDownlinkFlags(uint32_t mask, bool on);
  bool FlagFullDownlinks();
  void LogDownlinks();
  bool QueueDownlinkAttaches();
  // The records of the list, in file order (a copy kept with the file).
  const std::vector<DownlinkRec>& Downlinks() const { return downlinks_; }
  // Full path of the downlink list and of the packing list.
  std::string DownlinkListName() const;
  std::string PackListName() const;
  std::string JournalName() const;

  // ---- settings (the programs set them between Create and the run) ----------

  int32_t Verbosity = 0;            // 0 quiet, 1 per message, 2 sizes and downlinks
  bool ResetLastRead = false;       // scan every conference from its start
  bool RescanOverride = false;      // rescan echoes that do not allow it
  std::string EchoFilter;           // only these echoes (see EchoListMatches)
  int32_t PktBufSize = 0;           // packet buffer sizes of received packets
  int32_t MsgBufSize = 0;
  bool ExactCount = true;           // count exportable messages one by one
  bool SaveWithoutDownlinks = true; // advance the pointer of an echo without downlinks
  bool SameNetworkLinksOnly = false; // KZECHO: pass over links of another network than the echo's
  bool CompressAfterScan = true;
  bool PassthruCleanup = true;      // delete the pass-through log and its packets
  bool UseBundleHistory = false;    // "Auto Increment Bundle Extension"
  int32_t MaxBundleSize = 0;
  bool AddTzUtc = true;             // not "Do not add Time Zone Information"
  bool StrictSeenBy = false;        // "Strict Seen-by Checking"
  uint16_t MsgsPerPacket = 0;       // 0: no limit
  // Archiver runs of different downlinks that may go at once. 1: one after the
  // other, each through RunPackCommand. More: side by side through a runner of
  // the scanner's own that keeps the output hidden (RunPackCommand is not
  // called), for a program whose archiver runs need no window or console.
  int32_t PackRunsAtOnce = 1;
  int16_t EchomailNode = 0;         // node number of the bundle queue entries
  std::string PacketDir;            // WorkPath, with its closing separator
  std::string EchoOutDir;           // EchoOutPath, with its closing separator
  TFtnAddr MainAddr{};
  int16_t MainAliasNum = 0;        // the main address has no alias number of its own
  std::string DefaultOrigin;        // configured origin text, else the system name

  // ---- counters (read by the programs after a run) ---------------------------

  int32_t RescansRefused = 0;
  int32_t ConfsScanned = 0;
  int32_t MsgsScanned = 0;
  int32_t MsgsPacked = 0;
  // The walk of the echo database stopped at a record it could not read: the
  // echoes behind it were not scanned.
  bool EchoWalkFailed = false;

  int16_t Task() const { return task_; }

  // ---- state of the current conference and message ---------------------------

  int32_t LastReadNum = 0, LastReadId = 0;
  int32_t HighNum = 0, HighId = 0;
  int32_t HandledNum = 0, HandledId = 0;
  bool StopFlag = false;
  int32_t StopNum = 0, StopId = 0;
  int32_t LowNum = 0, LowId = 0;
  bool RescanMode = false;
  TMailEchoRec Echo{};
  TNetworkRec Network{};
  TNodeBookRec Node{};
  TPktMsgRec Msg{};
  TArchiverRec Archiver{};
  TConfDesc ConfDesc{};

 protected:
  // The message being exported: its text (Msg.TextBuf points into it).
  std::string text_;
  // Its MSGID serial, made with the first copy: every downlink gets the same
  // MSGID, so a system reached by two paths sees one message twice, not two.
  std::optional<uint32_t> msgIdSerial_;
  // The current host message (ExportConference) and its attachment, if any.
  TMsgHeader hostMsg_{};
  std::string attachPath_;
  // The bundle and packet of the archiver run under way.
  std::string curBundlePath_;
  std::string curPacketPath_;

 private:
  // Closes the databases, bundles what was exported or kept, closes the
  // downlink list; answers exported.
  bool FinishScan(bool exported);
  // Settles what a killed scan left in the journal: packets cut back to where
  // an unmarked batch began, or the marks of a written one sent again. False
  // when that could not be done (the journal stays for the next run).
  bool SettleJournal();
  // Writes the batch's packet bytes, sends its Sent marks and closes it.
  // False when its bytes could not be written: the batch is then taken back
  // out of the packets and the scan stops before its first message.
  bool MarkPendingSent();
  // Opens a batch before the message after PrevNum/PrevId is written.
  uint32_t BeginBatch(int32_t conf, int32_t prevNum, int32_t prevId);
  // Undoes the open batch: packets cut back, the downlink list as it was.
  void TakeBackBatch();
  // The pass-through log becomes the lines of KEEP (deleted when there are none).
  void ReplacePassthruLog(const std::string& logPath, const std::vector<std::string>& keep, uint64_t taken);
  bool ScanOneEcho(const std::string& rescanList, const std::string& nodeList, const std::string& rescanSpec,
                   bool& exported);
  void SaveLastRead();
  void SetupEchoAddress();
  std::string OriginText() const;
  bool WriteDownlink(size_t index);
  // Appends the current message to downlink INDEX's current packet; 0 or the
  // error. *Before gets where the packet ended (-1: made for this message).
  // With `copy` not empty those bytes go out, their packed header replaced by
  // Msg.MsgHdr; an empty `copy` gets the bytes built for this downlink.
  int32_t AppendToPacket(size_t index, int64_t* before, std::string& copy);
  void TakeBack(size_t index, int64_t before);
  void ClosePackets();
  bool KeepRestOfPacket(TPktFile& pkt, const std::string& pktName);
  void TakeOverKeptPackets();
  bool AnyPacketsPending() const;
  // Where a downlink's bundles go: its own directory, else the echo outbound.
  std::string BundleDirOf(const DownlinkRec& d) const;
  std::string CurrentTag() const;

  int16_t task_ = 0;
  int32_t scanUserId_ = 0;
  TFullAddr mainFull_{};
  TFullAddr echoAddr_{};
  bool dbOpen_ = false;
  std::unique_ptr<TNBBase> nodeBook_;
  std::unique_ptr<TMailEchoBase> echoBase_;
  std::unique_ptr<TEchoLinkBase> linkBase_;
  plat::File dlFile_;
  bool dlOpen_ = false;
  std::vector<DownlinkRec> downlinks_;
  std::vector<DownlinkRec> keptDownlinks_;
  // The open current packet of each downlink and where its closing zero word
  // lies: a scan appends to a packet many times, so it stays open.
  // Within a batch the copies gather in Pending (the bytes from DiskEnd to
  // End) and reach the file in large writes; outside one they go at once.
  struct TOpenPacket {
    plat::File File;
    std::string Name;
    uint64_t End = 0;
    uint64_t DiskEnd = 0;
    std::string Pending;
  };
  // Writes a packet's gathered bytes and its closing zero word; 0 or the error
  // (kept as the batch's write error).
  uint32_t FlushPacket(TOpenPacket& p);
  std::vector<TOpenPacket> packets_;
  size_t packetsOpen_ = 0;
  // The walk over the current conference's messages and texts.
  THostMsgWalk walk_;
  // The open batch: exported messages whose Sent mark is still to be sent.
  TScanJournal journal_;
  std::vector<TMsgHeader> sentPending_;
  bool markBatches_ = true;  // false once the host lacks the batch call
  // What taking the open batch back needs: the downlink records before it,
  // each packet it wrote into with where that ended, where the scan stops.
  struct TBatchPacket {
    size_t Index;
    std::string Name;
    int64_t Before;  // -1: made in the batch
  };
  std::vector<DownlinkRec> batchDownlinks_;
  std::vector<TBatchPacket> batchPackets_;
  int32_t batchPrevNum_ = 0, batchPrevId_ = 0, batchPacked_ = 0;
  uint32_t batchWriteError_ = 0;
  uint32_t journalStuck_ = 0;  // a batch could not be taken back: no further batch
  // Set by ExportPacket when a write failure left messages of the packet
  // unexported: the packet then holds just those and stays for the next run.
  bool keepPacket_ = false;
};
