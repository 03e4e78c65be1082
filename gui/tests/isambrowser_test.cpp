// The browser's key range: only keys that begin with the range's prefix are
// shown, whichever way the cursor moves, over a master echo list of several
// networks whose keys lie before, after and beside the one shown.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include <string>
#include <vector>

#include "common/isam/filer.h"
#include "databases/dblib.h"
#include "databases/masterdb.h"
#include "gui/isambrowser.h"
#include "tests/support/kztest.h"

namespace {

class IsamBrowserRange : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsamEngineStarted()) BTInitIsam(kIsamNetModeNetwork, 0x40007530);
    ASSERT_TRUE(IsamEngineStarted());
    db = std::make_unique<TMasterEchoBase>(dir.path() + "/KZMNETDB.DAT");
    ASSERT_TRUE(db->IsOpen);
    // FIDONET's key begins with the letters of FIDO: the range is the padded
    // network key, so it must not reach into FIDONET.
    for (const auto& [net, count] : std::vector<std::pair<std::string, int>>{
             {"AMIGA", 5}, {"FIDO", 23}, {"FIDONET", 5}, {"ZNET", 4}}) {
      for (int i = 0; i < count; ++i) {
        TMasterEchoRec r{};
        r.NetName = net;
        char tag[40];
        std::snprintf(tag, sizeof tag, "%s.T%02d", net.c_str(), i);
        r.Tag = tag;
        ASSERT_GT(db->AddEcho(r), 0) << tag;
      }
    }
  }
  void TearDown() override { db.reset(); }

  std::unique_ptr<TIsamBrowser> Browser(int rows) {
    return std::make_unique<TIsamBrowser>(db.get(), TMasterEchoBase::kPrimaryKey, rows, [this](int32_t ref) {
      TMasterEchoRec r{};
      db->GetRecRO(ref, &r);
      return r.Tag.str();
    });
  }
  static std::vector<std::string> Texts(const TIsamBrowser& b) {
    std::vector<std::string> out;
    for (const auto& row : b.Page()) out.push_back(row.Text);
    return out;
  }
  static std::vector<std::string> Tags(const std::string& net, int from, int to) {
    std::vector<std::string> out;
    char tag[40];
    for (int i = from; i <= to; ++i) {
      std::snprintf(tag, sizeof tag, "%s.T%02d", net.c_str(), i);
      out.push_back(tag);
    }
    return out;
  }

  kztest::TempDir dir{"kzbrowse"};
  std::unique_ptr<TMasterEchoBase> db;
};

TEST_F(IsamBrowserRange, EveryMoveStaysInsideTheRange) {
  auto b = Browser(10);
  ASSERT_TRUE(b->SetKeyRange(NetKeyText("FIDO")));
  EXPECT_EQ(Texts(*b), Tags("FIDO", 0, 9));
  EXPECT_FALSE(b->Up());  // AMIGA's last key lies before the range
  EXPECT_TRUE(b->PageDown());
  EXPECT_EQ(Texts(*b), Tags("FIDO", 10, 19));
  EXPECT_TRUE(b->PageDown());
  // The range ends first: the last page is shown full.
  EXPECT_EQ(Texts(*b), Tags("FIDO", 13, 22));
  b->SetCursorRow(9);
  EXPECT_FALSE(b->Down());  // FIDONET's first key lies after it
  EXPECT_FALSE(b->PageDown());
  EXPECT_TRUE(b->PageUp());
  EXPECT_TRUE(b->PageUp());
  EXPECT_EQ(Texts(*b), Tags("FIDO", 0, 9));

  ASSERT_TRUE(b->Last());
  EXPECT_EQ(Texts(*b), Tags("FIDO", 13, 22));
  EXPECT_EQ(b->Current().Text, "FIDO.T22");
  ASSERT_TRUE(b->First());
  EXPECT_EQ(b->Current().Text, "FIDO.T00");

  // A key search starts at the range at the earliest and finds nothing past it.
  ASSERT_TRUE(b->SetAtKey(NetKeyText("AMIGA")));
  EXPECT_EQ(b->Current().Text, "FIDO.T00");
  ASSERT_TRUE(b->SetAtKey(NetTagKeyText("FIDO", "FIDO.T05")));
  EXPECT_EQ(b->Current().Text, "FIDO.T05");
  EXPECT_FALSE(b->SetAtKey(NetKeyText("FIDONET")));
  EXPECT_TRUE(b->Error().empty()) << b->Error();
}

TEST_F(IsamBrowserRange, RangesAtTheEdgesOfTheIndexAndEmptyOnes) {
  // A page larger than the range shows the range alone.
  auto b = Browser(10);
  ASSERT_TRUE(b->SetKeyRange(NetKeyText("ZNET")));
  EXPECT_EQ(Texts(*b), Tags("ZNET", 0, 3));
  ASSERT_TRUE(b->Last());  // nothing follows the range in the index
  EXPECT_EQ(b->Current().Text, "ZNET.T03");
  EXPECT_EQ(Texts(*b), Tags("ZNET", 0, 3));

  ASSERT_TRUE(b->SetKeyRange(NetKeyText("AMIGA")));
  EXPECT_EQ(Texts(*b), Tags("AMIGA", 0, 4));
  ASSERT_TRUE(b->Last());
  EXPECT_EQ(b->Current().Text, "AMIGA.T04");

  // No key in the range: an empty page, not a failure, not the neighbours.
  for (const char* net : {"AAAA", "FIDOA", "ZZZZ"}) {
    EXPECT_FALSE(b->SetKeyRange(NetKeyText(net))) << net;
    EXPECT_TRUE(b->Empty()) << net;
    EXPECT_FALSE(b->Last()) << net;
    EXPECT_TRUE(b->Empty()) << net;
    EXPECT_TRUE(b->Error().empty()) << net << ": " << b->Error();
  }

  // Without a range every key is there again.
  ASSERT_TRUE(b->SetKeyRange(""));
  EXPECT_EQ(b->Current().Text, "AMIGA.T00");
  ASSERT_TRUE(b->Last());
  EXPECT_EQ(b->Current().Text, "ZNET.T03");
}

}  // namespace
