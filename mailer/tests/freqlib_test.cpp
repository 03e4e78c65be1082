// The file request processor over a system directory of its own: request
// masks, refused names, magic names, request directories, the limits of
// KZFRSC.DAT and the response template.
#include "mailer/freqlib.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cfglib.h"
#include "common/kzfuncs.h"
#include "common/tpdate.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// Keeps status and error lines in one list in the order they came; the "ERR " prefix is all that
// tells them apart. Searches look for a piece of text anywhere in the joined lines, so they find
// either kind.
struct RecordingSink : ILineSink {
  void Status(const std::string& text, int32_t) override { Lines.push_back(text); }
  void Error(const std::string& text) override { Lines.push_back("ERR " + text); }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines) s += l + "\n";
    return s;
  }
  std::vector<std::string> Lines;
};

// Sets access and modification time alike, in whole seconds. A failed assertion leaves only this
// helper and not the calling test, which goes on with the file's old time.
void SetMtime(const std::string& path, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

// Copies the keys out in list order, so the result outlives the list. A null list, which is what a
// request without files may leave, gives an empty vector.
std::vector<std::string> Keys(const TStrList* list) {
  std::vector<std::string> keys;
  for (const TStrNode* n = list != nullptr ? list->Head : nullptr; n != nullptr; n = n->Next) keys.push_back(n->KeyStr());
  return keys;
}

// Gives each test its own directory tree and a session line with requests and wildcards on and no
// limits set. Tests add directory and magic entries, then call Request, which runs the processor
// on a real request file and leaves the path of the response in a member. The statistics file
// stays between requests of one test, so a test that counts from zero must remove it first.
class Freq : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"SYSTEM", "WORK", "PUB", "NL"}) fs::create_directories(root / d);
    SetSystemDir(root / "SYSTEM/");
    line.Cfg.WorkPath.assign(root / "WORK/");
    line.Cfg.AllowFileRequests = 1;
    line.Cfg.SendRequestReports = 1;  // reports
    line.Cfg.AllowWildcardRequests = 1;  // wildcards
    line.Sink = &sink;
    line.ConnectRate = 33600;
    // The node number ends up in the response file's name: 3 gives WORK/FREQ3.TMP.
    line.HostNode = 3;
    line.RemoteAddrText = "2:240/5";
    line.RemoteAddr = StrToAddr("2:240/5");
    line.LocalEmsi.SystemName = "Tarnhaven";
    line.LocalEmsi.Sysop = "Ola Sysop";
    // Two addresses on purpose: %yaddr in the template is expected to give the first alone,
    // 2:240/1.
    line.LocalEmsi.AddressList = "2:240/1 2:240/2";
    line.RemoteEmsi.SystemName = "Far BBS";
    line.RemoteEmsi.Sysop = "Far Sysop";
    kztest::WriteFile(Sys(kFreqTemplateFile), "Hello %rsysop of %rsystem\r\n%result\r\nBye from %yaddr\r\n");
  }

  std::string Sys(const std::string& n) const { return root / ("SYSTEM/" + n); }
  std::string Pub(const std::string& n) const { return root / ("PUB/" + n); }

  // Rewrites the directory file with one more raw record at its end, so entries stand in the order
  // of the calls. The record starts zeroed, which leaves the fields not set here at zero on disk.
  // The default area value makes the entry go by its path and not by a host file area.
  void AddDir(const std::string& spec, const std::string& password = "", const std::string& group = "",
              uint16_t area = kFreqUseFileSpec) {
    TFreqDirRec r{};
    r.FileSpec.assign(spec);
    r.Password.assign(password);
    r.GroupAddr.assign(group);
    r.FileArea = area;
    const std::string old = kztest::ReadFile(Sys(kFreqDirFile));
    kztest::WriteFile(Sys(kFreqDirFile), old + std::string(reinterpret_cast<const char*>(&r), sizeof r));
  }
  // Appends a raw record as AddDir does. The spec may name several files or masks with a blank
  // between them, as the LOGS and MAGIC2 entries below do.
  void AddMagic(const std::string& name, const std::string& spec, bool newest = false,
                const std::string& password = "") {
    TMagicRec r{};
    r.MagicName.assign(name);
    r.FileSpec.assign(spec);
    r.NewestOnly = newest ? 1 : 0;
    r.Password.assign(password);
    const std::string old = kztest::ReadFile(Sys(kMagicFile));
    kztest::WriteFile(Sys(kMagicFile), old + std::string(reinterpret_cast<const char*>(&r), sizeof r));
  }

  // Runs a request of the given lines; the files listed.
  std::vector<std::string> Request(const std::vector<std::string>& lines, bool* answer = nullptr) {
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    const std::string req = root / "WORK/00F00001.REQ";
    kztest::WriteFile(req, text);
    TStrList* list = nullptr;
    // Cleared so that a path left by an earlier request cannot pass for this one's; the test
    // without a template relies on finding it empty.
    response.clear();
    const bool ok = ProcessFileRequest(line, req, list, response);
    if (answer != nullptr) *answer = ok;
    // The processor must consume the request file whatever the outcome, since this check also runs
    // for denied and refused requests.
    EXPECT_FALSE(fs::exists(req)) << "the request file stays";
    std::vector<std::string> keys = Keys(list);
    DisposeStrList(list);
    return keys;
  }
  std::string Response() const { return response.empty() ? "" : kztest::ReadFile(response); }
  // Searches everything logged since the test began, not just the last request, so a text that an
  // earlier request already logged will satisfy a later check.
  bool Logged(const std::string& text) const { return sink.All().find(text) != std::string::npos; }

  kztest::TempDir root{"kzfreq"};
  TSessionLine line;
  RecordingSink sink;
  std::string response;
};

// The directory entry's fixed letters win and its stars are filled from the request: "*.ZIP" with
// FILES.* gives FILES.ZIP. Against a fixed name the request's length counts, not its letters:
// NODEDIFF.ZIP fits NODELIST.ZIP because both names have eight letters, and the entry's own name
// comes out. An empty result means that the entry does not answer the request.
TEST(FreqMask, CombineRequestMaskTable) {
  struct {
    const char* dirMask;
    const char* request;
    const char* result;
  } cases[] = {
      {"/pub/*.*", "NODELIST.*", "/pub/NODELIST.*"},  // the request's own star stays
      {"/pub/*.*", "FILES.ZIP", "/pub/FILES.ZIP"},
      {"/pub/NODELIST.ZIP", "NODEDIFF.ZIP", "/pub/NODELIST.ZIP"},
      {"/pub/NODELIST.ZIP", "ABC.ZIP", ""},
      {"/pub/NODELIST.ZIP", "NODELIST.ZIP", "/pub/NODELIST.ZIP"},
      {"/pub/NODE", "NODE.ZIP", ""},          // no extension against one
      {"/pub/*.ZIP", "FILES.*", "/pub/FILES.ZIP"},
      {"/pub/NL*.*", "NLX.A01", "/pub/NLX.A01"},
      {"/pub/NODELIST.*", "NODE", ""},        // shorter than the entry's name
      {"/pub/NODE.ZIP", "NODELIST.ZIP", ""},  // longer, and no "?" after it
      {"/pub/NODE.ZIP", "NODE????.ZIP", "/pub/NODE.ZIP"},
      {"", "X.ZIP", ""},
      // Longer than 8.3: taken whole where the mask covers it, never cut.
      {"/pub/*.*", "NODELIST1.ZIP", "/pub/NODELIST1.ZIP"},
      {"/pub/*.ZIP", "archive.tar.zip", "/pub/archive.tar.zip"},
      {"/pub/NODELIST.ZIP", "NODELIST1.ZIP", ""},
      {"/pub/*.TXT", "LONGNAME1.ZIP", ""},
      {"/pub/*.*", "*.ZIP", "/pub/*.ZIP"},
      {"/pub/*.*", "AB*CD.ZIP", "/pub/AB*.ZIP"},  // what follows a star never counts
      {"/pub/G*.*", "*.ZIP", "/pub/*.ZIP"},       // the search also holds names to G*.*
      {"/pub/NODELIST.*", "*.Z12", "/pub/NODELIST.Z12"},
  };
  for (const auto& c : cases) {
    // Starts non-empty so that a mismatch has to clear the result; leaving it untouched would fail
    // the rows that expect an empty string.
    std::string r = "stale";
    CombineRequestMask(c.dirMask, c.request, r);
    EXPECT_EQ(r, c.result) << c.dirMask << " / " << c.request;
  }
}

TEST(FreqMask, DosSearchRule) {
  struct {
    const char* mask;
    const char* name;
    bool match;
  } cases[] = {
      {"????.ZIP", "GOOD.ZIP", true},  {"????.ZIP", "ABC.ZIP", true},   {"????.ZIP", "NODELIST.ZIP", false},
      {"G???????.ZIP", "GOOD.ZIP", true}, {"G*.ZIP", "good.zip", true}, {"G*.ZIP", "FILES.ZIP", false},
      {"*.*", "README", true},         {"*", "README", true},           {"*", "FILES.TXT", false},
      {"*.", "README", true},          {"NODELIST.???", "NODELIST.Z12", true}, {"NODELIST.???", "NODELIST", true},
      {"NODELIST.???", "NODELIST.ZIPX", false}, {"NODELIST.*", "NODELIST.ZIPX", true},
      {"*.ZIP", "NODELIST-ARCHIVE.ZIP", true}, {"????????.ZIP", "NODELIST-ARCHIVE.ZIP", false},
      {"A?C", "ABC", true},            {"A?C", "AC", false},            {"A?*", "A", true},
      {"*.GZ", "X.TAR.GZ", true},      {"", "X", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestMaskMatch(c.mask, c.name), c.match) << c.mask << " / " << c.name;
}

// The statistics file holds this record's raw bytes, so a moved field would misread files already
// on disk. The four address parts are 16 bits each from offset 4, and numbers are stored low byte
// first: 0x1234 gives 0x34 at 12 and 0x12 at 13. The bytes of 0x01020304 all differ, so a swapped
// order would show.
TEST(FreqStat, RecordLayoutGoldenBytes) {
  TFreqStatRec r{};
  r.Status = 0;
  r.Node = StrToAddr("2:240/5.1");
  r.Day = 0x1234;
  r.TotalFiles = 7;
  r.DayBytes = 0x01020304;
  r.LastFiles = 2;
  const auto* b = reinterpret_cast<const uint8_t*>(&r);
  EXPECT_EQ(b[4], 2);      // zone
  EXPECT_EQ(b[6], 240);    // net
  EXPECT_EQ(b[8], 5);      // node
  EXPECT_EQ(b[10], 1);     // point
  EXPECT_EQ(b[12], 0x34);
  EXPECT_EQ(b[13], 0x12);
  EXPECT_EQ(b[14], 7);
  EXPECT_EQ(b[26], 0x04);
  EXPECT_EQ(b[29], 0x01);
  EXPECT_EQ(b[34], 2);
}

// Name and password come back in upper case, the password without its "!" and the "+" or "-"
// number left out of both. Shown is the form for the log and the response, so the password must
// not be in it.
TEST(FreqLine, RequestLinesAreSplitAndTheirPasswordsMasked) {
  const TFreqRequest a = SplitRequestLine("files.zip !Secret +712345");
  EXPECT_EQ(a.Name, "FILES.ZIP");
  EXPECT_EQ(a.Password, "SECRET");
  EXPECT_EQ(a.Shown.find("SECRET"), std::string::npos);
  const TFreqRequest b = SplitRequestLine("FILES.ZIP -712345");
  EXPECT_EQ(b.Name, "FILES.ZIP");
  EXPECT_TRUE(b.Password.empty());
  // Refused are path separators, a drive colon, a control character, an empty name, and a leading
  // dash or dot. A blank inside a name passes here; the whole is then searched as one name.
  for (const char* bad : {"../X", "/ETC/PASSWD", "A\\B", "-X", "C:X", "A\x01", "", ".PROFILE", ".*"})
    EXPECT_FALSE(RequestNameSafe(bad)) << bad;
  for (const char* good : {"X.ZIP", "NODELIST.*", "A?B", "X KZW1.LOG"}) EXPECT_TRUE(RequestNameSafe(good)) << good;
}

// PUB holds x and its entry takes any name, so a processor that cut "../x" down to its last part
// could answer it. The empty list shows that the name is refused whole.
TEST_F(Freq, UnsafeNamesAreRefusedAndLogged) {
  kztest::WriteFile(Pub("x"), "x");
  AddDir(Pub("*.*"));
  const auto files = Request({"../x", "/etc/passwd", "a\\b", "-x"});
  EXPECT_TRUE(files.empty());
  for (const char* n : {"../X", "/ETC/PASSWD", "A\\B", "-X"}) {
    EXPECT_TRUE(Logged(std::string("Refused request for an unsafe name: ") + n)) << sink.All();
    // The name is padded to 23 columns before its answer: "../X" has 4 characters and gets 19
    // blanks. Names are shown in upper case whatever the caller sent.
    EXPECT_NE(Response().find(std::string(n) + std::string(23 - std::strlen(n), ' ') + kFreqNotFound), std::string::npos)
        << Response();
  }
}

TEST_F(Freq, WildcardsRefusedWhileOffAndSearchedAsTheEntrysMaskWhenOn) {
  kztest::WriteFile(Pub("NODELIST.123"), "old");
  kztest::WriteFile(Pub("README.TXT"), "r");
  AddDir(Pub("*.*"));
  line.Cfg.AllowWildcardRequests = 0;
  // Starts true so that the false expected below must come from the call. A request refused for
  // its wildcard answers false but still writes a response.
  bool ok = true;
  EXPECT_TRUE(Request({"NODELIST.*"}, &ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_NE(Response().find(std::string("NODELIST.*") + std::string(13, ' ') + kFreqNoWildcards), std::string::npos);
  EXPECT_TRUE(Logged(std::string(kFreqNoWildcards) + ": NODELIST.*"));

  line.Cfg.AllowWildcardRequests = 1;
  // The entry's mask is *.*, yet README.TXT is not sent: the request's own mask narrows the
  // search.
  EXPECT_EQ(Request({"NODELIST.*"}, &ok), std::vector<std::string>{Pub("NODELIST.123")});
  EXPECT_TRUE(ok);
  EXPECT_NE(Response().find("NODELIST.123 3\r\n"), std::string::npos) << Response();
}

// Short and long names against the masks a requester sends: each answers what
// the DOS search would, and hidden files and links out of the directory never.
TEST_F(Freq, WildcardRequestsAnswerWhatTheDosSearchWould) {
  for (const char* n : {"GOOD.ZIP", "NODELIST.ZIP", "NODELIST.Z12", "FILES.TXT", "ABCDEFGH.TXT",
                        "NODELIST-ARCHIVE.ZIP", ".HIDDEN.ZIP"})
    kztest::WriteFile(Pub(n), n);
  kztest::WriteFile(root / "NL/OUTSIDE.ZIP", "outside");
  // The link lies in PUB but its target does not. It must stay out of the answers to *.ZIP and *.*
  // as well as to its own name.
  fs::create_symlink(root / "NL/OUTSIDE.ZIP", Pub("LINK.ZIP"));
  AddDir(Pub("*.*"));
  struct {
    const char* mask;
    std::vector<std::string> names;
  } cases[] = {
      {"*.ZIP", {"GOOD.ZIP", "NODELIST-ARCHIVE.ZIP", "NODELIST.ZIP"}},
      {"G*.ZIP", {"GOOD.ZIP"}},
      {"*.*", {"ABCDEFGH.TXT", "FILES.TXT", "GOOD.ZIP", "NODELIST-ARCHIVE.ZIP", "NODELIST.Z12", "NODELIST.ZIP"}},
      {"NODELIST.*", {"NODELIST.Z12", "NODELIST.ZIP"}},
      {"????.ZIP", {"GOOD.ZIP"}},
      {"nodelist-archive.zip", {"NODELIST-ARCHIVE.ZIP"}},
      {".HIDDEN.ZIP", {}},
      {"LINK.ZIP", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (const std::string& n : c.names) want.push_back(Pub(n));
    // Compares in order, so matches must come sorted by name; NODELIST-ARCHIVE.ZIP precedes
    // NODELIST.ZIP because "-" sorts before ".".
    EXPECT_EQ(Request({c.mask}), want) << c.mask << "\n" << sink.All();
  }
}

// Names with blanks, wildcards and both, from a caller: one name each, searched
// only under the entries' own directories; the current directory (the
// mailer's root with its logs) is never searched, not even through an entry
// or a magic name whose spec lacks a directory.
TEST_F(Freq, NothingOutsideTheServedDirectoriesIsEverSent) {
  kztest::TempDir cwd{"kzfreqcwd"};
  const fs::path old = fs::current_path();
  // The private files now lie in the current directory, where a relative spec or a bare name would
  // find them.
  fs::current_path(cwd.path());
  for (const char* n : {"KZW1.LOG", "XFERMAIL.LOG", "KZEVT1.LOG", "X"}) kztest::WriteFile(cwd / n, "private");
  kztest::WriteFile(Pub("PUBLIC.TXT"), "public");
  kztest::WriteFile(Pub("MY FILE.TXT"), "blank");
  AddDir(Pub("*.*"));
  AddDir("*.LOG");
  AddDir("./*.*");
  // Two specs in one magic name: the bare file name must be refused while the full path beside it
  // is still served.
  AddMagic("LOGS", "KZW1.LOG " + Pub("PUBLIC.TXT"));
  // Splitting "X KZW1.LOG" at the blank would yield two names that both exist in the current
  // directory. The list tries that with plain names, with wildcards on either side of the blank,
  // and with a password behind.
  const std::vector<std::string> requests = {
      "PUBLIC.TXT", "X KZW1.LOG", "Z *.LOG", "*.LOG", "* *", "PUBLIC.TXT KZW1.LOG", "MY FILE.TXT", "MY*.TXT",
      "LOGS", "KZW1.LOG", "*", "*.*", "X *", "? ?????.LOG", "PUBLIC.TXT *.LOG !pw", ". KZW1.LOG"};
  const std::vector<std::string> files = Request(requests);
  // The current directory belongs to the whole process, so it is put back before the checks and
  // later tests do not inherit this one.
  fs::current_path(old);
  for (const std::string& f : files)
    EXPECT_EQ(f.rfind(root / "PUB/", 0), 0u) << f << "\n" << sink.All();
  // What the public directory holds is still served, the blank name included.
  EXPECT_NE(std::find(files.begin(), files.end(), Pub("MY FILE.TXT")), files.end()) << sink.All();
  EXPECT_NE(std::find(files.begin(), files.end(), Pub("PUBLIC.TXT")), files.end());
  EXPECT_TRUE(Logged("! File Specification [*.LOG] Refused: not a full path")) << sink.All();
  EXPECT_TRUE(Logged("! Magic File Spec \"KZW1.LOG\" Refused: not a full path")) << sink.All();
}

// The first request expects NODELIST.130, whose time is 600000 seconds later. Then the other file
// is made the newer one and must be sent instead, so the modification time decides and not the
// number in the extension.
TEST_F(Freq, NewestOnlyMagicNameSendsTheNewestFile) {
  kztest::WriteFile(root / "NL/NODELIST.123", "older");
  kztest::WriteFile(root / "NL/NODELIST.130", "newer!");
  SetMtime(root / "NL/NODELIST.123", 1700000000);
  SetMtime(root / "NL/NODELIST.130", 1700600000);
  AddMagic("NODELIST", (root / "NL/NODELIST.*"), true);
  EXPECT_EQ(Request({"nodelist"}), std::vector<std::string>{root / "NL/NODELIST.130"});
  // Newer first on disk makes no difference.
  SetMtime(root / "NL/NODELIST.123", 1800000000);
  EXPECT_EQ(Request({"NODELIST"}), std::vector<std::string>{root / "NL/NODELIST.123"});
}

// The stored password has ten letters and the second request gives the first nine, which a
// comparison of only the given length would accept. The last request matches in upper case.
TEST_F(Freq, MagicNamePasswordComparesWholeWithoutCase) {
  kztest::WriteFile(Pub("SECRET.ZIP"), "s");
  AddMagic("SECRET", Pub("SECRET.ZIP"), false, "longpasswd");
  EXPECT_TRUE(Request({"SECRET"}).empty());
  EXPECT_TRUE(Request({"SECRET !LONGPASSW"}).empty());  // a cut password is no match
  EXPECT_EQ(Request({"SECRET !LONGPASSWD"}), std::vector<std::string>{Pub("SECRET.ZIP")});
  EXPECT_EQ(Response().find("LONGPASSWD"), std::string::npos) << Response();
  EXPECT_EQ(sink.All().find("LONGPASSWD"), std::string::npos) << sink.All();
}

TEST_F(Freq, RequestDirectoryRulesAndAMissingMagicSpec) {
  kztest::WriteFile(Pub("NODELIST.ZIP"), "nl");
  AddDir(Pub("NODELIST.ZIP"));
  // The caller is 2:240/5, so an entry for group 1:* does not apply and only the fixed name above
  // can answer.
  AddDir(Pub("*.*"), "", "1:*");  // not for zone 2
  AddMagic("GONE", Pub("NOTHERE.*"));
  // The request has the same shape as the entry's name, so the file sent is NODELIST.ZIP although
  // NODEDIFF.ZIP was asked for. ABC.ZIP is shorter and gets nothing.
  EXPECT_EQ(Request({"NODEDIFF.ZIP"}), std::vector<std::string>{Pub("NODELIST.ZIP")});
  EXPECT_TRUE(Request({"ABC.ZIP"}).empty());
  EXPECT_TRUE(Request({"GONE"}).empty());
  EXPECT_TRUE(Logged("! Magic File Spec \"" + Pub("NOTHERE.*") + "\" Not Found")) << sink.All();
}

TEST_F(Freq, TemplateWithResultInTheMiddleAndWithout) {
  kztest::WriteFile(Pub("A.ZIP"), "12345");
  AddDir(Pub("*.*"));
  Request({"A.ZIP", "B.ZIP"});
  // Each result line has the request in 23 columns, then the file name in 12, a blank and the
  // size. The lines take the place of %result, and the rest of the template follows them.
  EXPECT_EQ(Response(), "Hello Far Sysop of Far BBS\r\n"
                        "A.ZIP                  A.ZIP        5\r\n"
                        "B.ZIP                  File Requested Not Found\r\n"
                        "Bye from 2:240/1\r\n");
  EXPECT_EQ(response, root / "WORK/FREQ3.TMP");
  // A line starting with ";" is dropped, and without %result the result lines go at the end.
  kztest::WriteFile(Sys(kFreqTemplateFile), "; a comment\r\nTop %raddr\r\nSecond\r\n");
  Request({"A.ZIP"});
  EXPECT_EQ(Response(), "Top 2:240/5\r\nSecond\r\nA.ZIP                  A.ZIP        5\r\n");
  // Without a template there is no response file, but the requested file is still sent.
  fs::remove(Sys(kFreqTemplateFile));
  EXPECT_EQ(Request({"A.ZIP"}).size(), 1u);
  EXPECT_TRUE(response.empty());
}

TEST_F(Freq, RequestsOffAndSlowConnections) {
  kztest::WriteFile(Pub("A.ZIP"), "a");
  AddDir(Pub("*.*"));
  line.Cfg.AllowFileRequests = 0;
  bool ok = true;
  EXPECT_TRUE(Request({"A.ZIP"}, &ok).empty());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Logged("Incoming File Request Denied."));
  line.Cfg.AllowFileRequests = 1;
  line.Cfg.FreqMinSpeed = 9600;
  line.ConnectRate = 2400;
  EXPECT_TRUE(Request({"A.ZIP"}, &ok).empty());
  EXPECT_NE(Response().find("Minimum Connect Rate of 9600 Required for File Requesting"), std::string::npos);
}

// The four limits: every request is checked, also a node's first one and the
// first of a day; the day counters count the request itself.
TEST_F(Freq, LimitsTable) {
  // Two files of 100 bytes make every request 2 files and 200 bytes. Each of the first four rows
  // sets one limit just under or below that, and the last sets all four exactly to it, which must
  // pass: a limit is exceeded only above its value. Zero switches a limit off.
  kztest::WriteFile(Pub("A.ZIP"), std::string(100, 'a'));
  kztest::WriteFile(Pub("B.ZIP"), std::string(100, 'b'));
  AddDir(Pub("*.*"));
  struct {
    int32_t sessFiles, sessBytes, dayFiles, dayBytes;
    const char* text;  // nullptr: within the limits
  } cases[] = {
      {1, 0, 0, 0, "FILES PER SESSION EXCEEDED."},
      {0, 150, 0, 0, "BYTES PER SESSION EXCEEDED."},
      {0, 0, 1, 0, "FILES PER DAY EXCEEDED."},
      {0, 0, 0, 199, "BYTES PER DAY EXCEEDED."},
      {2, 200, 2, 200, nullptr},
  };
  for (const auto& c : cases) {
    // Each case starts without a history; otherwise the files counted for the case before would
    // add to the day's totals.
    fs::remove(Sys(kFreqStatFile));
    line.Cfg.FreqSessionFiles = c.sessFiles;
    line.Cfg.FreqSessionBytes = c.sessBytes;
    line.Cfg.FreqDailyFiles = c.dayFiles;
    line.Cfg.FreqDailyBytes = c.dayBytes;
    bool ok = false;
    const auto files = Request({"A.ZIP", "B.ZIP"}, &ok);
    // Going over a limit still answers true. Only the list is empty, and the reason stands in the
    // response.
    EXPECT_TRUE(ok);
    if (c.text == nullptr) {
      EXPECT_EQ(files.size(), 2u);
      continue;
    }
    EXPECT_TRUE(files.empty()) << c.text;
    EXPECT_NE(Response().find(std::string("\r\n\r\n*** ") + c.text + " ***\r\n\r\n"), std::string::npos) << Response();
    EXPECT_TRUE(Logged(std::string("FILE REQUEST: ") + c.text));
  }
  // The last case recorded the request; a second one that day goes over.
  const std::string stat = kztest::ReadFile(Sys(kFreqStatFile));
  // Exactly one record: the request added one for this node.
  ASSERT_EQ(stat.size(), sizeof(TFreqStatRec));
  TFreqStatRec r;
  std::memcpy(&r, stat.data(), sizeof r);
  EXPECT_EQ(r.DayFiles, 2);
  EXPECT_EQ(r.DayBytes, 200);
  EXPECT_EQ(r.Day, static_cast<int16_t>(TodayNum()));
  // The limits of the last case still hold, so one more file makes 3 for the day against 2.
  EXPECT_TRUE(Request({"A.ZIP"}).empty());
  EXPECT_TRUE(Logged("FILE REQUEST: FILES PER DAY EXCEEDED."));

  // A new day starts the day counters again.
  r.Day = static_cast<int16_t>(TodayNum() - 1);
  kztest::WriteFile(Sys(kFreqStatFile), std::string(reinterpret_cast<const char*>(&r), sizeof r));
  EXPECT_EQ(Request({"A.ZIP"}).size(), 1u);
  std::memcpy(&r, kztest::ReadFile(Sys(kFreqStatFile)).data(), sizeof r);
  EXPECT_EQ(r.DayFiles, 1);
  EXPECT_EQ(r.TotalFiles, 3);
  EXPECT_EQ(r.LastBytes, 100);
}

TEST_F(Freq, AClosedOrDamagedStatisticsFileLiftsNoLimit) {
  kztest::WriteFile(Pub("A.ZIP"), "a");
  kztest::WriteFile(Pub("B.ZIP"), "b");
  AddDir(Pub("*.*"));
  line.Cfg.FreqSessionFiles = 0;
  line.Cfg.FreqDailyFiles = 1;
  TFreqStatRec end{};
  // This status ends the table, so the caller has no record to count in and none may be added. The
  // request itself is still held to the limit: one file passes, two are refused.
  end.Status = -1;
  kztest::WriteFile(Sys(kFreqStatFile), std::string(reinterpret_cast<const char*>(&end), sizeof end));
  EXPECT_EQ(Request({"A.ZIP"}).size(), 1u);
  EXPECT_TRUE(Request({"A.ZIP", "B.ZIP"}).empty());
  EXPECT_EQ(kztest::ReadFile(Sys(kFreqStatFile)).size(), sizeof end) << "a closed table got a record";
  // Five bytes are less than one record. The unreadable file must be logged and must not open the
  // way for a request above the daily limit.
  kztest::WriteFile(Sys(kFreqStatFile), "short");
  EXPECT_TRUE(Request({"A.ZIP", "B.ZIP"}).empty());
  EXPECT_TRUE(Logged("unreadable at record 0")) << sink.All();
}

// Whatever number of request lines name a file - the same name twice, a
// wildcard and a magic name, two magic names, a second path to it - it goes
// on the send list once and counts once against the limits. A file the
// session already sends (an attach) is not added again.
TEST_F(Freq, AFileNamedByManyRequestLinesIsSentOnce) {
  kztest::WriteFile(Pub("GOOD.ZIP"), std::string(100, 'g'));
  kztest::WriteFile(Pub("OTHER.ZIP"), std::string(100, 'o'));
  AddDir(Pub("*.*"));
  AddMagic("MAGIC1", Pub("GOOD.ZIP"));
  AddMagic("MAGIC2", Pub("G*.ZIP") + " " + Pub("GOOD.ZIP"));
  // The path differs as text but leads to the same file, so comparing the strings alone would send
  // it twice.
  AddMagic("MAGIC3", root / "PUB/../PUB/GOOD.ZIP");
  const std::vector<std::string> good{Pub("GOOD.ZIP")};
  struct {
    std::vector<std::string> lines;
    std::vector<std::string> sent;
  } cases[] = {
      {{"GOOD.ZIP", "GOOD.ZIP"}, good},
      {{"G*.ZIP", "MAGIC1"}, good},
      {{"MAGIC1", "G*.ZIP"}, good},
      {{"MAGIC2"}, good},
      {{"MAGIC1", "MAGIC3", "good.zip"}, {Pub("GOOD.ZIP")}},
      {{"*.ZIP", "GOOD.ZIP", "OTHER.ZIP"}, {Pub("GOOD.ZIP"), Pub("OTHER.ZIP")}},
  };
  // In the last case three request lines name two files; counting GOOD.ZIP and OTHER.ZIP again for
  // their own lines would go over 2 and send nothing.
  line.Cfg.FreqSessionFiles = 2;  // counted once, two different files stay within it
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lines));
    fs::remove(Sys(kFreqStatFile));
    std::vector<std::string> sent = Request(c.lines);
    // The list follows the order of the requests, so it is sorted to compare with the table.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, c.sent) << sink.All();
    const std::string stat = kztest::ReadFile(Sys(kFreqStatFile));
    ASSERT_EQ(stat.size(), sizeof(TFreqStatRec));
    TFreqStatRec r;
    std::memcpy(&r, stat.data(), sizeof r);
    // The record counts what was sent, not the lines that asked: one file gives 1 and 100 bytes,
    // two give 2 and 200.
    EXPECT_EQ(r.LastFiles, static_cast<int32_t>(c.sent.size()));
    EXPECT_EQ(r.LastBytes, static_cast<int32_t>(100 * c.sent.size()));
    // Every line that named the file is answered with it.
    EXPECT_EQ(Response().find("File Requested Not Found"), std::string::npos) << Response();
  }

  // The session's list already holds the file.
  const std::string req = root / "WORK/00F00001.REQ";
  kztest::WriteFile(req, "GOOD.ZIP\r\nOTHER.ZIP\r\n");
  TStrList* list = nullptr;
  // The list starts null and this call creates it, with a data string on the node. That string
  // must still be there afterwards, which shows that the session's own entry was kept and not
  // replaced.
  ASSERT_NE(StrListAdd(StrNewCopy(Pub("GOOD.ZIP")), list, StrNewCopy("OK2KILL"), nullptr, 0), nullptr);
  EXPECT_TRUE(ProcessFileRequest(line, req, list, response));
  EXPECT_EQ(Keys(list), (std::vector<std::string>{Pub("GOOD.ZIP"), Pub("OTHER.ZIP")}));
  EXPECT_EQ(list->Head->DataStr(), "OK2KILL");
  DisposeStrList(list);
}

// The lookup keeps to the line it was made with: the daily limit set on the line later takes
// effect in the same lookup. Its answers come back as strings, with no request or response file.
TEST_F(Freq, BarkLookupAnswersOneLineWithinTheLimits) {
  kztest::WriteFile(Pub("A.ZIP"), "a");
  AddDir(Pub("*.*"));
  TFreqRequestLookup lookup(line);
  std::vector<std::string> files, resp;
  EXPECT_TRUE(lookup.FindRequest("A.ZIP", files, resp));
  EXPECT_EQ(files, std::vector<std::string>{Pub("A.ZIP")});
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(resp[0], "A.ZIP                  A.ZIP        1");
  files.clear();
  resp.clear();
  EXPECT_FALSE(lookup.FindRequest("B.ZIP", files, resp));
  EXPECT_TRUE(files.empty());
  // A single file is within a limit of 1, so this refusal shows that the first lookup of A.ZIP was
  // counted for the day.
  line.Cfg.FreqDailyFiles = 1;
  EXPECT_FALSE(lookup.FindRequest("A.ZIP", files, resp));
  EXPECT_TRUE(files.empty());
}

}  // namespace
