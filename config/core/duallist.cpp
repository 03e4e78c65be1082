/*
 * Moves items between two in-memory lists and answers which row to select afterwards. Move lifts
 * the chosen rows out of one list and hands them to Insert, which appends them to the destination
 * or merges them into the source; MoveAll is Move with every index. The merge relies on the source
 * already being in Before order, so a source filled through Add needs Sort before anything is
 * moved back to it.
 */
#include "config/core/duallist.h"

#include <algorithm>
#include <iterator>

namespace {

// Folds ASCII a-z and compares unsigned bytes, so the order does not depend on the locale. Texts
// that differ only in case fall through to the byte compare: "Abc" comes before "abc" because 65
// is below 97.
int CompareText(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

bool Before(const TDualItem& a, const TDualItem& b) { return CompareText(a.Text, b.Text) < 0; }

}  // namespace

void DualListModel::Clear() {
  src_.clear();
  dst_.clear();
}

void DualListModel::Add(TSide side, std::string text, std::shared_ptr<void> object) {
  ListRef(side).push_back({std::move(text), std::move(object)});
}

void DualListModel::Sort(TSide side) {
  std::vector<TDualItem>& list = ListRef(side);
  std::stable_sort(list.begin(), list.end(), Before);
}

void DualListModel::Insert(TSide side, std::vector<TDualItem> items) {
  std::vector<TDualItem>& list = ListRef(side);
  if (side == TSide::Dst) {
    for (TDualItem& item : items) list.push_back(std::move(item));
    return;
  }
  // Into the sorted list in one merge (moving every echo back stays linear);
  // an item goes after the ones that compare equal to it.
  std::stable_sort(items.begin(), items.end(), Before);
  std::vector<TDualItem> merged;
  merged.reserve(list.size() + items.size());
  std::merge(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()),
             std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()), std::back_inserter(merged),
             Before);
  list = std::move(merged);
}

int DualListModel::Move(TSide from, std::vector<int> selected) {
  std::vector<TDualItem>& list = ListRef(from);
  const TSide to = from == TSide::Src ? TSide::Dst : TSide::Src;
  std::sort(selected.begin(), selected.end());
  // The walk below needs ascending, unique, valid indexes: at a repeated one, s would stop
  // advancing and later selected rows would be both moved and kept.
  selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
  selected.erase(std::remove_if(selected.begin(), selected.end(),
                                [&list](int i) { return i < 0 || size_t(i) >= list.size(); }),
                 selected.end());
  if (selected.empty()) return list.empty() ? -1 : 0;
  const int first = selected.front();
  std::vector<TDualItem> moving;
  for (int i : selected) moving.push_back(list[size_t(i)]);
  std::vector<TDualItem> kept;
  kept.reserve(list.size() - selected.size());
  for (size_t i = 0, s = 0; i < list.size(); ++i) {
    if (s < selected.size() && size_t(selected[s]) == i) {
      ++s;
      continue;
    }
    kept.push_back(std::move(list[i]));
  }
  list = std::move(kept);
  Insert(to, std::move(moving));
  if (list.empty()) return -1;
  // Rows 1 and 3 of four leave two, giving min(1, 1) = 1; row 3 alone leaves three, giving min(3,
  // 2) = 2.
  return std::min(first, int(list.size()) - 1);
}

int DualListModel::MoveAll(TSide from) {
  std::vector<int> all(List(from).size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = int(i);
  return Move(from, all);
}

DualListModel::TButtons DualListModel::Buttons() const {
  TButtons b;
  b.Include = b.IncludeAll = !src_.empty();
  b.Exclude = b.ExcludeAll = !dst_.empty();
  return b;
}
