// kzdbtool: lists, finds, adds and deletes records of the echo, link, master
// echo and node databases in the system directory (and finds nodes in the
// compiled nodelist), for scripts and tests until the configuration program
// edits them. Passwords are never printed: a set one shows as "********".
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common/attrlib.h"
#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/isam/btferror.h"
#include "common/isam/filer.h"
#include "common/strlib.h"
#include "databases/dblib.h"
#include "databases/dbrebuild.h"
#include "databases/echotag.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/masterdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "databases/nlfind.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace {

// The command functions have a fourth answer, -1, for words that form no known command; main turns
// it into a message and kFailure.
constexpr int kOk = 0, kNotFound = 1, kFailure = 2;
const char* const kMask = "********";

// The caller picks the stream: standard output when help was asked for, standard error when
// arguments are missing, so a script reading the results never finds this text among them.
void Usage(std::ostream& out) {
  out << "kzdbtool - echo, link, master echo and node databases\n"
         "\n"
         "usage: kzdbtool [--dir SYSDIR] [--file] DATABASE COMMAND [ARGS]\n"
         "\n"
         "  nodes list                          the node book KZNODE, one node a line\n"
         "  nodes find ADDR                     every field of one node\n"
         "  nodes add ADDR [FIELD=VALUE ...]    add a node\n"
         "  nodes del ADDR\n"
         "  echoes list | find TAG [net=NET] | find net=NET conf=N | add TAG [FIELD=VALUE ...] | del TAG\n"
         "                                      mail echoes KZMECHO (--file: file echoes KZFECHO)\n"
         "  links list [TAG|ADDR] | find ADDR TAG | add ADDR TAG [net=NET] | del ADDR TAG\n"
         "                                      echo links KZMLINK (--file: KZFLINK); add takes the\n"
         "                                      network from the echo's record when net= is not given\n"
         "  master list [NET] | find TAG | add TAG net=NET [desc=TEXT] | del TAG\n"
         "                                      master echo list KZMNETDB (--file: KZFNETDB)\n"
         "  nodes|echoes|links|master rebuild  rebuild the database from the records of its data\n"
         "                                      file with every key made anew; records that cannot be\n"
         "                                      added are kept in the side file (name.DRP). Stop the\n"
         "                                      programs that use it first.\n"
         "  nodelist find ADDR|NODE|NAME [--nldir DIR] [--default Z:N/F] [--exact]\n"
         "                                      look a node up in the compiled nodelist (default:\n"
         "                                      the configuration's nodelist folder, NodeListPath\n"
         "                                      of SYSDIR/KZCFG.STD)\n"
         "\n"
         "  --dir SYSDIR   system directory (default: ./SYSTEM/ under the current directory)\n"
         "  --file         the file echo databases instead of the mail echo ones\n"
         "  --help         this text\n"
         "\n"
         "A VALUE of the form @PATH is read from the first line of the file PATH, so a\n"
         "script need not put a password on a command line (@@TEXT stands for @TEXT).\n"
         "Numbers are decimal, or hexadecimal after '$' or '0x'.\n"
         "\n"
         "node fields: sysop phone session-pwd packet-pwd tic-pwd areafix-pwd filefix-pwd\n"
         "  areafix-level areafix-flags filefix-level filefix-flags inactive mail-inactive\n"
         "  file-inactive packet-aka tic-aka mail-archiver tic-archiver mail-flags tic-flags\n"
         "  areafix-options filefix-options notify-areafix notify-filefix methods special-dir\n"
         "  export-path import-path\n"
         "  mail-flags and tic-flags: the outbound flags of the node's bundles and TIC files,\n"
         "  by name (Hold,Immed,Direct,KillMsg,KillFile,Crash,Trunc) or as a number; a new\n"
         "  node gets mail-flags=KillFile (a bundle is deleted once sent) and tic-flags=0.\n"
         "mail echo fields: conf net origin aka level flags passthru inactive keep-seenby\n"
         "  keep-path dupes private attach fix-flags deny\n"
         "file echo fields: area net level flags passthru dir aka inactive fix-flags\n"
         "master fields: net desc word no-file\n"
         "\n"
         "exit codes: 0 done, 1 not found or refused, 2 failure (bad arguments, database)\n";
}

// ---- values -----------------------------------------------------------------

bool ReadValue(const std::string& raw, std::string& value, std::string& why) {
  // Has to be tested before the single '@', which would otherwise take this form for a file name.
  // Just the first '@' is dropped: "@@home" becomes "@home".
  if (raw.rfind("@@", 0) == 0) {
    value = raw.substr(1);
    return true;
  }
  // An empty value is passed on as it is; whether a field accepts it is decided by the field's own
  // setter.
  if (raw.empty() || raw[0] != '@') {
    value = raw;
    return true;
  }
  std::ifstream f(raw.substr(1), std::ios::binary);
  if (!f) {
    why = "cannot read " + raw.substr(1);
    return false;
  }
  // Just the first line counts. An empty file gives an empty value, which is not an error here.
  std::getline(f, value);
  // The file is opened in binary, so the carriage return of a CR LF line end is still there and
  // would become part of the value.
  if (!value.empty() && value.back() == '\r') value.pop_back();
  return true;
}

// Reads a decimal or hexadecimal number of at most max. On refusal out is left as it was, so
// callers look at it only after true.
bool ParseNumber(std::string s, uint32_t max, uint32_t& out) {
  // StrToLongInt is given the '$' form of hexadecimal, so "0x1F" is rewritten to "$1F" first.
  if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0) s = "$" + s.substr(2);
  if (s.empty()) return false;
  // A result of 0 is taken as a failed conversion unless the text is literally "0" or "$0". That
  // refuses "abc", and also "00".
  if (s != "0" && s != "$0" && StrToLongInt(s) == 0) return false;
  const int64_t v = static_cast<uint32_t>(StrToLongInt(s));
  // The cast above turns -1 into 4294967295, which would pass a maximum of 0xFFFFFFFF. The sign is
  // therefore looked for in the text itself.
  if (s[0] == '-' || v < 0 || v > max) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Outbound flags by name ("Crash,Hold") or as a number.
bool ParseMailFlags(const std::string& s, uint32_t& out) {
  // A number is tried first, so the names below are reached just for text that is not a number in
  // range.
  if (ParseNumber(s, 0xFFFF, out)) return true;
  // Each name is one bit, and the bits are joined: "Crash,Hold" gives 1024 + 1 = 1025.
  static const std::map<std::string, uint32_t> names = {
      {"HOLD", 1}, {"IMMED", 2}, {"DIRECT", 4}, {"KILLMSG", 16}, {"KILLFILE", 32}, {"CRASH", 1024}, {"TRUNC", 0x4000}};
  out = 0;
  std::string rest = s;
  size_t start = 0;
  // The <= lets an empty text through once. It yields one empty word, so "mail-flags=" succeeds
  // and clears the flags. After the last word start is one past the size, which ends the loop.
  while (start <= rest.size()) {
    size_t end = rest.find_first_of(",+ ", start);
    if (end == std::string::npos) end = rest.size();
    const std::string word = StrUpCase(rest.substr(start, end - start));
    // Two separators in a row leave an empty word, which is skipped; "Hold, Crash" works like
    // "Hold,Crash".
    if (!word.empty()) {
      auto it = names.find(word);
      // out may already hold the bits of earlier names here, so it means nothing after false.
      if (it == names.end()) return false;
      out |= it->second;
    }
    start = end + 1;
  }
  return true;
}

// Leaves simple words bare and puts quotes round the rest, so that a field can be told from its
// neighbours. An empty text prints as "". Backslashes are doubled just inside quotes: a\b stays as
// it is, while a b\c becomes "a b\\c".
std::string Quoted(const std::string& s) {
  if (!s.empty() && s.find_first_of(" \"\t") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// ---- field tables -------------------------------------------------------------

template <typename Rec>
struct Field {
  // Must be lower case, because ApplyFields lowers the typed name before comparing.
  const char* name;
  // Makes Shown print the mask and keeps the rejected value out of ApplyFields' error message.
  bool password;
  // Returns false when the value is not acceptable; the record may then no longer be stored.
  std::function<bool(Rec&, const std::string&)> set;
  // Gives the plain text even of a password, so output has to go through Shown and not call this
  // directly.
  std::function<std::string(const Rec&)> get;
};

// A macro, because M may be a path such as AreafixSec.Password, which a pointer to member cannot
// express. A value that try_assign turns down is reported to the user as not fitting.
#define KZ_STR(Rec, NAME, M, PW)                                                                      \
  Field<Rec> {                                                                                        \
    NAME, PW, [](Rec& r, const std::string& v) { return r.M.try_assign(v); },                        \
        [](const Rec& r) { return r.M.str(); }                                                        \
  }
// MAX is checked before the value is narrowed to the member's type. It must not exceed what the
// member can hold, or the cast would quietly cut the number.
#define KZ_NUM(Rec, NAME, M, MAX)                                                                     \
  Field<Rec> {                                                                                        \
    NAME, false,                                                                                      \
        [](Rec& r, const std::string& v) {                                                            \
          uint32_t n = 0;                                                                             \
          if (!ParseNumber(v, MAX, n)) return false;                                                  \
          r.M = static_cast<decltype(r.M)>(n);                                                        \
          return true;                                                                                \
        },                                                                                            \
        [](const Rec& r) { return std::to_string(static_cast<uint32_t>(r.M)); }                       \
  }
// Like KZ_NUM, but names are accepted too. The value still prints as a decimal number: set as
// Crash,Hold, it shows as 1025.
#define KZ_FLAGS(Rec, NAME, M)                                                                        \
  Field<Rec> {                                                                                        \
    NAME, false,                                                                                      \
        [](Rec& r, const std::string& v) {                                                            \
          uint32_t n = 0;                                                                             \
          if (!ParseMailFlags(v, n)) return false;                                                    \
          r.M = static_cast<decltype(r.M)>(n);                                                        \
          return true;                                                                                \
        },                                                                                            \
        [](const Rec& r) { return std::to_string(static_cast<uint32_t>(r.M)); }                       \
  }

// The table is built on the first call and shared afterwards. Its order is the order in which
// "nodes find" prints the fields. The address is not in it, since that comes from the command's
// own argument and identifies the record.
const std::vector<Field<TNodeBookRec>>& NodeFields() {
  using R = TNodeBookRec;
  static const std::vector<Field<R>> f = {
      KZ_STR(R, "sysop", Sysop, false),
      KZ_STR(R, "phone", Phone, false),
      KZ_STR(R, "session-pwd", SessionPwd, true),
      KZ_STR(R, "packet-pwd", PacketPwd, true),
      KZ_STR(R, "tic-pwd", TicPwd, true),
      KZ_STR(R, "areafix-pwd", AreafixSec.Password, true),
      KZ_STR(R, "filefix-pwd", FilefixSec.Password, true),
      KZ_NUM(R, "areafix-level", AreafixSec.Level, 0xFFFF),
      KZ_NUM(R, "areafix-flags", AreafixSec.Flags, 0xFFFFFFFF),
      KZ_NUM(R, "filefix-level", FilefixSec.Level, 0xFFFF),
      KZ_NUM(R, "filefix-flags", FilefixSec.Flags, 0xFFFFFFFF),
      KZ_NUM(R, "inactive", Inactive, 1),
      KZ_NUM(R, "mail-inactive", MailInactive, 1),
      KZ_NUM(R, "file-inactive", FileInactive, 1),
      KZ_NUM(R, "packet-aka", PacketAka, 0xFFFF),
      KZ_NUM(R, "tic-aka", TicAka, 0xFFFF),
      KZ_STR(R, "mail-archiver", MailArchiver, false),
      KZ_STR(R, "tic-archiver", TicArchiver, false),
      KZ_FLAGS(R, "mail-flags", MailFlags),
      KZ_FLAGS(R, "tic-flags", TicFlags),
      KZ_NUM(R, "areafix-options", AreafixOptions, 0xFFFFFFFF),
      KZ_NUM(R, "filefix-options", FilefixOptions, 0xFFFFFFFF),
      KZ_NUM(R, "notify-areafix", AreafixNotify, 1),
      KZ_NUM(R, "notify-filefix", FilefixNotify, 1),
      KZ_NUM(R, "methods", SessionMethods, 31),
      Field<R>{"special-dir", false,
               [](R& r, const std::string& v) {
                 // A directory inside the inbound, as the mailer takes it.
                 return (v.empty() || IsSpecialDirName(v)) && r.SpecialDir.try_assign(v);
               },
               [](const R& r) { return r.SpecialDir.str(); }},
      KZ_STR(R, "export-path", ExportPath, false),
      KZ_STR(R, "import-path", ImportPath, false),
  };
  return f;
}

// The maxima here are the sole range check between the command line and the record: dupes takes 0
// to 15, private and attach 0 to 2, deny 0 to 3. The tag is left out, as it is given by the
// command itself.
const std::vector<Field<TMailEchoRec>>& MailEchoFields() {
  using R = TMailEchoRec;
  static const std::vector<Field<R>> f = {
      KZ_NUM(R, "conf", Conference, 0xFFFF),  KZ_STR(R, "net", NetName, false),
      KZ_STR(R, "origin", Origin, false),     KZ_NUM(R, "aka", Aka, 0xFFFF),
      KZ_NUM(R, "level", Security.Level, 0xFFFF), KZ_NUM(R, "flags", Security.Flags, 0xFFFFFFFF),
      KZ_NUM(R, "passthru", PassThru, 1),      KZ_NUM(R, "inactive", Inactive, 1),
      KZ_NUM(R, "keep-seenby", KeepSeenBy, 1), KZ_NUM(R, "keep-path", KeepPath, 1),
      KZ_NUM(R, "dupes", DupeChecks, 15),      KZ_NUM(R, "private", PrivateMail, 2),
      KZ_NUM(R, "attach", Attachments, 2),     KZ_NUM(R, "fix-flags", FixFlags, 0xFFFFFFFF),
      KZ_NUM(R, "deny", Deny, 3),
  };
  return f;
}

// The member Conference is called "area" here and "conf" in the mail echo table. Echoes names both
// in its listing, and Summary prints the one its table has.
const std::vector<Field<TFileEchoRec>>& FileEchoFields() {
  using R = TFileEchoRec;
  static const std::vector<Field<R>> f = {
      KZ_NUM(R, "area", Conference, 0xFFFF),  KZ_STR(R, "net", NetName, false),
      KZ_NUM(R, "level", Security.Level, 0xFFFF), KZ_NUM(R, "flags", Security.Flags, 0xFFFFFFFF),
      KZ_NUM(R, "passthru", PassThru, 1),      KZ_STR(R, "dir", PassThruDir, false),
      KZ_NUM(R, "aka", Aka, 0xFFFF),           KZ_NUM(R, "inactive", Inactive, 1),
      KZ_NUM(R, "fix-flags", FixFlags, 0xFFFFFFFF),
  };
  return f;
}

// "net" may not stay empty in a new record; Master checks that after the fields have been applied.
const std::vector<Field<TMasterEchoRec>>& MasterFields() {
  using R = TMasterEchoRec;
  static const std::vector<Field<R>> f = {
      KZ_STR(R, "net", NetName, false),
      KZ_STR(R, "desc", Description, false),
      KZ_STR(R, "word", FirstWord, false),
      KZ_NUM(R, "no-file", OnlyInNoFile, 1),
  };
  return f;
}

// The text of a field for printing. A set password becomes the mask and an unset one stays empty,
// so a reader can see whether there is one.
template <typename Rec>
std::string Shown(const Field<Rec>& f, const Rec& r) {
  const std::string v = f.get(r);
  if (f.password) return v.empty() ? "" : kMask;
  return v;
}

// Sets fields from the FIELD=VALUE words, starting at index from; the callers pass 2 to skip the
// command and the address or tag. Words are applied left to right, so a repeated field keeps its
// last value. After false the record may be half filled, and the callers give up before they add
// it.
template <typename Rec>
bool ApplyFields(const std::vector<Field<Rec>>& table, Rec& rec, const std::vector<std::string>& args, size_t from) {
  for (size_t i = from; i < args.size(); ++i) {
    // Splits at the first '=', so the value may contain more of them: "desc=a=b" sets desc to
    // "a=b".
    const size_t eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) {
      std::cerr << "kzdbtool: expected FIELD=VALUE, got " << Quoted(args[i]) << "\n";
      return false;
    }
    // The name is lowered and the value is not, since the case of a path or a password matters.
    const std::string name = StrLoCase(args[i].substr(0, eq));
    const Field<Rec>* field = nullptr;
    for (const auto& f : table)
      if (name == f.name) field = &f;
    if (!field) {
      std::cerr << "kzdbtool: unknown field " << name << " (see --help)\n";
      return false;
    }
    std::string value, why;
    if (!ReadValue(args[i].substr(eq + 1), value, why)) {
      std::cerr << "kzdbtool: " << name << ": " << why << "\n";
      return false;
    }
    if (!field->set(rec, value)) {
      // A password's value is not repeated.
      std::cerr << "kzdbtool: " << name << ": value "
                << (field->password ? std::string("does not fit") : Quoted(value) + " does not fit") << "\n";
      return false;
    }
  }
  return true;
}

// Prints the whole table, unset fields included; they appear as "".
template <typename Rec>
void PrintFields(const std::vector<Field<Rec>>& table, const Rec& rec) {
  for (const auto& f : table) std::cout << "  " << f.name << ": " << Quoted(Shown(f, rec)) << "\n";
}

// Builds the tail of a listing line in the order of names. A name the table does not have is
// passed over without complaint, and empty values are left out. A number is never empty, so a zero
// does appear.
template <typename Rec>
std::string Summary(const std::vector<Field<Rec>>& table, const Rec& rec, std::initializer_list<const char*> names) {
  std::string out;
  for (const char* n : names)
    for (const auto& f : table)
      if (std::string(n) == f.name) {
        const std::string v = Shown(f, rec);
        if (!v.empty()) out += std::string("  ") + f.name + "=" + Quoted(v);
      }
  return out;
}

// The database classes write their error texts to standard error here.
template <typename Base>
class Console : public Base {
 public:
  using Base::Base;
  // Both overrides send the text to standard error, which keeps standard output for results that a
  // script may read.
  void WriteConsole(const std::string& text) override { std::cerr << text << "\n"; }
  void ReportError(const std::string& text) override { std::cerr << text << "\n"; }
};

// The databases are opened by their constructors, so this is the first place to find out whether
// that worked. Call it before another engine call: IsamError, IsamOsError and the reason are
// global and describe the latest failure. what must be the path of the data file, as it is also
// examined on disk.
bool Opened(TFileBlock& db, const std::string& what) {
  if (db.IsOpen) return true;
  std::cerr << "kzdbtool: cannot open " << what << ": " << IsamError << " " << IsamErrorText(IsamError);
  // The system's own word says what no engine number can, e.g. a directory;
  // the engine's says what it found wrong in the files.
  if (IsamOsError != 0 && !plat::WinErrorText(IsamOsError).empty())
    std::cerr << " (" << plat::WinErrorText(IsamOsError) << ")";
  else if (!IsamErrorReason().empty())
    std::cerr << " (" << IsamErrorReason() << ")";
  // Adds a remark when the path is something other than a regular file, whatever the engine has
  // said about it.
  const std::string kind = plat::NotRegularFileWhy(what);
  if (!kind.empty()) std::cerr << ": " << kind;
  std::cerr << "\n";
  return false;
}

// The end of a listing: a walk stopped by a database failure fails the command.
int Listed(bool walked, const std::string& what) {
  // Lines printed before the walk stopped are already out, so the exit code is what tells a script
  // that the listing is incomplete.
  if (walked) return kOk;
  std::cerr << "kzdbtool: listing of " << what << " stopped: " << IsamError << " " << IsamErrorText(IsamError) << "\n";
  return kFailure;
}

// Prints the parser's own reason. Callers answer kFailure, since a malformed address is a bad
// argument and not a record that was not found.
bool ParseAddrArg(const std::string& text, TFtnAddr& addr) {
  std::string why;
  if (ParseFtnAddr(text, addr, &why)) return true;
  std::cerr << "kzdbtool: " << why << "\n";
  return false;
}

// ---- nodes ------------------------------------------------------------------------

int Nodes(const std::string& dir, const std::vector<std::string>& a) {
  // The database is opened before the command is looked at, so a missing node book is reported
  // even for a mistyped command. The object closes when the function returns, ahead of the engine
  // shutdown in main.
  Console<TNBBase> db(dir);
  if (!Opened(db, dir + "KZNODE.DAT")) return kFailure;
  const std::string& cmd = a[0];
  if (cmd == "list" && a.size() == 1) {
    // Returning true from the callback asks for the next record; the walk's own result tells
    // whether it reached the end.
    const bool walked = db.ForEach([&](int32_t, const TNodeBookRec& r) {
      const TFtnAddr addr = r.Addr;
      std::cout << AddrToStr(addr)
                << Summary(NodeFields(), r, {"sysop", "phone", "inactive", "session-pwd", "packet-pwd", "areafix-level"})
                << "\n";
      return true;
    });
    return Listed(walked, dir + "KZNODE.DAT");
  }
  // The commands below need an address, so a lone word that is not "list" ends as an unknown
  // command.
  if (a.size() < 2) return -1;
  TFtnAddr addr{};
  if (!ParseAddrArg(a[1], addr)) return kFailure;
  if (cmd == "find" && a.size() == 2) {
    TNodeBookRec r{};
    // Looks up the address as AddrToStr writes it, not as the user typed it, so that different
    // spellings of one address reach the same key.
    if (db.FindNode(AddrToStr(addr), r) < 0) {
      std::cerr << "kzdbtool: no node " << AddrToStr(addr) << "\n";
      return kNotFound;
    }
    std::cout << AddrToStr(addr) << "\n";
    PrintFields(NodeFields(), r);
    return kOk;
  }
  if (cmd == "add") {
    TNodeBookRec r{};
    r.Addr = addr;
    // As areafix makes a node: its sent bundles are deleted, which is what
    // marks them delivered.
    r.MailFlags = kMailKillFile;
    // Applied after the default above, so that mail-flags=0 on the command line can still switch
    // it off.
    if (!ApplyFields(NodeFields(), r, a, 2)) return kFailure;
    int32_t ref = 0;
    // -1 means the address is taken and counts as a refusal; other negative results are database
    // failures.
    const int32_t res = db.AddNode(ref, r);
    if (res == -1) {
      std::cerr << "kzdbtool: node " << AddrToStr(addr) << " exists\n";
      return kNotFound;
    }
    if (res < 0) return kFailure;
    std::cout << "added node " << AddrToStr(addr) << "\n";
    return kOk;
  }
  if (cmd == "del" && a.size() == 2) {
    TNodeBookRec r{};
    // Just the address is filled in, as the node to delete is looked for by that.
    r.Addr = addr;
    const int32_t res = db.DeleteNode(r);
    if (res == -1) {
      std::cerr << "kzdbtool: no node " << AddrToStr(addr) << "\n";
      return kNotFound;
    }
    if (res < 0) return kFailure;
    std::cout << "deleted node " << AddrToStr(addr) << "\n";
    return kOk;
  }
  return -1;
}

// ---- echoes -------------------------------------------------------------------------

template <typename Db, typename Rec>
int Echoes(const std::string& dir, const std::string& file, const std::vector<Field<Rec>>& fields,
           const std::vector<std::string>& a) {
  // One body serves mail and file echoes. Db has to offer ForEach, FindEcho, AddEcho and
  // DeleteEcho along with the key calls used below, and Rec needs Tag and NetName.
  Console<Db> db(dir);
  if (!Opened(db, dir + file)) return kFailure;
  const std::string& cmd = a[0];
  if (cmd == "list" && a.size() == 1) {
    const bool walked = db.ForEach([&](int32_t, const Rec& r) {
      std::cout << r.Tag.str() << Summary(fields, r, {"conf", "area", "net", "level", "passthru", "inactive"})
                << "\n";
      return true;
    });
    return Listed(walked, dir + file);
  }
  if (a.size() < 2) return -1;
  const std::string tag = a[1];
  if (cmd == "find" && a.size() == 2) {
    Rec r{};
    if (db.FindEcho(tag, r) < 0) {
      std::cerr << "kzdbtool: no echo " << tag << "\n";
      return kNotFound;
    }
    std::cout << r.Tag.str() << "\n";
    PrintFields(fields, r);
    return kOk;
  }
  // By the network's keys: network + tag (index 4), network + number (index 5,
  // the first echo of that number).
  if (cmd == "find" && a.size() == 3 && (a[1].rfind("net=", 0) == 0 || a[2].rfind("net=", 0) == 0)) {
    // The place of net= picks the search: first, as in "find net=NET conf=N", it is by number;
    // second, as in "find TAG net=NET", by tag.
    const bool byNumber = a[1].rfind("net=", 0) == 0;
    const std::string net = (byNumber ? a[1] : a[2]).substr(4);
    const std::string other = byNumber ? a[2] : a[1];
    std::string prefix;
    if (byNumber) {
      uint32_t n = 0;
      // A second word that is not a conf= number makes the command unknown, not a failed search.
      if (other.rfind("conf=", 0) != 0 || !ParseNumber(other.substr(5), 65535, n)) return -1;
      // The number is turned into key text as a 16-bit word, which is why it is limited to 65535.
      prefix = NetKeyText(net) + WordKeyText(static_cast<uint16_t>(n));
    } else {
      prefix = NetTagKeyText(net, other);
    }
    int32_t ref = 0;
    // Starts as the text to search for and is then overwritten with each key found, so prefix is
    // kept apart for the comparison.
    std::string key = prefix;
    const int32_t index = byNumber ? 5 : 4;
    db.SearchKey(index, ref, key);
    // Keys that begin with the same prefix lie next to each other, so the first one that differs
    // ends the search. A key beyond the end of the index clears IsamOK and ends it too.
    while (IsamOK && key.compare(0, prefix.size(), prefix) == 0) {
      Rec r{};
      db.GetRecRO(ref, &r);
      if (!IsamOK) return kFailure;
      // A long tag shares its key with others: the whole tag decides.
      if (r.NetName.view() == net && (byNumber || StrUpCase(r.Tag.view()) == StrUpCase(other))) {
        std::cout << r.Tag.str() << "\n";
        PrintFields(fields, r);
        return kOk;
      }
      db.NextKey(index, ref, key);
    }
    std::cerr << "kzdbtool: no echo " << other << " in network " << net << "\n";
    return kNotFound;
  }
  if (cmd == "add") {
    Rec r{};
    // The tag is checked in the upper-case form in which it will be stored, and before it is put
    // into the record.
    if (const std::string why = EchoTagProblem(StrUpCase(tag)); !why.empty()) {
      std::cerr << "kzdbtool: " << why << "\n";
      return kNotFound;
    }
    r.Tag = StrUpCase(tag);
    if (!ApplyFields(fields, r, a, 2)) return kFailure;
    int32_t ref = 0;
    const int32_t res = db.AddEcho(ref, r);
    // Here a positive result means success. Of the others, -3 and -1 are database failures, while
    // an existing echo (-2) or keys that belong to another one (-4 to -6) count as refused and
    // give exit code 1.
    if (res > 0) {
      std::cout << "added echo " << r.Tag.str() << "\n";
      return kOk;
    }
    if (res == -2) std::cerr << "kzdbtool: echo " << r.Tag.str() << " exists\n";
    if (res == -4 || res == -5 || res == -6)
      std::cerr << "kzdbtool: echo " << r.Tag.str() << " refused: its keys are another echo's\n";
    return res == -3 || res == -1 ? kFailure : kNotFound;
  }
  if (cmd == "del" && a.size() == 2) {
    Rec r{};
    // The record is fetched first, so that DeleteEcho gets it complete and the messages show the
    // tag as it is stored.
    if (db.FindEcho(tag, r) < 0) {
      std::cerr << "kzdbtool: no echo " << tag << "\n";
      return kNotFound;
    }
    const int32_t res = db.DeleteEcho(r);
    if (res == -1) return kNotFound;
    if (res < 0) {
      std::cerr << "kzdbtool: echo " << r.Tag.str() << " could not be deleted\n";
      return kFailure;
    }
    std::cout << "deleted echo " << r.Tag.str() << "\n";
    return kOk;
  }
  return -1;
}

// ---- links ----------------------------------------------------------------------------

int Links(const std::string& dir, bool fileEchoes, const std::vector<std::string>& a) {
  const std::string file = fileEchoes ? "KZFLINK.DAT" : "KZMLINK.DAT";
  // This class takes the full path of its data file, unlike the node and echo classes, which take
  // the directory.
  Console<TEchoLinkBase> db(dir + file);
  if (!Opened(db, dir + file)) return kFailure;
  const std::string& cmd = a[0];
  auto print = [](const TEchoLinkRec& r) {
    const TFtnAddr n = r.Node;
    std::cout << AddrToStr(n) << "  " << r.Tag.str() << "  net=" << Quoted(r.NetName.str()) << "\n";
  };
  if (cmd == "list" && a.size() <= 2) {
    if (a.size() == 1) {
      const bool walked = db.ForEach([&](int32_t, const TEchoLinkRec& r) {
        print(r);
        return true;
      });
      return Listed(walked, dir + file);
    }
    // Filled by one of the two calls below. The loops accept a null list, so a node or tag without
    // links prints nothing and still ends with 0.
    TStrList* list = nullptr;
    TFtnAddr node{};
    // A word with ':' is an address, as in every lookup: a bad one is refused,
    // not looked up as a tag.
    const bool byNode = a[1].find(':') != std::string::npos;
    if (byNode && !ParseAddrArg(a[1], node)) return kFailure;
    if (byNode) {
      // Here the list's key is the tag and its data the network; from GetEchoNodes below, the key
      // is the node.
      db.GetNodeEchos(node, false, list);
      for (TStrNode* n = list ? list->Head : nullptr; n; n = n->Next)
        std::cout << AddrToStr(node) << "  " << n->KeyStr() << "  net=" << Quoted(n->DataStr()) << "\n";
    } else {
      db.GetEchoNodes(a[1], list);
      for (TStrNode* n = list ? list->Head : nullptr; n; n = n->Next)
        std::cout << n->KeyStr() << "  " << StrUpCase(a[1]) << "\n";
    }
    // The list belongs to this function once it has been filled and has to be released after
    // printing.
    DisposeStrList(list);
    return kOk;
  }
  if (a.size() < 3) return -1;
  // The node and the tag together identify a link, so both are set before the command is told
  // apart; find, add and del share them.
  TEchoLinkRec r{};
  TFtnAddr addr{};
  if (!ParseAddrArg(a[1], addr)) return kFailure;
  r.Node = addr;
  if (!r.Tag.try_assign(StrUpCase(a[2]))) {
    std::cerr << "kzdbtool: tag longer than 80 characters\n";
    return kFailure;
  }
  if (cmd == "find" && a.size() == 3) {
    // FindLink also fills in the rest of r, which is where the printed network comes from.
    if (db.FindLink(r) < 0) {
      std::cerr << "kzdbtool: no link " << AddrToStr(addr) << " " << r.Tag.str() << "\n";
      return kNotFound;
    }
    print(r);
    return kOk;
  }
  if (cmd == "add" && a.size() <= 4) {
    if (const std::string why = EchoTagProblem(r.Tag.view()); !why.empty()) {
      std::cerr << "kzdbtool: " << why << "\n";
      return kNotFound;
    }
    if (a.size() == 4) {
      if (a[3].rfind("net=", 0) != 0 || !r.NetName.try_assign(a[3].substr(4))) {
        std::cerr << "kzdbtool: expected net=NAME (at most 15 characters)\n";
        return kFailure;
      }
    } else {
      // The network is the echo's own.
      bool found = false;
      // The echo's database is opened just for this look-up and closes at the end of its block,
      // before the link is added. One that does not open is treated like an echo that was not
      // found, and the user is asked for net=.
      if (fileEchoes) {
        Console<TFileEchoBase> echoes(dir);
        TFileEchoRec e{};
        if (echoes.IsOpen && echoes.FindEcho(r.Tag.view(), e) >= 0) {
          r.NetName = e.NetName;
          found = true;
        }
      } else {
        Console<TMailEchoBase> echoes(dir);
        TMailEchoRec e{};
        if (echoes.IsOpen && echoes.FindEcho(r.Tag.view(), e) >= 0) {
          r.NetName = e.NetName;
          found = true;
        }
      }
      if (!found) {
        std::cerr << "kzdbtool: echo " << r.Tag.str() << " is not in " << (fileEchoes ? "KZFECHO" : "KZMECHO")
                  << "; give net=NAME\n";
        return kFailure;
      }
    }
    std::string why;
    // dir is passed along with the open link database because the node also has to be in the node
    // book; why receives the explanation when it is not.
    const int32_t added = AddLinkOfBookedNode(dir, db, r, why);
    // Asked before the general test for a negative result, so that an unbooked node counts as
    // refused and not as a database failure.
    if (added == kLinkNodeNotBooked) {
      std::cerr << "kzdbtool: link " << AddrToStr(addr) << " " << r.Tag.str() << " not added: " << why << "\n";
      return kNotFound;
    }
    if (added < 0) {
      // This engine error means that the key is already there. It must be read before another
      // engine call replaces it.
      if (IsamError == 10230) {
        std::cerr << "kzdbtool: link " << AddrToStr(addr) << " " << r.Tag.str() << " exists\n";
        return kNotFound;
      }
      std::cerr << "kzdbtool: link not added: " << IsamError << " " << IsamErrorText(IsamError) << "\n";
      return kFailure;
    }
    std::cout << "added link " << AddrToStr(addr) << " " << r.Tag.str() << "\n";
    return kOk;
  }
  if (cmd == "del" && a.size() == 3) {
    // Works from the node and tag set above; no network is needed to delete a link.
    const int32_t res = db.DeleteLink(r);
    if (res == -1) {
      std::cerr << "kzdbtool: no link " << AddrToStr(addr) << " " << r.Tag.str() << "\n";
      return kNotFound;
    }
    if (res < 0) return kFailure;
    std::cout << "deleted link " << AddrToStr(addr) << " " << r.Tag.str() << "\n";
    return kOk;
  }
  return -1;
}

// ---- master ------------------------------------------------------------------------------

int Master(const std::string& dir, bool fileEchoes, const std::vector<std::string>& a) {
  // The same class and record serve both lists, so the file name alone decides between mail and
  // file echoes.
  const std::string file = fileEchoes ? "KZFNETDB.DAT" : "KZMNETDB.DAT";
  Console<TMasterEchoBase> db(dir + file);
  if (!Opened(db, dir + file)) return kFailure;
  const std::string& cmd = a[0];
  auto line = [](const TMasterEchoRec& r) {
    return r.Tag.str() + Summary(MasterFields(), r, {"net", "desc", "no-file"});
  };
  if (cmd == "list" && a.size() <= 2) {
    const bool walked = db.ForEach([&](int32_t, const TMasterEchoRec& r) {
      // The optional network is compared exactly, case included. Records of other networks are
      // skipped while the walk goes on.
      if (a.size() == 1 || r.NetName.view() == a[1]) std::cout << line(r) << "\n";
      return true;
    });
    return Listed(walked, dir + file);
  }
  if (a.size() < 2) return -1;
  if (cmd == "find" && a.size() == 2) {
    TMasterEchoRec r{};
    if (db.FindEcho(a[1], r) < 0) {
      std::cerr << "kzdbtool: no echo " << a[1] << "\n";
      return kNotFound;
    }
    std::cout << r.Tag.str() << "\n";
    PrintFields(MasterFields(), r);
    return kOk;
  }
  if (cmd == "add") {
    TMasterEchoRec r{};
    if (const std::string why = EchoTagProblem(StrUpCase(a[1])); !why.empty()) {
      std::cerr << "kzdbtool: " << why << "\n";
      return kNotFound;
    }
    r.Tag = StrUpCase(a[1]);
    if (!ApplyFields(MasterFields(), r, a, 2)) return kFailure;
    // Checked after the fields, because net= may stand anywhere among them.
    if (r.NetName.empty()) {
      std::cerr << "kzdbtool: give net=NAME\n";
      return kFailure;
    }
    const int32_t res = db.AddEcho(r);
    // The results differ from those of the other databases: 0 is the failure, and -2 says that an
    // existing entry was replaced, which is a success here.
    if (res == 0) return kFailure;
    std::cout << (res == -2 ? "replaced echo " : "added echo ") << r.Tag.str() << "\n";
    return kOk;
  }
  if (cmd == "del" && a.size() == 2) {
    TMasterEchoRec r{};
    // The position of the record is kept, as DeleteEcho wants it together with the record.
    const int32_t ref = db.FindEcho(a[1], r);
    if (ref < 0) {
      std::cerr << "kzdbtool: no echo " << a[1] << "\n";
      return kNotFound;
    }
    // Returns an engine error number, so 0 means done, unlike the negative codes of the other
    // delete calls.
    const int32_t err = db.DeleteEcho(ref, r);
    if (err != 0) {
      std::cerr << "kzdbtool: echo " << r.Tag.str() << " not deleted: " << err << " " << IsamErrorText(err) << "\n";
      return kFailure;
    }
    std::cout << "deleted echo " << r.Tag.str() << "\n";
    return kOk;
  }
  return -1;
}

// ---- nodelist --------------------------------------------------------------------------------

int Nodelist(const std::string& nlDir, const std::string& defaultAddr, bool exact, const std::vector<std::string>& a) {
  if (a.size() != 2 || a[0] != "find") return -1;
  // Stays all zero when no --default was given.
  TFtnAddr def{};
  if (!defaultAddr.empty() && !ParseAddrArg(defaultAddr, def)) return kFailure;
  // Judges the search text before the nodelist is touched, so a malformed one is reported as a bad
  // argument and not as an entry that is missing.
  if (const std::string why = NodelistSearchProblem(a[1], def); !why.empty()) {
    std::cerr << "kzdbtool: " << why << "\n";
    return kFailure;
  }
  TNodelistRec e{};
  if (!FindNodelistEntry(nlDir, def, a[1], e, exact)) {
    // An error of class 1 is the ordinary answer for a name that is not there. 10410 is in the
    // same class but is set apart, and ends as a failure with the engine's text.
    if (IsamErrorClassOf(IsamError) == 1 && IsamError != 10410) {
      std::cerr << "kzdbtool: " << Quoted(a[1]) << " is not in the nodelist\n";
      return kNotFound;
    }
    std::cerr << "kzdbtool: nodelist in " << nlDir << ": " << IsamError << " " << IsamErrorText(IsamError) << "\n";
    return IsamError == 10410 ? kFailure : kNotFound;
  }
  const uint16_t nf = e.NodeFlags, mf = e.ModemFlags, cost = e.Cost, fee = e.UserFee;
  std::cout << FormatAddr(e.Zone, e.Net, e.Node, e.Point, "") << "\n"
            << "  sysop: " << Quoted(e.Sysop.str()) << "\n"
            << "  system: " << Quoted(e.SystemName.str()) << "\n"
            << "  location: " << Quoted(e.Location.str()) << "\n"
            << "  phone: " << Quoted(e.Phone.str()) << "\n"
            << "  node-flags: $" << WordToHex(nf) << "\n"
            << "  modem-flags: $" << WordToHex(mf) << "\n"
            << "  cost: " << cost << "\n"
            << "  fee: " << fee << "\n";
  return kOk;
}

// The installation's compiled nodelist: the folder NodeListPath of the main
// configuration in the system directory, so that a look-up run from the root
// needs no --nldir; the system directory itself when there is no configuration.
std::string ConfiguredNodelistDir(const std::string& sysDir) {
  const std::string file = sysDir + "KZCFG.STD";
  // A missing configuration is normal and passes without a word. One that exists but cannot be
  // loaded gets a warning below, and the look-up then goes on in the system directory as well.
  if (::access(file.c_str(), F_OK) != 0) return sysDir;
  TKZConfig cfg{};
  std::string why;
  if (!LoadConfig(file, cfg, &why)) {
    std::cerr << "kzdbtool: " << (why.empty() ? file + " cannot be read" : why) << "; looking in " << sysDir << "\n";
    return sysDir;
  }
  // The file names are appended directly to the folder, so it has to end in a separator.
  return cfg.NodeListPath.empty() ? sysDir : AddBackSlash(cfg.NodeListPath.str());
}

// ---- rebuild --------------------------------------------------------------------

int Rebuild(TDbKind kind, const std::string& dir) {
  TDbRebuildOptions options;
  // Passes the progress lines of the rebuild on to standard output as they come.
  options.log = [](const std::string& line) { std::cout << line << "\n"; };
  TIsamRebuildResult r;
  const bool ok = RebuildSuiteDatabase(kind, dir, options, r);
  // The totals and the side file are printed before success is judged, so that a failed rebuild
  // still shows how far it came.
  std::cout << r.recordsRead << " records read, " << r.recordsAdded << " added, " << r.recordsDropped << " dropped\n";
  if (!r.droppedFile.empty()) std::cout << "dropped records kept in " << r.droppedFile << "\n";
  if (!ok) std::cerr << "kzdbtool: rebuild of " << dir << DbKindFileName(kind) << " failed\n";
  return ok ? kOk : kFailure;
}

}  // namespace

// Sorts the command line into switches and words, settles the directories, starts the engine, runs
// one command and shuts the engine down. Switches may stand before, between or after the words.
int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::string dir, nlDir, defaultAddr;
  bool fileEchoes = false, exact = false;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    // The lowered copy is for recognising switches; s keeps its case for paths, tags and values.
    const std::string low = StrLoCase(s);
    if (low == "--help" || low == "-h" || low == "/?" || low == "-?") {
      Usage(std::cout);
      return kOk;
    }
    // A switch at the very end has no value to take. It then falls through and, if the command is
    // not complete yet, is refused as unknown.
    if ((low == "--dir" || low == "--nldir" || low == "--default") && i + 1 < argc) {
      (low == "--dir" ? dir : low == "--nldir" ? nlDir : defaultAddr) = argv[++i];
      continue;
    }
    if (low == "--file") {
      fileEchoes = true;
      continue;
    }
    if (low == "--exact") {
      exact = true;
      continue;
    }
    // Applies until the database and the command have been read. Later words may begin with '-'
    // and are handed to the command.
    if (s.size() > 1 && s[0] == '-' && s.find('=') == std::string::npos && args.size() < 2) {
      std::cerr << "kzdbtool: unknown switch " << s << " (see --help)\n";
      return kFailure;
    }
    args.push_back(s);
  }
  // The database and the command are both needed. This also ensures that one word is left after
  // the erase below, so the command functions may read a[0].
  if (args.size() < 2) {
    Usage(std::cerr);
    return kFailure;
  }
  if (dir.empty()) {
    // Sets up the directory that SystemDir returns on the next line, so the order matters.
    InitSystemDir();
    dir = SystemDir();
  }
  // Needed because the code joins the directory and a file name such as KZNODE.DAT without a
  // separator.
  dir = AddBackSlash(dir);
  if (nlDir.empty() && StrLoCase(args[0]) == "nodelist") nlDir = ConfiguredNodelistDir(dir);
  // The engine has to be running before a database object is made, since the constructors open
  // their files at once.
  BTInitIsam(kIsamNetModeNetwork, 0x40007530);
  if (!IsamOK) {
    std::cerr << "kzdbtool: BTInitIsam Error : " << IsamError << "\n";
    return kFailure;
  }
  const std::string what = StrLoCase(args[0]);
  args.erase(args.begin());
  // After the erase this is the command. The words behind it keep their case.
  args[0] = StrLoCase(args[0]);
  int rc = -1;
  TDbKind kind;
  // Taken ahead of the ordinary commands, because those open the database on entry and a rebuild
  // should not find it open. kind is used just when DbKindFromName has accepted the name and set
  // it; otherwise the chain goes on.
  if (args[0] == "rebuild" && args.size() == 1 && DbKindFromName(what, fileEchoes, kind))
    rc = Rebuild(kind, dir);
  else if (what == "nodes")
    rc = Nodes(dir, args);
  else if (what == "echoes")
    rc = fileEchoes ? Echoes<TFileEchoBase, TFileEchoRec>(dir, "KZFECHO.DAT", FileEchoFields(), args)
                    : Echoes<TMailEchoBase, TMailEchoRec>(dir, "KZMECHO.DAT", MailEchoFields(), args);
  else if (what == "links")
    rc = Links(dir, fileEchoes, args);
  else if (what == "master")
    rc = Master(dir, fileEchoes, args);
  else if (what == "nodelist")
    rc = Nodelist(nlDir, defaultAddr, exact, args);
  // Reached with -1 for an unknown database name and for words that a command function did not
  // recognise.
  if (rc < 0) {
    std::cerr << "kzdbtool: unknown command (see --help)\n";
    rc = kFailure;
  }
  // The nodelist look-up is closed while the engine still runs. The database objects of the
  // commands are gone by now, as each lived inside its function.
  CloseNodelistLookup();
  IsamExitEngine();
  return rc;
}
