/*
 * Exercises the file layer against a real file system: byte-range locks, share modes, opening,
 * reading and writing, name matching, time conversion, rename and copy. Calls answer with a
 * Windows error code, 0 for success, and several tests check that the same code is left as the
 * last error. Tests that touch the disk work in a TempDir of their own, so they share no files and
 * can run in any order. Where a second process is needed, a Child runs the lock helper, which
 * prints the code of its open first and then one answer for each command line sent to it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/lasterror.h"
#include "platform/tests/test_util.h"

using namespace plat;
using kztest::Child;
using kztest::TempDir;

namespace {

// The helper must already be built into KZ_BIN_DIR. It takes the file to open as its one argument
// and creates the file if it is absent.
std::string Helper() { return std::string(KZ_BIN_DIR) + "/platform_helper_filelock"; }

// /proc/locks lines for the file's inode.
std::vector<std::string> ProcLocksOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  // The inode in a lock line stands between a colon and a space. Keeping both in the tag stops
  // inode 12 from matching 112 or 123.
  std::string inodeTag = ":" + std::to_string(st.st_ino) + " ";
  std::vector<std::string> out;
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);)
    if (line.find(inodeTag) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace

// Two processes lock the same byte: the second gets 33 until the first lets go.
TEST(FilesLock, SecondProcessWaitsForFirst) {
  TempDir dir;
  std::string path = dir / "KZQUEUE.DAT";
  Child first({Helper(), path});
  // The helper prints its open code before it reads commands. Taking that line first keeps later
  // answers paired with their questions, and shows that the file is open before the second process
  // starts.
  ASSERT_EQ(first.ReadLine(), "0");
  Child second({Helper(), path});
  ASSERT_EQ(second.ReadLine(), "0");

  EXPECT_EQ(first.Ask("lock 100 1"), "0");
  bool sawOfd = false;
  // The kernel lists a range as its first and last byte, both inclusive, so offset 100 with length
  // 1 appears as "100 100".
  for (auto& l : ProcLocksOf(path))
    if (l.find("OFDLCK") != std::string::npos && l.find("WRITE") != std::string::npos &&
        l.find(" 100 100") != std::string::npos)
      sawOfd = true;
  EXPECT_TRUE(sawOfd) << "no OFD write lock on byte 100 in /proc/locks";

  EXPECT_EQ(second.Ask("lock 100 1"), "33");
  // Offset 90 with length 20 covers bytes 90 to 109.
  EXPECT_EQ(second.Ask("lock 90 20"), "33");  // overlaps the held byte
  EXPECT_EQ(second.Ask("lock 101 1"), "0");   // the next byte is free
  EXPECT_EQ(first.Ask("unlock 100 1"), "0");
  EXPECT_EQ(second.Ask("lock 100 1"), "0");
  EXPECT_EQ(first.Ask("lock 100 1"), "33");
  // A process that ends loses its locks with its handle.
  EXPECT_EQ(second.Finish(), 0);
  // Length 2 covers bytes 100 and 101, both of which the second process held when it ended. One
  // success therefore shows that both locks went.
  EXPECT_EQ(first.Ask("lock 100 2"), "0");
  EXPECT_EQ(first.Finish(), 0);
}

// A File keeps a table of the ranges it holds. A new range may not overlap one already in the
// table, even through the same handle, and an unlock must name a held range exactly.
TEST(FilesLock, HandleTableRules) {
  TempDir dir;
  File f;
  ASSERT_EQ(f.Open(dir / "a.dat", kAccessReadWrite, kShareReadWrite, FileCreate::CreateNew), 0u);
  ASSERT_EQ(f.Lock(10, 10), 0u);  // bytes 10..19
  // The last three rows are ranges that are refused whatever is held. An empty range is invalid.
  // One byte before kShareLockBase with length 2 would reach that base, where lock ranges may not
  // go. The largest offset plus 1 wraps round to 0, so a plain comparison of the end against a
  // limit would let it through.
  struct Case {
    uint64_t off, len;
    uint32_t want;
  } lockCases[] = {
      {10, 10, ERROR_LOCK_VIOLATION},  // the same range again
      {5, 6, ERROR_LOCK_VIOLATION},    // reaches byte 10
      {19, 5, ERROR_LOCK_VIOLATION},   // starts at byte 19
      {12, 2, ERROR_LOCK_VIOLATION},   // inside
      {0, 100, ERROR_LOCK_VIOLATION},  // around
      {0, 0, ERROR_INVALID_PARAMETER},
      {kShareLockBase - 1, 2, ERROR_INVALID_PARAMETER},
      {~uint64_t{0}, 1, ERROR_INVALID_PARAMETER},
  };
  for (auto& c : lockCases) {
    EXPECT_EQ(f.Lock(c.off, c.len), c.want) << c.off << "+" << c.len;
    // A refusal leaves its code as the last error too, so callers may use either the return value
    // or GetLastError.
    EXPECT_EQ(GetLastError(), c.want);
  }
  EXPECT_EQ(f.Lock(20, 1), 0u);  // adjacent ranges are fine
  EXPECT_EQ(f.Lock(0, 10), 0u);
  // Offset 0x7FFFFFFC, just under 2 GiB, is still an ordinary range for callers.
  EXPECT_EQ(f.Lock(0x7FFFFFFF - 3, 1), 0u);
  // The four are 10+10, 20+1, 0+10 and the single high byte. The eight refused attempts added
  // nothing to the table.
  EXPECT_EQ(f.LockCount(), 4u);

  // Neighbouring ranges are not merged. Bytes 0 to 20 are all held, yet as three separate entries,
  // so one unlock of 0+21 matches none of them.
  struct Case unlockCases[] = {
      {10, 5, ERROR_NOT_LOCKED},  // part of a held range
      {10, 11, ERROR_NOT_LOCKED}, // more than it
      {11, 9, ERROR_NOT_LOCKED},
      {500, 1, ERROR_NOT_LOCKED},
      {0, 21, ERROR_NOT_LOCKED},  // spans three held ranges
  };
  for (auto& c : unlockCases) EXPECT_EQ(f.Unlock(c.off, c.len), c.want) << c.off << "+" << c.len;
  EXPECT_EQ(f.LockCount(), 4u);
  EXPECT_EQ(f.Unlock(10, 10), 0u);
  EXPECT_EQ(f.Unlock(10, 10), ERROR_NOT_LOCKED);  // only once
  // This same range was refused above while 10+10 was held, so the unlock must have cleared both
  // the table entry and the lock beneath it.
  EXPECT_EQ(f.Lock(12, 2), 0u);                   // the range is free again
  EXPECT_EQ(f.Unlock(20, 1), 0u);
  // Four held, less 10+10, plus 12+2, less 20+1, leaves three.
  EXPECT_EQ(f.LockCount(), 3u);
}

// Locks belong to the handle: a second handle in the same process is another holder.
TEST(FilesLock, HandlesOfOneProcessExcludeEachOther) {
  TempDir dir;
  File a, b;
  ASSERT_EQ(a.Open(dir / "x", kAccessReadWrite, kShareReadWrite, FileCreate::OpenAlways), 0u);
  // A second Open gives b an open file description of its own. Open-file-description locks belong
  // to that, not to the process, which is why a and b can exclude each other here.
  ASSERT_EQ(b.Open(dir / "x", kAccessReadWrite, kShareReadWrite, FileCreate::OpenExisting), 0u);
  ASSERT_EQ(a.Lock(0, 1), 0u);
  EXPECT_EQ(b.Lock(0, 1), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(b.Unlock(0, 1), ERROR_NOT_LOCKED);  // not b's lock to release
  a.Close();
  // Closing a released its lock without an explicit Unlock.
  EXPECT_EQ(b.Lock(0, 1), 0u);
  // A moved handle keeps its descriptor and its table.
  File c = std::move(b);
  // Reading b after the move is deliberate: a moved-from File must report itself closed, so that
  // only c owns the descriptor.
  EXPECT_FALSE(b.IsOpen());
  EXPECT_EQ(c.LockCount(), 1u);
  // The range was locked through b before the move. The exact-match rule lets c release it only
  // because the table came across as well.
  EXPECT_EQ(c.Unlock(0, 1), 0u);
}

// A handle that may only read still locks exclusively, since the descriptor
// beneath it is read-write.
TEST(FilesLock, ReadOnlyHandleLocksExclusively) {
  TempDir dir;
  File r1, r2;
  // An exclusive fcntl lock needs a descriptor open for writing, so a descriptor opened read-only
  // could not take the locks below.
  ASSERT_EQ(r1.Open(dir / "ro", kAccessRead, kShareReadWrite, FileCreate::OpenAlways), 0u);
  ASSERT_EQ(r2.Open(dir / "ro", kAccessRead, kShareReadWrite, FileCreate::OpenExisting), 0u);
  EXPECT_EQ(r1.Lock(3, 1), 0u);
  EXPECT_EQ(r2.Lock(3, 1), ERROR_LOCK_VIOLATION);
  // With a read-write descriptor beneath, the kernel would accept this write. The refusal has to
  // come from the access the handle was opened with.
  EXPECT_EQ(r1.Write("x", 1), ERROR_ACCESS_DENIED);
}

TEST(FilesOpen, ShareModes) {
  struct Case {
    uint32_t access1, share1, access2, share2;
    uint32_t want;
  } cases[] = {
      {kAccessReadWrite, kShareReadWrite, kAccessReadWrite, kShareReadWrite, 0},
      {kAccessReadWrite, kShareNone, kAccessRead, kShareReadWrite, ERROR_SHARING_VIOLATION},
      {kAccessRead, kShareRead, kAccessRead, kShareReadWrite, 0},
      {kAccessRead, kShareRead, kAccessWrite, kShareReadWrite, ERROR_SHARING_VIOLATION},
      {kAccessWrite, kShareWrite, kAccessRead, kShareReadWrite, ERROR_SHARING_VIOLATION},
      {kAccessRead, kShareReadWrite, kAccessRead, kShareRead, 0},
      // The second denies writing while the first writes.
      {kAccessReadWrite, kShareReadWrite, kAccessRead, kShareRead, ERROR_SHARING_VIOLATION},
      // The second denies reading while the first reads.
      {kAccessRead, kShareReadWrite, kAccessWrite, kShareWrite, ERROR_SHARING_VIOLATION},
      {kAccessWrite, kShareReadWrite, kAccessWrite, kShareWrite, 0},
      // Opening for attributes only conflicts with nothing.
      {kAccessReadWrite, kShareNone, kAccessNone, kShareReadWrite, 0},
      {kAccessNone, kShareNone, kAccessReadWrite, kShareReadWrite, 0},
  };
  TempDir dir;
  int n = 0;
  for (auto& c : cases) {
    // Each row gets a file of its own: f0, f1 and so on. The increment has happened by the time a
    // check fails, hence n - 1 in the messages.
    std::string path = dir / ("f" + std::to_string(n++));
    File a, b;
    ASSERT_EQ(a.Open(path, c.access1, c.share1, FileCreate::OpenAlways), 0u);
    EXPECT_EQ(b.Open(path, c.access2, c.share2, FileCreate::OpenExisting), c.want)
        << "case " << n - 1;
    EXPECT_EQ(b.IsOpen(), c.want == 0);
    // Once the first closes, the second open always succeeds.
    a.Close();
    // In rows that expect 0, b is still open from the first attempt, so this also covers calling
    // Open on a File that is already open.
    EXPECT_EQ(b.Open(path, c.access2, c.share2, FileCreate::OpenExisting), 0u) << "case " << n - 1;
  }
}

// Every pair of access and share modes against the rule: two opens conflict
// when either wants what the other does not share, unless one of them opens
// for attributes only. The announcements and checks are taken in runs of
// bytes; a run reaching a byte it should not would refuse a pair here.
TEST(FilesOpen, ShareModesEveryPair) {
  TempDir dir;
  const std::string path = dir / "pairs";
  // The modes are bit masks, so counting up from 0 visits every combination, including no access
  // at all and no sharing.
  for (uint32_t access1 = 0; access1 <= kAccessReadWrite; ++access1)
    for (uint32_t share1 = 0; share1 <= kShareReadWrite; ++share1)
      for (uint32_t access2 = 0; access2 <= kAccessReadWrite; ++access2)
        for (uint32_t share2 = 0; share2 <= kShareReadWrite; ++share2) {
          // Access and share masks use the same bit for the same right, so "access2 & ~share1"
          // leaves the rights the second wants and the first denies. If the first shares only
          // reading and the second wants to read and write, the write bit is left and the pair
          // conflicts.
          const bool conflict =
              access1 != 0 && access2 != 0 && ((access2 & ~share1) != 0 || (access1 & ~share2) != 0);
          // All pairs use one path, so both handles must be gone before the next pass, or they
          // would affect its result.
          File a, b;
          ASSERT_EQ(a.Open(path, access1, share1, FileCreate::OpenAlways), 0u);
          EXPECT_EQ(b.Open(path, access2, share2), conflict ? ERROR_SHARING_VIOLATION : 0u)
              << "first " << access1 << "/" << share1 << ", second " << access2 << "/" << share2;
          // A refused open leaves nothing announced behind it.
          if (conflict) {
            a.Close();
            // Asking for both accesses while sharing nothing clashes with whatever the refused
            // open might have left, be it a right in use or a right denied. A conflict needs two
            // non-zero accesses, so this open is never for attributes only.
            EXPECT_EQ(a.Open(path, access1 | access2, kShareNone), 0u);
          }
        }
}

// Two openers that conflict, opening at the same moment over and over: one
// of them gets the file each time, never both and never neither.
TEST(FilesOpen, OfTwoConflictingOpenersAtOnceOneGetsTheFile) {
  TempDir dir;
  const std::string path = dir / "race";
  {
    // The file is created before the race, and the handle goes out of scope with this block. Left
    // open with read-write access, it would make each kShareNone open below fail.
    File make;
    ASSERT_EQ(make.Open(path, kAccessReadWrite, kShareReadWrite, FileCreate::OpenAlways), 0u);
  }
  struct Mode {
    uint32_t access, share;
  };
  // The first pair conflicts from both sides. In the second, the reader denies writing while the
  // writer shares everything, so the clash is visible from one side only and the opener that
  // announces itself last must still see it.
  const std::pair<Mode, Mode> pairs[] = {
      {{kAccessReadWrite, kShareNone}, {kAccessReadWrite, kShareNone}},
      {{kAccessRead, kShareRead}, {kAccessWrite, kShareReadWrite}},
  };
  for (const auto& [m1, m2] : pairs) {
    constexpr int kRounds = 2000;
    std::barrier meet(2);
    // Each thread writes only its own row, and the rows are read after both joins, so the results
    // need no lock.
    uint32_t rc[2][kRounds];
    auto opener = [&](int who, Mode m) {
      for (int i = 0; i < kRounds; ++i) {
        File f;
        // Both threads wait here so that their opens start as close together as possible. f is
        // declared inside the loop and so closes at the end of each round, after the second
        // meeting.
        meet.arrive_and_wait();
        rc[who][i] = f.Open(path, m.access, m.share);
        meet.arrive_and_wait();  // both have answered before either closes
      }
    };
    std::thread t1(opener, 0, m1), t2(opener, 1, m2);
    t1.join();
    t2.join();
    int both = 0, neither = 0;
    for (int i = 0; i < kRounds; ++i) {
      // Any other code would mean that the race broke something besides the share check, and would
      // blur the two counts below.
      ASSERT_TRUE(rc[0][i] == 0 || rc[0][i] == ERROR_SHARING_VIOLATION) << rc[0][i];
      ASSERT_TRUE(rc[1][i] == 0 || rc[1][i] == ERROR_SHARING_VIOLATION) << rc[1][i];
      both += rc[0][i] == 0 && rc[1][i] == 0;
      // Both refused would mean that each opener gave way to the other, leaving the file to
      // nobody.
      neither += rc[0][i] != 0 && rc[1][i] != 0;
    }
    EXPECT_EQ(both, 0) << m1.access << "/" << m1.share << " against " << m2.access << "/" << m2.share;
    EXPECT_EQ(neither, 0) << m1.access << "/" << m1.share << " against " << m2.access << "/" << m2.share;
  }
}

// A conflicting opener in another process gets 32 as well; the share bytes never
// get in the way of byte-range locks.
TEST(FilesOpen, ShareModeAcrossProcesses) {
  TempDir dir;
  std::string path = dir / "EXCL.DAT";
  File a;
  ASSERT_EQ(a.Open(path, kAccessReadWrite, kShareNone, FileCreate::CreateNew), 0u);
  Child c({Helper(), path});  // opens read-write, sharing everything
  EXPECT_EQ(c.ReadLine(), "32");
  // The helper exits with 1 when its open fails, without reading any commands, so a new child is
  // needed for the second half.
  EXPECT_EQ(c.Finish(), 1);
  a.Close();
  Child d({Helper(), path});
  EXPECT_EQ(d.ReadLine(), "0");
  EXPECT_EQ(d.Ask("lock 0 1"), "0");
  EXPECT_EQ(d.Finish(), 0);
}

TEST(FilesOpen, DispositionsAndErrors) {
  TempDir dir;
  std::string path = dir / "d.dat";
  File f;
  EXPECT_EQ(f.Open(path, kAccessRead, kShareReadWrite, FileCreate::OpenExisting), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(f.IsOpen());
  // OpenAlways creates a missing file but not a missing directory, and the two cases have
  // different codes.
  EXPECT_EQ(f.Open(dir / "nodir/d.dat", kAccessRead, kShareReadWrite, FileCreate::OpenAlways),
            ERROR_PATH_NOT_FOUND);
  // TruncateExisting does not create the file. It is still missing here because none of the opens
  // above made it.
  EXPECT_EQ(f.Open(path, kAccessRead, kShareReadWrite, FileCreate::TruncateExisting),
            ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(f.Open(path, kAccessReadWrite, kShareReadWrite, FileCreate::CreateNew), 0u);
  ASSERT_EQ(f.Write("hello", 5), 0u);
  f.Close();
  EXPECT_EQ(f.Open(path, kAccessReadWrite, kShareReadWrite, FileCreate::CreateNew), ERROR_FILE_EXISTS);

  uint64_t size = 0;
  // On a file that exists, OpenAlways keeps the contents, so the five bytes written above are
  // still there.
  ASSERT_EQ(f.Open(path, kAccessRead, kShareReadWrite, FileCreate::OpenAlways), 0u);
  ASSERT_EQ(f.Size(&size), 0u);
  EXPECT_EQ(size, 5u);
  // A descriptor inherited by a started program would keep the open file description alive, and
  // with it the locks, after this handle had closed.
  EXPECT_TRUE(fcntl(f.Fd(), F_GETFD) & FD_CLOEXEC);
  // f is still open from the step above and is opened again directly. CreateAlways empties an
  // existing file, so the size falls from 5 to 0.
  ASSERT_EQ(f.Open(path, kAccessReadWrite, kShareReadWrite, FileCreate::CreateAlways), 0u);
  ASSERT_EQ(f.Size(&size), 0u);
  EXPECT_EQ(size, 0u);

  // A refused open never truncates: the share check comes first.
  ASSERT_EQ(f.Write("abc", 3), 0u);
  File g;
  EXPECT_EQ(g.Open(path, kAccessReadWrite, kShareNone, FileCreate::CreateAlways),
            ERROR_SHARING_VIOLATION);
  ASSERT_EQ(f.Size(&size), 0u);
  EXPECT_EQ(size, 3u);
  // A directory is no file.
  EXPECT_EQ(g.Open(dir.path(), kAccessRead, kShareReadWrite), ERROR_ACCESS_DENIED);
  // None of g's opens succeeded, so a lock answers with the code for a handle that is not open.
  EXPECT_EQ(g.Lock(0, 1), ERROR_INVALID_HANDLE);
}

// Files that must be plain files: a FIFO (whose open for reading would wait
// for a writer) and a device are refused at once with 1920, and say what
// they are; a regular file opens as with Open, blocking reads and all.
TEST(FilesOpen, OpenRegularRefusesWhatIsNoFile) {
  TempDir dir;
  const std::string fifo = dir / "KZNODE.DAT";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string dev = dir / "KZMECHO.DAT";
  // A link to /dev/null puts a device inside the test directory without special rights. It is the
  // target that gets judged, so the link is followed.
  ASSERT_EQ(symlink("/dev/null", dev.c_str()), 0);
  File f;
  for (const std::string& p : {fifo, dev}) {
    SCOPED_TRACE(p);
    for (uint32_t access : {kAccessRead, kAccessReadWrite}) {
      EXPECT_EQ(f.OpenRegular(p, access, kShareReadWrite), ERROR_CANT_ACCESS_FILE);
      EXPECT_FALSE(f.IsOpen());
    }
    // CreateAlways would normally replace what is there, but the kind of file decides first.
    EXPECT_EQ(f.OpenRegular(p, kAccessReadWrite, kShareReadWrite, FileCreate::CreateAlways), ERROR_CANT_ACCESS_FILE);
  }
  EXPECT_EQ(NotRegularFileWhy(fifo), fifo + " is a FIFO, not a regular file");
  EXPECT_EQ(NotRegularFileWhy(dev), dev + " is a device, not a regular file");
  EXPECT_EQ(NotRegularFileWhy(dir.path()), dir.path() + " is a directory, not a regular file");
  // An empty answer means there is nothing to object to, not that a regular file exists: a missing
  // path gives the same answer as the plain file further down.
  EXPECT_EQ(NotRegularFileWhy(dir / "missing"), "");

  const std::string plain = dir / "plain.dat";
  ASSERT_EQ(f.OpenRegular(plain, kAccessReadWrite, kShareReadWrite, FileCreate::CreateNew), 0u);
  EXPECT_EQ(NotRegularFileWhy(plain), "");
  // O_NONBLOCK is what keeps the open of a FIFO from waiting. It must not remain set on the
  // descriptor of a regular file that is handed to the caller.
  EXPECT_FALSE(fcntl(f.Fd(), F_GETFL) & O_NONBLOCK);
  ASSERT_EQ(f.Write("abc", 3), 0u);
  File g;
  EXPECT_EQ(g.OpenRegular(plain, kAccessRead, kShareNone), ERROR_SHARING_VIOLATION);  // share modes as Open's
}

// A file replaced under its path (a pack renamed a new one over it) is noticed.
TEST(FilesIo, IdentityShowsAReplacedFile) {
  TempDir dir;
  File f;
  ASSERT_EQ(f.Open(dir / "q.dat", kAccessReadWrite, kShareReadWrite, FileCreate::CreateNew), 0u);
  FileId open{}, byPath{};
  ASSERT_EQ(f.Id(&open), 0u);
  ASSERT_EQ(GetFileIdByPath(dir / "q.dat", &byPath), 0u);
  EXPECT_EQ(open, byPath);
  kztest::WriteFile(dir / "q.new", "packed");
  ASSERT_EQ(rename((dir / "q.new").c_str(), (dir / "q.dat").c_str()), 0);
  ASSERT_EQ(GetFileIdByPath(dir / "q.dat", &byPath), 0u);
  // The rename changed only the directory entry, and f still holds the old file. Both files
  // existed at the same time, so they cannot have had the same inode.
  EXPECT_NE(open, byPath);
  EXPECT_EQ(GetFileIdByPath(dir / "gone", &byPath), ERROR_FILE_NOT_FOUND);
}

TEST(FilesIo, ReadWriteSeekTruncateFlush) {
  TempDir dir;
  File f;
  ASSERT_EQ(f.Open(dir / "io", kAccessReadWrite, kShareRead, FileCreate::CreateAlways), 0u);
  ASSERT_EQ(f.Write("0123456789", 10), 0u);
  uint64_t pos = 0;
  ASSERT_EQ(f.Seek(2, SeekFrom::Begin, &pos), 0u);
  EXPECT_EQ(pos, 2u);
  char buf[16] = {};
  size_t got = 0;
  ASSERT_EQ(f.Read(buf, 3, &got), 0u);
  EXPECT_EQ(std::string(buf, got), "234");
  // The file holds 10 bytes, so two back from the end is position 8.
  ASSERT_EQ(f.Seek(-2, SeekFrom::End, &pos), 0u);
  EXPECT_EQ(pos, 8u);
  // Asking for 16 bytes with 2 left succeeds with a short count, and the next read at the end
  // succeeds with 0. Callers must look at the count, since the end of the file is not an error.
  ASSERT_EQ(f.Read(buf, 16, &got), 0u);
  EXPECT_EQ(std::string(buf, got), "89");
  ASSERT_EQ(f.Read(buf, 16, &got), 0u);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(f.WriteAt(20, "Z", 1), 0u);  // beyond the end: the gap reads as zeros
  // The file is now 21 bytes long. From offset 9 there are 12 left: the "9", ten zeros for bytes
  // 10 to 19, and the "Z" at 20.
  ASSERT_EQ(f.ReadAt(9, buf, 16, &got), 0u);
  EXPECT_EQ(std::string(buf, got), std::string("9") + std::string(10, '\0') + "Z");
  ASSERT_EQ(f.Truncate(4), 0u);
  ASSERT_EQ(f.Flush(), 0u);
  EXPECT_EQ(kztest::ReadFile(dir / "io"), "0123");
  // The target would lie before the start of the file.
  EXPECT_EQ(f.Seek(-1, SeekFrom::Begin), ERROR_INVALID_PARAMETER);
}

TEST(FilesNames, WildcardMatch) {
  // The rows fix the DOS habits: "*.*" also matches a name without a dot, a trailing ".*" may
  // match nothing at all, "?" stands for exactly one character, and an empty pattern matches
  // nothing, not even an empty name.
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*.*", "README", true},         {"*.*", "a.b.c", true},
      {"*.*", ".hidden", true},        {"*", "anything.at.all", true},
      {"*.PKT", "0000ffff.pkt", true}, {"*.PKT", "0000ffff.pkt.bak", false},
      {"*.MO?", "1234abcd.mo0", true}, {"*.MO?", "1234abcd.mo", false},
      {"????????.PKT", "12345678.PKT", true}, {"????????.PKT", "1234567.PKT", false},
      {"README.*", "readme", true},    {"README.*", "readme.txt", true},
      {"README.*", "readmefirst", false}, {"A*B*C", "aXXbYYc", true},
      {"A*B*C", "aXXbYYcD", false},    {"*ab*ab", "xabyabab", true},
      {"$*.*", "$TOSS.001", true},     {"$*.*", "TOSS.001", false},
      {"", "", false},                 {"", "a", false},
      {"a?c", "abc", true},            {"a?c", "ac", false},
      {"\xC4*", "\xC4x", true},        {"\xC4*", "\xE4x", false},  // only ASCII folds
  };
  // The "*ab*ab" row needs a matcher that goes back. In "xabyabab" the final "ab" first fits in
  // the middle, which leaves two characters over, so the star before it must take in more and try
  // again.
  for (auto& c : cases)
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
  EXPECT_TRUE(HasWildcards("a?.b"));
  EXPECT_FALSE(HasWildcards("plain.txt"));
}

TEST(FilesNames, FindNameNoCase) {
  TempDir dir;
  kztest::WriteFile(dir / "Mixed.Case", "");
  // These three names differ only in case, so the test needs a file system that tells them apart.
  kztest::WriteFile(dir / "dup.txt", "");
  kztest::WriteFile(dir / "DUP.TXT", "");
  kztest::WriteFile(dir / "Dup.txt", "");

  auto found = FindNameNoCase(dir.path(), "MIXED.CASE");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "Mixed.Case");
  EXPECT_EQ(FindNameNoCase(dir.path(), "dup.txt").value_or(""), "dup.txt");   // exact wins
  // No name matches exactly, so the lowest in byte order is chosen. Capitals sort before small
  // letters, which puts "DUP.TXT" ahead of "Dup.txt" and "dup.txt", whatever order the directory
  // lists them in.
  EXPECT_EQ(FindNameNoCase(dir.path(), "dUp.TxT").value_or(""), "DUP.TXT");   // then byte order
  EXPECT_EQ(FindNameNoCase(dir.path() + "/", "mixed.case").value_or(""), "Mixed.Case");

  EXPECT_FALSE(FindNameNoCase(dir.path(), "missing"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(FindNameNoCase(dir / "nodir", "x"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // The name must be a single entry of the directory. Anything with a slash, and the two dot
  // names, is refused as invalid instead of being looked up, even though "../Mixed.Case" has a
  // final part that exists here.
  for (const char* bad : {"", ".", "..", "../Mixed.Case", "a/b"}) {
    EXPECT_FALSE(FindNameNoCase(dir.path(), bad)) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << bad;
  }
}

TEST(FilesTimes, FileTimeConversions) {
  EXPECT_EQ(FileTimeFromUnixNs(0), 116444736000000000ull);
  EXPECT_EQ(UnixNsFromFileTime(116444736000000000ull), 0);
  // A FILETIME counts steps of 100 ns from 1601. Here 17000000001234567 steps since 1970 are added
  // to the 116444736000000000 steps between 1601 and 1970.
  EXPECT_EQ(FileTimeFromUnixNs(1'700'000'000'123'456'700LL), 133444736001234567ull);
  EXPECT_EQ(UnixNsFromFileTime(133444736001234567ull), 1'700'000'000'123'456'700LL);
  EXPECT_EQ(FileTimeFromUnixNs(-100), 116444735999999999ull);
  // -150 ns is -1.5 steps and must become -2. Plain integer division would cut it to -1 and give
  // the value of the line above.
  EXPECT_EQ(FileTimeFromUnixNs(-150), 116444735999999998ull);  // rounds down
}

TEST(FilesTimes, DosTime) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  tm.tm_min = 34;
  tm.tm_sec = 57;  // odd seconds go down to the 2-second step
  // DOS times are local time. The -1 leaves it to mktime to decide whether daylight saving
  // applies.
  tm.tm_isdst = -1;
  int64_t t = mktime(&tm);
  // The high half packs 2026 - 1980 = 46, March and day 1; the low half packs 12, 34 and 57 / 2 =
  // 28. Unpacking gives second 56, hence t - 1 below.
  uint32_t want = ((46u << 9 | 3u << 5 | 1u) << 16) | (12u << 11 | 34u << 5 | 28u);
  ASSERT_EQ(DosTimeFromUnix(t), want);
  EXPECT_EQ(UnixFromDosTime(want), t - 1);

  tm = {};
  tm.tm_year = 1979 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  tm.tm_isdst = -1;
  // The format starts at 1980, so the last day of 1979 has no value.
  EXPECT_FALSE(DosTimeFromUnix(mktime(&tm)));

  auto pack = [](int y, int mo, int d, int h, int mi, int s) {
    return static_cast<uint32_t>(((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) |
                                 (mi << 5) | (s / 2));
  };
  // Each value fits its bit field but names no real date or time. Second 60 is stored as 30, which
  // five bits can hold, so the range has to be checked after unpacking.
  for (uint32_t bad : {pack(2026, 0, 1, 0, 0, 0), pack(2026, 13, 1, 0, 0, 0),
                       pack(2026, 4, 31, 0, 0, 0), pack(2025, 2, 29, 0, 0, 0),
                       pack(2026, 1, 0, 0, 0, 0), pack(2026, 1, 1, 24, 0, 0),
                       pack(2026, 1, 1, 0, 60, 0), pack(2026, 1, 1, 0, 0, 60)})
    EXPECT_FALSE(UnixFromDosTime(bad)) << std::hex << bad;
  uint32_t leap = pack(2024, 2, 29, 23, 59, 58);
  ASSERT_TRUE(UnixFromDosTime(leap));
  EXPECT_EQ(DosTimeFromUnix(*UnixFromDosTime(leap)), leap);
  uint32_t first = pack(1980, 1, 1, 0, 0, 0);
  EXPECT_EQ(DosTimeFromUnix(*UnixFromDosTime(first)), first);
}

TEST(FilesTimes, GetAndSetOnFilesAndPaths) {
  TempDir dir;
  std::string path = dir / "t.pkt";
  File f;
  ASSERT_EQ(f.Open(path, kAccessReadWrite, kShareReadWrite, FileCreate::CreateNew), 0u);
  uint32_t dos = (44u << 25) | (7u << 21) | (15u << 16) | (8u << 11) | (30u << 5) | 5u;  // 2024-07-15 08:30:10
  ASSERT_EQ(f.SetDosTime(dos), 0u);
  uint32_t back = 0;
  ASSERT_EQ(f.GetDosTime(&back), 0u);
  EXPECT_EQ(back, dos);
  EXPECT_EQ(f.SetDosTime(0), ERROR_INVALID_PARAMETER);  // month 0

  FileTimes t;
  ASSERT_EQ(GetFileTimesByPath(path, &t), 0u);
  // UnixFromDosTime gives seconds, so they are scaled to nanoseconds before the conversion.
  EXPECT_EQ(t.lastWrite, FileTimeFromUnixNs(*UnixFromDosTime(dos) * 1000000000));
  EXPECT_NE(t.creation, 0u);

  // The half second cannot be expressed in DOS time, so getting it back shows that this path keeps
  // the finer precision.
  FileTime w = FileTimeFromUnixNs(1'600'000'000'500'000'000LL);
  ASSERT_EQ(SetFileTimesByPath(path, std::nullopt, w), 0u);
  FileTimes t2;
  ASSERT_EQ(f.GetTimes(&t2), 0u);
  EXPECT_EQ(t2.lastWrite, w);
  EXPECT_EQ(t2.lastAccess, t.lastAccess);  // left alone
  // Last access comes first and last write second, and nullopt leaves that time as it was.
  ASSERT_EQ(f.SetTimes(w, std::nullopt), 0u);
  ASSERT_EQ(f.GetTimes(&t2), 0u);
  EXPECT_EQ(t2.lastAccess, w);

  EXPECT_EQ(GetFileTimesByPath(dir / "missing", &t), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SetFileTimesByPath(dir / "missing", w, w), ERROR_FILE_NOT_FOUND);
}

TEST(FilesRename, NoReplaceOnOneFileSystem) {
  TempDir dir;
  kztest::WriteFile(dir / "a", "AAA");
  kztest::WriteFile(dir / "b", "BBB");
  EXPECT_EQ(RenameNoReplace(dir / "a", dir / "b"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(kztest::ReadFile(dir / "a"), "AAA");
  EXPECT_EQ(kztest::ReadFile(dir / "b"), "BBB");
  EXPECT_EQ(RenameNoReplace(dir / "a", dir / "c"), 0u);
  EXPECT_EQ(kztest::ReadFile(dir / "c"), "AAA");
  EXPECT_NE(access((dir / "a").c_str(), F_OK), 0);
  EXPECT_EQ(RenameNoReplace(dir / "a", dir / "d"), ERROR_FILE_NOT_FOUND);
}

// Across file systems the file is copied, an existing destination still refused,
// and the source removed only after the copy is whole.
TEST(FilesRename, AcrossFileSystems) {
  TempDir here;
  std::unique_ptr<TempDir> there;
  struct stat a, b;
  // The copying path runs only when the two directories are on different devices. On a single
  // device a plain rename would do, and the test would prove nothing, so it is skipped.
  if (stat("/dev/shm", &b) == 0 && stat(here.path().c_str(), &a) == 0 && a.st_dev != b.st_dev)
    there = std::make_unique<TempDir>(TempDir::Under{"/dev/shm"});
  if (!there) GTEST_SKIP() << "no second file system (/dev/shm) to move across";

  std::string data(200000, 'x');
  // The pattern runs through every byte value, zero included, so a copy that treated the data as
  // text would be caught.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  kztest::WriteFile(here / "big.pkt", data);
  // The mode and the old time are set so that the checks below can tell values carried over from
  // those of a newly created file.
  ASSERT_EQ(chmod((here / "big.pkt").c_str(), 0640), 0);
  FileTime w = FileTimeFromUnixNs(1'500'000'000'000'000'000LL);
  ASSERT_EQ(SetFileTimesByPath(here / "big.pkt", w, w), 0u);

  kztest::WriteFile(*there / "big.pkt", "old");
  EXPECT_EQ(RenameNoReplace(here / "big.pkt", *there / "big.pkt"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(kztest::ReadFile(*there / "big.pkt"), "old");
  EXPECT_EQ(kztest::ReadFile(here / "big.pkt"), data);

  ASSERT_EQ(RenameNoReplace(here / "big.pkt", *there / "new.pkt"), 0u);
  EXPECT_EQ(kztest::ReadFile(*there / "new.pkt"), data);
  EXPECT_NE(access((here / "big.pkt").c_str(), F_OK), 0);
  struct stat st;
  ASSERT_EQ(stat((*there / "new.pkt").c_str(), &st), 0);
  // The mask drops the file type bits and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  FileTimes t;
  ASSERT_EQ(GetFileTimesByPath(*there / "new.pkt", &t), 0u);
  EXPECT_EQ(t.lastWrite, w);

  // A directory does not move across.
  ASSERT_EQ(mkdir((here / "sub").c_str(), 0700), 0);
  // Only files are copied across, so a directory gets the code for different devices and stays
  // where it was.
  EXPECT_EQ(RenameNoReplace(here / "sub", *there / "sub"), ERROR_NOT_SAME_DEVICE);
  EXPECT_EQ(access((here / "sub").c_str(), F_OK), 0);
}

TEST(FilesCopy, CopyFileWhole) {
  TempDir dir;
  kztest::WriteFile(dir / "src", "source data");
  kztest::WriteFile(dir / "dst", "older");
  // With true, an existing destination is refused. The code is ERROR_FILE_EXISTS, whereas
  // RenameNoReplace answers ERROR_ALREADY_EXISTS.
  EXPECT_EQ(CopyFileWhole(dir / "src", dir / "dst", true), ERROR_FILE_EXISTS);
  EXPECT_EQ(kztest::ReadFile(dir / "dst"), "older");
  EXPECT_EQ(CopyFileWhole(dir / "src", dir / "dst", false), 0u);
  EXPECT_EQ(kztest::ReadFile(dir / "dst"), "source data");
  EXPECT_EQ(CopyFileWhole(dir / "src", dir / "new", true), 0u);
  EXPECT_EQ(kztest::ReadFile(dir / "new"), "source data");
  kztest::WriteFile(dir / "empty", "");
  EXPECT_EQ(CopyFileWhole(dir / "empty", dir / "empty2", true), 0u);
  EXPECT_EQ(kztest::ReadFile(dir / "empty2"), "");
  EXPECT_EQ(CopyFileWhole(dir / "missing", dir / "x", false), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(access((dir / "x").c_str(), F_OK), 0);
  // No work file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // The five are src, dst, new, empty and empty2; the failed copy to x added none.
  EXPECT_EQ(entries, 5);
}
