// Packets as a hub sends them: echomail of many areas interleaved in the
// order the hub received it (busy areas more often than quiet ones), texts of
// mixed lengths, netmail among them; written with the suite's packet writer.
// The same messages can be written sorted by area, or one message a packet.
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/datelib.h"
#include "common/ftnaddr.h"
#include "ftn/pktlib.h"
#include "platform/files.h"

namespace hubpkt {

struct TMsg {
  int area;    // index into the echo tags; -1: netmail
  int size;    // text bytes before the tear line, origin, SEEN-BY and PATH
  int number;  // unique in the stream: subject and MSGID differ
};

struct TShape {
  int messages = 10000;
  int areas = 20;
  int netmailEvery = 50;  // one netmail among so many messages
  int minSize = 300, maxSize = 5000;
  unsigned seed = 53;
};

// The stream: areas drawn with weights 1/(rank+1) (a few busy areas, a long
// tail of quiet ones), sizes uniform in [minSize, maxSize].
inline std::vector<TMsg> Stream(const TShape& s, int firstNumber = 1) {
  std::mt19937 rng(s.seed);
  std::vector<double> w;
  for (int a = 0; a < s.areas; ++a) w.push_back(1.0 / (a + 1));
  std::discrete_distribution<int> area(w.begin(), w.end());
  std::uniform_int_distribution<int> size(s.minSize, s.maxSize);
  std::vector<TMsg> v;
  v.reserve(static_cast<size_t>(s.messages));
  for (int i = 0; i < s.messages; ++i) {
    const bool net = s.netmailEvery > 0 && i % s.netmailEvery == s.netmailEvery - 1;
    v.push_back({net ? -1 : area(rng), size(rng), firstNumber + i});
  }
  return v;
}

// The same messages grouped by area (netmail first), each area's in order.
inline std::vector<TMsg> Sorted(std::vector<TMsg> v) {
  std::stable_sort(v.begin(), v.end(), [](const TMsg& a, const TMsg& b) { return a.area < b.area; });
  return v;
}

// Messages per area (key -1: netmail).
inline std::map<int, int> Counts(const std::vector<TMsg>& v) {
  std::map<int, int> c;
  for (const TMsg& m : v) ++c[m.area];
  return c;
}

class TWriter {
 public:
  TWriter(const std::string& orig, const std::string& dest, const std::string& password, std::string netmailTo)
      : orig_(StrToAddr(orig)), dest_(StrToAddr(dest)), netmailTo_(std::move(netmailTo)) {
    MakePktHeader(dest_, orig_, hdr_);
    if (!password.empty()) SetPktPassword(hdr_, password);
    date_ = FtnDateNowLocal();
  }

  // One packet of the messages in their order; false when a write failed.
  bool Write(const std::string& path, const std::vector<TMsg>& msgs, const std::vector<std::string>& tags) {
    plat::File f;
    if (f.Open(path, plat::kAccessReadWrite, plat::kShareNone, plat::FileCreate::CreateAlways) != 0) return false;
    if (f.Write(&hdr_, sizeof hdr_) != 0) return false;
    for (const TMsg& m : msgs)
      if (!Add(f, m, tags)) return false;
    return f.Write("\0\0", 2) == 0 && ClosePktFile(f) == 0;
  }

 private:
  bool Add(plat::File& f, const TMsg& msg, const std::vector<std::string>& tags) {
    const bool echo = msg.area >= 0;
    const std::string tag = echo ? tags[static_cast<size_t>(msg.area)] : std::string();
    text_ = "Message " + std::to_string(msg.number) + (echo ? " in " + tag : std::string(" by netmail")) + ".\r";
    while (text_.size() < static_cast<size_t>(msg.size))
      text_ += "A line of quoted and new text as people write it, number " + std::to_string(text_.size()) + ".\r";
    text_.resize(static_cast<size_t>(msg.size));
    text_.back() = '\r';
    TPktMsgRec m;
    ClearPktMsgRec(m);
    m.PktHdr = hdr_;
    m.OrigPktHdr = hdr_;
    m.MsgOrigAddr = orig_;
    m.MsgDestAddr = dest_;
    m.MsgHdr = TPackedMsgHeader{2, orig_.node, dest_.node, orig_.net, dest_.net, 0, 0};
    std::memcpy(m.DateTime, date_.data(), std::min<size_t>(date_.size(), 19));
    m.FromName = "Hub User " + std::to_string(msg.number % 97);
    m.Subject = (echo ? tag + " message " : std::string("Netmail ")) + std::to_string(msg.number);
    m.TextBuf = text_.data();
    m.TextLen = static_cast<int32_t>(text_.size());
    m.AddMsgId = true;
    m.EchoAddr.address = orig_;
    m.PktOrig.address = orig_;
    m.PktDest.address = dest_;
    if (echo) {
      m.EchoTag = tag;
      m.ToName = "All";
      m.Origin = "A hub's downlink";
      m.TearLine = "--- hubpkt";
      m.AddTear = m.AddOrigin = m.AddSeenBy = m.AddPath = true;
    } else {
      m.ToName = netmailTo_;
      m.AddIntl = true;
    }
    return AddPSToPKT(f, m) == 0;
  }

  TFtnAddr orig_, dest_;
  std::string netmailTo_, date_, text_;
  TPktHeader hdr_{};
};

}  // namespace hubpkt
