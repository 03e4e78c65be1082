// kzutils: AREAS.BBS and FILEFWD.CFG, imported into and exported from the
// echo, link and node databases.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "common/logapi.h"
#include "common/strlib.h"
#include "console/kzutils/utils.h"
#include "databases/aliaslib.h"
#include "databases/echolist.h"
#include "databases/elinkdb.h"
#include "databases/fechodb.h"
#include "databases/mechodb.h"
#include "databases/nbdb.h"
#include "engine/netdbupd.h"

namespace {

void Log(const std::string& text) { ConLogLine(text); }
void Query(const std::string& text) { ConLogQuery(text); }

// Only the zones are compared: a network in the zone of the main address gets 0xFFFF, any other
// the number that AkaNumberForZone finds for its zone. The imports store the result in each echo
// record.
uint16_t AkaNumberOf(const TKZConfig& cfg, const TNetworkRec& net) {
  const TFullAddr main = cfg.MainAddr;
  if (net.Zone == main.address.zone) return 0xFFFF;  // the main address
  return AkaNumberForZone(net.Zone, "");
}

// The access level and flags of the network go to one side only, Filefix for a file network and
// Areafix for a mail network; the other side keeps its empty values. The flag numbers build on
// Hold and Direct, 5 together: 21 adds 16 for kill when sent, 37 adds 32 for kill file.
TNodeBookRec NewNodeRecord(const TFtnAddr& addr, const TNetworkRec& net, bool file, std::string_view ticPwd) {
  TNodeBookRec n{};
  n.Addr = addr;
  TSecurityRec& sec = file ? n.FilefixSec : n.AreafixSec;
  sec.Level = net.NeedLevel;
  sec.Flags = net.NeedFlags;
  n.TicFlags = 5;             // Hold, Direct
  n.FilefixNotifyFlags = 21;  // Hold, Direct, kill when sent
  n.MailFlags = 37;           // Hold, Direct, kill file
  n.AreafixNotifyFlags = 21;
  if (file) n.TicPwd.assign(ticPwd);
  return n;
}

// Adds the node (when new) and its link to tag.
void AddNodeLink(TNBBase& nodes, TEchoLinkBase& links, const TFtnAddr& addr, const TNetworkRec& net,
                 const std::string& tag, bool file, std::string_view ticPwd) {
  const std::string text = AddrToStr(addr);
  TNodeBookRec node = NewNodeRecord(addr, net, file, ticPwd);
  int32_t ref = 0;
  // A result of -1 passes without a log line, and every other negative result is logged as an
  // error. Neither ends the method, so the link is still tried.
  const int32_t added = nodes.AddNode(ref, node);
  if (added >= 0)
    Log("+ New Node Record Created: " + text);
  else if (added != -1)
    Log("! Error " + std::to_string(IsamError) + " Adding Node Record " + text);
  // The lock is held from the search to the add, so that no other writer can slip the same link in
  // between the two steps.
  TKeyedBase::TLockScope lock(links);
  TEchoLinkRec link{};
  link.NetName.assign(net.Name.view());
  link.Tag.assign(tag);
  link.Node = addr;
  // The search gets a copy, so link still holds exactly what was filled in above when it is added,
  // whatever FindLink does to its argument.
  TEchoLinkRec probe = link;
  if (links.FindLink(probe) >= 0) {
    Log("+ Echo Link Already Exist: " + text);
  } else if (links.AddLink(link) >= 0) {
    Log("+ New Echo Link Created: " + text);
  } else {
    Log("! Error " + std::to_string(IsamError) + " Adding Echo Link " + text);
  }
}

// Creates (or empties) an output file; FILEFWD.CFG holds passwords and stays
// the operator's own.
int CreateOutput(const std::string& name, mode_t mode) {
  // The mode given to open counts only for a file that is being created. An existing file keeps
  // its old permissions, so for an owner-only mode such as 0600 fchmod sets them again, before any
  // password is written. With 0644 the test on 077 is not met and the old permissions stay.
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd >= 0 && (mode & 077) == 0 && fchmod(fd, mode) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// write may take only part of the text, so the loop goes on from the bytes already done. A signal
// leads to another try; a result of 0 counts as failure, since repeating it could loop forever.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Takes over fd and closes it in every case, so the caller must not use it afterwards. A failing
// close makes the whole export fail, because some write errors show up only there.
bool Finish(int fd, const std::string& text, const std::string& name) {
  bool ok = WriteAll(fd, text);
  if (close(fd) != 0) ok = false;
  if (!ok) Log("! Error writing " + name + ": " + std::strerror(errno));
  return ok;
}

// The three databases an import or export works on, opened in the order nodes, echoes, links. Open
// stops at the first that fails and leaves the later pointers null, so they may be used only after
// true. The destructor closes whatever was opened, in the opposite order, which covers the early
// returns of the callers as well.
template <typename EchoBase>
struct TOpenDbs {
  std::unique_ptr<TNBBase> nodes;
  std::unique_ptr<EchoBase> echoes;
  std::unique_ptr<TEchoLinkBase> links;

  bool Open(bool file) {
    const std::string dir = SystemDir();
    nodes = std::make_unique<TNBBase>(dir);
    if (!nodes->IsOpen) {
      Log("! Error Open Node book Database");
      return false;
    }
    echoes = std::make_unique<EchoBase>(dir);
    if (!echoes->IsOpen) {
      Log(file ? "! Error opening File Echo Database" : "! Error opening Mail Echo Database");
      return false;
    }
    links = std::make_unique<TEchoLinkBase>(dir + (file ? "KZFLINK.DAT" : "KZMLINK.DAT"));
    if (!links->IsOpen) {
      Query(file ? "Error Opening File Link Database" : "Error Opening Mail Link Database");
      return false;
    }
    return true;
  }
  ~TOpenDbs() {
    links.reset();
    echoes.reset();
    nodes.reset();
  }
};

// How kzutils reads the two lists: a title line first, node lines trimmed (a
// line of blanks ends an area), a node's password the TIC password, and a
// shortened first node address in the network's zone.
echolist::TListOptions ListOptions(const TNetworkRec& net) {
  echolist::TListOptions o;
  o.TitleLine = true;
  o.TrimNodeLines = true;
  o.PasswordField = "TIC password";
  // The limit is taken from the record's own field, so it follows when the size of TicPwd changes.
  o.PasswordMax = decltype(TNodeBookRec::TicPwd)::capacity();
  o.StartZone = net.Zone;
  o.StartNet = 0;
  return o;
}

}  // namespace

// Each item of the reader is a whole area with all its nodes. The echo is stored first and its
// links after it. Refused items and echoes that cannot be stored are logged and skipped, so true
// means that the list was worked through, not that every line was taken.
bool ImportAreasBbs(const TKZConfig& cfg, const std::string& netName, const std::string& fileName) {
  TNetworkRec net{};
  if (!FindUtilsNetwork(1, netName, net)) {
    Query("Mail Network " + netName + " not defined");
    return false;
  }
  const uint16_t aka = AkaNumberOf(cfg, net);
  Log("+ Importing Network " + netName + "  Zone: " + std::to_string(net.Zone));
  std::ifstream in(fileName);
  if (!in) {
    Query("! AREAS.BBS compatible file not found : " + fileName);
    return false;
  }
  TOpenDbs<TMailEchoBase> db;
  if (!db.Open(false)) return false;
  echolist::TEchoListReader reader(in, echolist::TListFormat::AreasBbs, ListOptions(net));
  echolist::TListItem item;
  while (reader.Next(item)) {
    if (item.Kind == echolist::TItemKind::Refused) {
      Log(echolist::RefusalText(item));
      continue;
    }
    TMailEchoRec echo{};
    echo.Conference = item.Conference;
    echo.PassThru = item.PassThru ? 1 : 0;
    echo.NetName.assign(net.Name.view());
    echo.Tag.assign(item.Tag);
    echo.Security.Level = net.NeedLevel;
    echo.Security.Flags = net.NeedFlags;
    echo.DupeChecks = cfg.DupeSwitches;
    echo.Aka = aka;
    const std::string& tag = item.Tag;
    int32_t ref = 0;
    const int32_t r = db.echoes->AddEcho(ref, echo);
    // For an echo that already exists the old links go before the nodes of the list are linked, so
    // the list replaces the links instead of adding to them. An area without nodes therefore
    // leaves the echo with none.
    if (r == -2) {
      const bool had = db.links->DeleteEchoLinks(tag) == 0;
      Log("# Echo " + tag + (had ? " Already Exist. Old Links Deleted" : " Already Exist. No Old Links Found"));
    } else if (r >= 0) {
      Log("# Echo " + tag + " Added");
    } else {
      Log("! ADD ECHO " + tag + " ISAM ERROR " + std::to_string(IsamError));
      // Without a stored echo the nodes must be skipped too, or links would be made to a tag that
      // has no echo record.
      continue;
    }
    for (const TFtnAddr& a : item.Nodes) AddNodeLink(*db.nodes, *db.links, a, net, tag, false, "");
  }
  return true;
}

// Unlike in the mail import, an area and its nodes arrive as separate items: first the area, which
// stores the echo and clears old links, then one item per node. Each node item carries the tag and
// the password, so the loop itself keeps nothing from one item to the next.
bool ImportFileFwd(const TKZConfig& cfg, const std::string& netName, const std::string& fileName) {
  TNetworkRec net{};
  if (!FindUtilsNetwork(2, netName, net)) {
    Log("! File Network " + netName + " not defined");
    return false;
  }
  const uint16_t aka = AkaNumberOf(cfg, net);
  Log("+ Importing Network " + netName + "  Zone: " + std::to_string(net.Zone));
  std::ifstream in(fileName);
  if (!in) {
    Log("! FILEFWD.CFG compatible file not found : " + fileName);
    return false;
  }
  TOpenDbs<TFileEchoBase> db;
  if (!db.Open(true)) return false;
  echolist::TEchoListReader reader(in, echolist::TListFormat::FileFwd, ListOptions(net));
  echolist::TListItem item;
  while (reader.Next(item)) {
    if (item.Kind == echolist::TItemKind::Refused) {
      Log(echolist::RefusalText(item));
      continue;
    }
    if (item.Kind == echolist::TItemKind::Node) {
      Log("+ Add Link " + AddrToStr(item.Nodes[0]));
      AddNodeLink(*db.nodes, *db.links, item.Nodes[0], net, item.Tag, true, item.Password);
      continue;
    }
    const std::string& tag = item.Tag;
    TFileEchoRec echo{};
    echo.NetName.assign(net.Name.view());
    echo.Tag.assign(tag);
    echo.Security.Level = net.NeedLevel;
    echo.Security.Flags = net.NeedFlags;
    echo.Aka = aka;
    echo.PassThru = item.PassThru ? 1 : 0;
    echo.Conference = item.Conference;
    // The directory in the list counts only for a passthru area. For the others it is ignored,
    // which is why the export can write a fixed word in its place.
    if (item.PassThru) echo.PassThruDir.assign(item.Dir);
    Log(item.PassThru ? "# File Echo " + tag + "  Passthru"
                      : "# File Echo " + tag + "  Conference: " + std::to_string(echo.Conference));
    int32_t ref = 0;
    const int32_t r = db.echoes->AddEcho(ref, echo);
    if (r == -2) {
      Log(db.links->DeleteEchoLinks(tag) == 0 ? "- Old Links Deleted" : "- No Old Links Found");
    } else if (r < 0) {
      Log("! ADD ECHO " + tag + " ISAM ERROR " + std::to_string(IsamError));
      // The nodes of this area come as later items, so skipping the rest of this pass would not
      // hold them back. The reader is told instead that the area has no echo record.
      reader.AreaNotStored();
    }
  }
  return true;
}

// Works only as a chain: each item leaves out what it shares with the address just before it, so a
// list must not be reordered or cut afterwards. For example 2:5020/100, 2:5020/100.1, 2:5020/200,
// 2:5020/300.2 and 2:5030/10 become " 2:5020/100 .1 200 5020/300.2 5030/10". An empty list gives
// an empty string.
std::string ShortAddrList(const std::vector<TFtnAddr>& nodes) {
  std::string out;
  TFtnAddr prev{};
  for (const TFtnAddr& a : nodes) {
    std::string item;
    const std::string point = a.point != 0 ? "." + std::to_string(a.point) : "";
    if (a.zone != prev.zone)
      item = std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) + point;
    else if (a.net != prev.net)
      item = std::to_string(a.net) + "/" + std::to_string(a.node) + point;
    else if (a.point == 0)
      item = std::to_string(a.node);
    else if (a.node == prev.node)
      item = point;
    else
      item = std::to_string(a.net) + "/" + std::to_string(a.node) + point;
    out += " " + item;
    prev = a;
  }
  return out;
}

namespace {

// The matching records are copied before fn sees the first one, so the callback can read the other
// databases after the walk has ended. When the walk breaks off, fn still gets the records found so
// far, and the false result makes the export report failure.
template <typename Base, typename Rec, typename Fn>
bool WalkNetEchoes(Base& base, const std::string& netName, Fn fn) {
  const std::string want = StrUpCase(netName);
  std::vector<Rec> echoes;
  const bool walked = base.ForEach([&](int32_t, const Rec& r) {
    if (StrUpCase(r.NetName.view()) == want) echoes.push_back(r);
    return true;
  });
  for (const Rec& r : echoes) fn(r);
  if (!walked) Log("! Error " + std::to_string(IsamError) + " Reading the echo database");
  return walked;
}

// GetEchoNodes hands back a linked list of address texts that has to be given to DisposeStrList
// here. A list that stays null gives an empty vector.
std::vector<TFtnAddr> EchoNodes(TEchoLinkBase& links, const std::string& tag) {
  std::vector<TFtnAddr> out;
  TStrList* list = nullptr;
  links.GetEchoNodes(tag, list);
  for (TStrNode* n = list ? list->Head : nullptr; n; n = n->Next) out.push_back(StrToAddr(n->KeyStr()));
  DisposeStrList(list);
  return out;
}

}  // namespace

bool ExportAreasBbs(const std::string& netName, const std::string& fileName) {
  TNetworkRec net{};
  if (!FindUtilsNetwork(1, netName, net)) {
    Log("! Mail Network " + netName + " not defined");
    return false;
  }
  const std::string name = fileName.empty() ? net.Name.str() + ".bbs" : fileName;
  Log("+ Exporting Network " + net.Name.str() + "  Zone: " + std::to_string(net.Zone) + "  Output: " + name);
  const int fd = CreateOutput(name, 0644);
  if (fd < 0) {
    Log("! Error creating AREASxxx.BBS file : " + name);
    return false;
  }
  // The import takes the first line as a title, so this line has to stay ahead of the areas.
  std::string text = "NETWORK: " + net.Name.str() + "\n;\n";
  TOpenDbs<TMailEchoBase> db;
  if (!db.Open(false)) {
    close(fd);
    return false;
  }
  const bool walked = WalkNetEchoes<TMailEchoBase, TMailEchoRec>(*db.echoes, net.Name.str(), [&](const TMailEchoRec& e) {
    // The conference is written as an unsigned 16-bit number. It is padded to 6 and followed by a
    // blank, so the tag begins in column 8; after the 22 places of the tag ShortAddrList brings
    // its own leading blank, which puts the first address in column 31.
    const std::string first = e.PassThru != 0 ? "P" : std::to_string(static_cast<uint16_t>(e.Conference));
    text += StrPad(first, 6) + " " + StrPad(e.Tag.view(), 22) + ShortAddrList(EchoNodes(*db.links, e.Tag.str())) + "\n";
  });
  // Finish stands on the left so that it runs, and closes the file, even when the walk failed.
  return Finish(fd, text, name) && walked;
}

// With "*" each network in use is exported in turn, and a failure does not stop the ones after it;
// the result is true only when all succeeded. An empty fileName lets each export choose its own
// name, such as FIDO.bbs for a network FIDO.
bool ExportAllAreasBbs(const std::string& netName, const std::string& fileName) {
  if (netName != "*") return ExportAreasBbs(netName, fileName);
  const std::string file = SystemDir() + "KZMNET.DAT";
  TNetworkRec net{};
  bool ok = true;
  for (int32_t i = 0; ReadNetworkRec(file, i, net); ++i)
    if (net.NotInUse == 0 && !ExportAreasBbs(net.Name.str(), fileName)) ok = false;
  return ok;
}

bool ExportFileFwd(const std::string& netName, const std::string& fileName) {
  TNetworkRec net{};
  if (!FindUtilsNetwork(2, netName, net)) {
    Log("! File Network " + netName + " not defined");
    return false;
  }
  const std::string name = fileName.empty() ? "FILEFWD.CFG" : fileName;
  Log("+ Exporting Network " + net.Name.str() + "  Zone: " + std::to_string(net.Zone) + "  Output: " + name);
  const int fd = CreateOutput(name, 0600);
  if (fd < 0) {
    Log("! Error creating FILEFWD.CFG file : " + name);
    return false;
  }
  std::string text = std::string("; Created by KZUTILS v") + kUtilsVersion + "\n\n";
  TOpenDbs<TFileEchoBase> db;
  if (!db.Open(true)) {
    close(fd);
    return false;
  }
  const bool walked = WalkNetEchoes<TFileEchoBase, TFileEchoRec>(*db.echoes, net.Name.str(), [&](const TFileEchoRec& e) {
    const bool passThru = e.PassThru != 0;
    std::string dir;
    // The directory is chosen in steps: a fixed word for an area that is not passthru, else the
    // echo's own directory, else that of the network, else ./files. The field is thus never blank,
    // which would shift the tag into its place.
    if (!passThru)
      dir = "*SeeQOCONFIG*";
    else if (!e.PassThruDir.view().empty())
      dir = e.PassThruDir.str();
    else if (!net.PassThruPath.view().empty())
      dir = net.PassThruPath.str();
    else
      dir = "./files";
    text += "AREA " + dir + " " + e.Tag.str() + " " +
            (passThru ? std::string("P") : std::to_string(static_cast<uint16_t>(e.Conference))) + "\n";
    for (const TFtnAddr& a : EchoNodes(*db.links, e.Tag.str())) {
      // This word fills the password column when the node is not in the book or has no TIC
      // password, so the fields after it keep their position.
      std::string pwd = "*Pwd";
      TNodeBookRec node{};
      if (db.nodes->FindNode(AddrToStr(a), node) >= 0 && !node.TicPwd.view().empty()) pwd = node.TicPwd.str();
      text += std::string(10, ' ') + StrPad(AddrToStr(a), 20) + " " + StrPad(pwd, 10) + " *&\n";
    }
    text += "\n";
  });
  return Finish(fd, text, name) && walked;
}
