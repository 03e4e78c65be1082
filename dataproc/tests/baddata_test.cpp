// The bad-mail manager's lists, the log rewrite beside running tossers, kill and
// reprocess on a fixture installation.
#include "dataproc/baddata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "ftn/pktlib.h"
#include "common/strlib.h"
#include "hostserver/tests/hosttest.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// Builds a throwaway installation of seven directories under a temporary root and runs the
// bad-mail functions on real files in it. Packets, logs and TIC files are written first,
// FillBadMail or FillBadTics turns them into rows, and the rows then go to the kill, reprocess or
// detail functions. FillBadMail also fills a set of marks that RewriteBadLogs needs later, so rows
// and marks must come from the same read. The fixture object is new for each test, so no test sees
// another's files. One test gets its packets from the external crashwrite program instead of
// building them by hand.
class BadData : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"bad", "badtic", "unsec", "pretoss", "pass", "echoin", "ticin"})
      fs::create_directory(root / d);
    // The values are matched to the members of TBadDirs by position, so their order must follow
    // that struct. Each ends in a slash because paths are made by plain concatenation, as in
    // dirs.BadMail + "z.ORP".
    dirs = {root / "bad/", root / "badtic/", root / "unsec/", root / "pretoss/", root / "pass/", root / "echoin/",
            root / "ticin/"};
  }
  static std::string Packet(uint16_t onet, uint16_t onode, const char* password) {
    // Zeroed first, so a password shorter than eight characters is padded with zero bytes:
    // "Secret" fills six and leaves two.
    TPktHeader h{};
    h.OrigZone = h.DestZone = 2;
    h.OrigNet = onet;
    h.OrigNode = onode;
    h.DestNet = 200;
    h.DestNode = 2;
    h.PktType = 2;
    // At most eight bytes are copied, and no terminator is added for a password that fills the
    // field.
    std::memcpy(h.Password, password, std::min<size_t>(8, std::strlen(password)));
    // The header is written as it lies in memory. The two zero bytes after it are the end mark of
    // a packet, so this is a complete packet with no messages. They are built with a count because
    // a literal of zeros would convert to an empty string.
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + std::string(2, '\0');
  }
  void Put(const std::string& dirName, const std::string& name, const std::string& data) {
    kztest::WriteFile(root / (dirName + "/" + name), data);
  }
  // Joins file name, description and sender of each row with bars, so that one comparison checks
  // content and order together.
  std::vector<std::string> Descriptions(const std::vector<BadMailItem>& rows) {
    std::vector<std::string> d;
    for (const auto& r : rows) d.push_back(r.FileName + "|" + r.Description + "|" + r.OrigAddr);
    return d;
  }

  kztest::TempDir root{"kzbad"};
  TBadDirs dirs;
};

}  // namespace

TEST_F(BadData, MailRowsInTableOrderThenTheLogs) {
  Put("bad", "a.BAD", "junk");
  Put("bad", "b.BDM", Packet(200, 1, ""));
  Put("bad", "c.BOM", Packet(200, 7, ""));
  Put("bad", "d.PKT", Packet(200, 1, ""));  // no mask of its own
  Put("bad", "e.BEM", Packet(200, 1, ""));
  Put("bad", "f.ORP", Packet(200, 9, ""));
  Put("unsec", "g.BPP", Packet(200, 3, "Secret"));
  Put("unsec", "h.BAF", Packet(200, 4, ""));
  Put("pretoss", "i.PKT", Packet(200, 5, ""));
  // The first word of this log is a hexadecimal code: 1f comes back as HostCode 0x1f and is shown
  // padded to eight digits, 0000001F.
  Put("bad", "$QOERROR.LOG", "1f " + root / "bad/e.BEM" + "\r\n");
  // The second line carries a drive letter and backslashes. The row must still be named h.BAF and
  // be found in the fixture's own directory, where its sender 2:200/4 is read.
  Put("unsec", "$UNSECUR.LOG", "--- " + root / "unsec/g.BPP" + "\r\nREAD C:\\KZ\\UNSEC\\h.BAF\r\n");
  Put("bad", "$ORPHAN.LOG", "NO.SUCH " + root / "bad/f.ORP" + "\r\n");
  Put("pretoss", "$PRETOSS.LOG", "HOLD " + root / "pretoss/i.PKT" + "\r\n");
  TBadLogMarks marks;
  auto rows = FillBadMail(dirs, marks);
  // The order is not alphabetical: c.BOM comes before b.BDM, since rows follow the table of masks
  // and then the logs. Later lines rely on these positions, with 3 for the host error and 6 for
  // the orphan.
  EXPECT_EQ(Descriptions(rows), (std::vector<std::string>{
                                    "a.BAD|UNREADABLE MAIL|n/a",
                                    "c.BOM|OLD MAIL|2:200/7",
                                    "b.BDM|DUPE: MSGID ADDRESS|2:200/1",
                                    "e.BEM|QO! Echomail 0000001F|2:200/1",
                                    "g.BPP|UNSECURE: PKT PASSWORD|2:200/3",
                                    "h.BAF|UNSECURE: ACCESS READ|2:200/4",
                                    "f.ORP|ORPHAN: NO.SUCH|2:200/9",
                                    "i.PKT|PRETOSS: HOLD|2:200/5",
                                }));
  EXPECT_EQ(rows[3].HostCode, 0x1f);
  // Text 3 is the destination address, which Packet sets to 2:200/2 for each file.
  EXPECT_EQ(BadMailRowTexts(rows[1])[3], "2:200/2");
  EXPECT_NE(rows[1].ProcessDate, 0u);
  EXPECT_EQ(BadMailRowTexts(rows[1])[1].size(), 14u);  // mm/dd/yy hh:mm

  // Unchanged: the logs come back byte for byte.
  std::vector<std::string> before;
  for (int log = 0; log < kBadLogCount; ++log)
    before.push_back(fs::exists(BadLogDir(dirs, log) + BadLogName(log))
                         ? kztest::ReadFile(BadLogDir(dirs, log) + BadLogName(log))
                         : "<none>");
  std::string error;
  // Nothing was killed, so the lines must keep their original spelling, including the lower-case
  // 1f and the backslashed path, although the rows show both in another form.
  ASSERT_TRUE(RewriteBadLogs(dirs, rows, marks, error)) << error;
  for (int log = 0; log < kBadLogCount; ++log) {
    const std::string path = BadLogDir(dirs, log) + BadLogName(log);
    EXPECT_EQ(fs::exists(path) ? kztest::ReadFile(path) : "<none>", before[log]) << BadLogName(log);
  }

  // A tosser appends while the page is open; its line survives the rewrite.
  kztest::WriteFile(dirs.BadMail + "$ORPHAN.LOG",
                    kztest::ReadFile(dirs.BadMail + "$ORPHAN.LOG") + "LATE " + dirs.BadMail + "z.ORP\r\n");
  // Position 6 is f.ORP. Only the row is dropped and the packet stays on disk, so the next rewrite
  // is decided by the rows alone.
  rows.erase(rows.begin() + 6);  // the orphan row killed
  // The marks were filled before LATE was appended. The NO.SUCH line was read then and has no row
  // now, so it goes; LATE lies beyond what was read, so it stays although no row stands for it.
  ASSERT_TRUE(RewriteBadLogs(dirs, rows, marks, error)) << error;
  EXPECT_EQ(kztest::ReadFile(dirs.BadMail + "$ORPHAN.LOG"), "LATE " + dirs.BadMail + "z.ORP\r\n");

  // Every row killed: the logs are gone.
  TBadLogMarks now;
  // A new read with new marks is needed here. With the old ones LATE would again count as a late
  // line and keep its log alive.
  rows = FillBadMail(dirs, now);
  // A row holds a bare name only, so its directory is worked out from the description. The LATE
  // line names z.ORP, which was never written, yet its kill must succeed: a file that is already
  // gone is no error.
  for (const auto& r : rows) ASSERT_TRUE(KillBadFile(BadMailDirOf(dirs, r.Description), r.FileName, error)) << error;
  // With no rows left, the logs are deleted rather than left behind empty.
  ASSERT_TRUE(RewriteBadLogs(dirs, {}, now, error)) << error;
  for (int log = 0; log < kBadLogCount; ++log) EXPECT_FALSE(fs::exists(BadLogDir(dirs, log) + BadLogName(log)));
  EXPECT_FALSE(fs::exists(dirs.BadMail + "b.BDM"));
  EXPECT_FALSE(fs::exists(dirs.Unsecure + "g.BPP"));
  // d.PKT was never listed, so killing each row must not reach it.
  EXPECT_TRUE(fs::exists(dirs.BadMail + "d.PKT"));
}

TEST_F(BadData, NamesThatAreNotBareAreRefused) {
  // Both lines carry a path. Cut to the part after the last separator of either kind, they give
  // "passwd" and "..".
  Put("bad", "$ORPHAN.LOG", "TAG ../../etc/passwd\r\nTAG2 C:\\x\\..\r\n");
  kztest::WriteFile(root / "keep", "keep");
  // The link matches a listed mask but points out of the bad directory, to a file that must
  // outlive the kill.
  ASSERT_EQ(::symlink((root / "keep").c_str(), (dirs.BadMail + "link.BAD").c_str()), 0);
  // Same name as the reduced log row, but one level above the bad directory, so a delete that
  // strays outside would show.
  kztest::WriteFile(root / "passwd", "outside");
  TBadLogMarks marks;
  auto rows = FillBadMail(dirs, marks);
  // One row for link.BAD, found by its mask, then one for each line of the orphan log.
  ASSERT_EQ(rows.size(), 3u);
  // Reduced to the name part: only the row's own directory is ever touched.
  EXPECT_EQ(rows[1].FileName, "passwd");
  EXPECT_EQ(rows[2].FileName, "..");
  std::string error, message;
  // There is no passwd in the bad directory, so the kill succeeds with nothing to delete.
  EXPECT_TRUE(KillBadFile(dirs.BadMail, rows[1].FileName, error));
  EXPECT_EQ(kztest::ReadFile(root / "passwd"), "outside");
  EXPECT_FALSE(KillBadFile(dirs.BadMail, rows[2].FileName, error));
  // The echo hook accepts any tag, so the refusal can come only from the name. The password hook
  // is null because an orphan row does not need it.
  EXPECT_FALSE(ReprocessBadMail(dirs, rows[2], {[](const std::string&) { return true; }, nullptr}, message));
  EXPECT_EQ(message, "Not a file name: ..");
  // A symbolic link is refused as a whole: it is not followed, and the kill reports failure.
  EXPECT_FALSE(KillBadFile(dirs.BadMail, "link.BAD", error));
  EXPECT_EQ(kztest::ReadFile(root / "keep"), "keep");
}

TEST_F(BadData, ReprocessRules) {
  Put("pretoss", "p1.PKT", "x");
  Put("bad", "o.ORP", Packet(200, 9, ""));
  Put("unsec", "w.BPP", Packet(200, 3, "SeCrEt"));
  Put("unsec", "v.BPP", Packet(200, 3, "other"));
  Put("bad", "d.BDC", Packet(200, 1, ""));
  Put("bad", "x.BDM", Packet(200, 1, ""));
  // Takes the name x.BDM would get in the echo inbound, to provoke the failed move at the end.
  Put("echoin", "x.PKT", "already there");
  bool echoKnown = false;
  // The first hook tells whether an echo exists. It captures echoKnown by reference, so the test
  // can add the echo halfway through.
  TReprocessHooks hooks{[&](const std::string& tag) { return echoKnown && tag == "MY.ECHO"; },
                        [](const std::string& addr, std::string& pwd) {
                          // The password is filled in even for an unknown node, so only the return
                          // value tells whether the node was found.
                          pwd = "secret";
                          return addr == "2:200/3";
                        }};
  // Rows are made by hand here. The description selects the rule, and for an orphan it also
  // carries the echo tag after "ORPHAN: ".
  auto row = [&](const char* name, const char* desc, const char* orig = "n/a") {
    BadMailItem i;
    i.FileName = name;
    i.Description = desc;
    i.OrigAddr = orig;
    return i;
  };
  std::string msg;
  // Repeated to show that a held packet gets the same refusal each time and no attempt changes the
  // outcome.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(ReprocessBadMail(dirs, row("p1.PKT", "PRETOSS: HOLD"), hooks, msg));
    EXPECT_EQ(msg, "Use the \"Check For PreToss/Passthru\" option in the mail processor menu.");
  }
  EXPECT_FALSE(ReprocessBadMail(dirs, row("o.ORP", "ORPHAN: MY.ECHO"), hooks, msg));
  EXPECT_EQ(msg, "Echo MY.ECHO not in mail echo database. Add it first.");
  echoKnown = true;
  // The same row passes once the echo is known. The packet moves and its extension becomes PKT, so
  // o.ORP arrives as o.PKT.
  EXPECT_TRUE(ReprocessBadMail(dirs, row("o.ORP", "ORPHAN: MY.ECHO"), hooks, msg));
  EXPECT_EQ(msg, "PKT FILE MOVE TO ECHO INBOUND.\nRun Toss Echo Mail option in the mail processor menu");
  EXPECT_TRUE(fs::exists(dirs.EchoIn + "o.PKT"));
  EXPECT_FALSE(fs::exists(dirs.BadMail + "o.ORP"));

  // "SeCrEt" in the packet matches "secret" from the hook, so the comparison ignores case.
  EXPECT_TRUE(ReprocessBadMail(dirs, row("w.BPP", "UNSECURE: PKT PASSWORD", "2:200/3"), hooks, msg)) << msg;
  EXPECT_FALSE(ReprocessBadMail(dirs, row("v.BPP", "UNSECURE: PKT PASSWORD", "2:200/3"), hooks, msg));
  // Both passwords are masked with eight stars whatever their length; here they have five and six
  // characters.
  EXPECT_EQ(msg, "Password Mismatch: ******** <> ********");
  // The refused v.BPP is still in place and can be tried again. Its header says node 3 but the row
  // says 2:200/4, and the lookup goes by the row.
  EXPECT_FALSE(ReprocessBadMail(dirs, row("v.BPP", "UNSECURE: PKT PASSWORD", "2:200/4"), hooks, msg));
  EXPECT_EQ(msg, "Node not found in node book");
  EXPECT_TRUE(ReprocessBadMail(dirs, row("d.BDC", "DUPE: CRC/SERIAL"), hooks, msg));
  // x.PKT already exists in the inbound, so the move must fail without replacing it and leave
  // x.BDM where it was.
  EXPECT_FALSE(ReprocessBadMail(dirs, row("x.BDM", "DUPE: MSGID ADDRESS"), hooks, msg));
  EXPECT_EQ(msg, "ERROR (183) moving " + dirs.BadMail + "x.BDM to " + dirs.EchoIn + "x.PKT");
  EXPECT_EQ(kztest::ReadFile(dirs.EchoIn + "x.PKT"), "already there");
  EXPECT_TRUE(fs::exists(dirs.BadMail + "x.BDM"));
}

TEST_F(BadData, TicRowsAndTheirMove) {
  // The File line holds a full DOS path, of which the row keeps only thing.zip. The extension BPM
  // gives the comment.
  Put("badtic", "a.BPM", "Area FILES\r\nFrom 2:200/1\r\nFile C:\\in\\thing.zip\r\nPw x\r\n");
  // An extension that is listed but has no comment text. The hatch line stands in for the sender,
  // and without a File line the attachment reads n/a.
  Put("badtic", "b.BXX", "hatch\r\n");
  Put("badtic", "c.TIC", "not listed\r\n");
  auto rows = FillBadTics(dirs);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Comment, "Password mismatch");
  EXPECT_EQ(rows[0].OrigAddr, "2:200/1");
  EXPECT_EQ(rows[0].AttachedFile, "thing.zip");
  EXPECT_EQ(rows[1].Comment, "");
  EXPECT_EQ(rows[1].OrigAddr, "HATCH");
  EXPECT_EQ(rows[1].AttachedFile, "n/a");
  std::string msg;
  // The TIC file moves under its own base name with the extension TIC, so a.BPM becomes a.TIC.
  EXPECT_TRUE(ReprocessBadTic(dirs, rows[0], msg));
  EXPECT_EQ(msg, "TIC FILE MOVE TO TIC INBOUND DIRECTORY.\nRun the TIC Processor");
  EXPECT_TRUE(fs::exists(dirs.TicIn + "a.TIC"));
}

namespace {

// A packet written by Debian's crashwrite into DIR; its file name.
std::string CrashPacket(const std::string& dir, const std::string& scratch, const std::vector<std::string>& extra) {
  // crashwrite picks the packet name itself, so each call gets its own scratch directory, where
  // the one packet can be found by its extension.
  fs::create_directories(scratch);
  kztest::WriteFile(scratch + "/text.txt", "First line\nSecond line\n");
  std::vector<std::string> args = {"/usr/bin/crashwrite", "DIR", scratch, "FROMNAME", "Crash Writer", "FROMADDR",
                                   "2:200/1", "TEXT", scratch + "/text.txt", "ORIGIN", "Crash origin"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto r = hosttest::RunProgram(args, {}, 30000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  for (const auto& e : fs::directory_iterator(scratch))
    if (e.path().extension() == ".pkt" || e.path().extension() == ".PKT") {
      const std::string name = e.path().filename().string();
      // A rename works only within one file system, which holds as both directories lie under the
      // test root. The function returns at once, so the iterator is not advanced over the changed
      // directory.
      fs::rename(e.path(), dir + name);
      return name;
    }
  // Reached only if the loop found no packet. The failure is recorded, but the caller goes on with
  // an empty name.
  ADD_FAILURE() << "crashwrite wrote no packet";
  return "";
}

// Matches a whole line, unlike the searches in the joined text, which accept a part of one.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST_F(BadData, PacketDetailsListEveryMessageAndNeverThePassword) {
  // A missing program fails the test instead of skipping it, so the gap cannot go unnoticed.
  ASSERT_TRUE(fs::exists("/usr/bin/crashwrite")) << "crashwrite is missing: run scripts/deps.sh";
  const std::string echo =
      CrashPacket(dirs.BadMail, root / "s1",
                  {"TONAME", "All", "TOADDR", "2:200/2", "SUBJECT", "Echo subject", "AREA", "MY.ECHO", "PASSWORD",
                   "SeCrEt"});
  // Renamed so that the extension agrees with the duplicate description set below; the content is
  // untouched.
  const std::string bdm = ForceExtension(echo, "BDM");
  fs::rename(dirs.BadMail + echo, dirs.BadMail + bdm);
  BadMailItem item;
  item.FileName = bdm;
  item.Description = "DUPE: MSGID ADDRESS";
  std::string caption;
  std::vector<std::string> lines;
  ASSERT_TRUE(BadMailDetails(dirs, item, caption, lines));
  EXPECT_EQ(caption, "Detail Packet Information: DUPE: MSGID ADDRESS");
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_EQ(lines[0], "Packet name: " + dirs.BadMail + bdm);
  for (const char* l : {"Packet Password: ********", "Packet Originating Address: 2:200/1",
                        "Packet Destination Address: 2:200/2", "Number of Echo Forums: 1", "Total Echo Messages: 1",
                        "Total Netmail Messages: 0", "PKT MSG#: 1", "ECHO TAG: MY.ECHO", "SUBJECT: Echo subject",
                        "TOWHOM: All, (2:200/2)"})
    EXPECT_TRUE(Has(lines, l)) << l << " not in\n" << all;
  // Looks for the password as given and in capitals, so a listing that changes its case is caught
  // too.
  EXPECT_EQ(all.find("SeCrEt"), std::string::npos) << all;
  EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
  // The closing bracket is left out of the search, so an address with something after the node
  // number still matches.
  EXPECT_NE(all.find("FROMWHOM: Crash Writer, (2:200/1"), std::string::npos) << all;
  EXPECT_NE(all.find("@MSGID: 2:200/1"), std::string::npos) << all;
  // The newline in front pins the separator to a line of its own, directly above the first
  // message.
  EXPECT_NE(all.find("\n " + std::string(40, '-') + "\nPKT MSG#: 1\n"), std::string::npos) << all;
  EXPECT_NE(all.find("Packet Type: "), std::string::npos) << all;

  // A netmail packet without a password, then cut inside its message: one bad message.
  const std::string net = CrashPacket(dirs.BadMail, root / "s2",
                                      {"TONAME", "Some Sysop", "TOADDR", "2:200/3", "SUBJECT", "Net subject"});
  item.FileName = net;
  ASSERT_TRUE(BadMailDetails(dirs, item, caption, lines));
  // The text is only ever appended to, so without this the searches below would still hit lines of
  // the echo packet.
  all.clear();
  for (const auto& l : lines) all += l + "\n";
  // Without a password the field stays empty. Stars here would claim a password that the packet
  // does not have.
  EXPECT_TRUE(Has(lines, "Packet Password: ")) << all;
  EXPECT_TRUE(Has(lines, "Total Netmail Messages: 1")) << all;
  EXPECT_EQ(all.find("ECHO TAG"), std::string::npos) << all;
  // The echo total is left out when there is no echo mail, whereas the netmail total is shown even
  // at zero.
  EXPECT_EQ(all.find("Echo Messages"), std::string::npos) << all;
  const std::string bytes = kztest::ReadFile(dirs.BadMail + net);
  // Keeps the whole header and 20 bytes of the message, so the packet still opens but its message
  // breaks off. It is then counted as bad and no longer as netmail.
  kztest::WriteFile(dirs.BadMail + net, bytes.substr(0, sizeof(TPktHeader) + 20));
  ASSERT_TRUE(BadMailDetails(dirs, item, caption, lines));
  EXPECT_TRUE(Has(lines, "Total \"Bad\" Messages: 1"));
  EXPECT_TRUE(Has(lines, "Total Netmail Messages: 0"));
  EXPECT_EQ(lines.back(), " " + std::string(40, '-'));

  // A host-error row names the host's error; an unreadable packet shows its name only;
  // a name that is not bare shows nothing.
  kztest::WriteFile(dirs.BadMail + "x.BNM", "short");
  item.FileName = "x.BNM";
  item.Description = "QO! Netmail 00000002";
  ASSERT_TRUE(BadMailDetails(dirs, item, caption, lines));
  // Two lines after a much longer listing also show that the call replaces the old content of the
  // vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Brakken Error: ", 0), 0u);
  // Checks only that some text follows the prefix, so the wording of the host's error may change.
  EXPECT_GT(lines[0].size(), std::strlen("Brakken Error: "));
  EXPECT_EQ(lines[1], "Packet name: " + dirs.BadMail + "x.BNM");
  item.FileName = "../x.BNM";
  EXPECT_FALSE(BadMailDetails(dirs, item, caption, lines));
}
