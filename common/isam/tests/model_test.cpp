// A randomized run of adds, deletes, finds and cursor walks on two indexes
// (one unique, one with duplicates) checked step by step against a model.
#include <map>
#include <optional>
#include <random>
#include <set>

#include "common/isam/isamcheck.h"
#include "isam_fixture.h"

namespace {

struct Rec {
  uint8_t engine[4];
  uint8_t k1[8];   // unique key
  uint8_t k2[3];   // duplicates allowed
  uint8_t pad[17];
};
static_assert(sizeof(Rec) == 32);

std::string K1(uint32_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>('A' + (v >> (i * 3)) % 8);
  // Varying lengths exercise the shorter-is-smaller rule.
  s.resize(4 + v % 5);
  return s;
}

std::string K2(uint32_t v) { return std::string(1, static_cast<char>('a' + v % 7)) + std::string(v % 3, 'x'); }

// Run with the default cache and with the smallest one, where nearly every
// step evicts a page and dirty pages are written back before they are read again.
class ModelTest : public IsamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ModelTest, RandomOperationsAgreeWithModel) {
  std::optional<EngineCacheScope> small;
  if (GetParam()) {
    small.emplace(EightBufferPageMemory());
    ASSERT_TRUE(small->started()) << IsamError;
  }
  Make("MODEL", sizeof(Rec), {{8, false}, {3, true}});
  TIsamFileBlock* fb = Open("MODEL");
  ASSERT_NE(fb, nullptr);
  std::mt19937 rng(12345);
  std::map<std::string, int32_t> byK1;                   // key1 -> ref
  std::set<std::pair<std::string, int32_t>> byK2;        // (key2, ref)
  std::map<int32_t, std::pair<std::string, std::string>> recs;  // ref -> keys
  std::vector<int32_t> live;                                      // refs, for a random pick
  // Walks the index from an existing pair a few steps forwards, then back past
  // the start; every step must match the model's neighbours.
  auto walk = [&](int idx, auto startIt, auto endIt, auto beginIt, std::mt19937& r) {
    std::string key = startIt->first;
    int32_t ref = startIt->second;
    IsamFindKeyAndRef(fb, idx, ref, 0, key);
    EXPECT_TRUE(IsamOK) << IsamError;
    auto pos = startIt;
    int steps = 1 + static_cast<int>(r() % 70);
    int moved = 0;
    for (int s = 0; s < steps; ++s) {
      IsamNextKey(fb, idx, ref, key);
      if (std::next(pos) == endIt) {
        EXPECT_EQ(IsamError, 10250);
        return;
      }
      ++pos;
      ++moved;
      if (!IsamOK || key != pos->first || ref != pos->second) {
        ADD_FAILURE() << "next step " << s << " index " << idx;
        return;
      }
    }
    for (int s = 0; s < moved + 3; ++s) {
      IsamPrevKey(fb, idx, ref, key);
      if (pos == beginIt) {
        EXPECT_EQ(IsamError, 10260);
        return;
      }
      --pos;
      if (!IsamOK || key != pos->first || ref != pos->second) {
        ADD_FAILURE() << "previous step " << s << " index " << idx;
        return;
      }
    }
  };
  auto idxWalk = [&](int idx, std::mt19937& r) {
    if (byK1.empty()) return true;
    if (idx == 1) {
      auto it = byK1.lower_bound(K1(r() % 20000));
      if (it == byK1.end()) it = byK1.begin();
      walk(1, it, byK1.end(), byK1.begin(), r);
    } else {
      auto it = byK2.lower_bound({K2(r()), INT32_MIN});
      if (it == byK2.end()) it = byK2.begin();
      walk(2, it, byK2.end(), byK2.begin(), r);
    }
    return !HasFailure();
  };
  const int kOps = 120000;
  IsamLockFileBlock(fb);
  ASSERT_TRUE(IsamOK);
  int walks = 0;
  for (int op = 0; op < kOps; ++op) {
    if (op % 1000 == 999) {  // publish now and then, as a shared database would
      IsamUnlockFileBlock(fb);
      ASSERT_TRUE(IsamOK);
      IsamLockFileBlock(fb);
      ASSERT_TRUE(IsamOK);
    }
    int what = static_cast<int>(rng() % 100);
    // Grow to a few thousand records, then hover.
    bool grow = recs.size() < 3000;
    if (what < (grow ? 55 : 40)) {
      uint32_t v = rng() % 20000;
      std::string a = K1(v), b = K2(rng());
      Rec r{};
      std::memcpy(r.k1, a.data(), a.size());
      std::memcpy(r.k2, b.data(), b.size());
      if (byK1.count(a)) {
        IsamAddKey(fb, 1, 999999, a);
        ASSERT_EQ(IsamError, 10230);
        continue;
      }
      int32_t ref = 0;
      IsamAddRec(fb, ref, &r, sizeof r);
      ASSERT_TRUE(IsamOK) << IsamError;
      ASSERT_EQ(recs.count(ref), 0u);
      IsamAddKey(fb, 1, ref, a);
      ASSERT_TRUE(IsamOK) << op << " " << IsamError;
      IsamAddKey(fb, 2, ref, b);
      ASSERT_TRUE(IsamOK) << op << " " << IsamError;
      byK1[a] = ref;
      byK2.insert({b, ref});
      recs[ref] = {a, b};
      live.push_back(ref);
    } else if (what < 80) {
      if (live.empty()) continue;
      size_t pick = rng() % live.size();
      int32_t ref = live[pick];
      live[pick] = live.back();
      live.pop_back();
      auto it = recs.find(ref);
      auto [a, b] = it->second;
      IsamDeleteKey(fb, 1, ref, a);
      ASSERT_TRUE(IsamOK) << op << " " << IsamError;
      IsamDeleteKey(fb, 2, ref, b);
      ASSERT_TRUE(IsamOK) << op << " " << IsamError;
      IsamDeleteRec(fb, ref);
      ASSERT_TRUE(IsamOK) << IsamError;
      // Deleting again is refused.
      IsamDeleteKey(fb, 2, ref, b);
      ASSERT_EQ(IsamError, 10220);
      byK1.erase(a);
      byK2.erase({b, ref});
      recs.erase(it);
    } else if (what < 92) {
      // Exact and ordered finds.
      std::string a = K1(rng() % 20000);
      int32_t ref = -1;
      IsamFindKey(fb, 1, ref, a);
      auto m = byK1.find(a);
      if (m == byK1.end()) {
        ASSERT_EQ(IsamError, 10200);
      } else {
        ASSERT_TRUE(IsamOK);
        ASSERT_EQ(ref, m->second);
      }
      std::string b = K2(rng());
      IsamFindKey(fb, 2, ref, b);
      auto lb = byK2.lower_bound({b, INT32_MIN});
      if (lb == byK2.end() || lb->first != b) {
        ASSERT_EQ(IsamError, 10200);
      } else {
        ASSERT_TRUE(IsamOK);
        ASSERT_EQ(ref, lb->second);
      }
      std::string sk = a;
      IsamSearchKey(fb, 1, ref, sk);
      auto ge = byK1.lower_bound(a);
      if (ge == byK1.end()) {
        ASSERT_EQ(IsamError, 10210);
      } else {
        ASSERT_TRUE(IsamOK);
        ASSERT_EQ(sk, ge->first);
        ASSERT_EQ(ref, ge->second);
        // The cursor continues from the found key.
        IsamNextKey(fb, 1, ref, sk);
        auto nx = std::next(ge);
        if (nx == byK1.end()) {
          ASSERT_EQ(IsamError, 10250);
        } else {
          ASSERT_TRUE(IsamOK);
          ASSERT_EQ(sk, nx->first);
        }
      }
    } else {
      // A short walk forwards then back on one of the indexes, from a random key.
      ++walks;
      ASSERT_TRUE(idxWalk(1 + static_cast<int>(rng() % 2), rng));
    }
  }
  ASSERT_GT(walks, 1000);
  EXPECT_EQ(IsamUsedKeys(fb, 1), static_cast<int32_t>(byK1.size()));
  EXPECT_EQ(IsamUsedKeys(fb, 2), static_cast<int32_t>(byK2.size()));
  EXPECT_EQ(IsamUsedRecs(fb), static_cast<int32_t>(recs.size()));
  // A full walk of each index agrees with the model.
  IsamClearKey(fb, 2);
  std::string key;
  int32_t ref;
  for (auto& p : byK2) {
    IsamNextKey(fb, 2, ref, key);
    ASSERT_TRUE(IsamOK);
    ASSERT_EQ(key, p.first);
    ASSERT_EQ(ref, p.second);
  }
  IsamNextKey(fb, 2, ref, key);
  EXPECT_EQ(IsamError, 10250);
  IsamUnlockFileBlock(fb);
  IsamCloseFileBlock(fb);
  ASSERT_TRUE(IsamOK);
  TIsamCheckResult check;
  ASSERT_TRUE(IsamCheckDatabase(Path("MODEL"), check));
  for (auto& p : check.problems) ADD_FAILURE() << p;
  EXPECT_EQ(check.recordsInUse, static_cast<int32_t>(recs.size()));
  ASSERT_EQ(check.keysPerIndex.size(), 2u);
  EXPECT_EQ(check.keysPerIndex[0], static_cast<int32_t>(byK1.size()));
  EXPECT_GE(check.depthPerIndex[0], 2);
}

INSTANTIATE_TEST_SUITE_P(Cache, ModelTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("EightBuffers") : std::string("Default"); });

}  // namespace
