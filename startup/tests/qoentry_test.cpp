#include "startup/qoentry.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostclient/qosrv.h"
#include "platform/lasterror.h"

using qoentry::THostEntryPoints;

namespace {

int32_t FakeGetConnectionInfo(int32_t, TConnectionInfo*) { return 1; }
int32_t FakeSetBrakkenErrorMode(int32_t mode) { return mode + 100; }

// A host library of a given build that exports what EXPORTS names.
class FakeLookup : public qoentry::HostLibraryLookup {
 public:
  FakeLookup(bool loaded, int32_t build, std::vector<std::string> exports = {"GetConnectionInfo", "SetBrakkenErrorMode"})
      : loaded_(loaded), build_(build), exports_(std::move(exports)) {}
  bool Loaded() override { return loaded_; }
  int32_t Build() override { return build_; }
  void* Symbol(const char* name) override {
    asked.push_back(name);
    for (auto& e : exports_) {
      if (e != name) continue;
      if (e == "GetConnectionInfo") return reinterpret_cast<void*>(&FakeGetConnectionInfo);
      if (e == "SetBrakkenErrorMode") return reinterpret_cast<void*>(&FakeSetBrakkenErrorMode);
    }
    return nullptr;
  }
  std::vector<std::string> asked;

 private:
  bool loaded_;
  int32_t build_;
  std::vector<std::string> exports_;
};

struct FakeConnection {
  const char* computer;
  const char* program;
};

// Entry points whose connection walk lists CONNECTIONS.
THostEntryPoints Listing(std::vector<FakeConnection> connections, int* calls = nullptr) {
  return THostEntryPoints(
      [connections, calls](int32_t index, TConnectionInfo* info) -> int32_t {
        if (calls) ++*calls;
        EXPECT_EQ(info->Values0[0], index);  // the caller puts the index in first
        if (index < 0 || size_t(index) >= connections.size()) {
          plat::SetLastError(0x20000010);
          return 0;
        }
        std::snprintf(info->ComputerName, sizeof info->ComputerName, "%s", connections[size_t(index)].computer);
        std::snprintf(info->Path120, sizeof info->Path120, "%s", connections[size_t(index)].program);
        return 1;
      },
      {});
}

}  // namespace

TEST(HostEntryPoints, BindingFollowsTheBuild) {
  struct Case {
    int32_t build;
    bool connectionInfo, errorMode;
  } cases[] = {{0, false, false},   {418, false, false}, {419, true, false},
               {421, true, false},  {422, true, true},   {447, true, true}};
  for (const Case& c : cases) {
    FakeLookup lib(true, c.build);
    THostEntryPoints e = THostEntryPoints::Bind(lib);
    EXPECT_EQ(e.HasGetConnectionInfo(), c.connectionInfo) << c.build;
    EXPECT_EQ(e.HasSetBrakkenErrorMode(), c.errorMode) << c.build;
    if (c.errorMode) {
      EXPECT_EQ(e.SetBrakkenErrorMode(0), 100);  // the library's answer passes through
    }
  }
  // A library that is not loaded binds nothing, and is not asked for anything.
  FakeLookup absent(false, 447);
  THostEntryPoints none = THostEntryPoints::Bind(absent);
  EXPECT_FALSE(none.HasGetConnectionInfo());
  EXPECT_FALSE(none.HasSetBrakkenErrorMode());
  EXPECT_TRUE(absent.asked.empty());
  // An export the library lacks stays unbound.
  FakeLookup partial(true, 447, {"SetBrakkenErrorMode"});
  THostEntryPoints half = THostEntryPoints::Bind(partial);
  EXPECT_FALSE(half.HasGetConnectionInfo());
  EXPECT_TRUE(half.HasSetBrakkenErrorMode());
}

TEST(HostEntryPoints, UnboundWrappersAnswerZeroWithLastErrorOne) {
  THostEntryPoints none;
  TConnectionInfo info{};
  plat::SetLastError(0);
  EXPECT_EQ(none.GetConnectionInfo(0, &info), 0);
  EXPECT_EQ(plat::GetLastError(), 1u);
  plat::SetLastError(0);
  EXPECT_EQ(none.SetBrakkenErrorMode(0), 0);
  EXPECT_EQ(plat::GetLastError(), 1u);
  EXPECT_FALSE(qoentry::IsProgramConnected("QOONLINE.EXE", none));
}

TEST(HostEntryPoints, LinkedHostLibraryIsBoundBeforeMain) {
  // This test program links the host library (build 447), so both are bound.
  ASSERT_EQ(GetBrakkenBuild(), 447);
  EXPECT_TRUE(qoentry::EntryPoints().HasGetConnectionInfo());
  EXPECT_TRUE(qoentry::EntryPoints().HasSetBrakkenErrorMode());
  // The bound SetBrakkenErrorMode is the library's: it answers the previous mode.
  const int32_t before = qoentry::SetBrakkenErrorMode(0);
  EXPECT_EQ(qoentry::SetBrakkenErrorMode(before), 0);
}

TEST(HostEntryPoints, IsProgramConnectedMatchesComputerAndProgram) {
  const std::vector<FakeConnection> host = {
      {"STATION9", "/opt/h/kzecho"}, {"station1", "/opt/h/qoonline"}, {"OTHER", "qomail.exe"}};
  struct Case {
    const char* name;
    bool connected;
  } cases[] = {
      {"\\\\STATION1\\QOONLINE.EXE", true},  // computer and program without regard to case, ".EXE" ignored
      {"QOONLINE.EXE", true},                // no computer: any computer
      {"qoonline", true},
      {"\\\\STATION2\\QOONLINE.EXE", false},  // another computer
      {"\\\\OTHER\\QOMAIL", true},            // ".EXE" on the connection's side
      {"\\\\station9\\KZECHO.EXE", true},
      {"\\\\STATION1\\KZECHO.EXE", false},
      {"QOONLINE.EX", false},
      {"QOONLIN", false},
      {"\\\\STATION1\\", false},  // no program named
      {"", false},
  };
  for (const Case& c : cases) {
    int calls = 0;
    EXPECT_EQ(qoentry::IsProgramConnected(c.name, Listing(host, &calls)), c.connected) << c.name;
    // The walk stops at the first match, or after the library's first 0.
    if (!c.connected && *c.name && std::strcmp(c.name, "\\\\STATION1\\") != 0) {
      EXPECT_EQ(calls, 4) << c.name;
    }
  }
  EXPECT_FALSE(qoentry::IsProgramConnected("QOONLINE.EXE", Listing({})));
}
