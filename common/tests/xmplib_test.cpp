/*
 * Runs the plug-in interface from end to end against small test libraries. A section of XMP.INI
 * names the library, LoadXmpPlugin fills an XmpPluginRec from it, CallXmpInit and CallXmpProcess
 * call through that record, and XmpInitAction and XmpProcessAction turn the returned status into
 * an action for the host. The fixture sets the library directory and keeps the INI file in a
 * temporary directory. A load that leaves a module handle in the record has to be paired with
 * FreeLibraryHandle.
 */
#include "common/xmplib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/tests/test_util.h"
#include "platform/dynlib.h"

namespace {

const std::string kPluginDir = std::string(KZ_TESTLIB_DIR) + "/xmp";

class XmpTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLibraryDir(kPluginDir); }
  // The library directory is held outside the fixture object, so it would carry over into later
  // tests if it were not reset.
  void TearDown() override { SetLibraryDir(""); }

  // XMP.INI in the test directory; Dir is given with its closing "/".
  std::string WriteIni(const std::string& text) {
    kztest::WriteFile(dir / "XMP.INI", text);
    return dir.path() + "/";
  }
  kztest::TempDir dir;
};

TEST_F(XmpTest, RecordsStartClearedWithSizeAndVersion) {
  XmpParamRec p;
  // Filling the record with 0xAA first makes a byte that the initialiser misses show up as nonzero
  // in the loop below.
  std::memset(&p, 0xAA, sizeof p);
  InitXmpParams(p);
  const auto* b = reinterpret_cast<const uint8_t*>(&p);
  // Reads the first 16-bit field byte by byte, low byte first: 644 is stored as 0x84 0x02. Size
  // and Version take the first four bytes, which is why the loops start at 4.
  EXPECT_EQ(b[0] | b[1] << 8, 644);
  EXPECT_EQ(b[2] | b[3] << 8, 256);
  for (size_t i = 4; i < sizeof p; ++i) ASSERT_EQ(b[i], 0) << "offset " << i;
  XmpMsgRec m;
  std::memset(&m, 0xAA, sizeof m);
  InitXmpMsgRec(m);
  b = reinterpret_cast<const uint8_t*>(&m);
  EXPECT_EQ(b[0] | b[1] << 8, 370);
  for (size_t i = 4; i < sizeof m; ++i) ASSERT_EQ(b[i], 0) << "offset " << i;
  XmpPluginRec r;
  std::memset(&r, 0xAA, sizeof r);
  InitXmpPlugin(r);
  EXPECT_EQ(r.Size, 385);
  EXPECT_EQ(r.Version, 256);
  EXPECT_NE(r.CallbackEntry, 0u);
  EXPECT_EQ(r.Callback32, 0u);
  EXPECT_EQ(r.Trailer, 0);
  // The entry is kept as an integer, so it is turned back into a function pointer; the call shows
  // that it leads to a real function.
  reinterpret_cast<TXmpCallbackProc>(static_cast<uintptr_t>(r.CallbackEntry))(7);  // does nothing
}

TEST_F(XmpTest, NetNodeHex) {
  XmpParamRec p;
  InitXmpParams(p);
  // Only the second and third numbers appear, as four hex digits each: 5020 is 139C and 1042 is
  // 0412. The first and last numbers have no effect.
  p.PktOrig = TFtnAddr{2, 5020, 1042, 0};
  EXPECT_EQ(XmpNetNodeHex(p), "139C0412");
  p.PktOrig = TFtnAddr{1, 250, 1, 3};
  EXPECT_EQ(XmpNetNodeHex(p), "00FA0001");
}

// Results by stage: -1 when the INI file, the section or its Library line is missing, -2 when the
// library cannot be loaded, -3 when it loads but lacks XMPProcess, and 0 when it is ready for use.
TEST_F(XmpTest, LoadResults) {
  XmpPluginRec r;
  EXPECT_EQ(LoadXmpPlugin(dir.path() + "/", "Any", r), -1);  // no XMP.INI
  std::string d = WriteIni(
      "[NoLib]\nRegKey=K\nData=D\n"
      "[Missing]\nLibrary=xmpnosuch\n"
      "[Relative]\nLibrary=../xmp/libxmprecord.so\n"
      "[InitOnly]\nLibrary=XMPINITONLY.DLL\nRegKey=R1\n"
      "[Record]\nLibrary=xmprecord\nRegKey=REG-123\nData=some data\n");
  EXPECT_EQ(LoadXmpPlugin(d, "", r), -1);
  EXPECT_EQ(LoadXmpPlugin(d, "NoLib", r), -1);
  EXPECT_EQ(LoadXmpPlugin(d, "NoSuchSection", r), -1);
  EXPECT_EQ(LoadXmpPlugin(d, "Missing", r), -2);
  EXPECT_EQ(r.ModuleHandle, 0u);
  EXPECT_NE(r.LastError, 0u);
  EXPECT_EQ(LoadXmpPlugin(d, "Relative", r), -2);  // never relative to the current directory

  // Only XMPInit: -3, the library stays loaded with its handle and entry.
  EXPECT_EQ(LoadXmpPlugin(d, "InitOnly", r), -3);
  EXPECT_NE(r.ModuleHandle, 0u);
  EXPECT_NE(r.XMPInitEntry, 0u);
  EXPECT_EQ(r.XMPProcessEntry, 0u);
  EXPECT_EQ(XmpGetText(r.RegKey, sizeof r.RegKey), "R1");
  EXPECT_EQ(XmpInitAction(CallXmpInit(r)), TXmpInitAction::Failure);
  // FreeLibraryHandle clears the variable it is given, so the second call finds 0 and returns
  // false. Only the copy h is cleared; r.ModuleHandle keeps its old number and must not be freed
  // again.
  uint64_t h = r.ModuleHandle;
  EXPECT_TRUE(FreeLibraryHandle(h));
  EXPECT_EQ(h, 0u);
  EXPECT_FALSE(FreeLibraryHandle(h));

  // Absolute path works as well.
  std::string d2 = WriteIni("[Abs]\nLibrary=" + kPluginDir + "/libxmptakes.so\n");
  XmpPluginRec t;
  ASSERT_EQ(LoadXmpPlugin(d2, "abs", t), 0);  // section names compare without case
  EXPECT_EQ(XmpGetText(t.Library, sizeof t.Library), kPluginDir + "/libxmptakes.so");
  uint64_t th = t.ModuleHandle;
  FreeLibraryHandle(th);
}

// The three plug-ins answer their statuses; the first one echoes every field.
TEST_F(XmpTest, PluginsAnswerStatusesAndSeeTheRecord) {
  std::string d = WriteIni(
      "[AreaFix Robot]\nLibrary=xmprecord\nRegKey=REG-123\nData=some data\n"
      "[Taker]\nLibrary=xmptakes\n");
  XmpPluginRec r;
  ASSERT_EQ(LoadXmpPlugin(d, "AreaFix Robot", r), 0);
  EXPECT_EQ(XmpGetText(r.Data, sizeof r.Data), "some data");
  EXPECT_EQ(XmpInitAction(CallXmpInit(r)), TXmpInitAction::SeeBefore);

  const std::string text = "Hello\rWorld";
  XmpParamRec p;
  InitXmpParams(p);
  XmpSetText(p.RegKey, sizeof p.RegKey, XmpGetText(r.RegKey, sizeof r.RegKey));
  XmpSetText(p.Data, sizeof p.Data, XmpGetText(r.Data, sizeof r.Data));
  p.PktOrig = TFtnAddr{2, 5020, 1042, 0};
  p.PktDest = TFtnAddr{2, 250, 1, 0};
  XmpSetText(p.ToName, sizeof p.ToName, "AreaFix Robot");
  XmpSetText(p.FromName, sizeof p.FromName, "Joe Sysop");
  XmpSetText(p.DateTime, sizeof p.DateTime, "12 Dec 26  20:00:00");
  p.MsgOrig = TFtnAddr{2, 5020, 1042, 1};
  p.MsgDest = TFtnAddr{2, 250, 1, 0};
  p.HostFlags = 0x81;
  // The length is passed along with the text, 5 + 1 + 5 = 11, so the carriage return counts as an
  // ordinary character.
  XmpSetTextPtr(p, text.data(), static_cast<uint32_t>(text.size()));
  XmpSetText(p.WorkDir, sizeof p.WorkDir, "/var/lib/kz/WORK/");
  p.Task = 7;

  struct Case {
    const char* subject;
    int32_t status;
    TXmpProcessAction action;
  } cases[] = {
      {"C9", kXmpLogNoToss, TXmpProcessAction::LogNoToss},
      {"CA", kXmpLogToss, TXmpProcessAction::LogToss},
      {"CB", kXmpNoToss, TXmpProcessAction::NoToss},
      {"plain", 0, TXmpProcessAction::Toss},
  };
  // The subject tells the plug-in which status to return. Only that field of p changes between
  // passes, while m is cleared each time so that an earlier answer cannot satisfy the check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    XmpSetText(p.Subject, sizeof p.Subject, c.subject);
    XmpMsgRec m;
    InitXmpMsgRec(m);
    int32_t status = CallXmpProcess(r, p, m);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(XmpProcessAction(status), c.action);
    EXPECT_EQ(XmpGetText(m.Answer, sizeof m.Answer),
              std::string("key=REG-123 data=some data pkt=2:5020/1042.0>2:250/1 to=AreaFix Robot from=Joe Sysop subj=") +
                  c.subject +
                  " date=12 Dec 26  20:00:00 msg=2:5020/1042>2:250/1 flags=129 len=11 ptr32=0 text=Hello\rWorld "
                  "work=/var/lib/kz/WORK/ task=7");
  }

  // Bound a second time while loaded: the same library, not loaded again.
  XmpPluginRec again;
  ASSERT_EQ(LoadXmpPlugin(d, "AreaFix Robot", again), 0);
  plat::DynLib probe;
  ASSERT_EQ(probe.Open(kPluginDir + "/libxmprecord.so", {"", ""}), 0u);
  auto loads = probe.Function<int32_t()>("XmpTestLoads");
  // The counter lives in the library, so it would show 2 if the second bind had run the load code
  // again.
  ASSERT_NE(loads, nullptr);
  EXPECT_EQ(loads(), 1);

  XmpPluginRec t;
  ASSERT_EQ(LoadXmpPlugin(d, "Taker", t), 0);
  EXPECT_EQ(XmpInitAction(CallXmpInit(t)), TXmpInitAction::TakeBefore);
  XmpMsgRec m;
  InitXmpMsgRec(m);
  // Old text is planted here because it must be gone after the call; otherwise it could pass for
  // an answer from this plug-in.
  std::strcpy(m.Answer, "stale");
  EXPECT_EQ(XmpProcessAction(CallXmpProcess(t, p, m)), TXmpProcessAction::NoToss);
  EXPECT_EQ(XmpGetText(m.Answer, sizeof m.Answer), "");

  // r and again refer to the same library, yet each successful load is released separately.
  uint64_t h1 = r.ModuleHandle, h2 = again.ModuleHandle, h3 = t.ModuleHandle;
  FreeLibraryHandle(h1);
  FreeLibraryHandle(h2);
  FreeLibraryHandle(h3);
}

TEST_F(XmpTest, StatusTables) {
  EXPECT_EQ(XmpInitAction(0), TXmpInitAction::SeeAfter);
  EXPECT_EQ(XmpInitAction(kXmpInitSeeAfter), TXmpInitAction::SeeAfter);
  // Values outside the table have a fallback: an unknown init status counts as NotCalled, an
  // unknown process status as Toss, the same action as status 0.
  EXPECT_EQ(XmpInitAction(1), TXmpInitAction::NotCalled);
  EXPECT_EQ(XmpProcessAction(-1), TXmpProcessAction::Toss);
}

TEST_F(XmpTest, LongTextsAreCutInsideTheirFields) {
  XmpPluginRec r;
  InitXmpPlugin(r);
  std::string d = WriteIni("[Long]\nLibrary=xmprecord\nRegKey=" + std::string(200, 'k') + "\n");
  ASSERT_EQ(LoadXmpPlugin(d, "Long", r), 0);
  // The 200 characters are cut to 80, and index 80 holds the closing zero, so the field needs at
  // least 81 bytes.
  EXPECT_EQ(XmpGetText(r.RegKey, sizeof r.RegKey), std::string(80, 'k'));
  EXPECT_EQ(r.RegKey[80], 0);
  EXPECT_EQ(XmpGetText(r.Data, sizeof r.Data), "");
  uint64_t h = r.ModuleHandle;
  FreeLibraryHandle(h);
}

}  // namespace
