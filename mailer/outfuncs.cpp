#include "mailer/outfuncs.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "common/attrlib.h"
#include "common/cfgio.h"
#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "engine/tosspkt.h"
#include "ftn/pktlib.h"
#include "mailer/apxmodem.h"
#include "mailer/freqlib.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/sentrec.h"
#include "mailer/sessout.h"
#include "mailer/transfer.h"
#include "mailer/xferfunc.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

std::string WorkDir(const TNodeRec& line) { return AddBackSlash(line.Cfg.WorkPath.str()); }

// The work file Name of the work directory, found without regard to case.
std::optional<std::string> WorkFile(const TNodeRec& line, const std::string& name) {
  const std::string dir = WorkDir(line);
  auto found = plat::FindNameNoCase(dir.empty() ? "." : dir, name);
  if (!found) return std::nullopt;
  return dir + *found;
}

// The files of Dir whose names match Mask (case ignored), in name order.
std::vector<std::string> MatchingFiles(const std::string& dir, const std::string& mask) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir.empty() ? "." : dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    const std::string name = e.path().filename().string();
    if (plat::WildcardMatch(mask, name)) out.push_back(dir + name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool RemoveFile(TNodeRec& line, const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) line.Error("Error (" + std::to_string(ec.value()) + ") Deleting " + path);
  return !ec;
}

// The line's OUT directory, made private when missing; "" (said) when it
// cannot be or is not a folder of this user.
std::string OutDir(TNodeRec& line) {
  const std::string dir = SessionOutDir(WorkDir(line), line.HostNode);
  if (const int err = cfgio::MakePrivateDir(dir); err != 0) {
    line.Error("! " + cfgio::PrivateDirProblem(dir, err));
    return "";
  }
  return dir;
}

bool TossResponsesSet(const TNodeRec& line) { return line.Cfg.CreateResponseCopies != 0; }  // 2188
bool SendRequestReports(const TNodeRec& line) { return line.Cfg.SendRequestReports != 0; }  // 3446

// Tosses a packet into the host with a tosser of the line's configuration.
// 0 tossed, else the tosser's answer; -1 when it threw.
int32_t TossIntoHost(TNodeRec& line, const std::string& packet, bool localNetmail, const std::string& failText) {
  int32_t rc = -1;
  TTossPacket tosser(SystemDir(), line.Cfg);
  tosser.LocalNetmail = localNetmail;
  tosser.Task = line.LineNo;
  try {
    rc = tosser.ProcessPacket(packet);
  } catch (const std::exception& e) {
    line.Status(failText + ": " + e.what(), kClRed);
    rc = -1;
  }
  tosser.Destroy();
  return rc;
}

bool AddToList(TStrList*& list, const std::string& key, const char* tag) {
  return StrListAdd(StrNewCopy(key), list, tag != nullptr ? StrNewCopy(tag) : nullptr, nullptr, 0) != nullptr;
}

// The FTS-0001 identification packet: a header and the closing zero word.
bool SendIdentificationPacket(TNodeRec& line) {
  line.Status("Sending System Identification Packet (Type 2P)");
  const std::string dir = OutDir(line);
  if (dir.empty()) return false;
  TPktHeader hdr{};
  MakePktHeaderStr(line.RemoteAddrText, line.OwnAddressText, hdr);
  // The default product code, stamped into this header alone.
  hdr.ProductLo = kPktProductDefaultLo;
  hdr.ProductHi = kPktProductDefaultHi;
  // The session's proof in FTS-0001: always the session password, whatever
  // the node's packet password (the packets that follow carry that).
  SetPktPassword(hdr, line.SessionPassword.substr(0, 8));
  plat::File f;
  std::string path;
  if (const int32_t rc = OpenPktAppend(dir, f, path); rc != 2) {
    line.Error("Cannot create the identification packet in " + dir + " (" + std::to_string(rc) + ")");
    return false;
  }
  const uint16_t zero = 0;
  uint32_t err = f.Write(&hdr, sizeof hdr);
  if (err == 0) err = f.Write(&zero, sizeof zero);
  const uint32_t closeErr = static_cast<uint32_t>(ClosePktFile(f));
  if (err == 0) err = closeErr;
  if (err != 0) {
    line.Error("Error (" + std::to_string(err) + ") Writing " + path);
    RemoveFile(line, path);
    return false;
  }
  TStrList* list = NewStrList();
  AddToList(list, "#" + path, nullptr);
  TTransferLine& xfer = line;
  // The mail packet of the session: the files follow in a batch of their own.
  // Sent only when the packet went: a remote that cancelled it leaves the
  // port status clear and the item Failed.
  const bool ok = SendXmodem(xfer, list, "", line.BatchMode3 ? hmSohBlock : hmTelink, kXmFirstOfBatch) &&
                  list->Head != nullptr && list->Head->Word2 == fsSent;
  WriteTransferLog(xfer, xfer.XferLogFlag, line.HostNode, 1, list, line.RemoteAddrText);
  RemoveFile(line, path);
  DisposeStrList(list);
  return ok;
}

std::vector<std::string> SplitCommas(const std::string& line) {
  std::vector<std::string> out = StrSplitAt(line, ',');
  // A from name may hold a comma ("Smith, John"): the words after it are
  // counted from the end of the line.
  if (out.size() > 7) {
    std::string from = out[2];
    for (size_t i = 3; i + 4 < out.size(); ++i) from += "," + out[i];
    std::vector<std::string> fixed = {out[0], out[1], from};
    fixed.insert(fixed.end(), out.end() - 4, out.end());
    out = fixed;
  }
  out.resize(std::max<size_t>(out.size(), 7));
  return out;
}

}  // namespace

std::string AddrHexBase(const std::string& addressText) {
  const TFtnAddr a = StrToAddr(addressText);
  return WordToHex(a.net) + WordToHex(a.node);
}

bool CreateResponseNetmail(TNodeRec& line, TStrList*& list, const std::string& fromName,
                           const std::string& reportFile, const std::string& subject) {
  if (reportFile.empty()) return false;
  const std::string dir = OutDir(line);
  if (dir.empty()) return false;
  if (line.VerboseLog) line.Status("Creating Request Response");
  TNetmailPktParams p;
  p.TextFile = reportFile;
  p.DestAddr = line.RemoteAddrText;
  p.OrigAddr = line.OwnAddressText;
  p.ToName = line.RemoteEmsi.Sysop.str();
  p.FromName = fromName.empty() ? line.Cfg.SysopName.str() : fromName;
  p.Subject = subject;
  p.Attr = kResponseAttr;
  // A reply record's own password, where it has one, stands.
  p.Password = PktPasswordFor(line, line.RemoteAddrText, line.SessionPassword);
  p.PktDir = dir;
  p.Split = true;  // a long report goes out in parts rather than cut
  p.IdLine = kResponsePidLine;
  p.TearLine = kResponseTearLine;
  if (!WriteNetmailPkt(p)) {
    line.Status("Error Creating Response Template", kClRed);
    line.Error("Response netmail from " + reportFile + " not written (" + std::to_string(p.Result) + ")");
    return false;
  }
  AddToList(list, "#" + p.PktFile, kOk2Kill);
  if (TossResponsesSet(line)) {
    const int32_t rc = TossIntoHost(line, p.PktFile, true, "Exception Error During PKT Response Tossing");
    if (rc > 0) line.Error("Response packet " + p.PktFile + " not tossed into the host (" + std::to_string(rc) + ")");
  }
  return true;
}

bool SpecialResponseToNetmail(TNodeRec& line, const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return false;
  std::string header;
  std::getline(in, header);
  if (!header.empty() && header.back() == '\r') header.pop_back();
  const std::vector<std::string> words = SplitCommas(header);
  const std::string dir = OutDir(line);
  if (dir.empty()) return false;
  if (line.VerboseLog) line.Status("Creating Netmail Message For " + words[3]);

  std::string text = WorkDir(line) + "$temp$.XXXXXX";
  const int fd = ::mkstemp(text.data());
  if (fd < 0) {
    line.Error("Cannot create a work file in " + WorkDir(line));
    return false;
  }
  ::close(fd);
  {
    std::ofstream out(text, std::ios::binary | std::ios::trunc);
    std::string l;
    while (std::getline(in, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      out << l << "\r\n";
    }
    out.flush();
    if (!out) {
      line.Error("Error Writing " + text);
      RemoveFile(line, text);
      return false;
    }
  }
  TNetmailPktParams p;
  p.TextFile = text;
  p.DestAddr = words[3];
  p.OrigAddr = words[1];
  p.FromName = words[2];
  p.ToName = words[4];
  p.Subject = words[5];
  p.Attr = MailFlagsToFtnAttr(static_cast<uint32_t>(StrToInteger(words[6])));
  // For the uplink it is addressed to, never the session's remote.
  p.Password = PktPasswordFor(line, words[3], "");
  p.PktDir = dir;
  p.Split = true;
  p.IdLine = kResponsePidLine;
  p.TearLine = kResponseTearLine;
  const bool written = WriteNetmailPkt(p);
  RemoveFile(line, text);
  if (!written) {
    line.Error("Netmail for " + fileName + " not written (" + std::to_string(p.Result) + ")");
    if (!p.PktFile.empty()) RemoveFile(line, p.PktFile);
    return false;
  }
  const int32_t rc = TossIntoHost(line, p.PktFile, false, "Exception Error: Special Response Processing");
  if (rc > 0) line.Error("Netmail for " + fileName + " not tossed into the host (" + std::to_string(rc) + ")");
  RemoveFile(line, p.PktFile);
  return rc == 0;
}

void ProcessSpecialResponses(TNodeRec& line, const std::string& pattern) {
  for (const std::string& file : MatchingFiles(WorkDir(line), pattern)) {
    if (SpecialResponseToNetmail(line, file))
      RemoveFile(line, file);
    else
      line.Error("Uplink request kept for the next session: " + file);
  }
}

bool SessionProvedAddress(TNodeRec& line, const std::string& address) {
  const TFtnAddr a = StrToAddr(StripDomain(address));
  // The system this line called answered the number of the address it called.
  if (line.Dialing && !line.PollAddress.empty() && a == StrToAddr(StripDomain(line.PollAddress))) return true;
  // Otherwise by the session password the handshake checked: the address's
  // own node book password must be that one.
  if (line.PasswordFailed || line.SessionPassword.empty() || line.Directory == nullptr) return false;
  TNodeBookInfo info;
  return line.Directory->LookupNodeBook(StripDomain(address), info) && !info.SessionPassword.empty() &&
         StrUpCase(info.SessionPassword.substr(0, 20)) == StrUpCase(line.SessionPassword);
}

static std::optional<std::string> ProvedWorkFile(TNodeRec& line, const std::string& address, const std::string& ext) {
  const auto file = WorkFile(line, AddrHexBase(address) + ext);
  if (!file || SessionProvedAddress(line, address)) return file;
  // Named by net and node only, it may be another zone's or a point's: it
  // waits for a session that proves the address.
  line.Status("Work file " + FileNameOf(*file) + " kept: " + address + " is not proved in this session");
  return std::nullopt;
}

bool ReceivedInSession(const TNodeRec& line, const std::string& path) {
  const std::string name = FileNameOf(path);
  for (const std::string& r : line.ReceivedRequests)
    if (plat::NameEqualsNoCase(FileNameOf(r), name)) return true;
  return false;
}

std::vector<std::string> InboundRequestFiles(TNodeRec& line) {
  std::vector<std::string> out;
  auto add = [&](const std::string& path) {
    for (const std::string& o : out)
      if (plat::NameEqualsNoCase(FileNameOf(o), FileNameOf(path))) return;
    out.push_back(path);
  };
  for (const std::string& addr : StrSplitWords(line.LocalEmsi.AddressList.str()))
    if (const auto req = WorkFile(line, AddrHexBase(addr) + ".REQ")) add(*req);
  for (const std::string& r : line.ReceivedRequests)
    if (const auto req = WorkFile(line, FileNameOf(r))) add(*req);
  return out;
}

bool SendSessionMail(TNodeRec& line) {
  line.SessionSentRequest = false;
  // A session whose password failed sends nothing for the node it claimed.
  if (line.LimitedSession) return false;
  if (line.RemoteKind == 2 || line.RemoteKind == 4) {
    if (!SendIdentificationPacket(line)) {
      // Something of ours was due and did not go.
      line.HadOutbound = true;
      line.SessionSentMail = false;
      return false;
    }
  }
  if (line.RemoteAddrList.empty()) line.RemoteAddrList = line.RemoteEmsi.AddressList.str();
  line.NoteSessionWith(line.RemoteAddrList);
  if (line.OwnAkaList.empty()) line.OwnAkaList = line.LocalEmsi.AddressList.str();
  const std::vector<std::string> remote = StrSplitWords(line.RemoteEmsi.AddressList.str());
  TStrList* list = nullptr;
  std::string ourRequest;  // the request file of ours on the list
  std::vector<std::string> fileLists;  // the .FAT lists whose files are on it

  if (line.Carrier()) {
    ReleaseInterruptedSession(line);
    int32_t attaches = 0;
    const int32_t n = PackSessionNetmail(list, line, attaches);
    if (n > 0) {
      line.ActivityText = "Outbound Netmail: " + std::to_string(n);
      if (attaches > 0) line.ActivityText += "  Attaches: " + std::to_string(attaches);
      line.Status(line.ActivityText);
    }
    if (line.SendEchoMail) {
      const int32_t b = AddSessionBundles(true, list, line.HostNode, line.PollSendMail, line.Dialing,
                                          line.RemoteAddrList, AddBackSlash(line.Cfg.EchoOutPath.str()), line.LineSink);
      if (b > 0) line.Status("Outbound Mail bundles: " + std::to_string(b));
    }
    if (line.SendAttaches) {
      const int32_t a = AddSessionAttaches(list, line);
      if (a > 0) line.Status("Outbound File Attachments/TICS: " + std::to_string(a));
    }
    struct Report {
      const char* ext;
      const char* subject;
      const char* uplinks;
    };
    for (const Report& r : {Report{".AF$", "AreaFix Report", "*.AFF"}, Report{".FF$", "FileFix Report", "*.FFF"}}) {
      for (const std::string& addr : remote) {
        const auto file = ProvedWorkFile(line, addr, r.ext);
        if (!file) continue;
        if (CreateResponseNetmail(line, list, kResponseFromName, *file, r.subject)) {
          RemoveFile(line, *file);
          ProcessSpecialResponses(line, r.uplinks);
        }
      }
    }
    if (line.RemoteKind != 2) {
      for (const std::string& addr : remote) {
        // A request the remote sent, named for its own address, is its
        // request to us (answered below), never one of ours to send back.
        if (const auto got = WorkFile(line, AddrHexBase(addr) + ".REQ"); got && ReceivedInSession(line, *got)) continue;
        const auto req = ProvedWorkFile(line, addr, ".REQ");
        if (!req) continue;
        if (line.RemoteAcceptsFreq) {
          AddToList(list, *req, kOk2Kill);
          ourRequest = *req;
        } else
          line.Status("Remote Host will not honor your File Request for this session.");
        break;
      }
    }
    for (const std::string& addr : remote) {
      const auto fat = ProvedWorkFile(line, addr, ".FAT");
      if (!fat || std::find(fileLists.begin(), fileLists.end(), *fat) != fileLists.end()) continue;
      // The list stays until the session is settled: what does not go
      // stays queued in it.
      std::vector<std::string> unmatched;
      if (LoadFatList(*fat, list, &unmatched) < 0) {
        line.Error("Cannot read the file list " + *fat);
        continue;
      }
      fileLists.push_back(*fat);
      for (const std::string& spec : unmatched)
        line.Error("! File Missing, Not Sent (kept in " + FileNameOf(*fat) + "): " + spec);
    }
    if (!line.Dialing) {
      for (const std::string& req : InboundRequestFiles(line)) {
        if (!line.FreqEnabled() || !line.FreqAllowed) {
          line.Status("Inbound File Request Not Accepted");
          RemoveFile(line, req);
          break;
        }
        std::string report;
        ProcessFileRequest(line, req, list, report);
        if (!report.empty() && SendRequestReports(line))
          CreateResponseNetmail(line, list, kResponseFromName, report, "File Request Report");
        if (!report.empty()) RemoveFile(line, report);
        if (fs::exists(req)) RemoveFile(line, req);
      }
    }
    for (const std::string& addr : remote) {
      const auto xmp = ProvedWorkFile(line, addr, ".XMP");
      if (!xmp) continue;
      if (CreateResponseNetmail(line, list, kResponseFromName, *xmp, "XMP Report")) RemoveFile(line, *xmp);
    }
  }

  const bool any = list != nullptr && list->Head != nullptr;
  if (any) {
    line.HadOutbound = true;
    TTransferLine& xfer = line;
    if (line.Carrier()) {
      // Each file the remote confirms is on disk before the next starts: a
      // session killed from here on is settled by what the remote has.
      // (A record the release above could not take away belongs to another
      // list: nothing is recorded then.)
      const std::string record = SessionSentRecordPath(line.Cfg.WorkPath.str(), line.HostNode);
      if (RemoveSentRecord(record)) {
        xfer.SentRecordPath = record;
        // The lists go first: a session killed from here on is settled in them too.
        for (const std::string& fat : fileLists) {
          std::string why;
          if (!AppendSentRecord(record, {fat, kFileListTag, 0, 0, {}}, why))
            line.Error("! Cannot record the file list " + fat + ": " + why);
        }
      } else {
        line.Error("! Cannot delete " + record + ": what the remote confirms is not recorded");
      }
      if (line.RemoteKind == 5 || line.RemoteKind == 3)
        SendFiles(xfer, list, "");
      else
        SendXmodem(xfer, list, "", hmTelinkOrModem7);
      xfer.SentRecordPath.clear();
      WriteTransferLog(xfer, xfer.XferLogFlag, line.HostNode, 1, list, line.RemoteAddrText);
    }
    // The remote answers a request that went in a batch of its own.
    line.SessionSentRequest = !ourRequest.empty() && WasFileSent(ourRequest, list);
    FinishSessionOutbound(line, list, fileLists);
  }
  DisposeStrList(list);
  return any;
}
