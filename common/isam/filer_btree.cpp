// ISAM engine: B-tree indexes over (key, data reference) pairs.
#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include "common/isam/filer_impl.h"

namespace isam_internal {
namespace {

// Keeps each index as a B-tree of pages whose items pair a key with a data reference, and walks it
// through one cursor per index. A public call opens a Frame, builds a Pair and either searches
// along SearchPath or goes down recursively to add or delete. On the way back up, full pages are
// balanced or split and thin ones refilled or merged. Changes follow a fixed order: log the header
// or Touch the page, alter it, then mark it dirty. Adding or deleting makes the cursor invalid, so
// the next step must search for its place again.
struct Pair {
  const uint8_t* key;
  int len;
  int32_t ref;
  uint64_t pre;  // KeyPrefix of the key
};

// Read as a big-endian number, the first byte weighs heaviest, so comparing two words as integers
// gives the same order as comparing their bytes one by one. The memcpy allows p at any alignment;
// eight bytes must be readable there.
uint64_t BigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Orders keys by unsigned bytes, then by length, so "AB" comes before "ABC" and an empty key
// before every other. The order of items in the stored pages rests on this; changing it would make
// existing indexes unsearchable.
int CmpKey(const uint8_t* a, int al, const uint8_t* b, int bl) {
  // Eight bytes a step as big-endian words: most keys differ in their first
  // word, and no call is made for the bytes that are left.
  while (al >= 8 && bl >= 8) {
    const uint64_t x = BigEndian64(a), y = BigEndian64(b);
    if (x != y) return x < y ? -1 : 1;
    a += 8, b += 8, al -= 8, bl -= 8;
  }
  for (int i = 0, n = std::min(al, bl); i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return al < bl ? -1 : (al > bl ? 1 : 0);
}

// Differing prefixes decide at once, so KeyPrefix must never order two keys differently from
// CmpKey. With dups the reference breaks ties and one key may occur with many references; without
// dups the reference is ignored and an equal key alone is a match.
int CmpPair(const Pair& s, const Item& it, bool dups) {
  if (s.pre != it.pre) return s.pre < it.pre ? -1 : 1;
  int c = CmpKey(s.key, s.len, it.key, it.len);
  if (c != 0 || !dups) return c;
  return s.ref < it.ref ? -1 : (s.ref > it.ref ? 1 : 0);
}

// Binary search inside a page; true when item mid equals the pair, else the
// search goes on below item high (the lower page for 0).
bool PageSearch(const PageBuf* b, const Pair& s, bool dups, int& highOut, int& midOut) {
  // Locals, not the out-parameters, in the loop: no store per step.
  int low = 1, high = b->count, mid = 0;
  while (high >= low) {
    mid = (low + high) / 2;
    int c = CmpPair(s, b->it[mid], dups);
    if (c <= 0) high = mid - 1;
    if (c >= 0) low = mid + 1;
  }
  // On a hit both bounds move past mid, leaving low - high at 2; on a miss they end 1 apart. Then
  // high is the number of items smaller than the pair: a pair between items 2 and 3 gives 2, one
  // below all items, or an empty page, gives 0.
  highOut = high;
  midOut = mid;
  return low - high >= 2;
}

// A page with n items has n + 1 children: lower holds the pairs before item 1, and the page of
// item i those between items i and i + 1. In a leaf the result is 0, which ends each descent.
int32_t Child(const PageBuf* b, int i) { return i == 0 ? b->lower : b->it[i].page; }

// Copies the key bytes, so the item may outlive the string that the pair points into. The page is
// the child holding the pairs just after this one, 0 in a leaf.
Item MakeItem(const Pair& s, int32_t page) {
  Item it;
  it.ref = s.ref;
  it.page = page;
  it.len = static_cast<uint8_t>(s.len);
  std::memcpy(it.key, s.key, static_cast<size_t>(s.len));
  it.pre = s.pre;
  return it;
}

// Shifts from the end so that no item is overwritten before it is copied. The caller makes sure
// the page has room.
void InsertAt(PageBuf* b, int pos, const Item& it) {  // it becomes item pos
  for (int i = b->count; i >= pos; --i) b->it[i + 1] = b->it[i];
  b->it[pos] = it;
  ++b->count;
}

// The child page of the removed item goes with it, so a caller working on an inner page must have
// moved that child's contents first.
void RemoveAt(PageBuf* b, int pos) {
  for (int i = pos; i < b->count; ++i) b->it[i] = b->it[i + 1];
  --b->count;
}

// ---- pages of an index

int32_t AllocPage(TIsamFileBlock* fb, int k) {
  // Returns the number of a page to use, or 0 after setting an error. Freed pages are reused
  // first; otherwise the index grows by one page at its end.
  KeyInfo& x = fb->ki[static_cast<size_t>(k)];
  int32_t page;
  // In save mode the log can give back only a page taken before the header
  // was logged in this operation; later ones are appended instead.
  if (x.freeHead != -1 && !HeaderLogged(fb, k)) {
    int32_t h = x.freeHead;
    // A link outside the allocated pages, or a 0, means the free list is damaged; following it
    // could hand out a page that is in use. Only -1 ends the list.
    if (h < 1 || h > x.allocated) return SetErr(10170), 0;
    uint8_t b[4];
    if (!IndexRead(fb, k, h, 0, b, 4, nullptr)) return 0;
    // The first four bytes of a free page hold the number of the next free one.
    int32_t link = Get32(b);
    if (link == 0 || link < -1 || link > x.allocated) return SetErr(10170), 0;
    if (!LogHeader(fb, k, link)) return 0;
    x.freeHead = link;
    --x.freeCount;
    page = h;
  } else {
    if (!LogHeader(fb, k, -2)) return 0;
    page = x.allocated + 1;
    // The indexes share the page sets of the file, and each counts its own allocated pages. An
    // index with 5 pages in a file of 7 sets takes page 6 without growing the file; only page 8
    // would need a new zeroed set.
    if (page > fb->pageSets) {
      std::vector<uint8_t> zero(static_cast<size_t>(fb->setSize), 0);
      if (!FWrite(fb->ix, static_cast<int64_t>(page) * fb->setSize, zero.data(), zero.size())) return 0;
      if (Batching(fb)) fb->jnl.grown.emplace_back(static_cast<int64_t>(page) * fb->setSize, static_cast<uint32_t>(fb->setSize));
      fb->pageSets = page;
    }
    // Raised only once the set exists, so a failed write leaves the count as it was.
    x.allocated = page;
  }
  x.dirty = true;
  return page;
}

bool FreePage(TIsamFileBlock* fb, int k, int32_t page) {
  // Puts the page at the head of the free list. With the head at 9, freeing page 4 writes 9 into
  // page 4 and makes 4 the head, so the next reuse takes 4 and restores 9. Callers release their
  // own handle on the page first.
  KeyInfo& x = fb->ki[static_cast<size_t>(k)];
  if (fb->saveMode) {
    Pg b = GetPage(fb, k, page);
    if (!b || !Touch(b.get())) return false;
  }
  if (!LogHeader(fb, k, -2)) return false;
  // The link below is written straight to the index, not through a page buffer, so the buffer with
  // the old contents has to go first.
  ReleasePageBuf(fb, k, page);
  uint8_t b[4];
  Put32(b, x.freeHead);
  if (!IndexWrite(fb, k, page, 0, b, 4)) return false;
  x.freeHead = page;
  ++x.freeCount;
  x.dirty = true;
  return true;
}

// ---- add

struct Ctx {
  // What one add or delete carries down its recursion. The key in s points into a string of the
  // public call and must live as long as this.
  TIsamFileBlock* fb;
  int k;
  KeyInfo* x;
  Pair s;
  bool dups;
};

// Scratch space kept between calls to save allocations. One per thread is enough because
// InsertItem clears it before filling it and never recurses while using it.
thread_local std::vector<Item> t_seq;

// Puts an item handed up into page (after item pos); may balance with a
// neighbour through the parent or split, handing an item further up.
bool InsertItem(Ctx& c, int32_t page, int32_t parent, int pidx, int pos, const Item& item, bool& hasUp, Item& up) {
  // pos counts the items of page that come before the new one, and pidx is the child number of
  // page within parent; a parent of 0 marks the root, which has no neighbour to balance with. When
  // hasUp comes back false, the tree above needs no new item.
  const int P = c.x->ipp;
  Pg b = GetPage(c.fb, c.k, page);
  if (!b) return false;
  hasUp = false;
  if (b->count < P) {
    if (!Touch(b.get())) return false;
    InsertAt(b.get(), pos + 1, item);
    MarkDirty(b.get());
    return true;
  }
  std::vector<Item>& seq = t_seq;
  // Lists the items of the page with the new one in its place. It reads b directly, so it must run
  // before b is overwritten.
  auto pageWithNew = [&]() {
    for (int i = 1; i <= pos; ++i) seq.push_back(b->it[i]);
    seq.push_back(item);
    for (int i = pos + 1; i <= b->count; ++i) seq.push_back(b->it[i]);
  };
  if (parent != 0) {
    Pg pb = GetPage(c.fb, c.k, parent);
    if (!pb) return false;
    // Only one neighbour is tried: the right one, or the left one when page is the last child. If
    // it is full too, the page is split.
    bool right = pidx < pb->count;
    int sep = right ? pidx + 1 : pidx;
    int32_t nbPage = right ? pb->it[sep].page : Child(pb.get(), sep - 1);
    Pg nb = GetPage(c.fb, c.k, nbPage);
    if (!nb) return false;
    if (nb->count < P) {
      if (!Touch(b.get()) || !Touch(nb.get()) || !Touch(pb.get())) return false;
      seq.clear();
      Item s = pb->it[sep];
      if (right) {
        pageWithNew();
        // The separator comes down between the two pages and takes over the neighbour's lowest
        // child, since the pairs there follow the separator.
        s.page = nb->lower;
        seq.push_back(s);
        for (int i = 1; i <= nb->count; ++i) seq.push_back(nb->it[i]);
        int total = static_cast<int>(seq.size());
        // With 4 items a page and 2 in the neighbour, the list has 4 + 1 + 1 + 2 = 8 items: 4
        // stay, the fifth becomes the new separator and 3 go right. As the neighbour had room,
        // neither share can exceed a full page.
        int keep = total / 2;
        for (int i = 0; i < keep; ++i) b->it[i + 1] = seq[static_cast<size_t>(i)];
        b->count = keep;
        Item u = seq[static_cast<size_t>(keep)];
        // The item going up can keep only one child link, and that must now be the neighbour. Its
        // former child therefore becomes the neighbour's lowest.
        nb->lower = u.page;
        u.page = nbPage;
        int rest = total - keep - 1;
        for (int i = 0; i < rest; ++i) nb->it[i + 1] = seq[static_cast<size_t>(keep + 1 + i)];
        nb->count = rest;
        pb->it[sep] = u;
      } else {
        for (int i = 1; i <= nb->count; ++i) seq.push_back(nb->it[i]);
        // Mirror of the case above: the separator sits before this page, so it takes this page's
        // lowest child.
        s.page = b->lower;
        seq.push_back(s);
        pageWithNew();
        int total = static_cast<int>(seq.size());
        int keep = total / 2;
        int left = total - keep - 1;
        for (int i = 0; i < left; ++i) nb->it[i + 1] = seq[static_cast<size_t>(i)];
        nb->count = left;
        Item u = seq[static_cast<size_t>(left)];
        b->lower = u.page;
        u.page = page;
        for (int i = 0; i < keep; ++i) b->it[i + 1] = seq[static_cast<size_t>(left + 1 + i)];
        b->count = keep;
        pb->it[sep] = u;
      }
      MarkDirty(b.get());
      MarkDirty(nb.get());
      MarkDirty(pb.get());
      return true;
    }
  }
  // Split: the first half stays, the middle item goes up, the rest moves.
  int32_t np = AllocPage(c.fb, c.k);
  // The new page is obtained before anything moves, so a failure here leaves the full page as it
  // was.
  if (np == 0) return false;
  Pg n = NewPage(c.fb, c.k, np);
  if (!n || !Touch(b.get())) return false;
  seq.clear();
  pageWithNew();
  // With P = 4 the list has 5 items: 2 stay, the third goes up and 2 move. Both halves hold at
  // least P / 2, the least that the delete code accepts without a repair.
  int h = P / 2;
  for (int i = 0; i < h; ++i) b->it[i + 1] = seq[static_cast<size_t>(i)];
  b->count = h;
  up = seq[static_cast<size_t>(h)];
  n->lower = up.page;
  up.page = np;
  int rest = static_cast<int>(seq.size()) - h - 1;
  for (int i = 0; i < rest; ++i) n->it[i + 1] = seq[static_cast<size_t>(h + 1 + i)];
  n->count = rest;
  MarkDirty(b.get());
  MarkDirty(n.get());
  hasUp = true;
  return true;
}

// Descends to the place of the pair and inserts on the way back. Below a leaf the page is 0, and
// the pair itself becomes the item handed up. An existing pair ends in 10230 before a page has
// been changed.
bool AddDown(Ctx& c, int32_t page, int32_t parent, int pidx, int depth, bool& hasUp, Item& up) {
  if (page == 0) {
    up = MakeItem(c.s, 0);
    hasUp = true;
    return true;
  }
  // Bounds the recursion, so that links running in a circle in a damaged file end in an error.
  if (depth >= kMaxDepth) return SetErr(10170), false;
  int high, mid;
  int32_t child;
  {
    Pg b = GetPage(c.fb, c.k, page);
    if (!b) return false;
    if (PageSearch(b.get(), c.s, c.dups, high, mid)) return SetErr(10230), false;
    child = Child(b.get(), high);
  }
  bool childUp = false;
  Item ci;
  if (!AddDown(c, child, page, high, depth + 1, childUp, ci)) return false;
  hasUp = false;
  if (!childUp) return true;
  // high still holds here: a child that split has not altered this page, and one that balanced
  // through it has handed nothing up.
  return InsertItem(c, page, parent, pidx, high, ci, hasUp, up);
}

// ---- delete

// Fixes child ci of parent after it fell below half full.
bool Repair(Ctx& c, int32_t parent, int ci) {
  // Works with the right neighbour, or the left one for the last child: it borrows if the
  // neighbour can spare items, else merges the two and frees one page. A merge takes an item from
  // the parent, which may then be too thin itself; the callers check that with Underflow.
  const int half = c.x->ipp / 2;
  Pg pb = GetPage(c.fb, c.k, parent);
  if (!pb) return false;
  int32_t cp = Child(pb.get(), ci);
  Pg ch = GetPage(c.fb, c.k, cp);
  if (!ch) return false;
  if (ci < pb->count) {
    int sep = ci + 1;
    int32_t rp = pb->it[sep].page;
    Pg r = GetPage(c.fb, c.k, rp);
    if (!r || !Touch(pb.get()) || !Touch(ch.get()) || !Touch(r.get())) return false;
    int f = r->count;
    // The number of items to move, which evens out the two pages. With 10 items a page, half is 5
    // and the child has 4: a neighbour with 8 gives 2, leaving 6 and 6, while one with 5 gives 0
    // and is merged.
    int m = (f - half + 1) / 2;
    Item s = pb->it[sep];
    s.page = r->lower;
    if (m >= 1) {
      // The separator counts as the first of the m items, so only m - 1 come straight from the
      // neighbour and its item m becomes the new separator.
      ch->it[++ch->count] = s;
      for (int j = 1; j < m; ++j) ch->it[++ch->count] = r->it[j];
      Item u = r->it[m];
      r->lower = u.page;
      u.page = rp;
      pb->it[sep] = u;
      for (int i = m + 1; i <= f; ++i) r->it[i - m] = r->it[i];
      r->count = f - m;
      MarkDirty(r.get());
    } else {
      // Two thin pages and their separator fit in one page; in the example above 4 + 1 + 5 = 10.
      // More than that means the counts in the file are wrong.
      if (ch->count + 1 + f > c.x->ipp) return SetErr(10170), false;
      ch->it[++ch->count] = s;
      for (int j = 1; j <= f; ++j) ch->it[++ch->count] = r->it[j];
      // FreePage drops the buffer of this page, so the handle must be given up before it.
      r.Release();
      if (!FreePage(c.fb, c.k, rp)) return false;
      RemoveAt(pb.get(), sep);
    }
  } else {
    int sep = ci;
    int32_t lp = Child(pb.get(), ci - 1);
    Pg l = GetPage(c.fb, c.k, lp);
    if (!l || !Touch(pb.get()) || !Touch(ch.get()) || !Touch(l.get())) return false;
    int f = l->count;
    int m = (f - half + 1) / 2;
    Item s = pb->it[sep];
    s.page = ch->lower;
    if (m >= 1) {
      // Makes room at the front for m items. With f = 8 and m = 2, item 8 of the left page becomes
      // item 1 here, the old separator item 2, and item 7 goes up as the new separator.
      for (int i = ch->count; i >= 1; --i) ch->it[i + m] = ch->it[i];
      ch->it[m] = s;
      for (int j = 1; j < m; ++j) ch->it[j] = l->it[f - m + 1 + j];
      Item u = l->it[f - m + 1];
      ch->lower = u.page;
      u.page = cp;
      pb->it[sep] = u;
      l->count = f - m;
      ch->count += m;
      MarkDirty(l.get());
    } else {
      if (f + 1 + ch->count > c.x->ipp) return SetErr(10170), false;
      l->it[++l->count] = s;
      for (int j = 1; j <= ch->count; ++j) l->it[++l->count] = ch->it[j];
      MarkDirty(l.get());
      // Here the child itself is emptied into its left neighbour and freed, so its handle must not
      // be used again; hence the separate return.
      ch.Release();
      if (!FreePage(c.fb, c.k, cp)) return false;
      RemoveAt(pb.get(), sep);
      MarkDirty(pb.get());
      return true;
    }
  }
  if (ch) MarkDirty(ch.get());
  MarkDirty(pb.get());
  return true;
}

// Reads the page afresh because a repair below may have taken a separator out of it.
bool Underflow(Ctx& c, int32_t page, bool& under) {
  Pg b = GetPage(c.fb, c.k, page);
  if (!b) return false;
  under = b->count < c.x->ipp / 2;
  return true;
}

// Removes the last item of the rightmost leaf below page.
bool DeleteLast(Ctx& c, int32_t page, int depth, Item& out, bool& under) {
  // Follows the last child down to a leaf, which supplies the greatest pair of the subtree.
  // DeleteDown uses it to fill the gap left by an item deleted from an inner page.
  if (depth >= kMaxDepth) return SetErr(10170), false;
  int32_t child;
  int n;
  {
    Pg b = GetPage(c.fb, c.k, page);
    if (!b) return false;
    n = b->count;
    if (n == 0) return SetErr(10170), false;
    if (b->lower == 0) {
      if (!Touch(b.get())) return false;
      out = b->it[n];
      --b->count;
      MarkDirty(b.get());
      under = b->count < c.x->ipp / 2;
      return true;
    }
    child = b->it[n].page;
  }
  bool cu = false;
  if (!DeleteLast(c, child, depth + 1, out, cu)) return false;
  // n is still the number of the child that shrank, as the recursion below has not changed this
  // page.
  if (cu && !Repair(c, page, n)) return false;
  return Underflow(c, page, under);
}

bool DeleteDown(Ctx& c, int32_t page, int depth, bool& under) {
  // In a leaf the item is simply removed. In an inner page it also separates two children, so its
  // place is taken by the greatest pair before it, fetched from the child on its left. Falling
  // below a leaf means the pair does not exist, error 10220.
  if (depth >= kMaxDepth) return SetErr(10170), false;
  int high, mid;
  int32_t child;
  bool found;
  {
    Pg b = GetPage(c.fb, c.k, page);
    if (!b) return false;
    found = PageSearch(b.get(), c.s, c.dups, high, mid);
    if (found && b->lower == 0) {
      if (!Touch(b.get())) return false;
      RemoveAt(b.get(), mid);
      MarkDirty(b.get());
      under = b->count < c.x->ipp / 2;
      return true;
    }
    child = found ? Child(b.get(), mid - 1) : Child(b.get(), high);
  }
  if (child == 0) return SetErr(10220), false;
  bool cu = false;
  if (found) {
    Item pred;
    if (!DeleteLast(c, child, depth + 1, pred, cu)) return false;
    Pg b = GetPage(c.fb, c.k, page);
    if (!b) return false;
    if (!Touch(b.get())) return false;
    // The replacement inherits the child link of the deleted item; its own came from a leaf.
    pred.page = b->it[mid].page;
    b->it[mid] = pred;
    MarkDirty(b.get());
    b.Release();
    // The predecessor was taken from child mid - 1, so that is the one to repair, not the child of
    // item mid.
    if (cu && !Repair(c, page, mid - 1)) return false;
  } else {
    if (!DeleteDown(c, child, depth + 1, cu)) return false;
    if (cu && !Repair(c, page, high)) return false;
  }
  return Underflow(c, page, under);
}

// ---- cursor

// Exact search recording the path: 1 found, 0 not found (cursor before the
// first greater pair), -1 error.
// foundRef (may be null) gets the reference of the pair found.
int SearchPath(TIsamFileBlock* fb, int k, const Pair& s, int32_t* foundRef = nullptr) {
  // Each path entry holds a page and the number of its last item not after the cursor. A hit in an
  // inner page ends the path there.
  KeyInfo& x = fb->ki[static_cast<size_t>(k)];
  x.depth = 0;
  x.curValid = false;
  int32_t p = x.root;
  while (p != 0) {
    if (x.depth >= kMaxDepth) return SetErr(10170), -1;
    Pg b = GetPage(fb, k, p);
    if (!b) return -1;
    int high, mid;
    if (PageSearch(b.get(), s, x.dups != 0, high, mid)) {
      x.path[x.depth++] = {p, mid};
      x.curValid = true;
      if (foundRef) *foundRef = b->it[mid].ref;
      return 1;
    }
    x.path[x.depth++] = {p, high};
    p = Child(b.get(), high);
  }
  while (x.depth > 0 && x.path[x.depth - 1].item == 0) --x.depth;
  // Entries with item 0 have been dropped, so the top of the path is now the last pair smaller
  // than the one sought. Depth 0 means that no pair is smaller.
  x.curValid = true;
  return 0;
}

void ItemOut(const Item& it, int32_t& ref, std::string& key) {
  ref = it.ref;
  key.assign(reinterpret_cast<const char*>(it.key), it.len);
}

// 1 stepped, 0 nothing left, -1 error.
int NextStep(TIsamFileBlock* fb, int k, int32_t& ref, std::string& key) {
  // The pair after an item of an inner page is the smallest one below that item's child; after a
  // leaf item it is the next in the leaf, or else in the nearest ancestor with items left. At
  // depth 0 it starts from the smallest pair, and running off the end returns to depth 0, so a
  // further step begins again at the front.
  KeyInfo& x = fb->ki[static_cast<size_t>(k)];
  int32_t p;
  if (x.depth == 0) {
    p = x.root;
  } else {
    Pg b = GetPage(fb, k, x.path[x.depth - 1].page);
    if (!b) return -1;
    p = Child(b.get(), x.path[x.depth - 1].item);
  }
  while (p != 0) {
    if (x.depth >= kMaxDepth) return SetErr(10170), -1;
    Pg b = GetPage(fb, k, p);
    if (!b) return -1;
    // Item 0 stands before the first item; the loop below steps it to 1.
    x.path[x.depth++] = {p, 0};
    p = b->lower;
  }
  while (x.depth > 0) {
    Pg b = GetPage(fb, k, x.path[x.depth - 1].page);
    if (!b) return -1;
    PathEntry& top = x.path[x.depth - 1];
    if (top.item < b->count) {
      ++top.item;
      ItemOut(b->it[top.item], ref, key);
      return 1;
    }
    --x.depth;
  }
  return 0;
}

int PrevStep(TIsamFileBlock* fb, int k, int32_t& ref, std::string& key) {
  // Mirror of NextStep: it backs up one item and takes the greatest pair below the child between
  // the two. At depth 0 it starts from the last pair of the index.
  KeyInfo& x = fb->ki[static_cast<size_t>(k)];
  int32_t p;
  if (x.depth == 0) {
    p = x.root;
  } else {
    PathEntry& top = x.path[x.depth - 1];
    if (top.item == 0) {
      p = 0;
    } else {
      // Even in an inner page the item is lowered first: if the child is 0, the lowered item is
      // the answer, otherwise it marks where to climb back to.
      --top.item;
      Pg b = GetPage(fb, k, top.page);
      if (!b) return -1;
      p = Child(b.get(), top.item);
    }
  }
  while (p != 0) {
    if (x.depth >= kMaxDepth) return SetErr(10170), -1;
    Pg b = GetPage(fb, k, p);
    if (!b) return -1;
    x.path[x.depth++] = {p, b->count};
    p = Child(b.get(), b->count);
  }
  while (x.depth > 0 && x.path[x.depth - 1].item == 0) --x.depth;
  if (x.depth == 0) return 0;
  Pg b = GetPage(fb, k, x.path[x.depth - 1].page);
  if (!b) return -1;
  ItemOut(b->it[x.path[x.depth - 1].item], ref, key);
  return 1;
}

// Returns the pair under the cursor without moving it. After a search that missed, this is the
// last smaller pair.
int CurrentItem(TIsamFileBlock* fb, int k, int32_t& ref, std::string& key) {
  KeyInfo& x = fb->ki[static_cast<size_t>(k)];
  if (x.depth == 0) return 0;
  Pg b = GetPage(fb, k, x.path[x.depth - 1].page);
  if (!b) return -1;
  int i = x.path[x.depth - 1].item;
  if (i < 1 || i > b->count) return 0;
  ItemOut(b->it[i], ref, key);
  return 1;
}

// The index number travels in the low eight bits; the mask keeps it out of the flag bits.
unsigned IndexFlags(unsigned flags, int index) {
  return flags | kFlagIndex | (static_cast<unsigned>(index) & 0xFF);
}

std::string Cut(const std::string& key) { return key.size() > kIsamMaxKeyLen ? key.substr(0, kIsamMaxKeyLen) : key; }
std::string_view CutView(const std::string& key) {
  return std::string_view(key).substr(0, std::min<size_t>(key.size(), kIsamMaxKeyLen));
}

// Keeps only a pointer to the key, so the string behind it must stay alive and unchanged while the
// pair is in use.
Pair MakePair(std::string_view key, int32_t ref) {
  const auto* p = reinterpret_cast<const uint8_t*>(key.data());
  return Pair{p, static_cast<int>(key.size()), ref, KeyPrefix(p, static_cast<int>(key.size()))};
}

// Steps of the public calls once the frame is set up.
bool FindKeyAndRefIn(TIsamFileBlock* fb, int k, int32_t& ref, int32_t direction, std::string& key) {
  // A direction of 0 asks for the exact pair. After a miss, a positive one gives the next greater
  // pair and a negative one the next smaller, on which the cursor already stands.
  std::string kk = Cut(key);
  int r = SearchPath(fb, k, MakePair(kk, ref));
  if (r < 0) return false;
  if (r == 1) return CurrentItem(fb, k, ref, key) >= 0;
  if (direction == 0) return SetErr(10270), false;
  if (direction > 0) {
    int n = NextStep(fb, k, ref, key);
    if (n <= 0) return n == 0 ? (SetErr(10250), false) : false;
    return true;
  }
  int n = CurrentItem(fb, k, ref, key);
  if (n <= 0) return n == 0 ? (SetErr(10260), false) : false;
  return true;
}

}  // namespace
}  // namespace isam_internal

using namespace isam_internal;

void IsamAddKey(TIsamFileBlock* fb, int index, int32_t ref, const std::string& keyIn) {
  Frame f(fb, IndexFlags(kFlagWrites | kFlagNeedsWriteLock, index));
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  KeyInfo& x = fb->ki[static_cast<size_t>(index)];
  std::string key = Cut(keyIn);
  // The cut to 80 characters comes first: a key of 90 is shortened and accepted by an index of
  // length 80, but refused with 10125 by one of length 30.
  if (static_cast<int>(key.size()) > x.keyLen) return SetErr(10125);
  if (!MarkModified(fb)) return;
  // Balancing and splitting move items between pages, so the stored path can no longer be relied
  // on.
  x.curValid = false;
  SaveScope save(fb, 10003);
  if (!save.ok()) return;
  Ctx c{fb, index, &x, MakePair(key, ref), x.dups != 0};
  bool up = false;
  Item it;
  if (!AddDown(c, x.root, 0, 0, 0, up, it)) return;
  // The only place where the tree gets higher: the old root becomes the lowest child of a new root
  // with one item. For an empty index the old root is 0, and the new page is a leaf.
  if (up) {
    int32_t np = AllocPage(fb, index);
    if (np == 0) return;
    Pg r = NewPage(fb, index, np);
    if (!r) return;
    r->count = 1;
    r->lower = x.root;
    r->it[1] = it;
    x.root = np;
  }
  if (!LogHeader(fb, index, -2)) return;
  ++x.keys;
  x.dirty = true;
}

void IsamDeleteKey(TIsamFileBlock* fb, int index, int32_t ref, const std::string& keyIn) {
  Frame f(fb, IndexFlags(kFlagWrites | kFlagNeedsWriteLock, index));
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  KeyInfo& x = fb->ki[static_cast<size_t>(index)];
  std::string key = Cut(keyIn);
  if (!MarkModified(fb)) return;
  x.curValid = false;
  if (x.root == 0) return SetErr(10220);
  SaveScope save(fb, 10004);
  if (!save.ok()) return;
  Ctx c{fb, index, &x, MakePair(key, ref), x.dups != 0};
  bool under = false;
  if (!DeleteDown(c, x.root, 0, under)) return;
  {
    Pg r = GetPage(fb, index, x.root);
    if (!r) return;
    // The root may be thinner than half, but not empty. Its only child becomes the root and the
    // tree loses a level; in a leaf lower is 0 and the index is empty again.
    if (r->count == 0) {
      if (!LogHeader(fb, index, -2)) return;
      int32_t old = x.root;
      x.root = r->lower;
      r.Release();
      if (!FreePage(fb, index, old)) return;
    }
  }
  if (!LogHeader(fb, index, -2)) return;
  --x.keys;
  x.dirty = true;
}

int32_t IsamUsedKeys(TIsamFileBlock* fb, int index) {
  Frame f(fb, IndexFlags(kFlagReads, index));
  if (!f.ok() || fb == kIsamNoFileBlock) return 0;
  return fb->ki[static_cast<size_t>(index)].keys;
}

void IsamClearKey(TIsamFileBlock* fb, int index) {
  Frame f(fb, IndexFlags(kFlagReads, index));
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  KeyInfo& x = fb->ki[static_cast<size_t>(index)];
  // Depth 0 with a valid cursor lies before the first pair and after the last: IsamNextKey then
  // returns the first pair, IsamPrevKey the last.
  x.depth = 0;
  x.curValid = true;
}

void IsamNextKey(TIsamFileBlock* fb, int index, int32_t& ref, std::string& key) {
  Frame f(fb, IndexFlags(kFlagReads, index));
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  KeyInfo& x = fb->ki[static_cast<size_t>(index)];
  // After a change the place is found again from the key and ref passed in, so the caller must
  // hand back the pair it got last. If that pair has been deleted, the step still gives the next
  // greater one.
  if (!x.curValid) {
    if (!x.seqAccess) return SetErr(10255);
    std::string kk = Cut(key);
    if (SearchPath(fb, index, MakePair(kk, ref)) < 0) return;
  }
  int r = NextStep(fb, index, ref, key);
  if (r == 0) SetErr(10250);
}

void IsamPrevKey(TIsamFileBlock* fb, int index, int32_t& ref, std::string& key) {
  Frame f(fb, IndexFlags(kFlagReads, index));
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  KeyInfo& x = fb->ki[static_cast<size_t>(index)];
  if (!x.curValid) {
    if (!x.seqAccess) return SetErr(10265);
    std::string kk = Cut(key);
    int r = SearchPath(fb, index, MakePair(kk, ref));
    if (r < 0) return;
    if (r == 0) {
      // The pair last returned is gone: the one just before its place is the answer.
      int n = CurrentItem(fb, index, ref, key);
      if (n == 0) SetErr(10260);
      return;
    }
  }
  int r = PrevStep(fb, index, ref, key);
  if (r == 0) SetErr(10260);
}

void IsamFindKey(TIsamFileBlock* fb, int index, int32_t& ref, const std::string& keyIn) {
  Frame f(fb, IndexFlags(kFlagReads, index));
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  KeyInfo& x = fb->ki[static_cast<size_t>(index)];
  const std::string_view key = CutView(keyIn);
  std::string foundKey;
  int32_t foundRef = 0;
  if (x.dups) {
    // Below every reference, so the smallest one is the next pair.
    int r = SearchPath(fb, index, MakePair(key, INT32_MIN));
    if (r < 0) return;
    // A hit is possible only for a stored reference of INT32_MIN; otherwise the next pair is the
    // candidate, and it counts only if its key is the same.
    int n = r == 1 ? CurrentItem(fb, index, foundRef, foundKey) : NextStep(fb, index, foundRef, foundKey);
    if (n < 0) {
      if (IsamError >= 10200 && IsamError <= 10299) SetErr(10200);
      return;
    }
    if (n == 0 || foundKey != key) return SetErr(10200);
    ref = foundRef;
    return;
  }
  // Without duplicates the reference takes no part in the comparison, so 0 serves as a filler.
  int r = SearchPath(fb, index, MakePair(key, 0), &foundRef);
  if (r < 0) return;
  if (r == 0) return SetErr(10200);
  ref = foundRef;
}

// Finds the first pair whose key is equal or greater and overwrites key with the key found; 10210
// means there is none.
void IsamSearchKey(TIsamFileBlock* fb, int index, int32_t& ref, std::string& key) {
  Frame f(fb, IndexFlags(kFlagReads, index));
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  KeyInfo& x = fb->ki[static_cast<size_t>(index)];
  std::string kk = Cut(key);
  int r = SearchPath(fb, index, MakePair(kk, x.dups ? INT32_MIN : 0));
  if (r < 0) return;
  int n = r == 1 ? CurrentItem(fb, index, ref, key) : NextStep(fb, index, ref, key);
  if (n == 0 || (n < 0 && IsamError >= 10200 && IsamError <= 10299)) SetErr(10210);
}

void IsamFindKeyAndRef(TIsamFileBlock* fb, int index, int32_t& ref, int32_t direction, std::string& key) {
  Frame f(fb, IndexFlags(kFlagReads, index));
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  FindKeyAndRefIn(fb, index, ref, direction, key);
}

void IsamKeyRelPos(TIsamFileBlock* fb, int index, uint16_t& pos, int32_t ref, const std::string& keyIn,
                   uint16_t scale) {
  Frame f(fb, IndexFlags(kFlagReads, index));
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  KeyInfo& x = fb->ki[static_cast<size_t>(index)];
  if (scale == 0) return SetErr(10425);
  if (x.root == 0) return SetErr(10285);
  // Estimates the position from the root and one child, without counting keys. Each child is
  // assumed to be three quarters full, d items, plus one place for its separator. The pair need
  // not exist; its place in the order is enough.
  const int64_t d = x.ipp - x.ipp / 4, h = d + 1;
  std::string key = Cut(keyIn);
  Pair s = MakePair(key, ref);
  Pg root = GetPage(fb, index, x.root);
  if (!root) return;
  int high, mid;
  bool found = PageSearch(root.get(), s, x.dups != 0, high, mid);
  int64_t r = root->count, p = found ? mid : high, c = d, q = 0;
  if (root->lower != 0) {
    Pg ch = GetPage(fb, index, Child(root.get(), static_cast<int>(p)));
    if (!ch) return;
    bool f2 = PageSearch(ch.get(), s, x.dups != 0, high, mid);
    c = ch->count > 0 ? ch->count : d;
    q = f2 ? mid : high;
  }
  int64_t v;
  if (q == 1 && p == 0) {
    v = 1;
  } else {
    // Scales the place in the child to h places, rounded. With 8 items a page, d = 6 and h = 7;
    // behind root item 1, child item 3 of 6 gives m = 7 and v = 7 + 7 - 3 = 11.
    int64_t m = q * h * 2 / c;
    v = p * h + m - m / 2;
  }
  // Continuing with 3 root items and a scale of 100: 11 * 101 / 28 gives 39.
  int64_t result = v * (scale + 1) / (h * (r + 1));
  pos = static_cast<uint16_t>(std::min<int64_t>(result, scale));
}

void IsamKeyAtRelPos(TIsamFileBlock* fb, int index, uint16_t pos, int32_t& ref, std::string& key, uint16_t scale) {
  Frame f(fb, IndexFlags(kFlagReads, index));
  if (!f.ok() || fb == kIsamNoFileBlock) return;
  KeyInfo& x = fb->ki[static_cast<size_t>(index)];
  if (scale == 0 || pos > scale) return SetErr(10420);
  if (x.root == 0) return SetErr(10280);
  Pg root = GetPage(fb, index, x.root);
  if (!root) return;
  const bool leaf = root->lower == 0;
  // The reverse of IsamKeyRelPos: e is the number of assumed places in the tree. In a leaf root d
  // is 0, so each item is one place and place 0 lies before the first.
  const int64_t r = root->count, d = leaf ? 0 : x.ipp - x.ipp / 4, e = (d + 1) * (r + 1);
  int64_t t = e / scale + int64_t{pos} * e / (scale + 1) - (e / scale) / 2;
  t = std::max<int64_t>(0, std::min(t, e - 1));
  // Position 39 of 100 with e = 28 gives t = 10, hence root item 1 and place 3 behind it, which
  // becomes child item 3 again.
  int64_t fi = t / (d + 1), g = t % (d + 1);
  if (!leaf && g != 0) {
    Pg ch = GetPage(fb, index, Child(root.get(), static_cast<int>(fi)));
    if (!ch) return;
    int64_t c = ch->count;
    int64_t l;
    if (g == 2 && fi == 0) {
      l = 2;
    } else {
      int64_t a = g * c * 2 / d;
      l = a - a / 2;
    }
    if (l == 0) l = 1;
    l = std::min<int64_t>(l, c);
    if (l < 1) return SetErr(10170);
    ItemOut(ch->it[l], ref, key);
    return;
  }
  // The place before the first pair is reported as reference 0 with an empty key, and no error is
  // set.
  if (fi == 0) {
    ref = 0;
    key.clear();
    return;
  }
  ItemOut(root->it[std::min<int64_t>(fi, r)], ref, key);
}
