// quemgr: what the queue manager window shows of the four outbound queues and the
// commands it runs on them, without Qt so that tests and KZTOOLS drive them alone.
//
// A page is filled by reading its queue file under the queue lock; every row keeps
// the byte position of its entry and the entry's identity. A command locks the file
// again, reads the entry at that position and writes only when the identity still
// matches: the mailer and the processors pack these files at any time, and a pack
// moves entries.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/querecs.h"
#include "dataproc/queedit.h"

enum TQueKind : int { kQuePoll = 0, kQueNet = 1, kQueEcho = 2, kQueTic = 3 };

// "Poll Queue", "Netmail Queue", "Echo Bundle Queue", "Tic Queue".
const char* QueTitle(int kind);
const char* QueFileNameOf(int kind);
size_t QueRecSize(int kind);

// Row object of a grid row: where its entry lies and what it was.
struct TGridObjectRec {
  int32_t Row = 0;
  int32_t Pos = 0;  // byte position of the entry in its file
  int32_t Status = 0;
  int32_t Flags = 0;
  std::string Identity;  // the bytes that tell this entry from any other
};

// A grid column: its header, its least width, and the values it shows at their
// widest (the window makes the column wide enough for these in its font).
struct TQueColumn {
  const char* Header;
  int Width;
  std::vector<const char*> Typical;
};
const std::vector<TQueColumn>& QueColumns(int kind);

// Row texts of one entry, column by column.
std::string PollFlagText(int32_t flags);
bool PollUnreliable(const TPollQueRec& rec);
std::vector<std::string> PollRowTexts(const TPollQueRec& rec);
std::vector<std::string> NetRowTexts(const TNetQueRec& rec);
std::vector<std::string> EchoRowTexts(const TMailQueRec& rec);
std::vector<std::string> TicRowTexts(const TFatQueRec& rec);
// "dd mmm YY  HH:MMampm", or "" when the stamp's date half is zero.
std::string QueStampText(uint32_t stamp);
// The message of a netmail entry was killed (the byte at 196).
inline bool NetMsgKilled(const TNetQueRec& rec) { return rec.Reserved196 != 0; }
inline void SetNetMsgKilled(TNetQueRec& rec) { rec.Reserved196 = 1; }

// The identifying bytes of an entry (RAW holds QueRecSize(kind) bytes).
std::string QueIdentity(int kind, const void* raw);

struct TQueRow {
  TGridObjectRec Obj;
  std::vector<std::string> Cells;
  bool Pending = false;  // live and not sent: drawn red
};

struct TQuePage {
  std::vector<TQueRow> Rows;
  std::string Message;  // for the operator; empty when there is nothing to say
  int GridRows = 1;     // data rows of the grid, at least one
};

// Fills a page from SysDir's queue file; NodeSpec filters the echo page
// ("ALL", "*", "WORLD" and "" match everything): a spec that is no address
// mask fills nothing and Message says why.
TQuePage FillQuePage(int kind, const std::string& sysDir, const std::string& nodeSpec = "ALL");
// Row texts of a raw entry of KIND.
std::vector<std::string> QueRowTexts(int kind, const void* raw);
bool QueRowPending(int kind, const void* raw);

enum class TQueCmd {
  None,     // nothing written (no row, unreadable entry, editor cancelled)
  Written,  // the entry was written; Obj holds its new status and flags
  Changed,  // another program changed the file: nothing written, refill the page
  Failed,   // the file could not be opened or written; Message says why
};

struct TQueCmdResult {
  TQueCmd Result = TQueCmd::None;
  std::string Message;
  std::vector<std::string> Cells;  // the row's new texts after Written
  bool Pending = false;
  // For the program's log: what the host did not do that the command asked of it
  // (Message tells the operator the same).
  std::string LogLine;
};

// Deleted <-> live (poll, echo and TIC pages).
TQueCmdResult ToggleQueEntry(int kind, const std::string& sysDir, TGridObjectRec& obj);
// Status 0, flags 1, 2, 4, 8 and 16 cleared, the round counters reset (poll page).
TQueCmdResult ResetPollEntry(const std::string& sysDir, TGridObjectRec& obj);

// How the netmail delete reaches the operator and the host.
struct TNetDeleteHooks {
  std::function<bool()> AskKill;  // "Permanently Kill Message?": true on Yes
  // Deletes host message Number of Conference (unset: no host to ask).
  std::function<THostAnswer(int32_t conference, int32_t number)> KillHostMessage;
  std::string NetmailPath;         // where stored messages are
  int32_t NetmailConference = -1;  // of the configuration
};
// A host that refuses the kill (or cannot be asked) leaves the entry as it was; a
// message no longer in the host leaves the entry deleted with the killed flag clear.
// Either way Message and LogLine say what the host answered.
TQueCmdResult DeleteNetmailEntry(const std::string& sysDir, TGridObjectRec& obj, const TNetDeleteHooks& hooks);

// Reads the entry, closes the file, runs EDIT on a copy (true = OK) and writes the
// copy back under the lock when the entry is still the same.
TQueCmdResult EditQueEntry(int kind, const std::string& sysDir, TGridObjectRec& obj,
                           const std::function<bool(void* rec)>& edit);

// A new poll (flags 96, stamped now) edited by EDIT and appended with a unique
// entry id; ROW receives its row on Written.
TQueCmdResult AddPollEntry(const std::string& sysDir, const std::function<bool(TPollQueRec& rec)>& edit,
                           TQueRow& row);

// Packs the queue of KIND (poll, echo or TIC); empty on success, else the text of
// QuePackErrorText.
std::string PackQueue(int kind, const std::string& echoOutPath);
