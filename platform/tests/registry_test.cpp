/*
 * Exercises the file-backed registry through its public calls and checks each result by another
 * route: the raw text of the hive file, a forked reader or writer, or the renames inotify reports.
 * The fixture points KZ_REGISTRY_DIR at a new temporary directory before a test body runs, so a
 * test must make its registry calls after SetUp and before TearDown. Calls return Win32-style
 * codes, with 0 for success. Writes go either straight through an open key or into a RegBatch,
 * which holds them until Commit. Child processes report through their exit status, because a gtest
 * failure recorded in a child would not reach the parent.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/errors.h"

namespace {

using namespace plat;

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces a file the way another process would (new inode), so the cache must notice.
void WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".test";
  {
    // The inner scope closes the stream, which flushes the text to disk files before the rename
    // makes it visible.
    std::ofstream out(tmp, std::ios::binary);
    out << text;
  }
  // The work file is in the same directory, so the rename stays within one file system and readers
  // see the old file or the new one, not a part. A failed ASSERT returns from this helper alone;
  // the calling test goes on.
  ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

// Gives each test its own registry directory below a fresh base directory and deletes the whole
// base afterwards, so hives cannot leak from one test into the next.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kzregtest.XXXXXX";
    // mkdtemp writes the chosen name over the X characters, hence the writable array rather than a
    // literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    dir_ = base_ + "/reg";  // not there yet: the first write creates it
    setenv("KZ_REGISTRY_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KZ_REGISTRY_DIR");
    std::filesystem::remove_all(base_);
  }
  std::string base_, dir_;
};

// Relative to a root key and without a leading backslash, which would be an empty first name and
// be refused with ERROR_BAD_PATHNAME.
constexpr const char* kProduct = "Software\\Quillbrook\\Vantorim Ravelo";

TEST_F(Registry, ValuesOfEachTypeSurviveTheFileAndKeepItPrivate) {
  RegKey k;
  bool created = false;
  HKEY h;
  ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, std::string(kProduct) + "\\KZOnline", &h, &created), 0u);
  EXPECT_TRUE(created);
  std::string binary;
  // The bytes wrap modulo 256: i = 36 gives 252 and i = 37 gives 259, stored as 3. The list thus
  // holds a 0 byte and values above 0x7f, and is long enough to need wrapping in the file.
  for (int i = 0; i < 100; ++i) binary.push_back(static_cast<char>(i * 7));
  // The last two bytes are not valid UTF-8, so the test fails if the library converts or checks
  // the text instead of passing bytes through.
  const std::string odd = "quote \" back \\ high \xe9\xfc";
  // A quoted value has to fit on one line of the hive, so this text is expected there as hex(1):
  // the bytes of "one", 0d,0a, the bytes of "two" and a closing 00.
  const std::string multiLine = "one\r\ntwo";
  EXPECT_EQ(RegSetString(h, "WindowPosition", "10 20 800 600 0"), 0u);
  EXPECT_EQ(RegSetDword(h, "AutoStart", 0xdeadbeef), 0u);
  EXPECT_EQ(RegSetBinary(h, "Blob", binary), 0u);
  EXPECT_EQ(RegSetBinary(h, "Empty", ""), 0u);
  EXPECT_EQ(RegSetString(h, "Odd", odd), 0u);
  EXPECT_EQ(RegSetString(h, "Lines", multiLine), 0u);
  // The empty name is the key's default value, which the file spells as @.
  EXPECT_EQ(RegSetString(h, "", "default"), 0u);
  EXPECT_EQ(RegCloseKey(h), 0u);

  std::string file = RegHiveFile(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(file, dir_ + "/HKEY_LOCAL_MACHINE.reg");
  std::string text = ReadFile(file);
  // rfind with position 0 can match only at the start, so this is a starts-with check.
  EXPECT_EQ(text.rfind("REGEDIT4\n", 0), 0u);
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\Quillbrook\\Vantorim Ravelo\\KZOnline]\n"), std::string::npos);
  EXPECT_NE(text.find("\"WindowPosition\"=\"10 20 800 600 0\"\n"), std::string::npos);
  EXPECT_NE(text.find("\"AutoStart\"=dword:deadbeef\n"), std::string::npos);
  EXPECT_NE(text.find("\"Odd\"=\"quote \\\" back \\\\ high \xe9\xfc\"\n"), std::string::npos);
  EXPECT_NE(text.find("\"Lines\"=hex(1):6f,6e,65,0d,0a,74,77,6f,00\n"), std::string::npos);
  EXPECT_NE(text.find("@=\"default\"\n"), std::string::npos);
  EXPECT_NE(text.find(",\\\n  "), std::string::npos) << "long byte lists are wrapped";

  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner read and write, nothing
  // for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Read back in a fresh process, which has only the file.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    RegKey r;
    std::string s, b, e, o, l, d;
    uint32_t dw = 0;
    // The chain stops at its first failure, so the handle is used only after Open has succeeded.
    bool ok = r.Open(HKEY_LOCAL_MACHINE, std::string(kProduct) + "\\KZOnline") == 0 &&
              RegGetString(r.Handle(), "WindowPosition", &s) == 0 && s == "10 20 800 600 0" &&
              RegGetDword(r.Handle(), "AutoStart", &dw) == 0 && dw == 0xdeadbeef &&
              RegGetBinary(r.Handle(), "Blob", &b) == 0 && b == binary &&
              RegGetBinary(r.Handle(), "Empty", &e) == 0 && e.empty() &&
              RegGetString(r.Handle(), "Odd", &o) == 0 && o == odd &&
              RegGetString(r.Handle(), "Lines", &l) == 0 && l == multiLine &&
              RegGetString(r.Handle(), "", &d) == 0 && d == "default";
    // _exit skips destructors, exit handlers and the flushing of output buffers copied from the
    // parent, which would otherwise print twice.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Every lookup here uses a different casing from the one that created the key or value; the
// listings must still show the first spelling.
TEST_F(Registry, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  RegKey k;
  ASSERT_EQ(k.Create(HKEY_CURRENT_USER, "Software\\QDL\\Brakken"), 0u);
  EXPECT_EQ(RegSetString(k.Handle(), "PreferredServer", "alpha"), 0u);
  // Replaces the value set above: the listing below finds one name, in its first spelling, with
  // the data "beta".
  EXPECT_EQ(RegSetString(k.Handle(), "PREFERREDSERVER", "beta"), 0u);

  RegKey again;
  // Must walk into the existing keys and add just Qolocal. If case mattered, a second tree would
  // appear and the listing of "software" would show two subkeys.
  ASSERT_EQ(again.Create(HKEY_CURRENT_USER, "SOFTWARE\\qdl\\BRAKKEN\\Qolocal"), 0u);
  RegKey o;
  ASSERT_EQ(o.Open(HKEY_CURRENT_USER, "software\\qdl\\brakken"), 0u);
  std::string v;
  EXPECT_EQ(RegGetString(o.Handle(), "preferredserver", &v), 0u);
  EXPECT_EQ(v, "beta");
  std::vector<std::string> names;
  ASSERT_EQ(RegValueNames(o.Handle(), &names), 0u);
  EXPECT_EQ(names, std::vector<std::string>{"PreferredServer"});
  RegKey sw;
  ASSERT_EQ(sw.Open(HKEY_CURRENT_USER, "software"), 0u);
  // The vector still holds the value names from before, so the call has to replace its contents,
  // not append to them.
  ASSERT_EQ(RegSubKeyNames(sw.Handle(), &names), 0u);
  EXPECT_EQ(names, std::vector<std::string>{"QDL"});
  // The two roots are separate files.
  RegKey lm;
  EXPECT_EQ(lm.Open(HKEY_LOCAL_MACHINE, "Software\\QDL"), uint32_t(ERROR_FILE_NOT_FOUND));
}

TEST_F(Registry, EnumerationOrderAndEnd) {
  RegKey k;
  ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, "Software\\Test"), 0u);
  for (const char* sub : {"node2", "Node10", "alpha", "Beta"}) {
    HKEY s;
    ASSERT_EQ(RegCreateKey(k.Handle(), sub, &s), 0u);
    RegCloseKey(s);
  }
  for (const char* val : {"zeta", "Alpha", "mid"}) ASSERT_EQ(RegSetDword(k.Handle(), val, 1), 0u);
  std::vector<std::string> keys, values;
  std::string name;
  // The loop ends on any nonzero code, so the real end-of-list code is checked separately below.
  for (uint32_t i = 0; RegEnumKey(k.Handle(), i, &name) == 0; ++i) keys.push_back(name);
  uint32_t type = 0;
  for (uint32_t i = 0; RegEnumValue(k.Handle(), i, &name, &type) == 0; ++i) {
    values.push_back(name);
    EXPECT_EQ(type, uint32_t(REG_DWORD));
  }
  // Keys come sorted without regard to case, so "alpha" precedes "Beta" although B has the lower
  // byte value. Digits compare as characters: "Node10" precedes "node2" because 1 sorts before 2.
  // Values instead keep the order in which they were set.
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "Beta", "Node10", "node2"}));
  EXPECT_EQ(values, (std::vector<std::string>{"zeta", "Alpha", "mid"}));
  // Indexes start at 0, so with four keys index 4 is the first past the end; for the three values
  // it is 3.
  EXPECT_EQ(RegEnumKey(k.Handle(), 4, &name), uint32_t(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(RegEnumValue(k.Handle(), 3, &name), uint32_t(ERROR_NO_MORE_ITEMS));
}

TEST_F(Registry, DeletingKeysAndValues) {
  RegKey k;
  ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, "Software\\A\\B\\C"), 0u);
  RegKey b;
  ASSERT_EQ(b.Open(HKEY_LOCAL_MACHINE, "Software\\A\\B"), 0u);
  EXPECT_EQ(RegSetString(b.Handle(), "x", "1"), 0u);
  // A still contains B, and RegDeleteKey takes only keys without subkeys; removing a whole branch
  // is left to RegDeleteTree.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\A"), uint32_t(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Nope"), uint32_t(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\a\\b\\c"), 0u);
  std::string v;
  // k is still open on the deleted C. Its handle stays recognised but reports that the key is
  // gone, which differs from ERROR_INVALID_HANDLE for a closed one.
  EXPECT_EQ(RegGetString(k.Handle(), "x", &v), uint32_t(ERROR_KEY_DELETED));
  EXPECT_EQ(RegSetString(k.Handle(), "x", "1"), uint32_t(ERROR_KEY_DELETED));
  EXPECT_EQ(RegDeleteValue(b.Handle(), "X"), 0u);
  EXPECT_EQ(RegDeleteValue(b.Handle(), "X"), uint32_t(ERROR_FILE_NOT_FOUND));
  // Succeeds although b is still open on a key inside the tree.
  EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "Software\\A"), 0u);
  RegKey gone;
  EXPECT_EQ(gone.Open(HKEY_LOCAL_MACHINE, "Software\\A"), uint32_t(ERROR_FILE_NOT_FOUND));
  RegKey sw;
  EXPECT_EQ(sw.Open(HKEY_LOCAL_MACHINE, "Software"), 0u);
  EXPECT_EQ(ReadFile(RegHiveFile(HKEY_LOCAL_MACHINE)).find("\\A"), std::string::npos);
}

TEST_F(Registry, QueryValueExBufferRules) {
  RegKey k;
  ASSERT_EQ(k.Create(HKEY_CURRENT_USER, "Software\\QDL\\Brakken"), 0u);
  ASSERT_EQ(RegSetString(k.Handle(), "SystemPassword", "secret"), 0u);
  uint32_t type = 0, size = 0;
  // A null buffer asks for type and size alone and counts as success.
  EXPECT_EQ(RegQueryValueEx(k.Handle(), "SystemPassword", &type, nullptr, &size), 0u);
  EXPECT_EQ(type, uint32_t(REG_SZ));
  EXPECT_EQ(size, 7u);  // with its terminating 0
  uint8_t small[4];
  size = sizeof small;
  // Size goes in as the buffer's capacity and comes back as the bytes needed: 4 in, 7 out. A
  // caller can allocate and retry, but must set size again before each call, as below.
  EXPECT_EQ(RegQueryValueEx(k.Handle(), "SystemPassword", &type, small, &size), uint32_t(ERROR_MORE_DATA));
  EXPECT_EQ(size, 7u);
  char buf[16];
  size = sizeof buf;
  EXPECT_EQ(RegQueryValueEx(k.Handle(), "SystemPassword", &type, reinterpret_cast<uint8_t*>(buf), &size), 0u);
  EXPECT_STREQ(buf, "secret");
  EXPECT_EQ(RegQueryValueEx(k.Handle(), "Missing", &type, nullptr, &size), uint32_t(ERROR_FILE_NOT_FOUND));
  // Type checks of the typed readers and writers.
  uint32_t dw;
  // The typed readers do not convert: text read as a dword is an error.
  EXPECT_EQ(RegGetDword(k.Handle(), "SystemPassword", &dw), uint32_t(ERROR_INVALID_DATA));
  uint8_t three[3] = {1, 2, 3};
  // A dword is exactly 4 bytes, so 3 are refused at the write instead of surfacing at a later
  // read.
  EXPECT_EQ(RegSetValueEx(k.Handle(), "Bad", REG_DWORD, three, 3), uint32_t(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegSetString(k.Handle(), "new\nline", "x"), uint32_t(ERROR_INVALID_PARAMETER));
  HKEY h;
  // The doubled backslash leaves an empty name in the middle of the path; the leading one in the
  // next check leaves it at the front.
  EXPECT_EQ(RegCreateKey(HKEY_CURRENT_USER, "Software\\\\Twice", &h), uint32_t(ERROR_BAD_PATHNAME));
  EXPECT_EQ(RegCreateKey(HKEY_CURRENT_USER, "\\Software", &h), uint32_t(ERROR_BAD_PATHNAME));
}

TEST_F(Registry, ClosedAndForeignHandlesAreRefused) {
  HKEY h;
  ASSERT_EQ(RegCreateKey(HKEY_CURRENT_USER, "Software", &h), 0u);
  ASSERT_EQ(RegCloseKey(h), 0u);
  std::string v;
  EXPECT_EQ(RegGetString(h, "x", &v), uint32_t(ERROR_INVALID_HANDLE));
  // Closing twice is reported as an error, so ownership of a raw HKEY has to be clear: one owner,
  // one close.
  EXPECT_EQ(RegCloseKey(h), uint32_t(ERROR_INVALID_HANDLE));
  // A made-up handle value gets the same answer as a closed one, so a handle has to be checked
  // before it is used to reach a key.
  EXPECT_EQ(RegGetString(reinterpret_cast<HKEY>(uintptr_t(0x80000000u)), "x", &v), uint32_t(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(RegProblemText().empty());
}

TEST_F(Registry, ReadsAHandWrittenFileAndNoticesOutsideChanges) {
  // No registry write has happened yet in this test, so the directory has to be made by hand.
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  std::string file = dir_ + "/HKEY_LOCAL_MACHINE.reg";
  // Differs from what the library writes itself: a byte order mark, the newer header, CRLF line
  // ends, a comment, spaces around an equals sign, a byte list continued on the next line and a
  // dword of one digit. The reader has to accept all of these.
  WriteFileAtomically(file,
                      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
                      "\r\n"
                      "; a comment\r\n"
                      "[HKEY_LOCAL_MACHINE\\Software\\Quillbrook\\Vantorim Ravelo\\KZEcho]\r\n"
                      "\"SemaphoreTimer\"=dword:5\r\n"
                      "\"Bytes\" = hex:01,02,\\\r\n"
                      "   03,ff\r\n"
                      "\"Path\"=hex(2):25,00\r\n"
                      "\"Text\"=hex(1):61,62,00\r\n");
  RegKey k;
  ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, std::string(kProduct) + "\\KZEcho"), 0u) << RegProblemText();
  uint32_t dw = 0;
  EXPECT_EQ(RegGetDword(k.Handle(), "SemaphoreTimer", &dw), 0u);
  EXPECT_EQ(dw, 5u);
  std::string b;
  EXPECT_EQ(RegGetBinary(k.Handle(), "Bytes", &b), 0u);
  EXPECT_EQ(b, std::string("\x01\x02\x03\xff", 4));
  uint32_t type = 0;
  EXPECT_EQ(RegGetValue(k.Handle(), "Path", &type, &b), 0u);
  EXPECT_EQ(type, uint32_t(REG_EXPAND_SZ));
  // The explicit length keeps the trailing 0 byte, which a plain literal would lose. RegGetValue
  // returns the raw bytes with their terminator, while RegGetString below drops it: 61,62,00
  // becomes "ab".
  EXPECT_EQ(b, std::string("\x25\x00", 2));
  EXPECT_EQ(RegGetString(k.Handle(), "Text", &b), 0u);
  EXPECT_EQ(b, "ab");

  // A write keeps the value of the other type as it was.
  EXPECT_EQ(RegSetDword(k.Handle(), "SemaphoreTimer", 7), 0u);
  // The rewritten hive ends its lines with a bare newline, even though the file read had CRLF.
  EXPECT_NE(ReadFile(file).find("\"Path\"=hex(2):25,00\n"), std::string::npos);

  // Swaps the file while k is open. The same handle must then read 9, not the 7 written before, so
  // an open key cannot rely on data loaded earlier.
  WriteFileAtomically(file,
                      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Quillbrook\\Vantorim Ravelo\\KZEcho]\n"
                      "\"SemaphoreTimer\"=dword:00000009\n");
  EXPECT_EQ(RegGetDword(k.Handle(), "SemaphoreTimer", &dw), 0u);
  EXPECT_EQ(dw, 9u);
}

TEST_F(Registry, MalformedFilesGiveAClearErrorAndAreNeverOverwritten) {
  // The text is a std::string because the last case contains three 0 bytes, which would end a C
  // string early. Its length 44 is 9 for the header line, 23 for the key line, 8 up to the colon,
  // 3 zeros and 1 newline.
  struct Case {
    std::string text;
    const char* expect;  // part of the problem text
  } cases[] = {
      {"", "empty file"},
      {"[HKEY_LOCAL_MACHINE\\Software]\n", "line 1: not a registry file"},
      {"REGEDIT4\n\"a\"=\"b\"\n", "line 2: a value outside any key"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\n", "line 2: a key line without its closing"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n", "is not under HKEY_LOCAL_MACHINE"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\\\Software]\n", "empty or overlong name"},
      {"REGEDIT4\n[-HKEY_LOCAL_MACHINE\\Software]\n", "key deletion"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=-\n", "line 3: a value deletion"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=\"unterminated\n", "without its closing"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=\"x\\n\"\n", "is not followed by"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=dword:123456789\n", "1 to 8 hexadecimal digits"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=dword:xyz\n", "1 to 8 hexadecimal digits"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=hex:01,2,03\n", "\"2\" is not a byte"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=hex:01,\\\n", "past the end of the file"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=hex(zz):01\n", "hex(...)"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=qword:1\n", "neither a text"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"a\" \"b\"\n", "without \"=\""},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\ngarbage\n", "line 3: cannot read \"garbage\""},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=\"b\" tail\n", "text after the closing"},
      {std::string("REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=hex:\0\0\0\n", 44), "is not a byte"},
  };
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  std::string file = dir_ + "/HKEY_LOCAL_MACHINE.reg";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    WriteFileAtomically(file, c.text);
    RegKey k;
    // Several cases declare key S before the bad line, yet Open fails with ERROR_BADDB: one bad
    // line rejects the whole file instead of leaving the part before it usable.
    EXPECT_EQ(k.Open(HKEY_LOCAL_MACHINE, "S"), uint32_t(ERROR_BADDB));
    EXPECT_NE(RegProblemText().find(c.expect), std::string::npos) << RegProblemText();
    EXPECT_NE(RegProblemText().find("HKEY_LOCAL_MACHINE.reg"), std::string::npos);
    HKEY h;
    // Creating a key must fail too. Treating an unreadable hive as an empty one would store a new
    // file over the user's data; the comparison below shows the bytes are unchanged.
    EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Other", &h), uint32_t(ERROR_BADDB));
    EXPECT_EQ(ReadFile(file), c.text);
  }
  // The other root is not affected.
  RegKey cu;
  EXPECT_EQ(cu.Create(HKEY_CURRENT_USER, "Software"), 0u);
}

TEST_F(Registry, WritersInSeveralProcessesLoseNothing) {
  // Each writer uses its own names, p0_0 to p3_24, so 4 x 25 = 100 distinct values must remain. A
  // writer that stored an outdated copy of the hive would wipe out another's values and lower the
  // count.
  constexpr int kProcs = 4, kEach = 25;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      RegKey k;
      // The children race here as well: whichever comes first creates the key and the others must
      // open it.
      bool ok = k.Create(HKEY_LOCAL_MACHINE, "Software\\Race") == 0;
      for (int i = 0; ok && i < kEach; ++i) {
        ok = RegSetDword(k.Handle(), "p" + std::to_string(p) + "_" + std::to_string(i), uint32_t(i)) == 0;
      }
      _exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  // Waiting starts after the last fork; a wait inside the first loop would run the writers one
  // after another and test nothing.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  RegKey k;
  ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, "Software\\Race"), 0u);
  std::vector<std::string> names;
  ASSERT_EQ(RegValueNames(k.Handle(), &names), 0u);
  EXPECT_EQ(names.size(), size_t(kProcs * kEach));
  // No work file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    std::string n = e.path().filename();
    // The lock file may stay beside the hive; any other name is a leftover.
    EXPECT_TRUE(n == "HKEY_LOCAL_MACHINE.reg" || n == "HKEY_LOCAL_MACHINE.lock") << n;
  }
}

TEST_F(Registry, DefaultDirectoryIsUnderHome) {
  unsetenv("KZ_REGISTRY_DIR");
  const char* oldHome = getenv("HOME");
  // Copied, because the setenv below may invalidate the pointer getenv returned.
  std::string saved = oldHome ? oldHome : "";
  setenv("HOME", base_.c_str(), 1);
  // The directory comes back with a trailing slash, so a file name can be appended directly.
  EXPECT_EQ(RegistryDir(), base_ + "/.config/kz/registry/");
  {
    RegKey k;
    EXPECT_EQ(k.Create(HKEY_CURRENT_USER, "Software"), 0u);
  }
  EXPECT_TRUE(std::filesystem::exists(base_ + "/.config/kz/registry/HKEY_CURRENT_USER.reg"));
  // An unset HOME is removed again, not set to an empty string, since the two differ for later
  // code in this process.
  if (oldHome) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
}

}  // namespace

namespace {

// Renames onto the hive file seen by inotify while `run` runs: the number of
// stores of that hive.
int StoresDuring(const std::string& dir, const std::string& file, const std::function<void()>& run) {
  // Non-blocking, so the read loop below ends once the queue is empty instead of waiting for
  // another event. Failures return -1, which cannot match an expected number of stores.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  // The watch starts before run is called, and the kernel queues events until they are read
  // afterwards. IN_MOVED_TO counts finished renames and leaves out writes to a work file.
  if (inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO) < 0) {
    close(fd);
    return -1;
  }
  run();
  int stores = 0;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // The kernel pads the name with 0 bytes, so it is compared as a C string, not by ev->len.
      if (ev->len > 0 && file == ev->name) ++stores;
      // Events vary in length: ev->len includes the padding, so header plus len leads to the next
      // event.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  close(fd);
  return stores;
}

}  // namespace

TEST_F(Registry, ABatchStoresEachHiveOnceAndNothingBeforeCommit) {
  {
    RegKey k;  // the directory and both hives exist before the batch
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, kProduct), 0u);
    ASSERT_EQ(k.Create(HKEY_CURRENT_USER, kProduct), 0u);
  }
  // Queues 16 keys with 20 dwords and one string each, plus one binary value in the other hive: 16
  // x 21 + 1 = 337 entries.
  RegBatch batch;
  for (int line = 1; line <= 16; ++line) {
    const std::string key = std::string(kProduct) + "\\KZOnline\\node" + std::to_string(line);
    for (int v = 0; v < 20; ++v) batch.SetDword(HKEY_LOCAL_MACHINE, key, "V" + std::to_string(v), uint32_t(line * 100 + v));
    batch.SetString(HKEY_LOCAL_MACHINE, key + "\\Fax", "FaxRecExt", std::string("fax\0cut", 7));
  }
  batch.SetBinary(HKEY_CURRENT_USER, kProduct, "Blob", std::string("\x01\x00\x02", 3));
  EXPECT_EQ(batch.Size(), 16u * 21 + 1);
  {
    RegKey none;
    // The 2 is the value of ERROR_FILE_NOT_FOUND: queued entries create no keys until Commit.
    EXPECT_EQ(none.Open(HKEY_LOCAL_MACHINE, std::string(kProduct) + "\\KZOnline"), 2u) << "nothing before Commit";
  }
  uint32_t rc = 1;
  // One rename for 336 values shows that the batch is written in one go. The other hive's store
  // has a different file name and is not counted. rc starts at 1, so a Commit that did not run
  // would be noticed.
  EXPECT_EQ(StoresDuring(dir_, "HKEY_LOCAL_MACHINE.reg", [&] { rc = batch.Commit(); }), 1);
  EXPECT_EQ(rc, 0u) << RegProblemText();
  EXPECT_EQ(batch.Size(), 0u);
  for (int line = 1; line <= 16; ++line) {
    const std::string key = std::string(kProduct) + "\\KZOnline\\node" + std::to_string(line);
    RegKey k;
    ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, key), 0u) << key;
    uint32_t value = 0;
    ASSERT_EQ(RegGetDword(k.Handle(), "V19", &value), 0u);
    // V19 is the last dword of each key, for example 16 x 100 + 19 = 1619 for node16.
    EXPECT_EQ(value, uint32_t(line * 100 + 19));
    RegKey fax;
    ASSERT_EQ(fax.Open(HKEY_LOCAL_MACHINE, key + "\\Fax"), 0u);
    std::string text;
    ASSERT_EQ(RegGetString(fax.Handle(), "FaxRecExt", &text), 0u);
    EXPECT_EQ(text, "fax") << "a string ends at its first 0 byte";
  }
  RegKey cu;
  ASSERT_EQ(cu.Open(HKEY_CURRENT_USER, kProduct), 0u);
  std::string blob;
  ASSERT_EQ(RegGetBinary(cu.Handle(), "Blob", &blob), 0u);
  EXPECT_EQ(blob, std::string("\x01\x00\x02", 3));

  // The same values again change nothing, so nothing is stored.
  batch.SetDword(HKEY_LOCAL_MACHINE, std::string(kProduct) + "\\KZOnline\\node1", "V0", 100);
  // V0 of node1 already holds 1 x 100 + 0 = 100, so Commit succeeds without touching the file.
  // This also shows that a batch can be used again after Commit.
  EXPECT_EQ(StoresDuring(dir_, "HKEY_LOCAL_MACHINE.reg", [&] { rc = batch.Commit(); }), 0);
  EXPECT_EQ(rc, 0u);
}

TEST_F(Registry, ABatchSkipsWhatCannotBeSetAndStoresTheRest) {
  HKEY gone = nullptr;
  ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\Gone", &gone), 0u);
  ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Gone"), 0u);
  // Two good entries enclose three bad ones: a line break in a value name, a handle whose key was
  // deleted and an empty name in a path.
  RegBatch batch;
  batch.SetDword(HKEY_LOCAL_MACHINE, "Software\\Batch", "First", 1);
  batch.SetDword(HKEY_LOCAL_MACHINE, "Software\\Batch", std::string("Bad\nName"), 2);
  batch.SetDword(gone, "", "Lost", 3);
  batch.SetDword(HKEY_LOCAL_MACHINE, "Software\\\\Empty", "Name", 4);
  batch.SetDword(HKEY_LOCAL_MACHINE, "Software\\Batch", "Last", 5);
  // Three entries fail for different reasons, but the code and the problem text are those of the
  // first in queue order, the bad value name. The text is matched up to the line break.
  EXPECT_EQ(batch.Commit(), uint32_t(ERROR_INVALID_PARAMETER));
  EXPECT_NE(RegProblemText().find("Software\\Batch\\Bad"), std::string::npos) << RegProblemText();
  RegKey k;
  ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, "Software\\Batch"), 0u);
  uint32_t v = 0;
  EXPECT_EQ(RegGetDword(k.Handle(), "First", &v), 0u);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(RegGetDword(k.Handle(), "Last", &v), 0u);
  EXPECT_EQ(v, 5u);
  std::vector<std::string> names;
  ASSERT_EQ(RegValueNames(k.Handle(), &names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"First", "Last"}));
  RegKey lost;
  EXPECT_NE(lost.Open(HKEY_LOCAL_MACHINE, "Software\\Gone"), 0u) << "a deleted key is not brought back";
  RegCloseKey(gone);

  // A batch over a hive that cannot be parsed stores nothing there.
  const std::string hive = dir_ + "/HKEY_LOCAL_MACHINE.reg";
  WriteFileAtomically(hive, "REGEDIT4\n\n\"stray\"=dword:00000001\n");
  batch.SetDword(HKEY_LOCAL_MACHINE, "Software\\Batch", "First", 9);
  EXPECT_EQ(batch.Commit(), uint32_t(ERROR_BADDB));
  // The error alone is not enough: the unreadable file must also keep its exact bytes.
  EXPECT_EQ(ReadFile(hive), "REGEDIT4\n\n\"stray\"=dword:00000001\n");
}

// A writer killed at any point of its batches leaves a hive that parses and
// holds one whole batch: every value of the key from the same batch.
TEST_F(Registry, ABatchKilledAtAnyPointLeavesOneWholeBatch) {
  // Each batch writes one generation number to all 300 values, so two different numbers in the key
  // would reveal a partly stored batch.
  constexpr int kValues = 300, kRounds = 6;
  const std::string key = "Software\\Generations";
  std::srand(static_cast<unsigned>(getpid()));
  uint32_t lastSeen = 0;
  for (int round = 0; round < kRounds; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Starts above the number the parent last read, so generations keep rising from round to
      // round. The loop ends by itself only when a Commit fails.
      for (uint32_t gen = lastSeen + 1;; ++gen) {
        RegBatch b;
        for (int i = 0; i < kValues; ++i) b.SetDword(HKEY_LOCAL_MACHINE, key, "v" + std::to_string(i), gen);
        if (b.Commit() != 0) _exit(1);
      }
    }
    // Waits 50 ms to just under 200 ms, so the kill lands at a different point of the writer's
    // work each time.
    usleep(static_cast<useconds_t>(50000 + std::rand() % 150000));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // kill also succeeds on a child that has exited but not been waited for, so this is the check
    // that the writer was still running.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    RegKey k;
    const uint32_t rc = k.Open(HKEY_LOCAL_MACHINE, key);
    if (rc == 2) continue;  // killed before its first batch was stored
    ASSERT_EQ(rc, 0u) << RegProblemText();
    std::vector<std::string> names;
    ASSERT_EQ(RegValueNames(k.Handle(), &names), 0u) << RegProblemText();
    ASSERT_EQ(names.size(), size_t(kValues));
    uint32_t first = 0;
    ASSERT_EQ(RegGetDword(k.Handle(), "v0", &first), 0u);
    for (int i = 1; i < kValues; ++i) {
      uint32_t v = 0;
      ASSERT_EQ(RegGetDword(k.Handle(), "v" + std::to_string(i), &v), 0u);
      ASSERT_EQ(v, first) << "round " << round << " value " << i;
    }
    // Equal is allowed: a writer killed before its first store leaves the previous round's
    // generation in place.
    EXPECT_GE(first, lastSeen);
    lastSeen = first;
  }
  // Guards against a run in which every round took the early continue and checked nothing.
  EXPECT_GT(lastSeen, 0u) << "no batch was ever stored";
}
