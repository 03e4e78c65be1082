// kzutils: the command line, the help pager and the link reports.
#include <sys/stat.h>

#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>

#include "common/strlib.h"
#include "console/kzutils/utils.h"
#include "databases/nbdb.h"
#include "engine/fixmgr.h"
#include "engine/netdbupd.h"

namespace {

// A field that was not given reads as empty, so the caller can test for it without looking at the
// argument count. The cut to maxLen comes after upper-casing.
std::string Field(const std::vector<std::string>& args, size_t i, size_t maxLen) {
  if (i >= args.size()) return "";
  std::string s = StrUpCase(args[i]);
  if (s.size() > maxLen) s.resize(maxLen);
  return s;
}

// stat follows symbolic links, so a link to a regular file passes, while a directory, a device or
// a path that cannot be examined does not.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// fixmgr writes its reply text with CR LF; standard output takes plain lines.
void WriteLines(std::ostream& out, const std::string& text) {
  for (char c : text)
    if (c != '\r') out << c;
}

}  // namespace

// All fields are filled before the first check, so the caller can still read them when a code
// comes back. An empty command gives 0 at once, which leads to the help without an error text. For
// example REPORT MNET * passes the command, type (Kind 1) and name checks, then stops with 4
// because Fourth is empty.
int ParseUtilsCommandLine(const std::vector<std::string>& args, TUtilsCommand& cmd) {
  cmd = TUtilsCommand{};
  cmd.Command = Field(args, 0, 20);
  cmd.NetType = Field(args, 1, 10);
  cmd.NetName = Field(args, 2, 50);
  cmd.Fourth = Field(args, 3, 20);
  // The fifth field is not cut to a length like the others, since it may be a long path. The file
  // check below has to use the form as given: on a case-sensitive file system the upper-cased path
  // can name a different file.
  if (args.size() > 4) {
    cmd.FileNameAsGiven = args[4];
    cmd.FileName = StrUpCase(args[4]);
  }
  if (cmd.Command.empty()) return 0;
  if (cmd.Command != "IMPORT" && cmd.Command != "EXPORT" && cmd.Command != "UPDATE" && cmd.Command != "REPORT")
    return 1;
  if (cmd.NetType == "MNET")
    cmd.Kind = 1;
  else if (cmd.NetType == "FNET")
    cmd.Kind = 2;
  else
    return 2;
  if (cmd.NetName.empty()) return 3;
  // UPDATE is held to neither this rule nor the next two, so it is whole with three fields.
  if (cmd.Command == "REPORT" && cmd.Fourth != "BYTAG" && cmd.Fourth != "BYNODE") return 4;
  if ((cmd.Command == "IMPORT" || cmd.Command == "EXPORT") && cmd.Fourth != "NANO" && cmd.Fourth != "AREASBBS" &&
      cmd.Fourth != "FILEFWD")
    return 5;
  if (cmd.Command == "IMPORT" && !IsRegularFile(cmd.FileNameAsGiven)) return 6;
  return -1;
}

std::string UtilsErrorText(int code) {
  switch (code) {
    case 1: return "! INCORRECT COMMAND";
    case 2: return "! NO NETWORK TYPE PROVIDED, FNET or MNET is required";
    case 3: return "! NO NETWORK NAME PROVIDED";
    case 4: return "! BYTAG or BYNODE required for REPORT command";
    case 5: return "! NANO, AREASBBS or FILEFWD required for IMPORT or EXPORT command";
    case 6: return "! IMPORT FILE MISSING";
    default: return "";
  }
}

// The count that decides the stops includes the error text and its blank line but not the banner.
// With an error text it starts at 2, so the first stop comes after 21 help lines; without one it
// comes after 23. Lines left out because of "%" are not counted.
bool ShowUtilsError(int code, const std::string& helpPath, std::istream& in, std::ostream& out, bool pause) {
  out << "KZUTILS v" << kUtilsVersion << "\n\n";
  int count = 0;
  const std::string text = UtilsErrorText(code);
  if (!text.empty()) {
    out << text << "\n\n";
    count = 2;
  }
  std::ifstream help(helpPath);
  if (!help) {
    out << "! Missing help file: KZUTILS.TXT\n";
    out.flush();
    return false;
  }
  std::string line;
  while (std::getline(help, line)) {
    // getline removes only the LF, so a help file with CR LF line ends would otherwise send a CR
    // to the terminal with each line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '%') continue;
    out << line;
    ++count;
    // The line that fills the page is written without its newline, because the Enter typed at the
    // terminal moves the cursor on. The flush makes the page visible before the wait.
    if (pause && count % 23 == 0) {
      out.flush();
      std::string enter;
      if (!std::getline(in, enter)) pause = false;  // no more input: the rest goes on
    } else {
      out << "\n";
    }
  }
  out.flush();
  return true;
}

// net doubles as the read buffer of the search, so its content means something only after true.
// Records marked NotInUse are passed over even when their name matches.
bool FindUtilsNetwork(uint8_t kind, const std::string& netName, TNetworkRec& net) {
  const std::string file = SystemDir() + (kind == 1 ? "KZMNET.DAT" : "KZFNET.DAT");
  const std::string want = StrUpCase(netName);
  for (int32_t i = 0; ReadNetworkRec(file, i, net); ++i)
    if (net.NotInUse == 0 && StrUpCase(net.Name.view()) == want) return true;
  return false;
}

namespace {

// False stands for databases that did not open and nothing else. A key that is no address or is
// not in the node book is reported on out and still answers true, so the caller must not take true
// as proof that links were listed.
bool ReportByNode(uint8_t kind, const std::string& netName, const std::string& key, std::ostream& out) {
  TFixManager mgr;
  if (!mgr.OpenDatabases(kind)) {
    mgr.CloseDatabases();
    return false;
  }
  const std::string net = netName.empty() ? "*" : StrUpCase(netName);
  // The addresses are taken first: a report reads the node book itself.
  std::vector<TFtnAddr> nodes;
  if (key.empty() || key == "*") {
    const bool walked = mgr.NodeBase->ForEach([&](int32_t, const TNodeBookRec& r) {
      nodes.push_back(r.Addr);
      return true;
    });
    // A walk that breaks off is reported, yet the addresses collected up to then still get their
    // reports below.
    if (!walked) out << "! Error " << IsamError << " reading the node book\n";
  } else {
    TNodeBookRec rec{};
    TFtnAddr addr{};
    std::string why;
    if (!ParseFtnAddr(key, addr, &why)) {
      out << "! " << why << "\n";
      mgr.CloseDatabases();
      return true;
    }
    // The lookup uses the parsed address turned back into text, not the key as typed, so different
    // spellings of one address search for the same thing.
    if (mgr.NodeBase->FindNode(AddrToStr(addr), rec) < 0) {
      out << "Node Address \"" << key << "\" not found\n";
      mgr.CloseDatabases();
      return true;
    }
    nodes.push_back(rec.Addr);
  }
  for (const TFtnAddr& a : nodes) {
    // Each node gets its own buffer. When a report throws, the part already produced is written
    // ahead of the error line, and the loop goes on with the next node.
    std::ostringstream text;
    try {
      mgr.NetFilter = net;
      if (kind == 1)
        mgr.ReportMailLinks(text, AddrToStr(a));
      else
        mgr.ReportFileLinks(text, AddrToStr(a));
      WriteLines(out, text.str());
    } catch (const std::exception& e) {
      WriteLines(out, text.str());
      out << "! Exception Error (" << AddrToStr(a) << ": " << e.what() << ")\n";
    }
  }
  mgr.CloseDatabases();
  return true;
}

// One body serves mail and file echoes, since both bases offer ForEach and FindEcho and both
// records carry Tag and NetName. Tags and networks are copied out first, so the walk is over
// before the manager starts reporting.
template <typename Base, typename Rec>
bool ReportByTag(Base* base, TFixManager& mgr, const std::string& netName, const std::string& key,
                 std::ostream& out) {
  const std::string net = netName.empty() ? "*" : StrUpCase(netName);
  std::vector<std::pair<std::string, std::string>> echoes;  // tag, network
  if (key.empty() || key == "*") {
    const bool walked = base->ForEach([&](int32_t, const Rec& r) {
      echoes.emplace_back(r.Tag.str(), r.NetName.str());
      return true;
    });
    if (!walked) out << "! Error " << IsamError << " reading the echo database\n";
  } else {
    Rec rec{};
    if (base->FindEcho(key, rec) < 0) {
      out << "EchoTag \"" << key << "\" not found\n";
      return true;
    }
    echoes.emplace_back(rec.Tag.str(), rec.NetName.str());
  }
  for (const auto& [tag, echoNet] : echoes) {
    // The network filter also applies to a single tag: an echo that was found but belongs to
    // another network gives no output.
    if (net != "*" && StrUpCase(echoNet) != net) continue;
    std::ostringstream text;
    try {
      mgr.NetFilter = net;
      mgr.ReportNodeLinks(text, tag);
      WriteLines(out, text.str());
    } catch (const std::exception& e) {
      WriteLines(out, text.str());
      out << "! Exception Error (" << tag << ": " << e.what() << ")\n";
    }
  }
  return true;
}

// The base pointers are only lent to ReportByTag and stay the manager's, so CloseDatabases has to
// wait until the report has returned.
bool ReportByTagOf(uint8_t kind, const std::string& netName, const std::string& key, std::ostream& out) {
  TFixManager mgr;
  if (!mgr.OpenDatabases(kind)) {
    mgr.CloseDatabases();
    return false;
  }
  // Passwords never go into a report.
  mgr.ShowPasswords = false;
  const bool ok = kind == 1
                      ? ReportByTag<TMailEchoBase, TMailEchoRec>(mgr.MailEchoBase.get(), mgr, netName, key, out)
                      : ReportByTag<TFileEchoBase, TFileEchoRec>(mgr.FileEchoBase.get(), mgr, netName, key, out);
  mgr.CloseDatabases();
  return ok;
}

}  // namespace

bool ReportMailByNode(const std::string& netName, const std::string& key, std::ostream& out) {
  return ReportByNode(1, netName, key, out);
}
bool ReportFileByNode(const std::string& netName, const std::string& key, std::ostream& out) {
  return ReportByNode(2, netName, key, out);
}
bool ReportMailByTag(const std::string& netName, const std::string& key, std::ostream& out) {
  return ReportByTagOf(1, netName, key, out);
}
bool ReportFileByTag(const std::string& netName, const std::string& key, std::ostream& out) {
  return ReportByTagOf(2, netName, key, out);
}
