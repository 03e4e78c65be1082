// Fuzz target of the echo list importers (AREAS.BBS, FILEFWD.CFG and the NA/NO
// files come from uplinks and other systems): the echo managers' import, the
// network manager's NA import and kzutils' IMPORT. Run: see docs/DEVELOPING.md
// ("Fuzzing"); the corpus also runs as the plain test importers_tests.
#include "fuzz/importers/importers_fuzz.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/isam/btinit.h"
#include "common/kzfuncs.h"
#include "common/logapi.h"
#include "common/strlib.h"
#include "config/core/cfgfile.h"
#include "config/core/echoimport.h"
#include "config/core/nanoimport.h"
#include "config/core/netsetup.h"
#include "console/kzutils/utils.h"
#include "databases/echolist.h"
#include "databases/echotag.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/masterdb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "fuzz/fuzz_entry.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kNet = "FIDO";

// The installation root (below a directory that must hold nothing else), its
// configuration and its two network files, made once per process.
struct TWork {
  kztest::TempDir dir{"kzimpfuzz"};
  std::string root = dir.path() + "/root/";
  std::string sys = root + "SYSTEM/";
  std::string nano = root + "NANO/";
  TKZConfig cfg{};
  TNetworkRec mailNet{}, fileNet{}, otherNet{};
  std::string problem;

  TWork() {
    fs::create_directories(sys);
    fs::create_directories(nano);
    if (!SetRootDir(root)) problem = "cannot set the root " + root;
    SetLogFileName("");  // kzutils' lines go to the check, no log file
    if (!BtInitStart()) problem = "database engine: " + std::to_string(BtInitError);
    cfg.MainAddr = StrToFullAddr("2:201/1");
    cfg.DupeSwitches = 6;
    cfg.NaNoPath = nano;
    mailNet = Network("FIDO.NA", "");
    fileNet = Network("FIDOF.NA", "/srv/pass");
    otherNet = Network("", "");
    otherNet.Name = "OTHER";
    otherNet.Zone = 3;
  }
  static TNetworkRec Network(const char* na, const char* passthru) {
    TNetworkRec r{};
    r.VersionMark = kNetworkRecMark;
    r.RecordSize = kNetworkRecSize;
    r.Name = kNet;
    r.Zone = 2;
    r.NeedLevel = 10;
    r.NaFile = na;
    r.PassThruPath = passthru;
    r.ReportConference = 0xFFFF;
    return r;
  }
};

TWork& Work() {
  static TWork w;
  return w;
}

bool WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(f);
}

// What an earlier input stored goes: every database is made afresh, the
// networks written as they were (an update keeps the lists' stamps in them).
bool Clear(const TWork& w) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(w.sys, ec)) fs::remove_all(e.path(), ec);
  for (const auto& e : fs::directory_iterator(w.nano, ec)) fs::remove_all(e.path(), ec);
  fs::remove(w.root + "LIST.TXT", ec);
  fs::remove(w.root + "IMPORT.LOG", ec);
  return SaveRecordFile(w.sys + "KZMNET.DAT", std::vector<TNetworkRec>{w.mailNet, w.otherNet}).Ok &&
         SaveRecordFile(w.sys + "KZFNET.DAT", std::vector<TNetworkRec>{w.fileNet}).Ok;
}

// The words of the list as a tag may stand in it: runs of bytes above the
// blank, upper-cased as the importers store tags.
std::set<std::string> Words(const std::string& text) {
  std::set<std::string> out;
  std::string w;
  for (char c : StrUpCase(text)) {
    if (static_cast<unsigned char>(c) > ' ') {
      w += c;
    } else if (!w.empty()) {
      out.insert(w);
      w.clear();
    }
  }
  if (!w.empty()) out.insert(w);
  return out;
}

size_t LineCount(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n + (!text.empty() && text.back() != '\n');
}

// A console line "! Line N..." names a line of the list.
bool LineNumberOk(const std::string& line, size_t lines) {
  if (line.rfind("! Line ", 0) != 0) return true;
  size_t n = 0, i = 7;
  if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && n <= lines; ++i) n = n * 10 + (line[i] - '0');
  return n >= 1 && n <= lines;
}

// Empty when tag is stored as every import must store it; else what is wrong.
std::string TagFault(std::string_view tag, const std::set<std::string>& words, const std::string& where) {
  if (std::string p = EchoTagProblem(tag); !p.empty()) return where + ": " + p;
  if (StrUpCase(tag) != tag) return where + ": tag " + QuotedInput(tag) + " is not upper-cased";
  if (!words.count(std::string(tag))) return where + ": tag " + QuotedInput(tag) + " is no word of the list";
  return {};
}

// The first fault of a database's records (fault: empty when a record is
// fine), or that the walk failed.
template <typename Rec, typename Db, typename Fault>
std::string FirstFault(Db& db, const std::string& what, Fault fault) {
  std::string found;
  const bool read = db.ForEach([&](int32_t, const Rec& r) {
    found = fault(r);
    return found.empty();
  });
  if (found.empty() && !read) found = what + " not read";
  return found;
}

// Empty when the list reader, in every way the programs read the lists, names
// each line once at most and in order, gives a file area's nodes only after
// their area under its tag, and reads the list to its end; else what is wrong.
std::string ReaderFault(const std::string& text, size_t lines) {
  using namespace echolist;
  for (TListFormat format : {TListFormat::AreasBbs, TListFormat::FileFwd}) {
    for (bool asTheyStand : {false, true}) {
      TListOptions o;
      o.TitleLine = !asTheyStand;
      o.TrimNodeLines = !asTheyStand;
      std::istringstream in(text);
      TEchoListReader reader(in, format, o);
      TListItem item;
      int64_t last = 0;
      std::string area;
      while (reader.Next(item)) {
        if (item.Line <= last || item.Line > static_cast<int64_t>(lines))
          return "the reader named line " + std::to_string(item.Line) + " after line " + std::to_string(last);
        last = item.Line;
        if (item.Kind == TItemKind::Echo) area = format == TListFormat::FileFwd ? item.Tag : "";
        if (item.Kind == TItemKind::Node && (item.Tag.empty() || item.Tag != area || item.Nodes.size() != 1))
          return "a node of line " + std::to_string(item.Line) + " outside its area";
      }
      if (reader.Offset() != static_cast<int64_t>(text.size()))
        return "the reader stopped at byte " + std::to_string(reader.Offset()) + " of " + std::to_string(text.size());
    }
  }
  return {};
}

}  // namespace

bool ImportersCheck(const uint8_t* data, size_t size, std::string& why) {
  TWork& w = Work();
  if (!w.problem.empty()) return why = w.problem, false;
  if (!Clear(w)) return why = "cannot write the network files", false;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string list = w.root + "LIST.TXT";
  if (!WriteAll(list, data, size) || !WriteAll(w.nano + "FIDO.NA", data, size) ||
      !WriteAll(w.nano + "FIDOF.NA", data, size))
    return why = "cannot write the list files", false;
  const size_t lines = LineCount(text);
  if (std::string f = ReaderFault(text, lines); !f.empty()) return why = f, false;
  const std::set<std::string> words = Words(text);
  std::vector<std::string> said;
  echomgr::TImportHooks hooks;
  hooks.Line = hooks.Message = [&](const std::string& s) { said.push_back(s); };
  const bool replace = size % 2 == 1;

  // The list's NA lines first: AREAS.BBS then finds their tags in the master list.
  for (uint8_t kind : {netsetup::kMail, netsetup::kFile}) {
    netsetup::NanoImportModel m(w.cfg, w.sys, kind, kind == netsetup::kMail ? w.mailNet : w.fileNet);
    config::TGuiNetworkUpdate::THooks h;
    h.Log = h.Error = [&](const std::string& s) { said.push_back(s); };
    m.Start("", h);
  }
  {
    TMailEchoBase db(w.sys);
    if (!db.IsOpen) return why = "mail echo database not opened", false;
    echomgr::EchoImport<echomgr::MailEchoTraits> imp(w.sys, w.cfg, db, kNet, replace, hooks, w.root + "IMPORT.LOG");
    imp.Start(echomgr::TImportChoice::List, list);
  }
  {
    TFileEchoBase db(w.sys);
    if (!db.IsOpen) return why = "file echo database not opened", false;
    echomgr::EchoImport<echomgr::FileEchoTraits> imp(w.sys, w.cfg, db, kNet, replace, hooks);
    imp.Start(echomgr::TImportChoice::List, list);
  }

  // kzutils' IMPORT of both lists, into the same databases.
  SetLogSink([&](const std::string& s) { said.push_back(s); });
  ImportAreasBbs(w.cfg, kNet, list);
  ImportFileFwd(w.cfg, kNet, list);
  SetLogSink(nullptr);

  for (const std::string& s : said)
    if (!LineNumberOk(s, lines)) return why = "a line outside the list was named: " + s, false;

  std::string fault;
  {
    TMailEchoBase db(w.sys);
    fault = FirstFault<TMailEchoRec>(db, "KZMECHO.DAT", [&](const TMailEchoRec& r) {
      return TagFault(r.Tag.view(), words, "KZMECHO.DAT");
    });
  }
  if (fault.empty()) {
    TFileEchoBase db(w.sys);
    fault = FirstFault<TFileEchoRec>(db, "KZFECHO.DAT", [&](const TFileEchoRec& r) {
      const std::string f = TagFault(r.Tag.view(), words, "KZFECHO.DAT");
      return f.empty() ? EchoPathProblem(r.PassThruDir.view(), 50) : f;
    });
  }
  for (const char* file : {"KZMNETDB.DAT", "KZFNETDB.DAT"}) {
    if (!fault.empty()) break;
    TMasterEchoBase db(w.sys + file);
    fault = FirstFault<TMasterEchoRec>(db, file, [&](const TMasterEchoRec& r) {
      return TagFault(r.Tag.view(), words, file);
    });
  }
  for (const char* file : {"KZMLINK.DAT", "KZFLINK.DAT"}) {
    if (!fault.empty()) break;
    TEchoLinkBase db(w.sys + file);
    fault = FirstFault<TEchoLinkRec>(db, file, [&](const TEchoLinkRec& r) {
      const TFtnAddr a = r.Node;
      const std::string f = TagFault(r.Tag.view(), words, file);
      return f.empty() && a.zone == 0 ? std::string(file) + ": a link to a node without a zone" : f;
    });
  }
  if (!fault.empty()) return why = fault, false;

  std::error_code ec;
  for (const auto& e : fs::directory_iterator(w.dir.path(), ec))
    if (e.path().filename() != "root") return why = "made outside the root: " + e.path().string(), false;
  return true;
}

KZ_FUZZ_ENTRY(ImportersCheck)
