/*
 * Builds the rows for packets and TIC files that were set aside, and deletes, describes or moves
 * back the file behind a row. FillBadMail gathers rows from file extensions and from five logs and
 * notes how many bytes of each log it read; the caller removes rows and hands the rest, with those
 * marks, to RewriteBadLogs. The description made during the fill also steers later work: its
 * prefix selects the directory in BadMailDirOf and the rule in ReprocessBadMail. Nothing is kept
 * here between calls, and a kill or move touches the file alone, so dropping the row is the
 * caller's task.
 */
#include "dataproc/baddata.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/datelib.h"
#include "common/dosextra.h"
#include "common/fiolib.h"
#include "common/qoserror.h"
#include "common/strlib.h"
#include "ftn/kzquelib.h"
#include "ftn/pktlib.h"
#include "platform/files.h"

namespace {

struct MaskDesc {
  const char* Mask;
  const char* Desc;
};
// Rows found by these masks come first on the page, in this order, and keep Log at -1 because no
// log line stands behind them. The "DUPE:" prefix is tested again by ReprocessBadMail, so it must
// not be reworded here alone.
constexpr MaskDesc kBadMasks[] = {{"*.BAD", "UNREADABLE MAIL"},     {"*.BMD", "BAD MAIL DATES"},
                                  {"*.BOM", "OLD MAIL"},            {"*.BDM", "DUPE: MSGID ADDRESS"},
                                  {"*.BDP", "DUPE: PATH ADDRESS"},  {"*.BDC", "DUPE: CRC/SERIAL"}};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(CharUpCase(c));
  return s;
}

// Returns the word at a zero-based index, with runs of spaces counted as one separator.
// Word("ORPHAN: TAG", 1) gives "TAG"; an index past the last word gives an empty string.
std::string Word(const std::string& text, size_t index) {
  size_t i = 0, n = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t b = i;
    while (i < text.size() && text[i] != ' ') ++i;
    // b equals i when only trailing spaces were left, and then no word is counted.
    if (b < i && n++ == index) return text.substr(b, i - b);
  }
  return "";
}

// A fixed-size text field, whether or not it ends in a NUL.
template <size_t N>
std::string Fixed(const char (&field)[N]) {
  return std::string(field, ::strnlen(field, N));
}

// rfind with position 0 can match at the start alone, so the rest of the string is not searched.
bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Names of DIR matching MASK, sorted so that the page is the same on every fill.
std::vector<std::string> Matching(const std::string& dir, const char* mask) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms do not throw: a missing directory sets ec, the loop is not entered and
  // the list stays empty.
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (it->is_regular_file(ec) && plat::WildcardMatch(mask, name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The point is written only when it is not 0: point 5 gives "2:250/1.5", point 0 gives "2:250/1".
std::string PktAddr(uint16_t z, uint16_t n, uint16_t f, uint16_t p) {
  std::string s = std::to_string(z) + ":" + std::to_string(n) + "/" + std::to_string(f);
  if (p != 0) s += "." + std::to_string(p);
  return s;
}

// H is usable only when this returns true. A file shorter than the header counts as a failure,
// because the read must deliver the full size.
bool ReadPktHdr(const std::string& path, TPktHeader& h) {
  plat::File f;
  if (f.Open(path, plat::kAccessRead, plat::kShareReadWrite) != 0) return false;
  size_t got = 0;
  return f.ReadAt(0, &h, sizeof h, &got) == 0 && got == sizeof h;
}

void FillAddrs(const std::string& path, BadMailItem& item) {
  TPktHeader h;
  if (!ReadPktHdr(path, h)) {
    item.OrigAddr = item.DestAddr = "n/a";
    return;
  }
  // The point fields are used only when bit 0 of the capability word is set and the second copy
  // holds the same word with its bytes swapped, as 0x0001 and 0x0100 do. The cast is needed
  // because the shift works in int: 0x0101 gives 0x10101, which must be cut to 0x0101 before
  // comparing.
  const bool twoPlus = (h.CapWord & 1) != 0 && h.CapWordSwapped == static_cast<uint16_t>((h.CapWord >> 8) | (h.CapWord << 8));
  // A zone of 0 means the first field was not filled, so the second zone field is tried.
  uint16_t oz = h.OrigZone ? h.OrigZone : h.OrigZone2;
  uint16_t dz = h.DestZone ? h.DestZone : h.DestZone2;
  item.OrigAddr = PktAddr(oz, h.OrigNet, h.OrigNode, twoPlus ? h.OrigPoint : 0);
  item.DestAddr = PktAddr(dz, h.DestNet, h.DestNode, twoPlus ? h.DestPoint : 0);
}

// Always eight digits, so 31 becomes "0000001F". BadMailDetails parses this text back out of the
// description.
std::string Hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

std::string DescriptionOf(int log, const std::string& word, const std::string& name) {
  const std::string ext = Upper(FileExtOf(name));
  switch (log) {
    case kLogQoError: {
      std::string kind = ext == "BNM" ? "QO! Netmail" : ext == "BEM" ? "QO! Echomail" : "QO! Unknown";
      // The result has three words, such as "QO! Netmail 0000001F". BadMailDetails takes the code
      // from the third, so a kind with another number of words would break it.
      return kind + " " + Hex8(static_cast<uint32_t>(std::strtoul(word.c_str(), nullptr, 16)));
    }
    case kLogUnsecure:
      // The extension tells which check failed. ReprocessBadMail decides by the same extensions,
      // not by the text after the prefix.
      if (ext == "BPO") return "UNSECURE: PKT ORIG ADDRESS";
      if (ext == "BPD") return "UNSECURE: PKT DEST ADDRESS";
      if (ext == "BPP") return "UNSECURE: PKT PASSWORD";
      if (ext == "BAF") return "UNSECURE: ACCESS " + word;
      return "";
    // Here the first word of the log line is the echo tag, which ReprocessBadMail reads back as
    // the second word of this description.
    case kLogOrphan: return "ORPHAN: " + word;
    case kLogPassThru: return "PASSTHRU: " + word;
    case kLogPreToss: return "PRETOSS: " + word;
  }
  return "";
}

// The lines of a log and its length; a missing log is empty.
std::string ReadAll(const std::string& path) {
  std::string data;
  // Binary mode keeps the number of bytes read equal to the length on disk, which FillBadMail
  // needs as an offset into the log.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  return data;
}

// Takes both LF and CRLF endings. A last line without an ending is still returned, while an ending
// at the very end adds no empty line: "a\r\nb" and "a\r\nb\r\n" both give two lines.
std::vector<std::string> SplitLines(std::string_view data) {
  std::vector<std::string> lines;
  size_t b = 0;
  while (b < data.size()) {
    size_t e = data.find('\n', b);
    size_t next = e == std::string_view::npos ? data.size() : e + 1;
    size_t end = e == std::string_view::npos ? data.size() : e;
    if (end > b && data[end - 1] == '\r') --end;
    // The text is copied, so the result outlives the data; FillBadTics passes in a temporary
    // string.
    lines.emplace_back(data.substr(b, end - b));
    b = next;
  }
  return lines;
}

// Sets the message in both outcomes, and true tells the caller that the row can go.
bool MovePacket(const std::string& src, const std::string& dst, const char* okText, std::string& message) {
  uint32_t rc = MoveFileTo(src, dst, false);
  if (rc != 0) {
    message = "ERROR (" + std::to_string(rc) + ") moving " + src + " to " + dst;
    return false;
  }
  message = okText;
  return true;
}

}  // namespace

// The names stand in TBadLog order, and LOG must lie between 0 and kBadLogCount - 1.
const char* BadLogName(int log) {
  static const char* names[kBadLogCount] = {"$QOERROR.LOG", "$UNSECUR.LOG", "$ORPHAN.LOG", "$PASSTHR.LOG",
                                            "$PRETOSS.LOG"};
  return names[log];
}

std::string BadLogDir(const TBadDirs& dirs, int log) {
  switch (log) {
    case kLogUnsecure: return dirs.Unsecure;
    case kLogPassThru: return dirs.PassThru;
    case kLogPreToss: return dirs.PreToss;
    // The QO! and orphan logs both live in the bad-mail directory.
    default: return dirs.BadMail;
  }
}

// The prefix is the only link from a row to its directory, so a prefix changed in DescriptionOf
// has to change here too. Dupes, orphans and QO! rows fall through to the bad-mail directory.
std::string BadMailDirOf(const TBadDirs& dirs, const std::string& description) {
  if (StartsWith(description, "UNSECURE:")) return dirs.Unsecure;
  if (StartsWith(description, "PASSTHRU:")) return dirs.PassThru;
  if (StartsWith(description, "PRETOSS:")) return dirs.PreToss;
  return dirs.BadMail;
}

std::vector<BadMailItem> FillBadMail(const TBadDirs& dirs, TBadLogMarks& marks) {
  std::vector<BadMailItem> rows;
  for (const MaskDesc& m : kBadMasks) {
    for (const std::string& name : Matching(dirs.BadMail, m.Mask)) {
      BadMailItem item;
      item.FileName = name;
      item.Description = m.Desc;
      rows.push_back(std::move(item));
    }
  }
  for (int log = 0; log < kBadLogCount; ++log) {
    const std::string data = ReadAll(BadLogDir(dirs, log) + BadLogName(log));
    // The mark is the count of bytes really read, not the file size asked for later. A line
    // appended after the read therefore lies beyond the mark, and RewriteBadLogs finds it.
    marks.Size[log] = data.size();
    for (const std::string& line : SplitLines(data)) {
      if (line.empty()) continue;
      const std::string word = Word(line, 0);
      // The path is what follows the first space. Without a space, npos + 1 wraps to 0 and the
      // entire line is taken as the path.
      std::string path = line.substr(std::min(line.size(), line.find(' ') + 1));
      while (!path.empty() && path.front() == ' ') path.erase(0, 1);
      BadMailItem item;
      // Logs written elsewhere may name the file with "\" separators.
      item.FileName = FileNameOf(path);
      item.Description = DescriptionOf(log, word, item.FileName);
      // Parsed as unsigned and then cast, because codes with the top bit set do not fit a signed
      // 32-bit parse: "FFFFFFFE" becomes -2.
      if (log == kLogQoError) item.HostCode = static_cast<int32_t>(std::strtoul(word.c_str(), nullptr, 16));
      item.Log = log;
      item.LogLine = line;
      rows.push_back(std::move(item));
    }
  }
  // Dates and addresses are filled in a second pass, since they need the directory that follows
  // from the finished description. A name that is not bare is not looked up on disk: its row stays
  // listed with "n/a" and no date.
  for (BadMailItem& item : rows) {
    const std::string path = BadMailDirOf(dirs, item.Description) + item.FileName;
    const bool bare = IsBareFileName(item.FileName);
    item.ProcessDate = bare ? FileDateByName(path) : 0;
    if (bare) {
      FillAddrs(path, item);
    } else {
      item.OrigAddr = item.DestAddr = "n/a";
    }
  }
  return rows;
}

// The order must match MailColumns() in the form, which shows the texts left to right. A date of 0
// gives an empty cell.
std::vector<std::string> BadMailRowTexts(const BadMailItem& item) {
  return {item.FileName, item.ProcessDate ? FileDateFmtStr("mm/dd/yy hh:nn", item.ProcessDate) : "", item.OrigAddr,
          item.DestAddr, item.Description};
}

std::vector<BadTicItem> FillBadTics(const TBadDirs& dirs) {
  static const std::pair<const char*, const char*> comments[] = {
      {"BDF", "Duplication file"},   {"BDP", "Duplication Path"},  {"BDS", "Duplication seenby"},
      {"BPM", "Password mismatch"},  {"BNF", "No File attached"},  {"BOF", "Orphaned File, no echo tag"},
      {"BTE", "General TIC Processor Error"}, {"BSE", "Security Violation"}};
  std::vector<BadTicItem> rows;
  for (const std::string& name : Matching(dirs.BadTic, "*.B??")) {
    BadTicItem item;
    item.TicName = name;
    item.AttachedFile = "n/a";
    item.OrigAddr = "n/a";
    const std::string ext = Upper(FileExtOf(name));
    // An extension missing from the table leaves the comment empty, and the row is listed all the
    // same.
    for (const auto& [e, c] : comments)
      if (ext == e) item.Comment = c;
    const std::string path = dirs.BadTic + name;
    item.ProcessDate = FileDateByName(path);
    for (const std::string& line : SplitLines(ReadAll(path))) {
      const std::string key = Upper(Word(line, 0));
      size_t at = line.find_first_not_of(' ');
      // Skips leading spaces and the keyword, then the spaces after it. For " File A.ZIP", at is 1
      // and the key has 4 characters, so the rest starts at 5 and becomes "A.ZIP".
      std::string rest = at == std::string::npos ? "" : line.substr(at + key.size());
      while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
      // Later lines overwrite earlier ones, so the last HATCH or FROM line decides the address.
      if (key == "HATCH") item.OrigAddr = "HATCH";
      else if (key == "FROM") item.OrigAddr = rest.substr(0, 50);
      else if (key == "FILE") item.AttachedFile = FileNameOf(rest);
    }
    rows.push_back(std::move(item));
  }
  return rows;
}

std::vector<std::string> BadTicRowTexts(const BadTicItem& item) {
  return {item.TicName, item.ProcessDate ? FileDateFmtStr("mm/dd/yy hh:nn", item.ProcessDate) : "", item.OrigAddr,
          item.AttachedFile, item.Comment};
}

bool RewriteBadLogs(const TBadDirs& dirs, const std::vector<BadMailItem>& rows, const TBadLogMarks& marks,
                    std::string& error) {
  bool ok = true;
  // The logs are handled one by one, and a failure does not stop the others. The error text is
  // then that of the last log that failed.
  for (int log = 0; log < kBadLogCount; ++log) {
    const std::string path = BadLogDir(dirs, log) + BadLogName(log);
    std::string out;
    for (const BadMailItem& r : rows)
      if (r.Log == log) out += r.LogLine + "\r\n";
    plat::File f;
    // The lock is held until CloseLockedFile below, so a program that appends under the same lock
    // cannot add a line between the reading of the tail and the rename.
    uint16_t rc = OpenLockedFile(f, path, true, !out.empty());
    if (rc == 2 && out.empty()) continue;  // nothing logged, nothing to keep
    if (rc != 0) {
      error = "ERROR (" + std::to_string(rc) + ") opening " + path;
      ok = false;
      continue;
    }
    // Lines a tosser appended since the page was filled stay.
    uint64_t size = 0;
    std::string tail;
    // With a mark of 100 and a log of 130 bytes, the 30 bytes from offset 100 on are the new
    // lines. A log that has not grown has no tail.
    if (f.Size(&size) == 0 && size > marks.Size[log]) {
      tail.resize(size - marks.Size[log]);
      size_t got = 0;
      if (f.ReadAt(marks.Size[log], tail.data(), tail.size(), &got) != 0) got = 0;
      tail.resize(got);
    }
    // The tail goes after the kept rows, which leaves newer lines last.
    out += tail;
    uint32_t wrc = 0;
    if (out.empty()) {
      if (std::remove(path.c_str()) != 0) wrc = 5;
    } else {
      // The work file lies beside the log so that the rename stays within one file system and
      // replaces the log in a single step. Until then the log is untouched, and a failed write
      // just removes the work file.
      const std::string work = path + ".$$$";
      plat::File w;
      wrc = w.Open(work, plat::kAccessReadWrite, plat::kShareNone, plat::FileCreate::CreateAlways);
      if (wrc == 0) wrc = w.WriteAt(0, out.data(), out.size());
      if (wrc == 0) wrc = w.Flush();
      w.Close();
      if (wrc == 0 && std::rename(work.c_str(), path.c_str()) != 0) wrc = 5;
      if (wrc != 0) std::remove(work.c_str());
    }
    CloseLockedFile(f, true);
    if (wrc != 0) {
      error = "ERROR (" + std::to_string(wrc) + ") writing " + path;
      ok = false;
    }
  }
  return ok;
}

bool KillBadFile(const std::string& dir, const std::string& name, std::string& error) {
  // A name with a directory part could lead out of DIR, so it is refused before the path is built.
  if (!IsBareFileName(name)) {
    error = "Not a file name: " + name;
    return false;
  }
  const std::string path = dir + name;
  struct stat st;
  // lstat looks at a link itself, so a dangling link does not pass for a missing file. A file that
  // is gone counts as killed, which lets its row leave the list.
  if (::lstat(path.c_str(), &st) != 0) return true;  // already gone
  if (!DeleteRegularFile(path)) {
    error = "Cannot delete " + path;
    return false;
  }
  return true;
}

bool ReprocessBadMail(const TBadDirs& dirs, const BadMailItem& item, const TReprocessHooks& hooks,
                      std::string& message) {
  message.clear();
  if (!IsBareFileName(item.FileName)) {
    message = "Not a file name: " + item.FileName;
    return false;
  }
  const std::string& d = item.Description;
  const std::string src = BadMailDirOf(dirs, d) + item.FileName;
  const std::string dst = dirs.EchoIn + ForceExtension(item.FileName, "PKT");
  const char* ok = "PKT FILE MOVE TO ECHO INBOUND.\nRun Toss Echo Mail option in the mail processor menu";
  const std::string ext = Upper(FileExtOf(item.FileName));
  if (StartsWith(d, "PRETOSS:") || StartsWith(d, "PASSTHRU:")) {
    message = "Use the \"Check For PreToss/Passthru\" option in the mail processor menu.";
    return false;
  }
  if (StartsWith(d, "ORPHAN:")) {
    const std::string tag = Word(d, 1);
    // Calling an empty std::function throws, so a hook that is not set is treated as "not found".
    if (!hooks.EchoExists || !hooks.EchoExists(tag)) {
      message = "Echo " + tag + " not in mail echo database. Add it first.";
      return false;
    }
    return MovePacket(src, dst, ok, message);
  }
  if (StartsWith(d, "UNSECURE:")) {
    std::string password;
    // For these two, an entry in the node book is enough; the password it returns is not compared.
    if (ext == "BPO" || ext == "BPD") {
      if (!hooks.NodeBook || !hooks.NodeBook(item.OrigAddr, password)) {
        message = "Node not found in node book";
        return false;
      }
      return MovePacket(src, dst, ok, message);
    }
    // The header is read again now and compared, ignoring case, with the password the node book
    // holds at this moment. The move thus succeeds once the operator has corrected the book.
    if (ext == "BPP") {
      TPktHeader h;
      if (!ReadPktHdr(src, h)) {
        message = "Error Reading Pkt " + src;
        return false;
      }
      if (!hooks.NodeBook || !hooks.NodeBook(item.OrigAddr, password)) {
        message = "Node not found in node book";
        return false;
      }
      if (!plat::NameEqualsNoCase(password, PktPassword(h))) {
        // The passwords themselves are never shown.
        message = "Password Mismatch: ******** <> ********";
        return false;
      }
      return MovePacket(src, dst, ok, message);
    }
    // Other unsecure rows, such as BAF, are not moved, and the empty message means the operator is
    // told nothing.
    return false;
  }
  if (StartsWith(d, "DUPE:") && (ext == "BDM" || ext == "BDP" || ext == "BDC")) return MovePacket(src, dst, ok, message);
  return false;
}

bool ReprocessBadTic(const TBadDirs& dirs, const BadTicItem& item, std::string& message) {
  message.clear();
  if (!IsBareFileName(item.TicName)) {
    message = "Not a file name: " + item.TicName;
    return false;
  }
  const std::string src = dirs.BadTic + item.TicName;
  struct stat st;
  // A link, a directory or a missing file ends here with an empty message.
  if (::lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return MovePacket(src, dirs.TicIn + ForceExtension(item.TicName, "TIC"),
                    "TIC FILE MOVE TO TIC INBOUND DIRECTORY.\nRun the TIC Processor", message);
}

bool BadMailDetails(const TBadDirs& dirs, const BadMailItem& item, std::string& caption,
                    std::vector<std::string>& lines) {
  lines.clear();
  caption = "Detail Packet Information: " + item.Description;
  if (item.FileName.empty() || !IsBareFileName(item.FileName)) return false;
  const std::string path = BadMailDirOf(dirs, item.Description) + item.FileName;
  const std::string ext = Upper(FileExtOf(item.FileName));
  if (ext == "BEM" || ext == "BNM") {
    // Word 2 is the hex code that DescriptionOf put there. Its error text is added before the
    // packet is opened, so it shows even when the packet is gone.
    const uint32_t code = static_cast<uint32_t>(std::strtoul(Word(item.Description, 2).c_str(), nullptr, 16));
    lines.push_back("Brakken Error: " + HostErrorText(code));
  }
  lines.push_back("Packet name: " + path);
  // Whole-file reading up to its bound, a sliding buffer beyond it.
  TPktFile pkt(path, 0, 0);
  // True here still shows the lines gathered so far, down to the packet name.
  if (pkt.NoPacket) return true;
  const TPktHeader& h = pkt.PktHdr;
  const uint32_t date = FileDateByName(path);
  lines.push_back("Packet Type: " + PktTypeStr(pkt.PktHdrRaw));
  lines.push_back("Packet Size: " + std::to_string(pkt.FileSize));
  lines.push_back("Packet Password: " + std::string(PktPassword(pkt.PktHdrRaw).empty() ? "" : kPwdMask));
  lines.push_back("Packet Originating Address: " + PktAddr(h.OrigZone, h.OrigNet, h.OrigNode, h.OrigPoint));
  lines.push_back("Packet Destination Address: " + PktAddr(h.DestZone, h.DestNet, h.DestNode, h.DestPoint));
  lines.push_back("Packet Date/Time: " + (date ? FileDateFmtStr("mm/dd/yy hh:nn", date) : std::string()));

  // A damaged message ends the reading: what follows it cannot be told from noise.
  auto next = [&pkt](bool& bad) {
    int32_t status = 0;
    if (!pkt.ReadMsg(status)) return false;
    // A bad date alone does not make a message damaged; its other fields can still be listed.
    bad = status != kPktMsgOk && status != kPktMsgBadDate;
    return true;
  };
  int forums = 0, echo = 0, badCount = 0, net = 0;
  std::string lastTag;
  // The first pass only counts, because the totals stand above the listing.
  for (bool bad = false; next(bad);) {
    if (bad) {
      ++badCount;
      break;
    }
    if (pkt.EchoTag.empty()) {
      ++net;
      continue;
    }
    ++echo;
    // A forum is counted at each change of tag: the order A, A, B, A gives 3. Netmail in between
    // leaves lastTag as it was.
    if (pkt.EchoTag != lastTag) ++forums;
    lastTag = pkt.EchoTag;
  }
  if (forums >= 1) lines.push_back("Number of Echo Forums: " + std::to_string(forums));
  if (echo >= 1) lines.push_back("Total Echo Messages: " + std::to_string(echo));
  if (badCount >= 1) lines.push_back("Total \"Bad\" Messages: " + std::to_string(badCount));
  lines.push_back("Total Netmail Messages: " + std::to_string(net));

  // The second pass needs the packet at its first message again. If that fails, the lines gathered
  // are not meant to be shown.
  if (!pkt.Rewind()) return false;
  int number = 0;
  for (bool bad = false; next(bad);) {
    ++number;
    lines.push_back(" " + std::string(40, '-'));
    // The separator is already added, so a listing cut short by a damaged message ends with it.
    if (bad) break;
    lines.push_back("PKT MSG#: " + std::to_string(number));
    if (!pkt.EchoTag.empty()) lines.push_back("ECHO TAG: " + pkt.EchoTag);
    lines.push_back("FROMWHOM: " + Fixed(pkt.FromName) + ", (" + FullAddrToStr(pkt.OrigAddr) + ")");
    lines.push_back("TOWHOM: " + Fixed(pkt.ToName) + ", (" + FullAddrToStr(pkt.DestAddr) + ")");
    lines.push_back("SUBJECT: " + Fixed(pkt.Subject));
    lines.push_back("DATE: " + Fixed(pkt.DateTime));
    const std::pair<const char*, const std::string*> kludges[] = {
        {"@INTL ", &pkt.IntlLine}, {"@MSGID: ", &pkt.MsgId}, {"@REPLY: ", &pkt.ReplyId},
        {"@FAT: ", &pkt.FatLine},  {"@PID: ", &pkt.PidLine}, {"@TID: ", &pkt.TidLine}};
    for (const auto& [label, value] : kludges)
      if (!value->empty()) lines.push_back(label + *value);
  }
  return true;
}
