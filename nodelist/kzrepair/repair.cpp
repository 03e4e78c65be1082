// repair: the database rebuilds and the safe replacement of the old files.
#include "nodelist/kzrepair/repair.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "common/isam/isamcheck.h"
#include "common/isam/isamrebuild.h"
#include "common/logapi.h"
#include "common/strlib.h"
#include "databases/echochange.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/masterdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "databases/seclib.h"
#include "platform/errors.h"

namespace {

// Rebuilds a database by copying its live records into a fresh one in a temporary directory,
// adding their index keys again and then putting the new files in the old ones' place. One shared
// routine, Rebuild, does this for the node book, master lists, echoes and links; the caller hands
// it a spec whose functions judge, name and describe the records. The old files are not moved
// until the copy has succeeded. The swap is journaled, so RecoverInterruptedReplaces can undo or
// finish a stopped one; it must run before the next rebuild, which would otherwise read a half
// replaced set. Links are judged against the echo and node databases, so those are best rebuilt
// first.
struct TDosText {
  int32_t code;
  const char* text;
};

// DosErrorText scans this from the front, so the order of the entries carries no meaning and a new
// one may stand anywhere. A code without an entry, such as 13, gives an empty text.
constexpr TDosText kDosTexts[] = {
    {1, "ERROR FUNCTION # INVALID"}, {2, "ERROR FILE NOT FOUND"}, {3, "ERROR PATH NOT FOUND"},
    {4, "ERROR TOO MANY OPEN FILES"}, {5, "ERROR FILE ACCESS DENIED"}, {6, "ERROR FILE HANDLE INVALID"},
    {7, "ERROR MCB DESTROYED"}, {8, "ERROR INSUFFICIENT MEMORY"}, {9, "ERROR MCA INVALID"},
    {10, "ERROR ENVIRONMENT INVALID"}, {11, "ERROR FORMAT INVALID"}, {12, "ERROR INVALID FILE ACCESS CODE"},
    {15, "ERROR INVALID DRIVE NUMBER"}, {16, "ERROR CANNOT REMOVE PATH"}, {17, "ERROR CANNOT RENAME ACROSS DRIVES"},
    {18, "ERROR NO MORE FILES"}, {87, "ERROR INVALID PARAMETER"}, {100, "ERROR READ PAST END OF FILE"},
    {101, "ERROR DISK FULL"}, {102, "ERROR FILE NOT ASSIGNED"}, {103, "ERROR FILE NOT OPEN"},
    {104, "ERROR FILE NOT OPEN FOR INPUT"}, {105, "ERROR FILE NOT OPEN FOR OUTPUT"},
    {106, "ERROR INVALID NUMERIC FORMAT"}, {150, "ERROR DISK IS WRITE PROTECTED"}, {151, "ERROR UNKNOWN UNIT"},
    {152, "ERROR DRIVE NOT READY"}, {153, "ERROR UNKNOWN COMMAND"}, {154, "ERROR CRC ERROR IN DATA"},
    {155, "ERROR BAD DRIVE REQUEST"}, {156, "ERROR DISK SEEK ERROR"}, {157, "ERROR UNKNOWN MEDIA TYPE"},
    {158, "ERROR SECTOR NOT FOUND"}, {159, "ERROR OUT OF PAPER"}, {160, "ERROR DEVICE WRITE FAULT"},
    {161, "ERROR DEVICE READ FAULT"}, {162, "ERROR HARDWARE FAILURE"}, {163, "ERROR FILE SHARING LOCK ERROR"},
    {200, "ERROR DIVIDE BY ZERO"}, {201, "ERROR RANGE CHECK ERROR"}, {202, "ERROR STACK OVERFLOW"},
    {203, "ERROR OUT OF HEAP MEMORY"}, {204, "ERROR INVALID POINTER"}, {205, "ERROR FP OVERFLOW"},
    {206, "ERROR FP UNDERFLOW"}, {207, "ERROR BAD FP OPERATION"}, {208, "ERROR OVERLAY MANAGER NOT INSTALLED"},
    {209, "ERROR OVERLAY FILE READ ERROR"}, {215, "ERROR ARITHMETIC OVERFLOW"}, {216, "ERROR GP FAULT"},
};

// The DOS code of a system error, as the repair lines name them.
int32_t DosCodeOf(int err) {
  // Several system errors share one code: EACCES, EPERM and EBUSY all become 5, "ERROR FILE ACCESS
  // DENIED". Whatever is not listed is reported as 162, so a nonzero error never turns into 0,
  // which RepairIoError takes as "no code".
  switch (err) {
    case 0: return 0;
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EMFILE: case ENFILE: return 4;
    case EACCES: case EPERM: case EBUSY: return 5;
    case EBADF: return 6;
    case ENOMEM: return 8;
    case EXDEV: return 17;
    case EINVAL: return 87;
    case ENOSPC: case EDQUOT: return 101;
    case EROFS: return 150;
    default: return 162;
  }
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Any failure of
// the call, not just a missing file, reads as "not there".
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Cuts the last four characters, so the name must end in a three-letter extension with its dot:
// "KZNODE.DAT" gives "KZNODE". A directory in front is kept.
std::string Base(const std::string& datName) { return datName.substr(0, datName.size() - 4); }

// Flushes the directory itself: a rename is an entry in the directory, and syncing the files alone
// does not put it on disk.
bool SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The journal of one replacement: the temporary base, the extensions the old
// set had, and "COMMIT" once the new set stands whole under the old names.
bool WriteJournal(const std::string& path, const std::string& temp, const std::string& exts, bool commit) {
  // Written under a second name, synced and then renamed over the journal, so that a reader finds
  // either the previous journal or the complete new one, never a part. This matters most when
  // COMMIT is added, as the journal without it must stay readable until then.
  const std::string tmp = path + ".new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = temp + "\n" + exts + "\n" + (commit ? "COMMIT\n" : "");
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // The file is closed whatever happened before, and a failing close also counts as a failed
  // write.
  ok = ::close(fd) == 0 && ok;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// The order in which the old files are moved aside: the data file goes last, so it keeps its
// standard name as long as possible. The new files are put in place in the reverse order.
const char* const kExts[] = {"DIA", "IX", "DAT"};

// Keeps the backup in the same directory as the original, so moving a file aside or back is a
// plain rename: "KZNODE" with "DAT" gives "KZNODE$OLD.DAT".
std::string BackupName(const std::string& base, const char* ext) { return base + "$OLD." + ext; }

}  // namespace

std::string DosErrorText(int32_t code) {
  for (const TDosText& t : kDosTexts)
    if (t.code == code) return t.text;
  return "";
}

// Adds rec to a plain file of fixed-size network records unless one of that name is there. An
// empty name and a name already present are both success with nothing written; an existing entry
// is not updated with the new level or flags. The file is created, readable by its owner only,
// when it is missing.
bool AddNetworkToFile(const std::string& fileName, const TNetworkRec& rec) {
  if (rec.Name.view().empty()) return true;
  const int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  TNetworkRec r{};
  off_t pos = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, &r, sizeof r, pos);
    // pos is moved on only after a whole record, so it stays a multiple of the record size. With
    // two whole records and half of a third, the new one is written as the third.
    if (n != static_cast<ssize_t>(sizeof r)) break;  // the end, a cut record or a read error
    if (r.Name.view() == rec.Name.view()) {
      ::close(fd);
      return true;
    }
    pos += static_cast<off_t>(sizeof r);
  }
  // Written at the record boundary reached, over a cut last record.
  const bool ok = ::pwrite(fd, &rec, sizeof rec, pos) == static_cast<ssize_t>(sizeof rec) && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

namespace {

// Three answers instead of two, because the link rebuild drops a link on Missing but must stop on
// Failed.
enum class TLookup { Found, Missing, Failed };

// A lookup that answered "not there" (or the engine's soft "no such key"), or
// one the engine could not make: only the first may drop a link.
TLookup LookupOutcome(bool found) {
  if (found) return TLookup::Found;
  // Reads the engine's global status, so it must be called directly after the lookup, before
  // another engine call replaces IsamOK and IsamError.
  return IsamOK || IsamErrorClassOf(IsamError) == 1 ? TLookup::Missing : TLookup::Failed;
}

template <typename Base, typename Rec>
TLookup LookupEchoByTag(Base& db, const std::string& tag, Rec& rec) {
  // The tag is compared in upper case and by its first 80 characters at most; a longer one is cut
  // before the search and before the comparison below.
  std::string want = StrUpCase(tag);
  if (want.size() > 80) want.resize(80);
  Rec r{};
  // A database that is not open says nothing about the echo, so this must not be reported as
  // Missing.
  if (!db.IsOpen) return TLookup::Failed;
  const bool found = db.FindEcho(want, r) >= 0 && IsamOK;
  const TLookup outcome = LookupOutcome(found);
  if (outcome != TLookup::Found) return outcome;
  // The search may come back with a record of another tag, and an inactive echo counts as absent.
  // rec is filled only after both tests, so for any answer but Found the caller's record stays as
  // it was.
  if (r.Inactive != 0 || r.Tag.view() != want) return TLookup::Missing;
  rec = r;
  return TLookup::Found;
}

template <typename Base, typename Rec>
bool FindEchoByTag(Base& db, const std::string& tag, Rec& rec) {
  // Folds "not there" and "could not be looked up" into false. Code that deletes something on a
  // false answer needs LookupEchoByTag instead.
  return LookupEchoByTag(db, tag, rec) == TLookup::Found;
}

}  // namespace

// Opens the mail echo database for this single lookup. For many lookups hold one database object
// open, as RebuildEchoLinks does.
bool FindMailEchoByTag(const std::string& sysDir, const std::string& tag, TMailEchoRec& rec) {
  TMailEchoBase db(sysDir);
  return FindEchoByTag(db, tag, rec);
}

bool FindFileEchoByTag(const std::string& sysDir, const std::string& tag, TFileEchoRec& rec) {
  TFileEchoBase db(sysDir);
  return FindEchoByTag(db, tag, rec);
}

// ---- output ---------------------------------------------------------------------

TRepair::TRepair(std::string sysDir, TSink sink) : sys_(std::move(sysDir)), sink_(std::move(sink)) {}

std::string RepairText(std::string_view text) {
  // Texts of damaged records reach the log: control bytes and the 0xFF of
  // erased space are shown, not written.
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Made unsigned before the comparisons: where char is signed, a byte such as 0xE4 would be
    // negative and pass for a control byte.
    const auto c = static_cast<unsigned char>(ch);
    // A line feed or tab is shown as well, as \x0A or \x09, so a damaged text cannot break one log
    // line into two. Bytes from 0x80 to 0xFE pass unchanged.
    if (c < 0x20 || c == 0x7F || c == 0xFF) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

// Sends one line to the log and, when a sink was given, to it as well. The command-line program
// passes none and relies on the log's console output. The text is made printable here, so callers
// may build lines straight from record fields.
void TRepair::RepairLine(uint32_t colour, const std::string& text) {
  const std::string shown = RepairText(text);
  WriteLogLine(shown);
  if (sink_) sink_(colour, LogLineText(shown));
}

void TRepair::ErrorLine(const std::string& text) {
  const std::string shown = RepairText(text);
  WriteErrorLogLine(shown);
  // The question mark is put in front for the sink only; the log gets the line through its own
  // error call.
  if (sink_) sink_(kRepairRed, LogLineText("? " + shown));
}

void TRepair::RepairDbError(const std::string& text) {
  // Both codes are copied before anything is written, so the three lines below describe the same
  // failure even if the globals change meanwhile.
  const int32_t err = IsamError;
  const uint32_t os = IsamOsError;
  ErrorLine("Database Error => " + text);
  ErrorLine("IsamError (" + std::to_string(err) + ") " + IsamErrorText(err));
  std::string osText = os != 0 ? plat::WinErrorText(os) : std::string("no system error: the engine's own, above");
  if (osText.empty()) osText = "Unknown Win32 Error (" + std::to_string(os) + ")";
  ErrorLine("DosError (" + std::to_string(os) + ") " + osText);
}

// Code 0 means that the text already says everything and is written as it is. Otherwise the code
// is named: 5 gives I/O ERROR 5 (ERROR FILE ACCESS DENIED), followed by the text in quotes.
void TRepair::RepairIoError(int32_t code, const std::string& text) {
  if (code == 0)
    ErrorLine(text);
  else
    ErrorLine("I/O ERROR " + std::to_string(code) + " (" + DosErrorText(code) + ") \"" + text + "\"");
}

void TRepair::RepairOpenError(const std::string& name) {
  const std::string text = name + " is open. Shut down all programs before using repair";
  RepairIoError(0, text);
  // The box is optional: without a handler the error line alone tells the user.
  if (OpenErrorBox) OpenErrorBox(text);
}

// A log that does not exist counts as deleted. The lines after the deletion name the program and
// system directory again, as what was logged before is gone with the file.
bool TRepair::DeleteLog(const std::string& logFile, const std::string& title) {
  if (::unlink(logFile.c_str()) != 0 && errno != ENOENT) {
    RepairIoError(0, "Deleting " + logFile + ": " + std::strerror(errno));
    return false;
  }
  RepairNote(logFile + " Deleted");
  WriteLogLine(title);
  WriteLogLine("System Directory: " + sys_);
  return true;
}

// ---- the common rebuild -----------------------------------------------------------

namespace {

// Drop loses one record and goes on; Stop ends the whole rebuild, removes the temporary database
// and leaves the old files in place.
enum class TVerdict { Keep, Drop, Stop };

// What one database's rebuild needs beyond the common steps.
template <typename BaseT, typename RecT>
struct TSpecT {
  using Base = BaseT;
  using Rec = RecT;
  std::string dataFile;     // "KZNODE.DAT"
  std::string display;      // "Node Book"
  std::string startLine;
  std::string completeLine;
  // The indexes in the order their keys are added. The texts count positions in this list, not
  // index numbers: with {2, 1, 3} the line "Adding key 1" is about index 2.
  std::vector<int32_t> keyOrder;
  bool keepWithoutKeys = false;  // the node book keeps a record whose key is refused
  // Called once with the temporary directory; must create an empty database there under the name
  // in dataFile, since the replacement looks for its files by that name.
  std::function<std::unique_ptr<Base>(const std::string& dir)> open;
  // Before the first record: false stops the rebuild and keeps the old files
  // (the reason was said).
  std::function<bool()> prepare;
  // Tests and mends a live record: Keep, Drop (the reason was said) or Stop
  // (the rebuild cannot go on; the old files stay).
  std::function<TVerdict(Rec&)> accept;
  std::function<std::string(int32_t nth, const Rec&)> keyText;
  std::function<std::string(const Rec&)> verbose;
  std::function<void(const Rec&)> keysFailed;  // after the record was taken out again
  // The record as a line names it ("node 1:2/3", "echo TAG" ...).
  std::function<std::string(const Rec&)> name;
};

std::string AddKeyText(int32_t nth) { return nth == 1 ? "Adding key 1" : "Adding Key " + std::to_string(nth); }

// A short string whose length byte lies beyond its capacity (a damaged
// record): cut at its first NUL when it has one. False when it has none (the
// record cannot be trusted).
template <size_t N>
bool MendText(ShortStr<N>& field, const char* what, int64_t ref, TRepair& repair, bool& mended) {
  // The length byte is compared with the field's capacity, so an intact field, empty or full, is
  // left alone without a message.
  if (field.len <= N) return true;
  // Bounded by the capacity, because a damaged field may hold no NUL at all; the result N then
  // means "none found". A field of 8 with length byte 200, holding ABC and a NUL, gets length 3.
  const size_t end = strnlen(field.chars, N);
  const unsigned wrote = field.len;
  if (end == N) {
    repair.RepairAlert("! Record " + std::to_string(ref) + " dropped: its " + what + " has the length " +
                       std::to_string(wrote) + " for " + std::to_string(N) + " characters and no end");
    return false;
  }
  // Fits the byte: end is below N, and N is itself below the length byte that brought us here.
  field.len = static_cast<uint8_t>(end);
  mended = true;
  repair.RepairAlert("! Record " + std::to_string(ref) + ": its " + what + " had the length " + std::to_string(wrote) +
                     " for " + std::to_string(N) + " characters; cut at its first NUL to \"" + field.str() + "\"");
  return true;
}

// Every text field of a record through MendText; false when one cannot be mended.
bool MendTexts(TNodeBookRec& r, int64_t ref, TRepair& rp, bool& m) {
  // The chain stops at the first field that cannot be mended, since the record is dropped anyway.
  // A text field added to a record type must be added to its overload too, or a bad length in it
  // reaches code that trusts the length.
  return MendText(r.Sysop, "sysop name", ref, rp, m) && MendText(r.Phone, "phone", ref, rp, m) &&
         MendText(r.AreafixSec.Password, "areafix password", ref, rp, m) &&
         MendText(r.FilefixSec.Password, "filefix password", ref, rp, m) &&
         MendText(r.SessionPwd, "session password", ref, rp, m) && MendText(r.TicPwd, "TIC password", ref, rp, m) &&
         MendText(r.TicArchiver, "TIC archiver", ref, rp, m) && MendText(r.PacketPwd, "packet password", ref, rp, m) &&
         MendText(r.MailArchiver, "mail archiver", ref, rp, m) && MendText(r.SpecialDir, "inbound", ref, rp, m) &&
         MendText(r.ExportPath, "export path", ref, rp, m) && MendText(r.ImportPath, "import path", ref, rp, m);
}
bool MendTexts(TMasterEchoRec& r, int64_t ref, TRepair& rp, bool& m) {
  return MendText(r.NetName, "network", ref, rp, m) && MendText(r.Tag, "tag", ref, rp, m) &&
         MendText(r.Description, "description", ref, rp, m) && MendText(r.FirstWord, "flags", ref, rp, m);
}
bool MendTexts(TMailEchoRec& r, int64_t ref, TRepair& rp, bool& m) {
  return MendText(r.NetName, "network", ref, rp, m) && MendText(r.Tag, "tag", ref, rp, m) &&
         MendText(r.Origin, "origin", ref, rp, m) && MendText(r.Security.Password, "password", ref, rp, m);
}
bool MendTexts(TFileEchoRec& r, int64_t ref, TRepair& rp, bool& m) {
  return MendText(r.NetName, "network", ref, rp, m) && MendText(r.Tag, "tag", ref, rp, m) &&
         MendText(r.PassThruDir, "pass-through directory", ref, rp, m) &&
         MendText(r.Security.Password, "password", ref, rp, m);
}
bool MendTexts(TEchoLinkRec& r, int64_t ref, TRepair& rp, bool& m) {
  return MendText(r.NetName, "network", ref, rp, m) && MendText(r.Tag, "tag", ref, rp, m);
}

// Puts the number together byte by byte, lowest first, so the result does not depend on the
// machine's byte order or on alignment. The bytes 10 02 00 00 give 0x210, which is 528.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

// The old data file must be this database's: its header's record length and
// number of indexes, and (when its index file can be read) the length and
// duplicates rule of each index. Another database's file, or a header that is
// no header, is refused before a record is read.
bool TRepair::CheckShape(const std::string& oldName, int fd, const std::string& display, uint16_t recLen,
                         int32_t numKeys, const TIsamKeyDescs& keys) {
  // Only the start of the file is needed: the record length is at offset 12 and the number of
  // indexes at offset 16, four bytes each.
  uint8_t h[21] = {};
  const ssize_t got = ::pread(fd, h, sizeof h, 0);
  const std::string refuse = oldName + " is not the " + display + "'s data file: ";
  const std::string kept = "; nothing is changed";
  if (got != static_cast<ssize_t>(sizeof h)) {
    RepairIoError(0, refuse + "it holds no database header (" + std::to_string(got < 0 ? 0 : got) + " bytes)" + kept);
    return false;
  }
  const uint32_t fileRecLen = Get32(h + 12), fileKeys = Get32(h + 16);
  // Both numbers must match before a record is read, because Rebuild steps through the file by the
  // size of its own record type; with another length every block after the first would be cut at
  // the wrong place.
  if (fileRecLen != recLen || fileKeys != static_cast<uint32_t>(numKeys)) {
    RepairIoError(0, refuse + "its header gives " + std::to_string(fileRecLen) + "-byte records and " +
                         std::to_string(fileKeys) + " indexes, this database has " + std::to_string(recLen) +
                         "-byte records and " + std::to_string(numKeys) + kept);
    return false;
  }
  TIsamShape shape;
  std::string why;
  // An unreadable index is no ground for refusal: it is among the things a repair replaces. The
  // header test above has then to suffice.
  if (!IsamReadShape(oldName, shape, why)) {
    RepairNote("- The indexes of " + oldName + " are not checked (" + why + "): they are made anew");
    return true;
  }
  for (int32_t k = 1; k <= numKeys; ++k) {
    // Indexes are numbered from 1, while both arrays start at 0.
    const TIsamKeyDesc& want = keys[static_cast<size_t>(k - 1)];
    const TIsamKeyDesc& have = shape.keys[static_cast<size_t>(k - 1)];
    // The duplicates flags are compared as yes or no, so two different nonzero values count as
    // equal.
    if (have.KeyLen != want.KeyLen || (have.AllowDups != 0) != (want.AllowDups != 0)) {
      RepairIoError(0, refuse + "its index " + std::to_string(k) + " has " + std::to_string(have.KeyLen) +
                           "-character keys" + (have.AllowDups ? " with duplicates" : "") + ", this database's " +
                           std::to_string(want.KeyLen) + (want.AllowDups ? " with duplicates" : "") + kept);
      return false;
    }
  }
  return true;
}

template <typename Spec>
bool TRepair::Rebuild(Spec& spec) {
  using Rec = typename Spec::Rec;
  // The system directory is put directly in front of the file name, so it has to end in a slash.
  const std::string oldName = sys_ + spec.dataFile;
  RepairNote(spec.startLine + oldName);
  // The old file is read as plain blocks and not through the engine, so a broken index or free
  // chain cannot hide a record.
  const int fd = ::open(oldName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      // A database no program has made yet: nothing to repair.
      RepairNote("- " + spec.display + " not in use yet (no " + oldName + ")");
      // Success, so that /ALL on an installation that uses only some of the databases does not
      // count as failed.
      return true;
    }
    RepairIoError(DosCodeOf(errno), "Opening Old Database " + oldName + ": " + std::strerror(errno));
    return false;
  }
  // The temporary database: a private directory, as the records may hold passwords.
  const std::string tempDir = sys_ + "$DBTEMP/";
  std::error_code ec;
  // Clears what an earlier, stopped rebuild left. The mkdir below fails if the directory is still
  // there, so old temporary files never mix with new ones.
  std::filesystem::remove_all(tempDir, ec);
  if (::mkdir(tempDir.c_str(), 0700) != 0) {
    RepairIoError(DosCodeOf(errno), "Create Temp Database " + tempDir);
    ::close(fd);
    return false;
  }
  // From here on the engine writes to the temporary database only; the old files are open for
  // reading.
  std::unique_ptr<typename Spec::Base> db = spec.open(tempDir);
  if (!db || !db->IsOpen) {
    RepairDbError("Create Temp Database");
    ::close(fd);
    return false;
  }
  uint16_t recLen = 0;
  int32_t numKeys = 0;
  TIsamKeyDescs descs{};
  db->DescribeFile(recLen, numKeys, descs);
  // The shape is checked first, so prepare opens no other database for a file that is refused
  // anyway.
  if (!CheckShape(oldName, fd, spec.display, static_cast<uint16_t>(sizeof(Rec)), numKeys, descs) ||
      (spec.prepare && !spec.prepare())) {
    ::close(fd);
    // The database object goes before its directory is removed, so that it does not work on
    // deleted files.
    db.reset();
    std::filesystem::remove_all(tempDir, ec);
    return false;
  }
  struct stat st {};
  const int64_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  // The highest record number the file can hold: its blocks less the status record. A file of ten
  // blocks has records 1 to 9, and a free link to 10 is taken as damage.
  const int64_t slots = size / static_cast<int64_t>(sizeof(Rec)) - 1;
  RepairNote("OLD UsedRecs      : " + std::to_string(size / static_cast<int64_t>(sizeof(Rec))) +
             " (includes Status Record)");
  // The new database is this run's alone; its write lock is held throughout.
  db->Lock();
  if (!IsamOK) {
    RepairDbError("Locking the temporary database");
    ::close(fd);
    return false;
  }
  TIsamFileBlock* fb = db->FileBlock;
  int64_t lost = 0;
  bool stopped = false;
  const int64_t blocks = size / static_cast<int64_t>(sizeof(Rec));
  if (Progress) Progress(0, blocks);
  // i counts blocks from 1 and the status record is block 1, so messages name the record as i - 1.
  // The loop has no end condition of its own: it ends on an empty read, a partial block or a Stop.
  for (int64_t i = 1;; ++i) {
    if (Progress && i > 1) Progress(i - 1, blocks);
    Rec rec{};
    const ssize_t n = ::pread(fd, &rec, sizeof rec, static_cast<off_t>((i - 1) * static_cast<int64_t>(sizeof rec)));
    if (n == 0) break;
    if (n != static_cast<ssize_t>(sizeof rec)) {
      RepairIoError(n < 0 ? DosCodeOf(errno) : 100, "Retrieving ref " + std::to_string(i));
      if (n > 0) break;  // a partial last block ends the file
      // A block that cannot be read is named in the log and passed over, so that the records
      // behind it are still saved.
      continue;
    }
    // The first block is the file's status record, whatever its bytes.
    if (i == 1) continue;
    // The first four bytes of a record are its status: 0 is a live record, anything else marks a
    // deleted one.
    uint32_t status = 0;
    std::memcpy(&status, &rec, sizeof status);
    if (status != 0) {
      // A deleted record links the free chain: -1 or another record's number.
      const auto link = static_cast<int32_t>(status);
      if (link != -1 && (link < 1 || link > slots)) {
        ++DamagedRecords;
        RepairAlert("! Record " + std::to_string(i - 1) + " dropped: damaged (its status word " +
                    std::to_string(status) + " is neither 0 nor a free-record link)");
      }
      // A deleted record is not copied, whether its link is sound or not; only an impossible link
      // is counted and reported.
      continue;
    }
    bool mended = false;
    // Must come before accept, the key building and the message texts, which all use the fields by
    // their length bytes.
    if (!MendTexts(rec, i - 1, *this, mended)) {
      ++DamagedRecords;
      continue;
    }
    // Counts the record once, however many of its fields were mended. The program's exit code
    // depends on this counter.
    if (mended) ++DamagedRecords;
    const TVerdict verdict = spec.accept(rec);
    if (verdict == TVerdict::Stop) {
      stopped = true;
      break;
    }
    if (verdict == TVerdict::Drop) continue;
    int32_t ref = 0;
    // The engine gives the record its number in ref. It can differ from the old one, as deleted
    // records leave no gap in the new file.
    IsamAddRec(fb, ref, &rec, sizeof rec);
    if (!IsamOK) {
      RepairDbError("Adding rec");
      RepairAlert("! Record " + std::to_string(i - 1) + " (" + spec.name(rec) + ") could not be added");
      // Counted apart from dropped records: a single one of these keeps the old files from being
      // replaced.
      ++lost;
      continue;
    }
    bool keysOk = true;
    // Remembers the indexes that took their key, so that exactly these are undone if a later one
    // refuses.
    std::vector<int32_t> added;
    for (size_t nth = 0; nth < spec.keyOrder.size(); ++nth) {
      const int32_t k = spec.keyOrder[nth];
      // The key is built from the record as accept left it, so a field changed there, such as an
      // empty network name, is indexed under its new value.
      IsamAddKey(fb, k, ref, db->KeyOf(&rec, k));
      if (!IsamOK) {
        RepairDbError(spec.keyText(static_cast<int32_t>(nth + 1), rec));
        keysOk = false;
        // The remaining indexes are not tried. The node book keeps such a record with the keys it
        // has got: refused by index 2, it can still be found through index 1.
        break;
      }
      added.push_back(k);
    }
    if (!keysOk && !spec.keepWithoutKeys) {
      // A record none of its indexes find would only take room: taken out.
      for (int32_t k : added) IsamDeleteKey(fb, k, ref, db->KeyOf(&rec, k));
      IsamDeleteRec(fb, ref);
      // keysFailed tells success from failure by the status of the record deletion above, so no
      // engine call may come between the two.
      if (spec.keysFailed) spec.keysFailed(rec);
      continue;
    }
    if (keysOk && Verbose && spec.verbose) RepairNote(spec.verbose(rec));
  }
  if (Progress) Progress(blocks, blocks);
  ::close(fd);
  // The temporary database is unlocked, closed and removed, in this order; the old files have not
  // been touched.
  if (stopped) {
    db->Unlock();
    db.reset();
    std::filesystem::remove_all(tempDir, ec);
    RepairAlert("! " + oldName + " is kept as it was");
    return false;
  }
  // The counts are asked for while the database is still open, as fb belongs to the object that is
  // released below.
  RepairNote("NEW UsedRecs      : " + std::to_string(IsamUsedRecs(fb)));
  for (int32_t j = 1; j <= numKeys; ++j)
    RepairNote("NEW UsedKey # (" + std::to_string(j) + ") : " + std::to_string(IsamUsedKeys(fb, j)));
  db->Unlock();
  // Closed before the replacement, which renames these very files.
  db.reset();
  // A cancel asked for during the copy takes effect here, the last point at which the old files
  // are still untouched.
  if (CancelRequest) return false;
  if (lost > 0) {
    // A record the engine could not take would be gone with the old files.
    RepairAlert("! " + std::to_string(lost) + " record(s) could not be added: " + oldName + " is kept as it was");
    return false;
  }
  // Path and name without extension, such as $DBTEMP/KZNODE below the system directory;
  // ReplaceDatabase adds each extension itself.
  const std::string tempBase = tempDir + Base(spec.dataFile);
  if (!ReplaceDatabase(oldName, tempBase, spec.display)) return false;
  RepairNote(spec.completeLine);
  return true;
}

// The node book takes every live record whose texts could be read or mended, and through
// keepWithoutKeys even one whose key an index refuses.
bool TRepair::RebuildNodeBook() {
  TSpecT<TNBBase, TNodeBookRec> spec;
  spec.dataFile = "KZNODE.DAT";
  spec.display = "Node Book";
  spec.startLine = "* Rebuilding node book. ";
  spec.completeLine = "- Node Book Database Repair Complete";
  spec.keyOrder = {1, 2};
  spec.keepWithoutKeys = true;
  spec.open = [](const std::string& dir) { return std::make_unique<TNBBase>(dir); };
  spec.accept = [](TNodeBookRec&) { return TVerdict::Keep; };
  spec.name = [](const TNodeBookRec& r) { return "node " + AddrToStr(r.Addr) + " " + r.Sysop.str(); };
  spec.keyText = [](int32_t nth, const TNodeBookRec&) { return "Adding key " + std::to_string(nth); };
  spec.verbose = [](const TNodeBookRec& r) {
    return "Reindexed Node: " + AddrToStr(r.Addr) + " (" + r.Sysop.str() + ")";
  };
  return Rebuild(spec);
}

// kind 2 is the file list; any other value is taken as mail, for which the program passes 1.
bool TRepair::RebuildMasterList(uint8_t kind) {
  const std::string word = kind == 2 ? "File" : "Mail";
  TSpecT<TMasterEchoBase, TMasterEchoRec> spec;
  spec.dataFile = kind == 2 ? "KZFNETDB.DAT" : "KZMNETDB.DAT";
  spec.display = "Master " + word;
  spec.startLine = "* Rebuilding Master " + word + " Echo: ";
  spec.completeLine = "- Master " + word + " Database Repair Complete";
  spec.keyOrder = {2, 1, 3};
  // This database type is opened by its full file name, where the node book and echo types take a
  // directory.
  spec.open = [file = spec.dataFile](const std::string& dir) { return std::make_unique<TMasterEchoBase>(dir + file); };
  spec.accept = [](TMasterEchoRec&) { return TVerdict::Keep; };
  spec.name = [](const TMasterEchoRec& r) { return "echo " + r.Tag.str() + " of " + r.NetName.str(); };
  spec.keyText = [](int32_t nth, const TMasterEchoRec&) { return AddKeyText(nth); };
  spec.verbose = [](const TMasterEchoRec& r) { return "New Master Record: " + r.Tag.str(); };
  return Rebuild(spec);
}

namespace {

// Builds the spec shared by mail and file echoes; the record type and kind must belong together.
// Its functions hold a reference to repair, so the spec must not outlive it.
template <typename Base, typename Rec>
TSpecT<Base, Rec> EchoSpec(TRepair& repair, uint8_t kind) {
  const std::string word = kind == 2 ? "File" : "Mail";
  TSpecT<Base, Rec> spec;
  spec.dataFile = kind == 2 ? "KZFECHO.DAT" : "KZMECHO.DAT";
  spec.display = word + " Echo Database";
  spec.startLine = "* Rebuilding " + word + " Echo Database. ";
  spec.completeLine = "- " + word + " Echo Database Repair Complete";
  spec.keyOrder = {1, 2, 3, 4, 5};
  spec.open = [](const std::string& dir) { return std::make_unique<Base>(dir); };
  const std::string netFile = repair.SysDir() + (kind == 2 ? "KZFNET.DAT" : "KZMNET.DAT");
  spec.accept = [&repair, netFile, word](Rec& r) {
    // Filled in before the network search and before the keys are built, so file, record and index
    // agree on the name.
    if (r.NetName.view().empty()) r.NetName.assign("UNKNOWN");
    // Looked up in the file each time: an earlier echo may have added it.
    bool found = false;
    // A network file that does not exist yet leaves found at false, and AddNetworkToFile then
    // creates it.
    if (std::ifstream f{netFile, std::ios::binary}) {
      TNetworkRec n{};
      while (!found && f.read(reinterpret_cast<char*>(&n), sizeof n)) found = n.Name.view() == r.NetName.view();
    }
    if (!found) {
      repair.RepairNote("! Adding New " + word + " Network : \"" + r.NetName.str() + "\"");
      TNetworkRec n{};
      n.Name.assign(r.NetName.view());
      // The new network takes its level and flags from the first echo that names it. Later echoes
      // of the same network find it there and do not change it.
      n.NeedLevel = r.Security.Level;
      n.NeedFlags = r.Security.Flags;
      // A network that cannot be added is reported, but the echo itself is kept.
      if (!AddNetworkToFile(netFile, n)) repair.RepairIoError(DosCodeOf(errno), "Adding network to " + netFile);
    }
    return TVerdict::Keep;
  };
  spec.name = [](const Rec& r) {
    return "echo " + r.Tag.str() + " conference " + std::to_string(static_cast<uint16_t>(r.Conference));
  };
  spec.keyText = [](int32_t nth, const Rec& r) {
    if (nth != 1) return AddKeyText(nth);
    return "Adding key 1 (Conf: " + std::to_string(static_cast<uint16_t>(r.Conference)) + " Echo: " + r.Tag.str() +
           " Net: " + r.NetName.str() + ")";
  };
  spec.keysFailed = [&repair](const Rec& r) {
    if (IsamOK)
      repair.RepairAlert("Echo Record Deleted: " + r.Tag.str());
    else
      repair.RepairDbError("Deleting Echo: " + r.Tag.str() + " Net: " + r.NetName.str() + ")");
  };
  spec.verbose = [word](const Rec& r) {
    return "New " + word + " Record. Conf: " + std::to_string(static_cast<uint16_t>(r.Conference)) +
           " Echo: " + r.Tag.str() + " Net: " + r.NetName.str() + ")";
  };
  return spec;
}

}  // namespace

bool TRepair::RebuildMailEchoes() {
  auto spec = EchoSpec<TMailEchoBase, TMailEchoRec>(*this, 1);
  return Rebuild(spec);
}

bool TRepair::RebuildFileEchoes() {
  auto spec = EchoSpec<TFileEchoBase, TFileEchoRec>(*this, 2);
  return Rebuild(spec);
}

bool TRepair::RebuildEchoLinks(uint8_t kind) {
  const bool file = kind == 2;
  const std::string word = file ? "File" : "Mail";
  TSpecT<TEchoLinkBase, TEchoLinkRec> spec;
  spec.dataFile = file ? "KZFLINK.DAT" : "KZMLINK.DAT";
  spec.display = word + " link Database";
  spec.startLine = "* Rebuilding " + word + " Echo Links: ";
  spec.completeLine = "- " + word + " Echo Link Database Repair Complete";
  spec.keyOrder = {2, 1, 3, 4};
  spec.open = [file = spec.dataFile](const std::string& dir) { return std::make_unique<TEchoLinkBase>(dir + file); };
  // The echoes and nodes are read from the databases as they stand, held open
  // for the whole rebuild. A link is dropped only because its echo or node is
  // not there: when they cannot be read the links are kept as they are.
  auto mail = std::make_shared<std::unique_ptr<TMailEchoBase>>();
  auto files = std::make_shared<std::unique_ptr<TFileEchoBase>>();
  auto nodes = std::make_shared<std::unique_ptr<TNBBase>>();
  const std::string echoFile = sys_ + (file ? "KZFECHO.DAT" : "KZMECHO.DAT");
  const std::string echoName = word + " Echo Database";
  // A database that is not there, named: every link would be dropped for it
  // (opening it makes it empty). A link database without a live link needs
  // neither, so the refusal waits for the first link.
  auto missing = std::make_shared<std::string>();
  const std::string linkFile = sys_ + spec.dataFile;
  spec.prepare = [this, mail, files, nodes, file, echoFile, echoName, linkFile, missing]() {
    const auto refuse = [&](const std::string& what, const std::string& why) {
      RepairIoError(0, "The links cannot be checked: the " + what + " " + why + "; " + linkFile + " is kept as it was");
      return false;
    };
    const std::string nodeFile = sys_ + "KZNODE.DAT";
    missing->clear();
    for (const auto& [name, path] : {std::pair{echoName, echoFile}, std::pair{std::string("Node Book"), nodeFile}})
      if (!Exists(path) && missing->empty()) *missing = name + " " + path + " is not there";
    // Returns before anything is opened, since opening would create the missing database. accept
    // stops at the first live link instead, and a file without one goes through.
    if (!missing->empty()) return true;
    const auto failed = [&](const std::string& what, const std::string& path) {
      return refuse(what, path + " cannot be read (IsamError " + std::to_string(IsamError) + " " +
                              IsamErrorText(IsamError) + ")");
    };
    if (file) {
      *files = std::make_unique<TFileEchoBase>(sys_);
      if (!(*files)->IsOpen) return failed(echoName, echoFile);
    } else {
      *mail = std::make_unique<TMailEchoBase>(sys_);
      if (!(*mail)->IsOpen) return failed(echoName, echoFile);
    }
    *nodes = std::make_unique<TNBBase>(sys_);
    if (!(*nodes)->IsOpen) return failed("Node Book", nodeFile);
    return true;
  };
  // Each echo and node is looked up once: a link file holds many links of each.
  struct TEchoSeen {
    bool found;
    TSecurityRec need;
  };
  struct TNodeSeen {
    bool found;
    TSecurityRec have;
  };
  // Keeps the answers "not there" as well, so a thousand links to a deleted echo cost one search.
  // A failed lookup is not stored, as it ends the rebuild.
  auto echoSeen = std::make_shared<std::unordered_map<std::string, TEchoSeen>>();
  auto nodeSeen = std::make_shared<std::unordered_map<uint64_t, TNodeSeen>>();
  // The echoes whose change (tag, network, security) a killed program left
  // half done: their links are moved by the change's finish, never dropped
  // here for an echo that is not found under its old or new tag yet.
  auto pending = std::make_shared<std::set<std::string>>(PendingEchoChangeTags(sys_, kind));
  auto pendingNoted = std::make_shared<std::set<std::string>>();
  // Likewise the nodes whose change (address, security) a killed program left
  // half done: their links follow the node when the change is finished.
  auto pendingNodes = std::make_shared<std::set<std::string>>(PendingNodeChangeAddrs(sys_));
  auto nodesNoted = std::make_shared<std::set<std::string>>();
  spec.accept = [this, mail, files, nodes, file, word, echoName, echoSeen, nodeSeen, pending, pendingNoted,
                 pendingNodes, nodesNoted, missing, linkFile](TEchoLinkRec& r) {
    if (!missing->empty()) {
      RepairIoError(0, "The links cannot be checked: the " + *missing + "; " + linkFile + " is kept as it was");
      return TVerdict::Stop;
    }
    const std::string tag = r.Tag.str();
    const std::string node = AddrToStr(r.Node);
    if (pending->count(StrUpCase(tag))) {
      // The insert succeeds once per tag, so the note appears once however many links the echo
      // has.
      if (pendingNoted->insert(StrUpCase(tag)).second)
        RepairNote(word + " Echo \"" + tag + "\" has a change pending: its links are kept");
      return TVerdict::Keep;
    }
    auto e = echoSeen->find(tag);
    if (e == echoSeen->end()) {
      TEchoSeen seen{};
      TLookup outcome;
      if (file) {
        TFileEchoRec rec{};
        outcome = LookupEchoByTag(**files, tag, rec);
        seen.need = rec.Security;
      } else {
        TMailEchoRec rec{};
        outcome = LookupEchoByTag(**mail, tag, rec);
        seen.need = rec.Security;
      }
      if (outcome == TLookup::Failed) {
        RepairDbError("Looking up " + word + " Echo \"" + tag + "\" in the " + echoName);
        // Going on would drop links of an echo that may well exist, so an unanswered lookup ends
        // the rebuild and the old file stays.
        return TVerdict::Stop;
      }
      seen.found = outcome == TLookup::Found;
      e = echoSeen->emplace(tag, seen).first;
    }
    if (!e->second.found) {
      RepairNote(word + " Echo \"" + tag + "\" does not exist. Deleting Link for " + node);
      return TVerdict::Drop;
    }
    // Tested only after the echo was found: a link to an echo that is gone is dropped even when
    // its node has a change pending.
    if (pendingNodes->count(node)) {
      if (nodesNoted->insert(node).second) RepairNote("Node " + node + " has a change pending: its links are kept");
      return TVerdict::Keep;
    }
    const TFtnAddr a = r.Node;
    // Each part of the address has its own 16 bits, so different addresses get different keys:
    // 1:2/3.4 becomes 0x0001000200030004. The parts are widened before the shift, which would
    // otherwise push them out of a smaller type.
    const uint64_t key = (uint64_t{a.zone} << 48) | (uint64_t{a.net} << 32) | (uint64_t{a.node} << 16) | a.point;
    auto n = nodeSeen->find(key);
    if (n == nodeSeen->end()) {
      TNodeBookRec rec{};
      const TLookup outcome = LookupOutcome((*nodes)->FindNode(node, rec) >= 0);
      if (outcome == TLookup::Failed) {
        RepairDbError("Looking up node " + node + " in the Node Book");
        return TVerdict::Stop;
      }
      // File links are judged by the node's filefix security, mail links by its areafix security.
      n = nodeSeen->emplace(key, TNodeSeen{outcome == TLookup::Found, file ? rec.FilefixSec : rec.AreafixSec}).first;
    }
    if (!n->second.found) {
      RepairNote("Node " + node + " does not exist. Deleting Link " + tag);
      return TVerdict::Drop;
    }
    // The node's security must satisfy what the echo asks for; both sides come from the two caches
    // filled above.
    if (!SecurityAllows(n->second.have, e->second.need)) {
      RepairNote("Node " + node + " Security Mismatch. Deleting " + word + " Link " + tag);
      return TVerdict::Drop;
    }
    return TVerdict::Keep;
  };
  spec.name = [](const TEchoLinkRec& r) { return "link " + AddrToStr(r.Node) + " " + r.Tag.str(); };
  spec.keyText = [](int32_t nth, const TEchoLinkRec&) { return AddKeyText(nth); };
  spec.verbose = [](const TEchoLinkRec& r) { return "Reindexed Node/Link: " + AddrToStr(r.Node) + "/" + r.Tag.str(); };
  return Rebuild(spec);
}

// ---- replacing the old files ------------------------------------------------------

bool TRepair::ReplaceDatabase(const std::string& oldName, const std::string& tempBase, const std::string& displayName) {
  const std::string base = Base(oldName);
  const std::string journal = base + ".RPJ";
  // Lets a caller break off after a numbered step, leaving the files as a program ended at that
  // point would: 1 journal written, 2 to 4 old files moved aside, 5 new files in place, 6
  // committed, 7 backups deleted.
  const auto stop = [this](int step) { return StopAfterStep && StopAfterStep(step); };
  RepairNote("- Deleting old database");
  {
    // Any program holding the database keeps it: nothing is touched then.
    TIsamRebuildResult result;
    // The probe lives in this block only and is gone before the first rename below.
    TIsamRebuildJob probe(result, nullptr);
    if (Exists(oldName) && !probe.Begin(oldName)) {
      // The reason is known only from the message text, so the words "is open" here must stay the
      // same as in the messages of the rebuild job.
      const bool inUse = !result.messages.empty() && result.messages.back().find("is open") != std::string::npos;
      RepairIoError(inUse ? 5 : 0, inUse ? "Deleting " + oldName : result.messages.back());
      if (inUse) RepairOpenError(displayName);
      return false;
    }
  }
  // The new files take the old ones' modes (the node book's stay the owner's).
  struct stat oldSt {};
  if (::stat(oldName.c_str(), &oldSt) == 0)
    for (const char* ext : kExts) {
      const std::string fresh = tempBase + "." + ext;
      // Only read and write bits are carried over: a file of mode 0600 gives new files of 0600.
      // Done before the swap, so the new files never stand under the old names with wider rights.
      if (Exists(fresh) && ::chmod(fresh.c_str(), oldSt.st_mode & 0666) != 0) {
        RepairIoError(DosCodeOf(errno), "Setting the mode of " + fresh);
        return false;
      }
    }
  // Records which files the old set had, for example "DIA IX DAT", while they still have their
  // names. Settle needs it to tell an old file not yet moved from a new one without a predecessor.
  std::string exts;
  for (const char* ext : kExts)
    if (Exists(base + "." + ext)) exts += std::string(exts.empty() ? "" : " ") + ext;
  // Must be on disk before the first rename; without it a later start would not know that the
  // backups belong to a stopped replacement.
  if (!WriteJournal(journal, tempBase, exts, false)) {
    RepairIoError(DosCodeOf(errno), "Writing " + journal);
    return false;
  }
  if (stop(1)) return false;
  int step = 1;
  for (const char* ext : kExts) {
    ++step;
    const std::string from = base + "." + ext;
    if (Exists(from) && std::rename(from.c_str(), BackupName(base, ext).c_str()) != 0) {
      RepairIoError(DosCodeOf(errno), "Renaming " + from);
      // The journal has no COMMIT yet, so this puts back the files already moved.
      Settle(journal);
      return false;
    }
    if (stop(step)) return false;
  }
  RepairNote("- Renaming new temp database to standard names");
  for (const char* ext : {"DAT", "IX", "DIA"}) {
    const std::string from = tempBase + "." + ext;
    const std::string to = base + "." + ext;
    if (Exists(from) && std::rename(from.c_str(), to.c_str()) != 0) {
      RepairIoError(DosCodeOf(errno), "Renaming " + from);
      Settle(journal);
      return false;
    }
  }
  // The new names should reach the disk before COMMIT does, because after COMMIT the backups are
  // deleted and there is no way back.
  SyncDir(FilePathOf(oldName));
  if (stop(5)) return false;
  if (!WriteJournal(journal, tempBase, exts, true)) {
    RepairIoError(DosCodeOf(errno), "Writing " + journal);
    // The journal without COMMIT still stands, so the new files are replaced by the backups again.
    Settle(journal);
    return false;
  }
  if (stop(6)) return false;
  for (const char* ext : kExts) ::unlink(BackupName(base, ext).c_str());
  // The old files' journal (written back when they were checked above) belongs
  // to files that are gone; the next open makes one for the new files.
  ::unlink((base + ".JNL").c_str());
  if (stop(7)) return false;
  ::unlink(journal.c_str());
  std::error_code ec;
  // Removes the whole temporary directory, with any file that was not renamed. It comes last, when
  // the journal no longer needs it.
  std::filesystem::remove_all(FilePathOf(tempBase), ec);
  return true;
}

// Finishes (committed) or undoes (not committed) the replacement of journal.
bool TRepair::Settle(const std::string& journal) {
  // Cuts ".RPJ", which leaves the same base that ReplaceDatabase built the journal's name from.
  const std::string base = journal.substr(0, journal.size() - 4);
  std::ifstream f(journal);
  std::string temp, exts, commit;
  std::getline(f, temp);
  std::getline(f, exts);
  std::getline(f, commit);
  f.close();
  bool ok = true;
  // The new set is complete once this word is there, so only the deletion of the backups may be
  // left to do.
  if (commit == "COMMIT") {
    for (const char* ext : kExts) ::unlink(BackupName(base, ext).c_str());
  } else {
    // Spaces on both sides let the search below match whole extensions, the first and last
    // included.
    const std::string had = " " + exts + " ";
    for (const char* ext : kExts) {
      const std::string bak = BackupName(base, ext);
      const std::string name = base + "." + ext;
      // A backup is renamed over whatever has the standard name. Without one, a file the old set
      // had was never moved and is left alone: stopped after DIA was moved, DIA goes back while IX
      // and DAT stay.
      if (Exists(bak)) {
        if (std::rename(bak.c_str(), name.c_str()) != 0) {
          RepairIoError(DosCodeOf(errno), "Restoring " + name);
          ok = false;
        }
      } else if (had.find(" " + std::string(ext) + " ") == std::string::npos) {
        ::unlink(name.c_str());  // a new file with no old one to go back to
      }
    }
  }
  SyncDir(FilePathOf(journal));
  // When a file could not be put back the journal stays, so the next start tries again.
  if (ok) ::unlink(journal.c_str());
  return ok;
}

bool TRepair::FinishEchoChanges(bool setAsideUnreadable) {
  // The leading colons call the free function of the same name; without them the method would be
  // meant.
  const TEchoChangeFinish f = ::FinishEchoChanges(sys_, nullptr, setAsideUnreadable);
  for (const std::string& l : f.Lines) {
    if (!l.empty() && l[0] == '!')
      RepairAlert(l);
    else
      RepairNote(l);
  }
  // A marker set aside counts as damage, so the command-line program ends with its "damaged" exit
  // code even if every rebuild went well.
  DamagedRecords += f.SetAside;
  // True when no marker is left over: with three markers, two finished and one set aside is
  // enough. No markers at all is true as well.
  return f.Finished + f.SetAside == f.Markers;
}

bool TRepair::RecoverInterruptedReplaces() {
  // The names are collected first, because settling a journal renames and deletes files in the
  // directory being read.
  std::vector<std::string> journals;
  if (DIR* d = ::opendir(sys_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      // The ending is compared without regard to case. A leftover ".RPJ.new" does not match and is
      // passed over, as it never became a journal.
      if (n.size() > 4 && StrUpCase(n.substr(n.size() - 4)) == ".RPJ") journals.push_back(sys_ + n);
    }
    ::closedir(d);
  }
  bool ok = true;
  for (const std::string& j : journals) {
    // Read here only to choose the message; Settle reads the journal again and decides for itself.
    std::ifstream f(j);
    std::string temp, exts, commit;
    std::getline(f, temp);
    std::getline(f, exts);
    std::getline(f, commit);
    const std::string name = j.substr(0, j.size() - 4) + ".DAT";
    if (commit == "COMMIT")
      RepairAlert("! " + name + ": finishing the replacement a stopped repair left");
    else
      RepairAlert("! " + name + ": the old database is put back (a stopped repair left it half replaced)");
    // One failure does not stop the others: each database has its own journal and is settled
    // independently.
    if (!Settle(j)) ok = false;
  }
  return ok;
}
