// The cost table and dial translation table: the fdnode.ctl imports, the
// record editors, the files they write (byte by byte) and what the cost lookup
// and the dialler make of them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "config/core/costdial.h"
#include "config/core/flattable.h"
#include "tests/support/kztest.h"

namespace {

// The installation root for one test (the readers look in ROOT/SYSTEM/).
class RootAt {
 public:
  RootAt() : old_(RootDir()) {
    std::filesystem::create_directories(dir_.path() + "/SYSTEM");
    EXPECT_TRUE(SetRootDir(dir_.path()));
  }
  // The body runs before dir_ is destroyed, so the root no longer points into the temporary
  // directory when that goes.
  ~RootAt() { SetRootDir(old_); }
  std::string Root() const { return RootDir(); }
  std::string Sys() const { return SystemDir(); }

 private:
  kztest::TempDir dir_{"costdial"};
  std::string old_;
};

std::vector<std::string> Lines(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

// A 171-byte cost record image from its offsets.
std::string CostImage(const std::string& spec, int16_t cost, int16_t fee, const std::string& comment) {
  // Offsets count from 0: the spec's length at 5 and its up to 60 characters from 6, cost at 66,
  // fee at 68, the comment's length at 70 and its text from 71. The rest is expected to be 0.
  std::string b(171, '\0');
  b[5] = char(spec.size());
  std::memcpy(&b[6], spec.data(), spec.size());
  std::memcpy(&b[66], &cost, 2);
  std::memcpy(&b[68], &fee, 2);
  b[70] = char(comment.size());
  std::memcpy(&b[71], comment.data(), comment.size());
  return b;
}

struct CostRow {
  const char* spec;
  int16_t cost;
  const char* comment;
};
// An import gives mailer cost and user fee the same number, so a row has one cost that is checked
// against both.
void ExpectCosts(const std::vector<TCostRec>& got, const std::vector<CostRow>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].PhoneSpec.str(), want[i].spec) << i;
    EXPECT_EQ(got[i].MailerCost, want[i].cost) << i;
    EXPECT_EQ(got[i].UserFee, want[i].cost) << i;
    EXPECT_EQ(got[i].Comment.str(), want[i].comment) << i;
  }
}

TEST(CostImport, SectionEntriesAndCarriedComments) {
  // The section starts at COST, in upper or lower case, and ends at END; the DIAL section before
  // it and the 37 after it have no effect. "44-" has no prefix yet and gets "011-", while "1-212"
  // and "011-49" already start with one of the two and stay as they are.
  const auto recs = CostImport(Lines({"; fdnode.ctl", "DIAL", "  49- 0", "END", "", "cost 10", "44-", "1-212 5",
                                      "011-49 7", "33 25 ; France", "34 x", "% Spain and beyond", "35 ; Portugal",
                                      ";", "36", "END", "37 99"}),
                               "1-", "011-");
  // An entry with no cost gets 0, one whose cost is not a number gets -1. A comment stays in force
  // until another replaces it: France goes on to 34, and the bare ";" leaves Portugal standing for
  // 36.
  ExpectCosts(recs, {{"", 10, "Default Cost"},
                     {"011-", -1, "Default Intl Cost"},  // no third word
                     {"011-44-", 0, "Default Intl Cost"},
                     {"1-212", 5, "Default Intl Cost"},
                     {"011-49", 7, "Default Intl Cost"},
                     {"011-33", 25, "France"},
                     {"011-34", -1, "France"},  // not a number
                     {"011-35", 0, "Portugal"},
                     {"011-36", 0, "Portugal"}});
}

TEST(CostImport, WithoutSectionOrEnd) {
  EXPECT_TRUE(CostImport(Lines({"DIAL", "1 2", "END"}), "1-", "011-").empty());
  EXPECT_TRUE(CostImport({}, "1-", "011-").empty());
  // "COST" only inside a comment does not start the section.
  EXPECT_TRUE(CostImport(Lines({"; COST 10"}), "1-", "011-").empty());
  // The words after COST are the two default costs, 3 for the record without a spec and 4 for the
  // international prefix. With no END the section runs to the last line.
  ExpectCosts(CostImport(Lines({"COST 3 4", "44 9"}), "1-", "011-"),
              {{"", 3, "Default Cost"}, {"011-", 4, "Default Intl Cost"}, {"011-44", 9, "Default Intl Cost"}});
  // A 60-character spec gains the prefix and stays within the field.
  const auto longOne = CostImport(Lines({"COST", std::string(60, '9').c_str()}), "1-", "011-");
  ASSERT_EQ(longOne.size(), 3u);
  // "011-" and 60 nines would be 64 characters; the field holds 60, so the last four are lost.
  EXPECT_EQ(longOne[2].PhoneSpec.str(), "011-" + std::string(56, '9'));
}

TEST(DialImport, EntriesCommentsAndEnd) {
  // An entry is the text to match, the new number if there is one, then a comment after ";". Lines
  // before "dial" and after END give no record, so "49-89-" is left out.
  const auto recs = DialImport(Lines({"COST 10", "; before", "dial", "49-30- 030- ; Berlin local", "49-40-",
                                      "// Hamburg", "2:280/5 555-1234", "END", "49-89- 089-"}));
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].PhoneOrAddr.str(), "49-30-");
  EXPECT_EQ(recs[0].NewPhone.str(), "030-");
  EXPECT_EQ(recs[0].Comment.str(), "Berlin local");
  EXPECT_EQ(recs[1].PhoneOrAddr.str(), "49-40-");
  EXPECT_EQ(recs[1].NewPhone.str(), "");
  EXPECT_EQ(recs[1].Comment.str(), "Berlin local");  // the previous one carries over
  EXPECT_EQ(recs[2].Comment.str(), "/ Hamburg");      // the text after the first character
  EXPECT_EQ(recs[2].UseLongDistPrefix, 0);
  // Without "END" the file is read to its end; without "DIAL" nothing.
  EXPECT_EQ(DialImport(Lines({"DIAL", "1 2", "3 4"})).size(), 2u);
  EXPECT_TRUE(DialImport(Lines({"COST 10", "1 2"})).empty());
  // A comment is cut to its 20 characters.
  EXPECT_EQ(DialImport(Lines({"DIAL", "1 2 ; " "abcdefghijklmnopqrstuvwxyz"}))[0].Comment.str(),
            "abcdefghijklmnopqrst");
}

TEST(ImportFile, RelativeToRootAndMissing) {
  RootAt root;
  std::vector<std::string> lines;
  std::string error;
  EXPECT_EQ(ReadImportLines(root.Root(), "fdnode.ctl", lines, error), TImportRead::Missing);
  EXPECT_EQ(error, "File \"fdnode.ctl\" not found");
  kztest::WriteFile(root.Root() + "fdnode.ctl", "COST 10\r\n44 3\r\n");
  ASSERT_EQ(ReadImportLines(root.Root(), "fdnode.ctl", lines, error), TImportRead::Ok);
  EXPECT_EQ(lines, Lines({"COST 10", "44 3"}));
  // A directory cannot be read as a file.
  std::filesystem::create_directories(root.Root() + "dir.ctl");
  EXPECT_EQ(ReadImportLines(root.Root(), "dir.ctl", lines, error), TImportRead::Unreadable);
  EXPECT_NE(error.find("dir.ctl"), std::string::npos) << error;
}

TEST(CostTable, ImportedFileBytesAndLookup) {
  RootAt root;
  TFlatTable<TCostRec> table(root.Sys() + "KZCOST.DAT");
  table.Load();
  table.SetRecords(CostImport(Lines({"COST 10 20", "33 25 ; France", "33-1 ; Paris"}), "1-", "011-"));
  ASSERT_TRUE(table.Save().Ok);
  EXPECT_EQ(kztest::ReadFile(root.Sys() + "KZCOST.DAT"),
            CostImage("", 10, 10, "Default Cost") + CostImage("011-", 20, 20, "Default Intl Cost") +
                CostImage("011-33", 25, 25, "France") + CostImage("011-33-1", 0, 0, "Paris"));
  // The lookup reads what was written: the last match decides.
  uint16_t cost = 0, fee = 0;
  // The records "", "011-" and "011-33" all match, in that order, so 10 and 20 give way to 25.
  // With "-1" in place of "-2" the Paris record matches last, and its 0 counts as a cost.
  CostLookup("011-33-2-555", cost, fee);
  EXPECT_EQ(cost, 25);
  CostLookup("011-33-1-555", cost, fee);
  EXPECT_EQ(cost, 0);
  CostLookup("011-44-555", cost, fee);
  EXPECT_EQ(cost, 20);
  CostLookup("555-1234", cost, fee);
  EXPECT_EQ(fee, 10);
}

TEST(CostTable, DefaultAfterPrefixResetsTheCost) {
  RootAt root;
  TFlatTable<TCostRec> table(root.Sys() + "KZCOST.DAT");
  TCostEditModel m;
  TCostRec r{};
  std::string error;
  // The default comes second here, so it is the last match and its 4 replaces the 25 of "011-33";
  // in the other order 25 would stand.
  for (auto [spec, cost] : {std::pair{"011-33", "25"}, std::pair{"", "4"}}) {
    m.Phone = spec;
    m.Cost = cost;
    m.UserFee = "1";
    ASSERT_EQ(m.Store(r, error), TCostEditModel::TField::None) << error;
    table.Add(r);
  }
  ASSERT_TRUE(table.Save().Ok);
  uint16_t cost = 0, fee = 0;
  CostLookup("011-33-555", cost, fee);
  EXPECT_EQ(cost, 4);
}

TEST(CostEditor, NumbersCheckedTextsCut) {
  TCostRec r{};
  r.NotInUse = 1;
  r.MailerCost = 7;
  TCostEditModel m;
  m.Load(r);
  EXPECT_EQ(m.Cost, "7");
  std::string error;
  // 40000 is past 32767, the most the signed 16-bit field holds. In the two rows with cost "1" the
  // cost itself is valid and still 7 stays, so both numbers are checked before either is stored.
  struct Case {
    const char* cost;
    const char* fee;
    TCostEditModel::TField bad;
  } cases[] = {{"abc", "1", TCostEditModel::TField::Cost}, {"", "1", TCostEditModel::TField::Cost},
               {"1", "40000", TCostEditModel::TField::UserFee}, {"1", "2x", TCostEditModel::TField::UserFee}};
  for (const Case& c : cases) {
    m.Cost = c.cost;
    m.UserFee = c.fee;
    EXPECT_EQ(m.Store(r, error), c.bad) << c.cost << "/" << c.fee;
    EXPECT_EQ(r.MailerCost, 7);  // nothing taken
  }
  EXPECT_EQ(error, "'2x' is not a valid integer value");
  // Texts too long are cut without a refusal, to 60 and 50 characters; a negative cost and a
  // leading space are accepted.
  m.Phone = std::string(70, '1');
  m.Comment = std::string(70, 'c');
  m.Cost = "-1";
  m.UserFee = " 12";
  ASSERT_EQ(m.Store(r, error), TCostEditModel::TField::None);
  EXPECT_EQ(r.PhoneSpec.str(), std::string(60, '1'));
  EXPECT_EQ(r.Comment.str(), std::string(50, 'c'));
  EXPECT_EQ(r.MailerCost, -1);
  EXPECT_EQ(r.UserFee, 12);
  EXPECT_EQ(r.NotInUse, 1);  // kept as read
}

TEST(DialTable, FileBytesAndTranslation) {
  RootAt root;
  TFlatTable<TDialTransRec> table(root.Sys() + "KZTRANS.DAT");
  table.Load();
  EXPECT_EQ(DialRowTexts(table, 1), Lines({"", "", "", "", ""}));
  TDialEditModel m;
  TDialTransRec r{};
  m.OldPhone = "49-30-";
  m.NewPhone = "030-";
  m.Comment = "Berlin";
  m.Store(r);
  table.Add(r);
  r = TDialTransRec{};
  m.OldPhone = "2:280/5";
  m.NewPhone = std::string(70, '7');
  m.Comment = std::string(25, 'k');
  m.LongDist = true;
  m.Store(r);
  table.Add(r);
  // The columns are row number, match, new number, long distance and comment; the texts show as
  // Store cut them, 70 characters to 60 and 25 to 20.
  EXPECT_EQ(DialRowTexts(table, 2), Lines({"2", "2:280/5", std::string(60, '7').c_str(), "YES",
                                            std::string(20, 'k').c_str()}));
  ASSERT_TRUE(table.Save().Ok);
  const std::string bytes = kztest::ReadFile(root.Sys() + "KZTRANS.DAT");
  ASSERT_EQ(bytes.size(), 2u * 198);
  // Same scheme as the cost record: length bytes at 5, 66 and 127, each followed by room for its
  // text, 60, 60 and 20 characters, then the long distance flag at 148; the remaining bytes are 0.
  std::string second(198, '\0');
  second[5] = 7;
  std::memcpy(&second[6], "2:280/5", 7);
  second[66] = 60;
  std::memset(&second[67], '7', 60);
  second[127] = 20;
  std::memset(&second[128], 'k', 20);
  second[148] = 1;
  EXPECT_EQ(bytes.substr(198), second);
  bool ldOff = true;
  std::string out;
  // The match is a prefix: "49-30-" comes off, "030-" goes on and the rest, "1234", is kept.
  DialTranslate("49-30-1234", "", ldOff, out);
  EXPECT_EQ(out, "030-1234");
  EXPECT_TRUE(ldOff);
  // This number starts with no prefix in the table, so the match is by address; that record has
  // LongDist set, which turns ldOff from true to false.
  DialTranslate("49-40-1234", "2:280/5", ldOff, out);
  EXPECT_EQ(out, std::string(60, '7'));  // an address match dials the new number whole
  EXPECT_FALSE(ldOff);
}

TEST(DialTable, EmptiedByImportOrDeleteWritesAnEmptyFile) {
  RootAt root;
  const std::string path = root.Sys() + "KZTRANS.DAT";
  TDialTransRec r{};
  r.PhoneOrAddr = "1-";
  ASSERT_TRUE(SaveRecordFile<TDialTransRec>(path, {r}).Ok);
  TFlatTable<TDialTransRec> table(path);
  table.Load();
  // Lines without a DIAL section import as no records, and SetRecords puts that empty list in
  // place of the loaded record.
  table.SetRecords(DialImport(Lines({"COST 10"})));
  EXPECT_EQ(table.Count(), 0);
  EXPECT_EQ(kztest::ReadFile(path).size(), 198u);  // nothing written before OK
  ASSERT_TRUE(table.Save().Ok);
  EXPECT_EQ(kztest::ReadFile(path), "");
  ASSERT_TRUE(SaveRecordFile<TDialTransRec>(path, {r}).Ok);
  table.Load();
  ASSERT_TRUE(table.Delete(1));
  EXPECT_EQ(DialRowTexts(table, 1), Lines({"", "", "", "", ""}));
  ASSERT_TRUE(table.Save().Ok);
  EXPECT_EQ(kztest::ReadFile(path), "");
}

}  // namespace
