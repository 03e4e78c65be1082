// freqlib: the file request processor. A remote's request (a WaZOO .REQ file,
// a Bark request) names files; each name is answered from three sources in
// turn: magic names (KZMAGIC.DAT), request directories and host file areas
// (KZFREQ.DAT). Every entry may ask for a secured session, a same-product
// mailer, a group address and a password. What a node requests is counted per
// session and per day in KZFRSC.DAT; a request above a limit sends nothing. A
// file that several lines name (a mask and a magic name, say) is sent once and
// counted once, and never beside the same file already on the session's list.
// The response text comes from the template FREQRESP.TPL of the system directory.
//
// A request line: "NAME[ !PASSWORD][ +TIME]" (the update time is dropped).
// Names are bare file names or masks, one name each (a blank stays part of
// it): anything holding a path separator, ":", "..", a control character or a
// leading "-" or "." is refused. A name is searched only under the directory
// of an entry (never the current directory), and masks match as the DOS search
// does: "G*.ZIP" finds GOOD.ZIP, "????.ZIP" names of up to four characters,
// "*.*" every name; longer names by the same rule on their own parts. Hidden
// files are never served. Passwords compare whole and without regard to case,
// and never reach a log line or a response.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ftnaddr.h"
#include "common/llistlib.h"
#include "mailer/sessline.h"

inline constexpr const char* kFreqStatFile = "KZFRSC.DAT";
inline constexpr const char* kFreqTemplateFile = "FREQRESP.TPL";

#pragma pack(push, 1)
// KZFRSC.DAT, 88 bytes a node, written only by the processor under the file lock.
struct TFreqStatRec {
  int32_t Status;          // 0: -1 ends the search
  TFtnAddr Node;           // 4
  int16_t Day;             // 12: TDayNum of the last counted request
  int32_t TotalFiles;      // 14
  int32_t TotalBytes;      // 18
  int32_t DayFiles;        // 22
  int32_t DayBytes;        // 26
  int32_t LastBytes;       // 30
  int32_t LastFiles;       // 34
  uint8_t Reserved[50];    // 38
};
#pragma pack(pop)
static_assert(sizeof(TFreqStatRec) == 88);
static_assert(offsetof(TFreqStatRec, Node) == 4);
static_assert(offsetof(TFreqStatRec, Day) == 12);
static_assert(offsetof(TFreqStatRec, TotalFiles) == 14);
static_assert(offsetof(TFreqStatRec, TotalBytes) == 18);
static_assert(offsetof(TFreqStatRec, DayFiles) == 22);
static_assert(offsetof(TFreqStatRec, DayBytes) == 26);
static_assert(offsetof(TFreqStatRec, LastBytes) == 30);
static_assert(offsetof(TFreqStatRec, LastFiles) == 34);
static_assert(offsetof(TFreqStatRec, Reserved) == 38);

// The response text being built; Enabled is false when there is no template
// (the lines are then dropped).
struct TFreqResponse {
  bool Enabled = true;
  std::string Text;
  void Write(const std::string& s) {
    if (Enabled) Text += s;
  }
  void WriteLn(const std::string& s) { Write(s + "\r\n"); }
};

// The result texts of the response.
inline constexpr const char* kFreqNotFound = "File Requested Not Found";
inline constexpr const char* kFreqNoWildcards = "No Wild Card Searches Allowed";
inline constexpr const char* kFreqPasswordMismatch = "Password Mismatch/";
inline constexpr const char* kFreqOffline = "Stored Off-line/";
inline constexpr const char* kFreqTooLarge = "Too Large to Request/";

// The file request settings of the configuration record.
bool FreqWildcardsAllowed(const TKZConfig& cfg);   // 3448
bool FreqSearchMultiple(const TKZConfig& cfg);     // 3447
bool FreqSendReports(const TKZConfig& cfg);        // 3446

// A request line taken apart: the name (upper case), the password (upper
// case, at most 30 characters) and the line as it may be shown (password masked).
struct TFreqRequest {
  std::string Name;
  std::string Password;
  std::string Shown;
};
TFreqRequest SplitRequestLine(const std::string& line);
// True when Name may be searched (see the header comment).
bool RequestNameSafe(const std::string& name);
// A file name against a request mask by the DOS rule (see the header comment);
// case is ignored.
bool RequestMaskMatch(std::string_view mask, std::string_view name);
// True when Spec names a full directory path (a search spec without one is
// refused, so that no search runs in the current directory).
bool RequestSearchDir(const std::string& spec);

// Answers the request file ReqFile: the files found go on List (created when
// nullptr) without tag; RespFile gets the response file's path when a template
// exists. True when at least one file was found. The request file is deleted.
bool ProcessFileRequest(TSessionLine& line, const std::string& reqFile, TStrList*& list, std::string& respFile);

// The magic-name and request-directory searches for one request line: found
// files go on Found (full paths, "#" for a copy made for this session), Bytes
// and Count grow by what was found. True when anything was found. CopyDir is
// where host files marked copy-first are copied (the line's OUT directory).
bool FindMagicName(bool verbose, bool secured, bool searchMultiple, int32_t& bytes, int32_t& count,
                   const std::string& request, TStrList*& found, TFreqResponse& resp, const std::string& remoteAddrText,
                   TSessionLine& line, bool sameProduct);
bool FindRequestFile(bool verbose, bool secured, bool searchMultiple, int32_t& bytes, int32_t& count,
                     const std::string& copyDir, const std::string& request, TStrList*& found, TFreqResponse& resp,
                     const std::string& remoteAddrText, TSessionLine& line, bool sameProduct);

// Adds the files matching Pattern (only the newest with NewestOnly) to Found and
// the response; true when anything matched. Pattern is one directory and one
// mask; a name must also match EntryMask when given. Nothing is searched
// without a full directory path.
bool AddMatchingFiles(TFreqResponse& resp, TStrList*& found, const std::string& pattern, int32_t& bytes, int32_t& count,
                      bool newestOnly, const std::string& entryMask = "");

// The search mask of a request directory entry's DirMask for the requested mask
// Request (8.3 masks); "" when the request does not fit the entry.
void CombineRequestMask(const std::string& dirMask, const std::string& request, std::string& result);

// Checks a request of Count files and Bytes bytes of the line's remote against
// the session and daily limits and records it when within them: 0 within, 1
// files per session, 2 bytes per session, 3 files per day, 4 bytes per day.
int32_t CheckRequestLimits(TSessionLine& line, int32_t count, int32_t bytes);

// The processor as the Bark receiver's lookup: one request line, limits
// checked. Copies of host files it hands out are removed at the next request
// and when the lookup ends (the session's Bark part is over).
class TFreqRequestLookup : public IRequestLookup {
 public:
  explicit TFreqRequestLookup(TSessionLine& line) : line_(line) {}
  ~TFreqRequestLookup() override;
  TFreqRequestLookup(const TFreqRequestLookup&) = delete;
  TFreqRequestLookup& operator=(const TFreqRequestLookup&) = delete;
  bool FindRequest(const std::string& requestLine, std::vector<std::string>& files,
                   std::vector<std::string>& response) override;

 private:
  void RemoveSentCopies();
  TSessionLine& line_;
  std::vector<std::string> copies_;
};
