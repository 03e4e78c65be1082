// The announcement half of ticlib: rules of KZTICANN.DAT, the TFA work files,
// templates with their macros, and the filefix notification report.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/dirlib.h"
#include "common/dosextra.h"
#include "databases/aliaslib.h"
#include "databases/elinkdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "engine/tic/ticlib.h"
#include "platform/errors.h"

namespace {

// Both the TFA work files and the message texts built from templates end their lines with this
// pair.
const char* const kCrLf = "\r\n";

// Appends Text to Path in one write (so that two writers never interleave a
// block); with Header the file is made first when it is not there.
uint32_t AppendBlock(const std::string& path, const std::string& header, const std::string& text) {
  // The error of a write that failed, or of one cut short (the disk is full).
  const auto writeError = [](ssize_t n) { return plat::WinErrorFromErrno(n < 0 ? errno : ENOSPC); };
  if (!header.empty()) {
    // O_EXCL makes the test for the file and its creation one step, so only the caller that really
    // made the file writes the header. EEXIST is the normal case of a file already begun and falls
    // through to the append below.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const ssize_t n = ::write(fd, header.data(), header.size());
      uint32_t rc = n == ssize_t(header.size()) ? 0 : writeError(n);
      // close can report a write error that write itself did not. An error already held in rc is
      // kept, as it is the first cause.
      if (::close(fd) != 0 && rc == 0) rc = plat::WinErrorFromErrno(errno);
      // A work file without its header would never get one.
      if (rc != 0) {
        ::unlink(path.c_str());
        return rc;
      }
    } else if (errno != EEXIST) {
      return plat::WinErrorFromErrno(errno);
    }
  }
  // O_CREAT matters when the header is empty: the block above is then skipped and this open makes
  // the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return plat::WinErrorFromErrno(errno);
  struct stat st {};
  // The size before the write is the point to cut back to if the write falls short. If fstat fails
  // there is no such point, and nothing is cut.
  const bool sized = ::fstat(fd, &st) == 0;
  const ssize_t n = ::write(fd, text.data(), text.size());
  uint32_t rc = n == ssize_t(text.size()) ? 0 : writeError(n);
  // A block cut short would run into the next one: what was written of it goes.
  if (rc != 0 && sized && n > 0) (void)::ftruncate(fd, st.st_size);
  if (::close(fd) != 0 && rc == 0) rc = plat::WinErrorFromErrno(errno);
  return rc;
}

// Creates Path (never an existing file) holding Text; 0 or the error.
uint32_t WriteNewFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The codes returned are 80 when the name is taken, 3 when the directory is missing and 5 for
  // any other failed open. A failed or short write gives 29, after the partial file has been
  // removed.
  if (fd < 0) return errno == EEXIST ? 80 : errno == ENOENT ? 3 : 5;
  const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  const bool closed = ::close(fd) == 0;
  if (ok && closed) return 0;
  ::unlink(path.c_str());
  return 29;
}

// Replaces the first occurrence of Macro in Line.
void ReplaceMacro(std::string& line, std::string_view macro, std::string_view value) {
  // A macro that stands twice on a line keeps its second copy, since each call replaces one
  // occurrence. Value goes in as it is, and later calls on the same line search through it too.
  const size_t at = line.find(macro);
  if (at != std::string::npos) line.replace(at, macro.size(), value);
}

// A macro with an optional "(argument)" right after it: the argument (empty
// when none) and the line with "(argument)" removed. False when the macro is absent.
bool MacroArgument(std::string& line, std::string_view macro, size_t& at, std::string& arg) {
  // With "%fdate(dd.mm) x" and the macro "%fdate", at is 0, arg becomes "dd.mm" and the line
  // becomes "%fdate x". The macro itself stays, for the caller to replace at that position. A "("
  // with no ")" after it is left in the line and arg is empty.
  at = line.find(macro);
  if (at == std::string::npos) return false;
  arg.clear();
  const size_t open = at + macro.size();
  if (open < line.size() && line[open] == '(') {
    const size_t close = line.find(')', open);
    if (close != std::string::npos) {
      arg = line.substr(open + 1, close - open - 1);
      line.erase(open, close - open + 1);
    }
  }
  return true;
}

// Callers pair this with a limit of nine characters before std::stoi: the largest value is then
// 999999999, which fits an int32_t, and stoi cannot throw. An empty string counts as not a number.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only the sign of the result matters; 0 means equal apart from case.
int CompareNoCase(const std::string& a, const std::string& b) {
  const std::string ua = StrUpCase(a), ub = StrUpCase(b);
  return ua.compare(ub);
}

}  // namespace

// The file is read afresh on every call and straight into the record, so the layout of
// TTicAnnounceRec is the file format. A missing file gives an empty list, and a cut-off last
// record is dropped because its read fails.
std::vector<TTicAnnounceRec> TTicProcessor::ReadAnnounceRules() {
  std::vector<TTicAnnounceRec> rules;
  std::ifstream in(SystemDir() + "KZTICANN.DAT", std::ios::binary);
  if (!in) return rules;
  TTicAnnounceRec r{};
  while (in.read(reinterpret_cast<char*>(&r), sizeof r)) rules.push_back(r);
  return rules;
}

// An empty result covers both a mail echo base that does not open and a conference number that is
// not found. Callers take it to mean that there is no tag to check or add.
std::string TTicProcessor::MailEchoTagOfConf(uint16_t confNo) {
  TMailEchoBase db(SystemDir());
  if (!db.IsOpen) return {};
  TMailEchoRec rec{};
  if (db.FindByNumber(confNo, rec) < 0) return {};
  return rec.Tag.str();
}

// Appends the TIC in hand to the work file of each rule that matches. False means at least one
// append failed; the remaining rules are still tried, so some blocks may be queued even then.
bool TTicProcessor::QueueAnnouncements() {
  bool all = true;
  for (const TTicAnnounceRec& rec : ReadAnnounceRules()) {
    // A rule without a network takes the TIC's own, so its network test always succeeds. The TIC's
    // name is cut to 15 characters on both paths, so a longer one matches a rule that holds its
    // first 15.
    const std::string net = rec.Network.empty() ? Tic.Network.str().substr(0, 15) : rec.Network.str();
    // "*" as the network stands for any network, not for any echo: the rule's
    // tag (which the editor requires) still has to match, "*" for every echo.
    const bool match = (net == "*" || net == Tic.Network.view().substr(0, 15)) &&
                       (rec.EchoTag == "*" || rec.EchoTag.view() == Tic.Area.view());
    if (!match) continue;
    // A rule with IgnoreMsgAnnounce set skips this check and queues its block even when the
    // conference's echo is already in the list.
    if (!rec.IgnoreMsgAnnounce) {
      const std::string tag = MailEchoTagOfConf(rec.Conference).substr(0, 80);
      if (!tag.empty() && Tic.MsgAnnounceList) {
        bool already = false;
        // Only nodes whose Tag is 1 count as announced; a node with the same key and another Tag
        // does not hold the block back.
        for (TStrNode* n = Tic.MsgAnnounceList->Head; n; n = n->Next)
          if (n->Tag == 1 && n->KeyStr() == tag) already = true;
        if (already) {
          WriteLog("! File Already Announced in Conference: " + std::to_string(rec.Conference) + " Echo: " + tag);
          continue;
        }
      }
    }
    if (!AppendTfaBlock(AnnounceWorkName(rec))) all = false;
  }
  return all;
}

// Works on an exact echo tag: the rule's network and the "*" wildcard that QueueAnnouncements
// accepts are not considered here. Conferences without a mail echo tag add nothing.
void TTicProcessor::AddAnnounceTags() {
  for (const TTicAnnounceRec& rec : ReadAnnounceRules()) {
    if (rec.EchoTag.view() != Tic.Area.view() || rec.IgnoreMsgAnnounce) continue;
    const std::string tag = MailEchoTagOfConf(rec.Conference);
    if (!tag.empty()) StrListAddUnique(StrNewCopy(tag), Tic.MsgAnnounceList, nullptr, StrListKeyLess, 0);
  }
}

// Builds the whole block in memory first, so that it can be searched for and written as one piece.
// ReadTfaBlocks parses these lines, so a keyword or field order changed here must change there
// too.
bool TTicProcessor::AppendTfaBlock(const std::string& workFile) {
  std::string b;
  auto line = [&b](std::string_view s) {
    b.append(s);
    b.append(kCrLf);
  };
  line("STARTTIC");
  line("FILE," + FileNameOf(Tic.File.view()));
  line("OWNER," + Tic.UploaderName.str());
  // The network has to be one word: the reader cuts at the first space and takes the rest as the
  // description. The ECHO line follows the same rule.
  line("NET," + Tic.Network.str() + " " + Tic.NetworkDesc.str());
  line("ECHO," + Tic.Area.str() + " " + Tic.EchoDesc.str());
  line("INFO," + std::to_string(Tic.FileSize) + " " + FileTimeToHexDate(Tic.FileTime));
  line("DESC," + Tic.Desc.str());
  for (int i = 0; i < Tic.LDescCount && i < kTicMaxLDesc; ++i) line("LDESC," + Tic.LDesc[i].str());
  line("ENDTIC");
  line("");
  // A TIC finished after a killed run may have appended its block already.
  if (resuming_) {
    // A work file that does not exist reads as an empty string, so the search fails and the block
    // is appended.
    std::ifstream in(workFile, std::ios::binary);
    const std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The match is on the whole block, byte for byte, and counts as success. Outside a resumed run
    // there is no such check, and identical blocks may follow each other.
    if (have.find(b) != std::string::npos) return true;
  }
  uint32_t rc = 0;
  // A non-zero value is treated as the errno of a failed write, and the work file is not touched.
  if (const int e = InjectedFault("announce"); e != 0)
    rc = plat::WinErrorFromErrno(e);
  else
    rc = AppendBlock(workFile, std::string("// TIC Announcement File") + kCrLf + kCrLf, b);
  if (rc != 0)
    WriteLog("! I/O ERROR " + std::to_string(rc) + " Writing Announcement File " + workFile + ": " +
             plat::WinErrorText(rc));
  return rc == 0;
}

// Conference 12 with group "NEW" and AutoPost gives "TIC12_NEW.AFA", without AutoPost
// "TIC12_NEW.DFA". PostFileAnnouncements collects the first kind when immediate is true and the
// second when it is false. Rules that agree in all three values share one work file.
std::string TTicProcessor::AnnounceWorkName(const TTicAnnounceRec& rec) const {
  return WorkPath + "TIC" + std::to_string(rec.Conference) + "_" + rec.Group.str() + (rec.AutoPost ? ".AFA" : ".DFA");
}

// Reverses AnnounceWorkName: "TIC12_NEW.AFA" gives conference 12 and group "NEW". A number part
// that is empty, not all digits or longer than nine digits gives -1, which the caller takes as a
// badly named file. Without an underscore the group is empty.
void TTicProcessor::ParseAnnounceWorkName(std::string_view name, int32_t& conf, std::string& group) {
  std::string n = StrUpCase(FileNameOf(name));
  if (n.rfind("TIC", 0) == 0) n.erase(0, 3);
  const size_t us = n.find('_');
  const std::string num = n.substr(0, us);
  conf = AllDigits(num) && num.size() <= 9 ? std::stoi(num) : -1;
  group.clear();
  if (us != std::string::npos) {
    const size_t dot = n.find('.', us + 1);
    group = n.substr(us + 1, dot == std::string::npos ? std::string::npos : dot - us - 1);
  }
}

// The first rule in file order wins when several share conference and group. On false, rec is left
// as it was.
bool TTicProcessor::FindAnnounceRec(int32_t conf, std::string_view group, TTicAnnounceRec& rec) {
  for (const TTicAnnounceRec& r : ReadAnnounceRules())
    if (int32_t(r.Conference) == conf && r.Group.view() == group) {
      rec = r;
      return true;
    }
  return false;
}

// The "$" and the hex digits after it are the form that HexDateToFileTime reads back.
std::string TTicProcessor::FileTimeToHexDate(TFileTime ft) { return "$" + LongToHex(FileTimeToDosDate(ft)); }

// Accepts exactly "$" and eight hex digits, in either case. Anything else, or a value that is no
// valid date, gives 0. Eight digits of four bits fill the 32-bit value, so the shifts lose
// nothing.
TFileTime TTicProcessor::HexDateToFileTime(std::string_view text) {
  if (text.size() != 9 || text[0] != '$') return 0;
  uint32_t v = 0;
  for (char c : text.substr(1)) {
    const char u = CharUpCase(c);
    if (u >= '0' && u <= '9')
      v = (v << 4) | uint32_t(u - '0');
    else if (u >= 'A' && u <= 'F')
      v = (v << 4) | uint32_t(u - 'A' + 10);
    else
      return 0;
  }
  if (!ValidDosDateTime(v)) return 0;
  TFileTime ft = 0;
  // The check above takes the value as it was written, while FileDateToFileTime wants its two
  // 16-bit halves the other way round, so the swap must come after the check.
  return FileDateToFileTime(SwapWords(v), ft) ? ft : 0;
}

// Fills one record line by line: STARTTIC clears it and ENDTIC stores a copy. A block that never
// reaches ENDTIC is therefore dropped, and lines with an unknown keyword are ignored. Blocks are
// added to out, and then all of out is sorted.
bool TTicProcessor::ReadTfaBlocks(const std::string& workFile, std::vector<TTicSortObject>& out) {
  std::vector<std::string> lines;
  if (!ReadTextLines(workFile, lines)) return false;
  TicRecord t{};
  for (const std::string& line : lines) {
    if (IsCommentLine(line)) continue;
    // Only the first comma splits, so values may hold commas: "DESC,Maps, part 2" gives the value
    // "Maps, part 2".
    const size_t comma = line.find(',');
    const std::string key = StrUpCase(line.substr(0, comma));
    const std::string value = comma == std::string::npos ? std::string() : line.substr(comma + 1);
    std::string rest = value;
    if (key == "STARTTIC") {
      t = TicRecord{};
    } else if (key == "NET") {
      t.Network = StrCutWord(rest, 255);
      t.NetworkDesc = StrTrimBoth(rest);
    } else if (key == "ECHO") {
      t.Area = StrCutWord(rest, 255);
      t.EchoDesc = StrTrimBoth(rest);
    } else if (key == "FILE") {
      t.File = value;
    } else if (key == "OWNER") {
      t.UploaderName = value;
    } else if (key == "INFO") {
      const std::string size = StrCutWord(rest, 255);
      // A size that is not a number or has more than nine digits is read as 0, which keeps
      // std::stoi within its range.
      t.FileSize = AllDigits(size) && size.size() <= 9 ? std::stoi(size) : 0;
      t.FileTime = HexDateToFileTime(StrTrimBoth(rest));
    } else if (key == "DESC") {
      t.Desc = value;
    } else if (key == "LDESC") {
      // Long description lines beyond kTicMaxLDesc are dropped, which keeps the index inside the
      // array.
      if (t.LDescCount < kTicMaxLDesc) t.LDesc[t.LDescCount++] = value;
    } else if (key == "ENDTIC") {
      TTicSortObject o;
      // Padding network and area to fixed widths lets one string comparison sort by network, then
      // area, then file name. The name starts at offset 95 (15 + 80) when neither field exceeds
      // its width.
      o.Key = StrPadCh(t.Network.view(), '-', 15) + StrPadCh(t.Area.view(), '-', 80) + FileNameOf(t.File.view());
      o.Tic = t;
      out.push_back(std::move(o));
    }
  }
  // Blocks with equal keys keep the order in which they were queued, because the sort is stable.
  std::stable_sort(out.begin(), out.end(),
                   [](const TTicSortObject& a, const TTicSortObject& b) { return CompareNoCase(a.Key, b.Key) < 0; });
  return true;
}

// Returns true when at least one block went through the template; an empty work file gives false.
// ExpandFileTemplate reads its values from the member Tic, so each block is copied there in turn,
// and Tic still holds the last block afterwards.
bool TTicProcessor::ExpandTfaFile(const std::string& outFile, const std::string& workFile,
                                  const std::string& fileTpl) {
  std::vector<TTicSortObject> blocks;
  if (!ReadTfaBlocks(workFile, blocks)) {
    WriteLog("Error (" + std::to_string(errno == ENOENT ? 2 : 5) + ") File TFA Open Error ");
    return false;
  }
  bool any = false;
  for (TTicSortObject& o : blocks) {
    // The record of the TIC in hand keeps its own lists.
    o.Tic.PathList = Tic.PathList;
    o.Tic.SeenByList = Tic.SeenByList;
    o.Tic.MsgAnnounceList = Tic.MsgAnnounceList;
    Tic = o.Tic;
    if (ExpandFileTemplate(outFile, fileTpl)) any = true;
  }
  return any;
}

bool TTicProcessor::ExpandFileTemplate(const std::string& outFile, const std::string& tpl) {
  std::vector<std::string> lines;
  const std::string tplPath = SystemDir() + tpl;
  if (!ReadTextLines(tplPath, lines)) {
    WriteLog("! Error (" + std::to_string(errno == ENOENT ? 2 : 5) + ") File Template Open Error");
    WriteLog("! File Template: " + tplPath);
    return false;
  }
  std::string out;
  auto put = [&out](std::string_view s) {
    out.append(s);
    out.append(kCrLf);
  };
  for (std::string line : lines) {
    // Lines that start with ";" are comments of the template and leave no trace in the output.
    if (!line.empty() && line[0] == ';') continue;
    ReplaceMacro(line, "%echo", Tic.Area.view());
    ReplaceMacro(line, "%edesc", Tic.EchoDesc.view());
    ReplaceMacro(line, "%net", Tic.Network.view());
    ReplaceMacro(line, "%ndesc", Tic.NetworkDesc.view());
    ReplaceMacro(line, "%fname", FileNameOf(Tic.File.view()));
    ReplaceMacro(line, "%fsize", std::to_string(Tic.FileSize));
    size_t at = 0;
    std::string arg;
    // The argument is the date format and "mm/dd/yy" the default. The 6 in the replace is the
    // length of "%fdate", as the argument has already been removed.
    if (MacroArgument(line, "%fdate", at, arg))
      line.replace(at, 6, FormatFileTime(arg.empty() ? "mm/dd/yy" : arg, Tic.FileTime));
    if (MacroArgument(line, "%fcps", at, arg)) {
      // The rate comes from the argument, so "%fcps(9600)" reckons with 9600. Without a usable
      // number it is 28800.
      const int32_t rate = AllDigits(arg) && arg.size() <= 9 ? std::stoi(arg) : 28800;
      line.replace(at, 5, SecsToMinSec(Tic.FileSize, rate));
    }
    // Searched for after the other macros have been replaced, so pos is the column where the
    // description really starts in the output.
    const size_t pos = line.find("%fdesc");
    if (pos == std::string::npos) {
      put(line);
      continue;
    }
    // P counts columns from 1. With "%fdesc" at offset 20, p is 21 and the indent is 20 spaces;
    // KZTIC then wraps all pieces at 57, KZECHO the first at 70 and the others at 49.
    const int p = int(pos) + 1;
    const std::string indent(size_t(p - 1), ' ');
    // Long description lines win over the short description and are not wrapped. Blank ones are
    // left out, the first remaining line replaces the macro, and the others go below it, indented
    // to its column. If all are blank, the macro is simply removed.
    if (Tic.LDescCount > 0) {
      std::vector<std::string> desc;
      for (int i = 0; i < Tic.LDescCount && i < kTicMaxLDesc; ++i)
        if (!StrTrimBoth(Tic.LDesc[i].view()).empty()) desc.push_back(Tic.LDesc[i].str());
      line.replace(pos, 6, desc.empty() ? std::string() : StrTrimBoth(desc[0]));
      put(line);
      for (size_t i = 1; i < desc.size(); ++i) put(indent + desc[i]);
      continue;
    }
    line.replace(pos, 6, Tic.Desc.empty() ? std::string("No File Description") : Tic.Desc.str());
    // KZTIC wraps every piece at 78 - P; KZECHO the first at 70, the rest at 70 - P.
    // A piece is never narrower than one character.
    const int first = std::max(1, Build == TTicBuild::KzTic ? 78 - p : 70);
    const int next = std::max(1, Build == TTicBuild::KzTic ? 78 - p : 70 - p);
    std::string head, rest;
    // The first width applies to the whole line, including what stands before the description;
    // later pieces are measured without their indent.
    StrSplitAtWord(line, first, head, rest);
    put(StrTrimTrail(head));
    while (!rest.empty()) {
      std::string piece;
      StrSplitAtWord(rest, next, piece, rest);
      piece = StrTrimTrail(piece);
      if (!piece.empty()) put(indent + piece);
    }
  }
  const uint32_t rc = AppendBlock(outFile, {}, out);
  if (rc != 0) WriteLog("! I/O ERROR " + std::to_string(rc) + " Writing " + outFile);
  return true;
}

// Expands a header or footer template into outFile. False means that the template could not be
// read or the output not written. In the first case outFile is left untouched, even with rewrite
// set, because the template is read before the deletion.
bool TTicProcessor::ExpandHeaderTemplate(const std::string& outFile, const std::string& tpl, bool rewrite,
                                         bool writePid, const TTicAnnounceRec& rec) {
  std::vector<std::string> lines;
  if (!ReadTextLines(SystemDir() + tpl, lines)) return false;
  if (rewrite) DelFile(outFile);
  std::string out;
  auto put = [&out](std::string_view s) {
    out.append(s);
    out.append(kCrLf);
  };
  if (writePid) put(std::string("\x01") + "PID: KZTIC v" + kVersion);
  // The time is taken once, so date and time agree on all lines of the template.
  const TFileTime now = NowFileTime();
  for (std::string line : lines) {
    if (!line.empty() && line[0] == ';') continue;
    ReplaceMacro(line, "%ylocation", SystemLocation);
    ReplaceMacro(line, "%yphone", SystemPhone);
    ReplaceMacro(line, "%ysystem", SystemName);
    ReplaceMacro(line, "%ysysop", SysopName.view());
    ReplaceMacro(line, "%yaddr", AddrToStr(AnnounceAddr));
    ReplaceMacro(line, "%date", FormatFileTime("MMM d, yyyy", now));
    ReplaceMacro(line, "%time", FormatFileTime("hh:nn", now));
    // These two come from the rule and not from a TIC, so a rule for every echo shows "*" here.
    ReplaceMacro(line, "%echo", rec.EchoTag.view());
    ReplaceMacro(line, "%net", rec.Network.view());
    // A line that is exactly "%result" ends the template; neither it nor the lines after it are
    // written.
    if (line == "%result") break;
    put(line);
  }
  const uint32_t rc = AppendBlock(outFile, {}, out);
  if (rc != 0) {
    WriteLog("! I/O ERROR " + std::to_string(rc) + " Writing " + outFile);
    return false;
  }
  return true;
}

// Turns each work file of one kind into a message: header, one expanded template per queued block,
// optional summary, footer. True means that at least one message was posted.
bool TTicProcessor::PostFileAnnouncements(bool immediate) {
  const std::string kind = immediate ? "AFA" : "DFA";
  std::vector<std::string> names;
  TKYFindData f;
  // The names are gathered before any work starts, because the loop below creates and deletes
  // files in this same directory.
  for (uint32_t rc = DirFindFirst(WorkPath + "TIC*." + kind, kFaFilesOnly, f); rc == 0; rc = DirFindNext(f))
    names.push_back(f.Name);
  DirFindClose(f);
  std::sort(names.begin(), names.end());

  bool posted = false;
  for (const std::string& name : names) {
    int32_t conf = -1;
    std::string group;
    ParseAnnounceWorkName(name, conf, group);
    if (conf < 0) {
      WriteLog("! Warning: Bad Format Post File: " + name);
      continue;
    }
    const std::string work = WorkPath + name;
    // "TIC12_NEW.AFA" gives "TIC12_NEW.TFA" for the message text and "TIC12_NEW.TSA" for the
    // summary. The .DFA file of the same conference and group leads to the same two names.
    const std::string text = ForceExtension(work, "TFA");
    const std::string summary = ForceExtension(work, "TSA");
    TTicAnnounceRec rec{};
    // A work file whose rule is not found stays on disk and is looked at again on the next call.
    if (!FindAnnounceRec(conf, group, rec)) continue;
    WriteLog("# File Announcement Area: " + rec.EchoTag.str());
    // Must be set before the templates are expanded, as ExpandHeaderTemplate uses it for "%yaddr".
    // An Aka of zero or less is passed as 0.
    AnnounceAddr = OwnAddrFor(rec.Aka > 0 ? uint16_t(rec.Aka) : 0, rec.NetmailAddr.zone);

    // A text left by a failed post is built again from the start, header or not.
    DelFile(text);
    ExpandHeaderTemplate(text, rec.HeaderTpl.empty() ? "TANN.TPL" : rec.HeaderTpl.str(), true, true, rec);
    ExpandTfaFile(text, work, rec.FileTpl.empty() ? "ANN.TPL" : rec.FileTpl.str());
    // The summary is optional and goes between the file entries and the footer.
    if (FileFound(summary)) {
      const uint32_t rc = AppendTextFile(summary, text);
      if (rc != 0) WriteLog("! Footer I/O Error " + std::to_string(rc) + " File " + summary);
    }
    if (!ExpandHeaderTemplate(text, rec.FooterTpl.empty() ? "FANN.TPL" : rec.FooterTpl.str(), false, false, rec))
      AppendBlock(text, {}, kCrLf);

    // A fresh request keeps fields of the previous message from carrying over.
    PostRequest = TTicPostRequest{};
    PostRequest.Conference = rec.Conference;
    PostRequest.PostFile = text;
    SetRequestText(PostRequest.ToName, rec.ToName.empty() ? std::string("All") : rec.ToName.str());
    SetRequestText(PostRequest.Subject,
                   rec.Subject.empty() ? std::string("New File(s) Announcement") : rec.Subject.str());
    std::string from = rec.FromName.str();
    if (from.empty()) from = SysopName.str();
    // Tic holds the last block expanded by ExpandTfaFile, so with several files this is the
    // uploader of the last one in sort order.
    if (from.empty() && Options.UseUploaderName) from = Tic.UploaderName.str();
    SetRequestText(PostRequest.FromName, from);
    PostRequest.FromAddr = AnnounceAddr;
    PostRequest.ToAddr = rec.NetmailAddr;
    PostRequest.Private = rec.Private;
    PostRequest.Attributes = rec.NetmailFlags;
    PostRequest.ConvertText = 1;
    // A negative result is a failure: the work file and summary are then kept, so a later call can
    // build and post the message again.
    if (DoPostMessage() >= 0) {
      posted = true;
      DelFile(work);
      DelFile(text);
      DelFile(summary);
    }
  }
  return posted;
}

// Sends each flagged, active node a netmail listing its linked file echoes. False means that a
// base did not open or nothing was posted.
bool TTicProcessor::FileEchoNotify() {
  TEchoLinkBase links(SystemDir() + "KZFLINK.DAT");
  TNBBase nodes(SystemDir());
  if (!links.IsOpen || !nodes.IsOpen) return false;
  std::vector<TNodeBookRec> flagged;
  // Matching nodes are copied into a list first, and the messages are built after the walk.
  // Records gathered before a walk broke off are still served.
  const bool walked = nodes.ForEach([&](int32_t, const TNodeBookRec& r) {
    CanContinue();
    if (!r.Inactive && !r.FileInactive && r.FilefixNotify) flagged.push_back(r);
    return true;
  });
  if (!walked) WriteLog("! Node book walk stopped at a record it could not read");

  std::vector<std::string> tpl;
  // If the template cannot be read, tpl is normally empty and the report goes out without its
  // introduction.
  ReadTextLines(SystemDir() + "fnotify.tpl", tpl);
  bool posted = false;
  for (const TNodeBookRec& node : flagged) {
    TStrList* echoes = nullptr;
    links.GetNodeEchos(node.Addr, true, echoes);
    const int32_t count = echoes ? echoes->Count : 0;
    // A node with no linked echoes gets no report. The list belongs to this loop and is disposed
    // of here as well as after the report is built.
    if (count == 0) {
      DisposeStrList(echoes);
      continue;
    }
    const TFtnAddr to = node.Addr;
    const std::string toText = AddrToStr(to);
    char head[96];
    std::snprintf(head, sizeof head, "# Node: %s   Total Echos: %d", toText.c_str(), int(count));
    WriteLog(head);
    const TFtnAddr from = OwnAddrFor(node.TicAka, to.zone);
    // One serial serves both the MSGID line and the name of the work file.
    const uint32_t serial = NextSerial();
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", serial);

    std::string t;
    auto put = [&t](std::string_view s) {
      t.append(s);
      // Lines end in a bare line feed here, and the request is sent with ConvertText 0; the
      // announcements use CR LF and ConvertText 1.
      t.push_back('\n');
    };
    put(std::string("\x01") + "PID: KZ/Win v" + kVersion);
    put(IntlKludgeText(to, from, false));
    // The literal is split because F is a hex digit: "\x01FMPT" would take it into the escape.
    // "FLAGS" below is split for the same reason, while T and M are not hex digits and can follow
    // directly.
    if (from.point) put("\x01" "FMPT " + std::to_string(from.point));
    if (to.point) put("\x01TOPT " + std::to_string(to.point));
    put("\x01MSGID " + AddrToStr(from) + " " + hex);
    // Bit value 4 of the flags adds " DIR": 5 & 4 is 4, so flags of 5 add it and flags of 3 do
    // not. The FLAGS line itself is always written.
    put(std::string("\x01" "FLAGS") + ((node.FilefixNotifyFlags & 4) ? " DIR" : ""));
    for (const std::string& l : tpl) put(l);
    put(std::string(57, '='));
    put(" Your Address       : " + toText);
    put(" Total Echos Linked : " + std::to_string(count));
    put(std::string(57, '='));
    put("");
    // The widths add up to 1 + 15 + 1 + 40 = 57, the same as the "=" rules above.
    const std::string header = " " + StrPad("NETWORK", 15) + " " + StrPad("ECHO TAG", 40);
    put(header);
    put(std::string(header.size(), '-'));
    for (TStrNode* n = echoes->Head; n; n = n->Next) put(StrPad(n->DataStr(), 15) + " " + n->KeyStr());
    put("");
    put(std::string("--- Vantorim Ravelo/Win/Brakken5! v") + kVersion);
    // Only now may the list go, since the rows above read its nodes.
    DisposeStrList(echoes);

    const std::string work = WorkPath + hex + ".n$$";
    // An existing file of that name is not overwritten: the error is logged and the loop goes on
    // with the next node.
    const uint32_t wrc = WriteNewFile(work, t);
    if (wrc != 0) {
      WriteLog("! I/O ERROR " + std::to_string(wrc) + " Creating Notify File " + work);
      continue;
    }
    PostRequest = TTicPostRequest{};
    PostRequest.Conference = NetmailConf;
    PostRequest.PostFile = work;
    SetRequestText(PostRequest.ToName, "Sysop");
    SetRequestText(PostRequest.FromName, "KZ FileFix Manager");
    SetRequestText(PostRequest.Subject, "File Echo Notification Report");
    PostRequest.FromAddr = from;
    PostRequest.ToAddr = to;
    PostRequest.Private = 1;
    PostRequest.Attributes = node.FilefixNotifyFlags;
    PostRequest.ConvertText = 0;
    if (DoPostMessage() >= 0) posted = true;
    // Removed whether or not the post succeeded, unlike the announcement work files, because the
    // report is built anew from the link base on each call.
    DelFile(work);
  }
  return posted;
}
