// mkpkt: writes an inbound FTN packet with the suite's packet writer, for the
// kzmail tests and the demonstration.
//
//   kzmail_helper_mkpkt OUT.PKT ORIG DEST [options] SPEC...
//     SPEC  echo:TAG:COUNT    COUNT echomail messages in area TAG
//           net:NAME:COUNT    COUNT netmail messages to NAME at DEST
//     --password PW           packet password
//     --first N               number the messages from N (default 1), so
//                             packets written apart hold different messages
//     --from NAME             sender (default "Sam Sender")
//     --size BYTES            text size of each message (default about 60)
//     --subject TEXT          subject of every message (an areafix password)
//     --text TEXT             text of every message ("|" starts a new line)
//     --attr N                attribute word of every message (default 0)
// Every message has its own subject (unless --subject), MSGID and text; echomail carries a tear
// line, an origin, SEEN-BY and PATH.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/datelib.h"
#include "common/ftnaddr.h"
#include "ftn/pktlib.h"
#include "platform/files.h"

namespace {

int Usage() {
  std::fputs("usage: kzmail_helper_mkpkt OUT.PKT ORIG DEST [--password PW] [--first N] [--from NAME]\n"
             "                           [--size BYTES] [--subject TEXT] [--text TEXT] [--attr N]\n"
             "                           echo:TAG:COUNT|net:NAME:COUNT ...\n",
             stderr);
  return 2;
}

struct Spec {
  bool echo;
  std::string name;
  int count;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0)) return Usage(), 0;
  if (argc < 5) return Usage();
  const std::string out = argv[1];
  if (!IsValidAddr(argv[2]) || !IsValidAddr(argv[3])) {
    std::fprintf(stderr, "mkpkt: bad address %s or %s\n", argv[2], argv[3]);
    return 2;
  }
  const TFtnAddr orig = StrToAddr(argv[2]), dest = StrToAddr(argv[3]);
  std::string password, from = "Sam Sender", subject, body;
  int first = 1;
  uint16_t attr = 0;
  size_t size = 0;
  std::vector<Spec> specs;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--password" && i + 1 < argc) {
      password = argv[++i];
    } else if (a == "--first" && i + 1 < argc) {
      first = std::atoi(argv[++i]);
    } else if (a == "--from" && i + 1 < argc) {
      from = argv[++i];
    } else if (a == "--subject" && i + 1 < argc) {
      subject = argv[++i];
    } else if (a == "--text" && i + 1 < argc) {
      body = argv[++i];
      for (char& c : body)
        if (c == '|') c = '\r';
      body += '\r';
    } else if (a == "--attr" && i + 1 < argc) {
      attr = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (a == "--size" && i + 1 < argc) {
      size = static_cast<size_t>(std::atol(argv[++i]));
    } else {
      size_t c1 = a.find(':'), c2 = a.rfind(':');
      if (c1 == std::string::npos || c2 == c1) return Usage();
      std::string kind = a.substr(0, c1);
      if (kind != "echo" && kind != "net") return Usage();
      specs.push_back({kind == "echo", a.substr(c1 + 1, c2 - c1 - 1), std::atoi(a.c_str() + c2 + 1)});
    }
  }
  if (specs.empty()) return Usage();

  TPktHeader hdr{};
  MakePktHeader(dest, orig, hdr);
  if (!password.empty()) SetPktPassword(hdr, password);
  plat::File f;
  if (uint32_t e = f.Open(out, plat::kAccessReadWrite, plat::kShareNone, plat::FileCreate::CreateAlways)) {
    std::fprintf(stderr, "mkpkt: cannot create %s (error %u)\n", out.c_str(), e);
    return 1;
  }
  if (f.Write(&hdr, sizeof hdr) != 0) {
    std::fprintf(stderr, "mkpkt: cannot write %s\n", out.c_str());
    return 1;
  }
  const std::string date = FtnDateNowLocal();
  int n = first;
  for (const Spec& s : specs) {
    for (int k = 0; k < s.count; ++k, ++n) {
      std::string text = body.empty() ? "This is message " + std::to_string(n) + " for " + s.name + ".\r" : body;
      while (text.size() < size) text += "Filler text to make the message longer, line " + std::to_string(text.size()) + ".\r";
      TPktMsgRec m;
      ClearPktMsgRec(m);
      m.PktHdr = hdr;
      m.OrigPktHdr = hdr;
      m.MsgOrigAddr = orig;
      m.MsgDestAddr = dest;
      m.MsgHdr = TPackedMsgHeader{2, orig.node, dest.node, orig.net, dest.net, attr, 0};
      std::memcpy(m.DateTime, date.data(), std::min<size_t>(date.size(), 19));
      m.FromName = from;
      m.Subject = !subject.empty() ? subject : (s.echo ? s.name + " message " : "Netmail ") + std::to_string(n);
      m.TextBuf = text.data();
      m.TextLen = static_cast<int32_t>(text.size());
      m.AddMsgId = true;
      m.EchoAddr.address = orig;
      m.PktOrig.address = orig;
      m.PktDest.address = dest;
      if (s.echo) {
        m.EchoTag = s.name;
        m.ToName = "All";
        m.Origin = "Sample uplink";
        m.TearLine = "--- mkpkt";
        m.AddTear = m.AddOrigin = m.AddSeenBy = m.AddPath = true;
      } else {
        m.ToName = s.name;
        m.AddIntl = true;
      }
      if (int32_t e = AddPSToPKT(f, m)) {
        std::fprintf(stderr, "mkpkt: writing message %d failed (error %d)\n", n, e);
        return 1;
      }
    }
  }
  if (f.Write("\0\0", 2) != 0 || ClosePktFile(f) != 0) {
    std::fprintf(stderr, "mkpkt: cannot finish %s\n", out.c_str());
    return 1;
  }
  std::printf("%s: %d message(s)\n", out.c_str(), n - first);
  return 0;
}
