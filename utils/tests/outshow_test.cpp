// outshow against bundle queues written by the bundle queue writer.
#include <gtest/gtest.h>

#include <vector>

#include "common/kzfuncs.h"
#include "common/querecs.h"
#include "ftn/bundlib.h"
#include "utils/tests/view_util.h"

namespace {

using viewtest::Stamp;

// Runs the outshow program on a bundle queue in a temporary installation and checks its exact
// output, its exit code, and what is left of the queue and the outbound directory. A test queues
// bundles through Bundle or Standard, may read the records back, damage or age them, and write
// them over the file before Run starts the program. Queue and outbound are shared state on disk,
// so successive runs within a test build on each other, and record numbers shift once entries are
// removed. Row and the constants rebuild the expected listing text.
class OutShow : public viewtest::ViewTest {
 protected:
  std::string QueuePath() const { return sys + kMailQueueFile; }
  // The division drops a partial record at the end of the file, and memcpy then copies whole
  // records only. An empty file gives an empty vector.
  template <class T>
  std::vector<T> ReadRecs(const std::string& path) const {
    const std::string b = kztest::ReadFile(path);
    std::vector<T> v(b.size() / sizeof(T));
    std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
    return v;
  }
  std::vector<TMailQueRec> Read() const { return ReadRecs<TMailQueRec>(QueuePath()); }
  void Write(const std::vector<TMailQueRec>& v) {
    // sizeof v[0] is not evaluated, so an empty vector is fine here and writes an empty file.
    kztest::WriteFile(QueuePath(), std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof v[0]));
  }
  // Queues bundle NAME (made in the outbound unless told not to) for ADDR.
  void Bundle(const std::string& name, const std::string& addr, int32_t flags, bool make = true) {
    if (make) kztest::WriteFile(out + name, "bundle " + name);
    // A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(QueueEchoBundle(addr, out + name, flags, 1));
  }
  // N is the 1-based place in the queue before the run removes anything. FLAGS is the expected
  // text of the flags column, which does not show kMailSent: an entry carrying only that flag is
  // listed as 0000.
  std::string Row(int n, int st, const std::string& name, const std::string& flags, const std::string& created,
                  const std::string& sent, const std::string& addr) {
    // Two ints of at most 11 characters, two blanks and the terminator need 25 bytes.
    char num[32];
    std::snprintf(num, sizeof num, "%4d %2d ", n, st);
    std::string padded = name + std::string(name.size() < 12 ? 12 - name.size() : 0, ' ');
    return num + padded + " " + flags + "   " + created + " " + sent + " " + addr + "\n";
  }
  const std::string kBanner = "OutShow/Win v3.0pr\n\n";
  const std::string kHead =
      "   # St PacketName   Flags  Entry Date       Date Sent        Address \n" + std::string(71, '-') + "\n";
  // kFakeNow as outshow prints it. The test process stands on the same fixed clock, so entries
  // queued here carry this entry date.
  const std::string kNow = "03/01/26 12:00pm";
  // As wide as a printed date, which keeps the address column in place.
  const std::string kNever = std::string(16, '-');
  const std::string kCorrupt3 = "   3 ! CORRUPTED RECORD. RUN /FIX OPTION\n";

  // A live, a deleted sent and a damaged entry; one more live for another net.
  void Standard() {
    Bundle("0000FFFE.MO1", "2:5020/1", kMailHold | kMailDirect | kMailCrash);
    Bundle("0000FFFD.TU0", "2:5020/2", 0);
    Bundle("0000FFFC.WE3", "2:5020/3", 0);
    Bundle("0000FFFB.SA0", "1:234/5", kMailImmed);
    auto v = Read();
    // Stops before the indexing below if an entry was not queued.
    ASSERT_EQ(v.size(), 4u);
    v[1].Status = kQueDeleted;
    v[1].Flags |= kMailSent;
    v[1].SentDate = Stamp(2026, 2, 28, 0, 5);
    // Neither kQueLive nor kQueDeleted, which is what makes outshow report the record as
    // corrupted.
    v[2].Status = 7;
    Write(v);
  }
};

TEST_F(OutShow, ListsEntriesAndReportsDamage) {
  Standard();
  const std::string rows = Row(1, 0, "0000FFFE.MO1", "0005", kNow, kNever, "2:5020/1") +
                           Row(2, -1, "0000FFFD.TU0", "0000", kNow, "02/28/26 12:05am", "2:5020/2") + kCorrupt3 +
                           Row(4, 0, "0000FFFB.SA0", "0002", kNow, kNever, "1:234/5");
  auto all = Run("outshow", {});
  EXPECT_EQ(all.rc, 0);
  EXPECT_EQ(all.out, kBanner + kHead + rows);
  // The mask hides entries 2 and 4, but the damaged record is reported whatever the mask.
  EXPECT_EQ(Run("outshow", {"2:5020/1"}).out, kBanner + kHead + Row(1, 0, "0000FFFE.MO1", "0005", kNow, kNever, "2:5020/1") + kCorrupt3);
  EXPECT_EQ(Run("outshow", {"/RESET", "2:*"}).out, kBanner);
  EXPECT_EQ(Run("outshow", {"/OB", "/elsewhere"}).out, all.out);  // /OB changes nothing
  EXPECT_EQ(Run("outshow", {}).out, all.out);
}

TEST_F(OutShow, PackDropsDeletedAndDamagedEntries) {
  Standard();
  auto pack = Run("outshow", {"/pack"});
  EXPECT_EQ(pack.rc, 0);
  // The rows listed are the entries dropped, under their old numbers 2 and 3; the survivors 1 and
  // 4 are not shown.
  EXPECT_EQ(pack.out, kBanner + "Packing KZOBMAIL.DAT .....\n" + kHead +
                          Row(2, -1, "0000FFFD.TU0", "0000", kNow, "02/28/26 12:05am", "2:5020/2") + kCorrupt3);
  auto v = Read();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].BundleName.str(), "0000FFFE.MO1");
  EXPECT_EQ(v[1].BundleName.str(), "0000FFFB.SA0");
  EXPECT_TRUE(Exists(out + "0000FFFD.TU0"));  // /PACK deletes no bundle
  // With nothing left to drop there is no row, and the heading is printed only along with a first
  // row.
  EXPECT_EQ(Run("outshow", {"/PACK"}).out, kBanner + "Packing KZOBMAIL.DAT .....\n");
}

TEST_F(OutShow, FixRevivesUnsentEntriesWhoseBundleIsBack) {
  Bundle("LIVEGONE.MO1", "2:5020/1", 0, false);  // live, its bundle missing
  Bundle("BACK.MO1", "2:5020/2", 0);             // deleted, not sent, bundle there
  Bundle("SENT.MO1", "2:5020/3", 0);             // deleted, sent, bundle there
  Bundle("LIVE.MO1", "2:5020/4", 0);             // live with its bundle
  auto v = Read();
  v[1].Status = kQueDeleted;
  // A sent date without kMailSent: the flag decides whether the entry counts as sent, so this one
  // is revived and its date cleared.
  v[1].SentDate = Stamp(2026, 2, 1, 1, 0);
  v[2].Status = kQueDeleted;
  v[2].Flags |= kMailSent;
  v[2].SentDate = Stamp(2026, 2, 1, 1, 0);
  Write(v);
  auto fix = Run("outshow", {"/FIX"});
  EXPECT_EQ(fix.rc, 0);
  // Three passes in order: entry 1 is marked deleted because its bundle is missing, entry 2 is
  // revived, then packing drops 1 and 3. That is why entry 1 appears with status -1 although it
  // was queued live. The heading comes once, before the first row of any pass.
  EXPECT_EQ(fix.out, kBanner + "Delete Missing in KZOBMAIL.DAT .....\nFix KZOBMAIL.DAT .....\n" + kHead +
                         Row(2, 0, "BACK.MO1", "0000", kNow, kNever, "2:5020/2") +
                         "Packing KZOBMAIL.DAT .....\n" + Row(1, -1, "LIVEGONE.MO1", "0000", kNow, kNever, "2:5020/1") +
                         Row(3, -1, "SENT.MO1", "0000", kNow, "02/01/26 01:00am", "2:5020/3"));
  v = Read();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].BundleName.str(), "BACK.MO1");
  EXPECT_EQ(v[0].Status, kQueLive);
  EXPECT_EQ(v[0].SentDate, 0u);
  EXPECT_EQ(v[1].BundleName.str(), "LIVE.MO1");
}

TEST_F(OutShow, KillSentAndKillOld) {
  Standard();
  auto nospec = Run("outshow", {"/KILL"});
  EXPECT_EQ(nospec.rc, 2);
  EXPECT_EQ(nospec.out, kBanner + "No address specification provided.\n");
  EXPECT_EQ(Read().size(), 4u);

  // Live entries of the address list go with their bundles; the deleted one and the
  // damaged one stay (the damaged one is reported).
  auto kill = Run("outshow", {"/KILL", "2:5020/*"});
  EXPECT_EQ(kill.rc, 0);
  EXPECT_EQ(kill.out, kBanner + "Killing bundles KZOBMAIL.DAT .....\n" + kHead +
                          Row(1, 0, "0000FFFE.MO1", "0005", kNow, kNever, "2:5020/1") + kCorrupt3);
  EXPECT_FALSE(Exists(out + "0000FFFE.MO1"));
  EXPECT_TRUE(Exists(out + "0000FFFD.TU0"));
  ASSERT_EQ(Read().size(), 3u);

  // /SENT marks the entries of the address list sent now and deletes their bundles.
  EXPECT_EQ(Run("outshow", {"/SENT"}).out, kBanner);
  auto sent = Run("outshow", {"/SENT", "1:*"});
  // The kill removed entry 1, so the damaged record is now number 2 and kCorrupt3 does not fit.
  EXPECT_EQ(sent.out, kBanner + kHead + "   2 ! CORRUPTED RECORD. RUN /FIX OPTION\n" +
                          Row(3, -1, "0000FFFB.SA0", "0002", kNow, kNow, "1:234/5"));
  auto v = Read();
  EXPECT_EQ(v[2].Status, kQueDeleted);
  EXPECT_EQ(v[2].Flags & kMailSent, kMailSent);
  EXPECT_EQ(v[2].SentDate, Stamp(2026, 3, 1, 12, 0));
  EXPECT_FALSE(Exists(out + "0000FFFB.SA0"));

  // /KILLOLD wants a number of days other than 0.
  for (const char* bad : {"0", "", "ten", "70000"}) {
    auto r = Run("outshow", {"/KILLOLD", bad});
    EXPECT_EQ(r.rc, 2) << bad;
    EXPECT_NE(r.out.find("/KILLOLD <days>         -  Kill outbound mail older than Days given"), std::string::npos);
  }
  // February 2026 has 28 days, so the 18th lies 11 days before March 1 and the 19th exactly 10.
  // Only entries strictly older than the limit go.
  v[0].EntryDate = Stamp(2026, 2, 18, 12, 0);  // 11 days: goes, whatever its status
  v[1].EntryDate = Stamp(2026, 2, 19, 12, 0);  // 10 days: stays
  // Repairs the damaged record, which would otherwise add a corruption line to the output.
  v[1].Status = kQueLive;
  Write(v);
  auto old = Run("outshow", {"/KILLOLD", "10"});
  EXPECT_EQ(old.out, kBanner + "Killing bundles olders than 10 days in KZOBMAIL.DAT .....\n" + kHead +
                         Row(1, -1, "0000FFFD.TU0", "0000", "02/18/26 12:00pm", "02/28/26 12:05am", "2:5020/2"));
  EXPECT_FALSE(Exists(out + "0000FFFD.TU0"));
  EXPECT_EQ(Read().size(), 2u);
}

// A spec typed blank would stand for every entry: refused, nothing killed or
// marked; each word typed is a mask of the list.
TEST_F(OutShow, ABlankSpecIsRefusedAndEveryWordCounts) {
  Standard();
  const std::string before = kztest::ReadFile(QueuePath());
  // A good mask beside a blank one does not save the command: the whole run is refused, and the
  // queue must stay the same byte for byte.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/KILL", ""}, {"/KILL", "  "}, {"/SENT", ""}, {"/KILL", "1:*", ""}, {""}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto r = Run("outshow", args);
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.out.find("! An empty address spec would stand for every entry;"), std::string::npos) << r.out;
    EXPECT_EQ(kztest::ReadFile(QueuePath()), before);
  }
  EXPECT_EQ(Run("outshow", {"/KILL", "2:5020/1", "1:*"}).rc, 0);
  const auto v = Read();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].BundleName.str(), "0000FFFD.TU0");
  EXPECT_EQ(v[1].BundleName.str(), "0000FFFC.WE3");
}

TEST_F(OutShow, ExistDeletesOnlyUnreferencedFiles) {
  Standard();
  // The lower-case names check that matching ignores case: 0000fffd.tu0 is spared through the
  // entry for 0000FFFD.TU0, though that entry is deleted. TIC files are spared without any entry.
  for (const char* n : {"ORPHAN.MO1", "ABCD.TIC", "abcd.tic", "WAITING.ZIP", "OLDATT.ZIP", "0000fffd.tu0"})
    kztest::WriteFile(out + n, "x");
  std::filesystem::create_directory(out + "SUBDIR");
  // An attach waiting in the outbound is spared; one whose entry is deleted is not.
  TFatQueRec live{}, gone{};
  live.Dest = gone.Dest = TFtnAddr{2, 5020, 1, 0};
  // Differs in case from WAITING.ZIP on disk and must still protect it.
  live.Files = out + "waiting.zip";
  gone.Status = kQueDeleted;
  gone.Files = out + "OLDATT.ZIP";
  ASSERT_TRUE(AddFatQueEntry(live, nullptr));
  ASSERT_TRUE(AddFatQueEntry(gone, nullptr));

  auto exist = Run("outshow", {"/EXIST"});
  EXPECT_EQ(exist.rc, 0);
  // The deletions come sorted by name, not in the order the files were made. The damaged entry's
  // bundle is not among them, so its record still protects the file.
  EXPECT_EQ(exist.out, kBanner + "Searching " + out + "*.*\n" + kHead + kCorrupt3 + " Deleting " + out +
                           "OLDATT.ZIP\n Deleting " + out + "ORPHAN.MO1\n");
  for (const char* n : {"ABCD.TIC", "abcd.tic", "WAITING.ZIP", "0000fffd.tu0", "0000FFFE.MO1", "SUBDIR"})
    EXPECT_TRUE(Exists(out + n)) << n;

  kztest::WriteFile(out + "ONE.PKT", "x");
  kztest::WriteFile(out + "TWO.ZIP", "x");
  // The mask ignores case too, and TWO.ZIP stays because it falls outside the mask, though no
  // entry names it.
  auto masked = Run("outshow", {"/EXIST", "*.pkt"});
  EXPECT_EQ(masked.out, kBanner + "Searching " + out + "*.pkt\n" + kHead + kCorrupt3 + " Deleting " + out + "ONE.PKT\n");
  EXPECT_TRUE(Exists(out + "TWO.ZIP"));

  kztest::WriteFile(root + "/outside.zip", "x");
  // From the outbound this mask would reach outside.zip in the root, so a mask leading out of the
  // directory is refused with exit code 2.
  auto escape = Run("outshow", {"/EXIST", "../*.zip"});
  EXPECT_EQ(escape.rc, 2);
  EXPECT_TRUE(Exists(root + "/outside.zip"));
}

TEST_F(OutShow, MissingConfigurationAndQueue) {
  // No queue file exists yet: packing and listing treat that as an empty queue.
  EXPECT_EQ(Run("outshow", {"/PACK"}).out, kBanner + "Packing KZOBMAIL.DAT .....\n");
  EXPECT_EQ(Run("outshow", {}).out, kBanner);
  auto help = Run("outshow", {"/?"});
  EXPECT_EQ(help.rc, 0);
  EXPECT_NE(help.out.find("Usage: OutShow [commands]\n\nCommands\n\n[spec]"), std::string::npos);
  std::filesystem::remove(sys + "KZCFG.STD");
  auto nocfg = Run("outshow", {});
  EXPECT_EQ(nocfg.rc, 1);
  EXPECT_EQ(nocfg.out, kBanner + "Missing KZCFG.STD configuration File. Run KZSETUP\n");
}

}  // namespace
