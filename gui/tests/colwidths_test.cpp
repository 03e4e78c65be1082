// Column widths from the font in use, and the operator's widths kept between runs.
#include "gui/colwidths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <QHeaderView>
#include <QTableWidget>

#include "common/formpos.h"
#include "gui/tests/guiapp.h"
#include "platform/registry.h"
#include "tests/support/kztest.h"

namespace {

class ColumnWidths : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    setenv("KZ_REGISTRY_DIR", (dir / "reg").c_str(), 1);
  }
  void TearDown() override { unsetenv("KZ_REGISTRY_DIR"); }
  kztest::TempDir dir;
};

QTableWidget* Grid(const char* name, int columns) {
  auto* g = new QTableWidget(1, columns);
  g->setObjectName(name);
  return g;
}

// The text fits a cell when the view would draw it without eliding.
bool FitsCell(const QTableWidget& g, int column, const QString& text) {
  return CellTextWidth(&g, text) <= g.columnWidth(column);
}

}  // namespace

TEST_F(ColumnWidths, AtLeastTheHeaderTheTypicalValuesAndTheLeastWidth) {
  std::unique_ptr<QTableWidget> g(Grid("G", 4));
  const std::vector<TColumnText> cols = {
      {"Date Sent", {"28 May 26  12:59pm", "Pending"}, 0},  // the value is wider than the header
      {"Orig Address", {"n/a"}, 0},                         // the header is wider than the value
      {"APP", {"KZE"}, 90},                                 // the window's own least width wins
      {"Long Typical Value Column", {}, 0},                 // only a header
  };
  const std::vector<int> widths = FitColumnsToText(g.get(), cols);
  ASSERT_EQ(widths.size(), 4u);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(g->columnWidth(c), widths[static_cast<size_t>(c)]) << c;
    EXPECT_EQ(g->horizontalHeaderItem(c)->text(), cols[static_cast<size_t>(c)].Header) << c;
    EXPECT_GE(widths[static_cast<size_t>(c)], HeaderTextWidth(g->horizontalHeader(), c)) << c;
    for (const QString& t : cols[static_cast<size_t>(c)].Typical) EXPECT_TRUE(FitsCell(*g, c, t)) << c;
  }
  EXPECT_GT(widths[0], HeaderTextWidth(g->horizontalHeader(), 0)) << "the date decides";
  EXPECT_EQ(widths[2], 90);
  // The widths follow the font: a larger font gives wider columns.
  QFont big = g->font();
  big.setPointSize(big.pointSize() * 2);
  g->setFont(big);
  g->horizontalHeader()->setFont(big);
  EXPECT_GT(FitColumnsToText(g.get(), cols)[0], widths[0]);
}

TEST_F(ColumnWidths, TheWidestValueFitsEveryValueOfItsShape) {
  std::unique_ptr<QTableWidget> g(Grid("G", 1));
  EXPECT_EQ(WidestCellWidth(g.get(), {}), 0);
  // The longest number decides, each digit counted as the font's widest: every
  // number of six digits fits, not only the one listed.
  const int w = WidestCellWidth(g.get(), {"7", "100000", "11"});
  for (char d = '0'; d <= '9'; ++d) EXPECT_LE(CellTextWidth(g.get(), QString(6, QChar(d))), w) << d;
  // Letters are measured as they are: of two dates the one with the wider month.
  const QString may = "28 May 2026,  12:59pm", jul = "28 Jul 2026,  12:59pm";
  EXPECT_EQ(WidestCellWidth(g.get(), {may, jul}),
            std::max(WidestCellWidth(g.get(), {may}), WidestCellWidth(g.get(), {jul})));
  // A check box before the text takes room of its own.
  EXPECT_GT(WidestCellWidth(g.get(), {"100000"}, true), w);
}

TEST_F(ColumnWidths, TheOperatorsWidthsComeBackWithTheWindow) {
  auto run = [](const std::vector<int>& set) {
    QWidget form;
    QTableWidget* a = Grid("GridA", 3);
    QTableWidget* b = Grid("GridB", 2);
    a->setParent(&form);
    b->setParent(&form);
    new TColumnWidthKeeper(&form, "Test\\Cols", {a, b});
    form.show();  // restores
    std::vector<int> shown;
    for (int c = 0; c < 3; ++c) shown.push_back(a->columnWidth(c));
    for (int c = 0; c < 2 && !set.empty(); ++c) b->setColumnWidth(c, 40 + c);
    for (int c = 0; c < 3 && !set.empty(); ++c) a->setColumnWidth(c, set[static_cast<size_t>(c)]);
    form.hide();  // saves
    return shown;
  };
  const std::vector<int> first = run({77, 88, 99});
  EXPECT_EQ(run({}), (std::vector<int>{77, 88, 99}));
  std::vector<int> back;
  ASSERT_TRUE(ReadColumnWidths("Test\\Cols", "GridB", back));
  EXPECT_EQ(back, (std::vector<int>{40, 41}));
  (void)first;

  // Widths of another number of columns, or that are not widths, are not used.
  for (const char* stored : {"10 20", "77 x 99", "77 2 99", ""}) {
    plat::RegKey key;
    ASSERT_EQ(key.Create(plat::HKEY_LOCAL_MACHINE, std::string(kProductKey) + "\\Test\\Cols\\GridA"), 0u);
    ASSERT_EQ(plat::RegSetString(key.Handle(), "ColumnWidths", stored), 0u);
    QWidget form;
    QTableWidget* a = Grid("GridA", 3);
    a->setParent(&form);
    const int before = a->columnWidth(0);
    TColumnWidthKeeper keeper(&form, "Test\\Cols", {a});
    keeper.Restore();
    EXPECT_EQ(a->columnWidth(0), before) << stored;
  }
}
