// baddata: the lists of the bad-mail manager (packets and TIC files the tosser and
// the TIC processor set aside), the rewrite of the five logs, and the kill, move
// and reprocess of a row, without Qt.
//
// The logs are shared with running tossers, which append under the file lock: the
// rewrite takes the same lock, writes the kept lines and whatever was appended
// since the page was filled to a work file, and renames that over the log.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TBadDirs {
  std::string BadMail, BadTic, Unsecure, PreToss, PassThru;  // each ends in "/"
  std::string EchoIn, TicIn;
};

// The five logs in their fill order, and where each lives.
enum TBadLog : int { kLogQoError = 0, kLogUnsecure, kLogOrphan, kLogPassThru, kLogPreToss, kBadLogCount };
const char* BadLogName(int log);
std::string BadLogDir(const TBadDirs& dirs, int log);

struct BadMailItem {
  std::string FileName;
  uint32_t ProcessDate = 0;  // packed DOS date-time of the file, 0 when gone
  std::string OrigAddr, DestAddr;
  std::string Description;
  int32_t HostCode = 0;
  int Log = -1;         // the log the row came from, -1 for a row found by extension
  std::string LogLine;  // that log's line, written back as it was
};

struct BadTicItem {
  std::string TicName, AttachedFile;
  uint32_t ProcessDate = 0;
  std::string OrigAddr, Comment;
};

// What the MAIL page read from each log: the byte length, so that lines a tosser
// appends later are kept by the rewrite.
struct TBadLogMarks {
  std::array<uint64_t, kBadLogCount> Size{};
};

// The directory of a row's file, chosen by its description.
std::string BadMailDirOf(const TBadDirs& dirs, const std::string& description);
std::vector<BadMailItem> FillBadMail(const TBadDirs& dirs, TBadLogMarks& marks);
std::vector<BadTicItem> FillBadTics(const TBadDirs& dirs);
// "FileName", "Process Date" (mm/dd/yy hh:mm), "Orig Address", "Dest Address", "Description".
std::vector<std::string> BadMailRowTexts(const BadMailItem& item);
std::vector<std::string> BadTicRowTexts(const BadTicItem& item);

// Writes the logs again from the rows left (a log with no line is deleted). False
// with Error when a log could not be written; that log is then unchanged.
bool RewriteBadLogs(const TBadDirs& dirs, const std::vector<BadMailItem>& rows, const TBadLogMarks& marks,
                    std::string& error);

// Deletes a row's file (a regular file only, in its own directory). False with
// Error when it is not a bare file name or could not be deleted.
bool KillBadFile(const std::string& dir, const std::string& name, std::string& error);

struct TReprocessHooks {
  std::function<bool(const std::string& tag)> EchoExists;  // in the mail echo database
  // The node book entry of ADDR: false when there is none.
  std::function<bool(const std::string& addr, std::string& password)> NodeBook;
};

// Reprocess of one row: true when its file was moved (the row goes); Message is
// what the operator sees (empty when nothing is said).
bool ReprocessBadMail(const TBadDirs& dirs, const BadMailItem& item, const TReprocessHooks& hooks,
                      std::string& message);
bool ReprocessBadTic(const TBadDirs& dirs, const BadTicItem& item, std::string& message);

// The details of a MAIL row's packet: Caption and the listing. False when there is
// nothing to show (no bare file name, or the packet could not be read again from
// its first message). The packet password is never shown, only whether there is one.
bool BadMailDetails(const TBadDirs& dirs, const BadMailItem& item, std::string& caption,
                    std::vector<std::string>& lines);
