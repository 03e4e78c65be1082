// The configuration record's fields by name: what kzcfg get/set rests on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/cfgedit.h"
#include "common/cfglib.h"
#include "common/tests/cfg_testdir.h"
#include "tests/support/kztest.h"

namespace {

// A failed fill is recorded but does not stop the test, and the record is returned all the same.
// The fixed root makes successive calls start from the same values.
TKZConfig Defaults() {
  TKZConfig cfg;
  EXPECT_TRUE(FillConfigDefaults(cfg, "/var/lib/kz"));
  return cfg;
}

// An unknown name fails the test without ending it, and the caller then gets ref as the lookup
// left it. Pass declared names only; the refusal of unknown names is tested with FindConfigField
// directly.
TConfigFieldRef Field(const std::string& name) {
  TConfigFieldRef ref;
  std::string why;
  EXPECT_TRUE(FindConfigField(name, ref, &why)) << why;
  return ref;
}

TEST(CfgEdit, FieldsAreFoundByTheirDeclaredNamesInAnyCase) {
  TConfigFieldRef ref;
  ASSERT_TRUE(FindConfigField("mainaddr", ref));
  EXPECT_EQ(ref.Info->offset, 1838);
  ASSERT_TRUE(FindConfigField("ZMODEM8K", ref));
  EXPECT_EQ(ref.Info->offset, 2191);

  // An index after a declared name is not stripped off: the whole text "Zmodem8K[0]" is looked up
  // and refused. The empty name is refused too, with nothing after "no field ".
  const struct {
    const char* name;
    const char* why;
  } refused[] = {
      {"NoSuchField", "no field NoSuchField"},
      {"Zmodem8K[0]", "no field Zmodem8K[0]"},
      {"", "no field "},
  };
  // The reason is searched for as a part of the message, so the message may say more around it.
  for (const auto& c : refused) {
    std::string why;
    EXPECT_FALSE(FindConfigField(c.name, ref, &why)) << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
  }
}

// Each value as text, and what the record holds afterwards (read back as
// text); a Why marks a refusal, with Why in the reason.
struct SetCase {
  const char* Field;
  const char* Text;
  // Compared only when the set succeeds; the refusal rows leave it empty.
  const char* Shown;
  // Empty by default, so a row of three values is one that must be accepted.
  const char* Why = "";
};

// Text goes in through SetConfigFieldText and comes back through ConfigFieldText, so a row also
// shows how a value is normalised: "$10" and "0x10" are both hexadecimal and read back as "16",
// while 65535 as a conference reads back as "-1".
TEST(CfgEdit, ValuesAreCheckedAsTheSetupWindowsCheckThem) {
  const SetCase cases[] = {
      {"MainAddr", "2:280/5555", "2:280/5555"},
      {"MainAddr", "2:280/5555.7@fidonet", "2:280/5555.7@fidonet"},
      {"MainAddr", "0:280/5555", "", "MainAddr: '0:280/5555' is no FTN address: zone 0 is outside 1..65535"},
      {"MainAddr", "2:0/5555", "", "net 0 is outside 1..65535"},
      {"MainAddr", "2:280", "", "the node is missing"},
      {"MainAddr", "2:280/5555.1.2", "", "point '1.2' is not a number"},
      {"MainAddr", "2:70000/1", "", "net 70000 is outside 1..65535"},
      {"MainAddr", "2:280/x", "", "node 'x' is not a number"},
      {"MainAddr", "2:280/1@dddddddddddddddddddddddddd", "", "is longer than 25 characters"},  // 26-letter domain
      {"SecondAddr", "0:0/0", "", "zone 0 is outside 1..65535"},  // none is the empty text
      {"SecondAddr", "", ""},
      {"SecondAddr", "2:280/1", "2:280/1"},
      {"MainAddr", "", "", "the text is empty"},
      {"SysopName", "Ada Lovelace", "Ada Lovelace"},
      {"SysopName", "12345678901234567890123456789012345", "12345678901234567890123456789012345"},
      {"SysopName", "123456789012345678901234567890123456", "", "the field holds 35"},
      {"SysopName", "Ada\tLovelace", "", "control characters"},
      {"InboundPath", "%root%IN/", "%root%IN/"},
      {"PollQueueSecs", "2", "2"},
      {"PollQueueSecs", "$10", "16"},
      {"PollQueueSecs", "0x10", "16"},
      {"PollQueueSecs", "65536", "", "outside 0..65535"},
      {"PollQueueSecs", "-1", "", "outside 0..65535"},
      {"PollQueueSecs", "ten", "", "'ten' is not a valid integer value"},
      {"PollQueueSecs", "", "", "'' is not a valid integer value"},
      {"PollQueueSecs", "1.5", "", "is not a valid integer value"},
      {"NetmailConference", "-1", "-1"},  // none
      {"NetmailConference", "65535", "-1"},
      {"NetmailConference", "40000", "40000"},  // a conference number is unsigned
      {"NetmailConference", "-5", "", "NetmailConference: -5 is outside -1..65535"},
      {"NetmailConference", "65536", "", "outside -1..65535"},
      {"ModemSpeed", "115200", "115200"},
      {"TossAfterSessions", "yes", "1"},
      {"TossAfterSessions", "OFF", "0"},
      {"TossAfterSessions", "2", "", "is not 0 or 1"},
      {"Zmodem8K", "1", "1"},
      {"EnableMailer", "on", "1"},
      {"HandshakeMethods", "2", "2"},
      {"HandshakeMethods", "3", "31"},  // automatic detection takes every method
      {"HandshakeMethods", "0", "0"},  // the mailer takes 0 as every method
      {"HandshakeMethods", "32", "", "outside 0..31"},
      {"DupeSwitches", "6", "6"},
      {"DupeSwitches", "14", "15"},  // all three checks: bit 1 with them
      {"DupeSwitches", "1", "15"},
      {"AnswerMode", "2", "2"},
      {"AnswerMode", "3", "", "outside 0..2"},
      {"Setting1545", "7", "7"},
      {"Revision", "4", "", "not set by name"},
      {"FormatMark", "512", "", "not set by name"},
      {"Keep2208", "0", "", "not set by name"},
      {"Reserved4", "0", "", "not set by name"},
      {"Setting845", "0", "", "not set by name"},
  };
  for (const SetCase& c : cases) {
    // Each row starts from new defaults, so a value set by one row cannot help or hide the next.
    TKZConfig cfg = Defaults();
    const TKZConfig before = cfg;
    const TConfigFieldRef ref = Field(c.Field);
    std::string why;
    const bool ok = SetConfigFieldText(cfg, ref, c.Text, &why);
    if (c.Why[0] != '\0') {
      EXPECT_FALSE(ok) << c.Field << "=" << c.Text;
      EXPECT_NE(why.find(c.Why), std::string::npos) << c.Field << "=" << c.Text << ": " << why;
      // The whole record is compared, not just the named field: a refused text must leave no
      // partly stored number or domain behind.
      EXPECT_EQ(0, std::memcmp(&before, &cfg, sizeof cfg)) << c.Field << "=" << c.Text << " changed the record";
      continue;
    }
    // Ends the test at the first value wrongly refused, since the read-back below means nothing
    // without a stored value.
    ASSERT_TRUE(ok) << c.Field << "=" << c.Text << ": " << why;
    EXPECT_EQ(ConfigFieldText(cfg, ref), c.Shown) << c.Field << "=" << c.Text;
  }
}

TEST(CfgEdit, ASetChangesOnlyItsOwnBytes) {
  const struct {
    const char* Field;
    const char* Text;
    // The field's bytes run from Offset up to, but not including, Offset + Width. SysopName takes
    // 36, one length byte and 35 characters, so 1906..1941. MainAddr takes 34: four 2-byte
    // numbers, a length byte and 25 characters.
    size_t Offset, Width;
  } cases[] = {
      {"SysopName", "Ada", 1906, 36},        {"MainAddr", "2:280/5555@fidonet", 1838, 34},
      {"Zmodem8K", "0", 2191, 1},     {"PollQueueSecs", "2", 2196, 2},
      {"NetmailConference", "1", 2658, 2},   {"ModemSpeed", "9600", 1277, 4},
  };
  for (const auto& c : cases) {
    TKZConfig cfg = Defaults();
    // A text field's unused bytes, as another writer may have left them.
    std::memset(reinterpret_cast<uint8_t*>(&cfg) + 1906 + 20, 'x', 16);
    // Copied after the fill above, so the 'x' bytes at 1926..1941 are part of what must survive.
    // Only the SysopName row may change them, as they lie inside its own range.
    const TKZConfig before = cfg;
    ASSERT_TRUE(SetConfigFieldText(cfg, Field(c.Field), c.Text)) << c.Field;
    const auto* a = reinterpret_cast<const uint8_t*>(&before);
    const auto* b = reinterpret_cast<const uint8_t*>(&cfg);
    for (size_t i = 0; i < sizeof cfg; ++i) {
      if (i < c.Offset || i >= c.Offset + c.Width) {
        ASSERT_EQ(a[i], b[i]) << c.Field << " changed byte " << i;
      }
    }
  }
  // A text is stored with its unused bytes cleared, so the field reads back whole.
  TKZConfig cfg = Defaults();
  // "Ada" is shorter than the default room of the field, so the read-back depends on the stored
  // length and not on where the characters happen to end.
  ASSERT_TRUE(SetConfigFieldText(cfg, Field("SysopName"), "Ada"));
  EXPECT_EQ(cfg.SysopName.str(), "Ada");
}

TEST(CfgEdit, EveryFieldReadsAndTheKindsAreNamed) {
  const TKZConfig cfg = Defaults();
  for (size_t i = 0; i < kConfigFieldCount; ++i) {
    // Built straight from the table, so the walk reaches each entry without depending on the name
    // lookup.
    const TConfigFieldRef ref{&kConfigFields[i]};
    EXPECT_FALSE(ConfigFieldKind(ref).empty()) << ref.Info->name;
    // What get prints, set takes back unchanged (for the fields set takes).
    TKZConfig copy = cfg;
    const std::string text = ConfigFieldText(cfg, ref);
    // Fields of this kind are only read here; the round trip below is for those that can be set by
    // name.
    if (ConfigFieldKind(ref) == "kept as read") continue;
    std::string why;
    EXPECT_TRUE(SetConfigFieldText(copy, ref, text, &why)) << ref.Info->name << "=" << text << ": " << why;
    // Equal text would not be enough: setting a field to its own printed value must reproduce the
    // same bytes throughout the record.
    EXPECT_EQ(0, std::memcmp(&copy, &cfg, sizeof cfg)) << ref.Info->name << "=" << text;
  }
}

// The callback edits a record in memory and its result decides whether the file is written. The
// first half returns false and expects identical file bytes, the second returns true and expects
// the new value on disk.
TEST(CfgEdit, UpdateWritesUnderOneLockAndNothingOnRefusal) {
  TestDir dir;
  const std::string file = dir.Path("KZCFG.STD");
  TKZConfig cfg = Defaults();
  ASSERT_TRUE(WriteConfigFile(file, cfg));
  const std::string before = kztest::ReadFile(file);

  std::string why;
  EXPECT_FALSE(UpdateConfigFile(
      file,
      [](TKZConfig& c, std::string* w) {
        c.PollQueueSecs = 99;  // changed in memory, then refused
        if (w) *w = "refused";
        return false;
      },
      &why));
  EXPECT_EQ(why, "refused");
  EXPECT_EQ(kztest::ReadFile(file), before);

  ASSERT_TRUE(UpdateConfigFile(
      file,
      [](TKZConfig& c, std::string*) {
        c.PollQueueSecs = 2;
        return true;
      },
      &why))
      << why;
  TKZConfig back;
  ASSERT_TRUE(ReadConfigRec(file, back));
  EXPECT_EQ(back.PollQueueSecs, 2);

  // A file that is not a whole record is refused and left alone.
  kztest::WriteFile(file, "short");
  // The callback would accept anything, so a failure here can come only from reading the file,
  // before any edit is kept.
  EXPECT_FALSE(UpdateConfigFile(file, [](TKZConfig&, std::string*) { return true; }, &why));
  EXPECT_NE(why.find("not a whole 4317-byte configuration record"), std::string::npos) << why;
  EXPECT_EQ(kztest::ReadFile(file), "short");
  EXPECT_FALSE(UpdateConfigFile(dir.Path("missing.std"), [](TKZConfig&, std::string*) { return true; }, &why));
}

// Two writers changing different fields at once, each slow between its read
// and its write: the one lock around both keeps either from writing back a
// record that misses the other's change.
TEST(CfgEdit, TwoUpdatesAtOnceLoseNothing) {
  TestDir dir;
  const std::string file = dir.Path("KZCFG.STD");
  TKZConfig cfg = Defaults();
  ASSERT_TRUE(WriteConfigFile(file, cfg));
  // The pointer to member lets one function drive both threads on different fields. It holds the
  // file name by reference, so both threads must be joined before the test returns.
  auto writer = [&](uint16_t TKZConfig::*field) {
    for (uint16_t i = 1; i <= 5; ++i) {
      std::string why;
      ASSERT_TRUE(UpdateConfigFile(
          file,
          [&](TKZConfig& c, std::string*) {
            // Sleeping inside the callback stretches the time between read and write, so that the
            // two threads would overlap if the lock did not cover both.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            c.*field = i;
            return true;
          },
          &why))
          << why;
    }
  };
  std::thread a(writer, &TKZConfig::PollQueueSecs);
  std::thread b(writer, &TKZConfig::SemaphoreSecs);
  a.join();
  b.join();
  TKZConfig back;
  ASSERT_TRUE(ReadConfigRec(file, back));
  // Each thread counts from 1 to 5, so both fields must end at 5. A write based on a stale record
  // could put the other field back to an earlier number, such as 4.
  EXPECT_EQ(back.PollQueueSecs, 5);
  EXPECT_EQ(back.SemaphoreSecs, 5);
}

TEST(CfgEdit, SwitchAndNumberChecksStandAlone) {
  // Starts at neither 0 nor 1, so the 1 below must have been stored by the parser.
  uint8_t b = 9;
  EXPECT_TRUE(ParseConfigSwitch("TRUE", b));
  EXPECT_EQ(b, 1);
  EXPECT_FALSE(ParseConfigSwitch("maybe", b));
  int64_t n = 0;
  EXPECT_TRUE(ParseConfigNumber("-1", INT32_MIN, INT32_MAX, n));
  EXPECT_EQ(n, -1);
  std::string why;
  // The text is a well-formed integer that fits 64 bits but exceeds INT32_MAX, 2147483647, so the
  // reason must speak of the range and not of the syntax.
  EXPECT_FALSE(ParseConfigNumber("99999999999", INT32_MIN, INT32_MAX, n, &why));
  EXPECT_NE(why.find("outside"), std::string::npos) << why;
}

}  // namespace
