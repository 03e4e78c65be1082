// A second station for the ISAM sharing tests. Commands:
//   hold DB           open, take the write lock, print "locked", wait for a
//                     line on stdin, unlock, close
//   add DB KEY REF?   add a record with KEY (8 bytes at 4) under the write lock; print its ref
//   find DB KEY       print the ref of KEY, or the error number
//   saveadds DB       adds in save mode (no network) until killed
//   (any command followed by ":8" runs with the smallest page cache)
//   batches DB N M    N batches of M adds, each under its own lock, printing
//                     "batch b" after each unlock; then a last batch that
//                     prints "adding" while it holds the lock and never ends
//   endless DB M      batches of M adds without end; batch b > 0 also deletes
//                     the first record of batch b - 1 (its keys and record);
//                     "batch b" after each unlock
//   dieinapply DB M W one batch of M adds; the unlock kills the process
//                     after W writes into the data and index files, once the
//                     batch's journal is on the device
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/isam/filer.h"
#include "common/isam/filer_impl.h"
#include "common/isam/isamio.h"

namespace {

TIsamFileBlock* OpenDb(const char* name) {
  TIsamFileBlock* fb = nullptr;
  IsamOpenFileBlock(fb, name, false, false, false, true);
  if (!IsamOK) {
    std::printf("open error %d\n", IsamError);
    std::fflush(stdout);
  }
  return fb;
}

std::string Key(int batch, int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%04d", batch, i);
  return buf;
}

bool AddOne(TIsamFileBlock* fb, const std::string& key, int32_t& ref) {
  uint8_t rec[32] = {};
  std::memcpy(rec + 4, key.data(), 8);
  std::memcpy(rec + 12, key.data(), 4);
  IsamAddRec(fb, ref, rec, sizeof rec);
  if (!IsamOK) return false;
  IsamAddKey(fb, 1, ref, key);
  if (!IsamOK) return false;
  IsamAddKey(fb, 2, ref, key.substr(0, 4));
  return IsamOK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string cmd = argv[1];
  // "CMD:8" runs CMD with the smallest page cache (8 buffers).
  int32_t pageMemory = 0x40007530;
  if (cmd.size() > 2 && cmd.compare(cmd.size() - 2, 2, ":8") == 0) {
    cmd.resize(cmd.size() - 2);
    pageMemory = static_cast<int32_t>(8 * sizeof(isam_internal::PageBuf));
  }
  BTInitIsam(kIsamNetModeNetwork, pageMemory);
  if (cmd == "saveadds") {
    // Adds in save mode until killed.
    TIsamFileBlock* sfb = nullptr;
    IsamOpenFileBlock(sfb, argv[2], false, false, true, false);
    if (!IsamOK) return std::printf("open error %d\n", IsamError), 1;
    for (int i = 0;; ++i) {
      int32_t ref;
      if (!AddOne(sfb, Key(9, i), ref)) return std::printf("error %d\n", IsamError), 1;
      if (i % 3 == 0) {
        IsamDeleteKey(sfb, 2, ref, Key(9, i).substr(0, 4));
        if (!IsamOK) return std::printf("error %d\n", IsamError), 1;
      }
      if (i == 20) {
        std::printf("adding\n");
        std::fflush(stdout);
      }
    }
  }
  TIsamFileBlock* fb = OpenDb(argv[2]);
  if (!fb) return 1;
  if (cmd == "hold") {
    IsamLockFileBlock(fb);
    std::printf(IsamOK ? "locked\n" : "lock error\n");
    std::fflush(stdout);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) return 1;
    IsamUnlockFileBlock(fb);
  } else if (cmd == "add" && argc >= 4) {
    IsamLockFileBlock(fb);
    int32_t ref = 0;
    if (!AddOne(fb, argv[3], ref)) return std::printf("error %d\n", IsamError), 1;
    IsamUnlockFileBlock(fb);
    std::printf("%d\n", ref);
  } else if (cmd == "find" && argc >= 4) {
    int32_t ref = 0;
    IsamFindKey(fb, 1, ref, argv[3]);
    if (IsamOK)
      std::printf("%d\n", ref);
    else
      std::printf("error %d\n", IsamError);
  } else if (cmd == "batches" && argc >= 5) {
    int n = std::atoi(argv[3]), m = std::atoi(argv[4]);
    for (int b = 0; b < n; ++b) {
      IsamLockFileBlock(fb);
      if (!IsamOK) return std::printf("lock error %d\n", IsamError), 1;
      for (int i = 0; i < m; ++i) {
        int32_t ref;
        if (!AddOne(fb, Key(b, i), ref)) return std::printf("error %d\n", IsamError), 1;
      }
      IsamUnlockFileBlock(fb);
      if (!IsamOK) return std::printf("unlock error %d\n", IsamError), 1;
      std::printf("batch %d\n", b);
      std::fflush(stdout);
    }
    IsamLockFileBlock(fb);
    for (int i = 0;; ++i) {
      int32_t ref;
      if (!AddOne(fb, Key(n, i), ref)) return std::printf("error %d\n", IsamError), 1;
      if (i == 300) {
        std::printf("adding\n");
        std::fflush(stdout);
      }
      if (i > 300) usleep(1000);
    }
  } else if (cmd == "endless" && argc >= 4) {
    const int m = std::atoi(argv[3]);
    for (int b = 0;; ++b) {
      IsamLockFileBlock(fb);
      if (!IsamOK) return std::printf("lock error %d\n", IsamError), 1;
      for (int i = 0; i < m; ++i) {
        int32_t ref;
        if (!AddOne(fb, Key(b, i), ref)) return std::printf("error %d\n", IsamError), 1;
      }
      if (b > 0) {
        const std::string gone = Key(b - 1, 0);
        int32_t ref = 0;
        IsamFindKey(fb, 1, ref, gone);
        if (IsamOK) IsamDeleteKey(fb, 1, ref, gone);
        if (IsamOK) IsamDeleteKey(fb, 2, ref, gone.substr(0, 4));
        if (IsamOK) IsamDeleteRec(fb, ref);
        if (!IsamOK) return std::printf("delete error %d\n", IsamError), 1;
      }
      IsamUnlockFileBlock(fb);
      if (!IsamOK) return std::printf("unlock error %d\n", IsamError), 1;
      std::printf("batch %d\n", b);
      std::fflush(stdout);
    }
  } else if (cmd == "dieinapply" && argc >= 5) {
    const int m = std::atoi(argv[3]);
    const int writes = std::atoi(argv[4]);
    bool committed = false;
    int done = 0;
    isamio::SetIoObserver([&](isamio::IoEvent ev, const std::string& path, int64_t, const void*, size_t) {
      if (ev == isamio::IoEvent::Sync && path.size() > 4 && path.compare(path.size() - 4, 4, ".JNL") == 0)
        committed = true;
    });
    isamio::SetWriteFaultHook([&](const std::string& path, int64_t, size_t) -> uint32_t {
      const bool file = path.compare(path.size() - 4, 4, ".DAT") == 0 || path.compare(path.size() - 3, 3, ".IX") == 0;
      if (committed && file && done++ == writes) ::raise(SIGKILL);
      return 0;
    });
    IsamLockFileBlock(fb);
    for (int i = 0; i < m; ++i) {
      int32_t ref;
      if (!AddOne(fb, Key(0, i), ref)) return std::printf("error %d\n", IsamError), 1;
    }
    std::printf("unlocking\n");
    std::fflush(stdout);
    IsamUnlockFileBlock(fb);
    std::printf("unlocked %d\n", IsamError);
  } else {
    return 2;
  }
  IsamCloseFileBlock(fb);
  std::fflush(stdout);
  return IsamOK ? 0 : 1;
}
