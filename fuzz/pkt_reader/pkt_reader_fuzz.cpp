// Fuzz target of the packet reader (TPktFile). The reader must take any bytes a
// peer sends: no crash, no read past its buffers, and the same messages whatever
// the buffer sizes. Run: see README ("Fuzzing"); the corpus also runs as the
// plain test pkt_reader_tests.
#include "fuzz/pkt_reader/pkt_reader_fuzz.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ftn/pktlib.h"
#include "tests/support/kztest.h"

namespace {

struct Msg {
  int32_t status = 0;
  std::string head;     // packed header, date, names, subject
  std::string kludges;  // echo tag, addresses and kludge values once the text is read
  std::string text;  // all pieces
  bool complete = false;
};

const std::string& WorkDir() {
  static const kztest::TempDir work("kzpktfuzz");
  return work.path();
}

bool WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

std::string Head(const TPktFile& p) {
  std::string h(reinterpret_cast<const char*>(&p.MsgHdr), sizeof p.MsgHdr);
  h += '|' + std::string(p.DateTime) + '|' + p.ToName + '|' + p.FromName + '|' + p.Subject;
  return h;
}

std::string Kludges(const TPktFile& p) {
  return p.EchoTag + '|' + FullAddrToStr(p.OrigAddr) + '|' + FullAddrToStr(p.DestAddr) + '|' + p.IntlLine + '|' + p.MsgId + '|' +
         p.ReplyId + '|' + p.FatLine + '|' + p.SubjLine + '|' + p.PidLine + '|' + p.TidLine + '|' + p.TzUtc + '|' +
         std::to_string(p.TextStart);
}

// Reads every message; stops at the end or at damage that ends the packet.
std::vector<Msg> ReadAll(const std::string& path, int32_t textBuf, int32_t readBuf, bool& opened,
                         const std::string& copyTo = {}) {
  std::vector<Msg> out;
  TPktFile p(path, textBuf, readBuf);
  opened = !p.NoPacket;
  if (p.NoPacket) return out;
  int32_t status = 0;
  bool inPieces = false;
  for (int guard = 0; guard < 100000; ++guard) {
    bool got = p.ReadMsg(status);
    if (!got) break;
    if (!inPieces) {
      out.emplace_back();
      out.back().head = Head(p);
    }
    Msg& m = out.back();
    m.status = status;
    m.text.append(p.TextBuf ? p.TextBuf : "", static_cast<size_t>(p.TextLen));
    // A full buffer still ends in NUL.
    if (p.TextBuf && p.TextBuf[p.TextLen] != 0) abort();
    inPieces = p.Continued;
    if (!p.Continued) {
      m.complete = p.MsgComplete;
      m.kludges = Kludges(p);
      if (!copyTo.empty() && p.MsgComplete && status >= kPktMsgBadDate) {
        if (!p.AppendMsg(copyTo)) abort();
      }
    }
    if (status < kPktMsgBadDate) break;  // damage: the caller stops here
  }
  return out;
}

bool Same(const std::vector<Msg>& a, const std::vector<Msg>& b, bool withKludges, const char* what,
          std::string& why) {
  if (a.size() != b.size()) {
    why = std::string(what) + ": " + std::to_string(a.size()) + " vs " + std::to_string(b.size()) + " messages";
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const Msg &x = a[i], &y = b[i];
    if (x.status != y.status || x.head != y.head || x.text != y.text || x.complete != y.complete ||
        (withKludges && x.kludges != y.kludges)) {
      why = std::string(what) + ": message " + std::to_string(i + 1) + " differs (status " +
            std::to_string(x.status) + " vs " + std::to_string(y.status) + ")";
      return false;
    }
  }
  return true;
}

}  // namespace

bool PktReaderCheck(const uint8_t* data, size_t size, std::string& why) {
  // A text buffer that no text of this input fills, to compare kludges and
  // texts with the whole-file read.
  const int32_t kNoSplit = static_cast<int32_t>(std::max<size_t>(size, 1024) + 1024);
  const std::string path = WorkDir() + "/in.pkt";
  const std::string copy = WorkDir() + "/copy.pkt";
  if (!WriteAll(path, data, size)) {
    why = "cannot write the work file";
    return false;
  }
  std::remove(copy.c_str());
  bool o1 = false, o2 = false, o3 = false, o4 = false, o5 = false;
  std::vector<Msg> whole = ReadAll(path, 0, 0, o1, copy);
  std::vector<Msg> tinyRead = ReadAll(path, kNoSplit, 1, o2);
  std::vector<Msg> oddRead = ReadAll(path, kNoSplit, 7, o3);
  std::vector<Msg> pieces = ReadAll(path, 100, 3, o4);
  if (o1 != o2 || o1 != o3 || o1 != o4) {
    why = "the packet opens with one buffer size and not another";
    return false;
  }
  if (!Same(whole, tinyRead, true, "whole file vs 1-byte read buffer", why)) return false;
  if (!Same(whole, oddRead, true, "whole file vs 7-byte read buffer", why)) return false;
  if (!Same(whole, pieces, true, "whole texts vs 100-byte pieces", why)) return false;

  // The good messages written out again read back the same.
  std::vector<Msg> good;
  for (const Msg& m : whole)
    if (m.complete && m.status >= kPktMsgBadDate) good.push_back(m);
  std::vector<Msg> back = o1 && !good.empty() ? ReadAll(copy, 0, 0, o5) : std::vector<Msg>{};
  for (Msg& m : good) m.status = 0;
  for (Msg& m : back) m.status = m.status == kPktMsgBadDate ? 0 : m.status;
  if (!Same(good, back, false, "messages written out again", why)) return false;
  return true;
}

#ifdef KZ_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  if (!PktReaderCheck(data, size, why)) {
    std::fprintf(stderr, "pkt_reader: %s\n", why.c_str());
    abort();
  }
  return 0;
}
#endif
