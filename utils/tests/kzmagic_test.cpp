// kzmagic over KZMAGIC.DAT: the edge cases as one run of commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <vector>

#include "common/kzfuncs.h"
#include "utils/tests/view_util.h"

namespace {

// Runs kzmagic as a separate program and checks it from two sides: the printed text and exit code,
// and the table file read back as raw records. In the long test the steps share one table and
// build on each other, so an added, moved or dropped step changes the later outputs and the record
// positions checked at the end. The second test covers the usage text and the stop on a missing
// configuration.
class KzMagic : public viewtest::ViewTest {
 protected:
  std::string TablePath() const { return sys + kMagicFile; }
  // The file is taken as a plain array of records without a header. The division rounds down, so a
  // partial record at the end is dropped, and an empty file gives an empty vector.
  std::vector<TMagicRec> Read() const {
    const std::string b = kztest::ReadFile(TablePath());
    std::vector<TMagicRec> v(b.size() / sizeof(TMagicRec));
    std::memcpy(v.data(), b.data(), v.size() * sizeof(TMagicRec));
    return v;
  }
  const std::string kBanner = "KZMagic v3.0pr\n";
};

// Sets access and modification time alike. A failed ASSERT here leaves just this helper; the
// calling test goes on, with the failure recorded.
void SetTime(const std::string& path, time_t t) {
  struct utimbuf u{t, t};
  ASSERT_EQ(::utime(path.c_str(), &u), 0);
}

TEST_F(KzMagic, CommandsOverTheTable) {
  // The table is never created.
  auto none = Run("kzmagic", {"FILES", "/ADD", "/pub/*.ZIP"});
  EXPECT_EQ(none.rc, 3);
  EXPECT_EQ(none.out, kBanner + "Cannot open " + TablePath() + ": it does not exist\n");
  EXPECT_FALSE(Exists(TablePath()));
  auto delNone = Run("kzmagic", {"FILES", "/DEL"});
  EXPECT_EQ(delNone.out, kBanner + "Cannot open " + TablePath() + ": it does not exist\nMAGIC WORD \"FILES\" NOT FOUND\n");
  EXPECT_FALSE(Exists(TablePath()));
  // An empty file is a valid table with no records. It has to exist before the steps below, since
  // /ADD refuses to create it.
  kztest::WriteFile(TablePath(), "");

  const std::string pub = root + "/pub";
  std::filesystem::create_directories(pub);
  for (const char* n : {"a.zip", "b.zip", "c.zip", "d.txt"}) kztest::WriteFile(pub + "/" + n, n);
  SetTime(pub + "/a.zip", 1700000000);
  SetTime(pub + "/b.zip", 1700000500);  // newest, first of two equal times
  SetTime(pub + "/c.zip", 1700000500);
  SetTime(pub + "/d.txt", 1800000000);  // newer, but not of the mask

  const std::string added = "New Magic Name & File specification Added\n";
  struct Step {
    std::vector<std::string> args;
    std::string out;  // after the banner
    int rc;
  } steps[] = {
      {{"files", "/ADD", "/pub/*.ZIP", "/SS", "/P", "secret"}, added, 0},
      {{"FILES", "/ADD", "/other/*", "/SS", "/P", "secret"}, "Magic name already exist. No addition made.\n", 0},
      {{"GHOST", "/REP", "/pub/x.zip"}, "", 0},
      {{"NEWNAME", "/UPD", "/pub/a.zip"}, added, 0},
      {{"NEWNAME", "/REP", "/pub/b.zip", "/pub/c.zip", "/KZ"}, "Magic name file specification replaced.\n", 0},
      {{"SSOFF", "/ADD", "x", "/SS-", "/KZ+"}, added, 0},
      {{"SSX", "/ADD", "x", "/SSX", "/N", "2:5020/*", "1:*", "/P", "1234567890AB"}, added, 0},
      {{"ABCDEFGHIJKLMNOP", "/ADD", "long"}, added, 0},
      {{"ABCDEFGHIJKLMNOP", "/DEL"}, "MAGIC WORD \"ABCDEFGHIJKLMNOP\" NOT FOUND\n", 0},
      {{"ABCDEFGHIJKLMNOP"}, "", 0},
      {{"LATEST", "/UPD", pub + "/*.zip", "/NEWEST"}, added, 0},
      {{"LATEST", "/UPD", pub + "/*.zip", "/NEWEST"}, "Magic Name updated with file " + pub + "/b.zip\n", 0},
      {{"MASK", "/ADD", pub + "/*.zip", "/NEWEST"}, added, 0},
      {{"NOMATCH", "/UPD", pub + "/*.arj", "/NEWEST"}, added, 0},
      {{"SSOFF", "/DEL"}, "Magic word \"SSOFF\" is now inactive\n", 0},
      {{"SSOFF", "/DEL"}, "MAGIC WORD \"SSOFF\" NOT FOUND\n", 0},
      {{"SSOFF", "/ADD", "again"}, added, 0},
      {{"NEWNAME"}, "NEWNAME............./pub/b.zip\n                    /pub/c.zip\n", 0},
      {{"FILES", "/ADD"}, "\nINVALID SYNTAX\n\n", 2},
      {{"/ADD", "x"}, "\nINVALID SYNTAX\n\n", 2},
  };
  for (const Step& s : steps) {
    auto r = Run("kzmagic", s.args);
    EXPECT_EQ(r.rc, s.rc) << s.args[0] << " " << r.out;
    // With exit code 2 the usage text follows the message, so the start of the output is compared.
    // Other steps must match to the last character.
    if (s.rc == 2)
      EXPECT_EQ(r.out.rfind(kBanner + s.out + "syntax: KZMagic <MagicName> [options]\n", 0), 0u) << r.out;
    else
      EXPECT_EQ(r.out, kBanner + s.out) << s.args[0];
  }

  auto v = Read();
  // Nine steps print the "Added" line, and each appends one record. /DEL keeps the record and
  // marks it inactive, so the deleted SSOFF stays at index 2 and the one added again lands at
  // index 8.
  ASSERT_EQ(v.size(), 9u);
  EXPECT_EQ(v[0].MagicName.str(), "FILES");
  EXPECT_EQ(v[0].FileSpec.str(), "/pub/*.ZIP");  // file specifications keep their case
  EXPECT_EQ(v[0].SecuredOnly, 1);
  EXPECT_EQ(v[0].MemberOnly, 0);
  // The password was given as "secret": it is stored in upper case, as the name "files" is.
  EXPECT_EQ(v[0].Password.str(), "SECRET");
  EXPECT_EQ(v[0].GroupAddr.str(), "WORLD");
  EXPECT_EQ(v[0].NewestOnly, 0);
  EXPECT_EQ(v[0].Skip, 0);
  EXPECT_EQ(v[1].MagicName.str(), "NEWNAME");
  EXPECT_EQ(v[1].MemberOnly, 0);  // switches count when adding only
  EXPECT_EQ(v[2].MagicName.str(), "SSOFF");
  EXPECT_EQ(v[2].Status, kMagicInactive);
  EXPECT_EQ(v[2].SecuredOnly, 0);
  EXPECT_EQ(v[2].MemberOnly, 1);
  // /SSX switches the session on just as a bare /SS does; /SS- in the record before switched it
  // off.
  EXPECT_EQ(v[3].SecuredOnly, 1);
  // The two words after /N are joined with one blank, up to the next option.
  EXPECT_EQ(v[3].GroupAddr.str(), "2:5020/* 1:*");
  // Twelve characters were given and ten are kept.
  EXPECT_EQ(v[3].Password.str(), "1234567890");
  // The name given has 16 letters and 15 are stored. The /DEL and the listing by the full 16
  // letters therefore found nothing.
  EXPECT_EQ(v[4].MagicName.str(), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(v[5].MagicName.str(), "LATEST");
  EXPECT_EQ(v[5].FileSpec.str(), pub + "/b.zip");
  EXPECT_EQ(v[6].FileSpec.str(), pub + "/*.zip");  // /NEWEST counts for /UPD only
  EXPECT_EQ(v[7].FileSpec.str(), pub + "/*.arj");  // nothing found: the mask stays
  EXPECT_EQ(v[8].MagicName.str(), "SSOFF");
  EXPECT_EQ(v[8].Status, 0);

  // The listing shows every live record.
  auto list = Run("kzmagic", {});
  EXPECT_EQ(list.rc, 0);
  // Names are filled with dots to column 20: FILES takes 15 dots, NEWNAME 13. A second file
  // specification goes on its own line behind 20 blanks, and the inactive SSOFF is left out.
  EXPECT_EQ(list.out, kBanner +
                          "FILES.............../pub/*.ZIP\n"
                          "NEWNAME............./pub/b.zip\n"
                          "                    /pub/c.zip\n"
                          "SSX.................x\n"
                          "ABCDEFGHIJKLMNO.....long\n"
                          "LATEST.............." + pub + "/b.zip\n"
                          "MASK................" + pub + "/*.zip\n"
                          "NOMATCH............." + pub + "/*.arj\n"
                          "SSOFF...............again\n");
}

TEST_F(KzMagic, UsageAndMissingConfiguration) {
  auto help = Run("kzmagic", {"/?"});
  EXPECT_EQ(help.rc, 0);
  EXPECT_EQ(help.out.rfind(kBanner + "syntax: KZMagic <MagicName> [options]\n\noptions\n\n", 0), 0u) << help.out;
  // The plus-minus sign is two bytes in UTF-8 but one column on screen, so the 22 blanks are
  // counted by columns, not bytes.
  EXPECT_NE(help.out.find(" /SS\xC2\xB1" + std::string(22, ' ') + ": Secured Session  (default /S-)\n"),
            std::string::npos);
  EXPECT_NE(help.out.find(" /KZ\xC2\xB1" + std::string(22, ' ') + ": Vantorim Ravelo Session (default /P-)\n"),
            std::string::npos);
  EXPECT_NE(help.out.find(" /N <spec>                 : Nodes Allowed (Default WORLD)\n"), std::string::npos);
  std::filesystem::remove(sys + "KZCFG.STD");
  auto nocfg = Run("kzmagic", {"FILES"});
  // KZMAGIC.DAT does not exist here either, yet the message names the configuration: that check
  // comes first.
  EXPECT_EQ(nocfg.rc, 1);
  EXPECT_EQ(nocfg.out, kBanner + "Missing KZCFG.STD configuration File. Run KZSETUP\n");
}

}  // namespace
