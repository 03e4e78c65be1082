// Batches of a shared fileblock survive a kill and a power loss whole or not
// at all: the journal is flushed once per batch before anything reaches the
// files, and a station that finds a batch left half written writes it back.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>

#include "child.h"
#include "common/isam/isamcheck.h"
#include "common/isam/isamio.h"
#include "isam_fixture.h"

namespace {

const std::string kStation = std::string(KZ_BIN_DIR) + "/isam_helper_station";

std::string Key(int batch, int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%04d", batch, i);
  return buf;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Writes bytes into the existing file in place (its inode stays: the journal
// knows its files by device and inode).
void WriteInPlace(const std::string& path, const std::vector<uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

class Journal : public IsamTest {
 protected:
  void SetUp() override {
    IsamTest::SetUp();
    Make("J", 32, {{8, false}, {4, true}});
  }
  void TearDown() override {
    isamio::SetIoObserver(nullptr);
    isamio::SetWriteFaultHook(nullptr);
    isam_internal::JournalSetLimits(0, 0);
    IsamTest::TearDown();
  }

  // The batches of the station's "endless" run that the database holds:
  // every key of batches 0..n-1, the first record of each but the last
  // deleted, nothing of batch n. Fails the test on anything else.
  int CommittedBatches(int perBatch) {
    TIsamFileBlock* fb = Open("J");
    if (!fb) return -1;
    int n = 0;
    for (;; ++n) {
      int32_t ref = 0;
      IsamFindKey(fb, 1, ref, Key(n, 1));
      if (!IsamOK) break;
    }
    for (int b = 0; b <= n; ++b)
      for (int i = 0; i < perBatch; ++i) {
        int32_t ref = 0;
        IsamFindKey(fb, 1, ref, Key(b, i));
        const bool want = b < n && (i > 0 || b == n - 1);
        EXPECT_EQ(IsamOK, want) << "batch " << b << " of " << n << ", record " << i;
        if (!IsamOK) continue;
        uint8_t rec[32];
        IsamGetRec(fb, ref, rec, sizeof rec, false);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 4), 8), Key(b, i));
      }
    const int32_t live = n == 0 ? 0 : n * perBatch - (n - 1);
    EXPECT_EQ(IsamUsedRecs(fb), live);
    EXPECT_EQ(IsamUsedKeys(fb, 1), live);
    EXPECT_EQ(IsamUsedKeys(fb, 2), live);
    IsamCloseFileBlock(fb);
    TIsamCheckResult check;
    EXPECT_TRUE(IsamCheckDatabase(Path("J"), check));
    EXPECT_TRUE(check.problems.empty()) << check.problems.front();
    return n;
  }

  // One batch of the "endless" run, in this process.
  void Batch(TIsamFileBlock* fb, int b, int perBatch) {
    IsamLockFileBlock(fb);
    ASSERT_TRUE(IsamOK) << IsamError;
    for (int i = 0; i < perBatch; ++i) {
      uint8_t rec[32] = {};
      const std::string key = Key(b, i);
      std::memcpy(rec + 4, key.data(), 8);
      int32_t ref = 0;
      IsamAddRec(fb, ref, rec, sizeof rec);
      IsamAddKey(fb, 1, ref, key);
      IsamAddKey(fb, 2, ref, key.substr(0, 4));
      ASSERT_TRUE(IsamOK) << IsamError;
    }
    if (b > 0) {
      const std::string gone = Key(b - 1, 0);
      int32_t ref = 0;
      IsamFindKey(fb, 1, ref, gone);
      IsamDeleteKey(fb, 1, ref, gone);
      IsamDeleteKey(fb, 2, ref, gone.substr(0, 4));
      IsamDeleteRec(fb, ref);
      ASSERT_TRUE(IsamOK) << IsamError;
    }
    IsamUnlockFileBlock(fb);
    ASSERT_TRUE(IsamOK) << IsamError;
  }
};

// The files as a machine crash may leave them: what was flushed, and of the
// writes since each file's last flush any subset, the last one maybe torn.
struct DiskModel {
  struct File {
    std::vector<uint8_t> durable, now;
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> pending;  // writes since the last flush
  };
  std::map<std::string, File> files;
  std::vector<std::pair<isamio::IoEvent, std::string>> events;

  static void Apply(std::vector<uint8_t>& img, int64_t off, const std::vector<uint8_t>& bytes) {
    if (img.size() < static_cast<size_t>(off) + bytes.size()) img.resize(static_cast<size_t>(off) + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), img.begin() + off);
  }
  void Start(const std::string& path) { files[path].durable = files[path].now = ReadAll(path); }
  void Note(isamio::IoEvent ev, const std::string& path, int64_t off, const void* buf, size_t n) {
    File& f = files[path];
    events.emplace_back(ev, path);
    if (ev == isamio::IoEvent::Write) {
      std::vector<uint8_t> bytes(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + n);
      Apply(f.now, off, bytes);
      f.pending.emplace_back(off, std::move(bytes));
    } else if (ev == isamio::IoEvent::Sync) {
      f.durable = f.now;
      f.pending.clear();
    } else {
      // A size change is taken as flushed at once (the journal never changes size).
      f.now.resize(static_cast<size_t>(off));
      f.durable = f.now;
      f.pending.clear();
    }
  }
};

// Every point of a run of batches, as a power loss would leave the files:
// the database opens, holds every batch whose commit was flushed, and of the
// batch under way all or nothing; the checks pass.
TEST_F(Journal, PowerLossAtAnyPointKeepsWholeBatches) {
  struct Case {
    const char* what;
    size_t spill;
    int64_t checkpoint;
  };
  const Case cases[] = {
      {"journal emptied every few batches", 0, 6000},
      {"large batches moved into the journal while they run", 1500, 0},
  };
  constexpr int kBatches = 8, kPerBatch = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make("J", 32, {{8, false}, {4, true}});
    isam_internal::JournalSetLimits(c.spill, c.checkpoint);
    // The run, recorded.
    std::vector<std::pair<std::string, int64_t>> writes;
    std::vector<DiskModel> snapshots;  // the model after each event
    DiskModel model;
    TIsamFileBlock* fb = Open("J");
    ASSERT_NE(fb, nullptr);
    for (const char* ext : {".DAT", ".IX", ".DIA", ".JNL"}) model.Start(Path("J") + ext);
    std::vector<size_t> commits;  // event index of each batch's journal flush
    isamio::SetIoObserver([&](isamio::IoEvent ev, const std::string& path, int64_t off, const void* buf, size_t n) {
      model.Note(ev, path, off, buf, n);
      if (ev == isamio::IoEvent::Sync && path.ends_with(".JNL")) commits.push_back(model.events.size());
      snapshots.push_back(model);
    });
    for (int b = 0; b < kBatches; ++b) Batch(fb, b, kPerBatch);
    isamio::SetIoObserver(nullptr);
    IsamCloseFileBlock(fb);
    ASSERT_EQ(commits.size(), static_cast<size_t>(kBatches)) << "one journal flush per batch";

    std::mt19937 rng(53);
    for (size_t t = 0; t < snapshots.size(); ++t) {
      const DiskModel& at = snapshots[t];
      const int flushed = static_cast<int>(std::count_if(commits.begin(), commits.end(), [&](size_t e) { return e <= t + 1; }));
      // none, all, a random subset with the last write torn
      for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE("crash after event " + std::to_string(t + 1) + " (" + at.events.back().second + "), kept " +
                     std::to_string(how));
        for (const auto& [path, f] : at.files) {
          std::vector<uint8_t> img = f.durable;
          for (size_t w = 0; w < f.pending.size(); ++w) {
            const auto& [off, bytes] = f.pending[w];
            if (how == 1 || (how == 2 && rng() % 2)) {
              std::vector<uint8_t> part = bytes;
              if (how == 2 && w + 1 == f.pending.size()) part.resize(rng() % (bytes.size() + 1));
              DiskModel::Apply(img, off, part);
            }
          }
          WriteInPlace(path, img);
        }
        const int n = CommittedBatches(kPerBatch);
        EXPECT_TRUE(n == flushed || n == flushed + 1) << n << " batches after " << flushed << " flushed commits";
        if (HasFailure()) return;
      }
    }
  }
}

// Nothing of a batch reaches the data and index files before its journal is
// on the device (the index file only grows by zeroed page sets); one flush
// commits it; the in-use byte is never set.
TEST_F(Journal, OneFlushCommitsABatchBeforeTheFilesAreWritten) {
  TIsamFileBlock* fb = Open("J");
  ASSERT_NE(fb, nullptr);
  bool committed = false;
  int syncs = 0, fileWrites = 0;
  isamio::SetIoObserver([&](isamio::IoEvent ev, const std::string& path, int64_t off, const void* buf, size_t n) {
    const auto* p = static_cast<const uint8_t*>(buf);
    if (ev == isamio::IoEvent::Sync) {
      ++syncs;
      committed = committed || path.ends_with(".JNL");
    }
    if (ev != isamio::IoEvent::Write || !(path.ends_with(".DAT") || path.ends_with(".IX"))) return;
    ++fileWrites;
    if (!committed) {
      EXPECT_TRUE(path.ends_with(".IX") && std::all_of(p, p + n, [](uint8_t c) { return c == 0; }))
          << path << " written at " << off << " before the commit";
    }
    if (path.ends_with(".DAT") && off <= 20 && off + static_cast<int64_t>(n) > 20) {
      EXPECT_EQ(p[20 - off], 0) << "the in-use byte";
    }
  });
  Batch(fb, 0, 300);
  isamio::SetIoObserver(nullptr);
  EXPECT_TRUE(committed);
  EXPECT_EQ(syncs, 1);
  EXPECT_GT(fileWrites, 0);
  IsamCloseFileBlock(fb);
  EXPECT_EQ(CommittedBatches(300), 1);
}

// A station killed at any moment of its run: the next open writes back what
// it committed and drops the batch it was in.
TEST_F(Journal, StationKilledAtRandomMomentsLeavesWholeBatches) {
  std::mt19937 rng(5353);
  for (const char* cmd : {"endless", "endless:8"}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(cmd) + " round " + std::to_string(round));
      Make("J", 32, {{8, false}, {4, true}});
      Child kid;
      ASSERT_TRUE(kid.Start({kStation, cmd, Path("J"), "150"}));
      ASSERT_EQ(kid.ReadLine(), "batch 0");
      ::usleep(static_cast<useconds_t>(rng() % 300000));
      kid.Kill();
      // Batch 0 was said above. The kill may fall between a batch's commit
      // and its line, so the files may hold one batch more than was said.
      int printed = 1;
      for (std::string line; !(line = kid.ReadLine()).empty();) printed = std::stoi(line.substr(6)) + 1;
      ASSERT_TRUE(WIFSIGNALED(kid.Wait()));
      const int n = CommittedBatches(150);
      EXPECT_TRUE(n == printed || n == printed + 1) << n << " batches, " << printed << " reported";
      if (HasFailure()) return;
    }
  }
}

// A writer killed while it writes a committed batch into the files leaves
// the area marked: another station's next lock writes the batch back; with
// nobody left the next open does, and so does the operator's check.
TEST_F(Journal, BatchLeftHalfWrittenIsWrittenBack) {
  enum Who { kOtherStation, kNextOpen, kCheck };
  for (Who who : {kOtherStation, kNextOpen, kCheck}) {
    for (const char* writes : {"0", "1", "3"}) {
      SCOPED_TRACE(std::string(who == kOtherStation ? "another station" : who == kNextOpen ? "the next open" : "the check") +
                   ", killed after " + writes + " writes");
      Make("J", 32, {{8, false}, {4, true}});
      TIsamFileBlock* other = who == kOtherStation ? Open("J") : nullptr;
      Child kid;
      ASSERT_TRUE(kid.Start({kStation, "dieinapply", Path("J"), "200", writes}));
      ASSERT_EQ(kid.ReadLine(), "unlocking");
      ASSERT_TRUE(WIFSIGNALED(kid.Wait()));
      if (who == kOtherStation) {
        IsamLockFileBlock(other);
        ASSERT_TRUE(IsamOK) << IsamError;
        EXPECT_EQ(IsamUsedRecs(other), 200);
        EXPECT_EQ(IsamUsedKeys(other, 1), 200);
        for (int i = 0; i < 200; ++i) {
          int32_t ref = 0;
          IsamFindKey(other, 1, ref, Key(0, i));
          EXPECT_TRUE(IsamOK) << Key(0, i);
        }
        IsamUnlockFileBlock(other);
        IsamCloseFileBlock(other);
      }
      if (who == kCheck) {
        TIsamCheckResult check;
        ASSERT_TRUE(IsamCheckDatabase(Path("J"), check));
        EXPECT_EQ(check.journalBatches, 1);
        EXPECT_TRUE(check.problems.empty()) << check.problems.front();
        EXPECT_EQ(check.recordsInUse, 200);
      }
      TIsamFileBlock* fb = Open("J");
      ASSERT_NE(fb, nullptr);
      EXPECT_EQ(IsamUsedRecs(fb), 200);
      EXPECT_EQ(IsamUsedKeys(fb, 2), 200);
      IsamCloseFileBlock(fb);
      TIsamCheckResult check;
      ASSERT_TRUE(IsamCheckDatabase(Path("J"), check));
      EXPECT_TRUE(check.problems.empty()) << check.problems.front();
    }
  }
}

// A journal left beside files that were replaced (a rebuild, a restore)
// belongs to the old files and is never written into the new ones.
TEST_F(Journal, JournalOfReplacedFilesIsIgnored) {
  TIsamFileBlock* fb = Open("J");
  ASSERT_NE(fb, nullptr);
  Batch(fb, 0, 50);
  const std::vector<uint8_t> journal = ReadAll(Path("J.JNL"));
  ASSERT_TRUE(isam_internal::JournalNeedsRecovery(Path("J.JNL")));
  IsamCloseFileBlock(fb);
  EXPECT_FALSE(isam_internal::JournalNeedsRecovery(Path("J.JNL"))) << "a close empties the journal";
  Make("J", 32, {{8, false}, {4, true}});
  WriteInPlace(Path("J.JNL"), journal);
  fb = Open("J");
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(IsamUsedRecs(fb), 0);
  EXPECT_EQ(IsamUsedKeys(fb, 1), 0);
  IsamCloseFileBlock(fb);
  EXPECT_FALSE(isam_internal::JournalNeedsRecovery(Path("J.JNL")));
}

}  // namespace
