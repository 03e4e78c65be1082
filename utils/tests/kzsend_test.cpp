// kzsend: the options and their refusals, the header it writes on a fixed clock,
// two writers sharing one netmail directory, and crashmail exporting its message.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "engine/fidomsg.h"
#include "ftn/tests/crashmail_util.h"
#include "tests/support/notours.h"
#include "utils/tests/view_util.h"

namespace {

// Runs kzsend as a separate program and judges it by exit code, printed text, the .msg files and
// the $NET.0 semaphore it leaves. The fixture writes an address and a sysop name into the
// configuration and takes the netmail, semaphore and files folders from it; the tests build their
// paths on these. Messages come back through ReadFidoMsg, then header fields are compared one by
// one and kludge lines are cut out of the text. A message number depends on what the folder
// already holds, so the order of runs within a test matters.
class KzSend : public viewtest::ViewTest {
 protected:
  void SetUp() override {
    // Has to come first: the configuration read below must already be in sys.
    viewtest::ViewTest::SetUp();
    TKZConfig cfg;
    ASSERT_TRUE(ReadConfigRec(sys + "KZCFG.STD", cfg));
    StrToFullAddr("2:200/1", cfg.MainAddr);
    cfg.SysopName = "Our Sysop";
    ASSERT_TRUE(WriteConfigFile(sys + "KZCFG.STD", cfg));
    ASSERT_TRUE(LoadConfig(sys + "KZCFG.STD", cfg));
    net = cfg.NetmailPath.str();
    sema = cfg.SemaphorePath.str();
    files = cfg.FilesPath.str();
    // The folders are made here because kzsend does not make a missing netmail folder: it fails
    // with error -2, as a later test shows.
    std::filesystem::create_directories(files);
    std::filesystem::create_directories(net);
    std::filesystem::create_directories(sema);
  }
  // Reads from the configured netmail folder only. A failed read is recorded but does not stop the
  // test, so the checks that follow may then see an empty message.
  TFidoMsg Msg(int number) {
    TFidoMsg m;
    EXPECT_EQ(ReadFidoMsg(net + std::to_string(number) + ".msg", m), 0u) << number;
    return m;
  }
  // Counts files by their .msg ending, so a name that is no number, such as readme.msg, counts
  // too.
  size_t MsgCount() const { return crashtest::MsgFiles(net).size(); }

  std::string net, sema, files;  // all end in "/"
};

// The kludge line starting with PREFIX (without ^A and line end); "-" when none.
std::string Kludge(const TFidoMsg& m, const std::string& prefix) {
  // Finds the first match. With ^A at 10 and the line end at 15, the four characters from 11 to 14
  // are returned. If no line end follows, the length runs past the end and substr gives the rest
  // of the text.
  const size_t at = m.Text.find("\x01" + prefix);
  if (at == std::string::npos) return "-";
  return m.Text.substr(at + 1, m.Text.find("\r\n", at) - at - 1);
}

TEST_F(KzSend, WrittenMessagesFollowTheirOptions) {
  kztest::WriteFile(files + "a.zip", "zip");
  const struct {
    std::vector<std::string> args;
    uint16_t attr;       // besides Local
    const char* flags;   // the FLAGS line, "-" when none
    std::string subject;
    const char* to;
    bool semaphore;
  } cases[] = {
      {{"2:200/2", "/S", "Hello"}, kMsgPrivate, "FLAGS DIR IMM", "Hello", "Sysop", false},
      {{"2:200/2", "/F", "C", "/S", "Hello"}, kMsgCrash, "-", "Hello", "Sysop", false},
      {{"2:200/2", "/F", "K", "/S", "Hello"}, kMsgKillSent | kMsgHold, "FLAGS", "Hello", "Sysop", false},
      {{"2:200/2", "/F", "phdf", "/S", "x"}, kMsgPrivate | kMsgHold, "FLAGS DIR KFS", "x", "Sysop", false},
      {{"2:200/2", "/F", "PHDF", "/S", "x"}, kMsgPrivate | kMsgHold, "FLAGS DIR KFS", "x", "Sysop", false},
      {{"2:200/2", "/F", "CI", "/S", "x"}, kMsgCrash, "FLAGS IMM", "x", "Sysop", false},
      {{"2:200/2", "/F", "ca", "/S", files + "a.zip"}, kMsgCrash | kMsgFileAttach, "-", files + "a.zip", "Sysop",
       false},
      {{"2:200/2", "/F", "R", "/S", "FILES"}, kMsgFileRequest | kMsgHold, "FLAGS", "FILES", "Sysop", false},
      {{"2:200/2", "/S", "This", "is", "my", "file", "/N"}, kMsgPrivate, "FLAGS DIR IMM", "This is my file",
       "Sysop", true},
      {{"2:200/2", "/d", "John", "Smith", "/s", "Re:", "Hi"}, kMsgPrivate, "FLAGS DIR IMM", "Re: Hi", "John Smith",
       false},
      // Addresses written longer than the writer's texts: the nodes they name.
      {{"2:200/" + std::string(60, '0') + "2", "/Y", "2:00000200/" + std::string(60, '0') + "1", "/S", "Long"},
       kMsgPrivate, "FLAGS DIR IMM", "Long", "Sysop", false},
  };
  int number = 0;
  for (const auto& c : cases) {
    // The semaphore stays after a run with /N, so it is removed before each case; otherwise the
    // case after that one would seem to have set it.
    std::filesystem::remove(sema + "$NET.0");
    auto r = Run("kzsend", c.args);
    ++number;
    // Stops the test at the first failure: each case must leave exactly one message, or number
    // would no longer name the file of the current case.
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("FIDO MSG CREATED, " + net + std::to_string(number) + ".msg\n"), std::string::npos)
        << r.out;
    TFidoMsg m = Msg(number);
    // Compares the whole word, so an extra bit fails as well as a missing one. Without /F the
    // message is private with FLAGS DIR IMM; a given /F replaces that, so "C" leaves crash without
    // private. "K" and "R" alone also bring hold, while "CI" does not.
    EXPECT_EQ(m.Header.Attribute, kMsgLocal | c.attr) << c.args[2];
    EXPECT_EQ(Kludge(m, "FLAGS"), c.flags) << c.args[2];
    // A subject that fills its 72 bytes has no closing zero, so the length is bounded by the
    // field.
    EXPECT_EQ(std::string(m.Header.Subject, strnlen(m.Header.Subject, 72)), c.subject);
    EXPECT_STREQ(m.Header.ToName, c.to);
    EXPECT_STREQ(m.Header.FromName, "Our Sysop");
    // Holds for the zero-padded addresses too: sixty zeros and a 2 still come out as node 2, and
    // zone 2 net 00000200 as 2:200.
    EXPECT_EQ(Kludge(m, "INTL"), "INTL 2:200/2 2:200/1");
    EXPECT_EQ(Kludge(m, "PID"), "PID: KZ/Win v3.0pr");
    EXPECT_EQ(m.Text.find("--- "), std::string::npos);  // no tear line without /M
    EXPECT_EQ(Exists(sema + "$NET.0"), c.semaphore) << c.args[2];
  }
}

TEST_F(KzSend, RefusalsWriteNothing) {
  // Each text is searched for with a line end behind it, so an entry without a reason also says
  // that the line stops there. The long address is 49 characters: 23 for the numbers and their
  // separators, 1 for the @ and 25 for the domain, which is itself within its limit.
  const struct {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"135/292", "/S", "x"}, "Destination Address not defined properly."},
      {{"nowhere", "/S", "x"}, "Destination Address not defined properly."},
      {{"1:65536/1", "/S", "x"},
       "Destination Address not defined properly.\n'1:65536/1' is no FTN address: net 65536 is outside 1..65535"},
      {{"2:200/2", "/Y", "2:200/1.4.5", "/S", "x"},
       "Your Address (/Y) is not defined properly or check configuration.\n"
       "'2:200/1.4.5' is no FTN address: point '4.5' is not a number"},
      {{"2:200/2", "/Y", "200/1", "/S", "x"}, "Your Address (/Y) is not defined properly or check configuration."},
      // Too long to print back whole: refused with the reason.
      {{"65535:65535/65535.65535@ddddddddddddddddddddddddd", "/S", "x"},
       "Destination Address not defined properly.\n'65535:65535/65535.65535@ddddddddddddddddddddddddd' is no FTN "
       "address: it is 49 characters long as printed, more than 40 (shorten the domain)"},
      {{"2:200/2", "/Y", "2:200/1@" + std::string(26, 'd'), "/S", "x"},
       "Your Address (/Y) is not defined properly or check configuration.\n'2:200/1@" + std::string(26, 'd') +
           "' is no FTN address: domain '" + std::string(26, 'd') + "' is longer than 25 characters"},
      {{"2:200/2", "/F", "AR", "/S", "x"}, "Both Attach and Request is set. Can't have both"},
      {{"2:200/2", "/F", "A", "/N"}, "No file name (/S) Provided"},
      {{"2:200/2", "/F", "r"}, "No file name (/S) Provided"},
      {{"2:200/2", "/N"}, "No Subject (/S) Provided"},
      {{"2:200/2", "/S", "/N"}, "No Subject (/S) Provided"},
      {{"2:200/2", "/O", "/S", "x"}, "No Sender Name Provided. Use /O or check configuration"},
      // Attached files the mailer would never send: outside the inbound, files
      // and outbound directories, missing, relative, or cut by the subject.
      {{"2:200/2", "/F", "A", "/S", "/srv/files/nodelist.zip"}, "Attached file(s) refused: nothing written"},
      {{"2:200/2", "/F", "A", "/S", files + "none.zip"}, "Attached file(s) refused: nothing written"},
      {{"2:200/2", "/F", "A", "/S", "a.zip"}, "Attached file(s) refused: nothing written"},
      {{"2:200/2", "/F", "A", "/S", files + "a.zip", "/etc/passwd"}, "Attached file(s) refused: nothing written"},
      {{"2:200/2", "/F", "A", "/S", files + std::string(80, 'n') + ".zip"},
       "The file names (/S) are longer than the 72 characters of a subject: nothing written"},
  };
  // Must exist, so that the bare "a.zip" is refused for being relative, and the pair with
  // /etc/passwd for its second file. One bad name refuses the whole message.
  kztest::WriteFile(files + "a.zip", "zip");
  for (const auto& c : cases) {
    auto r = Run("kzsend", c.args);
    EXPECT_NE(r.rc, 0) << c.text;
    EXPECT_NE(r.out.find(c.text + "\n"), std::string::npos) << r.out;
    // Nothing is cleared between cases, so a message written by one of them would fail this check
    // for those after it as well.
    EXPECT_EQ(MsgCount(), 0u) << c.text;
    EXPECT_FALSE(Exists(sema + "$NET.0")) << c.text;
  }
  // A text file that cannot be opened: no message, no semaphore.
  auto r = Run("kzsend", {"2:200/2", "/M", root + "/none.txt", "/S", "x", "/N"});
  // The failure text names 1.msg, the number the message would have had; the count below shows
  // that no partly written file stays under it.
  EXPECT_EQ(r.rc, 4);
  EXPECT_NE(r.out.find("ERROR: -1 FIDO MSG CREATION FAILED, " + net + "1.msg\n"), std::string::npos) << r.out;
  EXPECT_EQ(MsgCount(), 0u);
  EXPECT_FALSE(Exists(sema + "$NET.0"));
  // A netmail directory that does not exist.
  r = Run("kzsend", {"2:200/2", "/P", root + "/nodir", "/S", "x", "/N"});
  EXPECT_EQ(r.rc, 4);
  EXPECT_NE(r.out.find("ERROR: -2 FIDO MSG CREATION FAILED, " + root + "/nodir/1.msg\n"), std::string::npos)
      << r.out;
  EXPECT_FALSE(Exists(sema + "$NET.0"));
}

TEST_F(KzSend, WithoutConfigurationGoesOnWithDefaults) {
  std::filesystem::remove(sys + "KZCFG.STD");
  std::filesystem::create_directories(root + "/net");
  auto refused = Run("kzsend", {"2:200/2", "/S", "x"});
  // Without a configuration there is no own address to fall back on, so /Y becomes necessary; the
  // next run gives it, and /O for the sender name.
  EXPECT_NE(refused.rc, 0);
  EXPECT_NE(refused.out.find("! No KZ Configuration File Found in " + sys + "\n! Non-KZ operations\n"),
            std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("Your Address (/Y) is not defined properly"), std::string::npos) << refused.out;
  auto r = Run("kzsend", {"2:200/2", "/Y", "2:200/1", "/O", "Me", "/S", "x", "/N"});
  EXPECT_EQ(r.rc, 0) << r.out;
  // The default netmail folder is printed as the relative "net/", and the file turns up under
  // root, the directory the program runs in. The semaphore goes straight into root.
  EXPECT_NE(r.out.find("FIDO MSG CREATED, net/1.msg\n"), std::string::npos) << r.out;
  EXPECT_TRUE(Exists(root + "/net/1.msg"));
  EXPECT_TRUE(Exists(root + "/$NET.0"));
  // /CFG names another system directory, taken as given.
  std::filesystem::create_directories(root + "/other");
  TKZConfig cfg;
  ASSERT_TRUE(FillConfigDefaults(cfg, root));
  StrToFullAddr("3:300/3", cfg.MainAddr);
  cfg.SysopName = "Other Sysop";
  ASSERT_TRUE(WriteConfigFile(root + "/other/KZCFG.STD", cfg));
  r = Run("kzsend", {"2:200/2", "/S", "x", "/CFG", root + "/other"});
  EXPECT_EQ(r.rc, 0) << r.out;
  // Read from the fixture's folder, so the defaults filled in for root must name that same folder.
  // The number is 1 because the message before went into root/net.
  TFidoMsg m = Msg(1);
  EXPECT_STREQ(m.Header.FromName, "Other Sysop");
  EXPECT_EQ(Kludge(m, "INTL"), "INTL 2:200/2 3:300/3");
}

// A message written into a folder not ours alone (a link, another user's, one
// every user may write into) is another user's to read or alter: kzsend says
// why and fails with nothing written there and no semaphore, for the
// configured folder and one given with /P alike; once mended the message goes.
TEST_F(KzSend, AFolderNotOursAloneGetsNoMessage) {
  int round = 0;
  for (const kztest::NotOurs& k : kztest::NotOursKinds()) {
    // Some kinds cannot be set up in every environment; those are passed over without a failure.
    if (!k.Possible()) continue;
    for (const bool given : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (given ? " given with /P" : " configured"));
      // The closing slash is dropped because dir itself may be turned into a link, and the
      // expected texts below add their own. The round number keeps the names apart: the first kind
      // uses given1 with else2, the next given3 with else4.
      const std::string dir = given ? root + "/given" + std::to_string(round) : DelBackSlash(net);
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      const std::string in = k.make(dir, root + "/else" + std::to_string(++round));
      std::vector<std::string> args = {"2:200/2", "/S", "Hello", "/N"};
      if (given) args.insert(args.end(), {"/P", dir});
      // Taken after the folder has been spoiled and before the run, so the comparison below sees
      // only what kzsend changed.
      const std::vector<std::string> before = kztest::TreeOf(in);
      auto r = Run("kzsend", args);
      EXPECT_EQ(r.rc, 4) << r.out;
      EXPECT_NE(r.out.find("! " + dir + " " + k.line), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("FIDO MSG CREATED"), std::string::npos) << r.out;
      EXPECT_EQ(kztest::TreeOf(in), before);
      EXPECT_FALSE(Exists(sema + "$NET.0"));

      // Mended: this user's own folder.
      std::error_code ec;
      // On a link, remove takes away the link and not the folder behind it. On a folder with
      // contents it fails, which is ignored, and remove_all does the work.
      std::filesystem::remove(dir, ec);
      std::filesystem::remove_all(dir, ec);
      std::filesystem::create_directories(dir);
      // Sets the mode outright, since the one create_directories leaves depends on the umask, and
      // a folder others may write into would be refused again.
      ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
      r = Run("kzsend", args);
      ASSERT_EQ(r.rc, 0) << r.out;
      EXPECT_NE(r.out.find("FIDO MSG CREATED, " + dir + "/1.msg\n"), std::string::npos) << r.out;
      TFidoMsg m;
      ASSERT_EQ(ReadFidoMsg(dir + "/1.msg", m), 0u);
      EXPECT_EQ(FidoMsgField(m.Header.Subject, 72), "Hello");
      EXPECT_TRUE(Exists(sema + "$NET.0"));
      // Otherwise the next round would find this semaphore and fail its check that none was set.
      std::filesystem::remove(sema + "$NET.0");
    }
  }
}

TEST_F(KzSend, BodyTearLineAndNumbering) {
  kztest::WriteFile(root + "/note.txt", "First line\n" + std::string(100, 'w') + "\nLast\n");
  // 190 zero bytes are the size of a message header. The new message must get 8, one above the
  // highest number in use: the free numbers 1 to 6 are not filled, and readme.msg has no number to
  // count.
  kztest::WriteFile(net + "7.msg", std::string(190, '\0'));
  kztest::WriteFile(net + "readme.msg", "not a number");
  auto r = Run("kzsend", {"2:200/2.5@fidonet", "/M", root + "/note.txt", "/S", "Body"});
  ASSERT_EQ(r.rc, 0) << r.out;
  TFidoMsg m = Msg(8);
  EXPECT_EQ(Kludge(m, "INTL"), "INTL 2:200/2.5@fidonet 2:200/1");
  EXPECT_NE(m.Text.find("\r\nFirst line\r\n"), std::string::npos);
  // A line of 100 characters without a blank is broken after 80, which leaves 20 for the next
  // line.
  EXPECT_NE(m.Text.find(std::string(80, 'w') + "\r\n" + std::string(20, 'w') + "\r\n"), std::string::npos);
  EXPECT_NE(m.Text.find("Last\r\n--- Vantorim Ravelo/Win/Brakken5! v3.0pr\r\n"), std::string::npos) << m.Text;
  // The last number there is: nothing after it.
  kztest::WriteFile(net + "65535.msg", std::string(190, '\0'));
  r = Run("kzsend", {"2:200/2", "/S", "x"});
  // Numbers below 65535 are still free, but the next one is taken from the highest, so the run
  // fails.
  EXPECT_EQ(r.rc, 4);
  EXPECT_NE(r.out.find("No free message number"), std::string::npos) << r.out;
  // The four are 7, 8, 65535 and readme.msg; the refused run added none.
  EXPECT_EQ(MsgCount(), 4u);
}

TEST_F(KzSend, HeaderMatchesGoldenImage) {
  auto r = Run("kzsend", {"2:200/2", "/F", "PC", "/S", "Golden"});
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string b = kztest::ReadFile(net + "1.msg");
  ASSERT_GE(b.size(), 190u);
  // Starts as zeros, so bytes not set below must be zero in the written header too. Each replace
  // puts in as many bytes as it takes out; a different length would shift the fields behind it.
  std::string golden(190, '\0');
  golden.replace(0, 9, "Our Sysop");
  golden.replace(36, 5, "Sysop");
  golden.replace(72, 6, "Golden");
  golden.replace(144, 19, "01 Mar 26  12:00:00");
  // Destination node 2, origin node 1, cost 0, origin net 200, destination net 200.
  golden.replace(166, 10, std::string("\x02\x00\x01\x00\x00\x00\xC8\x00\xC8\x00", 10));
  // 1 March 2026 12:00:00 as a DOS date (low word) and time (high word), twice.
  golden.replace(176, 8, std::string("\x61\x5C\x00\x60\x61\x5C\x00\x60", 8));
  // Reply to 0; private, crash and local.
  golden.replace(184, 6, std::string("\x00\x00\x03\x01\x00\x00", 6));
  EXPECT_EQ(b.substr(0, 190), golden);
  // The serial, as Python gives it:
  // zlib.crc32(b"SysopOur SysopGolden01 Mar 26  12:00:00") ^ 0xFFFFFFFF == 0x9f3cf3ff.
  TFidoMsg m = Msg(1);
  EXPECT_EQ(Kludge(m, "MSGID"), "MSGID: 2:200/1 9f3cf3ff");
}

TEST_F(KzSend, TwoWritersLeaveDistinctMessages) {
  constexpr int kEach = 100;
  // Waits for one kzsend before starting the next, so at most two run at a time, one from each
  // process. The first failure ends the loop and becomes the exit code of the child.
  auto writer = [&](const std::string& who) {
    std::vector<std::string> args;
    for (int i = 0; i < kEach; ++i) {
      const pid_t pid = viewtest::SpawnIn(root, "kzsend", {"2:200/2", "/S", who + std::to_string(i)});
      if (viewtest::WaitFor(pid) != 0) return false;
    }
    return true;
  };
  // Two processes, each starting its own hundred writers one after another.
  pid_t a = ::fork();
  // The child leaves with _exit so that it neither goes on with the test nor runs the cleanup of
  // the fixture on folders the parent still uses.
  if (a == 0) ::_exit(writer("a") ? 0 : 1);
  pid_t b = ::fork();
  if (b == 0) ::_exit(writer("b") ? 0 : 1);
  EXPECT_EQ(viewtest::WaitFor(a), 0);
  EXPECT_EQ(viewtest::WaitFor(b), 0);
  std::set<std::string> subjects;
  for (const std::string& f : crashtest::MsgFiles(net)) {
    TFidoMsg m;
    ASSERT_EQ(ReadFidoMsg(f, m), 0u) << f;
    // The subjects run from a0 to a99 and b0 to b99. An overwritten message would lower the file
    // count, and one stored twice would leave fewer different subjects than files.
    subjects.insert(m.Header.Subject);
  }
  EXPECT_EQ(MsgCount(), 2u * kEach);
  EXPECT_EQ(subjects.size(), 2u * kEach);
}

TEST_F(KzSend, CrashmailExportsTheMessage) {
  // Any exit code will do here; the run just shows that crashmail can be started.
  ASSERT_TRUE(crashtest::RunPeer({"crashmail", "VERSION"}, root, root + "/v.log") >= 0)
      << "crashmail is missing: run scripts/deps.sh";
  const std::string cm = root + "/cm";
  for (const char* sub : {"in", "outbound", "tmp", "msg/netmail", "msg/bad"})
    std::filesystem::create_directories(cm + "/" + sub);
  std::string prefs = kztest::ReadFile(std::string(KZ_REPO_DIR) + "/testdata/crashmail/crashmail.prefs");
  ASSERT_FALSE(prefs.empty());
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    // Goes on behind the inserted text, so a replacement that contains the searched text is not
    // replaced again.
    for (size_t at = 0; (at = prefs.find(from, at)) != std::string::npos; at += to.size())
      prefs.replace(at, from.size(), to);
  };
  // Crashmail is 2:200/1 here, exporting to its node 2:200/2.
  replaceAll("@DIR@", cm);
  replaceAll("2:5020/1", "2:200/1");
  replaceAll("2:5020/9", "2:200/2");
  prefs += "ROUTE \"2:200/2\" \"2:200/2\" 2:200/1\n";
  kztest::WriteFile(cm + "/crashmail.prefs", prefs);
  kztest::WriteFile(cm + "/msg/netmail/1.msg", std::string(190, '\0'));  // crashmail's high-water mark

  auto r = Run("kzsend", {"2:200/2", "/Y", "2:200/1", "/S", "Peer", "test", "/P", cm + "/msg/netmail"});
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_TRUE(Exists(cm + "/msg/netmail/2.msg"));
  ASSERT_EQ(crashtest::RunPeer({"crashmail", "SETTINGS", cm + "/crashmail.prefs", "SCAN"}, cm, cm + "/run.log"), 0)
      << kztest::ReadFile(cm + "/run.log");
  // Crashmail names the packet by net and node as four hex digits each: net 200 is 00c8, node 2 is
  // 0002.
  const std::string pkt = cm + "/outbound/00c80002.out";
  ASSERT_TRUE(Exists(pkt)) << kztest::ReadFile(cm + "/crashmail.log");
  const std::string data = kztest::ReadFile(pkt);
  EXPECT_NE(data.find("\x01INTL 2:200/2 2:200/1\r"), std::string::npos) << data;
  // To, from and subject of the packed message, one after another.
  EXPECT_NE(data.find(std::string("Sysop\0Our Sysop\0Peer test\0", 26)), std::string::npos);
  TFidoMsg m;
  ASSERT_EQ(ReadFidoMsg(cm + "/msg/netmail/2.msg", m), 0u);
  // Crashmail sets this bit in the file kzsend wrote, so it has taken the message as its own to
  // send and marked it done.
  EXPECT_TRUE(m.Header.Attribute & kMsgSent);
}

TEST_F(KzSend, UsageAndHelp) {
  // The third list is a complete message with /? at its end: the usage wins over sending, as the
  // count after the loop confirms.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"/?"}, {"2:200/2", "/S", "x", "/?"}, {"--help"}}) {
    auto r = Run("kzsend", args);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.rfind("KZSend v3.0pr\nKZSEND <DestAddress> <options> [/CFG location of KZCFG file]\n", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("     If A or R is used, /S must have the file name.\n\nExamples:\n"), std::string::npos);
    // The longer help belongs to --help alone; the other three lists must not print this line.
    EXPECT_EQ(r.out.find("the mailer sends no other") != std::string::npos, args == std::vector<std::string>{"--help"});
  }
  EXPECT_EQ(MsgCount(), 0u);
}

}  // namespace
