// fatshow against attach queues written by the attach queue writer and stored
// messages written by MakeFidoMsg (and by Debian's crashmail).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "common/crclib.h"
#include "common/fiolib.h"
#include "common/ftnaddr.h"
#include "common/kzfuncs.h"
#include "common/querecs.h"
#include "engine/fidomsg.h"
#include "engine/makefido.h"
#include "ftn/bundlib.h"
#include "ftn/tests/crashmail_util.h"
#include "utils/tests/view_util.h"

namespace {

using viewtest::Stamp;

// Runs fatshow as a program and checks its exit code, its exact output and the records left in the
// queue. Add goes through the real queue writer, while Write replaces the whole file with raw
// records, for states that a test sets by hand.
class FatShow : public viewtest::ViewTest {
 protected:
  std::string QueuePath() const { return sys + kFatQueueFile; }
  std::vector<TFatQueRec> Read() const {
    const std::string b = kztest::ReadFile(QueuePath());
    std::vector<TFatQueRec> v(b.size() / sizeof(TFatQueRec));
    std::memcpy(v.data(), b.data(), v.size() * sizeof(TFatQueRec));
    return v;
  }
  void Write(const std::vector<TFatQueRec>& v) {
    kztest::WriteFile(QueuePath(), std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof v[0]));
  }
  static TFatQueRec Entry(TFtnAddr to, uint32_t flags, const std::string& files, int32_t status = kQueLive) {
    TFatQueRec r{};
    r.Status = status;
    r.Dest = to;
    r.Flags = flags;
    r.EntryDate = Stamp(2026, 2, 27, 9, 15);
    r.Files = files;
    r.AppTag = "TIC";
    return r;
  }
  // Queues an entry in group ID (0: none).
  void Add(const TFatQueRec& r, int32_t id) {
    TAttachGroup g;
    g.Number = id;
    // ASSERT leaves only this helper; the calling test runs on after a failure.
    ASSERT_TRUE(AddFatQueEntry(r, id ? &g : nullptr));
  }
  std::string File(const std::string& name) {
    // The content is just the name; the tests care only whether the file exists.
    kztest::WriteFile(out + name, name);
    return out + name;
  }
  // StartQueueViewer prints this before anything else, so a change of kViewVersion has to be
  // repeated here.
  const std::string kBanner = "FatShow/Win v3.0pr\n\n";
  const std::string kHead = "             Created      Sent   \nSt Tsk Flag Date/Time   Date/Time   Address \n" +
                            std::string(67, '-') + "\n";
};

TEST_F(FatShow, ListsEntriesWithTheirFiles) {
  // The group number comes back at the end of the row in hexadecimal: 0x2A shows as 0000002A. The
  // two names in Files get a line each.
  Add(Entry({2, 5020, 1, 0}, kMailCrash | kMailHold | kMailDirect | kMailKillFile, "/pub/a.zip /pub/a.tic"), 0x2A);
  // A deleted entry is listed too, with status -1. Its flag text starts with a blank because Crash
  // is not set, and kMailSent adds no word.
  TFatQueRec sent = Entry({1, 234, 5, 6}, kMailImmed | kMailKillMsg | kMailTrunc | kMailSent, "b.zip", kQueDeleted);
  sent.SentDate = Stamp(2026, 2, 28, 23, 1);
  sent.Line = 3;
  Add(sent, 0);
  TFatQueRec bad = Entry({2, 5020, 2, 0}, 0, "c.zip");
  // No valid stamp, so the column must show DFE and the raw digits instead of a made-up date.
  bad.EntryDate = 0xFFFF0000;
  Add(bad, 0);

  const std::string r1 = " 0   0 0425 0227260915  ----------  2:5020/1              Crash Hold Direct KillFile  0000002A \n"
                         "   - /pub/a.zip\n   - /pub/a.tic\n";
  const std::string r2 = "-1   3 4812 0227260915  0228262301  1:234/5.6              Immed KillMsg Trunc  00000000 \n"
                         "   - b.zip\n";
  const std::string r3 = " 0   0 0000 DFE FFFF0000  ----------  2:5020/2                00000000 \n   - c.zip\n";
  auto all = Run("fatshow", {});
  EXPECT_EQ(all.rc, 0);
  EXPECT_EQ(all.out, kBanner + kHead + r1 + r2 + r3);
  // The mask drops the second row and keeps the order of the others; a mask that matches nothing
  // still prints the heading.
  EXPECT_EQ(Run("fatshow", {"2:5020/*"}).out, kBanner + kHead + r1 + r3);
  EXPECT_EQ(Run("fatshow", {"3:*"}).out, kBanner + kHead);
}

TEST_F(FatShow, AddAppendsEntriesWithUniqueIds) {
  // Command and flag letters are taken in lower case, x sets no flag, and the words after the
  // letters are joined by a blank into one Files field.
  auto add = Run("fatshow", {"/add", "2:5020/1.2", "ckx", "/pub/one.zip", "/pub/two.zip"});
  EXPECT_EQ(add.rc, 0);
  EXPECT_EQ(add.out, kBanner);
  EXPECT_EQ(Run("fatshow", {"/ADD", "2:5020/3", "HIDT", "three.zip"}).rc, 0);
  auto v = Read();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].Status, kQueLive);
  EXPECT_EQ(v[0].Dest, (TFtnAddr{2, 5020, 1, 2}));
  EXPECT_EQ(v[0].Flags, kMailCrash | kMailKillFile);
  // An exact time can be expected only because the program runs under a set clock.
  EXPECT_EQ(v[0].EntryDate, Stamp(2026, 3, 1, 12, 0));
  EXPECT_EQ(v[0].SentDate, 0u);
  EXPECT_EQ(v[0].Files.str(), "/pub/one.zip /pub/two.zip");
  EXPECT_EQ(v[0].AppTag.str(), "QZ");
  EXPECT_EQ(v[0].Line, 0);
  EXPECT_EQ(v[1].Flags, kMailHold | kMailImmed | kMailDirect | kMailTrunc);
  // The ids are generated, so the test asks only that they are positive and differ.
  EXPECT_GT(v[0].Group, 0);
  EXPECT_GT(v[1].Group, 0);
  EXPECT_NE(v[0].Group, v[1].Group);

  // Each of these lacks at least the file name, the last thing /ADD needs, and must end with
  // kViewUsage and the flag letters explained.
  for (const std::vector<std::string>& few : {std::vector<std::string>{"/ADD"}, {"/ADD", "2:5020/1"},
                                              {"/ADD", "2:5020/1", "C"}}) {
    auto r = Run("fatshow", few);
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.out.find("To use /ADD, you must provide all parameters, the flags are: \n\n"
                         "  H-HOLD, I-IMMED, C-CRASH, D-DIRECT, K-KILLFILE, T-TRUNCATE\n"),
              std::string::npos)
        << r.out;
  }
  // No address where the address goes: refused, nothing queued.
  for (const char* bogus : {"bogus", "0:0/0", ""}) {
    auto r = Run("fatshow", {"/ADD", bogus, "H", "file.zip"});
    EXPECT_EQ(r.rc, 2) << bogus;
    // The reason is taken from FtnAddrProblem, so the test follows its wording.
    EXPECT_NE(r.out.find("! " + FtnAddrProblem(bogus) + "; nothing added"), std::string::npos) << r.out;
  }
  // Still the two entries from above: none of the refused commands has written anything.
  EXPECT_EQ(Read().size(), 2u);
}

// /KILL removes matching entries and some of their files: a TIC file goes in any case, another
// file only with KillFile. So a.tic and k.zip are deleted, while a.zip stays on disk though its
// entry is gone.
TEST_F(FatShow, KillDropsTheSpecWithItsTicAndKillFiles) {
  const std::string a = File("a.zip"), at = File("a.tic"), k = File("k.zip"), o = File("o.zip");
  Add(Entry({2, 5020, 1, 0}, 0, a + " " + at), 0);
  Add(Entry({2, 5020, 1, 0}, kMailKillFile | kMailSent, k, kQueDeleted), 0);
  // Outside 2:*, so the first run leaves it alone. The second deletes its file although it was
  // never sent: for /KILL the KillFile flag is enough.
  Add(Entry({1, 1, 1, 0}, kMailKillFile, o), 0);
  auto kill = Run("fatshow", {"/KILL", "2:*"});
  EXPECT_EQ(kill.rc, 0);
  EXPECT_EQ(kill.out, kBanner + "2:5020/1 DELETED: " + at + "\n2:5020/1 DELETED: " + k + "\n");
  EXPECT_TRUE(Exists(a));
  EXPECT_TRUE(Exists(o));
  auto v = Read();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Files.str(), o);
  // Without an address list every entry goes.
  EXPECT_EQ(Run("fatshow", {"/kill"}).out, kBanner + "1:1/1 DELETED: " + o + "\n");
  EXPECT_EQ(Read().size(), 0u);
}

// A spec typed blank would stand for every entry: refused, nothing killed;
// each word typed is a mask of the list.
TEST_F(FatShow, ABlankSpecIsRefusedAndEveryWordCounts) {
  Add(Entry({2, 5020, 1, 0}, 0, "a.zip"), 0);
  Add(Entry({1, 1, 1, 0}, 0, "b.zip"), 0);
  Add(Entry({3, 3, 3, 0}, 0, "c.zip"), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/KILL", ""}, {"/KILL", " "}, {"/PACK", ""}, {"/KILL", "2:*", ""}, {""}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // The blank word is refused even behind a good mask, as in /KILL with 2:* and "", and for a
    // plain listing as well.
    const auto r = Run("fatshow", args);
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.out.find("! An empty address spec would stand for every entry;"), std::string::npos) << r.out;
    EXPECT_EQ(Read().size(), 3u);
  }
  // Both words count as masks, so zones 2 and 1 go and only the entry of zone 3 is left.
  EXPECT_EQ(Run("fatshow", {"/KILL", "2:*", "1:*"}).rc, 0);
  const auto v = Read();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Files.str(), "c.zip");
}

// The first two entries share shared.zip within group 77. While the second is live the file must
// stay, although the first is sent with KillFile; it goes once the second is sent too.
TEST_F(FatShow, PackKeepsASharedFileUntilTheLastEntryIsSent) {
  const std::string s = File("shared.zip"), t1 = File("one.tic"), t2 = File("two.tic"), n = File("nokill.zip");
  const uint32_t done = kMailSent | kMailKillFile;
  Add(Entry({2, 5020, 1, 0}, done, s + " " + t1, kQueDeleted), 77);
  Add(Entry({2, 5020, 2, 0}, kMailKillFile, s + " " + t2), 77);
  // Its TIC file two.tic is deleted at the first pack although the live second entry names it as
  // well; this entry belongs to no group. The file nokill.zip stays, as no entry that names it has
  // KillFile.
  Add(Entry({2, 5020, 3, 0}, kMailSent, t2 + " " + n, kQueDeleted), 0);  // TIC goes without KillFile
  Add(Entry({0, 0, 5, 0}, 0, n), 0);                                      // no zone and net: dropped
  Add(Entry({1, 1, 1, 0}, 0, n), 0);                                      // other address
  Add(Entry({2, 5020, 4, 0}, 0, n), 0);
  auto pack = Run("fatshow", {"/PACK", "2:*"});
  EXPECT_EQ(pack.rc, 0);
  EXPECT_EQ(pack.out, kBanner + "DELETED: " + t1 + "\nDELETED: " + t2 + "\n");
  EXPECT_TRUE(Exists(s));
  EXPECT_TRUE(Exists(n));
  auto v = Read();
  // Of six entries, the two deleted ones, the one without zone and net and the one outside 2:* are
  // dropped.
  ASSERT_EQ(v.size(), 2u);  // the live entries of zone 2 with an address and files
  EXPECT_EQ(v[0].Dest, (TFtnAddr{2, 5020, 2, 0}));
  EXPECT_EQ(v[1].Dest, (TFtnAddr{2, 5020, 4, 0}));

  // The last entry of the group sent with KillFile: the shared file goes.
  v[0].Status = kQueDeleted;
  // Deleted status and the sent bit are set together, as in the entries above that count as sent.
  // KillFile and group 77 are still in the record.
  v[0].Flags |= kMailSent;
  Write(v);
  // Only the shared file is reported, since two.tic went in the first pack.
  EXPECT_EQ(Run("fatshow", {"/PACK"}).out, kBanner + "DELETED: " + s + "\n");
  EXPECT_FALSE(Exists(s));
  EXPECT_EQ(Read().size(), 1u);
}

// Writes stored message NUMBER.msg in DIR.
void Msg(const std::string& dir, int number, const std::string& subject, bool intl, bool msgid, bool flags,
         const std::string& dest = "1:234/5.6") {
  // INTL and MSGID can be left out to make a message whose addresses cannot be read back. Flags
  // sets Direct and KillFile and has them written into the message; Crash and the attach bit are
  // set for every message.
  TMakeFidoParams p;
  p.FromName = "Sysop";
  p.ToName = "Uplink";
  p.Subject = subject;
  p.OrigAddrText = "2:5020/1.3";
  p.DestAddrText = dest;
  p.MsgFileName = dir + "/" + std::to_string(number) + ".msg";
  p.WriteIntl = intl;
  p.WriteMsgId = msgid;
  p.WriteFlags = flags;
  p.FileAttach = true;
  p.Crash = true;
  p.Direct = p.KillFile = flags;
  ASSERT_EQ(MakeFidoMsg(p), kFidoMsgWritten);
}

// Puts queueable messages beside one of each kind that must be skipped: orphan, missing file,
// already sent, too short, symbolic link. Messages 1 and 2 are queued.
TEST_F(FatShow, ArcMailQueuesStoredAttachMessages) {
  const std::string md = root + "/msgs";
  std::filesystem::create_directories(md);
  File("0000FFFE.MO1");
  File("0000FFFE.TIC");
  File("ALONE.TIC");
  Msg(md, 1, "OUTBOUND/0000FFFE.MO1 OUTBOUND/0000FFFE.TIC", true, true, true);
  // Without INTL and MSGID both addresses come out empty, so the entry is queued for 0:0/0.0.
  Msg(md, 2, "OUTBOUND/ALONE.TIC", false, false, false);
  Msg(md, 3, "OUTBOUND/0000FFFE.MO1", true, true, false);  // made an orphan below
  Msg(md, 10, "OUTBOUND/NOTHERE.ZIP", true, true, false);
  Msg(md, 11, "OUTBOUND/0000FFFE.MO1", true, true, false);  // sent already, below
  kztest::WriteFile(md + "/12.msg", std::string(100, 'x'));  // shorter than a header
  std::filesystem::create_symlink(md + "/11.msg", md + "/13.msg");
  for (auto [n, bit] : {std::pair{3, kMsgOrphan}, std::pair{11, kMsgSent}}) {
    TFidoMsgHeader h;
    int64_t size = 0;
    ASSERT_TRUE(ReadMsgHeader(md + "/" + std::to_string(n) + ".msg", h, size));
    // Only the attribute bit changes; the rest of the header is written back as read.
    h.Attribute |= bit;
    ASSERT_TRUE(WriteMsgHeader(md + "/" + std::to_string(n) + ".msg", h));
  }
  TFidoMsg m1;
  ASSERT_EQ(ReadFidoMsg(md + "/1.msg", m1), 0u);
  // The date is set when the message is made, so it is read back here. The output for message 2
  // expects the same one.
  const std::string date = FidoMsgField(m1.Header.DateTime, 20);

  auto run = Run("fatshow", {"/ARCMAIL", md, "/KILL"});
  EXPECT_EQ(run.rc, 0);
  // The messages come in numeric order, 3 before 10, where sorting by name would put 10 before 2.
  // The total of 7 includes the skipped ones.
  EXPECT_EQ(run.out, kBanner + "Checking " + md + "/*.msg\n" +
                         "Processing 1.msg\n"
                         "From     : Sysop (2:5020/1.3)\n"
                         "To       : Uplink (1:234/5.6)\n"
                         "Subject  : OUTBOUND/0000FFFE.MO1 OUTBOUND/0000FFFE.TIC\n"
                         "Msg Date : " + date + "\n"
                         "FTN date : " + date + "\n"
                         "Msg Attr : cra fat loc dir kfs\n"
                         "FTN Attr : (0112) cra fat loc\n"
                         "KZ  Attr : cra dir kfs fat loc\n"
                         "FD Attr  : DIR KFS \n"
                         "Processing 2.msg\n"
                         "From     : Sysop ()\n"
                         "To       : Uplink ()\n"
                         "Subject  : OUTBOUND/ALONE.TIC\n"
                         "Msg Date : " + date + "\n"
                         "FTN date : " + date + "\n"
                         "Msg Attr : cra fat loc\n"
                         "FTN Attr : (0112) cra fat loc\n"
                         "KZ  Attr : cra fat loc\n"
                         "FD Attr  :  \n"
                         "Msg 3.msg is Orphan. Skipped\n"
                         "Msg 10.msg, missing file: OUTBOUND/NOTHERE.ZIP\n"
                         "Msg 11.msg was sent. Skipped\n"
                         "Msg 12.msg is shorter than a message header. Skipped\n"
                         "Msg 13.msg is not a regular file. Skipped\n"
                         "Total Msgs: 7 Total Processed: 2 \n");
  auto v = Read();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].Dest, (TFtnAddr{1, 234, 5, 6}));
  EXPECT_EQ(v[0].Flags, kMailCrash | kMailDirect | kMailKillFile);
  EXPECT_EQ(v[0].AppTag.str(), "TIC");
  EXPECT_EQ(v[0].Files.str(), "OUTBOUND/0000FFFE.MO1 OUTBOUND/0000FFFE.TIC");
  // The group is the CRC-32 of the first file name with the top bit cleared, which keeps it from
  // turning negative as an int32_t.
  EXPECT_EQ(v[0].Group, static_cast<int32_t>(CrcOfStr(32, "OUTBOUND/0000FFFE.MO1") & 0x7FFFFFFF));
  EXPECT_EQ(v[0].EntryDate, Stamp(2026, 3, 1, 12, 0));
  EXPECT_EQ(v[1].Dest, (TFtnAddr{0, 0, 0, 0}));
  EXPECT_EQ(v[1].Flags, kMailCrash);
  EXPECT_GT(v[1].Group, 0);  // a TIC file alone gives no id: a fresh one
  EXPECT_NE(v[1].Group, v[0].Group);
  // Queued messages are gone with /KILL; the others stay untouched.
  EXPECT_FALSE(Exists(md + "/1.msg"));
  EXPECT_FALSE(Exists(md + "/2.msg"));
  // /KILL removes just the messages that were queued; a skipped one must survive it.
  for (int n : {3, 10, 11, 12, 13}) EXPECT_TRUE(Exists(md + "/" + std::to_string(n) + ".msg")) << n;

  // Without /KILL a queued message stays with its sent bit set in place.
  Msg(md, 20, "OUTBOUND/0000FFFE.MO1", true, false, false, "2:5020/9");
  auto again = Run("fatshow", {"/arcmail", md});
  EXPECT_NE(again.out.find("Processing 20.msg\nFrom     : Sysop (2:5020/1.3)\nTo       : Uplink (2:5020/9)\n"),
            std::string::npos)
      << again.out;
  // Five messages left from the first run and the new one make 6, and only message 20 can be
  // queued.
  EXPECT_NE(again.out.find("Total Msgs: 6 Total Processed: 1 \n"), std::string::npos) << again.out;
  TFidoMsg m20;
  ASSERT_EQ(ReadFidoMsg(md + "/20.msg", m20), 0u);
  // Tested for equality, so the sent bit must be added without disturbing the other bits.
  EXPECT_EQ(m20.Header.Attribute, kMsgLocal | kMsgCrash | kMsgFileAttach | kMsgSent);
  EXPECT_EQ(Read().size(), 3u);
  // The sent bit is what keeps a further run from queueing the message twice.
  EXPECT_NE(Run("fatshow", {"/ARCMAIL", md}).out.find("Msg 20.msg was sent. Skipped"), std::string::npos);
}

// Lets crashmail toss a real packet into a netmail directory and checks that /ARCMAIL leaves the
// imported message alone, even as a file attach and with /KILL given.
TEST_F(FatShow, ArcMailSkipsNetmailCrashmailTossed) {
  ASSERT_TRUE(crashtest::RunPeer({"crashmail", "VERSION"}, root, root + "/v.log") >= 0)
      << "crashmail is missing: run scripts/deps.sh";
  for (const char* sub : {"in", "outbound", "tmp", "msg", "msg/netmail", "msg/bad", "msg/myecho", "pkt"})
    std::filesystem::create_directories(root + "/" + sub);
  std::string prefs = kztest::ReadFile(std::string(KZ_REPO_DIR) + "/testdata/crashmail/crashmail.prefs");
  ASSERT_FALSE(prefs.empty());
  // Puts the test directory in place of each 5-character @DIR@ mark, so that the settings point
  // into this root.
  for (size_t at = 0; (at = prefs.find("@DIR@", at)) != std::string::npos;) prefs.replace(at, 5, root);
  kztest::WriteFile(root + "/crashmail.prefs", prefs);
  // The attached file exists, so the message cannot be skipped for a missing file and the test
  // would pass for the wrong reason.
  File("0000FFFE.MO1");
  kztest::WriteFile(root + "/text.txt", "Your mail.\n");
  ASSERT_EQ(crashtest::RunPeer({"crashwrite", "DIR", root + "/pkt", "FROMNAME", "Remote", "FROMADDR", "2:5020/9",
                                "TONAME", "Test Sysop", "TOADDR", "2:5020/1", "SUBJECT", "OUTBOUND/0000FFFE.MO1",
                                "TEXT", root + "/text.txt"},
                               root, root + "/run.log"),
            0)
      << kztest::ReadFile(root + "/run.log");
  // Each packet is copied to another directory and the copy is tossed, which leaves the directory
  // being walked unchanged.
  for (const auto& e : std::filesystem::directory_iterator(root + "/pkt")) {
    const std::string copy = root + "/in/" + e.path().filename().string();
    std::filesystem::copy_file(e.path(), copy);
    ASSERT_EQ(crashtest::RunPeer({"crashmail", "SETTINGS", root + "/crashmail.prefs", "TOSSFILE", copy}, root,
                                 root + "/run.log"),
              0)
        << kztest::ReadFile(root + "/run.log");
  }
  auto msgs = crashtest::MsgFiles(root + "/msg/netmail");
  ASSERT_EQ(msgs.size(), 1u) << kztest::ReadFile(root + "/crashmail.log");
  // Make it an attach, as if it had been one: an imported message is still skipped.
  TFidoMsgHeader h;
  int64_t size = 0;
  ASSERT_TRUE(ReadMsgHeader(msgs[0], h, size));
  h.Attribute |= kMsgFileAttach;
  ASSERT_TRUE(WriteMsgHeader(msgs[0], h));
  // The file name was chosen by the tosser, so it is taken from the path found.
  const std::string name = std::filesystem::path(msgs[0]).filename();
  auto run = Run("fatshow", {"/ARCMAIL", root + "/msg/netmail", "/KILL"});
  EXPECT_NE(run.out.find("Msg " + name + " was imported. Skipped\nTotal Msgs: 1 Total Processed: 0 \n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(Exists(msgs[0]));
  // Nothing was queued, so the queue file must not even have been created.
  EXPECT_FALSE(Exists(QueuePath()));
}

TEST_F(FatShow, MissingConfigurationAndHelp) {
  EXPECT_EQ(Run("fatshow", {"/PACK"}).out, kBanner);  // no queue yet: nothing to do
  // Help wins although a mask comes first on the line.
  auto help = Run("fatshow", {"2:*", "/?"});
  EXPECT_EQ(help.rc, 0);
  EXPECT_NE(help.out.find("Usage: FatShow [Command or NodeSpec]\n\nCommands:\n\n/KILL [nodespec]"), std::string::npos);
  std::filesystem::remove(sys + "KZCFG.STD");
  auto nocfg = Run("fatshow", {"/ADD", "2:5020/1", "C", "x.zip"});
  EXPECT_EQ(nocfg.rc, 1);
  EXPECT_EQ(nocfg.out, kBanner + "Missing KZCFG.STD configuration File. Run KZSETUP\n");
  // The configuration is checked before the command runs, so a refused /ADD leaves no new queue
  // behind.
  EXPECT_FALSE(Exists(QueuePath()));
}

}  // namespace

namespace {

TEST_F(FatShow, DamagedOrUnopenableQueue) {
  Add(Entry({2, 5020, 1, 0}, 0, "a.zip"), 0);
  Add(Entry({2, 5020, 2, 0}, 0, "b.zip", kQueDeleted), 0);
  const std::string whole = kztest::ReadFile(QueuePath());
  // A torn last entry: the listing shows the whole ones and says so; a pack
  // refuses to rewrite what it cannot read whole.
  kztest::WriteFile(QueuePath(), whole + "torn");
  auto list = Run("fatshow", {});
  // Exit code 4 is kViewFailed. The 4 bytes of "torn" are shorter than a record, so after the two
  // whole entries ReadQueueRecords reports end of file, code 38.
  EXPECT_EQ(list.rc, 4);
  EXPECT_NE(list.out.find("   - b.zip\ni/o error : 38\n"), std::string::npos) << list.out;
  auto pack = Run("fatshow", {"/PACK"});
  EXPECT_EQ(pack.rc, 4);
  EXPECT_EQ(pack.out, kBanner + "Pack KZOBFAT.DAT Que Error (-35): Cannot Read Record\n");
  EXPECT_EQ(kztest::ReadFile(QueuePath()), whole + "torn");
  // A queue that is there but cannot be opened.
  std::filesystem::remove(QueuePath());
  // A directory under the queue's name exists but cannot be opened as a file, which must give
  // kViewNoFile and not pass for a missing queue with nothing to do.
  std::filesystem::create_directory(QueuePath());
  auto kill = Run("fatshow", {"/KILL"});
  EXPECT_EQ(kill.rc, 3);
  EXPECT_EQ(kill.out, kBanner + "Pack KZOBFAT.DAT Que Error (-30): Cannot Open Que File\n");
  EXPECT_EQ(Run("fatshow", {}).rc, 3);
}

}  // namespace
