/*
 * Turns configuration data files into readable text, driven by tables that give each record type's
 * fields with offset, width and a kind letter. A file is matched to its table by name alone, is
 * split into records of the table's size, and each field is decoded from the raw bytes and written
 * with its offset, name, value and caption. The tables are built once, on first use, and stay
 * constant, so pointers to them can be kept. kzcfg.cpp uses the same field printer for the main
 * configuration record and for records made by an import, which keeps all the dumps alike.
 */
#include "console/kzcfg/recdump.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/archlib.h"
#include "common/kzfuncs.h"
#include "databases/aliaslib.h"
#include "databases/seclib.h"
#include "ftn/eventlib.h"
#include "ftn/polllib.h"
#include "ftn/routelib.h"

namespace {

// Builds one table entry from a struct member. The printed name is the member's own name, and
// offset and width come from the compiler, so they follow the struct when it changes; the kind
// letter does not and must be kept in step by hand. Offset and width are held in 16 bits. The
// macro is undefined after the tables because of its short name.
#define F(Rec, f, kind, caption) \
  ConfigFieldInfo { #f, uint16_t(offsetof(Rec, f)), uint16_t(sizeof(Rec::f)), kind, caption }

// The kind letters are read by FieldValue: S is a text with a length byte, P a password, b a byte,
// w and i an unsigned and a signed word, l a signed and d a hexadecimal 32-bit value, f and a
// addresses, and x raw bytes. Reserved parts are listed as well, so unexpected content in them
// shows up in a dump. Captions are the dialogs' texts, and an empty one prints nothing.
std::vector<TRecordTable> MakeTables() {
  std::vector<TRecordTable> t;
  // Days are a bit mask printed as a plain number: with bit 0 for Sunday, 65 is 64 + 1, Saturday
  // and Sunday. Line and Aka are signed, so the bytes FF FF show as -1 and not as 65535.
  t.push_back({"KZEVTS.DAT", "TEventRec (Event Manager)", sizeof(TEventRec),
               {F(TEventRec, Reserved0, 'x', ""), F(TEventRec, Active, 'b', "Active Event"),
                F(TEventRec, Line, 'i', "Task/Node Number (0 ALL)"), F(TEventRec, EventNr, 'w', "#"),
                F(TEventRec, Aka, 'i', "Alias Address to use"), F(TEventRec, Title, 'S', "Event Description"),
                F(TEventRec, Kind, 'b', "Event Type (1 Mailer, 2 Exec, 3 ExecWait)"),
                F(TEventRec, Slide, 'b', "Slide Event"), F(TEventRec, ShutDown, 'b', "SHUTDOWN ALL NODES"),
                F(TEventRec, FreePort, 'b', "Release Communication Port Before Execution"),
                F(TEventRec, Flags, 'd', "Flags"), F(TEventRec, Reserved45, 'x', ""),
                F(TEventRec, DayMask, 'b', "Days (bit 0 Sunday)"), F(TEventRec, StartDate, 'w', "Start Date"),
                F(TEventRec, StartTime, 'l', "Start Time (seconds)"), F(TEventRec, StopTime, 'l', "Stop Time (seconds)"),
                F(TEventRec, RepeatKind, 'b', "Daily (0), Monthly (1), Hourly (2)"),
                F(TEventRec, StopDate, 'w', "Stop Date"), F(TEventRec, TrimDays, 'i', "Keep Days"),
                F(TEventRec, HourStep, 'w', "Run Every n hour(s)"), F(TEventRec, Reserved67, 'x', ""),
                F(TEventRec, LastRunTime, 'l', "Last Run Time"), F(TEventRec, LastRunDate, 'w', "Last Run Date"),
                F(TEventRec, Command, 'S', "Execute Command:"), F(TEventRec, MinCost, 'i', "Minimum Crash Cost (cents)"),
                F(TEventRec, MaxCost, 'i', "Maximum Crash Cost (cents)"), F(TEventRec, MinRate, 'l', "Minimum Connect Rate"),
                F(TEventRec, BusyRedials, 'w', "Maximum Busy Redials"), F(TEventRec, RunStart, 'l', ""),
                F(TEventRec, RunEnd, 'l', ""), F(TEventRec, TimeoutRedials, 'w', "Maximum Timeout Redials"),
                F(TEventRec, BadConnRedials, 'w', "Maximum Bad Connect Redials"),
                F(TEventRec, UnreliableLimit, 'w', "Total Timeouts/Bad Connects Before Making The Poll Unreliable:"),
                F(TEventRec, Reserved192, 'x', ""), F(TEventRec, WorkWord, 'w', "")}});
  // The one table that uses kind a, as its address carries a domain after the four numbers. The
  // other tables' addresses are of kind f, or plain texts of kind S.
  t.push_back({"KZALIAS.DAT", "TAliasRec (General Fidonet Mailer Setup: Alias Addresses)", sizeof(TAliasRec),
               {F(TAliasRec, Keep0, 'x', ""), F(TAliasRec, Deleted, 'b', ""), F(TAliasRec, Addr, 'a', "Address"),
                F(TAliasRec, Comment, 'S', "Comment"), F(TAliasRec, AkaNumber, 'w', "[alias number]"),
                F(TAliasRec, NotPresented, 'b', "not Present in EMSI Session"), F(TAliasRec, Keep73, 'x', "")}});
  // Password has kind P, which keeps it out of the output; kind S here would print it in full.
  // FileArea is unsigned, so its "none" value appears as the 65535 that the caption names.
  t.push_back({"KZFREQ.DAT", "TFreqDirRec (File Request Setup: Request Paths)", sizeof(TFreqDirRec),
               {F(TFreqDirRec, Reserved0, 'x', ""), F(TFreqDirRec, Skip, 'b', ""),
                F(TFreqDirRec, SecuredOnly, 'b', "Secured Session Only"),
                F(TFreqDirRec, MemberOnly, 'b', "Vantorim Ravelo Network Member Only"),
                F(TFreqDirRec, GroupAddr, 'S', "Group Address"), F(TFreqDirRec, Password, 'P', "Password"),
                F(TFreqDirRec, FileArea, 'w', "Search Brakken File Conference (65535 none)"),
                F(TFreqDirRec, FileSpec, 'S', "File Speciification")}});
  t.push_back({"KZMAGIC.DAT", "TMagicRec (File Request Setup: Magic Names)", sizeof(TMagicRec),
               {F(TMagicRec, Status, 'l', ""), F(TMagicRec, Skip, 'b', ""),
                F(TMagicRec, SecuredOnly, 'b', "Secured Session Only"),
                F(TMagicRec, MemberOnly, 'b', "Vantorim Ravelo Only"), F(TMagicRec, GroupAddr, 'S', "Group Address"),
                F(TMagicRec, NewestOnly, 'b', "If Wildcard search, find newest only."),
                F(TMagicRec, Reserved29, 'x', ""), F(TMagicRec, Password, 'P', "Password"),
                F(TMagicRec, MagicName, 'S', "Magic name"), F(TMagicRec, FileSpec, 'S', "File Spec")}});
  // Conference is unsigned and shows 65535 for none, while Aka is signed. The two kinds have the
  // same width, so picking the wrong one would go unnoticed until a value from 32768 up is
  // printed.
  t.push_back({"KZTICANN.DAT", "TTicAnnounceRec (Tic Processor Setup: File Announcements)", sizeof(TTicAnnounceRec),
               {F(TTicAnnounceRec, Reserved0, 'x', ""), F(TTicAnnounceRec, Reserved4, 'b', ""),
                F(TTicAnnounceRec, EchoTag, 'S', "Incoming File Echo Tag"),
                F(TTicAnnounceRec, Conference, 'w', "Post Mail in Conference (65535 none)"),
                F(TTicAnnounceRec, AutoPost, 'b', "Automatic Post Annoucement when after TIC Processing"),
                F(TTicAnnounceRec, IgnoreMsgAnnounce, 'b', "Ignore TIC MsgAnnounce Keyword"),
                F(TTicAnnounceRec, Private, 'b', "Private"), F(TTicAnnounceRec, ToName, 'S', "To"),
                F(TTicAnnounceRec, FromName, 'S', "From"), F(TTicAnnounceRec, Subject, 'S', "Subject"),
                F(TTicAnnounceRec, NetmailAddr, 'f', "Optional Netmail Message: Address"),
                F(TTicAnnounceRec, NetmailFlags, 'w', "Netmail flags"),
                F(TTicAnnounceRec, HeaderTpl, 'S', "Header Template"),
                F(TTicAnnounceRec, FooterTpl, 'S', "Footer Ternplate"), F(TTicAnnounceRec, Aka, 'i', "Optional AKA"),
                F(TTicAnnounceRec, FileTpl, 'S', "File Ternplate"), F(TTicAnnounceRec, Reserved355, 'b', ""),
                F(TTicAnnounceRec, Network, 'S', "File Echo Network"), F(TTicAnnounceRec, Created, 'd', ""),
                F(TTicAnnounceRec, Group, 'S', "Conference Group Tag"), F(TTicAnnounceRec, Reserved381, 'x', "")}});
  t.push_back({"KZUPLDNM.DAT", "TUploaderRec (Tic Processor Setup: Uploader Name List)", sizeof(TUploaderRec),
               {F(TUploaderRec, Reserved0, 'x', ""), F(TUploaderRec, Reserved4, 'b', ""),
                F(TUploaderRec, Addr, 'f', "Original Address"), F(TUploaderRec, Name, 'S', "Uploader Name"),
                F(TUploaderRec, Reserved64, 'x', "")}});
  // CompiledStamp is of kind d and prints in hexadecimal: the dump shows the raw stamp and makes
  // no attempt to turn it into a date.
  t.push_back({"KZNLDEF.DAT", "TNlDefRec (Nodelist Setup: Nodelist Definitions)", sizeof(TNlDefRec),
               {F(TNlDefRec, Reserved0, 'x', ""), F(TNlDefRec, NotInUse, 'b', ""),
                F(TNlDefRec, NodelistName, 'S', "Raw List File"), F(TNlDefRec, DiffName, 'S', "Raw Diff File"),
                F(TNlDefRec, NetName, 'S', "Domain Name"), F(TNlDefRec, Dir, 'S', "Raw Directory"),
                F(TNlDefRec, DeleteNewDiff, 'b', "Delete New Raw Diff File"),
                F(TNlDefRec, DeleteOldList, 'b', "Delete Old Raw List File"),
                F(TNlDefRec, CompiledStamp, 'd', "compiled-list stamp"),
                F(TNlDefRec, MoveInbound, 'b', "MAILER will move RAW files to the RAW DIRECTORY"),
                F(TNlDefRec, CompressNewList, 'b', "Compress New Raw List"),
                F(TNlDefRec, ArchiverTag, 'S', "archiver"), F(TNlDefRec, Reserved131, 'x', "")}});
  t.push_back({"KZARCH.DAT", "TArchiverRec (Archiver Setup)", sizeof(TArchiverRec),
               {F(TArchiverRec, Reserved0, 'x', ""), F(TArchiverRec, Inactive, 'b', "not Active"),
                F(TArchiverRec, InternalLib, 'b', "Use Internal Library (NOT SUPPORTED)"),
                F(TArchiverRec, Description, 'S', "Description:"),
                F(TArchiverRec, DecompressCmd, 'S', "DECOMPRESS Command:"),
                F(TArchiverRec, CompressCmd, 'S', "COMPRESS Command:"), F(TArchiverRec, Signature, 'S', "Format Ident:"),
                F(TArchiverRec, UseShell, 'b', "DOS 16 bit Application (Use COMMAND.COM under Win95)"),
                F(TArchiverRec, Tag, 'S', "Fix Request Tag"), F(TArchiverRec, Reserved233, 'x', "")}});
  t.push_back({"KZDSECV.DAT", "TSecValueRec (Define Security Values and Flags: Security Values)", sizeof(TSecValueRec),
               {F(TSecValueRec, Keep0, 'x', ""), F(TSecValueRec, Label, 'S', "Name/Label"),
                F(TSecValueRec, Level, 'w', "Values (0-65K)"), F(TSecValueRec, Keep27, 'x', "")}});
  t.push_back({"KZDSECF.DAT", "TSecFlagLabelRec (Define Security Values and Flags: Security Flags (A-Z, 1-6))",
               sizeof(TSecFlagLabelRec),
               {F(TSecFlagLabelRec, Reserved0, 'x', ""), F(TSecFlagLabelRec, Label, 'S', "Name/Label"),
                F(TSecFlagLabelRec, Comment, 'S', "Comment"), F(TSecFlagLabelRec, Reserved76, 'x', "")}});
  // Mail and file networks share one record type, so the field list is written once and copied
  // into both tables below. A change here reaches both dumps.
  const std::vector<ConfigFieldInfo> net = {
      F(TNetworkRec, Reserved0, 'x', ""), F(TNetworkRec, NotInUse, 'b', ""), F(TNetworkRec, VersionMark, 'd', ""),
      F(TNetworkRec, RecordSize, 'w', ""), F(TNetworkRec, NaTime, 'd', "NA stamp"),
      F(TNetworkRec, NoTime, 'd', "NO stamp"), F(TNetworkRec, Description, 'S', "Network Description"),
      F(TNetworkRec, Reserved70, 'x', ""), F(TNetworkRec, Uplink, 'f', "Hub/Uplink Address"),
      F(TNetworkRec, Name, 'S', "Network Name"), F(TNetworkRec, NaFile, 'S', "Import NA File Name"),
      F(TNetworkRec, NoFile, 'S', "Import NO File Name"), F(TNetworkRec, UplinkProgram, 'S', "Uplink Manager"),
      F(TNetworkRec, UplinkPassword, 'P', "Uplink Password"),
      F(TNetworkRec, UplinkRequests, 'b', "Forward Request to Uplink"),
      F(TNetworkRec, UplinkFlags, 'w', "Netmail Forwarding Flags"),
      F(TNetworkRec, NeedLevel, 'w', "Network Security Level"), F(TNetworkRec, NeedFlags, 'd', "Security Flags"),
      F(TNetworkRec, AutoUpdate, 'b', "Auto Update Newly Arrived Raw NA/NO Files"),
      F(TNetworkRec, Reserved287, 'x', ""), F(TNetworkRec, PassThruPath, 'S', "Default Passthru Base Path"),
      F(TNetworkRec, Zone, 'w', "Network Zone"), F(TNetworkRec, DefaultAka, 'w', "Your Address (AKA)"),
      F(TNetworkRec, Origin, 'S', "Default Origin Line:"),
      F(TNetworkRec, MoveLists, 'b', "Auto Update: Move to NANO Directory"),
      F(TNetworkRec, ExportNaFile, 'S', "Export NA File Name"), F(TNetworkRec, ExportNoFile, 'S', "Export NO File Name"),
      F(TNetworkRec, DeleteVanished, 'b', "Delete Master Echo, Conference/Passthru Echo and Links"),
      F(TNetworkRec, VanishedTo, 'S', "Move to Orphan Network:"),
      F(TNetworkRec, ReportConference, 'w', "Report Update Post Conference # (65535 none)"),
      F(TNetworkRec, PostReports, 'b', "Report Update Post Conference"), F(TNetworkRec, Reserved506, 'x', "")};
  // The two network tables differ in file name and title, nothing else. The name must be in upper
  // case, as RecordTableOf folds just the name it is given.
  t.push_back({"KZMNET.DAT", "TNetworkRec (Networks and Master Echos: Mail Networks)", sizeof(TNetworkRec), net});
  t.push_back({"KZFNET.DAT", "TNetworkRec (Networks and Master Echos: File Networks)", sizeof(TNetworkRec), net});
  t.push_back({"KZEFSEMA.DAT", "TEventSemaRec (File Semaphore Setup)", sizeof(TEventSemaRec),
               {F(TEventSemaRec, Reserved0, 'x', ""), F(TEventSemaRec, Inactive, 'b', "Inactive"),
                F(TEventSemaRec, Task, 'i', "Task/Node Number"), F(TEventSemaRec, TriggerFile, 'S', "Semaphore To Check"),
                F(TEventSemaRec, Process, 'S', "Process To Run"), F(TEventSemaRec, FreePort, 'b', "Release Communition Port"),
                F(TEventSemaRec, ModemBusy, 'b', "Make Modem Busy"), F(TEventSemaRec, Minimised, 'b', "Minimize process window"),
                F(TEventSemaRec, Wait, 'b', "Wait for process to complete"),
                F(TEventSemaRec, DeleteTrigger, 'b', "Delete Semaphore File"), F(TEventSemaRec, Comment, 'S', "Comment"),
                F(TEventSemaRec, OnlyWhenLineFree, 'b', "Check Semaphore during Non-Active Sessions"),
                F(TEventSemaRec, Reserved195, 'x', "")}});
  t.push_back({"KZPOLL.DAT", "TPollDefRec (Automatic Poll Setup)", sizeof(TPollDefRec),
               {F(TPollDefRec, Reserved0, 'x', ""), F(TPollDefRec, Inactive, 'b', "Inactive Poll"),
                F(TPollDefRec, NoQueue, 'b', ""), F(TPollDefRec, Addr, 'f', "Poll Address"),
                F(TPollDefRec, Reserved14, 'x', ""), F(TPollDefRec, EventNr, 'w', "Event (When)"),
                F(TPollDefRec, Line, 'i', "Node Handling Poll"), F(TPollDefRec, SendHold, 'b', "Send Mail on Hold"),
                F(TPollDefRec, Priority, 'b', "Priority Poll"), F(TPollDefRec, IgnoreCost, 'b', "Ignore Event Cost"),
                F(TPollDefRec, Reserved83, 'x', "")}});
  // PrintImport looks this table up by its name for import-dial, so renaming the entry would leave
  // that command without a table.
  t.push_back({"KZTRANS.DAT", "TDialTransRec (Dial Translation Table)", sizeof(TDialTransRec),
               {F(TDialTransRec, Reserved0, 'x', ""), F(TDialTransRec, NotInUse, 'b', ""),
                F(TDialTransRec, PhoneOrAddr, 'S', "Phone or  Node Address"),
                F(TDialTransRec, NewPhone, 'S', "New Phone Number"), F(TDialTransRec, Comment, 'S', "Comment"),
                F(TDialTransRec, UseLongDistPrefix, 'b', "Use Long Distance Modem Prefix"),
                F(TDialTransRec, Reserved149, 'x', "")}});
  // Start and Stop are printed as stored, in seconds: 06:30 appears as 23400, which is 6 * 3600 +
  // 30 * 60.
  t.push_back({"KZROUTE.DAT", "TRouteRec (FidoNet Netmail Setup: Routing Options)", sizeof(TRouteRec),
               {F(TRouteRec, Status, 'l', ""), F(TRouteRec, Inactive, 'b', ""),
                F(TRouteRec, Spec, 'S', "Address Speciification to Check"), F(TRouteRec, Target, 'f', "Route Address"),
                F(TRouteRec, Kind, 'b', "Route Method"), F(TRouteRec, Reserved65, 'x', ""),
                F(TRouteRec, DayMask, 'b', "When (bit 0 Sunday)"), F(TRouteRec, Start, 'l', "Start Time (seconds)"),
                F(TRouteRec, Stop, 'l', "Stop Time (seconds)"), F(TRouteRec, Reserved76, 'x', "")}});
  // Also serves import-cost, which finds it by this name. Both amounts are signed words and print
  // as the stored whole numbers.
  t.push_back({"KZCOST.DAT", "TCostRec (Cost Table)", sizeof(TCostRec),
               {F(TCostRec, Reserved0, 'x', ""), F(TCostRec, NotInUse, 'b', ""), F(TCostRec, PhoneSpec, 'S', "Phone Spec"),
                F(TCostRec, MailerCost, 'i', "Mailer Cost"), F(TCostRec, UserFee, 'i', "User Fee"),
                F(TCostRec, Comment, 'S', "Comment"), F(TCostRec, Reserved121, 'x', "")}});
  return t;
}
#undef F

// Makes a text unambiguous on one line: quotes and backslashes get a backslash, and control
// characters become \x and two hex digits. The bytes 41 22 0D come out as "A\"\x0D". Bytes from
// 128 up are passed through unconverted, in whatever character set the record uses.
std::string Quote(const unsigned char* p, size_t n) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 32 && c != 127) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Reads n bytes with the lowest first, so 34 12 gives 1234 hexadecimal, 4660. Going byte by byte
// makes the result independent of the host's byte order and of alignment, as fields may start at
// odd offsets. n must not exceed 4. The cast before the shift keeps a high fourth byte from
// running into the sign of an int.
uint32_t Le(const unsigned char* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}

// Unlike the function of the same name in kzcfg.cpp, this one leaves a leading dash alone, as it
// works on file names. Both are local to their files.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

}  // namespace

const std::vector<TRecordTable>& RecordTables() {
  // Built at the first call and kept until the program ends. RecordTableOf hands out pointers into
  // this vector, so it must never be changed or rebuilt.
  static const std::vector<TRecordTable> tables = MakeTables();
  return tables;
}

// Decides by name alone, without opening the file: SYSTEM/kzcost.dat finds KZCOST.DAT, while a
// copy called KZCOST.BAK finds nothing. Null is an ordinary answer, on which kzcfg dump takes the
// file for a main configuration record.
const TRecordTable* RecordTableOf(const std::string& fileName) {
  // Either kind of slash ends the directory part, so DOS paths work on every platform. Without a
  // slash the whole text is the name.
  const size_t slash = fileName.find_last_of("/\\");
  const std::string base = Upper(slash == std::string::npos ? fileName : fileName.substr(slash + 1));
  for (const TRecordTable& t : RecordTables())
    if (base == t.fileName) return &t;
  return nullptr;
}

// rec must point at the start of a whole record, since f.offset counts from there and no bounds
// are checked here. The number kinds read a fixed count of bytes whatever f.width says, so the
// kind letter has to suit the member's size.
std::string FieldValue(const ConfigFieldInfo& f, const unsigned char* rec) {
  const unsigned char* p = rec + f.offset;
  char buf[64];
  switch (f.kind) {
    case 'S': {
      // The first byte is the length and the text follows it, so a field of 36 bytes holds at most
      // 35 characters. A larger length byte is held to that, which keeps the read inside the
      // field.
      const size_t len = p[0] < f.width ? p[0] : f.width - 1u;
      std::string s = Quote(p + 1, len);
      // A bad length byte is reported and not hidden: with 200 in a field of 36 bytes, 35
      // characters are shown, followed by the note about 200.
      if (p[0] > f.width - 1) s += " (length byte " + std::to_string(p[0]) + " beyond the field)";
      return s;
    }
    case 'P':
      // Tells whether a password is set and no more. The number of stars is fixed, so it does not
      // give away the length.
      return p[0] == 0 ? "\"\"" : "\"********\"";
    case 'b':
      return std::to_string(p[0]);
    case 'w':
      return std::to_string(Le(p, 2));
    case 'i':
      // The cast to 16 bits brings back the sign: FF FF is read as 65535 and printed as -1. Kind l
      // does the same with 32 bits.
      return std::to_string(static_cast<int16_t>(Le(p, 2)));
    case 'l':
      return std::to_string(static_cast<int32_t>(Le(p, 4)));
    case 'd':
      std::snprintf(buf, sizeof buf, "$%08X", Le(p, 4));
      return buf;
    case 'f':
    case 'a': {
      // Four words in the order zone, net, node, point: 02 00 18 01 B3 15 00 00 gives
      // 2:280/5555.0. The point is printed even when it is 0. Eight bytes are read for both kinds.
      std::snprintf(buf, sizeof buf, "%u:%u/%u.%u", Le(p, 2), Le(p + 2, 2), Le(p + 4, 2), Le(p + 6, 2));
      std::string s = buf;
      if (f.kind == 'a') {
        // Kind a continues with a length byte at 8 and up to 25 characters of domain from 9 on. A
        // larger length is held to 25, and an empty domain adds nothing to the address.
        const size_t len = p[8] <= 25 ? p[8] : 25;
        if (len) s += " @" + Quote(p + 9, len);
      }
      return s;
    }
    // Takes kind x and also any letter not handled above, so a field with a new kind shows as hex
    // bytes and does not vanish from the dump.
    default: {
      bool zero = true;
      for (size_t i = 0; i < f.width; ++i) zero = zero && p[i] == 0;
      // Reserved areas are mostly long and empty; one short note instead of a row of 00 keeps the
      // dump readable and makes content that is there stand out.
      if (zero) return "(" + std::to_string(f.width) + " zero bytes)";
      std::string s;
      for (size_t i = 0; i < f.width; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
        s += buf;
      }
      return s;
    }
  }
}

// Writes one line, such as "   4 Active                 1  [Active Event]" for a byte at offset 4.
// Offset and name are padded so the values line up. A very long name is cut by snprintf and does
// not overrun the buffer. A null caption and an empty one both leave out the brackets.
void PrintField(std::ostream& out, const ConfigFieldInfo& f, const unsigned char* rec) {
  char head[48];
  std::snprintf(head, sizeof head, "%4u %-22s ", f.offset, f.name);
  out << head << FieldValue(f, rec);
  if (f.caption && *f.caption) out << "  [" << f.caption << "]";
  out << "\n";
}

// Messages go to err and the dump to out, so a redirected dump holds data only. False means that
// the file could not be read; whether out took the text is for the caller to test.
bool DumpRecordFile(std::ostream& out, std::ostream& err, const std::string& path, const TRecordTable& table) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err << "kzcfg: cannot open " << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  // The whole file is taken into memory, which suits small configuration files. The extra
  // parentheses round the first argument keep the line from being read as a function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    err << "kzcfg: cannot read " << path << "\n";
    return false;
  }
  // With records of 100 bytes, a file of 250 gives whole = 2 and rest = 50. An empty file gives 0
  // and 0 and prints just the heading, which is no error.
  const size_t whole = bytes.size() / table.size, rest = bytes.size() % table.size;
  out << path << ": " << table.recordName << ", " << whole << " record(s) of " << table.size << " bytes\n";
  for (size_t r = 0; r < whole; ++r) {
    out << "record " << (r + 1) << "\n";
    // Records follow each other without a header or gaps, so record r starts at r times the record
    // size. The printed numbers begin at 1.
    const auto* rec = reinterpret_cast<const unsigned char*>(bytes.data()) + r * table.size;
    for (const ConfigFieldInfo& f : table.fields) PrintField(out, f, rec);
  }
  // An incomplete tail is mentioned but not decoded, because its later fields would lie past the
  // end of the data. The result is still true, as the whole records were printed.
  if (rest != 0) out << "(a last record of " << rest << " bytes is not whole and was not read)\n";
  return true;
}
