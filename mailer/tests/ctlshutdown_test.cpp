// The controller's shutdown order over fake lines and a fake clock, and the
// registry values it saves.
#include "mailer/ctlshutdown.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mailer/controller.h"
#include "platform/registry.h"
#include "tests/support/kztest.h"

namespace {

// Every call a line receives, in one journal shared by all lines.
struct Journal {
  // Entries read "<node> <call>", except the bare "positions" that the fixture's hook adds. One
  // shared list lets a test compare the order of calls across lines, not just within one.
  std::vector<std::string> Calls;
};

// A line scripted by its constructor arguments. It owns neither the journal nor the clock, so both
// must outlive it, and Clock must be set before RequestStop, which dereferences it.
struct FakeLine : IShutdownLine {
  FakeLine(Journal& j, int32_t node, bool window, bool thread, bool port, int stopAfterMs)
      : J(j), Node(node), Window(window), Thread(thread), Port(port), StopAfterMs(stopAfterMs) {}
  std::string Tag(const std::string& what) const { return std::to_string(Node) + " " + what; }
  int32_t HostNode() const override { return Node; }
  bool HasWindow() const override { return Window; }
  void LogStatus(const std::string& text) override {
    Logged.push_back(text);
    // Matches the exact text, so countdown texts such as "Shutdown in progress..29" go to Logged
    // but stay out of the journal.
    if (text == "Shutdown in progress") J.Calls.push_back(Tag("announce"));
  }
  TLineSettings Settings() const override {
    J.Calls.push_back(Tag("settings"));
    TLineSettings s;
    s.HostNode = Node;
    return s;
  }
  bool HasThread() const override { return Thread; }
  void RequestStop() override {
    J.Calls.push_back(Tag("stop"));
    // Ended measures from this moment, so a line that was never asked to stop never reports an
    // end.
    StopAskedAt = *Clock;
  }
  bool Ended() override {
    // -1 never ends.
    return StopAfterMs >= 0 && StopAskedAt && *Clock - *StopAskedAt >= static_cast<uint64_t>(StopAfterMs);
  }
  void Leave() override { J.Calls.push_back(Tag("leave")); }
  void FreeWindow() override { J.Calls.push_back(Tag("free")); }
  bool HasPort() const override { return Port; }
  std::string PortName() const override { return "/dev/ttyV" + std::to_string(Node); }
  void HangUp() override { J.Calls.push_back(Tag("hangup")); }
  bool ClosePort(std::string* why) override {
    J.Calls.push_back(Tag("close"));
    // The reason is written only on failure; on success the caller's string stays as it was.
    if (CloseFails) *why = "device gone";
    return !CloseFails;
  }

  Journal& J;
  int32_t Node;
  bool Window, Thread, Port;
  int StopAfterMs;
  bool CloseFails = false;
  const uint64_t* Clock = nullptr;
  std::optional<uint64_t> StopAskedAt;
  std::vector<std::string> Logged;
};

// Gives each test a temporary directory, a fake clock and one journal. Tests add their lines
// first, then hand Ptrs() and Hooks() to the object under test, which must not outlive the fixture
// because the hooks capture it.
class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stays empty when the variable was unset, so TearDown can tell that from a variable set to an
    // empty string and unset it again.
    if (const char* old = getenv("KZ_REGISTRY_DIR")) oldReg_ = old;
    setenv("KZ_REGISTRY_DIR", (dir / "reg").c_str(), 1);
    std::filesystem::create_directories(dir / "SEMA");
  }
  void TearDown() override {
    if (oldReg_) setenv("KZ_REGISTRY_DIR", oldReg_->c_str(), 1);
    else unsetenv("KZ_REGISTRY_DIR");
  }
  TShutdownHooks Hooks() {
    TShutdownHooks h;
    h.NowMs = [this] { return clock; };
    h.Sleep = [this](uint32_t ms) {
      // Sleeping moves the clock instead of waiting, so a 30 second timeout passes at once.
      // Without this a loop that waits for a deadline on NowMs would never reach it.
      clock += ms;
      slept += ms;
    };
    h.Pump = [this] { ++pumps; };
    h.Message = [this](const std::string& m) { messages.push_back(m); };
    h.SaveWindowPositions = [this] { journal.Calls.push_back("positions"); };
    return h;
  }
  FakeLine& Add(int32_t node, bool window, bool thread, bool port, int stopAfterMs) {
    // Each line is held by its own pointer, so the reference returned here stays valid when a
    // later Add makes the vector grow.
    lines.push_back(std::make_unique<FakeLine>(journal, node, window, thread, port, stopAfterMs));
    lines.back()->Clock = &clock;
    return *lines.back();
  }
  // A snapshot of borrowed pointers: lines added after this call are not in it.
  std::vector<IShutdownLine*> Ptrs() {
    std::vector<IShutdownLine*> p;
    for (auto& l : lines) p.push_back(l.get());
    return p;
  }
  // Sorted, so callers can compare whole lists. A key that cannot be opened gives an empty list,
  // the same as a key without values.
  static std::vector<std::string> ValueNames(const std::string& key) {
    plat::RegKey k;
    std::vector<std::string> names;
    if (k.Open(plat::HKEY_LOCAL_MACHINE, key) != 0) return names;
    plat::RegValueNames(k.Handle(), &names);
    std::sort(names.begin(), names.end());
    return names;
  }

  kztest::TempDir dir{"shutdown"};
  std::optional<std::string> oldReg_;
  Journal journal;
  std::vector<std::unique_ptr<FakeLine>> lines;
  uint64_t clock = 1000000;
  uint64_t slept = 0;
  int pumps = 0;
  std::vector<std::string> messages;
};

TEST_F(Shutdown, RunsTheStepsInOrderAndLeavesALineThatDoesNotStop) {
  Add(1, true, true, true, 400);    // stops after 0.4 s
  FakeLine& stuck = Add(2, true, true, true, -1);
  Add(3, false, false, true, 0);    // no window, no thread (port failed to start a thread)
  Add(4, true, true, false, 0);     // stops at once, its port was never opened
  TControllerSettings ctl;
  TControllerShutdown sd(Ptrs(), dir / "SEMA", Hooks());
  EXPECT_EQ(sd.Run(&ctl), 1);

  const std::vector<std::string> expected = {
      "1 announce", "2 announce", "4 announce",                   // 1. windowed lines only
      "positions", "1 settings", "2 settings", "4 settings",      // 2.
      "1 stop", "2 stop", "4 stop",                               // 3. every thread asked first
      "2 leave",                                                  //    the stuck one left after 30 s
      "1 free", "2 free", "4 free",                               // 4.
      "1 hangup", "1 close", "3 hangup", "3 close",               // 5. not the port of the left line
  };
  EXPECT_EQ(journal.Calls, expected);
  // Stops the test here on a wrong size, before the next line indexes the list.
  ASSERT_EQ(sd.LeftRunning().size(), 1u);
  EXPECT_EQ(sd.LeftRunning()[0], &stuck);

  // The stuck line counted down the seconds left, once a second, then said so.
  std::vector<std::string> countdown = {"Shutdown in progress"};
  // Runs from 29 down to 1, so neither 30 nor 0 is shown. With the announcement and the final
  // notice the stuck line logs 31 texts.
  for (int left = 29; left >= 1; --left) countdown.push_back("Shutdown in progress.." + std::to_string(left));
  countdown.push_back("! Line 2 did not stop within 30 seconds; left running");
  EXPECT_EQ(stuck.Logged, countdown);
  // The line that stopped in 0.4 s shows no count.
  EXPECT_EQ(lines[0]->Logged, std::vector<std::string>{"Shutdown in progress"});
  EXPECT_TRUE(lines[2]->Logged.empty());

  // 6. the flag for the data processor and the startup program.
  EXPECT_EQ(kztest::ReadFile(dir / "SEMA/KZONLINE.DWN"), "--\r\n");
  EXPECT_TRUE(messages.empty());
  EXPECT_GE(pumps, 3);
}

TEST_F(Shutdown, PortFailureIsShownAndTheNextLineGoesOn) {
  Add(1, false, false, true, 0).CloseFails = true;
  Add(2, false, false, true, 0);
  // The flag file already holds one entry, so the check at the end can tell appending from
  // replacing.
  kztest::WriteFile(dir / "SEMA/KZONLINE.DWN", "--\r\n");
  TControllerShutdown sd(Ptrs(), dir / "SEMA", Hooks());
  // With null settings and no windowed line, neither "positions" nor "settings" may appear in the
  // journal.
  EXPECT_EQ(sd.Run(nullptr), 0);
  EXPECT_EQ(journal.Calls,
            (std::vector<std::string>{"1 hangup", "1 close", "2 hangup", "2 close"}));
  EXPECT_EQ(messages,
            std::vector<std::string>{"A critical error occurred during closing of /dev/ttyV1: device gone"});
  // Each hang-up waited a quarter second before the close.
  EXPECT_EQ(slept, 2 * TControllerShutdown::kHangupWaitMs);
  // Appended, never replaced.
  EXPECT_EQ(kztest::ReadFile(dir / "SEMA/KZONLINE.DWN"), "--\r\n--\r\n");
}

TEST_F(Shutdown, DownFlagThatCannotBeWrittenIsShown) {
  // SetUp creates only SEMA, so this directory does not exist and the write has to fail.
  TControllerShutdown sd({}, dir / "missing", Hooks());
  EXPECT_FALSE(sd.WriteDownFlag());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("KZONLINE.DWN"), std::string::npos);
}

TEST_F(Shutdown, RegistryReceivesExactlyTheListedValues) {
  const std::string key = kControllerKey;
  struct Case {
    const char* what;
    bool manual;
    std::string title;
    std::vector<std::string> controllerValues;
    bool titleSaved;
  };
  // The two cases differ in both respects at once: a title equal to the default for node 7 is not
  // stored, and a manual start leaves AutoStart out.
  const std::vector<Case> cases = {
      {"default title, AutoStart saved", false, DefaultLineTitle(7),
       {"AutoStart", "MinimizeStartup", "ToolBar"}, false},
      {"own title, /MANUAL keeps AutoStart", true, "Modem in the attic", {"MinimizeStartup", "ToolBar"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case saved. Otherwise its AutoStart would still be there and break
    // the second case's exact list.
    plat::RegDeleteTree(plat::HKEY_LOCAL_MACHINE, key);
    TLineSettings s;
    s.HostNode = 7;
    s.Title = c.title;
    s.ShowWindow = true;
    s.RXBuffer = 1234;
    s.NoAbortSleep = -1;
    s.FaxRecExt = ".FAX";
    s.ExtBBSCmd = "door %1";
    TControllerSettings ctl;
    ctl.ToolBar = true;
    ctl.AutoStart = false;
    ctl.ManualStart = c.manual;
    std::string why;
    ASSERT_TRUE(SaveControllerSettings(ctl, {s}, &why)) << why;

    EXPECT_EQ(ValueNames(key), c.controllerValues);
    std::vector<std::string> lineValues = {
        "CharReadySleep", "EchoScanWaitSecs", "ExtBBSCmd",    "ExtBBSMode",   "MaxMsgSize",
        "MaxPktSize",     "NetScanWaitSecs",  "NoAbortSleep", "PortRXBuffer", "PortTXBuffer",
        "RXBuffer",       "ReceiveSleep",     "ShowPortInfo", "ShowWindow",   "TXBuffer",
        "TransmitSleep",  "UseAllocateNode",  "UseSoundEvents"};
    if (c.titleSaved) lineValues.push_back("Title");
    // Title is appended at the end, and ValueNames sorts bytewise, capitals first: "RXBuffer"
    // comes before "ReceiveSleep".
    std::sort(lineValues.begin(), lineValues.end());
    EXPECT_EQ(ValueNames(key + "\\node7"), lineValues);
    EXPECT_EQ(ValueNames(key + "\\node7\\Fax"),
              (std::vector<std::string>{"FaxClass1Detect", "FaxClass2Detect", "FaxModemAnswer", "FaxRecExt",
                                        "FaxRecMode"}));

    plat::RegKey k;
    ASSERT_EQ(k.Open(plat::HKEY_LOCAL_MACHINE, key + "\\node7"), 0u);
    uint32_t v = 0;
    EXPECT_EQ(plat::RegGetDword(k.Handle(), "RXBuffer", &v), 0u);
    EXPECT_EQ(v, 1234u);
    EXPECT_EQ(plat::RegGetDword(k.Handle(), "NoAbortSleep", &v), 0u);
    // The -1 set above is stored as an unsigned 32-bit value, which reads back with all bits set.
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(plat::RegGetDword(k.Handle(), "ShowWindow", &v), 0u);
    EXPECT_EQ(v, 1u);
    std::string text;
    EXPECT_EQ(plat::RegGetString(k.Handle(), "ExtBBSCmd", &text), 0u);
    EXPECT_EQ(text, "door %1");
  }
}

TEST_F(Shutdown, AutoStartUntouchedAfterManual) {
  {
    plat::RegKey k;
    ASSERT_EQ(k.Create(plat::HKEY_LOCAL_MACHINE, kControllerKey), 0u);
    // Stored as 1 while the settings below hold false, so a save that wrote AutoStart would show
    // up as 0.
    ASSERT_EQ(plat::RegSetDword(k.Handle(), "AutoStart", 1), 0u);
  }
  TControllerSettings ctl;
  ctl.AutoStart = false;  // what /MANUAL made of it for this run
  ctl.ManualStart = true;
  TControllerShutdown sd({}, dir / "SEMA", Hooks());
  sd.SaveSettings(ctl);
  plat::RegKey k;
  ASSERT_EQ(k.Open(plat::HKEY_LOCAL_MACHINE, kControllerKey), 0u);
  // Starts at 0, so the 1 expected below can only come from the registry.
  uint32_t v = 0;
  EXPECT_EQ(plat::RegGetDword(k.Handle(), "AutoStart", &v), 0u);
  EXPECT_EQ(v, 1u);
  EXPECT_TRUE(messages.empty());
}

}  // namespace
