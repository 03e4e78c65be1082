// duallist: the two lists of the choices dialog (TDualListDlg) without Qt. The
// source list (SrcList) is kept sorted; the destination list (DstList) keeps
// the order items arrive in (Sort puts it in order once it is filled). Items
// carry an object of the caller's that goes with them between the lists and is
// freed with the model, so nothing is left to free by hand.
//
// The moves take the indexes selected in the list they move from and answer the
// index to select there afterwards: the position of the first item moved, or
// the last item when that position is past the end (-1 when the list is empty).
#pragma once
#include <memory>
#include <string>
#include <vector>

struct TDualItem {
  std::string Text;
  std::shared_ptr<void> Object;
};

class DualListModel {
 public:
  enum class TSide { Src, Dst };

  void Clear();
  void Add(TSide side, std::string text, std::shared_ptr<void> object = nullptr);
  // Case-insensitive, then by bytes; stable.
  void Sort(TSide side);
  const std::vector<TDualItem>& List(TSide side) const { return side == TSide::Src ? src_ : dst_; }
  template <typename T>
  T* ObjectAt(TSide side, size_t index) const {
    return static_cast<T*>(List(side)[index].Object.get());
  }

  // ">" (IncludeBtnClick) and "<" (ExcludeBtnClick): the selected items.
  int Include(const std::vector<int>& selected) { return Move(TSide::Src, selected); }
  int Exclude(const std::vector<int>& selected) { return Move(TSide::Dst, selected); }
  // ">>" (IncAllBtnClick) and "<<" (ExcAllBtnClick).
  int IncludeAll() { return MoveAll(TSide::Src); }
  int ExcludeAll() { return MoveAll(TSide::Dst); }
  int Move(TSide from, std::vector<int> selected);
  int MoveAll(TSide from);

  // SetButtons: ">" and ">>" while the source list holds items, "<" and "<<"
  // while the destination list does.
  struct TButtons {
    bool Include = false, IncludeAll = false, Exclude = false, ExcludeAll = false;
  };
  TButtons Buttons() const;

 private:
  std::vector<TDualItem>& ListRef(TSide side) { return side == TSide::Src ? src_ : dst_; }
  void Insert(TSide side, std::vector<TDualItem> items);

  std::vector<TDualItem> src_, dst_;
};
