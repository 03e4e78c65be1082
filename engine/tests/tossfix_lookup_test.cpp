// The areafix tosser's other hooks: the nodelist lookup of the forwarding step
// and bounces through the message-return library.
#include <cstring>

#include "common/xmplib.h"
#include "databases/nlwrite.h"
#include "engine/tests/fixmgr_fixture.h"
#include "engine/tossfix.h"

using namespace fixtest;

namespace {

class LogTossFix : public TTossFix {
 public:
  using TTossFix::TTossFix;
  void WriteLog(const std::string& text) override { Log.push_back(text); }
  std::vector<std::string> Log;
};

TKZConfig& ZeroConfig() {
  static TKZConfig cfg;
  std::memset(static_cast<void*>(&cfg), 0, sizeof cfg);
  return cfg;
}

// Restores the library directory after a test changed it.
class LibDirGuard {
 public:
  LibDirGuard() : old_(LibraryDir()) {}
  ~LibDirGuard() { SetLibraryDir(old_); }

 private:
  std::string old_;
};

}  // namespace

class TossFixLookupTest : public FixTest {};

TEST_F(TossFixLookupTest, NodelistLookupFindsListedNodesOnly) {
  const std::string nlDir = Sys() + "NODELIST/";
  std::filesystem::create_directories(nlDir);
  TNodelistWriter w(nlDir);
  ASSERT_TRUE(w.Begin());
  TNlWriterNode n;
  n.Addr = TFtnAddr{2, 240, 5, 0};
  n.Sysop = "Listed_Sysop";
  n.SystemName = "Listed";
  ASSERT_TRUE(w.Add(n));
  ASSERT_TRUE(w.Install());

  LogTossFix t(Sys(), ZeroConfig());
  t.NodeListPath = nlDir;
  t.MainAddr = StrToFullAddr("2:240/500");
  EXPECT_TRUE(t.NodelistLookup("2:240/5"));
  EXPECT_FALSE(t.NodelistLookup("2:240/6"));
  EXPECT_FALSE(t.NodelistLookup("1:1/1"));
  t.Destroy();
}

TEST_F(TossFixLookupTest, BounceThroughTheReturnLibrary) {
  LibDirGuard guard;
  LogTossFix t(Sys(), ZeroConfig());
  t.WorkPath = Sys();

  // Without the library nothing is bounced and nothing is waiting.
  SetLibraryDir(Sys());
  t.DelayedXmpFile = "stale";
  EXPECT_FALSE(t.BounceNewMail());
  EXPECT_TRUE(t.DelayedXmpFile.empty());
  EXPECT_FALSE(t.ProcessDelayedXmp());

  // The library answers status 0 and an answer text, which is logged.
  SetLibraryDir(KZ_RETMSG_DIR);
  std::memset(t.Plugin.RegKey, 'K', 10);  // a plug-in's registration stays its own
  EXPECT_TRUE(t.BounceNewMail());
  EXPECT_EQ(t.DelayedXmpFile, Sys() + "00000000.xmp");
  ASSERT_EQ(t.Log.size(), 1u);
  EXPECT_EQ(t.Log[0].rfind("! BounceMail Error: key= data=", 0), 0u) << t.Log[0];
  // The delayed message is reported while its file exists, and stays.
  EXPECT_TRUE(t.ProcessDelayedXmp());
  EXPECT_EQ(t.Log.size(), 1u);
  kztest::WriteFile(t.DelayedXmpFile, "held");
  EXPECT_TRUE(t.ProcessDelayedXmp());
  ASSERT_EQ(t.Log.size(), 2u);
  EXPECT_EQ(t.Log[1], "! Processing Delayed XMP message: " + t.DelayedXmpFile);
  EXPECT_TRUE(std::filesystem::exists(t.DelayedXmpFile));
  t.Destroy();
}
