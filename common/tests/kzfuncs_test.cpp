/*
 * Checks table lookups, text helpers, record layouts and the moving of inbound files against real
 * files on disk. The fixture sets a root directory for each test and keeps the system directory in
 * sys. A test writes its table there first, as raw records or text, and then calls the lookup that
 * reads it. The move tests also fill the inbound directories and look at where the files end up.
 * The golden byte tests need no fixture: they pin the memory layout of two records, the property
 * that lets WriteRecs dump a record as it stands.
 */
#include "common/kzfuncs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/tests/cfg_testdir.h"

namespace fs = std::filesystem;

namespace {

template <typename Rec>
void WriteRecs(const std::string& path, const std::vector<Rec>& recs) {
  // Truncating replaces the contents under the same name, so the file holds exactly recs
  // afterwards. The stream closes on return, so a lookup that follows sees the whole table.
  // Records go out as their object bytes, so Rec must be flat, with its strings stored inside it.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (const auto& r : recs) f.write(reinterpret_cast<const char*>(&r), sizeof r);
}

class FuncsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is set before SystemDir() is asked for, because sys is taken once here. A failed
    // assertion in SetUp keeps the test body from running at all.
    ASSERT_TRUE(SetRootDir(dir.Root()));
    fs::create_directories(SystemDir());
    sys = SystemDir();
  }
  void Touch(const std::string& path, const std::string& text = "x") {
    // Parent directories are made on demand, so a test may name a file in an inbound directory
    // that does not exist yet. A file already there is overwritten.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  TestDir dir;
  std::string sys;
};

TEST_F(FuncsTest, ZoneNetmailConference) {
  EXPECT_EQ(GetZoneNetmailConference(2), 65535);  // no KZZONE.TXT
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // first lookup. The first line for zone 2 has no fourth word and is passed over in favour of the
  // later one with 12. For zone 3, x9 is no number and the next line counts: $1F is hexadecimal, 1
  // * 16 + 15 = 31. The line for zone 4 starts with a colon and is not taken, so the answer is
  // 65535, as for a zone that is not listed.
  std::ofstream(sys + "KZZONE.TXT") << "; netmail conferences\r\n"
                                       "ZONE 2 Europe\n"
                                       "// comment\n"
                                       "ZONE 2 Europe 12\n"
                                       "zone 1 America 7\n"
                                       "zone 3 Asia x9\n"
                                       "zone 3 Asia $1F\n"
                                       "\n"
                                       ":zone 4 Other 5\n";
  EXPECT_EQ(GetZoneNetmailConference(2), 12);
  EXPECT_EQ(GetZoneNetmailConference(1), 7);
  EXPECT_EQ(GetZoneNetmailConference(3), 31);  // a bad fourth word is passed over
  EXPECT_EQ(GetZoneNetmailConference(4), 65535);
  EXPECT_EQ(GetZoneNetmailConference(5), 65535);
}

TEST_F(FuncsTest, DialTranslationAndCosts) {
  bool off = true;
  std::string out;
  DialTranslate("49-30-1234", "", off, out);  // no table: unchanged, flag left alone
  EXPECT_EQ(out, "49-30-1234");
  EXPECT_TRUE(off);

  TDialTransRec unused{}, byAddr{}, byPrefix{};
  // This record stands first and its prefix "49-" fits the number dialled below, so "never" would
  // show up in the result if NotInUse were ignored.
  unused.NotInUse = 1;
  unused.PhoneOrAddr = "49-";
  unused.NewPhone = "never";
  byAddr.PhoneOrAddr = "2:240/1";
  byAddr.NewPhone = "555-0100";
  byAddr.UseLongDistPrefix = 1;
  byPrefix.PhoneOrAddr = "49-30-";
  byPrefix.NewPhone = "030-";
  WriteRecs(sys + "KZTRANS.DAT", std::vector<TDialTransRec>{unused, byAddr, byPrefix});
  DialTranslate("49-30-1234", "", off, out);
  // Only the matched prefix is exchanged: "49-30-" becomes "030-" and the remaining "1234" stays.
  EXPECT_EQ(out, "030-1234");
  EXPECT_TRUE(off);
  DialTranslate("49-30-1234", "2:240/1", off, out);
  EXPECT_EQ(out, "555-0100");
  EXPECT_FALSE(off);
  // A phone number matches by its beginning, but an address has to match whole: "2:240/1" does not
  // fit "2:240/10". With no match the flag keeps the false left by the call before.
  DialTranslate("1-800-5", "2:240/10", off, out);
  EXPECT_EQ(out, "1-800-5");
  EXPECT_FALSE(off);

  // Starting at 9 shows that a lookup without a table writes 0 rather than leaving the caller's
  // value.
  uint16_t cost = 9, fee = 9;
  CostLookup("49-30-1", cost, fee);
  EXPECT_EQ(cost, 0);
  // The record any keeps an empty PhoneSpec, which matches every number, so its place in the file
  // matters: written last it overrides local, written first it serves as the default for numbers
  // such as "1-212".
  TCostRec local{}, any{};
  local.PhoneSpec = "49-30-";
  local.MailerCost = 5;
  local.UserFee = 6;
  any.MailerCost = 1;
  any.UserFee = 2;
  WriteRecs(sys + "KZCOST.DAT", std::vector<TCostRec>{local, any});
  CostLookup("49-30-1", cost, fee);
  EXPECT_EQ(cost, 1);  // the last matching record decides
  EXPECT_EQ(fee, 2);
  WriteRecs(sys + "KZCOST.DAT", std::vector<TCostRec>{any, local});
  CostLookup("49-30-1", cost, fee);
  EXPECT_EQ(cost, 5);
  CostLookup("1-212", cost, fee);
  EXPECT_EQ(cost, 1);
}

// The tables are kept between lookups: a table rewritten in place with the same
// size, one replaced by a renamed file, and one removed are all seen at the
// next lookup.
TEST_F(FuncsTest, KeptTablesFollowTheirFiles) {
  // The two costs alternate so that each expected value differs from the one before, 3, 4, 3 and
  // then 0; a stale table would fail at whichever step kept it.
  TCostRec a{}, b{};
  a.MailerCost = 3;
  b.MailerCost = 4;
  uint16_t cost = 0, fee = 0;
  WriteRecs(sys + "KZCOST.DAT", std::vector<TCostRec>{a});
  CostLookup("1", cost, fee);
  EXPECT_EQ(cost, 3);
  WriteRecs(sys + "KZCOST.DAT", std::vector<TCostRec>{b});
  CostLookup("1", cost, fee);
  EXPECT_EQ(cost, 4);
  WriteRecs(sys + "KZCOST.NEW", std::vector<TCostRec>{a, a});
  ASSERT_EQ(std::rename((sys + "KZCOST.NEW").c_str(), (sys + "KZCOST.DAT").c_str()), 0);
  CostLookup("1", cost, fee);
  EXPECT_EQ(cost, 3);
  ASSERT_EQ(std::remove((sys + "KZCOST.DAT").c_str()), 0);
  CostLookup("1", cost, fee);
  EXPECT_EQ(cost, 0);

  TDialTransRec t{};
  t.PhoneOrAddr = "1-";
  t.NewPhone = "one-";
  WriteRecs(sys + "KZTRANS.DAT", std::vector<TDialTransRec>{t});
  bool off = true;
  std::string out;
  DialTranslate("1-2", "", off, out);
  EXPECT_EQ(out, "one-2");
  t.NewPhone = "uno-";
  WriteRecs(sys + "KZTRANS.DAT", std::vector<TDialTransRec>{t});
  DialTranslate("1-2", "", off, out);
  EXPECT_EQ(out, "uno-2");
}

TEST_F(FuncsTest, FlagTexts) {
  EXPECT_EQ(MailFlagsToStr(1024 + 1 + 16), "Crash Hold KillMsg");
  EXPECT_EQ(MailFlagsToStr(0), "");
  // Bits without a word add nothing: all 32 bits set give just these nine words.
  EXPECT_EQ(MailFlagsToStr(0xFFFFFFFF), "Crash Immed Hold Direct KillFile KillMsg Trunc Locked Sent");
  EXPECT_EQ(SessionTypesToStr(2 + 4), "EMSI, Wazoo");
  EXPECT_EQ(SessionTypesToStr(16), "FTS-0001");
  // Bit 1 brings in names whose own bits are not set: 1 + 2 lists all four, and EMSI, which bit 2
  // also gives, appears once.
  EXPECT_EQ(SessionTypesToStr(1 + 2), "EMSI, Wazoo, DietIFNA, FTS-0001");
  EXPECT_EQ(SessionTypesToStr(8 + 16), "DietIFNA, FTS-0001");
  EXPECT_EQ(SessionTypesToStr(0), "");
}

TEST_F(FuncsTest, NodelistsMoveOnlyFromTheSecureInbound) {
  TKZConfig cfg;
  ASSERT_TRUE(FillConfigDefaults(cfg, RootDir()));
  const std::string inbound = cfg.InboundPath.str(), unsecure = cfg.UnSecurePath.str();
  const std::string nlDir = RootDir() + "NODELIST/";
  fs::create_directories(nlDir);
  TNlDefRec fido{}, off{}, nomove{};
  fido.NodelistName = "NODELIST";
  fido.DiffName = "NODEDIFF";
  fido.Dir = nlDir;
  fido.MoveInbound = 1;
  // The copy differs from fido in its list name and in being switched off, so a file named OFFLIST
  // can match this definition alone.
  off = fido;
  off.NotInUse = 1;
  off.NodelistName = "OFFLIST";
  nomove.NodelistName = "KEEPLIST";
  nomove.Dir = nlDir;
  WriteRecs(sys + "KZNLDEF.DAT", std::vector<TNlDefRec>{fido, off, nomove});

  Touch(unsecure + "NODELIST.123", "forged");
  EXPECT_FALSE(MoveInboundNodelists(cfg, unsecure));
  EXPECT_TRUE(fs::exists(unsecure + "NODELIST.123"));
  EXPECT_FALSE(fs::exists(nlDir + "NODELIST.123"));

  // The lower-case name still matches the definition NODELIST, and the extension is left open. The
  // diff below is found through DiffName instead.
  Touch(inbound + "nodelist.123", "new list");
  Touch(nlDir + "nodelist.123", "old list");
  Touch(inbound + "NODEDIFF.A23");
  Touch(inbound + "OFFLIST.001");
  fs::create_directories(inbound + "NODELIST.DIR");
  EXPECT_TRUE(MoveInboundNodelists(cfg, inbound.substr(0, inbound.size() - 1)));  // without the "/"
  std::ifstream moved(nlDir + "nodelist.123");
  std::string text;
  std::getline(moved, text);
  EXPECT_EQ(text, "new list");  // replaced
  EXPECT_TRUE(fs::exists(nlDir + "NODEDIFF.A23"));
  EXPECT_TRUE(fs::exists(inbound + "OFFLIST.001"));    // definition not in use
  EXPECT_TRUE(fs::is_directory(inbound + "NODELIST.DIR"));  // only files move

  Touch(inbound + "KEEPLIST.200");
  EXPECT_TRUE(MoveInboundNodelists(cfg, inbound));  // matched, not moved (switch off)
  EXPECT_TRUE(fs::exists(inbound + "KEEPLIST.200"));
  fs::remove(inbound + "KEEPLIST.200");
  // OFFLIST.001 and the directory NODELIST.DIR are still in the inbound, but neither counts as a
  // match, so the answer turns false once KEEPLIST.200 is gone.
  EXPECT_FALSE(MoveInboundNodelists(cfg, inbound));
}

TEST_F(FuncsTest, NodelistsOfAnUnprotectedSessionAreMovedAside) {
  TKZConfig cfg;
  ASSERT_TRUE(FillConfigDefaults(cfg, RootDir()));
  const std::string inbound = cfg.InboundPath.str(), unsecure = cfg.UnSecurePath.str();
  fs::create_directories(unsecure);
  TNlDefRec fido{}, nomove{};
  fido.NodelistName = "NODELIST";
  fido.DiffName = "NODEDIFF";
  fido.Dir = RootDir() + "NODELIST/";
  fido.MoveInbound = 1;
  nomove.NodelistName = "KEEPLIST";
  WriteRecs(sys + "KZNLDEF.DAT", std::vector<TNlDefRec>{fido, nomove});

  Touch(inbound + "nodelist.123", "forged list");
  Touch(inbound + "NODEDIFF.A23");
  Touch(inbound + "KEEPLIST.200");
  Touch(unsecure + "NODELIST.123", "older forged list");
  // The second argument is the directory to take files from and the third the one to put them in.
  // A source other than the secure inbound is refused, and so is an empty target.
  EXPECT_FALSE(MoveInboundNodelistsAside(cfg, unsecure, inbound));  // only from the secure inbound
  EXPECT_FALSE(MoveInboundNodelistsAside(cfg, inbound, ""));
  EXPECT_TRUE(MoveInboundNodelistsAside(cfg, inbound, unsecure));
  EXPECT_FALSE(fs::exists(inbound + "nodelist.123"));
  EXPECT_FALSE(fs::exists(inbound + "NODEDIFF.A23"));
  EXPECT_TRUE(fs::exists(unsecure + "nodelist.123"));
  EXPECT_TRUE(fs::exists(unsecure + "NODEDIFF.A23"));
  EXPECT_TRUE(fs::exists(inbound + "KEEPLIST.200"));  // never installed, left alone
  // A later protected session finds nothing to install.
  EXPECT_TRUE(MoveInboundNodelists(cfg, inbound));  // KEEPLIST matches, is not moved
  EXPECT_FALSE(fs::exists(fido.Dir.str() + "nodelist.123"));
  // KEEPLIST.200 is still there, yet the answer is false: a definition with MoveInbound off does
  // not count here, whereas MoveInboundNodelists above reports true for the same file.
  EXPECT_FALSE(MoveInboundNodelistsAside(cfg, inbound, unsecure));
}

TEST_F(FuncsTest, EchoListsMoveOnlyFromTheSecureInbound) {
  TKZConfig cfg;
  ASSERT_TRUE(FillConfigDefaults(cfg, RootDir()));
  const std::string inbound = cfg.InboundPath.str(), nano = cfg.NaNoPath.str();
  fs::create_directories(nano);
  TNetworkRec mail{}, manual{}, file{};
  mail.Name = "FIDONET";
  // NaFile is given without an extension and matches FIDONET.NA, while NoFile holds the complete
  // file name.
  mail.NaFile = "FIDONET";
  mail.NoFile = "FIDO.DES";
  mail.AutoUpdate = 1;
  mail.MoveLists = 1;
  manual = mail;
  manual.Name = "MANUAL";
  manual.NaFile = "MANUAL";
  manual.MoveLists = 0;
  file = mail;
  file.Name = "FILENET";
  file.NaFile = "FILEECHO";
  file.NoFile = "";
  WriteRecs(sys + "KZMNET.DAT", std::vector<TNetworkRec>{mail, manual});
  WriteRecs(sys + "KZFNET.DAT", std::vector<TNetworkRec>{file});

  Touch(cfg.UnSecurePath.str() + "FIDONET.NA");
  EXPECT_FALSE(MoveEchoListFiles(cfg, cfg.UnSecurePath.str(), nano));
  EXPECT_FALSE(fs::exists(nano + "FIDONET.NA"));

  Touch(inbound + "fidonet.na");
  Touch(inbound + "FIDO.DES");
  Touch(inbound + "MANUAL.NA");
  Touch(inbound + "FILEECHO.NA");
  EXPECT_TRUE(MoveEchoListFiles(cfg, inbound, nano));
  EXPECT_TRUE(fs::exists(nano + "fidonet.na"));  // keeps the name it arrived with
  EXPECT_TRUE(fs::exists(nano + "FIDO.DES"));
  EXPECT_TRUE(fs::exists(nano + "FILEECHO.NA"));
  EXPECT_TRUE(fs::exists(inbound + "MANUAL.NA"));
  // MANUAL.NA is the only list left, and its network has MoveLists off, so nothing is reported.
  EXPECT_FALSE(MoveEchoListFiles(cfg, inbound, nano));

  TNetworkRec rec{};
  // The first argument picks the table: 1 finds the networks written to KZMNET.DAT, 2 those in
  // KZFNET.DAT, and 3 finds nothing.
  ASSERT_TRUE(FindNetworkRec(1, "MANUAL", rec));
  EXPECT_EQ(rec.NaFile.str(), "MANUAL");
  EXPECT_FALSE(FindNetworkRec(1, "manual", rec));  // case counts
  EXPECT_TRUE(FindNetworkRec(2, "FILENET", rec));
  EXPECT_FALSE(FindNetworkRec(3, "FILENET", rec));
}

TEST_F(FuncsTest, UploaderNamesAndRecordHelpers) {
  TUploaderRec a{}, b{};
  a.Addr = TFtnAddr{2, 240, 1, 0};
  a.Name = "Uploader One";
  b.Addr = TFtnAddr{2, 240, 1, 5};
  b.Name = "Point Five";
  EXPECT_EQ(UploaderNameOf(TFtnAddr{2, 240, 1, 5}), "");
  WriteRecs(sys + "KZUPLDNM.DAT", std::vector<TUploaderRec>{a, b});
  EXPECT_EQ(UploaderNameOf(TFtnAddr{2, 240, 1, 5}), "Point Five");
  EXPECT_EQ(UploaderNameOf(TFtnAddr{2, 240, 1, 0}), "Uploader One");
  // All parts of the address count: zone 1 finds nothing although net, node and point agree with a
  // record.
  EXPECT_EQ(UploaderNameOf(TFtnAddr{1, 240, 1, 0}), "");

  char pwd[8];
  StrToChar8(pwd, "NINECHARS");
  // Eight characters fill the array with no terminator, so the length has to be given when reading
  // it back. A shorter text is padded with zeros, which also clears what the longer one left
  // behind.
  EXPECT_EQ(std::string(pwd, 8), "NINECHAR");
  StrToChar8(pwd, "AB");
  EXPECT_EQ(std::string(pwd, 8), std::string("AB\0\0\0\0\0\0", 8));

  const std::string f = dir.Path("req.bin");
  // The file is 583 + 10 = 593 bytes long: one full record, answered with 0, and a short one,
  // answered with 100. After the short read the rest of the buffer is zeroed, so rec[10] no longer
  // holds the 'r' of the first record.
  std::ofstream(f, std::ios::binary) << std::string(583, 'r') << std::string(10, 's');
  int fd = open(f.c_str(), O_RDONLY);
  uint8_t rec[583];
  EXPECT_EQ(ReadRecord583(fd, rec), 0);
  EXPECT_EQ(rec[582], 'r');
  EXPECT_EQ(ReadRecord583(fd, rec), 100);
  EXPECT_EQ(rec[9], 's');
  EXPECT_EQ(rec[10], 0);
  close(fd);
}

}  // namespace

namespace {

// The bytes of an announcement rule written field by field at the offsets of the file format.
TEST(TicAnnounceRecord, GoldenBytes) {
  TTicAnnounceRec r{};
  r.Reserved4 = 1;
  r.EchoTag = "NODEDIFF";
  r.Conference = 0x1234;
  r.AutoPost = 1;
  r.IgnoreMsgAnnounce = 1;
  r.Private = 1;
  r.ToName = "All";
  r.FromName = "Sys Op";
  r.Subject = "New files";
  r.NetmailAddr = TFtnAddr{2, 250, 77, 3};
  r.NetmailFlags = 0x0404;
  r.HeaderTpl = "TANN.TPL";
  r.FooterTpl = "FANN.TPL";
  r.Aka = -1;
  r.FileTpl = "ANN.TPL";
  r.Network = "FIDONET";
  r.Created = 0x5A6B7C8Du;
  r.Group = "GRP1";

  std::vector<uint8_t> img(442, 0);
  // A string field is a length byte followed by its characters; the unused tail stays zero, so the
  // record must not hold leftovers there either.
  auto str = [&](size_t off, const std::string& s) {
    img[off] = uint8_t(s.size());
    std::copy(s.begin(), s.end(), img.begin() + long(off) + 1);
  };
  // Low byte first: 0x1234 is stored as 34 12. Created is written below as two such halves, the
  // low one first, giving 8D 7C 6B 5A.
  auto u16 = [&](size_t off, uint16_t v) {
    img[off] = uint8_t(v);
    img[off + 1] = uint8_t(v >> 8);
  };
  img[4] = 1;
  str(5, "NODEDIFF");
  u16(86, 0x1234);
  img[88] = img[89] = img[90] = 1;
  str(91, "All");
  str(162, "Sys Op");
  str(233, "New files");
  u16(304, 2), u16(306, 250), u16(308, 77), u16(310, 3);
  u16(312, 0x0404);
  str(314, "TANN.TPL");
  str(327, "FANN.TPL");
  u16(340, 0xFFFF);
  str(342, "ANN.TPL");
  str(356, "FIDONET");
  u16(372, 0x7C8D), u16(374, 0x5A6B);
  str(376, "GRP1");
  const auto* p = reinterpret_cast<const uint8_t*>(&r);
  // Comparing vectors also compares their lengths, so a record that is not exactly 442 bytes long
  // fails even if its fields agree.
  EXPECT_EQ(std::vector<uint8_t>(p, p + sizeof r), img);
}

}  // namespace

// The nodelist definition record, filled field by field, against its byte image.
TEST(NlDefRecord, GoldenBytes) {
  TNlDefRec r{};
  r.NotInUse = 0x01;
  r.NodelistName = "NODELIST";
  r.DiffName = "NODEDIFF";
  r.NetName = "FIDONET";
  r.Dir = "/nl/";
  r.DeleteNewDiff = 1;
  r.DeleteOldList = 1;
  r.CompiledStamp = 0x60215A8Cu;
  r.MoveInbound = 1;
  r.CompressNewList = 1;
  r.ArchiverTag = "ZIP";
  // The last element lies at 131 + 37 = 168, the final byte of the 169, so this pins the end of
  // the record.
  r.Reserved131[37] = 0xEE;
  std::string want(169, '\0');
  auto put = [&](size_t off, std::string_view bytes) { want.replace(off, bytes.size(), bytes); };
  put(4, "\x01");
  put(5, "\x08NODELIST");
  put(14, "\x08NODEDIFF");
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // F would join it and make the single byte 7F.
  put(23, "\x07""FIDONET");
  put(39, "\x04/nl/");
  put(119, "\x01\x01");
  put(121, "\x8C\x5A\x21\x60");
  put(125, "\x01\x01");
  put(127, "\x03ZIP");
  put(168, "\xEE");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r), sizeof r), want);
}
