/*
 * Answers AREAFIX and FILEFIX messages in two stages that meet in work files under WorkPath.
 * HandleFixRequest checks the requester and password, runs the message's lines through a fix
 * manager and writes a work file: a binary request record, then the report text.
 * CreateRequestReports later posts each work file as a message, deletes it and sends on the uplink
 * requests waiting beside it. RequestNode, HostAddrText and RequestName outlive a call, and the
 * report stage falls back on the first two. The rest checks nodelist entries and bounces mail
 * through a loadable library.
 */
#include "engine/tossfix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "common/archlib.h"
#include "common/attrlib.h"
#include "common/dosextra.h"
#include "common/kzfuncs.h"
#include "common/strlib.h"
#include "common/xmplib.h"
#include "databases/aliaslib.h"
#include "databases/nlfind.h"
#include "engine/fixmgr.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

// Ends the report lines in the work file; BuildReport reads them back through ReadLines, which
// drops the CR, and posts an LF-only copy.
constexpr const char* kEol = "\r\n";
constexpr const char* kReplyFrom = "Vantorim Ravelo";
// Bit of the node's AreafixOptions that must be set before %RESCAN is accepted.
constexpr uint32_t kOptRescan = 8;
// In a session these two fixed values go into the request record; otherwise both are derived from
// ForwardFlags.
constexpr uint32_t kSessionOutFlags = 0xC04;
constexpr uint16_t kSessionAttr = 0x200B;

// A manager or poster whose log lines go to the tosser's log. A secret it is
// given (the uplink's areafix password, the subject of an uplink request) is
// masked first: a failed post lists the subject.
template <typename Base>
class TLogToOwner : public Base {
 public:
  // The owner is held by reference and must outlive this object. An empty secret means that
  // nothing is masked.
  explicit TLogToOwner(TBasicProcessClass& owner, std::string secret = {})
      : owner_(owner), secret_(std::move(secret)) {}
  void WriteLog(const std::string& text) override {
    // The empty secret must leave here: find("") matches at every position, so the loop below
    // would insert masks without end.
    if (secret_.empty() || text.find(secret_) == std::string::npos) return owner_.WriteLog(text);
    std::string shown = text;
    // The search goes on behind the inserted mask, so a secret that also occurs within the mask
    // text cannot be found again there.
    for (size_t at = 0; (at = shown.find(secret_, at)) != std::string::npos; at += kPwdMask.size())
      shown.replace(at, secret_.size(), kPwdMask);
    owner_.WriteLog(shown);
  }

 private:
  TBasicProcessClass& owner_;
  std::string secret_;
};
using TRequestManager = TLogToOwner<TFixManager>;
using TReplyPoster = TLogToOwner<TPostMessage>;

// Cuts the text to size - 1 bytes and fills the rest with zeros, so the field is terminated and
// keeps no old bytes. With size 36, a 40-byte name keeps its first 35. The size must be at least
// 1, as size - 1 would wrap at 0.
void SetCText(char* field, size_t size, std::string_view text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// Stops at the first zero or at the end of the field, so a field filled to its last byte needs no
// terminator.
std::string CText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

bool Contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// The files of dir matching mask, in name order.
std::vector<std::string> MatchingFiles(const std::string& dir, const std::string& mask) {
  std::vector<std::string> out;
  std::error_code ec;
  // A directory that cannot be opened gives an empty list, not an exception. Results are dir +
  // name, so dir has to end with its separator; an empty dir searches the current one and gives
  // bare names.
  for (const auto& e : std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    const std::string name = e.path().filename().string();
    if (plat::WildcardMatch(mask, name)) out.push_back(dir + name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A fresh work file beside the others: prefix + 6 random characters; "" when
// none could be made.
std::string MakeTempFile(const std::string& dir, const std::string& prefix) {
  // mkstemp replaces the six X's in place and creates the file, which reserves the name. The
  // descriptor is closed at once and WriteLfFile opens the file again by name; the caller has to
  // delete it.
  std::string tmpl = dir + prefix + "XXXXXX";
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) return "";
  ::close(fd);
  return tmpl;
}

// Reads the lines of a text file (CR LF or LF ends a line).
bool ReadLines(const std::string& path, std::vector<std::string>& lines, size_t skipBytes = 0) {
  // Binary mode leaves the bytes as they are, so skipBytes is an exact offset past a binary
  // record. Lines are added to those already in the vector, and a last line without a line end
  // counts too.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  if (skipBytes) in.seekg(static_cast<std::streamoff>(skipBytes));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return true;
}

// Writes the lines from index from onward, each ended by LF, over any old content. The flush comes
// before the test so that a late write error also gives false.
bool WriteLfFile(const std::string& path, const std::vector<std::string>& lines, size_t from) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (size_t i = from; i < lines.size(); ++i) out << lines[i] << '\n';
  out.flush();
  return static_cast<bool>(out);
}

uint16_t NetmailConfForZone(uint16_t zone, uint16_t fallback) {
  const int32_t conf = GetZoneNetmailConference(zone);
  // 0xFFFF from the lookup selects the fallback conference.
  return conf == 0xFFFF ? fallback : static_cast<uint16_t>(conf);
}

}  // namespace

TTossFix::TTossFix(const std::string& sysDir, const TKZConfig& cfg) : TTossPacket(sysDir, cfg) {}

TTossFix::~TTossFix() = default;

// Both reports and uplink requests are posted through here; their callers take a result above 0 as
// success.
int32_t TTossFix::PostMessage(TPostMessage& post) { return post.PostFile(); }

// ---------------------------------------------------------------------------
// Requests

int32_t TTossFix::ProcessFixRequest() {
  // Without a current packet message there is nothing to handle. Otherwise its fixed-size fields
  // are copied into strings, so HandleFixRequest does not depend on the packet layout.
  if (!Pkt) return 0;
  TFixMessage msg;
  msg.ToName = CText(Pkt->ToName, sizeof Pkt->ToName);
  msg.FromName = CText(Pkt->FromName, sizeof Pkt->FromName);
  msg.Subject = CText(Pkt->Subject, sizeof Pkt->Subject);
  msg.Text = MsgText;
  msg.Orig = Pkt->OrigAddr.address;
  return HandleFixRequest(msg);
}

std::string TTossFix::NewRequestName(const std::string& ext) {
  // A session keeps its first name, so an area and a file request of one session share the base
  // name and differ in the extension.
  if (InSession && !RequestName.empty()) return RequestName;
  // The tick count alone repeats within a tick: step on to a name no waiting
  // work file of either kind has.
  uint32_t n = plat::GetTickCount();
  // The limit keeps the search finite; after 100000 taken names the next number is returned
  // without a check.
  for (int tries = 0; tries < 100000; ++tries, ++n) {
    const std::string name = LongToHex(n);
    std::error_code ec;
    if (!std::filesystem::exists(WorkPath + name + ".AF$", ec) &&
        !std::filesystem::exists(WorkPath + name + ".FF$", ec) &&
        !std::filesystem::exists(WorkPath + name + "." + ext, ec))
      return name;
  }
  return LongToHex(n);
}

// Uses RequestNode and HostAddrText, so both must be set before the call. The command line is
// printed as given; the caller masks the password first.
void TTossFix::WriteReplyHead(std::ostream& f, const std::string& processor, const std::string& commandLine) {
  const std::string rule = StrOfChar('=', 75);
  const TFtnAddr reqAddr = RequestNode.Addr;
  f << kEol << StrCenter("Vantorim Ravelo/Win/Brakken5! v3.0pr", 75) << kEol
    << StrCenter(StrProperCase(processor) + " Request Manager Report", 75) << kEol << rule << kEol
    << "Host System       : " << HostAddrText << ", " << SysopName << kEol
    << "Your System       : " << AddrToStr(reqAddr) << ", " << RequestNode.Sysop.str() << kEol
    << "Request Processor : " << processor << kEol << "Command Line      : " << commandLine << kEol << rule
    << kEol;
}

// The result is 0 on every path, for a refused request as well as a completed one, so it says
// nothing about success. Outcomes go to the log and the work file.
int32_t TTossFix::HandleFixRequest(const TFixMessage& msg) {
  std::string processor = StrUpCase(msg.ToName.substr(0, 80));
  // The subject is raised to upper case like the account's password further down, which makes the
  // password comparison ignore case.
  const std::string commandLine = StrUpCase(msg.Subject.substr(0, 80));
  processor = StrTrimBoth(processor);
  // A message to any other name ends here, before anything is logged, looked up or created.
  if (processor != "AREAFIX" && processor != "FILEFIX") return 0;
  const bool areafix = processor == "AREAFIX";

  // 2. The requesting node.
  RequestNode = TNodeBookRec{};
  const std::string origText = AddrToStr(msg.Orig);
  const bool found = FindNode(origText, RequestNode);
  const std::string fromUpper = StrUpCase(msg.FromName).substr(0, 35);
  if (!found) {
    WriteLog("! Insecured " + processor + " Request. Node Address : " + origText);
    // An unknown node gets a blank record with just the sender's name and address, so that a reply
    // still has a destination. Whether the request goes on is decided in step 9.
    RequestNode = TNodeBookRec{};
    RequestNode.Sysop = fromUpper;
    RequestNode.Addr = msg.Orig;
  }
  if (!RequestNode.Sysop.view().empty()) RequestNode.Sysop = fromUpper;

  // 3. By kind.
  const std::string ext = areafix ? "AF$" : "FF$";
  const bool pwdRequired = areafix ? ForceAreafixPwd : ForceFilefixPwd;
  const std::string nodePwd = StrUpCase((areafix ? RequestNode.AreafixSec : RequestNode.FilefixSec).Password.view()).substr(0, 25);
  const uint32_t options = areafix ? RequestNode.AreafixOptions : RequestNode.FilefixOptions;
  // A password set on the account is checked even when the setting does not force one. With
  // neither, the whole subject is read as switches.
  const bool checkPwd = pwdRequired || !nodePwd.empty();

  WriteLog("% " + processor + " Request Activated!");

  // 5. The work file; it holds the packet password, so only the owner reads it.
  RequestName = NewRequestName(ext);
  const std::string workFile = WorkPath + RequestName + "." + ext;
  plat::File file;
  // A reused session name can lead to a file that already exists; the fchmod after the open sets
  // the mode on that one too.
  if (file.Open(workFile, plat::kAccessReadWrite, plat::kShareRead, plat::FileCreate::CreateAlways, 0600) != 0) {
    WriteLog(" ! Error Create " + processor + " Response File " + workFile);
    return 0;
  }
  ::fchmod(file.Fd(), 0600);

  // 6. The own address of this run's replies.
  if (HostAddrText.empty()) {
    HostAddrText = FullAddrToStr(MainAddr);
    const uint16_t pktZone = NodeRec.Addr.zone;
    TAliasRec aka{};
    if (!ZoneMatch(pktZone, MainAddr.address.zone) && FindAkaForZone(pktZone, "", aka))
      HostAddrText = FullAddrToStr(aka.Addr);
    WriteLog("- Using Host Address: " + HostAddrText);
  }

  // 7. The request record.
  TFixRequestRec rec{};
  // Clears the padding between the fields too, so no stray memory gets into the file with the
  // record.
  std::memset(&rec, 0, sizeof rec);
  // BuildReport and CreateRequestReports accept a record only with this mark; without it they use
  // their defaults.
  rec.Mark = kFixRequestMark;
  rec.RecSize = sizeof(TFixRequestRec);
  const TFtnAddr hostAddr = StrToAddr(HostAddrText);
  rec.PktOrig = hostAddr;
  // This is NodeRec's address, while MsgDest below is the requester's, and the two can differ.
  // BuildReport addresses the post by this one and picks the netmail conference by the zone of
  // MsgDest.
  rec.PktDest = NodeRec.Addr;
  SetCText(rec.FromName, sizeof rec.FromName, kReplyFrom);
  SetCText(rec.ToName, sizeof rec.ToName, msg.FromName);
  SetCText(rec.Subject, sizeof rec.Subject, StrProperCase(processor) + " Report");
  TFtnAddr msgOrig = hostAddr;
  {
    // The same zone choice as for HostAddrText, made here for the requester's own zone and
    // starting from the host address.
    const uint16_t reqZone = RequestNode.Addr.zone;
    TAliasRec aka{};
    if (!ZoneMatch(reqZone, hostAddr.zone) && FindAkaForZone(reqZone, "", aka)) msgOrig = aka.Addr.address;
  }
  rec.MsgOrig = msgOrig;
  rec.MsgDest = RequestNode.Addr;
  rec.OutFlags = InSession ? kSessionOutFlags : static_cast<uint32_t>(ForwardFlags);
  rec.Attr = InSession ? kSessionAttr
                       : static_cast<uint16_t>(MailFlagsToFtnAttr(static_cast<uint32_t>(ForwardFlags)) + 1);
  SetCText(rec.Password, sizeof rec.Password, NodeRec.PacketPwd.view());
  if (WriteRequestRec(file, rec) != 0) {
    // A failed write may leave part of a record. Cutting the file back to nothing lets the report
    // follow as plain text, which BuildReport then posts with its default names and addresses.
    if (file.Truncate(0) != 0 || file.Seek(0, plat::SeekFrom::Begin) != 0)
      WriteLog(" ! Error Create Response Header for " + processor + " Report");
  }

  std::ostringstream f;
  // Remembers a failed write until finish, so the error is logged once however many writes fail.
  bool writeFailed = false;
  auto flush = [&]() {
    // Moves the collected text to the file and empties the buffer, so nothing is written twice
    // when finish flushes again.
    const std::string text = f.str();
    if (!text.empty() && file.Write(text.data(), text.size()) != 0) writeFailed = true;
    f.str("");
  };
  // Every exit after the file is open goes through here. A refused request therefore leaves a work
  // file as well, and its sender gets a report with the reason.
  auto finish = [&]() {
    flush();
    if (writeFailed) WriteLog(" ! Error Writing " + processor + " Response File " + workFile);
    file.Close();
    return 0;
  };

  // 8. Reply head. The password never appears in a reply: the first word of a
  // command line that carries one is shown masked.
  std::string shownCommand = commandLine;
  if (checkPwd) {
    const std::string first = StrFirstWord(commandLine);
    const size_t at = commandLine.find(first);
    if (!first.empty() && at != std::string::npos) shownCommand.replace(at, first.size(), kPwdMask);
  }
  WriteReplyHead(f, processor, shownCommand);
  if (RequestNode.Inactive != 0)
    f << kEol << "NOTE: YOUR NODE ACCOUNT IS GLOBALLY SET AS INACTIVE." << kEol
      << "      CONTACT YOUR HOST TO REACTIVATE IT." << kEol;
  if ((areafix ? RequestNode.MailInactive : RequestNode.FileInactive) != 0)
    f << kEol << "NOTE: " << processor << " ACCOUNT ESTABLISHED CURRENTLY INACTIVE (PASSIVE)." << kEol;

  // 9. Account.
  if (pwdRequired && !found) {
    WriteLog(" ! " + processor + " SECURITY ERROR!");
    WriteLog(" ! No Account Established");
    f << kEol << "NO ACCOUNT ESTABLISHED! CONTACT SYSOP TO ESTABLISH ACCOUNT!" << kEol << kEol;
    return finish();
  }
  // 10. Password (never logged: a mismatch is logged as one).
  std::string rest = commandLine;
  if (checkPwd) {
    const std::string given = StrFirstWord(commandLine);
    if (given != nodePwd) {
      WriteLog("! " + processor + " PASSWORD MISMATCH!");
      // An empty word is logged as empty and any other as the mask, so the log still tells a
      // missing password from a wrong one.
      WriteLog("!      Remote Pwd  : " + (given.empty() ? std::string() : std::string(kPwdMask)));
      WriteLog("!      Expected Pwd: " + (nodePwd.empty() ? std::string() : std::string(kPwdMask)));
      f << kEol << "SECURITY ERROR! YOUR PASSWORD DOES NOT MATCH ACCOUNT PASSWORD!" << kEol
        << "CHECK PASSWORD ON COMMAND/SUBJECT LINE. REQUEST ABORTED!" << kEol << kEol;
      return finish();
    }
    // The switches are looked for behind the password, which may hold "-D".
    const size_t at = commandLine.find(given);
    // For the subject "PASS-D -Q" with the password PASS-D, the rest starts at offset 6 and is "
    // -Q": a query, not a deletion.
    rest = commandLine.substr(at == std::string::npos ? 0 : at + given.size());
  }

  // 11. The manager.
  TRequestManager mgr(*this);
  // If the databases cannot be opened, the report ends after its head and any account notes.
  if (!mgr.OpenDatabases(areafix ? TFixManager::kMail : TFixManager::kFile)) return finish();
  mgr.NodeRec = RequestNode;
  mgr.NodeKnown = found;
  // SendUplinkRequests looks in this same directory for requests to pass on.
  mgr.RequestDir = WorkPath;
  mgr.OwnAddr = MainAddr;
  mgr.SysopName = SysopName;
  mgr.DefaultDupeCheck = NewEchoDupeChecks;

  // 12. Switches.
  bool help = Contains(rest, "-H") || Contains(rest, "%H");
  bool query = Contains(rest, "-Q") || Contains(rest, "%Q");
  bool list = Contains(rest, "-A") || Contains(rest, "%A") || Contains(rest, "-L");
  const bool del = Contains(rest, "-D") || Contains(rest, "%D");
  bool active = false, inactive = false;
  // 0 leaves the setting as it is, 1 turns it on and 2 turns it off; the last valid %NOTIFY line
  // wins.
  uint8_t notify = 0;
  std::string compress;
  const std::string addrText = AddrToStr(RequestNode.Addr);

  // 13. The request lines.
  if (!del) {
    bool titled = false;
    auto handle = [&](const std::string& line) -> bool {  // false: stop reading
      // An empty line or one starting with "---" ends the requests, so a signature or tear line
      // below is not taken for echo tags.
      if (line.empty() || line.rfind("---", 0) == 0) return false;
      // Lines that begin with byte 0 or 1 are skipped without ending the requests; FTN control
      // lines start with byte 1.
      if (static_cast<unsigned char>(line[0]) < 0x02) return true;
      if (line[0] != '%') {
        // The title is written once, before the first tag line, and not at all when the message
        // holds commands alone.
        if (!titled) {
          TFixManager::WriteTitleBlock(f, "ECHO TAG(S) TOGGLE RESULT");
          titled = true;
        }
        if (areafix)
          mgr.MailEchoRequest(f, line);
        else
          mgr.FileEchoRequest(f, line);
        return true;
      }
      const std::string trimmed = StrTrimBoth(line);
      const std::string word1 = StrWordNo(trimmed, 1);
      const std::string word2 = StrWordNo(trimmed, 2);
      if (word1 == "%NOTIFY") {
        if (word2 == "ON" || word2 == "YES") notify = 1;
        else if (word2 == "OFF" || word2 == "NO") notify = 2;
      } else if (word1 == "%COMPRESS" && areafix) {
        // Three characters count, so "ZIPX" becomes "ZIP". The method is only noted here and set
        // after all lines are read, so the last one wins.
        const std::string method = word2.substr(0, 3);
        if (method.empty() || method == "?") {
          f << kEol;
          if (!WriteArchiverList(f, RequestNode.MailArchiver.view()))
            WriteLog("! Error Reading Archiver Table for the Compression Method List");
        } else {
          compress = method;
        }
      } else if (trimmed == "%ACTIVE") {
        active = true;
      } else if (trimmed == "%INACTIVE") {
        inactive = true;
      } else if (trimmed == "%HELP") {
        help = true;
      } else if (trimmed == "%QUERY") {
        query = true;
      } else if (trimmed == "%LIST") {
        list = true;
      } else if (word1 == "%NODELINKS") {
        mgr.ReportNodeLinks(f, trimmed);
      } else if (word1 == "%RESCAN" && areafix) {
        TFixManager::WriteTitleBlock(f, "MAIL ECHO RESCAN REQUEST: " + line);
        if ((options & kOptRescan) == 0) {
          f << "! ! RESCAN DENIED: Mail rescanning is not permitted for your account." << kEol;
        } else if (RequestNode.MailInactive != 0) {
          f << "! RESCAN DENIED: Send request to activate areafix account." << kEol;
        } else {
          // A missing tag or amount becomes "*": a bare "%RESCAN" appends "* address *", and
          // "%RESCAN TAG 50" appends "TAG address 50".
          const std::string tag = word2.empty() ? "*" : word2;
          const std::string amount = StrWordNo(trimmed, 3).empty() ? "*" : StrWordNo(trimmed, 3);
          // The Task number in the name keeps the requests of different tasks in different files.
          const std::string semFile = SemaphorePath + "$RESCAN." + std::to_string(Task);
          if (!AppendLine(semFile, tag + " " + addrText + " " + amount))
            WriteLog("! Error Writing Rescan Request " + semFile);
          else if (InSession)
            f << "! Request sent to mail processor." << kEol
              << "! Mail Echo (if any) should be available on your next call." << kEol;
        }
      } else {
        // An areafix message gets here with an unknown command, a filefix message also with
        // %COMPRESS or %RESCAN.
        f << "! Incorrect " << processor << " Command: " << line << kEol;
      }
      return true;
    };
    // FTN text ends its lines with CR; CR LF and a lone LF end one as well.
    std::string line;
    bool stopped = false;
    const std::string& text = msg.Text;
    for (size_t i = 0; i < text.size() && !stopped; ++i) {
      const char c = text[i];
      if (c == '\r' || c == '\n') {
        // CR LF has to count as one line end. Taken alone, its LF would give an empty line, and
        // handle would stop reading after the first request.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        stopped = !handle(line);
        line.clear();
      } else {
        // Lines are raised to upper case as they are collected, which is why the commands above
        // are compared in upper case only.
        line += CharUpCase(c);
      }
    }
    // Handles a last line that has no line end.
    if (!stopped && !line.empty()) handle(line);
  }

  // 14. What the lines and switches asked for.
  if (areafix && !compress.empty()) {
    switch (mgr.SetArchiver(compress)) {
      case 0: f << "Mail Echo Compression Method : " << compress << kEol; break;
      case -1: f << "! No Account To Set Compression Method." << kEol; break;
      default: f << "! Invalid Compression Method. Use %COMPRESS ?" << kEol; break;
    }
  }
  if (notify != 0) {
    switch (mgr.SetNotify(notify)) {
      case 0:
        f << (areafix ? "Areafix Notification Enabled : " : "Filefix Notification Enabled : ")
          << (notify == 1 ? "YES" : "NO ") << kEol;
        break;
      case -1: f << "!No Account To Set Notification." << kEol; break;
      default: f << "!Notification Not Changed: Node Database Error." << kEol; break;
    }
  }
  // Account changes come before the query and the lists, so those are produced after the changes
  // have been asked for.
  if (del) mgr.DeleteAccount(f, addrText);
  if (active) mgr.SetAccountActive(f, addrText, false);
  // Runs after the activation, so a message with both %ACTIVE and %INACTIVE asks for inactive
  // last.
  if (inactive) mgr.SetAccountActive(f, addrText, true);
  if (query) {
    if (areafix) mgr.ReportMailLinks(f, addrText);
    else mgr.ReportFileLinks(f, addrText);
  }
  if (list) {
    if (areafix) mgr.ListMailEchoes(f);
    else mgr.ListFileEchoes(f);
  }
  if (help) {
    // The help file is appended straight to the work file, so the text still in the buffer has to
    // go out first to stay ahead of it.
    flush();
    const std::string helpFile = SysDir + processor + ".TXT";
    if (const uint32_t err = AppendFileToText(file, helpFile); err != 0)
      WriteLog("! Error (" + std::to_string(err) + ") Reading Help File " + helpFile);
  }
  // 15.
  mgr.CloseDatabases();
  return finish();
}

// ---------------------------------------------------------------------------
// Replies

bool TTossFix::CreateRequestReports() {
  // Becomes true once at least one report is posted; a failure of the others does not reset it.
  bool any = false;
  struct Kind {
    const char* mask;
    const char* create;
    const char* subject;
    const char* uplinkMask;
    const char* error;
  };
  static const Kind kinds[] = {
      {"*.AF$", "> Creating AreaFix Request Report for ", "AreaFix Report", "*.AFF",
       "! Error Creating AreaFix Request Report"},
      {"*.FF$", "> Creating FileFix Request Report for ", "FileFix Report", "*.FFF",
       "! Error Creating FileFix Request Report"},
  };
  for (const Kind& k : kinds) {
    for (const std::string& work : MatchingFiles(WorkPath, k.mask)) {
      // Each work file names its own requester: earlier requests of the run
      // came from other nodes than RequestNode, the last one.
      TFtnAddr requester = RequestNode.Addr;
      {
        plat::File in;
        TFixRequestRec rec{};
        if (in.Open(work, plat::kAccessRead, plat::kShareReadWrite) == 0 && ReadRequestRec(in, rec) == 0 &&
            rec.Mark == kFixRequestMark)
          requester = rec.MsgDest;
      }
      WriteLog(k.create + AddrToStr(requester));
      if (BuildReport(work, k.subject)) {
        any = true;
        // Sends all waiting uplink requests of this kind, including those kept from an earlier
        // run, but only after a report was posted.
        SendUplinkRequests(k.uplinkMask);
      } else {
        WriteLog(k.error);
      }
      // The work file goes whether or not its report was posted, so a failed report is not tried
      // again.
      std::error_code ec;
      std::filesystem::remove(work, ec);
      if (ec) WriteLog("! Error (" + std::to_string(ec.value()) + ") Deleting " + work);
    }
  }
  return any;
}

bool TTossFix::BuildReport(const std::string& workFile, const std::string& defaultSubject) {
  TReplyPoster post(*this);
  post.ClearParams();
  TPostParams& p = post.Params;
  // The values set from here on serve a work file without a valid record: that file is posted
  // itself, under the default subject. A valid record replaces most of them below.
  TFtnAddr requester = RequestNode.Addr;
  SetCText(p.PostTo, sizeof p.PostTo, SysopName);
  SetCText(p.PostFrom, sizeof p.PostFrom, kReplyFrom);
  SetCText(p.PostSubject, sizeof p.PostSubject, defaultSubject);
  SetCText(p.PostNetwork, sizeof p.PostNetwork, "");
  p.PostOrigAddr = StrToAddr(HostAddrText);
  p.PostDestAddr = requester;
  p.PostPrivate = 1;
  p.PostFtnFlags = kMailHold | kMailDirect;
  p.PostPrepareText = 1;
  p.PostReplyTo = 0;
  SetCText(p.PostAttach, sizeof p.PostAttach, "");
  SetCText(p.PostFileName, sizeof p.PostFileName, workFile);

  plat::File in;
  if (in.Open(workFile, plat::kAccessRead, plat::kShareReadWrite) != 0) return false;
  TFixRequestRec rec{};
  std::string textFile;
  if (ReadRequestRec(in, rec) == 0 && rec.Mark == kFixRequestMark) {
    SetCText(p.PostTo, sizeof p.PostTo, CText(rec.ToName, sizeof rec.ToName));
    SetCText(p.PostFrom, sizeof p.PostFrom, CText(rec.FromName, sizeof rec.FromName));
    SetCText(p.PostSubject, sizeof p.PostSubject, CText(rec.Subject, sizeof rec.Subject));
    p.PostOrigAddr = rec.PktOrig;
    p.PostDestAddr = rec.PktDest;
    // The post takes 16 bits of flags; the session value 0xC04 fits and passes unchanged.
    p.PostFtnFlags = static_cast<uint16_t>(rec.OutFlags & 0xFFFF);
    p.PostPrepareText = 0;
    requester = rec.MsgDest;
    std::vector<std::string> lines;
    in.Close();
    // Skips the binary record by its size, so the record must be written with exactly
    // sizeof(TFixRequestRec) bytes for the text to start at the right place.
    if (!ReadLines(workFile, lines, sizeof(TFixRequestRec))) return false;
    textFile = MakeTempFile(WorkPath, "$postmsg.");
    if (textFile.empty() || !WriteLfFile(textFile, lines, 0)) {
      WriteLog("! Error Writing Reply Text " + (textFile.empty() ? WorkPath + "$postmsg." : textFile));
      if (!textFile.empty()) std::filesystem::remove(textFile);
      return false;
    }
    SetCText(p.PostFileName, sizeof p.PostFileName, textFile);
  }
  // Has to wait until the requester is known, as a valid record may have replaced RequestNode's
  // address.
  p.PostConf = NetmailConfForZone(requester.zone, NetmailConf);
  const int32_t number = PostMessage(post);
  if (!textFile.empty()) {
    std::error_code ec;
    std::filesystem::remove(textFile, ec);
  }
  return number > 0;
}

bool TTossFix::SendUplinkRequests(const std::string& mask) {
  // Works in two passes: each request is posted first, then the directory is listed again and
  // every match not in kept is deleted. The result tells whether there were files, not whether
  // they were posted.
  const std::vector<std::string> files = MatchingFiles(WorkPath, mask);
  std::vector<std::string> kept;
  for (const std::string& file : files) {
    if (PostUplinkRequest(file)) continue;
    // The pass-through echo is already set up and waits for the uplink: a
    // request that was not posted goes again with the next run's replies.
    // One without a request line has nothing to send.
    std::vector<std::string> lines;
    if (ReadLines(file, lines) && lines.size() > 1) {
      WriteLog("! Uplink Request kept for the next run: " + file);
      kept.push_back(file);
    }
  }
  for (const std::string& file : MatchingFiles(WorkPath, mask)) {
    if (std::find(kept.begin(), kept.end(), file) != kept.end()) continue;
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) WriteLog("! Error (" + std::to_string(ec.value()) + ") Deleting " + file);
  }
  return !files.empty();
}

bool TTossFix::PostUplinkRequest(const std::string& fileName) {
  std::vector<std::string> lines;
  // The first line holds comma-separated fields, the others the message text. By index the fields
  // used are 1 origin address, 2 sender, 3 uplink address, 4 recipient, 5 subject and 6 flags.
  if (!ReadLines(fileName, lines) || lines.empty()) {
    WriteLog("! Error Reading Uplink Request " + fileName);
    return false;
  }
  std::vector<std::string> fields = StrSplitAt(lines[0], ',');
  // A sysop name may hold a comma ("Smith, John"): the fields after it are
  // counted from the end of the line.
  if (fields.size() > 7) {
    std::string sysop = fields[2];
    // With eight fields A,B,S1,S2,C,D,E,F only i = 3 passes (3 + 4 < 8), which gives "S1,S2"; the
    // last four fields then follow at 3 to 6.
    for (size_t i = 3; i + 4 < fields.size(); ++i) sysop += "," + fields[i];
    std::vector<std::string> fixed = {fields[0], fields[1], sysop};
    fixed.insert(fixed.end(), fields.end() - 4, fields.end());
    fields = fixed;
  }
  // Fills up a short header with empty fields, so the indexes up to 6 below stay in range.
  fields.resize(std::max<size_t>(fields.size(), 7));
  const std::string ext = StrUpCase(FileExtOf(fileName));
  const std::string upAddr = fields[3];
  if (ext == "AFF")
    WriteLog("> Forwarding Areafix Request to Uplink " + upAddr);
  else if (ext == "FFF")
    WriteLog("> Forwarding Filefix Request to Uplink " + upAddr);
  else
    WriteLog("+ Creating netmail message for " + upAddr);
  const std::string textFile = MakeTempFile(WorkPath, "$temp$.");
  // Starts at index 1 to leave the header line out of the message.
  if (textFile.empty() || !WriteLfFile(textFile, lines, 1)) {
    WriteLog("! Error Writing Uplink Request Text " + (textFile.empty() ? WorkPath + "$temp$." : textFile));
    if (!textFile.empty()) std::filesystem::remove(textFile);
    return false;
  }
  // The subject is given as the secret, so the poster's log lines show it masked.
  TReplyPoster post(*this, fields[5]);
  post.ClearParams();
  TPostParams& p = post.Params;
  const TFtnAddr uplink = StrToAddr(upAddr);
  p.PostConf = NetmailConfForZone(uplink.zone, NetmailConf);
  SetCText(p.PostTo, sizeof p.PostTo, fields[4]);
  SetCText(p.PostFrom, sizeof p.PostFrom, fields[2]);
  SetCText(p.PostSubject, sizeof p.PostSubject, fields[5]);
  p.PostOrigAddr = StrToAddr(fields[1]);
  p.PostDestAddr = uplink;
  p.PostPrivate = 1;
  p.PostFtnFlags = static_cast<uint16_t>(StrToInteger(fields[6]));
  p.PostPrepareText = 0;
  SetCText(p.PostFileName, sizeof p.PostFileName, textFile);
  const int32_t number = PostMessage(post);
  std::error_code ec;
  std::filesystem::remove(textFile, ec);
  return number > 0;
}

// ---------------------------------------------------------------------------
// Nodelist and bounces

bool TTossFix::NodelistLookup(const std::string& addrText) {
  // Only whether an entry was found is passed on; the entry itself is dropped.
  TNodelistRec entry{};
  return FindNodelistEntry(NodeListPath, MainAddr.address, addrText, entry, false);
}

bool TTossFix::BounceNewMail() {
  // Cleared first, so a bounce that fails leaves no name from an earlier message for
  // ProcessDelayedXmp.
  DelayedXmpFile.clear();
  XmpPluginRec lib{};
  InitXmpPlugin(lib);
  if (LoadXmpLibrary("kzretmsg", lib) != 0) {
    uint64_t handle = lib.ModuleHandle;
    // The handle is released on this path too, although the load reported an error.
    FreeLibraryHandle(handle);
    return false;
  }
  // The message's records, filled as for a plug-in; the tosser's own stay as they were.
  const XmpParamRec savedParams = XmpParams;
  const XmpMsgRec savedMsg = XmpMsg;
  FillXmpParams();
  // FillXmpParams fills the members, so the call works on copies of them and the saved values are
  // put back before the library runs.
  XmpParamRec params = XmpParams;
  XmpMsgRec answer = XmpMsg;
  XmpParams = savedParams;
  XmpMsg = savedMsg;
  // The bounce library gets no plug-in's registration texts.
  XmpSetText(params.RegKey, sizeof params.RegKey, "");
  XmpSetText(params.Data, sizeof params.Data, "");
  const int32_t status = CallXmpProcess(lib, params, answer);
  // Status 0 means bounced. The answer text is logged either way and does not change the result.
  const bool bounced = status == 0;
  if (bounced) DelayedXmpFile = WorkPath + XmpNetNodeHex(params) + ".xmp";
  const std::string text = XmpGetText(answer.Answer, sizeof answer.Answer);
  if (!text.empty()) WriteLog("! BounceMail Error: " + text);
  uint64_t handle = lib.ModuleHandle;
  FreeLibraryHandle(handle);
  return bounced;
}

bool TTossFix::ProcessDelayedXmp() {
  if (DelayedXmpFile.empty()) return false;
  std::error_code ec;
  if (std::filesystem::exists(DelayedXmpFile, ec)) WriteLog("! Processing Delayed XMP message: " + DelayedXmpFile);
  // True means that a bounce has set a name, even if no such file exists. The name stays set until
  // the next BounceNewMail.
  return true;
}
