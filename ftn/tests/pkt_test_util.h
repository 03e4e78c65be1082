// Helpers of the packet tests: temporary directories, files, and packets built
// byte by byte so the reader is tested against bytes, not against our writer.
#pragma once
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ftn/pktlib.h"
#include "tests/support/kztest.h"

namespace pkttest {

using kztest::ReadFile;
using kztest::TempDir;
using kztest::WriteFile;

inline std::string Word(uint16_t w) { return std::string{static_cast<char>(w & 0xFF), static_cast<char>(w >> 8)}; }

// A type 2+ header from 2:5020/9 to 2:5020/1 (zones at 34/36 and 46/48).
inline TPktHeader Hdr2Plus(uint16_t origNet = 5020, uint16_t origNode = 9, uint16_t destNet = 5020,
                           uint16_t destNode = 1) {
  TPktHeader h{};
  h.OrigNode = origNode;
  h.DestNode = destNode;
  h.OrigNet = origNet;
  h.DestNet = destNet;
  h.PktType = 2;
  h.OrigZone = h.DestZone = 2;
  h.OrigZone2 = h.DestZone2 = 2;
  h.CapWord = 1;
  h.CapWordSwapped = 256;
  return h;
}

inline std::string HdrBytes(const TPktHeader& h) { return std::string(reinterpret_cast<const char*>(&h), sizeof h); }

struct RawMsg {
  uint16_t origNode = 9, destNode = 1, origNet = 5020, destNet = 5020, attr = 0, cost = 0;
  std::string date = "12 Dec 26  19:40:46";
  std::string to = "All";
  std::string from = "Joe Sender";
  std::string subject = "Test subject";
  std::string text = "Hello\r";
};

// One packed message; the fields are written as given followed by a NUL, the
// text followed by a NUL.
inline std::string MsgBytes(const RawMsg& m) {
  std::string s = Word(2) + Word(m.origNode) + Word(m.destNode) + Word(m.origNet) + Word(m.destNet) + Word(m.attr) +
                  Word(m.cost);
  s += m.date + '\0' + m.to + '\0' + m.from + '\0' + m.subject + '\0';
  s += m.text + '\0';
  return s;
}

inline std::string PacketBytes(const TPktHeader& h, const std::vector<RawMsg>& msgs, bool closingWord = true) {
  std::string s = HdrBytes(h);
  for (const RawMsg& m : msgs) s += MsgBytes(m);
  if (closingWord) s += Word(0);
  return s;
}

// Everything a message read gives, pieces joined.
struct ReadResult {
  int32_t status = 0;
  std::string date, to, from, subject, echoTag, text, msgId, orig, dest;
  bool complete = false;
  int pieces = 0;
  int lines = 0;  // line ends the reader counted, over every piece
};

inline std::vector<ReadResult> ReadAllMsgs(const std::string& path, int32_t textBuf, int32_t readBuf,
                                           int32_t* lastStatus = nullptr) {
  std::vector<ReadResult> out;
  TPktFile p(path, textBuf, readBuf);
  if (p.NoPacket) throw std::runtime_error("packet did not open: " + PktOpenErrorText(p.ErrorCode));
  int32_t st = 0;
  bool inPieces = false;
  while (p.ReadMsg(st)) {
    if (!inPieces) {
      out.emplace_back();
      ReadResult& r = out.back();
      r.date = p.DateTime;
      r.to = p.ToName;
      r.from = p.FromName;
      r.subject = p.Subject;
    }
    ReadResult& r = out.back();
    r.status = st;
    r.text.append(p.TextBuf, static_cast<size_t>(p.TextLen));
    r.lines += p.LineCount;
    ++r.pieces;
    inPieces = p.Continued;
    if (!p.Continued) {
      r.complete = p.MsgComplete;
      r.echoTag = p.EchoTag;
      r.msgId = p.MsgId;
      r.orig = FullAddrToStr(p.OrigAddr);
      r.dest = FullAddrToStr(p.DestAddr);
    }
    if (st < kPktMsgBadDate) break;
  }
  if (lastStatus) *lastStatus = st;
  return out;
}

}  // namespace pkttest
