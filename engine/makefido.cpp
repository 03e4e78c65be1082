#include "engine/makefido.h"

#include <cstdio>
#include <cstring>

#include "common/crclib.h"
#include "common/datelib.h"
#include "common/dosextra.h"
#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "engine/fidomsg.h"
#include "engine/netlib.h"
#include "platform/files.h"
#include "platform/lasterror.h"

namespace {

std::string Cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

bool HasCrLf(std::string_view s) { return s.find("\r\n") != std::string_view::npos; }

// Reads the lines of a text file as a Pascal text file would: CR LF, LF or a lone
// CR end a line; a line longer than 255 characters keeps its first 255.
std::vector<std::string> TextLines(const std::string& data) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = pos;
    while (end < data.size() && data[end] != '\r' && data[end] != '\n') ++end;
    lines.push_back(data.substr(pos, std::min<size_t>(end - pos, kMaxShortStr)));
    pos = end;
    if (pos < data.size() && data[pos] == '\r') ++pos;
    if (pos < data.size() && data[pos] == '\n') ++pos;
  }
  return lines;
}

uint32_t ReadWholeFile(const std::string& name, std::string& data) {
  plat::File f;
  if (uint32_t rc = f.Open(name, plat::kAccessRead, plat::kShareReadWrite); rc != 0) return rc;
  char buf[16384];
  for (;;) {
    size_t got = 0;
    if (uint32_t rc = f.Read(buf, sizeof buf, &got); rc != 0) return rc;
    if (got == 0) return 0;
    data.append(buf, got);
  }
}

}  // namespace

std::string FidoMsgIdSerial(const std::string& toName, const std::string& fromName, const std::string& subject,
                            const std::string& dateText) {
  std::string key = Cut(toName + fromName + subject + dateText, kMaxShortStr);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", CrcOfStr(32, key));
  return buf;
}

int MakeFidoMsg(const TMakeFidoParams& p, std::string* refusal) {
  // A message put into a folder not ours alone is another user's to read or alter.
  if (std::string why = NetmailDirWriteProblem(FileDirOf(p.MsgFileName)); !why.empty()) {
    if (refusal) *refusal = std::move(why);
    return kFidoMsgDirRefused;
  }

  // 1. The texts cut to their capacities.
  const std::string fromName = Cut(p.FromName, 36);
  const std::string toName = Cut(p.ToName, 36);
  const std::string subject = Cut(p.Subject, 72);
  const std::string pidText = Cut(p.PidText, 80);
  const std::string origin = Cut(p.Origin, 72);
  const std::string tearText = Cut(p.TearText, 80);
  const std::string trailerText = Cut(p.TrailerText, 80);

  // 2. Both addresses, zone, net, node, point and domain.
  uint16_t dz = 0, dn = 0, dd = 0, dp = 0, oz = 0, on = 0, od = 0, op = 0;
  std::string ddom, odom;
  ParseAddr(Cut(p.DestAddrText, 50), dz, dn, dd, dp, ddom);
  ParseAddr(Cut(p.OrigAddrText, 50), oz, on, od, op, odom);

  // 3. The text file, read before anything is created.
  std::vector<std::string> lines;
  if (!p.TextFileName.empty()) {
    std::string data;
    if (uint32_t rc = ReadWholeFile(p.TextFileName, data); rc != 0) {
      plat::SetLastError(rc);
      return kFidoMsgNoTextFile;
    }
    lines = TextLines(data);
  }

  // 4./5. The header, with one clock reading for the text and both stamps.
  TFidoMsgHeader h;
  std::memset(&h, 0, sizeof h);
  SetFidoMsgField(h.FromName, sizeof h.FromName, fromName);
  SetFidoMsgField(h.ToName, sizeof h.ToName, toName);
  SetFidoMsgField(h.Subject, sizeof h.Subject, subject);
  const TMsgStamp stamp = NowDosStamp();
  const std::string dateText = MsgDateStr(stamp);
  SetFidoMsgField(h.DateTime, sizeof h.DateTime, dateText);
  h.TimesRead = 0;
  h.Cost = 0;
  if (p.ViaZoneGate) {
    h.DestNet = oz;
    h.DestNode = dz;
  } else {
    h.DestNet = dn;
    h.DestNode = dd;
  }
  h.OrigNet = on;
  h.OrigNode = od;
  h.DateWritten = stamp;
  h.DateArrived = stamp;
  h.ReplyTo = p.ReplyTo;
  h.NextReply = 0;
  uint16_t attr = kMsgLocal;
  if (p.Private) attr |= kMsgPrivate;
  if (p.Crash) attr |= kMsgCrash;
  if (p.FileAttach) attr |= kMsgFileAttach;
  if (p.FileRequest) attr |= kMsgFileRequest;
  if (p.KillSent) attr |= kMsgKillSent;
  if (p.Hold) attr |= kMsgHold;
  h.Attribute = attr;

  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  const std::string destText = FormatAddr(dz, dn, dd, dp, ddom);
  const std::string origText = FormatAddr(oz, on, od, op, odom);

  // 6. INTL, MSGID, FLAGS and PID lines.
  if (p.WriteIntl) {
    std::string l = Cut("\x01INTL " + destText, 86);
    l = Cut(l + " ", 87);
    l = Cut(l + origText, 167);
    out += l + "\r\n";
  }
  if (p.WriteMsgId) out += "\x01MSGID: " + origText + " " + FidoMsgIdSerial(toName, fromName, subject, dateText) + "\r\n";
  if (p.WriteFlags && (p.Immediate || p.Direct || p.Hold || p.KillFile)) {
    std::string l = "\x01" "FLAGS";
    if (p.Direct) l += " DIR";
    if (p.Immediate && !p.Hold) l += " IMM";
    if (p.KillFile) l += " KFS";
    out += l + "\r\n";
  }
  if (!pidText.empty()) {
    std::string l = Cut("\x01PID: " + pidText, 86);
    out += l;
    if (!HasCrLf(l)) out += "\r\n";
  }

  // 7. The body: a line longer than the wrap width is split once.
  for (const std::string& line : lines) {
    if (p.WrapWidth > 0 && line.size() > p.WrapWidth) {
      std::string head, rest;
      StrSplitAtWord(line, p.WrapWidth, head, rest);
      out += head + "\r\n" + rest + "\r\n";
    } else {
      out += line + "\r\n";
    }
  }

  // 8. Trailer, tear and origin lines, then the closing zero.
  if (!trailerText.empty()) {
    std::string l = Cut("... " + trailerText, 90);
    out += "\r\n" + l;
    if (!HasCrLf(l)) out += "\r\n";
  }
  if (!tearText.empty()) {
    std::string l = "---" + Cut(" " + tearText, 81);
    out += l;
    if (!HasCrLf(l)) out += "\r\n";
  }
  if (p.EchoStyle && !origin.empty()) out += Cut(" * Origin: " + origin, 90) + "\r\n";
  out.push_back('\0');

  plat::File f;
  // Mail: its owner's alone from the first byte, whatever the umask.
  if (uint32_t rc = f.Open(p.MsgFileName, plat::kAccessWrite, plat::kShareRead, plat::FileCreate::CreateNew, 0600);
      rc != 0) {
    plat::SetLastError(rc);
    return kFidoMsgNotCreated;
  }
  uint32_t rc = f.Write(out.data(), out.size());
  uint32_t rcClose = f.Close();
  if (rc == 0) rc = rcClose;
  if (rc != 0) {
    DelFile(p.MsgFileName);
    plat::SetLastError(rc);
    return kFidoMsgWriteFailed;
  }
  return kFidoMsgWritten;
}
