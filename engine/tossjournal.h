// tossjournal: the progress journal of one packet's toss, which lets a killed
// toss run again without posting or writing any message twice.
//
// The journal of a packet lives in SysDir + "TOSSJRN/" under a name made from
// the packet's path. It begins with the packet's identity (path, size and
// modification time; a journal of another packet, or of an older file of the
// same name, is discarded), then holds one entry per handled message: the file
// offset behind it and the dupe key it added. Before a message is written
// anywhere but the host (a pre-toss or pass-through packet, bad mail, a *.MSG
// copy), the file is noted with its size and last two bytes; a rerun takes
// every file the unfinished message had started on back to that state
// (RestoreOutput). A batch of posts is noted before it goes to the host ("in
// flight"), so that a rerun takes the host's duplicate answer for any of its
// messages as "posted before". A finished packet that could not be deleted
// keeps its journal with a finished mark, so that it is not tossed again.
//
// A journal is held under a lock while its toss lives. A run first takes back
// the outputs of every journal nobody holds (RestoreDeadJournals), before it
// writes anything: otherwise a packet tossed earlier in the run could append
// to such an output, and the killed packet's own rerun would cut that away.
//
// Every append is one write: a kill leaves whole entries behind, and a torn
// tail entry is cut away when the journal is read again. A file is noted
// before its write, so a reader that holds a file against writers and then
// finds no note of it sees only settled messages (TossOutputPending).
#pragma once
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/tossdupes.h"

// Entry flags.
constexpr uint32_t kJrnKey = 1;       // the entry added a dupe key
constexpr uint32_t kJrnFinished = 2;  // the packet was finished; Key holds its result
// A file about to take (part of) the message being handled: Offset holds its
// size before, a TJournalOutput and the path follow.
constexpr uint32_t kJrnOutput = 4;
// Messages up to Offset were sent to the host together and may be stored
// though no entry of theirs follows.
constexpr uint32_t kJrnInFlight = 8;
// The outputs noted before this entry were taken back already: a rerun leaves
// them as they are (another packet of the run may have written into them).
constexpr uint32_t kJrnRestored = 16;
// The second check (Offset) of the dupe key (Key) that the next entry, a
// handled message's, adds; written in one write with it.
constexpr uint32_t kJrnCheck = 32;
// The journal ends here: its packet was finished. The journal of another
// packet may follow in the same file; a file whose journals all ended stands
// for none, as an empty one does. A finished journal's file leaves its
// packet's name at once, and its end entry is written with the next header:
// until then the file stands for none because its last journal names a packet
// that is not the one its name stands for.
constexpr uint32_t kJrnEnded = 64;

// What an output file was before the write.
enum : uint8_t {
  kOutExisting = 0,   // cut back to Offset; its last two bytes were Tail
  kOutNewPacket = 1,  // created: emptied to its packet header and end word (removed when not even that)
  kOutNewFile = 2,    // created: removed
};

#pragma pack(push, 1)
struct TJournalEntry {
  uint64_t Offset;  // file offset behind the handled message
  uint32_t Key;
  uint32_t Flags;
};
struct TJournalOutput {
  uint64_t Inode;    // of an existing file: a file of that name made since is left alone
  uint8_t Kind;
  uint8_t Tail[2];
  uint8_t Pad;
  uint32_t PathLen;
};
#pragma pack(pop)
static_assert(sizeof(TJournalEntry) == 16);
static_assert(sizeof(TJournalOutput) == 16);
static_assert(offsetof(TJournalOutput, Kind) == 8 && offsetof(TJournalOutput, PathLen) == 12);

// An output file as the journal noted it.
struct TOutputNote {
  uint64_t Size = 0;
  TJournalOutput Out{};
  std::string Path;
};

// Takes an output file back to what it was before a killed run began writing
// the message; "" or what failed.
std::string RestoreOutput(const TOutputNote& n);
// Every one of NOTES taken back; "" or the first that failed.
std::string RestoreOutputs(const std::vector<TOutputNote>& notes);

// The folder of SysDir's toss journals (and the dupe base's key journals):
// the owner's alone, checked before each use (cfgio::MakePrivateDir).
std::string JournalDirOf(const std::string& sysDir);

// Takes back the outputs of every toss journal of SysDir whose toss is dead
// (nobody holds it) and whose packet is still there unchanged, and marks each
// journal so that its packet's rerun cuts nothing. Notes gets a line per
// journal taken back or failed; Blocked the outputs that could not be taken
// back (nothing may be written into them before they are). A journal folder
// that is a link, another user's or open to every user is not read (a note
// says so).
void RestoreDeadJournals(const std::string& sysDir, std::vector<std::string>& notes,
                         std::vector<std::string>& blocked);

// An exclusive lock on the whole of FD, one attempt (open-file-description
// locks: held as long as the descriptor, by this process's thread as by another).
bool TossLockWhole(int fd);
// The whole of FD from its start; false on a read error.
bool TossReadAll(int fd, std::string& data);

// The files of finished journals, ended, kept locked for the next packets of
// the run: renaming one to a packet's journal costs the file system less than
// making a file for every packet and removing it again, and ending a journal
// with an entry (in the write of the next header) less than emptying its
// file (a file grown large is emptied).
// Packets finished together behind one host answer leave as many for the
// packets read next. An empty journal, or one whose journals all ended,
// stands for none, for a rerun as for a dead toss's sweep.
// Journals are taken on the tosser's thread and handed back on the thread
// that finishes packets: the kept files are shared under a lock.
//
// Told the packets the tosser opens next (Upcoming), a finished journal goes
// straight to the name of the next one's journal, so that opening that
// journal needs no rename on the tosser's thread. Never over a journal that
// is there already (a killed run's, or another toss's, which then keeps its
// packet); and once named, the packet is this run's: another toss finds its
// journal held and leaves it.
class TTossJournalSpare {
 public:
  TTossJournalSpare() = default;
  ~TTossJournalSpare() { Drop(); }
  TTossJournalSpare(const TTossJournalSpare&) = delete;
  TTossJournalSpare& operator=(const TTossJournalSpare&) = delete;
  // Removes and lets go of the kept files, if any.
  void Drop();
  // The packets the tosser opens next, in its order (replacing the ones told
  // before; the journals named for those are removed).
  void Upcoming(const std::vector<std::string>& packets);
  // At most this many are kept (each is an open file).
  static constexpr size_t kMax = 128;

 private:
  friend class TTossJournal;
  struct Kept {
    int fd = -1;
    std::string path;
    uint64_t size = 0;  // of the file: the journals it holds, all finished (the last not yet ended by an entry)
  };
  std::mutex mu_;
  std::condition_variable namedCv_;
  std::vector<Kept> kept_;
  // Journals named for upcoming packets, in the tosser's order; the packets
  // not reached yet whose journals are not named.
  std::deque<Kept> named_;
  std::deque<std::string> upcoming_;
  std::unordered_set<std::string> upcomingSet_;
  std::string naming_;  // the journal being named now
  bool namingWanted_ = false;
  // The last kept file, taken out of the list; false when none is kept.
  bool Take(Kept& k);
  // Kept again; false (and nothing kept) when the list is full.
  bool Give(Kept&& k);
  bool Full();
  // The journal named for PACKET, whose journal is JOURNAL, when there is one
  // (waiting while it is being named). The ones named for packets before it
  // are removed, the ones before it are passed over.
  bool TakeNamed(const std::string& packet, const std::string& journal, Kept& k);
  // The journal, in DIR, of the next upcoming packet, which the caller names
  // and then hands over (Named); false when none waits or enough are kept.
  bool NextToName(const std::string& dir, std::string& journal);
  // K named as NextToName told (fd -1: it could not be).
  void Named(Kept&& k);
  // Under mu_: every named journal moved to OUT (to be removed), and the one
  // being named not wanted any more.
  void UnnameLocked(std::vector<Kept>& out);
  static void Discard(const Kept& k);
};

class TTossJournal {
 public:
  TTossJournal() = default;
  ~TTossJournal();
  TTossJournal(const TTossJournal&) = delete;
  TTossJournal& operator=(const TTossJournal&) = delete;

  // The journal file of PACKET, and its name in the journal directory.
  static std::string PathFor(const std::string& sysDir, const std::string& packet);
  static std::string NameOf(const std::string& packet);

  // Reads an earlier journal of the same packet (Resuming, ResumeOffset,
  // InFlightEnd, Keys, Outputs, Finished) or starts a new one, and holds it
  // until Remove or the end of the object. False with the reason when the
  // journal can be neither read nor made, or another toss holds it.
  // IDENTITY, when given, is the packet's as IdentityFrom made it from the
  // caller's open file (no look at the name).
  bool Open(const std::string& sysDir, const std::string& packet, std::string& error,
            const std::string* identity = nullptr);
  bool Append(uint64_t offset, uint32_t key, uint32_t flags);
  // The entry of a handled message that ends at Offset, with the dupe key it
  // added (Flags then holds kJrnKey) and its check.
  bool AppendDone(uint64_t offset, const TDupeKey& key, uint32_t flags);
  // The same entry (with its check entry before it) put behind Out.
  static void PushDone(std::vector<TJournalEntry>& out, uint64_t offset, const TDupeKey& key, uint32_t flags);
  // Several entries, then output notes written again, in one write: a kill
  // leaves all of them or none.
  bool AppendAll(const std::vector<TJournalEntry>& entries, const std::vector<TOutputNote>& notes = {});
  // Notes that Path is about to take (part of) the current message; WROTE
  // receives the note as written.
  bool AppendOutput(const std::string& path, bool packet, std::string& error, TOutputNote* wrote = nullptr);
  // The same for a file the caller holds open and knows the state of (its
  // inode, size and last two bytes): no look-up by name.
  bool AppendOutputHeld(const std::string& path, uint64_t inode, uint64_t size, const uint8_t tail[2],
                        std::string& error, TOutputNote* wrote = nullptr);
  // Closes and deletes the journal (with a Spare that holds none, empties it
  // and hands it there instead).
  void Remove();
  // Where a finished journal's file is kept for the next packet, and taken
  // from by Open; none when null.
  TTossJournalSpare* Spare = nullptr;
  // The outputs noted behind the last finished message, as they stand in the
  // journal now (what a rerun would take back).
  std::vector<TOutputNote> PendingOutputs();
  // Notes that those outputs were taken back.
  bool MarkRestored();

  std::string Path;
  uint64_t ResumeOffset = 0;
  uint64_t InFlightEnd = 0;  // messages up to here may be in the host
  bool Resuming = false;
  bool Finished = false;
  int32_t FinishedResult = 0;
  // The keys of the messages handled, the newest list's worth of them (what
  // a dupe base can hold).
  std::deque<TDupeKey> Keys;
  // Files the message a killed run was handling had started on.
  std::vector<TOutputNote> Outputs;

  // The packet's identity as a journal's header holds it: path, size and
  // modification time; empty when the packet is not there.
  static std::string IdentityOf(const std::string& packet);
  static std::string IdentityFrom(const std::string& packet, int64_t size, int64_t mtimeSec, int64_t mtimeNsec);

 private:
  static std::string NoteRecord(const std::string& path, uint64_t size, TJournalOutput o);
  bool WriteOutputNote(const std::string& path, uint64_t size, const TJournalOutput& o, std::string& error,
                       TOutputNote* wrote);
  bool TakeSpare(const std::string& packet, const std::string& header);
  int fd_ = -1;
  // The file's size as written here: a finished journal is ended while the
  // file is small, emptied once it is large.
  uint64_t size_ = 0;
};

// For the readers of the files a toss writes beside the host (the export of
// the pre-toss and pass-through packets): true when a toss journal of SysDir,
// of a killed toss or of one running now, notes File as taking a message that
// toss has not settled yet (Journal then names the journal). Such a file holds
// messages the toss's next run takes back and writes again: a reader takes it
// only once the toss has run. A journal whose packet has gone or changed
// counts for nothing: no toss will run it again.
bool TossOutputPending(const std::string& sysDir, const std::string& file, std::string* journal = nullptr);
