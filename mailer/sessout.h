// sessout: what a session sends. The three outbound queues of the system
// directory (KZOBNET.DAT netmail, KZOBMAIL.DAT bundles, KZOBFAT.DAT attaches
// and TIC files) are searched for the remote of the session; what belongs to it
// goes on the session's send list (the TStrList the transfer driver takes) and
// its entries are Locked with the line's node number. After the transfer the
// line settles the list (session-only files deleted, OK2KILL / OK2TRUNC files
// killed or truncated once delivered) and releases its own locked entries:
// delivered ones become Sent, the rest go back to live. Entries another line
// locked are never touched.
//
// The send list: key = path ("#" + path for a file made for this session
// only), data = "OK2KILL", "OK2TRUNC" or none, Tag = throughput stored by the
// transfer driver, Word2 = the fs... status of mailer/transfer.
//
// Session files (the netmail packet, copies of host attachments) are written
// into the line's OUT directory (SessionOutDir), never into the work directory
// whose packets the session tosser takes as received mail.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/llistlib.h"
#include "common/querecs.h"
#include "ftn/attachlib.h"

struct TNodeRec;
class ISessionDirectory;
struct TTransferLine;
class TTransferSink;

inline constexpr const char* kOk2Kill = "OK2KILL";
// The application tag of an attach entry that holds the files of a netmail
// file attach whose message went before they did.
inline constexpr const char* kNetmailAttachTag = "NET";
inline constexpr const char* kOk2Trunc = "OK2TRUNC";
// The application tag of an attach entry that holds a session's netmail
// packet which went out without the remote's confirmation: the remote may
// hold it, so it goes again as it is, from the line's OUT directory.
inline constexpr const char* kKeptPacketTag = "PKT";

// The queue an entry comes from: they differ in what "live" means and in
// whether Sent keeps an entry from being offered.
enum class TSessQueue { Net, Mail, Fat };

// The selection rule of the three queues: the entry is live, not held back
// (Hold entries stay when this line called with a poll whose send-mail flag is
// clear), neither Locked nor Sent (bundles: not Locked), and its destination
// or its route-to address (zone not 0) is one of the remote's addresses (a
// list entry with point 0 takes every point of its node).
bool SessionSelects(TSessQueue queue, int32_t status, uint32_t flags, const TFtnAddr& dest,
                    const TFtnAddr& routeTo, bool dialing, bool sendMail, std::string_view remoteList);

// The file of a bundle entry: its own directory (when set) or OutDir, plus its
// name; empty when the name is not a bare file name.
std::string BundlePath(const std::string& outDir, const TMailQueRec& rec);

// Counts the KZOBMAIL.DAT entries for the remote; with AddToList it also puts
// each bundle on List (created when nullptr) and locks its entry for LineNo. A
// bundle whose name is not a bare file name is left out (said to Log, when
// given). 0 when the queue cannot be opened.
int32_t AddSessionBundles(bool addToList, TStrList*& list, int16_t lineNo, bool sendMail, bool dialing,
                          const std::string& remoteList, const std::string& outDir, TTransferSink* log = nullptr);
int32_t CountSessionBundles(const std::string& remoteList, bool dialing, bool sendMail);

// Puts every file of the KZOBFAT.DAT entries for the line's remote on List
// (without tag) and locks the entries; the number of entries.
int32_t AddSessionAttaches(TStrList*& list, TNodeRec& line);
int32_t CountSessionAttaches(TNodeRec& line);
// The KZOBNET.DAT entries the line's session would pack.
int32_t CountSessionNetmail(TNodeRec& line);
// An entry of the three queues: what it is (an id that tells it from every
// other entry, also from one holding the same message or files) and the poll
// the queue scanner queues for it.
struct TQueuedMail {
  std::string Id;
  TFtnAddr PollAddr{};  // its route-to address when that has a zone, else its destination
  int16_t Line = 0;     // the line its poll is for
  bool Crash = false;   // Crash or Immed: mail that asks for a call of its own
  bool Immed = false;
};
// The entries of the three queues that a call of the remote (its addresses
// in RemoteList) would take, sorted by id; with an empty RemoteList every
// live entry, whatever its address.
std::vector<TQueuedMail> QueuedMail(const std::string& remoteList, bool sendMail);
// Their ids.
std::vector<std::string> QueuedMailIds(const std::string& remoteList, bool sendMail);

// True when an item of List names Path (case ignored, "#" dropped) and went
// out: status Sent with a positive throughput. Skipped and Missing files were
// not delivered.
bool WasFileSent(const std::string& path, const TStrList* list);

// The directory of the line's session packets: "OUT" + the node number, beside
// the work directory (lines may share one work directory, never an OUT
// directory). Ends in a separator.
std::string SessionOutDir(const std::string& workDir, int32_t hostNode);

// After the transfer: takes what went out of the file lists (.FAT) the list
// was loaded from, settles the files of List, deletes the files of the line's
// OUT directory that nothing of this line names any more, and releases the
// line's entries of the three queues.
void FinishSessionOutbound(TNodeRec& line, TStrList*& list, const std::vector<std::string>& fileLists = {});
// Each answers whether it found an entry locked by the line. A file of
// LeaveAlone (the take-over of a killed session: confirmed, but changed since)
// is neither deleted nor emptied.
using TPathSet = std::set<std::string>;
bool FinishSessionNetmail(TNodeRec& line, const TStrList* list, const TPathSet* leaveAlone = nullptr);
// An attach entry is settled file by file: what went is done with (a TIC
// deleted, a KillFile entry's file deleted) and the entry keeps only the
// files still to go; it is Sent once none is left.
bool FinishSessionAttaches(TNodeRec& line, const TStrList* list, const TPathSet* leaveAlone = nullptr);
// Bundles: Sent when the list shows the bundle went (and, with KillFile or
// Trunc, its file is gone or empty). After a Killed session (or without a
// list) a KillFile or Trunc bundle whose file tells so counts as gone too.
// Steps, when given, is told of each entry changed.
bool FinishSessionBundles(int16_t lineNo, const std::string& outDir, const TStrList* list,
                          const TTransferLine* steps = nullptr, bool killed = false);
// Before a session selects its outbound: entries the line still holds locked
// were left by a session that was killed before its after-send pass. They are
// released by the same rules, delivered as far as the line's record of what
// the remote confirmed says (SessionSentRecordPath), the file lists the record
// names are settled by it, and the line's OUT directory is emptied. True when
// there were any (logged).
bool ReleaseInterruptedSession(TNodeRec& line);
// The line's record of the files the remote confirmed in its session
// (sentrec): beside its OUT directory, "OUT<node>.SNT".
std::string SessionSentRecordPath(const std::string& workDir, int32_t hostNode);

// What the netmail packet builders take (the session fills it from the line,
// KZNET from its own settings).
struct TPktTarget {
  std::string WorkDir;            // where the packet is written
  TFullAddr OwnAddress{};         // packet origin
  TFtnAddr PktDest{};             // packet destination
  TFtnAddr Dest{}, Orig{};        // the entry's message addresses
  std::string Password;           // the packet password (cut to 8)
  std::string AttachPrefix;       // put before a host attachment name in the subject
  bool Via = false;               // the message passes through this system
  bool ForceIntl = false;
  bool UseSubjectForAttach = false;  // host messages: the attachment name becomes the subject
  bool Capitalize = false;
  bool AddTzUtc = true;
};
inline constexpr const char* kViaProduct = "Vantorim Ravelo/Win/Brakken5! v3.0pr";

// Puts the stored message MsgPath into the packet PktName (a new packet in
// Target.WorkDir when empty; its path is handed back). 0 or an error code.
// The whole text is sent.
int32_t AddMsgFileToPkt(const TPktTarget& target, const std::string& msgPath, std::string& pktName);

struct TMsgHeader;
// Puts host message Number of conference Conf into the packet PktName (as
// AddMsgFileToPkt); Header receives the message's header as sent. False when
// the message cannot be read or written.
bool AddHostNetmailToPkt(const TPktTarget& target, int32_t conf, int32_t number, std::string& pktName,
                         TMsgHeader& header);

// The stored message Number of the netmail directory (its ".MSG" in any case).
std::string StoredMsgPath(const TKZConfig& cfg, int32_t number);

// The host conference of a netmail entry's message (its own, else the primary
// netmail conference); 0xFFFF none. A host entry has its in-host byte set and
// a conference.
int32_t NetEntryConference(const TNetQueRec& rec, const TKZConfig& cfg);
bool IsHostNetEntry(const TNetQueRec& rec, const TKZConfig& cfg);

// Marks delivered netmail: the host message read and Sent in its FTN
// attribute word; a stored message's Sent attribute set, and the file deleted
// when it has Kill/Sent (Deleted tells). False with Error saying what failed.
bool MarkHostNetmailSent(int32_t conf, int32_t number, std::string& error);
bool MarkStoredMsgSent(const std::string& path, bool& deleted, std::string& error);

// The password of our packets for the node at Address: what its tosser
// checks, the node book's packet password; else the node book's session
// password (one password serving both, as peers set up with one expect);
// else Otherwise (the session password, for the session's own remote).
std::string PktPasswordFor(TNodeRec& line, const std::string& address, const std::string& otherwise);
// The same through a node book lookup of its own (nullptr: none), for a
// program that packs netmail outside a session.
std::string PktPasswordFor(ISessionDirectory* directory, const std::string& address, const std::string& otherwise);

// Builds the session's netmail packet in the line's OUT directory from the
// KZOBNET.DAT entries for the remote: the packet ("#"), the request lines of
// FileRequest / UpdateRequest entries (<RemoteHexName>.REQ in the work
// directory, not listed), the accepted files of FileAttach entries and copies
// of host attachments in the OUT directory ("#"). The number of entries
// packed; AttachCount gets the attach files listed.
int32_t PackSessionNetmail(TStrList*& list, TNodeRec& line, int32_t& attachCount);

// Where a session-only copy named Name goes in the line's OUT directory
// (created when missing): OUT + Name, or, when that name is taken there (the
// packet, an earlier copy of this session or a leftover of a killed one), a
// fresh directory of its own inside OUT, so no file of the session is
// replaced. Empty when no directory could be made.
std::string SessionCopyPath(const std::string& outDir, const std::string& name);
// Deletes the session-only files ("#") of List, for the paths that send a list
// without FinishSessionOutbound (a calling session serving the other side's
// requests).
void DeleteSessionCopies(TNodeRec& line, const TStrList* list);

// The bare name of a host attachment ("\\" and "/" both separate); empty when
// no safe name is left.
std::string HostAttachName(const std::string& name);
