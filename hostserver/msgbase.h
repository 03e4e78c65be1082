// The host stand-in's message base: conferences and conference groups, file
// areas and file groups, messages with their texts, and each user's last-read
// pointer and conference flags. Its own connection to the host database (WAL,
// so it works beside the server's other connection); every statement is
// parameterised and prepared once.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hostclient/qorecords.h"

#include "hostserver/msgrights.h"
#include "hostserver/msgtexts.h"
#include "hostserver/redolog.h"
#include "hostserver/sqlstmt.h"

namespace qohost {

// Host statuses the message base answers.
constexpr uint32_t kStRecordNotFound = 0x20000014;
constexpr uint32_t kStAccessDenied = 0x20000015;
constexpr uint32_t kStInvalidConference = 0x20000019;
constexpr uint32_t kStInvalidConferenceGroup = 0x2000001A;
constexpr uint32_t kStInvalidFileArea = 0x2000001B;
constexpr uint32_t kStInvalidFileGroup = 0x2000001C;
constexpr uint32_t kStDuplicateRecord = 0x2000001D;

// The Sent bit of a message's FidoFlags.
constexpr int32_t kFidoFlagSent = 2048;

struct ConferenceRow {
  int32_t number = 0;
  std::string name;
  int32_t mailType = 0;      // 0 per message, 1 public, 2 private, 3 FTN netmail
  bool attachments = false;  // file attachments allowed
  int32_t group = 0;
  int32_t object = 0;        // its security object
};

struct FileAreaRow {
  int32_t number = 0;
  std::string name;
  std::string dir;  // below the file root
  int32_t group = 0;
  int32_t object = 0;  // its security object: flag 4 of it is the right to upload
};

class MsgBase {
 public:
  MsgBase() = default;
  ~MsgBase();
  MsgBase(const MsgBase&) = delete;
  MsgBase& operator=(const MsgBase&) = delete;

  // Opens (creating) the database file and this base's tables, and the redo
  // log beside it (dbPath + "-redo"), whose messages the database lacks are
  // stored again first. False with a message.
  bool Open(const std::string& dbPath, std::string& error);
  // Commits the messages posted and not yet committed. False when that failed (logged).
  bool Commit();
  // Commits and holds the next posts back for a few milliseconds, so that
  // another connection gets its turn to write.
  void YieldWriter();
  // The mark of this database on its redo log's records (never 0 once open).
  uint64_t RedoOwner() const { return owner_; }

  // ---- configuration (the seed) ----
  bool AddConferenceGroup(int32_t number, const std::string& name, std::string& error);
  bool AddConference(const ConferenceRow& c, std::string& error);
  bool AddFileGroup(int32_t number, const std::string& name, std::string& error);
  bool AddFileArea(const FileAreaRow& a, std::string& error);

  // ---- conferences, groups, file areas ----
  int32_t ConferenceCount();
  std::optional<ConferenceRow> Conference(int32_t number);
  uint32_t ConfDesc(int32_t number, TConfDesc& out);
  int32_t ConferenceGroupCount();
  uint32_t ConferenceGroup(int32_t number, TGroupDesc& out);
  int32_t FileAreaCount();
  std::optional<FileAreaRow> FileArea(int32_t number);
  uint32_t FileAreaDesc(int32_t number, TFileArea& out);
  int32_t FileGroupCount();
  uint32_t FileGroup(int32_t number, TGroupDesc& out);
  // Members of a group in number order (conferences or file areas).
  std::vector<int32_t> ConferencesInGroup(int32_t group);
  std::vector<int32_t> FileAreasInGroup(int32_t group);

  // ---- messages ----
  // Adds a message: the server sets key, id, number and the size at 336 (the
  // text's length); a message whose conference, From, To, subject and
  // creation time equal a stored one's is a duplicate. Time 0 is first set to
  // the server's clock, one 100-ns tick past the last such stamp at least.
  uint32_t Add(TMsgHeader& h, const std::string& text);
  // Tests of a refused store: every add into Conference answers 0x20000015
  // (nullopt: none). Set before the server serves.
  void RefuseAddsTo(std::optional<int32_t> conference) { refuseAddConf_ = conference; }
  // Adds several messages in order, in one commit; each is stored or refused
  // on its own as Add would (statuses[i] for headers[i], which a stored
  // message's server fields fill).
  void AddMany(std::span<TMsgHeader> headers, std::span<const std::string_view> texts,
               std::vector<uint32_t>& statuses);
  // The reads, walks and changes of one message answer 0x20000015 for a
  // message the caller may not see; walks pass over such messages. A change
  // or delete the caller may not make (CallerRights::MayDo) answers
  // 0x20000015 too; every refused change or delete is logged here.
  uint32_t ById(int32_t conf, int32_t id, const CallerRights& who, TMsgHeader& out);        // exact
  uint32_t SearchById(int32_t conf, int32_t id, const CallerRights& who, TMsgHeader& out);  // that id or the next above
  uint32_t Next(int32_t conf, int32_t key, const CallerRights& who, TMsgHeader& out);
  uint32_t Prev(int32_t conf, int32_t key, const CallerRights& who, TMsgHeader& out);
  // The message's attachment file is the remote files' to remove.
  uint32_t Delete(int32_t conf, int32_t key, const CallerRights& who, TMsgHeader& out);
  uint32_t MarkRead(int32_t conf, int32_t key, const CallerRights& who, TMsgHeader& out);
  uint32_t IncrementReplies(int32_t conf, int32_t key, const CallerRights& who, TMsgHeader& out);
  uint32_t SetPrivate(int32_t conf, int32_t key, int32_t value, const CallerRights& who, TMsgHeader& out);
  uint32_t SetExported(int32_t conf, int32_t key, int32_t value, const CallerRights& who, TMsgHeader& out);
  uint32_t SetMessageFlags(int32_t conf, int32_t key, int32_t value, const CallerRights& who, TMsgHeader& out);
  uint32_t UpdateFidoInfo(int32_t conf, int32_t key, const THostFtnAddr& orig, const THostFtnAddr& dest,
                          int32_t flags, const CallerRights& who, TMsgHeader& out);
  // Sets the Sent bit of the FTN flags (nothing is written when it is set).
  uint32_t MarkSent(int32_t conf, int32_t key, const CallerRights& who, TMsgHeader& out);
  // Search: the first message at or above id `from` in the conference (-1:
  // every conference) whose From, To, subject or text holds `text` without
  // regard to case.
  uint32_t Search(int32_t conf, int32_t from, const std::string& text, const CallerRights& who, TMsgHeader& out);
  // The text: 2 when there is no such message, 5 when the caller may not see it.
  uint32_t Text(int32_t conf, int32_t id, const CallerRights& who, std::string& out);
  // Whether the base holds message ID of CONF, whoever may see it; nullopt
  // when the database could not tell (logged).
  std::optional<bool> Holds(int32_t conf, int32_t id);
  uint32_t HighId(int32_t conf, int32_t& id);
  uint32_t HighNumber(int32_t conf, int32_t& number);
  uint32_t LowNumber(int32_t conf, int32_t& number);
  uint32_t IdFromNumber(int32_t conf, int32_t number, int32_t& id);
  uint32_t NumberFromId(int32_t conf, int32_t id, int32_t& number);
  int32_t TotalMessages();
  uint32_t TotalInConference(int32_t conf, int32_t& count);
  uint32_t TotalInGroup(int32_t group, int32_t& count);

  // ---- pointers and flags per user ----
  uint32_t LastRead(int32_t user, int32_t conf, int32_t& pointer);
  uint32_t FirstUnread(int32_t user, int32_t conf, int32_t& id);  // 0 when nothing is unread
  uint32_t ConfFlags(int32_t user, int32_t conf, int32_t& flags);
  uint32_t SetLastRead(int32_t user, int32_t conf, int32_t pointer);
  uint32_t SetConfFlags(int32_t user, int32_t conf, int32_t flags);
  // The first conference after `after` (-1: from the start) with unread mail; -1 when none.
  int32_t NextUnreadConference(int32_t user, int32_t after);

 private:
  using Stmt = SqlStmt;
  bool Exec(const char* sql, std::string& error);
  bool ConfExists(int32_t conf);
  uint32_t Load(sqlite3_stmt* s, TMsgHeader& out);  // fills from a row of (header, id, conf)
  // The one change of a header: the message the caller sees, if it may do ACT
  // to it, edited; written only when the edit changed it.
  uint32_t Change(int32_t conf, int32_t key, MsgAct act, const CallerRights& who, TMsgHeader& out,
                  const std::function<void(TMsgHeader&)>& edit);
  // Why a message of this caller's query was not found (under mu_).
  uint32_t Missing(int32_t conf, int32_t id);

  // Adds that arrive together are stored together: each waits in the queue;
  // one of them (the leader) takes everything queued and stores it in the
  // open transaction with one write of their records to the redo log, then
  // answers them all. The transaction commits when it holds enough messages,
  // after a few milliseconds, or before any other change; nobody is answered
  // before the redo log or a commit holds the message. Without a usable redo
  // log each batch commits before its answers.
  struct PendingAdd {
    TMsgHeader* h;
    std::string_view text;
    TMsgHeader stored{};
    int64_t textAt = -1;  // in the texts file, once stored
    uint32_t status = 0;
    bool done = false;
  };
  void CommitBatch(std::vector<PendingAdd*>& batch);
  // A conference's numbering within a batch: the number the database holds
  // and the last one given since.
  struct BatchNumbers {
    int32_t conf;
    int64_t stored, given;
  };
  // In the batch's transaction, under mu_. A refused message changes nothing
  // (one statement stores it), so it needs no savepoint of its own.
  uint32_t AddOne(PendingAdd& a, std::vector<BatchNumbers>& numbers);
  // Under mu_: commits the open transaction with the redo log's last sequence
  // number and empties the log. False when the commit failed: the messages
  // are then stored again from the log (Replay).
  bool CommitLocked();
  // Under mu_: stores the log's records above the last applied one, commits
  // and empties the log. False with a message.
  bool Replay(std::string& error);
  // At the start: gives the blocks of deleted texts back when there are many.
  void ReclaimTexts();
  void FlushLoop();
  void StopFlusher();

  // Checkpoints run on a thread of their own with its own connection: the
  // WAL's pages reach the database file there, not in a poster's request.
  static int OnWalCommit(void* self, sqlite3*, const char*, int pages);
  // The texts file is flushed before a checkpoint copies rows that name its
  // texts; `pin` (null: none) holds a read of the database from before the
  // flush, so that the checkpoint stops at the rows committed by then.
  bool CheckpointAfterTextsSync(sqlite3* db, sqlite3* pin, int mode);
  // SQL message_text(text, text_at, text_len): the text wherever it is kept.
  static void TextFn(sqlite3_context* ctx, int argc, sqlite3_value** argv);
  void CheckpointLoop();
  void StopCheckpoints();

  sqlite3* db_ = nullptr;
  SqlStmtCache stmts_;
  std::mutex mu_;
  TFileTime lastStamp_ = 0;  // the last creation time given to a message posted with 0

  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::vector<PendingAdd*> queue_;
  bool leader_ = false;

  std::string path_;
  std::mutex ckptMu_;
  std::condition_variable ckptCv_;
  bool ckptWanted_ = false, ckptStop_ = false;
  std::atomic<int> walPages_{0};  // the WAL's size after the last commit
  int ckptAskedAt_ = 0;           // its size when a checkpoint was last asked for (under mu_)
  std::thread ckpt_;
  bool ckptThread_ = false;  // checkpoints run on their thread (under mu_); else in commits

  // The redo log and the transaction held open (all under mu_).
  MsgTexts texts_;  // staged and written under mu_; read and flushed anywhere
  RedoLog redo_;
  std::string redoBytes_;        // a batch's records, the buffer kept for the next
  bool redoUsable_ = false;      // opened and read back at the start
  bool replayWanted_ = false;    // a commit failed; the log's records must be stored again
  bool groupOpen_ = false;       // a transaction holding answered messages is open
  size_t groupMessages_ = 0;
  uint64_t appliedSeq_ = 0;      // the last record the database holds
  uint64_t owner_ = 0;           // this database's mark on its redo records
  std::optional<int32_t> refuseAddConf_;  // tests: adds into it are refused
  uint64_t nextSeq_ = 1;
  std::chrono::steady_clock::time_point groupSince_{};
  std::chrono::steady_clock::time_point yieldUntil_{};
  std::condition_variable flushCv_;  // with mu_
  bool flushStop_ = false;
  std::thread flusher_;
};

}  // namespace qohost
