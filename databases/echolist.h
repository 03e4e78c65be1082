// echolist: the one reader of the two echo lists that uplinks and other
// tossers write, for every program that imports them (the echo managers'
// import window, kzutils IMPORT):
//   AREAS.BBS (mail echoes), a line per echo:
//     P|CONFERENCE  TAG  [NODE ...]
//   FILEFWD.CFG / TIC.CFG (file echoes), an "AREA" line per echo followed by
//   its node lines, up to an empty line or the next "AREA" line:
//     AREA  DIRECTORY  TAG  P|AREA  [ignored words]
//     NODE  [PASSWORD]  [ignored words]
// Lines go in, what each one means comes out: an echo, a node of the file
// echo before it, or a refusal with the line's number and the reason. What a
// program does with an entry (its databases, its network, its log texts) is
// its own.
//
// Every entry is checked whole before it comes out, so a program never
// stores part of a line: the tag (EchoTagProblem, upper-cased), the
// conference (ParseEchoNumber), a passthru directory (EchoPathProblem within
// the record's 50 characters), every node word (ParseAddrWords; shortened
// forms are completed from the address before them, across lines) and the
// length of a node's password. Words are separated by blanks and tabs; lines
// end with LF, CR LF or CRs; a line of blanks and tabs counts as empty; a
// comment starts with ";". A refused line's node words complete nothing that
// follows.
//
// The node words are read with the thread's default zone and net set to the
// reader's own for the call only, so a reader leaves the thread's defaults as
// they were.
#pragma once
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "common/ftnaddr.h"
#include "databases/echorecs.h"

namespace echolist {

enum class TListFormat { AreasBbs, FileFwd };

// Where the programs that read these lists read them differently.
struct TListOptions {
  // The first line is the list's title and never an entry (every AREAS.BBS;
  // kzutils reads a FILEFWD.CFG so too, the echo managers do not).
  bool TitleLine = true;
  // FILEFWD.CFG node lines (and those of a refused area) are trimmed before
  // the tests that end an area or pass a comment over: a line of blanks and
  // tabs ends the area and a ";" after blanks starts a comment. Untrimmed
  // (the echo managers), only a line of length 0 ends the area, a line of
  // blanks is passed over and only a ";" in the first column is a comment.
  bool TrimNodeLines = true;
  // The field a FILEFWD.CFG node's password goes to, as a refusal names it,
  // and the characters it holds; a longer password refuses its line.
  std::string PasswordField = "password";
  size_t PasswordMax = 8;
  // The zone and net that a node word without them takes before any address
  // of the list gave them.
  uint16_t StartZone = 0;
  uint16_t StartNet = 0;
};

enum class TItemKind { Echo, Node, Refused };

struct TListItem {
  TItemKind Kind = TItemKind::Refused;
  int64_t Line = 0;  // 1 for the file's first line
  // Echo, Node: the echo's tag, upper-cased (a Node's is its area's).
  std::string Tag;
  // Echo: "P" (no conference, 65535) or the conference / host file area.
  bool PassThru = false;
  uint16_t Conference = kNoConference;
  // Echo of a FILEFWD.CFG: the area's directory as written (checked when
  // PassThru: it becomes the passthru path).
  std::string Dir;
  // Echo of an AREAS.BBS: the line's nodes in their order. Node: its address.
  std::vector<TFtnAddr> Nodes;
  // Node: the line's second word as written ("" when none).
  std::string Password;
  // Refused: what is wrong, naming the word.
  std::string Why;
};

// "! Line 7 refused: " + the reason: what every import says of a refused line.
std::string RefusalText(const TListItem& item);

class TEchoListReader {
 public:
  TEchoListReader(std::istream& in, TListFormat format, TListOptions options = {});

  // The next entry or refusal; false at the end of the list.
  bool Next(TListItem& item);

  // A FILEFWD.CFG area that came out as an Echo could not be stored: its
  // node lines come out refused as the lines of a refused area.
  void AreaNotStored();

  // Bytes of the list read so far (a progress bar's position).
  int64_t Offset() const { return offset_; }

 private:
  enum class TArea { None, Open, Refused };

  bool ReadLine(std::string& line);
  // The meaning of one line: true with item set, false when it is passed over.
  bool AreasBbsLine(std::string_view line, TListItem& item);
  bool FileFwdLine(std::string_view line, TListItem& item);
  bool AreaLine(std::string_view line, const std::vector<std::string>& words, TListItem& item);
  bool NodeLine(const std::vector<std::string>& words, TListItem& item);
  bool Refuse(TListItem& item, std::string why);
  // ParseAddrWords over words[from..] with the reader's defaults.
  bool ReadNodes(const std::vector<std::string>& words, size_t from, std::vector<TFtnAddr>& out, std::string& why);

  std::istream& in_;
  TListFormat format_;
  TListOptions options_;
  int64_t lineNo_ = 0;
  int64_t offset_ = 0;
  std::string raw_;
  // The address defaults carried from one node word to the next.
  TFtnAddr prev_{};
  uint16_t zone_, net_;
  // FILEFWD.CFG: the area taking node lines, its tag and its line.
  TArea area_ = TArea::None;
  std::string areaTag_;
  int64_t areaLine_ = 0;
};

}  // namespace echolist
