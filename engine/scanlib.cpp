#include "engine/scanlib.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/attrlib.h"
#include "common/cfglib.h"
#include "common/crclib.h"
#include "common/datelib.h"
#include "common/execlib.h"
#include "common/fiolib.h"
#include "common/numlib.h"
#include "common/querecs.h"
#include "common/strlib.h"
#include "ftn/bundlib.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/lasterror.h"

namespace {

constexpr char kCr = '\r';

// Order of the SEEN-BY list: net, node, point; the zone takes no part.
bool SeenByLess(const TFtnAddr& a, const TFtnAddr& b) {
  if (a.net != b.net) return a.net < b.net;
  if (a.node != b.node) return a.node < b.node;
  return a.point < b.point;
}

bool SameNetNodePoint(const TFtnAddr& a, const TFtnAddr& b) {
  return a.net == b.net && a.node == b.node && a.point == b.point;
}

// Parses one address text with the given defaults, leaving the thread's own
// defaults as they were.
TFtnAddr ParseWithDefaults(std::string_view text, uint16_t zone, uint16_t net) {
  const uint16_t oldZone = DefaultZone, oldNet = DefaultNet;
  DefaultZone = zone;
  DefaultNet = net;
  TFtnAddr a = StrToAddr(text);
  DefaultZone = oldZone;
  DefaultNet = oldNet;
  return a;
}

// Offset of Head at a line start (after a CR, else after an LF, else at offset
// 0), -1 when there is none.
int32_t FindLineStart(std::string_view text, std::string_view head) {
  std::string withCr = std::string(1, '\r') + std::string(head);
  if (size_t p = text.find(withCr); p != std::string_view::npos) return static_cast<int32_t>(p + 1);
  std::string withLf = std::string(1, '\n') + std::string(head);
  if (size_t p = text.find(withLf); p != std::string_view::npos) return static_cast<int32_t>(p + 1);
  if (text.substr(0, head.size()) == head) return 0;
  return -1;
}

// Collects the tokens of SEEN-BY or PATH lines from Start. Each token is read
// as an address whose missing net comes from the token before it; the first
// token takes zone and net from Gate.
template <class List>
void ParseEntries(std::string_view text, size_t start, const TFtnAddr& gate, bool pathLines, List& list) {
  uint16_t zone = gate.zone, net = gate.net;
  std::string token;
  bool inPoint = false;
  auto flush = [&]() {
    inPoint = false;
    if (token.empty()) return;
    TFtnAddr a = ParseWithDefaults(token, zone, net);
    zone = a.zone;
    net = a.net;
    list.Add(a);
    token.clear();
  };
  static constexpr std::string_view kSeenByHead = "SEEN-BY: ";
  static constexpr std::string_view kPathHead = "\x01PATH: ";
  for (size_t i = start; i < text.size();) {
    const char c = text[i];
    if (c == '\0') break;
    if ((c >= '0' && c <= '9') || c == '/') {
      if (!inPoint) token += c;
      ++i;
      continue;
    }
    // Entries are net/node pairs: a zone before ":" is dropped, and so is a point,
    // rather than running into the node number.
    if (c == ':') {
      token.clear();
      ++i;
      continue;
    }
    if (c == '.') {
      inPoint = true;
      ++i;
      continue;
    }
    flush();
    if (!pathLines) {
      if (c == '\x01') break;
      if (c == 'S') {  // "SEEN-BY: " of a following line
        i += kSeenByHead.size();
        continue;
      }
    } else {
      if (c == '\x01') {
        // Another PATH line goes on; any other kludge (a Via line) ends the PATH.
        if (text.substr(i, kPathHead.size()) != kPathHead) break;
        i += kPathHead.size();
        continue;
      }
      // A SEEN-BY line after the PATH is not part of it.
      if (c == 'S' && text.substr(i, kSeenByHead.size()) == kSeenByHead) break;
    }
    ++i;  // any other character ends a token and is passed over
  }
  flush();
}

// Writes the entries as lines that start with Head.
void WriteEntryLines(std::string& text, std::string_view head, const std::vector<TFtnAddr>& entries,
                     uint16_t origZone, bool skipSameNode) {
  std::string line;
  bool any = false;
  uint16_t prevNet = 0, prevNode = 0;
  auto close = [&]() {
    if (line.empty()) return;
    if (!text.empty() && text.back() != kCr) text += kCr;
    text += line;
    text += kCr;
    line.clear();
  };
  for (const TFtnAddr& e : entries) {
    if (!SeenByZoneFits(e.zone, origZone)) continue;
    if (skipSameNode && any && e.net == prevNet && e.node == prevNode) continue;
    const std::string nodeText = std::to_string(e.node);
    const std::string full = std::to_string(e.net) + '/' + nodeText;
    const std::string* item = (any && e.net == prevNet) ? &nodeText : &full;
    if (!line.empty() && line.size() + 1 + item->size() > kSeenByLineMax) {
      close();
      item = &full;  // a new line always starts with net/node
    }
    if (line.empty()) line = head;
    line += ' ';
    line += *item;
    prevNet = e.net;
    prevNode = e.node;
    any = true;
  }
  close();
}

}  // namespace

bool TSeenByList::Add(const TFtnAddr& addr) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), addr, SeenByLess);
  if (it != entries_.end() && SameNetNodePoint(*it, addr)) return false;
  entries_.insert(it, addr);
  return true;
}

bool TSeenByList::Contains(const TFtnAddr& addr) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), addr, SeenByLess);
  return it != entries_.end() && SameNetNodePoint(*it, addr);
}

bool TPathList::Add(const TFtnAddr& addr) {
  for (const TFtnAddr& e : entries_)
    if (e == addr) return false;
  entries_.push_back(addr);
  return true;
}

bool AddSeenByAddr(TSeenByList& list, std::string_view addrText) { return list.Add(StrToAddr(addrText)); }

bool AddPathAddr(TPathList& list, std::string_view addrText) { return list.Add(StrToAddr(addrText)); }

int32_t ReadSeenByPathLines(const char* text, int32_t len, const TFtnAddr& gate, TSeenByList& seenBy,
                            TPathList& path, TSeenByPathPos* pos) {
  if (text == nullptr || len <= 0) {
    if (pos) *pos = TSeenByPathPos{};
    return 0;
  }
  const std::string_view t(text, static_cast<size_t>(len));
  TSeenByPathPos found;
  found.SeenBy = FindLineStart(t, "SEEN-BY: ");
  if (found.SeenBy >= 0) ParseEntries(t, static_cast<size_t>(found.SeenBy), gate, false, seenBy);
  found.Path = FindLineStart(t, "\x01PATH: ");
  if (found.Path >= 0) ParseEntries(t, static_cast<size_t>(found.Path), gate, true, path);
  if (pos) *pos = found;
  if (found.SeenBy >= 0) return found.SeenBy;
  if (found.Path >= 0) return found.Path;
  const char last = t.back();
  return (last == '\0' || last == kCr) ? len - 1 : len;
}

bool SeenByZoneFits(uint16_t entryZone, uint16_t origZone) {
  if (entryZone == origZone) return true;
  return (entryZone <= 6) == (origZone <= 6);
}

void WriteSeenByLines(std::string& text, const TSeenByList& list, uint16_t origZone) {
  WriteEntryLines(text, "SEEN-BY:", list.entries(), origZone, true);
}

void WritePathLines(std::string& text, const TPathList& list, uint16_t origZone) {
  WriteEntryLines(text, "\x01PATH:", list.entries(), origZone, false);
}

// ---------------------------------------------------------------------------
// Bundle names

std::string BundleBaseName(const TFtnAddr& downlink, const TFtnAddr& origin) {
  return LongToHex(CrcOfStr(32, AddrToStr(downlink) + AddrToStr(origin)));
}

int16_t FirstBundleSeq(const TBundleSearch& s, bool useHistory, const TFtnAddr& addr) {
  int16_t i = HighestBundleSeq(s.OutDir + s.BaseName + "." + s.DayCode + "?");
  if (i >= 0) return i;  // the newest bundle of this day code is tried first
  if (useHistory) i = GetBundleHistory(addr, static_cast<int16_t>(s.Today));
  return static_cast<int16_t>(WrapInRange(i + 1, 0, 35));
}

TBundleQueued BundleQueueState(const std::string& bundlePath, uint32_t written) {
  const size_t slash = bundlePath.find_last_of("/\\");
  const std::string name = StrUpCase(slash == std::string::npos ? bundlePath : bundlePath.substr(slash + 1));
  const std::string queue = AddBackSlash(SystemDir()) + kMailQueueFile;
  struct stat st;
  if (lstat(queue.c_str(), &st) != 0 && errno == ENOENT) return TBundleQueued::None;
  plat::File f;
  if (OpenLockedFile(f, queue, true, false) != 0) return TBundleQueued::Unknown;
  TBundleQueued state = TBundleQueued::None;
  TMailQueRec rec;
  for (uint64_t i = 0; ReadQueEntry(f, i, rec); ++i) {
    if (StrUpCase(rec.BundleName.view()) != name) continue;
    if (rec.Status == kQueLive) {
      if ((rec.Flags & kMailLocked) != 0) {
        state = TBundleQueued::Locked;
        break;
      }
      // A session sends a live entry whatever else it carries, unless the
      // remote may hold it as it is: a session offered it since it was last
      // written and got no confirmation (the after-send pass dates that).
      const uint32_t offered = (rec.SentDate >> 16) | (rec.SentDate << 16);
      state = rec.SentDate != 0 && ValidDosDateTime(offered) && offered >= written ? TBundleQueued::Offered
                                                                                   : TBundleQueued::Waiting;
    } else if (state == TBundleQueued::None && (rec.Flags & kMailSent) != 0) {
      // Sent before the file was last written, the entry was of an earlier
      // bundle of that name (one its node killed once it went). Both times
      // count whole 2-second steps, so compare as packed DOS date-times.
      const uint32_t sent = (rec.SentDate >> 16) | (rec.SentDate << 16);
      if (ValidDosDateTime(sent) && sent >= written) state = TBundleQueued::Sent;
    }
  }
  CloseLockedFile(f, true);
  return state;
}

std::string PickBundleName(TBundleSearch& s) {
  if (s.Seq < 0) s.Seq = 0;
  if (s.Seq > 35) s.Seq = 35;
  const std::string stem = s.BaseName + "." + s.DayCode;
  s.Error.clear();
  for (;;) {
    const std::string name = stem + BundleSeqChar(s.Seq);
    if (s.CanContinue && !s.CanContinue()) return name;
    const std::string path = s.OutDir + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return name;  // a free name
    const std::tm tm = plat::LocalTimeOf(static_cast<int64_t>(st.st_mtime));
    TBundleQueued queued = TBundleQueued::None;
    if (st.st_size != 0) {
      const TDosPacked writtenAt = PackDosDateTime(
          {static_cast<uint16_t>(tm.tm_year + 1900), static_cast<uint16_t>(tm.tm_mon + 1),
           static_cast<uint16_t>(tm.tm_mday), static_cast<uint16_t>(tm.tm_hour), static_cast<uint16_t>(tm.tm_min),
           static_cast<uint16_t>(tm.tm_sec)});
      queued = s.QueueState ? s.QueueState(path, writtenAt) : BundleQueueState(path, writtenAt);
    }
    const bool open = queued == TBundleQueued::Waiting || queued == TBundleQueued::None;
    if (open && BundleMayTakePackets(name, st, s.Today) &&
        (s.MaxBundleSize <= 0 || st.st_size <= s.MaxBundleSize))
      return name;  // today's bundle, not sent yet, takes the packet too
    // An older bundle of the same day code is never reused nor overwritten.
    if (st.st_size == 0) unlink(path.c_str());
    if (s.Seq == 35) {
      // "Z" takes every packet that is left. One that went must not go again
      // with them: its file is dropped and the archiver starts it anew.
      if (queued == TBundleQueued::Unknown) {
        s.Error = "the bundle queue cannot be read, so whether " + path + " was sent is not known";
        return "";
      }
      if (queued == TBundleQueued::Offered) {
        s.Error = path + " went out without a confirmation and may be held by the remote: it takes no more packets";
        return "";
      }
      if (queued == TBundleQueued::Sent && unlink(path.c_str()) != 0 && errno != ENOENT) {
        s.Error = "Cannot remove " + path + ", which was sent already: " + std::strerror(errno);
        return "";
      }
      return name;
    }
    ++s.Seq;
  }
}

int32_t CompressPacketToBundle(TRunProcess& proc, const TArchiverRec& archiver, const std::string& bundlePath,
                               const std::string& packetPath, bool show) {
  // Its packets carry the downlink's packet password: the archiver makes the
  // bundle (and its own work files) its owner's alone from the start.
  const int keepUmask = proc.ChildUmask;
  proc.ChildUmask = kPrivateUmask;
  int32_t rc = RunCompressCommand(proc, archiver, bundlePath, packetPath, show);
  proc.ChildUmask = keepUmask;
  if (rc == 0) {
    // An archiver that says it succeeded but wrote nothing must not cost the packet.
    struct stat st;
    if (stat(bundlePath.c_str(), &st) != 0 || st.st_size == 0) {
      proc.WriteLog("! Archiver left no bundle: " + bundlePath);
      rc = plat::ERROR_FILE_NOT_FOUND;
    } else if ((st.st_mode & 077) != 0 && chmod(bundlePath.c_str(), 0600) != 0) {
      // An archiver keeps the mode of a bundle it adds to (one an earlier
      // version left open).
      proc.WriteLog("! Cannot make " + bundlePath + " readable by its owner only: " + std::strerror(errno));
    }
  }
  plat::SetLastError(static_cast<uint32_t>(rc));
  return rc;
}

std::string PackListLine(const TFtnAddr& downlink, const std::string& bundlePath, const std::string& packetPath) {
  return AddrToStr(downlink) + " " + bundlePath + " " + packetPath;
}
