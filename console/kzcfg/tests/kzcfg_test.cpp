/*
 * Runs the built kzcfg program as a child process and checks its exit status, its printed text and
 * the files it leaves behind. Each test goes through Kzcfg() and works in a TestDir of its own.
 * The KzcfgRecord fixture first writes a default KZCFG.STD, which set and get then work on; the
 * KzcfgLine fixture points KZ_REGISTRY_DIR at a private directory that the child inherits. Results
 * are also read back past the program, through ReadConfigRec or as raw file text, so that a wrong
 * write cannot be hidden by an equally wrong read.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/cfglib.h"
#include "common/ftnaddr.h"
#include "common/tests/cfg_testdir.h"
#include "tests/support/addrcases.h"
#include "tests/support/kztest.h"

namespace {

// Runs kzcfg with arguments (paths from mkdtemp need no quoting); output and status.
std::pair<std::string, int> Kzcfg(const std::string& args) {
  // The arguments are pasted into a shell command, so a caller must put single quotes round a
  // value with a blank in it. Standard error joins standard output, which lets a test look for
  // error messages in the same string as the results.
  std::string cmd = std::string(KZ_BIN_DIR) + "/kzcfg " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose returns a wait status, not the exit code. A child that did not exit normally gives -1,
  // which no exit code can equal, so a crash is not mistaken for an expected error.
  int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Makes a record with "defaults" and reads it back with "dump". The expected lines fix the layout
// too: the offset right-aligned in four columns, the name padded to 22, then the value. "DUMP" in
// capitals shows that the case of the command does not matter.
TEST(Kzcfg, DefaultsThenDump) {
  TestDir dir;
  std::string file = dir.Path("KZCFG.STD");
  auto [made, rc] = Kzcfg("defaults " + dir.Root() + " " + file);
  ASSERT_EQ(rc, 0) << made;
  // The file is the bare record, with nothing before or after it.
  EXPECT_EQ(std::filesystem::file_size(file), kKZConfigSize);

  auto [out, rc2] = Kzcfg("DUMP " + file);
  ASSERT_EQ(rc2, 0) << out;
  EXPECT_NE(out.find("  80 InboundPath            \"" + dir.Root() + "/INBOUND/\""), std::string::npos) << out;
  EXPECT_NE(out.find("1838 MainAddr               99:1/999.0"), std::string::npos);
  EXPECT_NE(out.find("2658 NetmailConference      -1"), std::string::npos);
  EXPECT_NE(out.find("4313 Revision               3"), std::string::npos);
  // A byte range that is all zero prints as a count instead of its bytes; this one covers offsets
  // 2208 to 2295.
  EXPECT_NE(out.find("2208 Keep2208               (88 zero bytes)"), std::string::npos);
  EXPECT_NE(out.find("1162 AutoDropSecs           0  [General Setup: Auto Drop Time: (seconds)]"), std::string::npos)
      << out;
}

// Fixes the exit statuses scripts rely on: 1 when the work itself fails, 2 for a bad command line,
// 0 for help.
TEST(Kzcfg, ErrorsAndHelp) {
  TestDir dir;
  auto [missing, rc] = Kzcfg("dump " + dir.Path("nothing.std"));
  EXPECT_EQ(rc, 1);
  EXPECT_NE(missing.find("nothing.std"), std::string::npos) << missing;
  auto [bad, rc2] = Kzcfg("frobnicate");
  EXPECT_EQ(rc2, 2);
  auto [help, rc3] = Kzcfg("--help");
  EXPECT_EQ(rc3, 0);
  EXPECT_NE(help.find("kzcfg dump"), std::string::npos);
  // A root of 61 characters is longer than a 50-character path field before a subdirectory is even
  // added.
  auto [longRoot, rc4] = Kzcfg("defaults /" + std::string(60, 'r') + " " + dir.Path("x.std"));
  EXPECT_EQ(rc4, 1);
  EXPECT_NE(longRoot.find("does not fit its 50-character field"), std::string::npos) << longRoot;
  // The longest root that fits: 36 characters with its closing "/".
  auto [fits, rc5] = Kzcfg("defaults /" + std::string(34, 'r') + " " + dir.Path("y.std"));
  EXPECT_EQ(rc5, 0) << fits;
  // One character more than the case above: "/" and 35 letters make 36, and the closing "/" makes
  // 37. The error has to name the path that no longer fits.
  auto [over, rc6] = Kzcfg("defaults /" + std::string(35, 'r') + " " + dir.Path("z.std"));
  EXPECT_EQ(rc6, 1) << over;
  EXPECT_NE(over.find("PassThruPath"), std::string::npos) << over;
}

}  // namespace

namespace {

// A path may be stored with the %Root% macro. A plain dump shows the stored text, while -expand
// shows the path it stands for; "%Root%In/" becomes the root, a slash and "In/", so the macro
// brings its own closing slash.
TEST(Kzcfg, DumpShowsTheStoredRecordAndExpandShowsPaths) {
  TestDir dir;
  std::string sys = dir.Path("SYSTEM");
  std::filesystem::create_directories(sys);
  std::string file = sys + "/KZCFG.STD";
  TKZConfig cfg;
  ASSERT_TRUE(FillConfigDefaults(cfg, dir.Root()));
  cfg.InboundPath = "%Root%In/";
  ASSERT_TRUE(WriteConfigFile(file, cfg));
  auto [raw, rc] = Kzcfg("dump " + file);
  ASSERT_EQ(rc, 0) << raw;
  EXPECT_NE(raw.find("\"%Root%In/\""), std::string::npos);
  auto [expanded, rc2] = Kzcfg("dump -expand " + file);
  ASSERT_EQ(rc2, 0) << expanded;
  EXPECT_NE(expanded.find("\"" + dir.Root() + "/In/\""), std::string::npos) << expanded;
}

}  // namespace

namespace {

// An installation's record with the defaults, for the set and get runs.
class KzcfgRecord : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs kzcfg against a record
  // that was never written.
  void SetUp() override {
    file_ = dir_.Path("KZCFG.STD");
    TKZConfig cfg;
    ASSERT_TRUE(FillConfigDefaults(cfg, dir_.Root()));
    ASSERT_TRUE(WriteConfigFile(file_, cfg));
  }
  // gtest builds a new fixture for each test, so a record changed by one test is not seen by the
  // next.
  TestDir dir_;
  std::string file_;
};

// Covers both halves of set: a good command stores its values together, and a command with one bad
// value stores none of them. Field names are matched without regard to case, as sysopname and
// zmodem8k show.
TEST_F(KzcfgRecord, SetChecksEveryValueThenStoresThemTogether) {
  auto [set, rc] = Kzcfg("set " + file_ +
                         " MainAddr=2:280/5555 'sysopname=Ada Lovelace' Zmodem8K=1 HandshakeMethods=3 "
                         "TossAfterSessions=1 PollQueueSecs=2 NetmailConference=1");
  ASSERT_EQ(rc, 0) << set;
  EXPECT_NE(set.find("MainAddr=2:280/5555\n"), std::string::npos) << set;
  // The 3 given comes back as 31: bits 0 and 1 were asked for, bits 0 to 4 are stored. The printed
  // line must therefore show the stored value and not the text that was typed.
  EXPECT_NE(set.find("HandshakeMethods=31\n"), std::string::npos) << set;
  auto [got, rc2] = Kzcfg("get " + file_ + " MainAddr SysopName zmodem8k HandshakeMethods NetmailConference");
  ASSERT_EQ(rc2, 0) << got;
  EXPECT_EQ(got, "2:280/5555\nAda Lovelace\n1\n31\n1\n");
  TKZConfig cfg;
  // Reads the record without kzcfg, so the values are known to be in the file and not just in the
  // program's answer.
  ASSERT_TRUE(ReadConfigRec(file_, cfg));
  EXPECT_EQ(cfg.PollQueueSecs, 2);
  EXPECT_EQ(cfg.Zmodem8K, 1);

  // One bad value among good ones: the file is left exactly as it was.
  const std::string before = kztest::ReadFile(file_);
  // All rows but the last open with a good PollQueueSecs=5, while the file holds 2. A program that
  // stored values as it went would change the file before it met the bad one. The 36-character
  // name is one longer than its field.
  const struct {
    std::string args;
    int rc;
    const char* said;
  } refused[] = {
      {"PollQueueSecs=5 MainAddr=0:280/1", 1, "zone 0 is outside 1..65535"},
      {"PollQueueSecs=5 NetmailConference=-5", 1, "NetmailConference: -5 is outside -1..65535"},
      {"PollQueueSecs=5 SysopName=" + std::string(36, 'x'), 1, "the field holds 35"},
      {"PollQueueSecs=5 NoSuchField=1", 1, "no field NoSuchField"},
      {"PollQueueSecs=5 Revision=4", 1, "not set by name"},
      {"PollQueueSecs=5 PollQueueSecs", 2, "FIELD=VALUE"},
      {"PollQueueSecs=abc", 1, "'abc' is not a valid integer value"},
  };
  for (const auto& c : refused) {
    auto [out, code] = Kzcfg("set " + file_ + " " + c.args);
    EXPECT_EQ(code, c.rc) << c.args << ": " << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << c.args << ": " << out;
    // Compares the whole file byte for byte, so a change to some other field would be caught as
    // well.
    EXPECT_EQ(kztest::ReadFile(file_), before) << c.args;
  }
  auto [none, rc3] = Kzcfg("get " + file_ + " NoSuchField");
  EXPECT_EQ(rc3, 1) << none;
  auto [missing, rc4] = Kzcfg("set " + dir_.Path("none.std") + " PollQueueSecs=5");
  EXPECT_EQ(rc4, 1) << missing;
  // A failed set must not leave a new, half-made configuration behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("none.std")));
}

// Every address of the table through "kzcfg set": a bad one is refused with
// the parser's message and the file stays as it was; a good one reads back.
TEST_F(KzcfgRecord, AddressesAreReadByTheOneParser) {
  for (const kztest::TAddrCase& c : kztest::kAddrCases) {
    // Read again on each turn, because an address accepted earlier in the loop has changed the
    // file.
    const std::string before = kztest::ReadFile(file_);
    auto [out, rc] = Kzcfg("set " + file_ + " 'MainAddr=" + c.Text + "'");
    if (!c.Good) {
      EXPECT_EQ(rc, 1) << c.Text << ": " << out;
      // The expected text is taken from the parser itself, so kzcfg has to pass the parser's own
      // message on and cannot word the refusal differently.
      EXPECT_NE(out.find("MainAddr: " + FtnAddrProblem(c.Text)), std::string::npos) << c.Text << ": " << out;
      EXPECT_EQ(kztest::ReadFile(file_), before) << c.Text;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.Text << ": " << out;
    TKZConfig cfg;
    ASSERT_TRUE(ReadConfigRec(file_, cfg));
    const TFullAddr stored = cfg.MainAddr;
    const TFtnAddr a = stored.address;
    EXPECT_TRUE(SameAddr(TFtnAddr{c.Zone, c.Net, c.Node, c.Point}, a)) << c.Text;
    EXPECT_EQ(FullAddrDomain(stored), c.Domain) << c.Text;
  }
}

// The line settings the mailer reads from the registry, in a registry of the test's own.
class KzcfgLine : public ::testing::Test {
 protected:
  // setenv changes this process, and the kzcfg started by popen inherits it; the directory has to
  // exist before the first run.
  void SetUp() override {
    std::filesystem::create_directories(dir_.Path("reg"));
    ::setenv("KZ_REGISTRY_DIR", dir_.Path("reg").c_str(), 1);
  }
  // Without this, tests that run later in the same process would hand their children the path of
  // this test's directory.
  void TearDown() override { ::unsetenv("KZ_REGISTRY_DIR"); }
  // Reads the file anew on each call, since each kzcfg run may have rewritten it.
  std::string Hive() const { return kztest::ReadFile(dir_.Path("reg/HKEY_LOCAL_MACHINE.reg")); }
  TestDir dir_;
};

// Follows settings through their life: stored under the line's own key, read singly and as a list,
// then removed.
TEST_F(KzcfgLine, SettingsAreStoredAsTheControllerReadsThem) {
  auto [set, rc] = Kzcfg("line 1 QOModemProfile=1 netscanwaitsecs=0 ISDN=-1 'Title=Line one' FaxRecMode=1");
  ASSERT_EQ(rc, 0) << set;
  const std::string hive = Hive();
  EXPECT_NE(hive.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillbrook\\Vantorim Ravelo\\KZOnline\\node1]"),
            std::string::npos)
      << hive;
  EXPECT_NE(hive.find("\"QOModemProfile\"=dword:00000001"), std::string::npos) << hive;
  EXPECT_NE(hive.find("\"NetScanWaitSecs\"=dword:00000000"), std::string::npos) << hive;
  // A negative number is kept as its 32-bit two's complement, so -1 is ffffffff in the hive and
  // must read back as -1 below.
  EXPECT_NE(hive.find("\"ISDN\"=dword:ffffffff"), std::string::npos) << hive;
  EXPECT_NE(hive.find("\"Title\"=\"Line one\""), std::string::npos) << hive;
  // The fax setting belongs to a subkey of the line, not to the line's key itself.
  EXPECT_NE(hive.find("KZOnline\\node1\\Fax]"), std::string::npos) << hive;

  auto [one, rc2] = Kzcfg("line 1 isdn");
  EXPECT_EQ(rc2, 0);
  EXPECT_EQ(one, "-1\n");
  auto [all, rc3] = Kzcfg("line 1");
  ASSERT_EQ(rc3, 0) << all;
  EXPECT_NE(all.find("Title             Line one\n"), std::string::npos) << all;
  EXPECT_NE(all.find("EchoScanWaitSecs  (not set; default: 20)\n"), std::string::npos) << all;
  // Line 2 has nothing of line 1's, and its default title names it.
  auto [other, rc4] = Kzcfg("line 2 Title");
  EXPECT_EQ(other, "(not set; default: Node 2 Activity Window)\n");

  // Removing a setting brings its default back.
  auto [removed, rc5] = Kzcfg("line 1 ISDN=");
  ASSERT_EQ(rc5, 0) << removed;
  // An empty value deletes the entry instead of storing an empty one; that is what lets the
  // default show again.
  EXPECT_EQ(Hive().find("\"ISDN\""), std::string::npos);
  EXPECT_EQ(Kzcfg("line 1 ISDN").first, "(not set; default: -1)\n");
}

// ShowWindow=1 is valid in itself and stands before the bad word where a row has one, so finding
// it in the hive means values were stored before all were checked. 4294967296 is 2 to the 32nd,
// one more than a dword holds.
TEST_F(KzcfgLine, BadValuesStoreNothing) {
  const struct {
    const char* args;
    int rc;
    const char* said;
  } refused[] = {
      {"line 1 ShowWindow=1 QOModemProfile=2", 1, "is not 0 or 1"},
      {"line 1 ShowWindow=1 RXBuffer=big", 1, "'big' is not a valid integer value"},
      {"line 1 ShowWindow=1 RXBuffer=4294967296", 1, "outside"},
      {"line 1 ShowWindow=1 NoSuch=1", 1, "no line setting NoSuch"},
      {"line 1 ShowWindow=1 LocalDialPrefix=" "ATDT0123456789012345678901234567890123456789012345678901234567", 1,
       "longer than 60"},
      {"line 0 ShowWindow=1", 2, "1..65535"},
      {"line x ShowWindow=1", 2, "1..65535"},
      {"line 1 ShowWindow=1 ShowWindow", 2, "FIELD=VALUE"},
  };
  for (const auto& c : refused) {
    auto [out, code] = Kzcfg(c.args);
    EXPECT_EQ(code, c.rc) << c.args << ": " << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << c.args << ": " << out;
    // The rows share one hive, so a value stored by an early row would make the later rows fail
    // too.
    EXPECT_EQ(Hive().find("ShowWindow"), std::string::npos) << c.args << " stored a value";
  }
}

// The text comes from a file, goes to the current user's hive and not the machine's, and is
// missing from the program's output.
TEST_F(KzcfgLine, TheHostSecretIsStoredForThisUserAndNeverShown) {
  const std::string secret = dir_.Path("secret.txt");
  kztest::WriteFile(secret, "tarn-secret\n");
  auto [out, rc] = Kzcfg("host-secret " + secret);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("tarn-secret"), std::string::npos) << out;
  const std::string hive = dir_.Path("reg/HKEY_CURRENT_USER.reg");
  EXPECT_NE(kztest::ReadFile(hive).find("\"SystemPassword\"=\"tarn-secret\""), std::string::npos);
  // The mask keeps the nine access bits, which must be exactly read and write for the owner.
  EXPECT_EQ(std::filesystem::status(hive).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // An empty file, an empty line and a control character are each refused.
  for (const char* bad : {"", "\n", "\x01secret\n"}) {
    kztest::WriteFile(secret, bad);
    auto [refused, code] = Kzcfg("host-secret " + secret);
    EXPECT_EQ(code, 1) << refused;
  }
  auto [missing, code] = Kzcfg("host-secret " + dir_.Path("none.txt"));
  EXPECT_EQ(code, 1) << missing;
  // Neither the refused texts nor the missing file may have replaced the value stored first.
  EXPECT_NE(kztest::ReadFile(hive).find("\"SystemPassword\"=\"tarn-secret\""), std::string::npos);
}

}  // namespace

#include <fstream>

#include "common/kzfuncs.h"

namespace {

// A record with a distinct value in every named field: each is printed with
// its value and under the caption of the control that edits it.
TEST(Kzcfg, DumpPrintsEveryNamedFieldUnderItsCaption) {
  TestDir dir;
  std::string file = dir.Path("KZCFG.STD");
  // The record is built byte by byte from the field table, not through TKZConfig, so a wrong
  // offset, width or kind in the table shows up as a wrong line.
  std::string rec(kKZConfigSize, '\0');
  std::vector<std::pair<std::string, std::string>> want;  // line start, caption
  for (size_t i = 0; i < kConfigFieldCount; ++i) {
    const ConfigFieldInfo& f = kConfigFields[i];
    char head[48];
    std::snprintf(head, sizeof head, "%4u %-22s ", f.offset, f.name);
    // Differs from field to field. For i = 40 it is 283: a byte field keeps 283 - 256 = 27, a word
    // field the whole number.
    const unsigned v = unsigned(i * 7 + 3);
    std::string value;
    switch (f.kind) {
      case 'S': {
        std::string text = std::string(1, char('a' + i % 26)) + std::to_string(i);
        // A string field is a length byte followed by its characters, so a field of width w holds
        // at most w - 1. For i = 30 the text is "e30", stored as 3, 'e', '3', '0'.
        text.resize(std::min<size_t>(text.size(), f.width - 1u));
        rec[f.offset] = char(text.size());
        rec.replace(f.offset + 1, text.size(), text);
        value = "\"" + text + "\"";
        break;
      }
      case 'b':
        rec[f.offset] = char(v & 0xFF);
        value = std::to_string(v & 0xFF);
        break;
      case 'w':
      case 'i':
        // Low byte first: 283 is stored as 1B 01.
        rec[f.offset] = char(v & 0xFF);
        rec[f.offset + 1] = char(v >> 8);
        value = std::to_string(v & 0xFFFF);
        break;
      case 'l':
        rec[f.offset] = char(v & 0xFF);
        rec[f.offset + 1] = char(v >> 8);
        value = std::to_string(v);
        break;
      case 'a':
        // Sets the low bytes of the first two words, zone and net. For i = 10 the net is 73, and
        // the dump must print 10:73/0.0.
        rec[f.offset] = char(i);
        rec[f.offset + 2] = char(v & 0xFF);
        value = std::to_string(i) + ":" + std::to_string(v & 0xFF) + "/0.0";
        break;
      default:
        continue;  // byte ranges nobody edits
    }
    want.push_back({head + value, f.caption});
  }
  std::ofstream(file, std::ios::binary) << rec;
  auto [out, rc] = Kzcfg("dump " + file);
  ASSERT_EQ(rc, 0) << out;
  int captioned = 0;
  for (const auto& [line, caption] : want) {
    // The leading newline ties the match to the start of a line, so the text cannot be found in
    // the middle of another one.
    const size_t at = out.find("\n" + line);
    ASSERT_NE(at, std::string::npos) << line;
    // Cuts out the complete line, so a value of 12 is not satisfied by a printed 123 and a missing
    // or extra caption is noticed.
    const std::string shown = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    if (*caption.c_str()) {
      ++captioned;
      EXPECT_EQ(shown, line + "  [" + caption + "]");
    } else {
      EXPECT_EQ(shown, line);
    }
  }
  EXPECT_GT(captioned, 150);  // the fields of the configuration program's dialogs
}

TEST(Kzcfg, DumpsDataFilesByName) {
  TestDir dir;
  TDialTransRec t{};
  t.PhoneOrAddr = "49-30-";
  t.NewPhone = "030-";
  t.Comment = "Berlin";
  TFreqDirRec f{};
  f.Password = "SECRET";
  f.FileSpec = "/files/*.*";
  const std::string trans = dir.Path("kztrans.dat"), freq = dir.Path("KZFREQ.DAT");
  // The 7 bytes after the record must be reported without being counted as a second record. The
  // temporary stream closes at the end of the statement, so the data is on disk before kzcfg runs.
  std::ofstream(trans, std::ios::binary).write(reinterpret_cast<const char*>(&t), sizeof t) << "partial";
  std::ofstream(freq, std::ios::binary).write(reinterpret_cast<const char*>(&f), sizeof f);
  auto [out, rc] = Kzcfg("dump " + trans);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("TDialTransRec (Dial Translation Table), 1 record(s) of 198 bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("  66 NewPhone               \"030-\"  [New Phone Number]"), std::string::npos) << out;
  EXPECT_NE(out.find(" 127 Comment                \"Berlin\"  [Comment]"), std::string::npos) << out;
  EXPECT_NE(out.find("a last record of 7 bytes is not whole"), std::string::npos) << out;
  auto [pw, rc2] = Kzcfg("dump " + freq);
  ASSERT_EQ(rc2, 0) << pw;
  // The text must not appear anywhere in the output; the next check wants the mask in its place.
  EXPECT_EQ(pw.find("SECRET"), std::string::npos) << pw;
  EXPECT_NE(pw.find("  33 Password               \"********\"  [Password]"), std::string::npos) << pw;
  auto [bad, rc3] = Kzcfg("dump /EXPAND " + freq);
  EXPECT_EQ(rc3, 2) << bad;
}

}  // namespace
