// The grids of the tools' dialogs: a table view over a model whose cells come from
// callbacks of the window's plain model. The view tells the window when a repaint
// starts (rows read from the host are read once per repaint), draws the selected
// row's text in yellow on the highlight as the tools always did, and keeps its
// last column filling the view.
#pragma once
#include <QAbstractTableModel>
#include <QTableView>
#include <functional>
#include <string>
#include <vector>

class TToolGridModel : public QAbstractTableModel {
 public:
  using CellFn = std::function<QVariant(int row, int column, int role)>;
  TToolGridModel(std::vector<QString> headers, std::function<int()> rows, CellFn cell, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;
  void SetHeaders(std::vector<QString> headers);
  // The row count or every cell changed.
  void Reset();
  void RowChanged(int row);

 private:
  std::vector<QString> headers_;
  std::function<int()> rows_;
  CellFn cell_;
};

class TToolGrid : public QTableView {
 public:
  explicit TToolGrid(QWidget* parent = nullptr);
  // Called as each repaint of the rows starts.
  std::function<void()> BeforePaint;
  // Keys the grid passes to the window first (true: taken).
  std::function<bool(QKeyEvent*)> KeyHook;
  // The last column takes the width the others leave, never less than its
  // least width.
  void FitLastColumn();
  // The width a column needs to show its values whole (by model column; 0 or
  // missing: none), which the last column keeps when the others leave less.
  std::vector<int> LeastWidths;
  void SelectRow(int row);
  int CurrentRow() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
};
