// The echo scanner's export and bundling without a host: SEEN-BY and PATH of
// the copies, packet slots, and packets that outlive a failed archiver run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/archlib.h"
#include "common/attrlib.h"
#include "common/cfglib.h"
#include "common/datelib.h"
#include "common/querecs.h"
#include "engine/echoscan.h"
#include "platform/lasterror.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

class LoggedScanner : public TEchoScanner {
 public:
  using TEchoScanner::TEchoScanner;
  void WriteLog(const std::string& text) override { Lines.push_back(text); }
  void WriteError(const std::string& text) override { Lines.push_back(text); }
  bool RunPackCommand(const std::string& cmdLine) override {
    WriteLog(cmdLine);
    return Archive && RunArchiver();
  }
  bool Logged(const std::string& text) const {
    for (const std::string& l : Lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  bool Archive = true;
  std::vector<std::string> Lines;
};

// A system directory and a packet directory in a temporary tree, and a
// configuration for the main address 1:99/1.
struct Fixture {
  kztest::TempDir dir{"kzscan"};
  TKZConfig cfg{};
  Fixture() {
    fs::create_directories(dir / "SYSTEM");
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "out");
    SetSystemDir(dir / "SYSTEM/");
    cfg.WorkPath = dir / "work/";
    cfg.EchoOutPath = dir / "out/";
    cfg.MainAddr.address = StrToAddr("1:99/1");
    cfg.OriginText = "Test origin";
    WriteArchiver("zip -j -q %f %s");
  }
  void WriteArchiver(const std::string& compress) {
    TArchiverRec a{};
    a.Description = "Zip";
    a.CompressCmd = compress;
    a.Signature = "0,504B0304";
    a.Tag = "ZIP";
    kztest::WriteFile(dir / "SYSTEM/KZARCH.DAT", std::string(reinterpret_cast<const char*>(&a), sizeof a));
  }
  std::vector<std::string> Files(const std::string& sub, const std::string& ext) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / sub))
      if (e.path().extension() == ext || ext.empty()) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

DownlinkRec Downlink(const std::string& addr, const std::string& outDir) {
  DownlinkRec d{};
  d.InUse = 1;
  d.Addr = StrToAddr(addr);
  d.ArcTag = "ZIP";
  d.OutDir = outDir;
  return d;
}

// Fills the scanner's message as the export of a host message does.
void SetMessage(TEchoScanner& s, std::string& text, const std::string& subject) {
  ClearPktMsgRec(s.Msg);
  s.Msg.EchoTag = "TEST.ECHO";
  s.Msg.ToName = "All";
  s.Msg.FromName = "Sys Op";
  s.Msg.Subject = subject;
  std::strcpy(s.Msg.DateTime, "01 Mar 26  12:00:00");
  s.Msg.TextBuf = text.data();
  s.Msg.TextLen = static_cast<int32_t>(text.size());
  s.Msg.AddTear = s.Msg.AddOrigin = s.Msg.AddMsgId = true;
  s.Msg.TearLine = std::string(kScanTearLine) + "\r\n";
  s.Msg.GateAddr.address = s.MainAddr;
  s.Msg.EchoAddr.address = s.MainAddr;
  s.Msg.Origin = s.DefaultOrigin;
}

std::string PacketOf(const Fixture& f, const DownlinkRec& d, int slot = 0) {
  return kztest::ReadFile(f.dir / ("work/" + d.PktNames[slot].str()));
}

// The member names of a zip file, as unzip lists them.
std::vector<std::string> ZipMembers(const std::string& zip) {
  std::vector<std::string> out;
  FILE* p = popen(("unzip -Z1 '" + zip + "'").c_str(), "r");
  if (p == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string m = line;
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
    out.push_back(m);
  }
  pclose(p);
  return out;
}

int CountOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(EchoExport, SeenByOfEveryCopyHoldsTheDownlinksInKeyOrder) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    Fixture f;
    LoggedScanner s(0, f.cfg);
    s.StrictSeenBy = strict;
    ASSERT_TRUE(s.CreateDownlinkList());
    DownlinkRec a = Downlink("1:99/300", f.dir / "out/"), b = Downlink("1:98/5", f.dir / "out/");
    ASSERT_TRUE(s.AddDownlink(a));
    ASSERT_TRUE(s.AddDownlink(b));
    std::string text = "Hello there\rSEEN-BY: 99/100 201 98/5\r\x01PATH: 99/100\r";
    SetMessage(s, text, "seen-by");
    const int32_t r = s.AddMsgToDownlinks();
    EXPECT_TRUE(s.Logged("! DUPE SEEN-BY FOR 1:98/5"));
    if (strict) {
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(s.Logged("! MESSAGE SKIPPED"));
      EXPECT_TRUE(f.Files("work", ".PKT").empty());
      continue;
    }
    ASSERT_EQ(r, 1);
    ASSERT_EQ(s.Downlinks().size(), 2u);
    for (const DownlinkRec& d : s.Downlinks()) {
      SCOPED_TRACE(AddrToStr(d.Addr));
      EXPECT_EQ(+d.PktCount, 1);
      EXPECT_EQ(+d.MsgCount, 1);
      EXPECT_NE(d.Flags & kDlHasPackets, 0u);
      EXPECT_NE(d.Flags & kDlWrittenInConf, 0u);
      const std::string pkt = PacketOf(f, d);
      EXPECT_EQ(CountOf(pkt, "\rSEEN-BY: 98/5 99/1 100 201 300\r"), 1) << pkt;
      EXPECT_EQ(CountOf(pkt, "\r\x01PATH: 99/100 1\r"), 1) << pkt;
      EXPECT_EQ(CountOf(pkt, "\r--- Vantorim Ravelo/Win/Brakken5! v3.0pr\r\n * Origin: Test origin (1:99/1)\r"), 1)
          << pkt;
      EXPECT_EQ(CountOf(pkt, "AREA:TEST.ECHO\r"), 1) << pkt;
    }
  }
}

TEST(EchoExport, PacketSlotsFollowTheMessagesPerPacketLimit) {
  struct Case {
    uint16_t limit;
    int messages;
    uint16_t packets;
    int32_t inLast;
  };
  for (const Case c : {Case{0, 7, 1, 7}, Case{2, 5, 3, 1}, Case{1, 12, 10, 3}}) {
    SCOPED_TRACE(std::to_string(c.limit) + " a packet, " + std::to_string(c.messages) + " messages");
    Fixture f;
    f.cfg.MsgsPerPacket = c.limit;
    LoggedScanner s(0, f.cfg);
    ASSERT_TRUE(s.CreateDownlinkList());
    DownlinkRec a = Downlink("1:99/300", f.dir / "out/");
    ASSERT_TRUE(s.AddDownlink(a));
    for (int i = 0; i < c.messages; ++i) {
      std::string text = "Message " + std::to_string(i) + "\r";
      SetMessage(s, text, "slot " + std::to_string(i));
      ASSERT_EQ(s.AddMsgToDownlinks(), 1);
      s.FlagFullDownlinks();
    }
    const DownlinkRec& d = s.Downlinks()[0];
    EXPECT_EQ(+d.PktCount, c.packets);
    EXPECT_EQ(+d.PktMsgCount, c.inLast);
    EXPECT_EQ(+d.MsgCount, c.messages);
    EXPECT_EQ(f.Files("work", ".PKT").size(), c.packets);
    EXPECT_EQ(CountOf(PacketOf(f, d, c.packets - 1), "AREA:TEST.ECHO\r"), c.inLast);
    // Every case filled a packet (without a limit every packet counts as full).
    EXPECT_NE(d.Flags & kDlPacketFull, 0u);
  }
}

TEST(EchoExport, PacketsOfAFailedArchiverRunAreBundledByTheNextRun) {
  Fixture f;
  const DownlinkRec a = Downlink("1:99/300", f.dir / "out/");
  std::string firstPacket;
  {
    LoggedScanner s(0, f.cfg);
    s.Archive = false;
    ASSERT_TRUE(s.CreateDownlinkList());
    DownlinkRec d = a;
    ASSERT_TRUE(s.AddDownlink(d));
    std::string text = "First\r";
    SetMessage(s, text, "first");
    ASSERT_EQ(s.AddMsgToDownlinks(), 1);
    EXPECT_NE(s.CompressMailPackets(), 0);
    EXPECT_TRUE(s.Logged("! COMPRESSION ERROR ("));
    EXPECT_TRUE(s.Logged("!  PKT FILE     : "));
    s.CloseDownlinkList();
    firstPacket = s.Downlinks()[0].PktNames[0].str();
  }
  // Nothing went out: the packet waits, no bundle, nothing queued.
  EXPECT_EQ(f.Files("work", ".PKT"), std::vector<std::string>{firstPacket});
  EXPECT_TRUE(f.Files("out", "").empty());
  EXPECT_FALSE(fs::exists(f.dir / "SYSTEM/KZOBMAIL.DAT"));

  LoggedScanner s(0, f.cfg);
  ASSERT_TRUE(s.CreateDownlinkList());
  ASSERT_EQ(s.Downlinks().size(), 1u);
  EXPECT_EQ(s.Downlinks()[0].PktNames[0].str(), firstPacket);
  EXPECT_NE(s.Downlinks()[0].Flags & kDlExcluded, 0u);
  EXPECT_TRUE(s.Logged("- Kept packets for 1:99/300: 1"));
  // The node is a downlink again: its new mail joins the kept packet.
  DownlinkRec d = a;
  EXPECT_FALSE(s.AddDownlink(d));
  std::string text = "Second\r";
  SetMessage(s, text, "second");
  ASSERT_EQ(s.AddMsgToDownlinks(), 1);
  EXPECT_EQ(s.CompressMailPackets(), 0);
  s.CloseDownlinkList();

  EXPECT_TRUE(f.Files("work", ".PKT").empty());
  const std::string bundle = BundleBaseName(a.Addr, StrToAddr("1:99/1")) + "." + BundleDayCode(TodayNum()) + "0";
  EXPECT_EQ(f.Files("out", ""), std::vector<std::string>{bundle});
  // One live queue entry for it.
  const std::string q = kztest::ReadFile(f.dir / "SYSTEM/KZOBMAIL.DAT");
  ASSERT_EQ(q.size(), sizeof(TMailQueRec));
  TMailQueRec rec;
  std::memcpy(&rec, q.data(), sizeof rec);
  EXPECT_EQ(+rec.Status, 0);
  EXPECT_EQ(rec.BundleName.str(), bundle);
  // A third run finds nothing left over.
  LoggedScanner again(0, f.cfg);
  ASSERT_TRUE(again.CreateDownlinkList());
  EXPECT_TRUE(again.Downlinks().empty());
}

// The archiver runs of several downlinks side by side: each downlink's
// packets go into its bundle one after the other, two downlinks whose bundle
// names are the same (1:329/89 and 1:428/1164 give one CRC) never run at
// once, and a failed run keeps its packets listed, as when the runs go one at
// a time. The archiver copies the bundle, waits and writes it back, so two
// runs on one bundle at once would lose a packet.
TEST(EchoExport, ArchiverRunsSideBySideLoseNothing) {
  for (const int32_t atOnce : {1, 4}) {
    SCOPED_TRACE("runs at once: " + std::to_string(atOnce));
    Fixture f;
    const std::string script = f.dir / "slowzip.sh";
    kztest::WriteFile(script,
                      "tmp=\"$1.tmp$$\"\n"
                      "if [ -f \"$1\" ]; then cp \"$1\" \"$tmp\" || exit 1; fi\n"
                      "sleep 0.1\n"
                      "zip -j -q \"$tmp\" \"$2\" && mv \"$tmp\" \"$1\"\n");
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    f.WriteArchiver(script + " %f %s");
    f.cfg.MsgsPerPacket = 1;
    LoggedScanner s(0, f.cfg);
    s.PackRunsAtOnce = atOnce;
    ASSERT_TRUE(s.CreateDownlinkList());
    const std::vector<std::string> good = {"1:329/89", "1:428/1164", "1:99/300", "1:99/301", "1:99/302"};
    for (const std::string& a : good) {
      DownlinkRec d = Downlink(a, f.dir / "out/");
      ASSERT_TRUE(s.AddDownlink(d));
    }
    DownlinkRec lost = Downlink("1:99/303", f.dir / "missing/");
    ASSERT_TRUE(s.AddDownlink(lost));
    for (const char* subject : {"first", "second"}) {
      std::string text = std::string(subject) + "\r";
      SetMessage(s, text, subject);
      ASSERT_EQ(s.AddMsgToDownlinks(), 1);
    }
    std::vector<std::string> packets;
    for (const DownlinkRec& d : s.Downlinks()) {
      ASSERT_EQ(+d.PktCount, 2);
      if (AddrToStr(d.Addr) != "1:99/303")
        for (int i = 0; i < 2; ++i) packets.push_back(d.PktNames[i].str());
    }
    EXPECT_NE(s.CompressMailPackets(), 0);
    s.CloseDownlinkList();

    std::vector<std::string> members;
    for (const std::string& b : f.Files("out", "")) {
      for (const std::string& m : ZipMembers((f.dir / "out") + "/" + b)) members.push_back(m);
    }
    std::sort(members.begin(), members.end());
    std::sort(packets.begin(), packets.end());
    EXPECT_EQ(members, packets);
    // The failed downlink's packets wait, listed, for the next run.
    const DownlinkRec& w = s.Downlinks().back();
    EXPECT_EQ(+w.PktCount, 2);
    EXPECT_NE(w.Flags & kDlHasPackets, 0u);
    EXPECT_EQ(f.Files("work", ".PKT"), (std::vector<std::string>{w.PktNames[0].str(), w.PktNames[1].str()}));
    EXPECT_TRUE(s.Logged("!  NODE ADDRESS : 1:99/303"));
  }
}

TEST(EchoExport, ExportFilterAndEchoLists) {
  struct NetCase {
    const char* network;
    bool exported;
  };
  for (const NetCase c : {NetCase{"", true}, NetCase{"KZTOSS", false}, NetCase{"KZTOSS2", false},
                          NetCase{"KZHAVN", false}, NetCase{"FIDO", false}, NetCase{"FIDONET", true}})
    EXPECT_EQ(IsExportableNetwork(c.network), c.exported) << c.network;

  EXPECT_TRUE(EchoListMatches("FIDO:ALPHA BETA", "FIDO", "ALPHA"));
  EXPECT_FALSE(EchoListMatches("FIDO:ALPHA BETA", "OTHER", "ALPHA"));
  EXPECT_TRUE(EchoListMatches("FIDO:ALPHA BETA", "OTHER", "BETA"));
  EXPECT_TRUE(EchoListMatches("fido:", "FIDO", "GAMMA"));
  EXPECT_FALSE(EchoListMatches("fido:", "OTHER", "GAMMA"));
  EXPECT_TRUE(EchoListMatches("*", "ANY", "ECHO"));
  EXPECT_FALSE(EchoListMatches("ALPHAX", "FIDO", "ALPHA"));
}

TEST(EchoExport, AMessageThatOneDownlinkCannotTakeGoesToNone) {
  Fixture f;
  const DownlinkRec good = Downlink("1:99/300", f.dir / "out/");
  std::string goodPacket;
  {
    // A first run leaves a packet for 1:99/300 (its archiver fails).
    LoggedScanner s(0, f.cfg);
    s.Archive = false;
    ASSERT_TRUE(s.CreateDownlinkList());
    DownlinkRec d = good;
    ASSERT_TRUE(s.AddDownlink(d));
    std::string text = "Kept\r";
    SetMessage(s, text, "kept");
    ASSERT_EQ(s.AddMsgToDownlinks(), 1);
    s.CompressMailPackets();
    s.CloseDownlinkList();
    goodPacket = s.Downlinks()[0].PktNames[0].str();
  }
  // ... and the list names a second node with a packet that is broken once the
  // run has taken it over.
  DownlinkRec broken = Downlink("1:98/5", f.dir / "out/");
  broken.Flags = kDlHasPackets;
  broken.PktCount = 1;
  broken.PktNames[0] = "0BAD0BAD.PKT";
  kztest::WriteFile(f.dir / "work/0BAD0BAD.PKT", kztest::ReadFile(f.dir / ("work/" + goodPacket)));
  {
    std::string list = kztest::ReadFile(f.dir / "work/$edl0.tmp");
    list.append(reinterpret_cast<const char*>(&broken), sizeof broken);
    kztest::WriteFile(f.dir / "work/$edl0.tmp", list);
  }
  const std::string before = kztest::ReadFile(f.dir / ("work/" + goodPacket));

  LoggedScanner s(0, f.cfg);
  ASSERT_TRUE(s.CreateDownlinkList());
  ASSERT_EQ(s.Downlinks().size(), 2u);
  kztest::WriteFile(f.dir / "work/0BAD0BAD.PKT", "not a pkt");
  for (DownlinkRec d : {good, broken}) s.AddDownlink(d);
  std::string text = "Goes to all or none\r";
  SetMessage(s, text, "all or none");
  EXPECT_EQ(s.AddMsgToDownlinks(), -1);
  EXPECT_TRUE(s.Logged("! Critical aRes ("));
  // The first node's packet is as it was, and so are both records.
  EXPECT_EQ(kztest::ReadFile(f.dir / ("work/" + goodPacket)), before);
  EXPECT_EQ(+s.Downlinks()[0].MsgCount, 0);
  EXPECT_EQ(s.Downlinks()[0].PktNames[0].str(), goodPacket);
  EXPECT_EQ(kztest::ReadFile(f.dir / "work/0BAD0BAD.PKT"), "not a pkt");

  // The next run leaves a kept file that is no packet out.
  s.CloseDownlinkList();
  LoggedScanner next(0, f.cfg);
  ASSERT_TRUE(next.CreateDownlinkList());
  EXPECT_EQ(next.Downlinks().size(), 1u);
  EXPECT_TRUE(next.Logged("0BAD0BAD.PKT is no packet: left out of the run"));
}

// Texts as they come from outside: every copy is a whole packet message that
// keeps the text, with the origin and SEEN-BY lines after it.
TEST(EchoExport, MalformedTextsStillMakeWholeCopies) {
  struct Case {
    const char* name;
    std::string text;
    std::string kept;  // what the copy must still hold
  };
  const std::string longLine(64 * 1024, 'x');
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"no CR at all", "Just words", "Just words\r\n--- "},
      {"a 64 KB line", longLine, longLine + "\r\n--- "},
      {"a 64 KB SEEN-BY", "Body\rSEEN-BY: " + longLine + "\r", "Body\r"},
      {"SEEN-BY without entries", "Body\rSEEN-BY:", "Body\r"},
      {"PATH only, no end", "Body\r\x01PATH: 99/7", "Body\r"},
      {"LF lines", "One\nTwo\n", "One\nTwo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    LoggedScanner s(0, f.cfg);
    ASSERT_TRUE(s.CreateDownlinkList());
    DownlinkRec a = Downlink("1:99/300", f.dir / "out/");
    ASSERT_TRUE(s.AddDownlink(a));
    std::string text = c.text;
    SetMessage(s, text, "odd");
    ASSERT_EQ(s.AddMsgToDownlinks(), 1);
    s.CloseDownlinkList();
    TPktFile pkt(f.dir / ("work/" + s.Downlinks()[0].PktNames[0].str()), 0, 0);
    int32_t status = -1;
    ASSERT_TRUE(pkt.ReadMsg(status));
    ASSERT_EQ(status, 0);
    const std::string got(pkt.TextBuf, static_cast<size_t>(pkt.TextLen));
    EXPECT_NE(got.find(c.kept), std::string::npos) << got.substr(0, 200);
    EXPECT_NE(got.find(" * Origin: Test origin (1:99/1)\r"), std::string::npos) << got.substr(0, 200);
    EXPECT_NE(got.find("SEEN-BY: 99/1 300\r"), std::string::npos) << got.substr(0, 200);
    EXPECT_FALSE(pkt.ReadMsg(status));
  }
}

// One message is one MSGID: every downlink's copy carries the same serial, and
// the next message (same names, subject and date) gets a serial of its own.
TEST(EchoExport, EveryCopyOfAMessageCarriesOneMsgId) {
  Fixture f;
  LoggedScanner s(0, f.cfg);
  ASSERT_TRUE(s.CreateDownlinkList());
  for (const char* a : {"1:99/300", "1:98/5", "1:97/7"}) {
    DownlinkRec d = Downlink(a, f.dir / "out/");
    ASSERT_TRUE(s.AddDownlink(d));
  }
  auto msgIdsIn = [](const std::string& pkt) {
    std::vector<std::string> ids;
    for (size_t at = pkt.find("\x01MSGID: "); at != std::string::npos; at = pkt.find("\x01MSGID: ", at + 1))
      ids.push_back(pkt.substr(at, pkt.find('\r', at) - at));
    return ids;
  };
  std::string first = "First\r", second = "Second\r";
  SetMessage(s, first, "same");
  ASSERT_EQ(s.AddMsgToDownlinks(), 1);
  SetMessage(s, second, "same");
  ASSERT_EQ(s.AddMsgToDownlinks(), 1);
  std::vector<std::vector<std::string>> perDownlink;
  for (const DownlinkRec& d : s.Downlinks()) {
    perDownlink.push_back(msgIdsIn(PacketOf(f, d)));
    // Each copy's packed header names its own downlink, the text is whole.
    // (The scanner holds its packets open without sharing: read a copy.)
    const std::string copy = f.dir / "copy.pkt";
    fs::copy_file(f.dir / ("work/" + d.PktNames[0].str()), copy, fs::copy_options::overwrite_existing);
    TPktFile in(copy, 0, 0);
    int32_t st = 0;
    for (const char* text : {"First", "Second"}) {
      ASSERT_TRUE(in.ReadMsg(st)) << AddrToStr(d.Addr) << " error " << in.ErrorCode;
      EXPECT_EQ(st, 0);
      EXPECT_EQ(+in.MsgHdr.DestNet, +d.Addr.net);
      EXPECT_EQ(+in.MsgHdr.DestNode, +d.Addr.node);
      EXPECT_EQ(+in.MsgHdr.OrigNode, 1);
      EXPECT_NE(std::string(in.TextBuf, size_t(in.TextLen)).find(std::string(text) + "\r"), std::string::npos)
          << in.TextBuf;
    }
    EXPECT_FALSE(in.ReadMsg(st));
  }
  ASSERT_EQ(perDownlink.size(), 3u);
  for (const auto& ids : perDownlink) {
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids, perDownlink[0]);
    EXPECT_TRUE(ids[0].starts_with("\x01MSGID: 1:99/1 ")) << ids[0];
  }
  EXPECT_NE(perDownlink[0][0], perDownlink[0][1]);
}

// A node whose mail flags are 0 keeps its bundles after they went. Scan, the
// session delivers the bundle, post more, scan again: the new mail goes into
// a new bundle, the delivered one is neither changed nor queued again, and
// every message is in what is queued exactly once.
TEST(EchoExport, ABundleThatWentIsNotFilledAndQueuedAgain) {
  Fixture f;
  const DownlinkRec a = Downlink("1:99/300", f.dir / "out/");
  const std::string queue = f.dir / "SYSTEM/KZOBMAIL.DAT";
  auto outFile = [&](const std::string& name) { return f.dir / ("out/" + name); };
  auto scan = [&](const std::string& subject) {
    LoggedScanner s(0, f.cfg);
    ASSERT_TRUE(s.CreateDownlinkList());
    DownlinkRec d = a;  // Flags 0: neither Kill File nor Truncate
    s.AddDownlink(d);
    std::string text = subject + "\r";
    SetMessage(s, text, subject);
    ASSERT_EQ(s.AddMsgToDownlinks(), 1);
    ASSERT_EQ(s.CompressMailPackets(), 0);
    s.CloseDownlinkList();
  };
  // The live entries of the queue, and the session's marking of them as delivered.
  auto entries = [&](bool markSent) {
    std::vector<std::string> live;
    std::string q = kztest::ReadFile(queue);
    for (size_t at = 0; at + sizeof(TMailQueRec) <= q.size(); at += sizeof(TMailQueRec)) {
      TMailQueRec rec;
      std::memcpy(&rec, q.data() + at, sizeof rec);
      if (rec.Status != kQueLive) continue;
      live.push_back(rec.BundleName.str());
      if (markSent) {
        rec.Flags |= kMailSent;
        rec.SentDate = NowDosStamp();
        rec.Status = kQueDeleted;
        std::memcpy(q.data() + at, &rec, sizeof rec);
      }
    }
    if (markSent) kztest::WriteFile(queue, q);
    return live;
  };
  auto messagesIn = [&](const std::string& bundle) {
    std::string all;
    FILE* p = popen(("unzip -p '" + outFile(bundle) + "'").c_str(), "r");
    char buf[4096];
    for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) all.append(buf, n);
    if (p != nullptr) pclose(p);
    return all;
  };
  const std::string stem = BundleBaseName(a.Addr, StrToAddr("1:99/1")) + "." + BundleDayCode(TodayNum());

  scan("first");
  ASSERT_EQ(entries(true), std::vector<std::string>{stem + "0"});  // delivered
  const std::string sentBytes = kztest::ReadFile(outFile(stem + "0"));
  scan("second");
  EXPECT_EQ(kztest::ReadFile(outFile(stem + "0")), sentBytes);
  ASSERT_EQ(entries(true), std::vector<std::string>{stem + "1"});
  scan("third");
  ASSERT_EQ(entries(false), std::vector<std::string>{stem + "2"});

  // What went and what waits holds each message once.
  const std::string went = messagesIn(stem + "0") + messagesIn(stem + "1") + messagesIn(stem + "2");
  for (const char* subject : {"first", "second", "third"})
    EXPECT_EQ(CountOf(went, std::string(subject) + '\0'), 1) << subject;
}
