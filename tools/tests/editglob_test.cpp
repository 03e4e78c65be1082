// The reader's and editor's settings: registry defaults, save and load, the values
// read in either stored form, user.ini per conference and the header filters.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/inilib.h"
#include "platform/registry.h"
#include "tests/support/kztest.h"
#include "tools/editglob.h"
#include "tools/userini.h"

namespace {

// Checks how the settings travel between memory, the registry and the INI files. SetUp moves the
// registry, UserPath and AdminDir into a temporary directory and fixes the screen height at 800,
// so the defaults do not depend on the machine; TearDown puts the process-wide state back for the
// tests that follow. The tests either save through the code under test or plant raw values with
// SetValue and SetDword, then load and compare. Where the stored form itself matters they read the
// hive as text or have Python parse the INI file.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* was = std::getenv("KZ_REGISTRY_DIR");
    // getenv's pointer may not outlive the setenv below, so the text is copied. An unset and an
    // empty variable both become "", and TearDown unsets it in either case.
    oldReg_ = was ? was : "";
    setenv("KZ_REGISTRY_DIR", (dir / "registry").c_str(), 1);
    UserPath = dir / "Users/";
    std::filesystem::create_directories(UserPath);
    AdminDir = dir.path();
    HeaderFilters.clear();
    SetScreenHeightSource([] { return 800; });
  }
  void TearDown() override {
    SetScreenHeightSource(nullptr);
    if (oldReg_.empty())
      unsetenv("KZ_REGISTRY_DIR");
    else
      setenv("KZ_REGISTRY_DIR", oldReg_.c_str(), 1);
    UserPath = "Users/";
    AdminDir.clear();
    HeaderFilters.clear();
  }
  // Writes a text value below the product key, creating the group if needed. The ASSERTs leave
  // this helper only; the test itself goes on.
  static void SetValue(const std::string& group, const std::string& name, const std::string& text) {
    plat::RegKey k;
    ASSERT_EQ(k.Create(plat::HKEY_LOCAL_MACHINE, std::string(editglob::kProductKey) + "\\" + group), 0u);
    ASSERT_EQ(plat::RegSetString(k.Handle(), name, text), 0u);
  }
  static void SetDword(const std::string& group, const std::string& name, uint32_t v) {
    plat::RegKey k;
    ASSERT_EQ(k.Create(plat::HKEY_LOCAL_MACHINE, std::string(editglob::kProductKey) + "\\" + group), 0u);
    ASSERT_EQ(plat::RegSetDword(k.Handle(), name, v), 0u);
  }
  static std::string Python(const std::string& script) {
    // The script stands between single quotes for the shell, so it must not contain one itself.
    // Errors are merged into the output, so a Python traceback shows up in the failed comparison.
    std::string cmd = "/usr/bin/python3 -c '" + script + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
  }

  // A fixture object is made for each test, so each starts with an empty registry and no user.ini.
  kztest::TempDir dir{"editglob"};
  std::string oldReg_;
};

TEST_F(Settings, FreshRegistryGivesTheDefaults) {
  TEditorOptions o;
  // A value that is no default, to show that loading overwrites what the record held: 6 is
  // expected below.
  o.FidoFlags = 12345;
  LoadEditorOptions(o);
  EXPECT_EQ(o.FolderLocation, "Folder/");
  EXPECT_EQ(o.FolderExtension, "CAB");
  EXPECT_EQ(o.DownloadPath, "");
  EXPECT_EQ(o.UploadPath, "");
  EXPECT_TRUE(o.InetFilterOn);
  EXPECT_FALSE(o.ShowKludges || o.SnoopMode || o.FollowLast || o.ReadSelected);
  EXPECT_TRUE(o.AutoJumpConf && o.Emoticons);
  EXPECT_EQ(o.LastConference, 0);
  EXPECT_EQ(o.KludgeColor, 0x0000FFu);
  EXPECT_EQ(o.HeaderColor, 0xFF0000u);
  EXPECT_EQ(o.QuoteColor, 0x00FF00u);
  EXPECT_EQ(o.SearchColor, 0xFFFFFFu);
  EXPECT_EQ(o.URLColor, 0xFF0000u);
  EXPECT_EQ(o.ReaderFont, (TmyFontData{"Courier New", 0, 10, 0xFFFF00, 0x000000}));
  EXPECT_EQ(o.DateFormat, "dd mmm yyyy,  hh:mma/p");
  EXPECT_TRUE(o.ToolPanel && o.MsgPanel && o.StatusPanel);
  EXPECT_TRUE(o.QuoteMail && o.AutoSpell);
  EXPECT_EQ(o.ExternalEditor, "");
  EXPECT_EQ(o.Signature, "");
  EXPECT_EQ(o.NewsAddress, "");
  // The doubled backslashes make a literal backslash and n: the header is kept with its escapes,
  // not with line breaks.
  EXPECT_EQ(o.ReplyHeader, "\\nOn #D# #TA#, #AN# wrote to #RN#:\\n");
  EXPECT_EQ(o.TagLine, "Vantorim Ravelo & Brakken!..... Nice!!!!");
  EXPECT_EQ(o.AutoSaveConf, -1);
  EXPECT_EQ(o.EditorFont, (TmyFontData{"Courier New", 0, 10, 0x000000, 0xFFFFFF}));
  EXPECT_EQ(o.FidoFlags, 6);
  EXPECT_TRUE(o.BeepDirect && o.UseSoundEvents);
  EXPECT_EQ(o.PrintFont, (TmyFontData{"Courier New", 0, 10, 0x000000, 0x000000}));
  EXPECT_EQ(o.BrowserCommand, "");
  // The product key is only opened: a load creates nothing.
  plat::RegKey k;
  EXPECT_NE(k.Open(plat::HKEY_LOCAL_MACHINE, editglob::kProductKey), 0u);
}

TEST_F(Settings, DefaultTextSizeFollowsTheScreenHeight) {
  // 480 is the last height that gives size 8 and 481 the first that gives 10. The print font stays
  // at 10 throughout.
  const std::pair<int, int32_t> cases[] = {{480, 8}, {481, 10}, {200, 8}, {1080, 10}};
  for (const auto& [height, size] : cases) {
    // The init-capture copies the height; a structured binding cannot be captured by name in
    // C++17.
    SetScreenHeightSource([h = height] { return h; });
    TEditorOptions o;
    SetEditorDefaults(o);
    EXPECT_EQ(o.ReaderFont.Size, size) << height;
    EXPECT_EQ(o.EditorFont.Size, size) << height;
    EXPECT_EQ(o.PrintFont.Size, 10) << height;
  }
}

TEST_F(Settings, SaveThenLoadGivesTheSameRecord) {
  TEditorOptions saved;
  SetEditorDefaults(saved);
  // Each value from here on differs from its default, so a field that saving or loading passed
  // over would come back as the default and not match.
  saved.FolderLocation = "/srv/folders/";
  saved.FolderExtension = "TXT";
  saved.DownloadPath = "/tmp/down/";
  saved.UploadPath = "/tmp/up/";
  saved.InetFilterOn = false;
  saved.ShowKludges = saved.SnoopMode = saved.FollowLast = saved.ReadSelected = true;
  saved.AutoJumpConf = saved.Emoticons = false;
  saved.LastConference = 17;
  saved.KludgeColor = 0x123456;
  saved.HeaderColor = 0x654321;
  saved.QuoteColor = 0x0A0B0C;
  saved.SearchColor = 0x00FFFF;
  saved.URLColor = 0x808080;
  saved.ReaderFont = {"DejaVu Sans Mono", kFontBold | kFontStrikeOut, 12, 0x00FF00, 0x202020};
  saved.DateFormat = "MM/DD/YY  HH:MMa/p";
  saved.ToolPanel = saved.MsgPanel = saved.StatusPanel = false;
  saved.QuoteMail = saved.AutoSpell = false;
  saved.ExternalEditor = "vi";
  saved.Signature = "Sig";
  saved.NewsAddress = "news@example.org";
  saved.ReplyHeader = "#AN# wrote:";
  // The default tag line is not empty, so a stored empty text has to be told apart from a missing
  // value.
  saved.TagLine = "";
  saved.AutoSaveConf = 5;
  // 1024 + 16 + 4 = 1044, which is the 00000414 looked for in the hive below.
  saved.FidoFlags = 1024 | 4 | 16;
  saved.EditorFont = {"Courier New", kFontItalic | kFontUnderline, 9, 0x111111, 0xEEEEEE};
  saved.PrintFont = {"Courier New", kFontStrikeOut, 11, 0, 0};
  saved.BeepDirect = saved.UseSoundEvents = false;
  saved.BrowserCommand = "firefox";
  ASSERT_EQ(SaveEditorOptions(saved, {}), 0u);
  TEditorOptions loaded;
  LoadEditorOptions(loaded);
  EXPECT_TRUE(loaded.SameStored(saved));
  EXPECT_EQ(loaded.ReaderFont, saved.ReaderFont);
  EXPECT_EQ(loaded.PrintFont.Style, kFontStrikeOut);

  // Integers, colours and Booleans are DWORD values, texts strings; the strike-out
  // flag is stored under its own spelling.
  const std::string hive = kztest::ReadFile(plat::RegHiveFile(plat::HKEY_LOCAL_MACHINE));
  EXPECT_NE(hive.find("\"Font.Strikout\"=dword:00000001"), std::string::npos) << hive;
  EXPECT_NE(hive.find("\"FidoFlags\"=dword:00000414"), std::string::npos);
  EXPECT_NE(hive.find("\"ShowKludges\"=dword:00000001"), std::string::npos);
  EXPECT_NE(hive.find("\"Extension\"=\"TXT\""), std::string::npos);

  // One font group alone, as a dialog writes it.
  TmyFontData f{"Mono", kFontStrikeOut, 14, 1, 2};
  ASSERT_EQ(WriteFontData("KZEdit\\Test", f), 0u);
  // Starts with bold set and strike-out clear, the reverse of what was stored, so the flags have
  // to be both cleared and set by the read.
  TmyFontData back{"x", kFontBold, 0, 0, 0};
  ReadFontData("KZEdit\\Test", back);
  EXPECT_EQ(back, f);
}

TEST_F(Settings, ValuesAreReadInEitherForm) {
  // Value names match whatever their case, and "1" counts as true.
  SetValue("KZEdit\\ReadOptions", "showkludges", "1");    // a Boolean as text, in another case
  // The dollar sign marks hexadecimal: "$00FF00" is read as 0x00FF00.
  SetValue("KZEdit\\ReadOptions", "KLUDGECOLOR", "$00FF00");
  SetValue("KZEdit\\ReadOptions", "LastConference", "42");
  SetDword("KZEdit\\Folder", "Extension", 7);             // a text as DWORD
  SetValue("KZEdit\\ReadOptions", "Emoticons", "False");
  SetValue("KZEdit\\ReadOptions", "SnoopMode", "not a flag");  // unreadable: the default stays
  // Longer than the setting may be: of the 80 characters the first 50 are kept.
  SetValue("KZEdit\\ReadOptions", "DateFormat", std::string(80, 'd'));
  SetValue("KZEdit\\ReadOptions", "Font.Size", "");          // empty: the default stays
  TEditorOptions o;
  LoadEditorOptions(o);
  EXPECT_TRUE(o.ShowKludges);
  EXPECT_EQ(o.KludgeColor, 0x00FF00u);
  EXPECT_EQ(o.LastConference, 42);
  EXPECT_EQ(o.FolderExtension, "7");
  EXPECT_FALSE(o.Emoticons);
  EXPECT_FALSE(o.SnoopMode);
  EXPECT_EQ(o.DateFormat, std::string(50, 'd'));
  // The default for the fixture's screen height of 800, which is above 480.
  EXPECT_EQ(o.ReaderFont.Size, 10);
}

TEST_F(Settings, UserIniPerConference) {
  const std::string file = UserIniPath();
  TUserConfInfo info;
  info.ReplyName = "Kept";
  // Without a file the read answers -1 and leaves the caller's record alone, unlike a missing
  // section in an existing file, which answers 0 and resets the record.
  EXPECT_EQ(ReadUserConfInfo(file, 5, info), -1);
  EXPECT_EQ(info.ReplyName, "Kept");
  // Reading must not create the file either.
  ASSERT_FALSE(std::filesystem::exists(file));

  info.ReplyName = "Jo Reader";
  // These two fields are not written to user.ini; the Python script checks that their keys are
  // absent.
  info.ConfName = "Not stored";
  info.Moderator = "Not stored either";
  info.ViewKludges = true;
  info.UseBrowser = false;
  info.Signature = "Hello\r\nWorld";
  info.TagLine = "Tag!";
  ASSERT_EQ(WriteUserConfInfo(file, 5, info), 0);
  ASSERT_TRUE(std::filesystem::exists(file));

  // A second parser shows that the file is ordinary INI. It lower-cases option names, hence
  // "confname" and "moderator" in the last check.
  const std::string py =
      "import configparser; c = configparser.RawConfigParser(); c.read(\"" + file +
      "\"); s = c[\"Conference_5\"]; print(s[\"ReplyName\"]); print(s[\"ViewKludges\"]); "
      "print(s[\"UseBrowser\"]); print(s[\"Signature\"]); print(s[\"TagLine\"]); "
      "print(\"confname\" in s, \"moderator\" in s)";
  // The line break of the signature is stored as a backslash and an n, which keeps the value on
  // one INI line.
  EXPECT_EQ(Python(py), "Jo Reader\n1\n0\nHello\\nWorld\nTag!\nFalse False\n");

  TUserConfInfo back;
  ASSERT_EQ(ReadUserConfInfo(file, 5, back), 0);
  EXPECT_EQ(back.ReplyName, "Jo Reader");
  EXPECT_TRUE(back.ViewKludges);
  EXPECT_FALSE(back.UseBrowser);
  EXPECT_EQ(back.Signature, "Hello\r\nWorld");
  EXPECT_EQ(back.TagLine, "Tag!");
  // Another conference's section is empty: the defaults.
  ASSERT_EQ(ReadUserConfInfo(file, 6, back), 0);
  // The record still held conference 5's values, so these checks prove that they were reset.
  EXPECT_EQ(back.ReplyName, "");
  EXPECT_FALSE(back.ViewKludges);
  EXPECT_EQ(back.Signature, "");

  // A bare line feed of the caller is a line break too, never a broken INI line.
  info.Signature = "One\nTwo";
  ASSERT_EQ(WriteUserConfInfo(file, 5, info), 0);
  ASSERT_EQ(ReadUserConfInfo(file, 5, back), 0);
  // The stored escape does not tell the two kinds of line break apart, so "\n" comes back as
  // "\r\n".
  EXPECT_EQ(back.Signature, "One\r\nTwo");
}

TEST_F(Settings, HeaderFilters) {
  // admin.ini is found whatever the case of its name.
  kztest::WriteFile(dir / "ADMIN.INI", "[InternetHeaderFilters]\nX-Mailer=1\nReceived=0\n[Other]\nA=1\n");
  EXPECT_EQ(AdminIniPath(), dir / "ADMIN.INI");
  // An entry from before the load, which must be replaced, not added to.
  std::vector<std::string> filters = {"Old=1"};
  ASSERT_TRUE(LoadDefaultFilters(filters));
  // The entries keep the order of the file, and those of [Other] stay out.
  EXPECT_EQ(filters, (std::vector<std::string>{"X-Mailer=1", "Received=0"}));

  AddHeaderFilter("Organization", 0, filters);
  EXPECT_EQ(filters.back(), "Organization=0");
  TEditorOptions o;
  SetEditorDefaults(o);
  ASSERT_EQ(SaveEditorOptions(o, filters), 0u);
  std::vector<std::string> stored;
  ASSERT_TRUE(IniReadSectionList(UserIniPath(), "InternetHeaderFilters", stored));
  EXPECT_EQ(stored, filters);

  // A filter removed before the next save is gone from user.ini; an empty list
  // leaves the section empty.
  filters.erase(filters.begin());
  // Saving replaces the whole section; merging would leave X-Mailer=1 behind.
  ASSERT_EQ(SaveEditorOptions(o, filters), 0u);
  ASSERT_TRUE(IniReadSectionList(UserIniPath(), "InternetHeaderFilters", stored));
  EXPECT_EQ(stored, (std::vector<std::string>{"Received=0", "Organization=0"}));
  ASSERT_EQ(SaveEditorOptions(o, {}), 0u);
  // An empty section reads as false, so the result does not tell it from a missing one.
  EXPECT_FALSE(IniReadSectionList(UserIniPath(), "InternetHeaderFilters", stored));

  // Without admin.ini there are no defaults; its name is then the lower-case one.
  std::filesystem::remove(dir / "ADMIN.INI");
  EXPECT_EQ(AdminIniPath(), dir / "admin.ini");
  EXPECT_FALSE(LoadDefaultFilters(filters));
  // The list still had two entries before the call: a failed load empties it.
  EXPECT_TRUE(filters.empty());
}

TEST_F(Settings, WebSiteAddressHasNoBuiltInValue) {
  // Filled beforehand to show that a failed read clears the caller's text.
  std::string url = "left over";
  EXPECT_FALSE(ReadWebSiteAddress(url));
  EXPECT_EQ(url, "");
  plat::RegKey k;
  // This value lives under the company key, not the product key, so SetValue cannot be used here.
  ASSERT_EQ(k.Create(plat::HKEY_LOCAL_MACHINE, std::string(editglob::kCompanyKey) + "\\Profile"), 0u);
  ASSERT_EQ(plat::RegSetString(k.Handle(), "WebSite", "https://quillbrook.example/"), 0u);
  EXPECT_TRUE(ReadWebSiteAddress(url));
  EXPECT_EQ(url, "https://quillbrook.example/");
}

}  // namespace
