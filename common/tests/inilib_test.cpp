/*
 * Checks the INI class and its one-shot routines against real files, each test in a temporary
 * directory of its own. Tests either lay down a file's text first or let the class write it, then
 * compare what the readers return and, where writing matters, the exact bytes left on disk. Tests
 * share no state, but inside one test the order counts, since later expectations build on earlier
 * writes. The last test hands a written file to an independent parser.
 */
#include "common/inilib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/test_util.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;

TEST(IniFile, ReadsTheWindowsFormat) {
  kztest::TempDir dir;
  kztest::WriteFile(dir / "a.ini",
                    "; comment\r\n"
                    "[IniInfo]\r\nVersion=1.2\r\nCopyRight = (c) me \r\n"
                    "[ Main ]\r\n  Name  =  Joe Sysop  \r\nQuoted=\"  padded  \"\r\nSingle='x'\r\nEmpty=\r\n"
                    "NoEquals\r\nDup=first\r\nDup=second\r\n"
                    "[main]\r\nLater=ignored\r\n");
  TPrivateIniFile ini(dir / "a.ini");
  EXPECT_EQ(ini.Version, "1.2");
  EXPECT_EQ(ini.CopyRight, "(c) me");
  EXPECT_EQ(ini.About, "");
  // Sections and keys match whatever their case, and blanks around the header name, the key and
  // the value are dropped. Quotes protect blanks: one enclosing pair, double or single, is removed
  // and what is inside stays as written.
  EXPECT_EQ(ini.ReadString("MAIN", "name", "d"), "Joe Sysop");
  EXPECT_EQ(ini.ReadString("Main", "Quoted", "d"), "  padded  ");
  EXPECT_EQ(ini.ReadString("Main", "Single", "d"), "x");
  // An empty value gives the default, just as a missing key does.
  EXPECT_EQ(ini.ReadString("Main", "Empty", "d"), "d");
  EXPECT_EQ(ini.ReadString("Main", "Missing", "d"), "d");
  EXPECT_EQ(ini.ReadString("Main", "Dup", "d"), "first");
  // The second [main] repeats [ Main ] in another case. Lookups stop at the first section of a
  // name, so Later is not found, just as the first Dup wins over the second.
  EXPECT_EQ(ini.ReadString("Main", "Later", "d"), "d");
  EXPECT_EQ(ini.ReadString("Nowhere", "Name", ""), "");
  Strings keys;
  ini.ReadSection("main", keys);
  // Keys are listed in file order with the file's spelling, a repeated key once, and a line
  // without an equals sign counts as a key.
  EXPECT_EQ(keys, (Strings{"Name", "Quoted", "Single", "Empty", "NoEquals", "Dup"}));
  Strings sections;
  ini.ReadSections(sections);
  EXPECT_EQ(sections, (Strings{"IniInfo", "Main"}));
}

TEST(IniFile, MissingFileReadsDefaults) {
  kztest::TempDir dir;
  TPrivateIniFile ini(dir / "none.ini");
  EXPECT_EQ(ini.ReadString("S", "K", "def"), "def");
  EXPECT_TRUE(ini.ReadBool("S", "K", true));
  // The old entry shows that the list is cleared even when there is no file to read.
  Strings s{"old"};
  ini.ReadSection("S", s);
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(fs::exists(dir / "none.ini"));
}

TEST(IniFile, BareNameIsTakenFromTheCurrentDirectory) {
  kztest::TempDir dir;
  auto old = fs::current_path();
  // The current directory belongs to the whole process, so it is put back before the file is
  // looked for by its full path. The check in between is an EXPECT, which lets the test go on to
  // that step when it fails.
  fs::current_path(dir.path());
  {
    TPrivateIniFile ini("user.ini");
    EXPECT_EQ(ini.FileName, "./user.ini");
    ini.WriteString("User", "Name", "x");
  }
  fs::current_path(old);
  EXPECT_TRUE(fs::exists(dir / "user.ini"));
  TPrivateIniFile withDir(dir / "user.ini");
  EXPECT_EQ(withDir.FileName, dir / "user.ini");
  EXPECT_EQ(withDir.ReadString("user", "name", ""), "x");
}

TEST(IniFile, Bools) {
  kztest::TempDir dir;
  kztest::WriteFile(dir / "b.ini", "[B]\nt1=Yes\nt2=ON\nt3=2\nt4=true\nf1=No\nf2=OFF\nf3=0\nf4=False\ne=\n");
  TPrivateIniFile ini(dir / "b.ini");
  // Each key is read with the opposite default, so a value that was not recognised would show up
  // as a failure.
  for (const char* k : {"t1", "t2", "t3", "t4"}) EXPECT_TRUE(ini.ReadBool("B", k, false)) << k;
  for (const char* k : {"f1", "f2", "f3", "f4"}) EXPECT_FALSE(ini.ReadBool("B", k, true)) << k;
  EXPECT_TRUE(ini.ReadBool("B", "e", true));
  EXPECT_FALSE(ini.ReadBool("B", "missing", false));
  ini.WriteBool("B", "w1", true);
  ini.WriteBool("B", "w0", false);
  EXPECT_EQ(ini.ReadString("B", "w1", ""), "1");
  EXPECT_EQ(ini.ReadString("B", "w0", ""), "0");
}

TEST(IniFile, WritesKeepOtherLinesAndLineEnds) {
  kztest::TempDir dir;
  std::string path = dir / "k.ini";
  kztest::WriteFile(path, "; keep me\r\n[One]\r\nA=1\r\n\r\n[Two]\r\nB=2\r\n");
  chmod(path.c_str(), 0600);
  TPrivateIniFile ini(path);
  ini.WriteString("one", "a", "10");  // replaces, in the existing section
  ini.WriteString("One", "C", "3");   // appended to its section, before the blank line
  ini.WriteString("Three", "D", "4");
  // The replaced line takes the caller's spelling of the key (a for A), while the header stays
  // [One]. Added lines end in CRLF like the rest of the file.
  EXPECT_EQ(kztest::ReadFile(path), "; keep me\r\n[One]\r\na=10\r\nC=3\r\n\r\n[Two]\r\nB=2\r\n[Three]\r\nD=4\r\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No work file is left behind.
  size_t n = 0;
  for (auto& e : fs::directory_iterator(dir.path())) (void)e, ++n;
  EXPECT_EQ(n, 1u);
}

TEST(IniFile, SeesChangesMadeByOthers) {
  kztest::TempDir dir;
  std::string path = dir / "c.ini";
  // Both objects exist before the file does, so b can only see K1 by looking at the disk again
  // after it was made.
  TPrivateIniFile a(path), b(path);
  a.WriteString("S", "K1", "a");
  EXPECT_EQ(b.ReadString("S", "K1", ""), "a");
  b.WriteString("S", "K2", "b");
  a.WriteString("S", "K3", "c");  // does not lose K2
  TPrivateIniFile c(path);
  EXPECT_EQ(c.ReadString("S", "K2", ""), "b");
  EXPECT_EQ(c.ReadString("S", "K3", ""), "c");
}

TEST(IniFile, ConcurrentWritersLoseNothing) {
  kztest::TempDir dir;
  std::string path = dir / "w.ini";
  std::vector<std::thread> threads;
  // Four threads, each with its own object, write 25 distinct keys: 4 * 25 = 100. A writer that
  // saved over another's change from an older reading would leave fewer.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      TPrivateIniFile ini(path);
      for (int i = 0; i < 25; ++i) ini.WriteString("S", "T" + std::to_string(t) + "K" + std::to_string(i), "v");
    });
  for (auto& th : threads) th.join();
  Strings keys;
  TPrivateIniFile(path).ReadSection("S", keys);
  EXPECT_EQ(keys.size(), 100u);
}

TEST(IniFile, RefusesWhatWouldCorruptTheFile) {
  kztest::TempDir dir;
  std::string path = dir / "r.ini";
  TPrivateIniFile ini(path);
  ini.WriteString("S", "K", "v");
  struct Case {
    const char *section, *key, *value;
  } cases[] = {
      {"S", "K", "v\n[Evil]\nx=1"}, {"S]x", "K", "v"}, {"S", "K=x", "v"}, {"", "K", "v"},
      {"S", "", "v"},               {"S", "[K", "v"},  {"S", ";K", "v"},  {"S\r\nT", "K", "v"},
  };
  // Each case would change the file's structure if written as given: a line break starts a new
  // line, a bracket ends or opens a header, an equals sign moves the end of the key, a semicolon
  // makes a comment.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key + "/" + c.value);
    try {
      ini.WriteString(c.section, c.key, c.value);
      ADD_FAILURE() << "no exception";
    } catch (const EIniFileException& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
    }
  }
  EXPECT_EQ(kztest::ReadFile(path), "[S]\nK=v\n");
}

TEST(IniFile, WriteFailureRaisesNamingTheFile) {
  kztest::TempDir dir;
  std::string path = dir / "missing-dir/x.ini";
  TPrivateIniFile ini(path);
  try {
    ini.WriteString("S", "K", "v");
    FAIL() << "no exception";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
    EXPECT_FALSE(e.Reason.empty());
  }
  // Root may write despite the permission bits, so this part would not fail as expected there.
  if (geteuid() != 0) {
    // A directory that may not be written.
    std::string ro = dir / "ro";
    fs::create_directories(ro);
    kztest::WriteFile(ro + "/y.ini", "[S]\nK=1\n");
    chmod(ro.c_str(), 0555);
    TPrivateIniFile r(ro + "/y.ini");
    EXPECT_THROW(r.WriteString("S", "K", "2"), EIniFileException);
    EXPECT_EQ(r.ReadString("S", "K", ""), "1");
    // Entries can't be deleted from a directory without write permission, so it is given back
    // before cleanup.
    chmod(ro.c_str(), 0755);
  }
}

TEST(IniFile, SectionValuesAndLongKeyLists) {
  kztest::TempDir dir;
  kztest::WriteFile(dir / "v.ini", "[S]\na=1\nb=\nc=x\n");
  TPrivateIniFile ini(dir / "v.ini");
  Strings v;
  ini.ReadSectionValues("S", v);
  // A key with an empty value is left out of the values.
  EXPECT_EQ(v, (Strings{"a=1", "c=x"}));
  // Key names of more than 8,190 characters in all.
  std::string text = "[Big]\n";
  // Each name has 11 + 5 = 16 characters; with one terminator each, 500 names take 500 * 17 =
  // 8,500. The last number is 10000 + 499.
  for (int i = 0; i < 500; ++i) text += "LongKeyName" + std::to_string(10000 + i) + "=v\n";
  kztest::WriteFile(dir / "big.ini", text);
  Strings keys;
  TPrivateIniFile(dir / "big.ini").ReadSection("Big", keys);
  ASSERT_EQ(keys.size(), 500u);
  EXPECT_EQ(keys.back(), "LongKeyName10499");
  // Values are read up to 1,023 characters.
  TPrivateIniFile w(dir / "long.ini");
  w.WriteString("S", "K", std::string(2000, 'z'));
  EXPECT_EQ(w.ReadString("S", "K", "").size(), 1023u);
}

TEST(IniFile, OneShotRoutines) {
  kztest::TempDir dir;
  std::string path = dir / "o.ini";
  std::string value = "x";
  IniReadString("", "S", "K", value, "def");
  EXPECT_EQ(value, "def");
  Strings list;
  EXPECT_FALSE(IniReadSectionList(path, "", list));
  EXPECT_FALSE(IniWriteSectionList(path, "", {"a=1"}));
  EXPECT_FALSE(IniWriteSectionList("", "S", {"a=1"}));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(IniWriteSectionList(path, "S", {"a=1", "flag", "b=x=y"}));
  // An entry without an equals sign is written as a key with an empty value, which is why reading
  // the list back drops it. Only the first equals sign splits a line, so b keeps x=y.
  EXPECT_EQ(kztest::ReadFile(path), "[S]\na=1\nflag=\nb=x=y\n");
  EXPECT_TRUE(IniReadSectionList(path, "S", list));
  EXPECT_EQ(list, (Strings{"a=1", "b=x=y"}));
  IniReadString(path, "S", "b", value, "");
  EXPECT_EQ(value, "x=y");
  EXPECT_EQ(IniLineKey("k=v=w"), "k");
  EXPECT_EQ(IniLineValue("k=v=w"), "v=w");
  EXPECT_EQ(IniLineKey("novalue"), "novalue");
  EXPECT_EQ(IniLineValue("novalue"), "");
  // A key with nothing after the equals sign counts as true here.
  EXPECT_TRUE(IniLineIsTrue("k="));
  EXPECT_TRUE(IniLineIsTrue("k=Yes"));
  EXPECT_FALSE(IniLineIsTrue("k=OFF"));
}

// Replacing a section's list removes keys the new list lacks and leaves the
// other sections and their comments as they were.
TEST(IniFile, ReplaceSectionList) {
  kztest::TempDir dir;
  std::string path = dir / "r.ini";
  kztest::WriteFile(path, "; kept\n[A]\nx=1\n[S]\nold=1\nkeep=0\n[B]\ny=2\n");
  EXPECT_TRUE(IniReplaceSectionList(path, "s", {"keep=1", "new=0"}));
  // The old section is taken out and the new one added at the end of the file, under the caller's
  // spelling of the name.
  EXPECT_EQ(kztest::ReadFile(path), "; kept\n[A]\nx=1\n[B]\ny=2\n[s]\nkeep=1\nnew=0\n");
  // An empty list removes the section together with its header.
  EXPECT_TRUE(IniReplaceSectionList(path, "S", {}));
  EXPECT_EQ(kztest::ReadFile(path), "; kept\n[A]\nx=1\n[B]\ny=2\n");
  TPrivateIniFile ini(path);
  ini.EraseSection("missing");
  ini.EraseSection("A");
  EXPECT_EQ(kztest::ReadFile(path), "; kept\n[B]\ny=2\n");
  EXPECT_FALSE(IniReplaceSectionList(path, "", {"a=1"}));
}

// A file written by the class reads back with Python's configparser.
TEST(IniFile, WrittenFileReadsBackWithPythonConfigParser) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  kztest::TempDir dir;
  std::string path = dir / "XMP.INI";
  {
    TPrivateIniFile ini(path);
    ini.WriteString("IniInfo", "Version", "1.0");
    ini.WriteString("AreaFix Robot", "Library", "xmprecord");
    ini.WriteString("AreaFix Robot", "RegKey", "REG-123");
    ini.WriteString("AreaFix Robot", "Data", "a b;c #d");
    ini.WriteBool("Flags", "Enabled", true);
    ini.WriteString("AreaFix Robot", "Data", "two words");  // replaced, not repeated
  }
  // RawConfigParser is strict by default and raises an error on a repeated key or section, so Data
  // written twice must be on one line. It also lowers key names, hence regkey in the expected
  // output.
  std::string script =
      "import configparser, sys\n"
      "c = configparser.RawConfigParser()\n"
      "c.read_file(open(sys.argv[1]))\n"
      "for s in c.sections():\n"
      "    for k, v in c.items(s):\n"
      "        print(s + '|' + k + '|' + v)\n";
  kztest::WriteFile(dir / "read.py", script);
  int code = -1;
  std::string out;
  ASSERT_EQ(plat::RunAndWait({"/usr/bin/python3", dir / "read.py", path}, {}, 30000, &code, &out), 0u);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out,
            "IniInfo|version|1.0\n"
            "AreaFix Robot|library|xmprecord\n"
            "AreaFix Robot|regkey|REG-123\n"
            "AreaFix Robot|data|two words\n"
            "Flags|enabled|1\n");
}

}  // namespace
