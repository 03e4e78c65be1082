#include "mailer/sessout.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <vector>

#include "common/attrlib.h"
#include "common/cfgio.h"
#include "common/cfglib.h"
#include "common/datelib.h"
#include "common/dosextra.h"
#include "common/fiolib.h"
#include "common/qoapi.h"
#include "common/qofileio.h"
#include "common/strlib.h"
#include "engine/fidomsg.h"
#include "engine/netlib.h"
#include "hostclient/qosrvdata.h"
#include "ftn/bundlib.h"
#include "ftn/kzquelib.h"
#include "ftn/pktlib.h"
#include "mailer/fatlist.h"
#include "mailer/linelog.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "mailer/sentrec.h"
#include "mailer/transfer.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/lasterror.h"

namespace fs = std::filesystem;

namespace {

void LineLog(TNodeRec& line, uint32_t colour, const std::string& text) {
  if (line.LineSink != nullptr) line.LineSink->LogLine(kLogWindowAndFile, colour, text);
}

void LineError(TNodeRec& line, const std::string& text) {
  if (line.LineSink != nullptr) line.LineSink->ErrorLine(text);
}

std::string Hex8(uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// Opens a queue of the system directory (locked, never created) and hands
// every entry to Visit in file order until a read fails or Visit answers
// false. Visit sets Changed for an entry to be written back in place. False
// when the queue could not be opened or a changed entry could not be written.
template <class T, class F>
bool WalkQueue(const char* name, F&& visit) {
  plat::File f;
  if (OpenLockedFile(f, SystemDir() + name, true, false) != 0) return false;
  bool ok = true;
  T rec{};
  for (uint64_t i = 0; ReadQueEntry(f, i, rec); ++i) {
    bool changed = false;
    const bool more = visit(rec, changed);
    if (changed && !WriteQueEntry(f, i, rec)) {
      ok = false;
      break;
    }
    if (!more) break;
  }
  CloseLockedFile(f, true);
  return ok;
}

bool ExistsNoFollow(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool AddItem(TStrList*& list, const std::string& key, const char* tag) {
  if (list == nullptr) list = NewStrList();
  if (list == nullptr) return false;
  return StrListAdd(StrNewCopy(key), list, tag != nullptr ? StrNewCopy(tag) : nullptr, nullptr, 0) != nullptr;
}

std::string ItemPath(const TStrNode* n) {
  std::string key = n->KeyStr();
  if (!key.empty() && key[0] == '#') key.erase(0, 1);
  return key;
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::string rest(text);
  for (;;) {
    std::string w = StrCutWord(rest, 255);
    if (w.empty()) return out;
    out.push_back(std::move(w));
  }
}

std::string UpperExt(const std::string& path) {
  std::string name = FileNameOf(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

void DeleteLogged(TNodeRec& line, const std::string& path) {
  if (DeleteRegularFile(path)) {
    if (line.VerboseLog) LineLog(line, kColWhite, "Delete File: " + path);
  } else if (ExistsNoFollow(path)) {
    LineError(line, "Cannot delete " + path);
  }
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// A file the line's next run must leave as it is: the remote confirmed it,
// but what bears its name now changed since (a new bundle, a new request).
bool LeftAlone(TNodeRec& line, const TPathSet* leave, const std::string& path) {
  if (leave == nullptr || leave->count(path) == 0) return false;
  LineError(line, "! Not deleted or emptied, changed since it was sent: " + path);
  return true;
}

}  // namespace

namespace {

int32_t EntryConference(const TNetQueRec& rec, const TKZConfig& cfg) { return NetEntryConference(rec, cfg); }
bool IsHostEntry(const TNetQueRec& rec, const TKZConfig& cfg) { return IsHostNetEntry(rec, cfg); }

std::string MsgFilePath(const TKZConfig& cfg, int32_t number) { return StoredMsgPath(cfg, number); }

void MarkHostSent(TNodeRec& line, int32_t conf, int32_t number) {
  std::string error;
  if (!MarkHostNetmailSent(conf, number, error)) LineError(line, error);
}

void MarkMsgFileSent(TNodeRec& line, const std::string& path) {
  std::string error;
  bool deleted = false;
  if (!MarkStoredMsgSent(path, deleted, error))
    LineError(line, error);
  else if (deleted && line.VerboseLog)
    LineLog(line, kColWhite, "Msg Deleted: " + path);
}

}  // namespace

std::string StoredMsgPath(const TKZConfig& cfg, int32_t number) {
  const std::string dir = AddBackSlash(cfg.NetmailPath.str());
  const std::string name = std::to_string(number) + ".MSG";
  // Writers differ in the case of ".msg".
  const std::optional<std::string> found = plat::FindNameNoCase(dir, name);
  return dir + (found ? *found : name);
}

int32_t NetEntryConference(const TNetQueRec& rec, const TKZConfig& cfg) {
  if (rec.HasConference != 0) return rec.Conference;
  // The configuration keeps "none" as -1 in its 16 bits.
  return cfg.NetmailConference == -1 ? 0xFFFF : static_cast<int32_t>(static_cast<uint16_t>(cfg.NetmailConference));
}

bool IsHostNetEntry(const TNetQueRec& rec, const TKZConfig& cfg) {
  return rec.InHost != 0 && NetEntryConference(rec, cfg) != 0xFFFF;
}

bool MarkHostNetmailSent(int32_t conf, int32_t number, std::string& error) {
  TMsgHeader hdr{};
  const int32_t id = GetMsgIdFromNumber(conf, number);
  if (id <= 0 || GetMessageById(conf, id, &hdr) == 0) {
    error = "Netmail #" + std::to_string(number) + " not found in conference " + std::to_string(conf);
    return false;
  }
  MarkMessageRead(&hdr);
  hdr.FidoFlags |= static_cast<int32_t>(kMailSent);
  if (UpdateMessageFidoInfo(&hdr) == 0) {
    error = "Cannot mark netmail #" + std::to_string(number) + " sent: error " + std::to_string(plat::GetLastError());
    return false;
  }
  return true;
}

bool MarkStoredMsgSent(const std::string& path, bool& deleted, std::string& error) {
  deleted = false;
  plat::File f;
  if (const uint16_t rc = OpenLockedFile(f, path, true, false); rc != 0) {
    error = "Cannot open " + path + ": error " + std::to_string(rc);
    return false;
  }
  uint16_t attr = 0;
  size_t got = 0;
  bool ok = f.ReadAt(186, &attr, sizeof attr, &got) == 0 && got == sizeof attr;
  if (ok) {
    attr |= kAttrSent;
    ok = f.WriteAt(186, &attr, sizeof attr) == 0;
  }
  CloseLockedFile(f, true);
  if (!ok) {
    error = "Cannot mark " + path + " sent";
    return false;
  }
  if ((attr & kAttrKillSent) != 0) {
    deleted = DeleteRegularFile(path);
    if (!deleted) {
      error = "Cannot delete " + path + " (Kill/Sent)";
      return false;
    }
  }
  return true;
}

bool SessionSelects(TSessQueue queue, int32_t status, uint32_t flags, const TFtnAddr& dest,
                    const TFtnAddr& routeTo, bool dialing, bool sendMail, std::string_view remoteList) {
  const bool live = queue == TSessQueue::Fat ? status != kQueDeleted : status == kQueLive;
  if (!live) return false;
  if (dialing && !sendMail && (flags & kMailHold) != 0) return false;
  const uint32_t busy = queue == TSessQueue::Mail ? kMailLocked : (kMailLocked | kMailSent);
  if ((flags & busy) != 0) return false;
  if (AddrInList(dest, remoteList, false)) return true;
  return routeTo.zone != 0 && AddrInList(routeTo, remoteList, false);
}

std::string BundlePath(const std::string& outDir, const TMailQueRec& rec) { return MailBundlePath(outDir, rec); }

int32_t AddSessionBundles(bool addToList, TStrList*& list, int16_t lineNo, bool sendMail, bool dialing,
                          const std::string& remoteList, const std::string& outDir, TTransferSink* log) {
  int32_t count = 0;
  WalkQueue<TMailQueRec>(kMailQueueFile, [&](TMailQueRec& rec, bool& changed) {
    if (!SessionSelects(TSessQueue::Mail, rec.Status, rec.Flags, rec.Dest, rec.RouteTo, dialing, sendMail,
                        remoteList))
      return true;
    if (!addToList) {
      ++count;
      return true;
    }
    const std::string path = BundlePath(outDir, rec);
    if (path.empty()) {
      if (log != nullptr) log->ErrorLine("Bundle name refused: " + rec.BundleName.str());
      return true;
    }
    const char* tag = (rec.Flags & kMailKillFile) != 0 ? kOk2Kill : (rec.Flags & kMailTrunc) != 0 ? kOk2Trunc : nullptr;
    if (!AddItem(list, path, tag)) return true;
    list->Tail->HeldBefore = rec.SentDate != 0;
    rec.Flags |= kMailLocked;
    rec.Line = lineNo;
    changed = true;
    ++count;
    return true;
  });
  return count;
}

int32_t CountSessionBundles(const std::string& remoteList, bool dialing, bool sendMail) {
  TStrList* none = nullptr;
  return AddSessionBundles(false, none, 0, sendMail, dialing, remoteList, "");
}

int32_t AddSessionAttaches(TStrList*& list, TNodeRec& line) {
  int32_t count = 0;
  WalkQueue<TFatQueRec>(kFatQueueFile, [&](TFatQueRec& rec, bool& changed) {
    if (!SessionSelects(TSessQueue::Fat, rec.Status, rec.Flags, rec.Dest, rec.RouteTo, line.Dialing,
                        line.PollSendMail, line.RemoteAddrList))
      return true;
    if (line.VerboseLog)
      LineLog(line, kColPurple, "Attach Queue Flags: " + Hex8(rec.Flags) + " DAddr: " + AddrToStr(rec.Dest));
    // A TIC goes behind the files it announces, and only once they went:
    // offered first, it would reach the remote in every session that cannot
    // send its file, and the remote would wait for a file that never comes.
    std::vector<std::string> files, tics;
    for (std::string& w : Words(rec.Files.str()))
      (StrUpCase(rec.AppTag.str()) == "TIC" && UpperExt(w) == "TIC" ? tics : files).push_back(std::move(w));
    for (const std::string& w : files) {
      if (!AddItem(list, w, nullptr)) {
        LineError(line, "Out of memory for the send list");
        return false;
      }
      list->Tail->HeldBefore = rec.SentDate != 0;
    }
    for (const std::string& w : tics) {
      if (!AddItem(list, w, nullptr)) {
        LineError(line, "Out of memory for the send list");
        return false;
      }
      list->Tail->After = static_cast<uint16_t>(files.size());
      list->Tail->HeldBefore = rec.SentDate != 0;
    }
    rec.Flags |= kMailLocked;
    rec.Line = static_cast<int16_t>(line.HostNode);
    changed = true;
    ++count;
    return true;
  });
  return count;
}

int32_t CountSessionAttaches(TNodeRec& line) {
  int32_t count = 0;
  WalkQueue<TFatQueRec>(kFatQueueFile, [&](TFatQueRec& rec, bool&) {
    if (SessionSelects(TSessQueue::Fat, rec.Status, rec.Flags, rec.Dest, rec.RouteTo, line.Dialing,
                       line.PollSendMail, line.RemoteAddrList))
      ++count;
    return true;
  });
  return count;
}

int32_t CountSessionNetmail(TNodeRec& line) {
  int32_t count = 0;
  WalkQueue<TNetQueRec>(kNetQueueFile, [&](TNetQueRec& rec, bool&) {
    if (SessionSelects(TSessQueue::Net, rec.Status, rec.Flags, rec.Dest, rec.RouteTo, line.Dialing,
                       line.PollSendMail, line.RemoteAddrList))
      ++count;
    return true;
  });
  return count;
}

std::vector<TQueuedMail> QueuedMail(const std::string& remoteList, bool sendMail) {
  // An entry's place in its queue file with what it holds: entries are only
  // ever appended, so one that went and a new one are never taken for each
  // other, even when they hold the same message number or file names.
  std::vector<TQueuedMail> out;
  auto selects = [&](TSessQueue q, int32_t status, uint32_t flags, const TFtnAddr& dest, const TFtnAddr& routeTo) {
    if (!remoteList.empty()) return SessionSelects(q, status, flags, dest, routeTo, true, sendMail, remoteList);
    return q == TSessQueue::Fat ? status != kQueDeleted : status == kQueLive;
  };
  auto add = [&](std::string id, uint32_t flags, const TFtnAddr& dest, const TFtnAddr& routeTo, int16_t line) {
    TQueuedMail m;
    m.Id = std::move(id);
    m.PollAddr = routeTo.zone != 0 ? routeTo : dest;
    m.Line = line;
    m.Crash = (flags & (kMailCrash | kMailImmed)) != 0;
    m.Immed = (flags & kMailImmed) != 0;
    out.push_back(std::move(m));
  };
  uint64_t i = 0;
  WalkQueue<TNetQueRec>(kNetQueueFile, [&](TNetQueRec& rec, bool&) {
    if (selects(TSessQueue::Net, rec.Status, rec.Flags, rec.Dest, rec.RouteTo))
      add("N" + std::to_string(i) + " " + std::to_string(rec.InHost) + " " + std::to_string(int32_t{rec.Conference}) +
              " " + std::to_string(int32_t{rec.MsgNum}) + " " + AddrToStr(rec.Dest),
          rec.Flags, rec.Dest, rec.RouteTo, rec.Line);
    ++i;
    return true;
  });
  i = 0;
  WalkQueue<TFatQueRec>(kFatQueueFile, [&](TFatQueRec& rec, bool&) {
    if (selects(TSessQueue::Fat, rec.Status, rec.Flags, rec.Dest, rec.RouteTo))
      add("F" + std::to_string(i) + " " + std::to_string(uint32_t{rec.EntryDate}) + " " + rec.Files.str(), rec.Flags,
          rec.Dest, rec.RouteTo, rec.Line);
    ++i;
    return true;
  });
  i = 0;
  WalkQueue<TMailQueRec>(kMailQueueFile, [&](TMailQueRec& rec, bool&) {
    if (selects(TSessQueue::Mail, rec.Status, rec.Flags, rec.Dest, rec.RouteTo))
      add("B" + std::to_string(i) + " " + std::to_string(uint32_t{rec.EntryDate}) + " " + rec.BundleDir.str() +
              rec.BundleName.str(),
          rec.Flags, rec.Dest, rec.RouteTo, rec.Line);
    ++i;
    return true;
  });
  std::sort(out.begin(), out.end(), [](const TQueuedMail& a, const TQueuedMail& b) { return a.Id < b.Id; });
  return out;
}

std::vector<std::string> QueuedMailIds(const std::string& remoteList, bool sendMail) {
  std::vector<std::string> ids;
  for (TQueuedMail& m : QueuedMail(remoteList, sendMail)) ids.push_back(std::move(m.Id));
  return ids;
}

// Only a file that went out (ItemWent) is delivered. One the remote skipped
// or that could not be opened is still ours to send: it is never killed,
// truncated or marked Sent. (A remote that already holds the whole file
// answers so in the transfer itself, which then counts as sent.)
bool WasFileSent(const std::string& path, const TStrList* list) {
  if (list == nullptr) return false;
  for (const TStrNode* n = list->Head; n != nullptr; n = n->Next) {
    if (n->Key == nullptr || !plat::NameEqualsNoCase(ItemPath(n), path)) continue;
    if (ItemWent(n)) return true;
  }
  return false;
}

namespace {

// The paths of the session packets waiting in the attach queue to go again
// as they are (kKeptPacketTag).
std::set<std::string> KeptPackets() {
  std::set<std::string> kept;
  WalkQueue<TFatQueRec>(kFatQueueFile, [&](TFatQueRec& rec, bool&) {
    if (rec.Status != kQueDeleted && (rec.Flags & kMailSent) == 0 && rec.AppTag.str() == kKeptPacketTag)
      kept.insert(rec.Files.str());
    return true;
  });
  return kept;
}

// Every byte of the node's file went out in this session and the remote
// gave no confirmation: it may hold it whole.
bool WentUnconfirmed(const TStrNode* n) { return n->Word2 == fsFailed && n->WentWhole; }

bool WentUnconfirmed(const std::string& path, const TStrList* list) {
  if (list == nullptr) return false;
  for (const TStrNode* n = list->Head; n != nullptr; n = n->Next)
    if (n->Key != nullptr && plat::NameEqualsNoCase(ItemPath(n), path) && WentUnconfirmed(n)) return true;
  return false;
}

}  // namespace

std::string SessionOutDir(const std::string& workDir, int32_t hostNode) {
  std::string dir = workDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const size_t slash = dir.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
  return parent + "OUT" + std::to_string(hostNode) + "/";
}

bool FinishSessionAttaches(TNodeRec& line, const TStrList* list, const TPathSet* leaveAlone) {
  // The files each attach group's other queued entries still wait for: a
  // file they share is never deleted under them (the queue pack deletes it
  // once the whole group is done).
  std::vector<std::tuple<uint64_t, int32_t, std::string>> groupFiles;
  uint64_t at = 0;
  WalkQueue<TFatQueRec>(kFatQueueFile, [&](TFatQueRec& rec, bool&) {
    const uint64_t index = at++;
    if (rec.Group >= 1 && rec.Status != kQueDeleted && (rec.Flags & kMailSent) == 0)
      for (std::string& f : Words(rec.Files.str())) groupFiles.emplace_back(index, int32_t{rec.Group}, std::move(f));
    return true;
  });
  const auto sharedInGroup = [&](uint64_t index, int32_t group, const std::string& f) {
    return group >= 1 && std::any_of(groupFiles.begin(), groupFiles.end(), [&](const auto& g) {
             return std::get<0>(g) != index && std::get<1>(g) == group && std::get<2>(g) == f;
           });
  };
  bool found = false;
  at = 0;
  WalkQueue<TFatQueRec>(kFatQueueFile, [&](TFatQueRec& rec, bool& changed) {
    const uint64_t index = at++;
    if (rec.Status == kQueDeleted || (rec.Flags & kMailLocked) == 0 || rec.Line != line.HostNode) return true;
    found = true;
    rec.Flags &= ~static_cast<uint32_t>(kMailLocked);
    // Each file is settled on its own: one the remote confirmed is done with
    // even when another of the entry did not go (a session cut between a
    // file and its TIC), or the next session would send it again, whole.
    std::vector<std::string> went, left;
    for (std::string& f : Words(rec.Files.str())) (WasFileSent(f, list) ? went : left).push_back(std::move(f));
    const bool tic = StrUpCase(rec.AppTag.str()) == "TIC";
    // The files of a netmail attach are truncated as the message asked.
    const bool trunc = (rec.Flags & kMailTrunc) != 0 && rec.AppTag.str() == kNetmailAttachTag;
    for (const std::string& f : went) {
      const bool kill = tic ? UpperExt(f) == "TIC" : (rec.Flags & kMailKillFile) != 0;
      const bool empty = !kill && !tic && trunc;
      if ((!kill && !empty) || LeftAlone(line, leaveAlone, f)) continue;
      if (kill && !tic && sharedInGroup(index, rec.Group, f)) continue;
      if (kill)
        DeleteLogged(line, f);
      else if (!EmptyFile(f))
        LineError(line, "Cannot truncate " + f);
    }
    if (left.empty()) {
      rec.Flags |= kMailSent;
      rec.Status = kQueDeleted;
      rec.SentDate = NowDosStamp();
    } else if (!went.empty()) {
      // The entry keeps only what is still to go; a TIC among them still
      // goes behind the files left with it.
      rec.Files.assign(JoinWords(left));
      LineError(line, "! Attach entry to " + AddrToStr(rec.Dest) + " partly sent; still to go: " + JoinWords(left));
    }
    // One of its files left went out unconfirmed: the remote may hold it,
    // so a later skip of it is its delivery (the date of that offer).
    if (!left.empty() &&
        std::any_of(left.begin(), left.end(), [&](const std::string& f) { return WentUnconfirmed(f, list); }))
      rec.SentDate = NowDosStamp();
    line.Step("attach entry");
    changed = true;
    return true;
  });
  line.Step("attaches");
  return found;
}

bool FinishSessionBundles(int16_t lineNo, const std::string& outDir, const TStrList* list,
                          const TTransferLine* steps, bool killed) {
  bool found = false;
  WalkQueue<TMailQueRec>(kMailQueueFile, [&](TMailQueRec& rec, bool& changed) {
    if (rec.Status != kQueLive || (rec.Flags & kMailLocked) == 0 || rec.Line != lineNo) return true;
    found = true;
    rec.Flags &= ~static_cast<uint32_t>(kMailLocked);
    const std::string path = BundlePath(outDir, rec);
    // A KillFile bundle is deleted, a Trunc one emptied, once it went. After
    // a killed session, whose list holds only what the remote confirmed, a
    // confirmed bundle went whatever its file shows now, and for the others
    // the file tells.
    killed = killed || list == nullptr;
    const bool went = !path.empty() && WasFileSent(path, list);
    bool done = true;  // what KillFile or Trunc asks of the file is done
    if ((rec.Flags & kMailKillFile) != 0) {
      done = !path.empty() && !ExistsNoFollow(path);
    } else if ((rec.Flags & kMailTrunc) != 0) {
      std::error_code ec;
      const auto st = fs::symlink_status(path, ec);
      done = !path.empty() && fs::is_regular_file(st) && fs::file_size(path, ec) == 0 && !ec;
    }
    const bool marks = (rec.Flags & (kMailKillFile | kMailTrunc)) != 0;
    const bool delivered = killed ? went || (marks && done) : went && done;
    if (delivered) {
      rec.Flags |= kMailSent;
      rec.SentDate = NowDosStamp();
      rec.Status = kQueDeleted;
    } else if (!path.empty() && WentUnconfirmed(path, list)) {
      // The remote may hold it as it is: it takes no more packets (the echo
      // scan sees this date) and a later skip of it is its delivery.
      rec.SentDate = NowDosStamp();
    }
    if (steps != nullptr) steps->Step("bundle entry");
    changed = true;
    return true;
  });
  if (steps != nullptr) steps->Step("bundles");
  return found;
}

namespace {

// The files of a delivered netmail that did not go, as an attach entry for
// the same destination and route with the message's flags.
bool QueueAttachRemainder(TNodeRec& line, const TNetQueRec& netRec, const std::vector<std::string>& files) {
  // A pass killed after it queued them and before the message was marked
  // queues them again when it is taken up: once is enough.
  const std::string text = JoinWords(files);
  bool queued = false;
  WalkQueue<TFatQueRec>(kFatQueueFile, [&](TFatQueRec& rec, bool&) {
    queued = rec.Status != kQueDeleted && (rec.Flags & kMailSent) == 0 && rec.AppTag.str() == kNetmailAttachTag &&
             SameAddr(rec.Dest, netRec.Dest) && rec.Files.str() == text;
    return !queued;
  });
  if (queued) return true;
  TFatQueRec r{};
  r.Dest = netRec.Dest;
  r.RouteTo = netRec.RouteTo;
  r.Flags = netRec.Flags & (kMailHold | kMailImmed | kMailDirect | kMailCrash | kMailKillFile | kMailTrunc |
                            kMailFileAttach);
  r.EntryDate = NowDosStamp();
  if (text.size() > 255) return false;
  r.Files.assign(text);
  r.Line = static_cast<int16_t>(line.Cfg.NetmailLine);
  r.AppTag.assign(kNetmailAttachTag);
  return AddFatQueEntry(r, nullptr);
}

// The session packet PATH, which went out without the remote's
// confirmation, queued to go again as it is: an attach entry of the remote
// its messages were packed for, with their flags. Once queued, those
// messages count as handed over (FinishSessionNetmail); a packet that cannot
// be queued goes, and they are packed anew.
void QueueKeptPacket(TNodeRec& line, const std::string& path) {
  const std::string name = FileNameOf(path);
  TFatQueRec r{};
  uint32_t flags = 0;
  std::vector<int32_t> numbers;
  WalkQueue<TNetQueRec>(kNetQueueFile, [&](TNetQueRec& rec, bool&) {
    if (rec.Status != kQueLive || (rec.Flags & kMailLocked) == 0 || rec.Line != line.HostNode ||
        !plat::NameEqualsNoCase(rec.PktFile.str(), name))
      return true;
    if (numbers.empty()) {
      r.Dest = rec.Dest;
      r.RouteTo = rec.RouteTo;
    }
    flags |= rec.Flags & (kMailHold | kMailImmed | kMailDirect | kMailCrash);
    numbers.push_back(rec.MsgNum);
    return true;
  });
  std::string why;
  if (numbers.empty()) {
    why = "no netmail entry of this line names it";
  } else if (KeptPackets().count(path) == 0) {
    // Queued once: a pass killed after this goes on from here when it is
    // taken up.
    r.Flags = flags | kMailKillFile;
    r.EntryDate = NowDosStamp();
    r.SentDate = NowDosStamp();  // it went out once: a later skip of it is its delivery
    r.Line = static_cast<int16_t>(line.Cfg.NetmailLine);
    r.AppTag.assign(kKeptPacketTag);
    if (path.size() > 255) {
      why = "its path is too long for the attach queue";
    } else {
      r.Files.assign(path);
      if (!AddFatQueEntry(r, nullptr)) why = "the attach queue cannot be written: " + plat::WinErrorText(plat::GetLastError());
    }
  }
  if (!why.empty()) {
    LineError(line, "! Netmail packet " + path + " went out unconfirmed and cannot be kept (" + why +
                        "): its netmail is packed anew");
    DeleteLogged(line, path);
    return;
  }
  std::string list;
  for (int32_t n : numbers) list += (list.empty() ? "#" : ", #") + std::to_string(n);
  LineError(line, "! Netmail packet " + name + " (" + list +
                      ") went out unconfirmed: the remote may hold it, so it goes again as it is");
  line.Step("kept packet");
}

}  // namespace

bool FinishSessionNetmail(TNodeRec& line, const TStrList* list, const TPathSet* leaveAlone) {
  bool found = false;
  const std::vector<std::string> allowed = AttachDirs(line.Cfg);
  const std::string outDir = SessionOutDir(line.Cfg.WorkPath.str(), line.HostNode);
  const std::set<std::string> kept = KeptPackets();
  WalkQueue<TNetQueRec>(kNetQueueFile, [&](TNetQueRec& rec, bool& changed) {
    if (rec.Status != kQueLive || (rec.Flags & kMailLocked) == 0 || rec.Line != line.HostNode) return true;
    found = true;
    changed = true;
    rec.Flags &= ~static_cast<uint32_t>(kMailLocked);
    const std::string pkt = IsBareFileName(rec.PktFile.str()) ? outDir + rec.PktFile.str() : std::string();
    bool delivered;
    if (!pkt.empty() && kept.count(pkt) != 0) {
      // Its packet waits in the attach queue to go again as it is.
      delivered = true;
    } else if (!pkt.empty() && cfgio::CheckPrivateDir(outDir) == 0 && ExistsNoFollow(pkt)) {
      DeleteRegularFile(pkt);
      LineError(line, "! Pkt was not deleted: " + rec.PktFile.str());
      delivered = false;
    } else {
      delivered = !pkt.empty() && WasFileSent(pkt, list);
    }
    const bool request = (rec.Flags & (kMailFileReq | kMailUpdateReq)) != 0;
    std::vector<std::string> accepted;  // the attach files that went, to kill or truncate
    std::vector<std::string> left;      // those that did not
    if (delivered && !rec.Files.str().empty()) {
      if (request) {
        delivered = IsBareFileName(rec.ReqFile.str()) &&
                    WasFileSent(AddBackSlash(line.Cfg.WorkPath.str()) + rec.ReqFile.str(), list);
      } else if ((rec.Flags & kMailFileAttach) != 0) {
        // The packer took the entry only with every word accepted; a file
        // the after-send pass has killed since is found by its path.
        for (const std::string& w : Words(rec.Files.str())) {
          std::string path;
          const TAttachCheck check = CheckAttachWord(w, allowed, path);
          const bool here = check == TAttachCheck::Accepted;
          if (!here) path = fs::path(w).lexically_normal().string();
          const bool went = WasFileSent(path, list);
          if (went && here) accepted.push_back(path);
          if (went) continue;
          // One taken away since it was packed (a session that broke off
          // during it, say) waits for its return as a file that is there
          // does: the message went without it.
          if (check != TAttachCheck::Refused)
            left.push_back(path);
          else
            LineError(line, "! " + AttachRefusalText(check, w) + " (not sent)");
        }
      }
    }
    if (!delivered) {
      line.Step("netmail entry");
      return true;
    }
    // The message went: it is never packed again. Files of it that did not go
    // wait in the attach queue for the remote and go (or resume) later.
    if (!left.empty()) {
      if (!QueueAttachRemainder(line, rec, left)) {
        LineError(line, "! Netmail #" + std::to_string(rec.MsgNum) +
                            " kept in the queue: its files could not be put in the attach queue");
        return true;
      }
      LineError(line, "! Netmail #" + std::to_string(rec.MsgNum) + " delivered; not sent yet, kept in the attach queue: " +
                          JoinWords(left));
      line.Step("attach remainder");
    }
    rec.Flags |= kMailSent;
    rec.Status = kQueDeleted;
    rec.SentDate = NowDosStamp();
    if (IsHostEntry(rec, line.Cfg))
      MarkHostSent(line, EntryConference(rec, line.Cfg), rec.MsgNum);
    else
      MarkMsgFileSent(line, MsgFilePath(line.Cfg, rec.MsgNum));
    line.Step("message marked");
    if ((rec.Flags & kMailFileAttach) != 0) {
      for (const std::string& path : accepted) {
        if ((rec.Flags & (kMailKillFile | kMailTrunc)) == 0 || LeftAlone(line, leaveAlone, path)) continue;
        if ((rec.Flags & kMailKillFile) != 0)
          DeleteLogged(line, path);
        else if (!EmptyFile(path))
          LineError(line, "Cannot truncate " + path);
      }
    }
    line.Step("netmail entry");
    return true;
  });
  line.Step("netmail");
  return found;
}

// Files of the OUT directory that neither the list nor a netmail entry locked
// by this line names are leftovers of a killed session.
void CleanSessionOutDir(TNodeRec& line, std::set<std::string> keep) {
  const std::string outDir = SessionOutDir(line.Cfg.WorkPath.str(), line.HostNode);
  // Only the line's own folder is emptied, never one a link in its place names.
  if (const int err = cfgio::CheckPrivateDir(outDir); err != 0) {
    if (err != ENOENT) LineError(line, "! " + cfgio::PrivateDirProblem(outDir, err));
    return;
  }
  WalkQueue<TNetQueRec>(kNetQueueFile, [&](TNetQueRec& rec, bool&) {
    if (rec.Status == kQueLive && (rec.Flags & kMailLocked) != 0 && rec.Line == line.HostNode)
      keep.insert(rec.PktFile.str());
    return true;
  });
  // Packets of earlier sessions that wait to go again as they are.
  for (const std::string& path : KeptPackets())
    if (plat::NameEqualsNoCase(AddBackSlash(fs::path(path).parent_path().string()), outDir))
      keep.insert(FileNameOf(path));
  std::error_code ec;
  for (fs::directory_iterator it(outDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (keep.count(name) != 0) continue;
    std::error_code dirEc;
    if (it->is_directory(dirEc) && !it->is_symlink(dirEc)) {
      // A directory of a host attachment copy whose name was taken.
      fs::remove_all(it->path(), dirEc);
      if (dirEc) LineError(line, "Cannot delete " + it->path().string() + ": " + dirEc.message());
      continue;
    }
    if (DeleteRegularFile(it->path().string()) && line.VerboseLog)
      LineLog(line, kColWhite, "Delete File: " + it->path().string());
  }
}

namespace {

// Takes what went out of the file lists the list was loaded from. It runs
// before any file that went is deleted: a "#" line whose file went is then
// still seen to name it. A file of LeaveAlone is not the one that went.
void SettleFileLists(TNodeRec& line, const std::vector<std::string>& fileLists, const TStrList* list,
                     const TPathSet* leaveAlone) {
  if (fileLists.empty()) return;
  std::set<std::string> went;
  for (const TStrNode* n = list != nullptr ? list->Head : nullptr; n != nullptr; n = n->Next)
    if (n->Key != nullptr && ItemWent(n) && (leaveAlone == nullptr || leaveAlone->count(ItemPath(n)) == 0))
      went.insert(ItemPath(n));
  for (const std::string& fat : fileLists) {
    std::string why;
    if (!SettleFatList(fat, [&](const std::string& path) { return went.count(path) != 0; }, why))
      LineError(line, "! File list " + fat + " not settled (its files that went may go again): " + why);
    line.Step("file list");
  }
}

// The files of the list after the transfer: session-only files deleted,
// delivered OK2KILL files deleted and OK2TRUNC files emptied. The names of
// the files it names (the OUT directory keeps those).
std::set<std::string> SettleListFiles(TNodeRec& line, const TStrList* list, const TPathSet* leaveAlone,
                                      std::set<std::string>* keptPackets = nullptr) {
  std::set<std::string> named;
  const std::string outDir = SessionOutDir(line.Cfg.WorkPath.str(), line.HostNode);
  for (const TStrNode* n = list != nullptr ? list->Head : nullptr; n != nullptr; n = n->Next) {
    if (n->Key == nullptr) continue;
    const uint16_t st = n->Word2;
    const std::string key = n->KeyStr();
    const std::string path = ItemPath(n);
    named.insert(FileNameOf(path));
    const std::string tag = n->DataStr();
    if (st == fsMissing && (key.empty() || key[0] != '#'))
      LineError(line, "! File Missing, Not Sent (kept in the queue): " + path);
    // The session's netmail packet that went out unconfirmed may be held by
    // the remote: it goes again as it is, never packed anew beside it.
    const bool packet = keptPackets != nullptr && UpperExt(path) == "PKT" &&
                        plat::NameEqualsNoCase(AddBackSlash(fs::path(path).parent_path().string()), outDir);
    if (!key.empty() && key[0] == '#' && packet && WentUnconfirmed(n)) {
      keptPackets->insert(path);
    } else if (!key.empty() && key[0] == '#') {
      DeleteLogged(line, path);
    } else if ((tag == kOk2Kill || tag == kOk2Trunc) && ItemWent(n) && !LeftAlone(line, leaveAlone, path)) {
      if (tag == kOk2Kill) {
        DeleteLogged(line, path);
      } else if (EmptyFile(path)) {
        if (line.VerboseLog) LineLog(line, kColWhite, "Truncate File: " + path);
      } else if (ExistsNoFollow(path)) {
        LineError(line, "Cannot truncate " + path);
      }
    }
    line.Step("file settled");
  }
  return named;
}

// The line's "%NETBUSY." mark keeps the netmail queue from being rebuilt
// while entries of it are packed and locked by the line (a rebuild drops
// their locks and their mail goes twice). Once the line holds none it has no
// reason left: kept until the line's next reset, it would hold back every
// netmail scan meanwhile. An entry still locked (its rewrite failed) or a
// queue that cannot be read keeps it; the reset then clears it as before.
void EndNetBusyMark(TNodeRec& line) {
  const std::string mark = AddBackSlash(line.Cfg.SemaphorePath.str()) + "%NETBUSY." + std::to_string(line.HostNode);
  if (!ExistsNoFollow(mark)) return;
  bool locked = false;
  int32_t msgNum = 0;
  const bool read = WalkQueue<TNetQueRec>(kNetQueueFile, [&](TNetQueRec& rec, bool&) {
    locked = rec.Status == kQueLive && (rec.Flags & kMailLocked) != 0 && rec.Line == line.HostNode;
    if (locked) msgNum = rec.MsgNum;
    return !locked;
  });
  if (!read && ExistsNoFollow(SystemDir() + kNetQueueFile)) {
    LineError(line, "! " + mark + " kept: the netmail queue cannot be read to see that this line holds no entry");
    return;
  }
  if (locked) {
    LineError(line, "! " + mark + " kept: netmail #" + std::to_string(msgNum) + " is still locked by this line");
    return;
  }
  std::error_code ec;
  if (!fs::remove(mark, ec) && ec) LineError(line, "Cannot delete " + mark + ": " + ec.message());
}

// The queues settled by the list; the record of what the remote confirmed
// goes last, once nothing needs it. True when the line held entries locked.
bool FinishQueues(TNodeRec& line, const TStrList* list, std::set<std::string> named, bool killed,
                  const TPathSet* leaveAlone, const std::set<std::string>& keptPackets = {}) {
  // Queued before the netmail entries are settled, which then count their
  // messages handed over; a pass killed in between finds them so.
  for (const std::string& packet : keptPackets) QueueKeptPacket(line, packet);
  CleanSessionOutDir(line, std::move(named));
  line.Step("out directory");
  const bool netmail = FinishSessionNetmail(line, list, leaveAlone);
  EndNetBusyMark(line);
  const bool attaches = FinishSessionAttaches(line, list, leaveAlone);
  const bool bundles = FinishSessionBundles(static_cast<int16_t>(line.HostNode),
                                            AddBackSlash(line.Cfg.EchoOutPath.str()), list, &line, killed);
  const std::string record = SessionSentRecordPath(line.Cfg.WorkPath.str(), line.HostNode);
  if (!RemoveSentRecord(record)) LineError(line, "Cannot delete " + record + ": " + std::strerror(errno));
  line.Step("finished");
  return netmail || attaches || bundles;
}

}  // namespace

std::string SessionSentRecordPath(const std::string& workDir, int32_t hostNode) {
  std::string out = SessionOutDir(workDir, hostNode);
  out.pop_back();
  return out + ".SNT";
}

namespace {

// What a record of this line may act on (delete, empty, rewrite): the files
// of its own session only. Anything else a record names (a damaged or
// planted one) still counts as confirmed, but no file of it is touched.
class TRecordScope {
 public:
  TRecordScope(TNodeRec& line, const std::vector<TSentItem>& items)
      : outDir_(Absolute(SessionOutDir(line.Cfg.WorkPath.str(), line.HostNode))),
        workDir_(Absolute(AddBackSlash(line.Cfg.WorkPath.str()))),
        // Folders of the line's own only, never one that a link stands in for.
        outOwn_(cfgio::CheckPrivateDir(outDir_) == 0),
        workOwn_(cfgio::CheckPrivateDir(workDir_) == 0) {
    for (const std::string& d : AttachDirs(line.Cfg)) sendDirs_.push_back(Absolute(d));
    if (workOwn_) sendDirs_.push_back(workDir_);
    // Bundles may lie in a node's own outbound folder: those of the entries
    // this line holds are its session's.
    const int32_t node = line.HostNode;
    const std::string echoOut = AddBackSlash(line.Cfg.EchoOutPath.str());
    WalkQueue<TMailQueRec>(kMailQueueFile, [&](TMailQueRec& rec, bool&) {
      if (rec.Status == kQueLive && (rec.Flags & kMailLocked) != 0 && rec.Line == node) {
        const std::string path = BundlePath(echoOut, rec);
        if (!path.empty()) named_.insert(Absolute(path));
      }
      return true;
    });
    // So may the files that the line's own file lists ask to delete.
    for (const TSentItem& it : items) {
      if (it.tag != kFileListTag || !IsFileList(it.key)) continue;
      TStrList* listed = nullptr;
      if (LoadFatList(it.key, listed) > 0)
        for (const TStrNode* n = listed->Head; n != nullptr; n = n->Next)
          if (n->DataStr() == kOk2Kill) named_.insert(Absolute(n->KeyStr()));
      DisposeStrList(listed);
    }
  }

  // A file list of the line's work folder (<remote>.FAT).
  bool IsFileList(const std::string& path) const {
    std::string normal;
    return workOwn_ && Inside(path, {workDir_}, normal) && AddBackSlash(FilePathOf(normal)) == workDir_ &&
           UpperExt(normal) == "FAT";
  }
  // A session-only file ("#"): made in the line's OUT folder.
  bool IsSessionFile(const std::string& path) const {
    std::string normal;
    return outOwn_ && Inside(path, {outDir_}, normal);
  }
  // A file the session could have been asked to delete or empty once sent.
  bool MayChange(const std::string& path) const {
    std::string normal;
    return named_.count(Absolute(path)) != 0 || Inside(path, sendDirs_, normal);
  }

 private:
  // The folders may be configured relative to the program's folder, which
  // the next run shares.
  static std::string Absolute(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
  }
  // Below one of Dirs, reached without a link (or not there at all).
  static bool Inside(const std::string& path, const std::vector<std::string>& dirs, std::string& normal) {
    return !path.empty() && CheckAttachWord(Absolute(path), dirs, normal) != TAttachCheck::Refused;
  }

  std::string outDir_, workDir_;
  bool outOwn_, workOwn_;
  std::vector<std::string> sendDirs_;
  std::set<std::string> named_;
};

}  // namespace

bool ReleaseInterruptedSession(TNodeRec& line) {
  // A line holds one session at a time, so its node number on a locked entry
  // can only be a leftover; left locked, the entry would never be offered
  // again. What the remote confirmed before the session died is delivered
  // (its record says which files), the rest goes back to the queue.
  const std::string record = SessionSentRecordPath(line.Cfg.WorkPath.str(), line.HostNode);
  std::vector<TSentItem> items;
  bool damaged = false;
  std::string why;
  if (!ReadSentRecord(record, items, damaged, why)) LineError(line, "! " + why + ": its files are sent again");
  if (damaged) LineError(line, "! " + record + " ends in damage: the files after its last whole line are sent again");
  TStrList* confirmed = nullptr;
  TPathSet leaveAlone;
  std::vector<std::string> fileLists;
  // Built only for a record that names something (most sessions find none).
  std::optional<TRecordScope> scope;
  if (!items.empty()) scope.emplace(line, items);
  for (const TSentItem& it : items) {
    if (it.key.empty()) continue;
    if (it.tag == kFileListTag) {
      if (scope->IsFileList(it.key))
        fileLists.push_back(it.key);
      else
        LineError(line, "! " + record + " names a file list outside this line's work folder, left alone: " + it.key);
      continue;
    }
    // Out of the session's folders, the item confirms only: its file is
    // neither deleted nor emptied.
    std::string key = it.key;
    const char* tag = it.tag.empty() ? nullptr : it.tag.c_str();
    const bool sessionOnly = key[0] == '#';
    if (sessionOnly ? !scope->IsSessionFile(key.substr(1)) : tag != nullptr && !scope->MayChange(key)) {
      LineError(line, "! " + record + " names a file outside this line's session, left alone: " + it.key);
      if (sessionOnly) key.erase(0, 1);
      tag = nullptr;
    }
    if (!AddItem(confirmed, key, tag)) break;
    TStrNode* n = confirmed->Tail;
    n->Word2 = fsSent;
    n->Tag = static_cast<int32_t>(std::max<uint32_t>(1, it.cps));
    SetItemSize(n, it.size);
    LineError(line, "! Confirmed by the remote before the line stopped: " + it.key);
    if (key[0] != '#' && ChangedSinceSent(key, it)) leaveAlone.insert(key);
  }
  SettleFileLists(line, fileLists, confirmed, &leaveAlone);
  SettleListFiles(line, confirmed, &leaveAlone);
  // The OUT directory is emptied: the next session packs anew.
  const bool any = FinishQueues(line, confirmed, {}, true, &leaveAlone);
  DisposeStrList(confirmed);
  if (any) LineError(line, "! Queue Entries of an Interrupted Session Released");
  return any;
}

void FinishSessionOutbound(TNodeRec& line, TStrList*& list, const std::vector<std::string>& fileLists) {
  line.SessionSentMail = true;
  // A file that went out unconfirmed in an earlier session and that the
  // remote skips now, unchanged, is one it holds: delivered.
  for (TStrNode* n = list != nullptr ? list->Head : nullptr; n != nullptr; n = n->Next) {
    if (n->Key == nullptr || !n->HeldBefore || n->Word2 != fsSkipped) continue;
    n->Word2 = fsSent;
    n->Tag = 1;
    LineError(line, "! " + ItemPath(n) + " skipped by the remote, which holds it from an earlier session: delivered");
  }
  for (const TStrNode* n = list != nullptr ? list->Head : nullptr; n != nullptr; n = n->Next) {
    if (n->Key == nullptr) continue;
    const uint16_t st = n->Word2;
    if (n->Tag == 0 && (st == fsNoAttempt || st == fsSent || st == fsAborted || st == fsFailed || st == fsLocked ||
                        st == fsUnreadable || st == fsTooLarge || st == fsLastAttempt))
      line.SessionSentMail = false;
    // The line judges by them whether calling again can send more.
    if (!ItemWent(n)) {
      const bool sessionOnly = n->KeyStr().rfind('#', 0) == 0;
      line.SessionLeftFiles.push_back({ItemPath(n), st, st == fsNoAttempt && n->After > 0, sessionOnly});
    }
  }
  SettleFileLists(line, fileLists, list, nullptr);
  std::set<std::string> keptPackets;
  std::set<std::string> named = SettleListFiles(line, list, nullptr, &keptPackets);
  FinishQueues(line, list, std::move(named), false, nullptr, keptPackets);
}

namespace {

std::string ViaLine(const TFullAddr& own) {
  return std::string("\x01Via ") + kViaProduct + " (" + FullAddrToStr(own) + ") " + FtnDateNow() + " UTC\r\n";
}

// The file-name part of every word, joined by one blank.
std::string AttachNamesOnly(const std::string& subject) {
  std::string out;
  for (const std::string& w : Words(subject)) out += (out.empty() ? "" : " ") + FileNameOf(w);
  return out;
}

void FillPktMsg(const TPktTarget& t, const std::string& pktName, const std::string& from, const std::string& to,
                const std::string& subject, TPktMsgRec& m) {
  ClearPktMsgRec(m);
  m.PktDir.assign(t.WorkDir);
  m.PktOrig = t.OwnAddress;
  MakeFullAddr(t.PktDest, "", m.PktDest);
  m.MsgOrigAddr = t.Orig;
  m.MsgDestAddr = t.Dest;
  m.PktFile.assign(pktName);
  m.ToName.assign(t.Capitalize ? StrProperCase(to) : to);
  m.FromName.assign(t.Capitalize ? StrProperCase(from) : from);
  m.Subject.assign(subject);
  m.AddIntl = t.ForceIntl;
  m.AddTzUtc = t.AddTzUtc;
  m.AddFmpt = false;
  m.AddTear = false;
  TPktHeader hdr{};
  MakePktHeader(t.PktDest, t.OwnAddress.address, hdr);
  SetPktPassword(hdr, t.Password.substr(0, 8));
  m.PktHdr = hdr;
  m.OrigPktHdr = hdr;
}

// Opens the packet (writing the header of a new one), writes the message and
// the closing word. 0 or the error.
int32_t WriteSessionPkt(const TPktTarget& t, TPktMsgRec& m, std::string& pktName, bool haveText) {
  plat::File f;
  const int32_t rc = OpenPktAppend(t.WorkDir, f, pktName);
  if (rc != 0 && rc != 2) return rc;
  int32_t result = 0;
  if (rc == 2) result = static_cast<int32_t>(f.Write(&m.PktHdr, sizeof m.PktHdr));
  if (result == 0 && haveText) result = AddPSToPKT(f, m);
  const uint16_t closing = 0;
  if (result == 0) result = static_cast<int32_t>(f.Write(&closing, sizeof closing));
  const int32_t closed = ClosePktFile(f);
  if (result == 0) result = closed;
  if (result != 0 && rc == 2) {
    DeleteRegularFile(pktName);  // a new packet that could not be written whole
    pktName.clear();
  }
  return result;
}

}  // namespace

int32_t AddMsgFileToPkt(const TPktTarget& target, const std::string& msgPath, std::string& pktName) {
  std::string data;
  {
    plat::File f;
    if (const uint32_t err = f.Open(msgPath, plat::kAccessRead, plat::kShareReadWrite, plat::FileCreate::OpenExisting))
      return static_cast<int32_t>(err);
    uint64_t size = 0;
    if (const uint32_t err = f.Size(&size)) return static_cast<int32_t>(err);
    if (size < sizeof(TFidoMsgHeader)) return static_cast<int32_t>(plat::ERROR_HANDLE_EOF);
    data.resize(size);
    size_t got = 0;
    if (const uint32_t err = f.ReadAt(0, data.data(), size, &got)) return static_cast<int32_t>(err);
    if (got < sizeof(TFidoMsgHeader)) return static_cast<int32_t>(plat::ERROR_HANDLE_EOF);
    data.resize(got);
  }
  TFidoMsgHeader h;
  std::memcpy(&h, data.data(), sizeof h);
  std::string text = data.substr(sizeof h);
  if (const size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);

  TPktMsgRec m;
  std::string subject = FidoMsgField(h.Subject, sizeof h.Subject);
  if ((h.Attribute & kAttrFileAttached) != 0) subject = AttachNamesOnly(subject);
  FillPktMsg(target, pktName, FidoMsgField(h.FromName, sizeof h.FromName), FidoMsgField(h.ToName, sizeof h.ToName),
             subject, m);
  m.AddMsgId = false;
  m.AddTopt = false;
  m.IdKind = 0;
  m.MsgHdr.MsgType = 2;
  m.MsgHdr.OrigNode = h.OrigNode;
  m.MsgHdr.DestNode = h.DestNode;
  m.MsgHdr.OrigNet = h.OrigNet;
  m.MsgHdr.DestNet = h.DestNet;
  m.MsgHdr.Cost = h.Cost;
  m.MsgHdr.Attr = h.Attribute;
  std::memcpy(m.DateTime, h.DateTime, sizeof m.DateTime);
  if (target.Via) text += ViaLine(target.OwnAddress);
  m.TextBuf = text.data();
  m.TextLen = static_cast<int32_t>(text.size());
  return WriteSessionPkt(target, m, pktName, !text.empty());
}

bool AddHostNetmailToPkt(const TPktTarget& target, int32_t conf, int32_t number, std::string& pktName,
                         TMsgHeader& hdr) {
  hdr = TMsgHeader{};
  const int32_t id = GetMsgIdFromNumber(conf, number);
  if (id <= 0 || GetMessageById(conf, id, &hdr) == 0) return false;
  std::string text;
  {
    THostFile f;
    if (!HostFileOpen(HostMessagePath(static_cast<uint32_t>(conf), static_cast<uint32_t>(id)), kGenericRead, 0, f,
                      kOpenExisting))
      return false;
    const int64_t size = HostFileSize(f);
    bool ok = size >= 0;
    if (ok) {
      text.resize(static_cast<size_t>(size));
      size_t done = 0;
      while (ok && done < text.size()) {
        const int32_t got = HostFileRead(f, text.data() + done, static_cast<int32_t>(text.size() - done));
        if (got <= 0)
          ok = false;  // the text ended before its size, or the read failed
        else
          done += static_cast<size_t>(got);
      }
    }
    HostFileClose(f);
    if (!ok) return false;
  }
  if (const size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  for (char& c : text)
    if (c == '\n') c = '\r';
  const uint32_t ftnAttr = static_cast<uint32_t>(hdr.FidoFlags);
  if ((ftnAttr & kMailInTransit) == 0 && FindTearLine(text.data(), static_cast<int32_t>(text.size())) < 0)
    text += std::string("\r\n--- ") + kViaProduct + "\r\n";
  if (target.Via) text += ViaLine(target.OwnAddress);

  TPktMsgRec m;
  FillPktMsg(target, pktName, std::string(hdr.From.Name, strnlen(hdr.From.Name, sizeof hdr.From.Name)),
             std::string(hdr.To.Name, strnlen(hdr.To.Name, sizeof hdr.To.Name)),
             std::string(hdr.Subject, strnlen(hdr.Subject, sizeof hdr.Subject)), m);
  m.AddMsgId = true;
  m.AddTopt = true;
  m.IdKind = 1;
  m.MsgHdr.MsgType = 2;
  m.MsgHdr.OrigNode = static_cast<uint16_t>(hdr.FtnOrig.Node != 0 ? hdr.FtnOrig.Node : target.Orig.node);
  m.MsgHdr.OrigNet = static_cast<uint16_t>(hdr.FtnOrig.Net != 0 ? hdr.FtnOrig.Net : target.Orig.net);
  m.MsgHdr.DestNode = static_cast<uint16_t>(hdr.FtnDest.Node);
  m.MsgHdr.DestNet = static_cast<uint16_t>(hdr.FtnDest.Net);
  m.MsgHdr.Cost = 0;
  uint16_t attr = 0;
  if (hdr.Private != 0) attr |= kAttrPrivate;
  if ((ftnAttr & kMailFileAttach) != 0) attr |= kAttrFileAttached;
  if ((ftnAttr & kMailFileReq) != 0) attr |= kAttrFileRequest;
  if ((ftnAttr & kMailUpdateReq) != 0) attr |= kAttrFileUpdateReq;
  const std::string attachment(hdr.Attachment, strnlen(hdr.Attachment, sizeof hdr.Attachment));
  std::string subject = m.Subject.str();
  if (!attachment.empty() && target.UseSubjectForAttach) {
    attr |= kAttrFileAttached;
    m.SubjLine.assign(subject);
    subject = target.AttachPrefix + HostAttachName(attachment);
  } else if ((attr & kAttrFileAttached) != 0) {
    subject = AttachNamesOnly(subject);
  }
  m.Subject.assign(subject);
  SetFidoMsgField(hdr.Subject, sizeof hdr.Subject, subject);
  m.MsgHdr.Attr = attr;
  // The host keeps UTC; the message date is local time (its TZUTC line says which).
  const std::string date = FileTimeToFtnDate(FileTimeToLocalFileTime(hdr.MessageTime));
  std::memcpy(m.DateTime, date.data(), std::min(date.size(), sizeof m.DateTime - 1));
  m.TextBuf = text.data();
  m.TextLen = static_cast<int32_t>(text.size());
  return WriteSessionPkt(target, m, pktName, true) == 0;
}

std::string HostAttachName(const std::string& name) {
  std::string n = name;
  for (char& c : n)
    if (c == '\\') c = '/';
  n = FileNameOf(n);
  return IsBareFileName(n) ? n : std::string();
}

std::string SessionCopyPath(const std::string& outDir, const std::string& name) {
  if (cfgio::MakePrivateDir(outDir) != 0) return "";
  if (!ExistsNoFollow(outDir + name)) return outDir + name;
  std::string dir = outDir + "A.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return "";
  return dir + "/" + name;
}

void DeleteSessionCopies(TNodeRec& line, const TStrList* list) {
  for (const TStrNode* n = list != nullptr ? list->Head : nullptr; n != nullptr; n = n->Next) {
    const std::string key = n->KeyStr();
    if (!key.empty() && key[0] == '#') DeleteLogged(line, key.substr(1));
  }
}

std::string PktPasswordFor(TNodeRec& line, const std::string& address, const std::string& otherwise) {
  return PktPasswordFor(line.Directory, address, otherwise);
}

std::string PktPasswordFor(ISessionDirectory* directory, const std::string& address, const std::string& otherwise) {
  TNodeBookInfo info;
  if (directory == nullptr || !directory->LookupNodeBook(StripDomain(address), info)) return otherwise;
  if (!info.PacketPassword.empty()) return info.PacketPassword;
  return info.SessionPassword.empty() ? otherwise : info.SessionPassword;
}

int32_t PackSessionNetmail(TStrList*& list, TNodeRec& line, int32_t& attachCount) {
  attachCount = 0;
  int32_t count = 0;
  const TKZConfig& cfg = line.Cfg;
  const std::string outDir = SessionOutDir(cfg.WorkPath.str(), line.HostNode);
  const std::string workDir = AddBackSlash(cfg.WorkPath.str());
  const std::vector<std::string> allowed = AttachDirs(cfg);
  std::string pktPath;
  bool pktListed = false, semaphore = false;
  bool outReady = false;
  // The node book is read once for each packet destination of the session.
  std::map<std::string, std::string> passwords;
  // Looked at once, when the first stored message is met.
  std::optional<std::string> msgDirProblem;
  WalkQueue<TNetQueRec>(kNetQueueFile, [&](TNetQueRec& rec, bool& changed) {
    if (!SessionSelects(TSessQueue::Net, rec.Status, rec.Flags, rec.Dest, rec.RouteTo, line.Dialing,
                        line.PollSendMail, line.RemoteAddrList))
      return true;
    if (!outReady) {
      if (const int err = cfgio::MakePrivateDir(outDir); err != 0) {
        LineError(line, "! " + cfgio::PrivateDirProblem(outDir, err));
        return false;
      }
      outReady = true;
    }
    const bool host = IsHostEntry(rec, cfg);
    if (!host) {
      if (!msgDirProblem) {
        msgDirProblem = NetmailDirProblem(cfg.NetmailPath.str());
        if (!msgDirProblem->empty()) LineError(line, "! " + *msgDirProblem);
      }
      if (!msgDirProblem->empty()) {
        LineError(line, "! Netmail #" + std::to_string(rec.MsgNum) + " to " + AddrToStr(rec.Dest) +
                            " kept in the queue");
        return true;
      }
    }
    if (line.VerboseLog) {
      char num[16];
      std::snprintf(num, sizeof num, "%4d", rec.MsgNum);
      LineLog(line, 0xFFFF, std::string("Netmail #") + num + (host ? "W" : "F") + " Flags: " + Hex8(rec.Flags) +
                                " OAddr: " + AddrToStr(rec.Orig) + " DAddr: " + AddrToStr(rec.Dest));
    }
    const bool request = (rec.Flags & (kMailFileReq | kMailUpdateReq)) != 0;
    std::vector<std::string> attachPaths;
    if (!request && (rec.Flags & kMailFileAttach) != 0) {
      // The message tells the remote that its files come: it goes only with
      // every one of them, else it waits in the queue (said every session).
      bool all = true;
      std::vector<std::string> missing;
      for (const std::string& w : Words(rec.Files.str())) {
        std::string path;
        const TAttachCheck c = CheckAttachWord(w, allowed, path);
        if (c == TAttachCheck::Accepted) {
          attachPaths.push_back(path);
        } else {
          LineError(line, "! " + AttachRefusalText(c, w));
          if (c == TAttachCheck::Missing) missing.push_back(fs::path(w).lexically_normal().string());
          all = false;
        }
      }
      if (!all) {
        LineError(line, "! Netmail #" + std::to_string(rec.MsgNum) + " to " + AddrToStr(rec.Dest) +
                            " kept in the queue: its attached file cannot be sent");
        // Kept back, so not delivered: the line watches a missing file as
        // any file a call left, and the message goes once the file is back.
        for (const std::string& path : missing) {
          const auto& left = line.SessionLeftFiles;
          if (std::none_of(left.begin(), left.end(), [&](const TLeftFile& f) { return f.Path == path; }))
            line.SessionLeftFiles.push_back({path, fsMissing, false, false});
        }
        return true;
      }
    }
    TPktTarget t;
    t.WorkDir = outDir;
    t.OwnAddress = line.OwnAddress;
    t.PktDest = AddrInList(rec.Dest, line.RemoteAddrList, false) ? rec.Dest : rec.RouteTo;
    t.Dest = rec.Dest;
    t.Orig = rec.Orig;
    const std::string pktDest = AddrToStr(t.PktDest);
    auto pw = passwords.find(pktDest);
    if (pw == passwords.end())
      pw = passwords.emplace(pktDest, PktPasswordFor(line, pktDest, line.SessionPassword)).first;
    t.Password = pw->second;
    t.Via = !AddrInList(rec.Orig, line.OwnAkaList, false);
    t.ForceIntl = cfg.ForceIntl != 0;
    t.UseSubjectForAttach = cfg.SubjectAttach != 0;
    t.Capitalize = cfg.CapitalizeHeaders != 0;
    t.AddTzUtc = cfg.NoTimeZone == 0;
    TMsgHeader hdr{};
    bool ok;
    if (host) {
      const int32_t conf = EntryConference(rec, cfg);
      TConfDesc desc{};
      ok = GetConfDesc(conf, &desc) != 0 && AddHostNetmailToPkt(t, conf, rec.MsgNum, pktPath, hdr);
      if (!ok) LineLog(line, 0xFFFF, "QONetMail: Failure to create PKT");
    } else {
      const int32_t rc = AddMsgFileToPkt(t, MsgFilePath(cfg, rec.MsgNum), pktPath);
      ok = rc == 0;
      if (!ok) LineLog(line, 0xFFFF, "*.MSG: Error (" + std::to_string(rc) + ") Failure to create PKT");
    }
    if (!ok) return true;
    if (!pktListed) {
      if (!AddItem(list, "#" + pktPath, nullptr)) {
        LineError(line, "Out of memory for the send list");
        return false;
      }
      pktListed = true;
    }
    const char* tag = (rec.Flags & kMailKillFile) != 0 ? kOk2Kill : (rec.Flags & kMailTrunc) != 0 ? kOk2Trunc : nullptr;
    if (request) {
      const std::string reqName = line.RemoteHexName + ".REQ";
      rec.ReqFile.assign(reqName);
      const std::string reqPath = workDir + reqName;
      bool written = true;
      if ((rec.Flags & kMailUpdateReq) != 0)
        written = AppendLine(reqPath, rec.Files.str());
      else
        for (const std::string& w : Words(rec.Files.str())) written = AppendLine(reqPath, w) && written;
      if (!written) LineError(line, "Cannot write " + reqPath);
    } else if ((rec.Flags & kMailFileAttach) != 0) {
      for (const std::string& path : attachPaths)
        if (AddItem(list, path, tag)) ++attachCount;
    } else if (host && hdr.Attachment[0] != 0) {
      const std::string raw(hdr.Attachment, strnlen(hdr.Attachment, sizeof hdr.Attachment));
      const std::string name = HostAttachName(raw);
      if (name.empty()) {
        LineError(line, "Host attachment name refused: " + raw);
      } else {
        const std::string copy = SessionCopyPath(outDir, name);
        if (copy.empty()) {
          LineError(line, "Cannot make a directory for the host attachment " + name + " in " + outDir);
        } else if (HostFileCopy(HostAttachPath(static_cast<uint32_t>(hdr.Conference),
                                               static_cast<uint32_t>(hdr.MessageId)),
                                copy)) {
          if (line.VerboseLog) LineLog(line, kColWhite, "Host attachment: " + raw + " as " + copy);
          if (AddItem(list, "#" + copy, nullptr)) ++attachCount;
        } else {
          LineError(line, "Cannot copy the host attachment " + raw + ": error " + std::to_string(plat::GetLastError()));
        }
      }
    }
    rec.Flags |= kMailLocked;
    rec.PktFile.assign(FileNameOf(pktPath));
    rec.Line = static_cast<int16_t>(line.HostNode);
    changed = true;
    ++count;
    if (!semaphore) {
      const std::string sema = AddBackSlash(cfg.SemaphorePath.str()) + "%NETBUSY." + std::to_string(line.HostNode);
      if (!AppendLine(sema, "")) LineError(line, "Cannot create " + sema);
      semaphore = true;
    }
    return true;
  });
  return count;
}
