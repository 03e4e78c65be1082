// The dial-up binding: its records, no backend at all, and libkzras.so bound by
// name from the two stand-ins built for the tests (all eight exports; without
// RasHangUpA).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/xmplib.h"
#include "gui/tests/guiapp.h"
#include "platform/lasterror.h"
#include "platform/process.h"
#include "tests/support/kztest.h"
#include "tools/kyras.h"
#include "tools/rasdialer.h"

namespace {

TEST(RasRecords, GoldenBytes) {
  TRasDialParams p{};
  p.Size = sizeof p;
  SetRasText(p.EntryName, "E");
  SetRasText(p.PhoneNumber, "P");
  SetRasText(p.CallbackNumber, "C");
  SetRasText(p.UserName, "U");
  SetRasText(p.Password, "W");
  SetRasText(p.Domain, "D");
  std::vector<uint8_t> want(1052, 0);
  want[0] = 0x1C;
  want[1] = 0x04;
  for (auto [at, ch] : std::vector<std::pair<size_t, char>>{
           {4, 'E'}, {261, 'P'}, {390, 'C'}, {519, 'U'}, {776, 'W'}, {1033, 'D'}})
    want[at] = uint8_t(ch);
  EXPECT_EQ(0, std::memcmp(&p, want.data(), want.size()));

  TRasEntryName n{};
  n.Size = sizeof n;
  SetRasText(n.EntryName, "Home");
  const uint8_t nameImage[12] = {0x08, 0x01, 0, 0, 'H', 'o', 'm', 'e', 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(&n, nameImage, sizeof nameImage));

  TRasConn c{};
  c.Size = sizeof c;
  c.Conn = 0x01020304;
  SetRasText(c.EntryName, "X");
  SetRasText(c.DeviceType, "modem");
  SetRasText(c.DeviceName, "M");
  const auto* b = reinterpret_cast<const uint8_t*>(&c);
  EXPECT_EQ(b[0] | b[1] << 8, 412);
  EXPECT_EQ(b[4], 0x04);
  EXPECT_EQ(b[7], 0x01);
  EXPECT_EQ(b[8], 'X');
  EXPECT_EQ(b[265], 'm');
  EXPECT_EQ(b[282], 'M');

  // A text as long as its field is cut to leave the NUL; a field read to its end
  // when a backend left none.
  SetRasText(p.Domain, std::string(40, 'z'));
  EXPECT_EQ(RasText(p.Domain), std::string(15, 'z'));
  std::memset(p.Domain, 'q', sizeof p.Domain);
  EXPECT_EQ(RasText(p.Domain), std::string(16, 'q'));
}

// Each test starts with nothing bound and the library directory of its own.
class RasBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    ReleaseRasApi();
  }
  void TearDown() override {
    ReleaseRasApi();
    SetLibraryDir("");
  }
  // Binds from DIR; what BindRasApi wrote on standard output.
  std::string Bind(const std::string& dir, bool* ready) {
    SetLibraryDir(dir);
    testing::internal::CaptureStdout();
    *ready = BindRasApi();
    return testing::internal::GetCapturedStdout();
  }
  // A function of the stand-in that is bound now.
  template <class F>
  F* Stub(const char* name) {
    void* h = dlopen((KZ_RAS_DIR "/full/libkzras.so"), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return nullptr;
    void* f = dlsym(h, name);
    dlclose(h);
    return reinterpret_cast<F*>(f);
  }
};

// Every call-through with nothing behind it answers 1 with last error 1.
void ExpectAllUnbound(const std::vector<TRasFunction>& which) {
  TRasDialParams p{};
  p.Size = sizeof p;
  TRasEntryName n[1]{};
  TRasConn c[1]{};
  TRasConnStatus st{};
  char text[32];
  uint32_t bytes = 0, count = 0, conn = 0, size = 0;
  int32_t found = 0;
  for (TRasFunction f : which) {
    plat::SetLastError(0);
    uint32_t rc = 0;
    switch (f) {
      case TRasFunction::Dial: rc = RasDial(nullptr, nullptr, &p, nullptr, nullptr, &conn); break;
      case TRasFunction::EnumEntries: rc = RasEnumEntries(nullptr, nullptr, n, &bytes, &count); break;
      case TRasFunction::EnumConnections: rc = RasEnumConnections(c, &bytes, &count); break;
      case TRasFunction::HangUp: rc = RasHangUp(5); break;
      case TRasFunction::GetConnectStatus: rc = RasGetConnectStatus(5, &st); break;
      case TRasFunction::GetErrorString: rc = RasGetErrorString(676, text, sizeof text); break;
      case TRasFunction::GetEntryDialParams: rc = RasGetEntryDialParams(nullptr, &p, &found); break;
      case TRasFunction::GetProjectionInfo: rc = RasGetProjectionInfo(5, 0, nullptr, &size); break;
    }
    EXPECT_EQ(rc, 1u) << int(f);
    EXPECT_EQ(plat::GetLastError(), 1u) << int(f);
  }
}

TEST_F(RasBinding, WithoutTheLibraryDialUpIsUnavailable) {
  kztest::TempDir empty{"kyras"};
  bool ready = true;
  EXPECT_EQ(Bind(empty.path(), &ready), "");  // the usual case says nothing
  EXPECT_FALSE(ready);
  EXPECT_EQ(plat::GetLastError(), 1157u);
  EXPECT_FALSE(RasApiAvailable());
  EXPECT_EQ(RasBackendName(), "none");
  ExpectAllUnbound({TRasFunction::Dial, TRasFunction::EnumEntries, TRasFunction::EnumConnections,
                    TRasFunction::HangUp, TRasFunction::GetConnectStatus, TRasFunction::GetErrorString,
                    TRasFunction::GetEntryDialParams, TRasFunction::GetProjectionInfo});
  const TDialMenuItems items = DialMenuItems();
  EXPECT_FALSE(items.DialInternet);
  EXPECT_FALSE(items.Hangup);
  EXPECT_FALSE(HangUpActiveConnection());
  TRASComponent c;
  std::string text;
  c.GetErrorText(676, text);
  EXPECT_EQ(text, "Unidentified Error");
}

TEST_F(RasBinding, AMissingExportIsNamedAndLeavesDialUpUnavailable) {
  bool ready = true;
  EXPECT_EQ(Bind(KZ_RAS_DIR "/nohangup", &ready), "_RASHangUp not defined 127\n");
  EXPECT_FALSE(ready);
  EXPECT_FALSE(RasApiAvailable());
  const TDialMenuItems items = DialMenuItems();
  EXPECT_FALSE(items.DialInternet);
  EXPECT_FALSE(items.Hangup);
  // What was bound before the missing export still answers; nothing after it does.
  TRasEntryName names[4]{};
  names[0].Size = sizeof names[0];
  uint32_t bytes = sizeof names, count = 0;
  EXPECT_EQ(RasEnumEntries(nullptr, nullptr, names, &bytes, &count), 0u);
  EXPECT_EQ(count, 2u);
  ExpectAllUnbound({TRasFunction::HangUp, TRasFunction::GetConnectStatus, TRasFunction::GetErrorString,
                    TRasFunction::GetEntryDialParams, TRasFunction::GetProjectionInfo});
}

TEST_F(RasBinding, TheCompleteLibraryDialsAndHangsUp) {
  bool ready = false;
  EXPECT_EQ(Bind(KZ_RAS_DIR "/full", &ready), "");
  ASSERT_TRUE(ready);
  EXPECT_TRUE(RasApiAvailable());
  EXPECT_EQ(RasBackendName(), KZ_RAS_DIR "/full/libkzras.so");
  // Bound once: a second call keeps what is bound and says nothing.
  EXPECT_EQ(Bind("/nonexistent", &ready), "");
  EXPECT_TRUE(ready);

  TRASComponent c;
  std::vector<std::string> entries;
  EXPECT_EQ(c.ListEntries(entries), 0);
  EXPECT_EQ(entries, (std::vector<std::string>{"Home ISP", "Office"}));
  EXPECT_TRUE(DialMenuItems().DialInternet);

  std::vector<std::string> texts;
  QObject::connect(&c, &TRASComponent::OnDialEvent,
                   [&](TRASComponent*, int32_t, int32_t, const std::string& t) { texts.push_back(t); });
  // No user or password given: the entry's stored ones are dialled.
  ASSERT_EQ(c.DialRasEntry("Home ISP", "", ""), 0);
  EXPECT_EQ(c.Connection(), 7u);
  auto lastPassword = Stub<const char*()>("StubLastPassword");
  auto lastUser = Stub<const char*()>("StubLastUser");
  ASSERT_TRUE(lastPassword && lastUser);
  EXPECT_STREQ(lastUser(), "jo");
  EXPECT_STREQ(lastPassword(), "stored-pw");
  // Reported during the dial, delivered by the event loop.
  EXPECT_TRUE(texts.empty());
  QCoreApplication::processEvents();
  EXPECT_EQ(texts, (std::vector<std::string>{"Opening Port...", "Dialing...", "Connected..."}));

  std::string name;
  ActiveConnectionName(name);
  EXPECT_EQ(name, "Home ISP");
  TDialMenuItems items = DialMenuItems();
  EXPECT_FALSE(items.DialInternet);
  EXPECT_TRUE(items.Hangup);
  EXPECT_TRUE(HangUpActiveConnection());
  ActiveConnectionName(name);
  EXPECT_EQ(name, "");
  items = DialMenuItems();
  EXPECT_TRUE(items.DialInternet);
  EXPECT_FALSE(items.Hangup);
  EXPECT_FALSE(HangUpActiveConnection());

  // A busy line: the error and its text, no connection left.
  EXPECT_EQ(c.DialRasEntry("Office", "al", "pw"), 676);
  EXPECT_EQ(c.Connection(), 0u);
  std::string why;
  c.GetErrorText(676, why);
  EXPECT_EQ(why, "The line is busy.");
  ActiveConnectionName(name);
  EXPECT_EQ(name, "");
  QCoreApplication::processEvents();
}

// kztools binds the backend as it starts, before anything can stop it (here:
// no configuration), and names the missing export on its standard output.
TEST(RasBindingAtStart, KztoolsNamesAMissingExport) {
  const std::string program = std::string(KZ_BIN_DIR) + "/kztools";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "kztools is not built";
  kztest::TempDir root{"kyras-root"};
  kztest::TempDir runtime{"kyras-run"};
  for (const char* kind : {"nohangup", "full"}) {
    std::vector<std::string> argv{"/usr/bin/env", "-C", root.path(),
                                  std::string("KZ_LIB_DIR=") + KZ_RAS_DIR + "/" + kind,
                                  "QT_QPA_PLATFORM=offscreen", "KZ_TEST_ANSWERS=OK",
                                  "KZ_TEST_DIALOGS=" + root / "dialogs.txt", "XDG_RUNTIME_DIR=" + runtime.path(),
                                  program};
    plat::SpawnOptions options;
    options.captureOutput = true;
    int exitCode = -1;
    std::string output;
    ASSERT_EQ(plat::RunAndWait(argv, options, 60000, &exitCode, &output), 0u);
    EXPECT_EQ(exitCode, 1) << output;
    const bool named = output.find("_RASHangUp not defined 127\n") != std::string::npos;
    EXPECT_EQ(named, std::string(kind) == "nohangup") << output;
    // Binding stops at the first missing export: one line at most.
    EXPECT_EQ(output.find("not defined"), output.rfind("not defined")) << output;
  }
}

}  // namespace
