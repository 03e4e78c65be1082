// ImportTicFile against a host server in this process: host file records,
// pass-through storage of both builds, hatches in place and a busy stored file.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/qofileio.h"
#include "engine/tic/tests/tichost.h"

using namespace tictest;

namespace {

// The import tests follow one pattern: set the echo on a processor, receive a file with its TIC,
// import it, then check the answer, the log, the host's record and the files on disk. An answer of
// 0 means stored; after a refusal the received file must still be where it was. This helper gives
// as many LDESC lines as a TIC can hold.
std::string Ldesc15() {
  std::string s;
  for (int i = 1; i <= 15; ++i) s += "LDESC Long line " + std::to_string(i) + "\r\n";
  return s;
}

// The length matters: 200 characters are cut to 74 in the record's short description and need
// three lines when wrapped at 79.
const std::string kLongDesc =
    "A very long description of a weekly nodelist difference file that goes on and on, well beyond the "
    "seventy-four characters of the host record and even beyond seventy-nine, up to two hundred in all, ok.";

TEST_F(TicHost, HostEchoAddsAndUpdatesItsFileRecord) {
  ASSERT_EQ(kLongDesc.size(), 200u);
  auto p = Processor();
  p->FileEchoRec.Conference = kArea;
  Receive(*p, "nodediff.a12", "first copy",
          "AREA NODEDIFF\r\nFILE nodediff.a12\r\nORIGIN 2:250/77\r\nDESC " + kLongDesc + "\r\n" + Ldesc15());
  ASSERT_EQ(p->ImportTicFile(TicIn() + "in.tic"), 0) << p->All();
  EXPECT_TRUE(p->Logged("- Using LDESC for long description (lines: 15)"));
  EXPECT_TRUE(p->Logged("- New File Record Added"));
  // The TIC stays for the forwarding, which deletes it once done.
  EXPECT_TRUE(std::filesystem::exists(TicIn() + "in.tic"));
  // The file itself has left the inbound for the area's directory, while its TIC stays behind.
  EXPECT_FALSE(std::filesystem::exists(TicIn() + "nodediff.a12"));
  EXPECT_EQ(kztest::ReadFile(AreaDir() + "nodediff.a12"), "first copy");
  EXPECT_EQ(p->Tic.StorePath.str(), HostFileAreaPath(kArea));
  EXPECT_EQ(+p->Tic.FileSize, 10);

  TFullFileRecord full{};
  ASSERT_TRUE(ReadRecord("NODEDIFF.A12", full));
  // The record holds the name in capitals although it was received, and is stored on disk, in
  // small letters.
  EXPECT_STREQ(full.File.FileName, "NODEDIFF.A12");
  EXPECT_EQ(std::string(full.File.Description), kLongDesc.substr(0, 74));
  // Without the uploader option the program enters its own name.
  EXPECT_STREQ(full.File.Uploader.Name, "KZTIC v3.0pr");
  // -1 stands for yes in this field and 0 for no.
  EXPECT_EQ(full.File.HasLongDescription, -1);
  EXPECT_STREQ(full.LongDescription[0], "Long line 1");
  EXPECT_STREQ(full.LongDescription[14], "Long line 15");
  EXPECT_EQ(+full.File.Size, 10);

  // Downloads counted by the host survive a second import of the same name,
  // whose descriptions replace the old ones.
  TFileRecord rec = full.File;
  ASSERT_TRUE(IncrementDownloadCount(&rec));
  ASSERT_TRUE(IncrementDownloadCount(&rec));
  auto q = Processor();
  q->FileEchoRec.Conference = kArea;
  // The same name in capitals must find the existing record and update it, not add a second one.
  Receive(*q, "NODEDIFF.A12", "second copy!", "AREA NODEDIFF\r\nFILE NODEDIFF.A12\r\nDESC Fresh\r\nLDESC New long\r\n");
  ASSERT_EQ(q->ImportTicFile(TicIn() + "in.tic"), 0) << q->All();
  EXPECT_TRUE(q->Logged("- Previous Record Replaced/Updated."));
  ASSERT_TRUE(ReadRecord("NODEDIFF.A12", full));
  // Both downloads counted above are still there after the record was replaced.
  EXPECT_EQ(full.File.Server156, 2);
  EXPECT_STREQ(full.File.Description, "Fresh");
  EXPECT_STREQ(full.LongDescription[0], "New long");
  // The first import left fifteen lines. An empty second one shows that the old text was cleared
  // and not just overwritten from the top.
  EXPECT_STREQ(full.LongDescription[1], "");
  EXPECT_EQ(+full.File.Size, 12);
  p->Destroy();
  q->Destroy();
}

TEST_F(TicHost, LongDescriptionWrappedFromDescAndUploaderChoices) {
  auto p = Processor();
  p->FileEchoRec.Conference = kArea;
  // With this option the UPLOADERNAME line is used in place of the program's name.
  p->Options.UseUploaderName = 1;
  // There are no LDESC lines and no archive to take a DIZ from, so the long description has to be
  // made from DESC.
  Receive(*p, "WRAP.ZIP", "not an archive", "AREA NODEDIFF\r\nFILE WRAP.ZIP\r\nUPLOADERNAME Sys Op\r\nDESC " + kLongDesc + "\r\n");
  ASSERT_EQ(p->ImportTicFile(TicIn() + "in.tic"), 0) << p->All();
  EXPECT_TRUE(p->Logged("- No FILE_ID.DIZ available"));
  EXPECT_TRUE(p->Tic.DescWrapped);
  TFullFileRecord full{};
  ASSERT_TRUE(ReadRecord("WRAP.ZIP", full));
  std::string joined;
  int lines = 0;
  for (int i = 0; i < 15 && full.LongDescription[i][0]; ++i, ++lines) {
    EXPECT_LE(std::strlen(full.LongDescription[i]), 79u);
    joined += std::string(joined.empty() ? "" : " ") + full.LongDescription[i];
  }
  // Two lines hold at most 158 characters, so 200 need a third.
  EXPECT_EQ(lines, 3);
  // Joining the lines with single spaces gives the text back, so the wrapping breaks only at
  // spaces and loses no word.
  EXPECT_EQ(joined, kLongDesc);
  EXPECT_EQ(p->Tic.LDescCount, 3);
  EXPECT_STREQ(full.File.Uploader.Name, "Sys Op");
  EXPECT_EQ(+full.File.Uploader.UserId, 1);
  p->Destroy();
}

// The four imports build on each other in one area: OLD.ZIP gets the record that NEW.ZIP later
// replaces, while QUIET.ZIP and NEWER.ZIP cover the cases where there is no record to add or to
// delete.
TEST_F(TicHost, NoUpdateStoresWithoutRecordAndReplacesDeletesTheOldRecord) {
  auto p = Processor();
  p->FileEchoRec.Conference = kArea;
  Receive(*p, "OLD.ZIP", "old", "AREA A\r\nFILE OLD.ZIP\r\nDESC Old\r\n");
  ASSERT_EQ(p->ImportTicFile(TicIn() + "in.tic"), 0) << p->All();
  TFullFileRecord full{};
  ASSERT_TRUE(ReadRecord("OLD.ZIP", full));

  auto q = Processor();
  q->FileEchoRec.Conference = kArea;
  Receive(*q, "QUIET.ZIP", "quiet", "AREA A\r\nFILE QUIET.ZIP\r\nNOUPDATE\r\n");
  ASSERT_EQ(q->ImportTicFile(TicIn() + "in.tic"), 0) << q->All();
  EXPECT_TRUE(std::filesystem::exists(AreaDir() + "QUIET.ZIP"));
  // NOUPDATE still stores the file but makes no record of it.
  EXPECT_FALSE(ReadRecord("QUIET.ZIP", full));

  auto r = Processor();
  r->FileEchoRec.Conference = kArea;
  // The name to replace is given in small letters and must still match the record of OLD.ZIP.
  Receive(*r, "NEW.ZIP", "new", "AREA A\r\nFILE NEW.ZIP\r\nREPLACES old.zip\r\n");
  ASSERT_EQ(r->ImportTicFile(TicIn() + "in.tic"), 0) << r->All();
  EXPECT_TRUE(r->Logged("- Replace old.zip with NEW.ZIP"));
  EXPECT_FALSE(ReadRecord("OLD.ZIP", full));
  EXPECT_TRUE(ReadRecord("NEW.ZIP", full));

  auto t = Processor();
  t->FileEchoRec.Conference = kArea;
  Receive(*t, "NEWER.ZIP", "newer", "AREA A\r\nFILE NEWER.ZIP\r\nREPLACES GONE.ZIP\r\n");
  // A file to replace that does not exist is only logged; the new file is imported all the same.
  ASSERT_EQ(t->ImportTicFile(TicIn() + "in.tic"), 0) << t->All();
  EXPECT_TRUE(t->Logged("! Old Replace File Not Found"));
  for (auto* x : {p.get(), q.get(), r.get(), t.get()}) x->Destroy();
}

TEST_F(TicHost, NamesTooLongForTheHostRecordAreRefusedNotCut) {
  auto p = Processor();
  p->FileEchoRec.Conference = kArea;
  // The name has 20 characters and the record holds 15. Cutting it could make it the name of
  // another file, so the import answers -3 and leaves the file and its TIC in the inbound.
  Receive(*p, "a-name-of-twenty.zip", "x", "AREA A\r\nFILE a-name-of-twenty.zip\r\n");
  EXPECT_EQ(p->ImportTicFile(TicIn() + "in.tic"), -3);
  EXPECT_TRUE(p->Logged("longer than 15 characters"));
  EXPECT_TRUE(std::filesystem::exists(TicIn() + "a-name-of-twenty.zip"));
  EXPECT_TRUE(std::filesystem::exists(TicIn() + "in.tic"));
  p->Destroy();
}

// A file past 2 GiB (sparse) is more than the TIC's size and the host file
// record hold: refused with its line and left where it was, no record made;
// received into a host echo or a pass-through one, or hatched where the host
// area keeps it (sized through the host).
TEST_F(TicHost, FilesPast2GiBAreRefusedWithTheirLine) {
  // 2147483647 + 1 = 2147483648, the first size that a signed 32-bit field cannot hold.
  constexpr uintmax_t kSize = uintmax_t(INT32_MAX) + 1;
  struct Case {
    const char* name;
    bool passthru, hatch;
  };
  for (const Case& c : {Case{"host echo", false, false}, Case{"pass-through", true, false},
                        Case{"hatched on the host", false, true}}) {
    SCOPED_TRACE(c.name);
    auto p = Processor();
    p->FileEchoRec.Conference = kArea;
    p->FileEchoRec.PassThru = c.passthru ? 1 : 0;
    p->FileEchoRec.PassThruDir = TicIn() + "through";
    std::string disk, named;
    if (c.hatch) {
      disk = AreaDir() + "HUGEH.ZIP";
      // The same file under two names: disk is its path for the checks here, named is how the host
      // knows it and how the log line must show it.
      named = HostFileAreaFile(kArea, "HUGEH.ZIP");
      kztest::WriteFile(disk, "PK");
      std::filesystem::create_directories(TicIn() + "HATCH");
      kztest::WriteFile(TicIn() + "HATCH/h.tic", "HATCH\r\nAREA A\r\nFILE " + named + "\r\n");
      ASSERT_EQ(p->ReadTicFile("h.tic", TTicSource::Hatch), 0);
    } else {
      disk = named = TicIn() + "HUGE.ZIP";
      Receive(*p, "HUGE.ZIP", "PK", "AREA A\r\nFILE HUGE.ZIP\r\n");
    }
    // Grown only now, because Receive() writes the content itself. No data is written for the
    // added length.
    std::filesystem::resize_file(disk, kSize);
    EXPECT_EQ(p->ImportTicFile(TicIn() + (c.hatch ? "HATCH/h.tic" : "in.tic")), -3);
    EXPECT_TRUE(p->Logged("! ERROR. File of 2147483648 bytes is larger than a file record holds (2 GiB less one "
                          "byte): " +
                          named))
        << p->All();
    // The size is unchanged, so the refused file was neither moved nor cut short.
    EXPECT_EQ(std::filesystem::file_size(disk), kSize);
    TFullFileRecord full{};
    EXPECT_FALSE(ReadRecord(c.hatch ? "HUGEH.ZIP" : "HUGE.ZIP", full));
    EXPECT_FALSE(std::filesystem::exists(TicIn() + "through/HUGE.ZIP"));
    EXPECT_FALSE(std::filesystem::exists(AreaDir() + "HUGE.ZIP"));
    std::filesystem::remove(disk);
    p->Destroy();
  }
}

TEST_F(TicHost, UnknownFileAreaAnswersMinusOne) {
  auto p = Processor();
  // The seed has only area 0, so the host finds no area 42 and the import ends before anything is
  // stored.
  p->FileEchoRec.Conference = 42;
  Receive(*p, "X.ZIP", "x", "AREA A\r\nFILE X.ZIP\r\n");
  EXPECT_EQ(p->ImportTicFile(TicIn() + "in.tic"), -1);
  EXPECT_TRUE(p->Logged("RETRIEVING FILE CONF AREA 42"));
  p->Destroy();
}

// Pass-through storage by build, own path and LongDirNames.
TEST_F(TicHost, PassThroughDirectories) {
  struct Case {
    TTicBuild build;
    bool ownPath;
    bool longNames;
    std::string dir;  // below the installation root
  } cases[] = {
      {TTicBuild::KzTic, false, false, "FILES/NODEDIFF.LIS/"},
      {TTicBuild::KzTic, false, true, "FILES/NODEDIFFLIST/"},
      {TTicBuild::KzTic, true, false, "PASS/NODEDIFF.LIS/"},
      {TTicBuild::KzEcho, true, false, "PASS/"},
      {TTicBuild::KzEcho, false, false, "FILES/NODEDIFF.LIS/"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto p = Processor(c.build);
    p->FileEchoRec.PassThru = 1;
    // The seed has no such conference. Pass-through storage needs no host area, so this must not
    // matter.
    p->FileEchoRec.Conference = 65535;
    if (c.ownPath) p->FileEchoRec.PassThruDir = root + "PASS";
    p->Options.LongDirNames = c.longNames ? 1 : 0;
    // The number keeps the names apart, since the first and last cases store in the same
    // directory. Names this long are fine here because no host record has to hold them.
    const std::string name = "a-long-pass-through-name-" + std::to_string(++n) + ".zip";
    Receive(*p, name, "pass", "AREA NODEDIFFLIST\r\nFILE " + name + "\r\n");
    ASSERT_EQ(p->ImportTicFile(TicIn() + "in.tic"), 0) << p->All();
    EXPECT_EQ(p->Tic.StorePath.str(), root + c.dir);
    EXPECT_TRUE(std::filesystem::exists(root + c.dir + name));
    EXPECT_TRUE(p->Logged("- PASSTHRU -> " + root + c.dir));
    p->Destroy();
  }
}

TEST_F(TicHost, UnsafeAreaTagsMakeNoDirectory) {
  // The tag becomes a directory name, so a parent reference, a path separator and a leading dash
  // are each refused. The file stays in the inbound.
  for (const char* tag : {"..", "A/B", "-rf"}) {
    SCOPED_TRACE(tag);
    auto p = Processor();
    p->FileEchoRec.PassThru = 1;
    Receive(*p, "X.ZIP", "x", std::string("AREA ") + tag + "\r\nFILE X.ZIP\r\n");
    EXPECT_EQ(p->ImportTicFile(TicIn() + "in.tic"), -1);
    EXPECT_TRUE(p->Logged("no safe directory name"));
    EXPECT_TRUE(std::filesystem::exists(TicIn() + "X.ZIP"));
    p->Destroy();
  }
}

TEST_F(TicHost, HatchedFileAlreadyInStorageIsNotCopiedOntoItself) {
  kztest::WriteFile(AreaDir() + "HATCHED.ZIP", "in place");
  std::filesystem::create_directories(TicIn() + "HATCH");
  kztest::WriteFile(TicIn() + "HATCH/h.tic",
                    "HATCH\r\nAREA A\r\nFILE " + HostFileAreaFile(kArea, "HATCHED.ZIP") + "\r\nDESC Hatched\r\n");
  auto p = Processor();
  p->FileEchoRec.Conference = kArea;
  ASSERT_EQ(p->ReadTicFile("h.tic", TTicSource::Hatch), 0);
  ASSERT_TRUE(p->Tic.Hatch);
  ASSERT_EQ(p->ImportTicFile(TicIn() + "HATCH/h.tic"), 0) << p->All();
  EXPECT_EQ(kztest::ReadFile(AreaDir() + "HATCHED.ZIP"), "in place");
  // No move was logged, yet the record checked next has the right size, the 8 bytes of "in place".
  EXPECT_FALSE(p->Logged("moved to"));
  TFullFileRecord full{};
  ASSERT_TRUE(ReadRecord("HATCHED.ZIP", full));
  EXPECT_EQ(+full.File.Size, 8);
  EXPECT_TRUE(std::filesystem::exists(TicIn() + "HATCH/h.tic"));
  p->Destroy();
}

TEST_F(TicHost, StoredFileHeldOpenByAnotherClientKeepsTheReceivedFile) {
  kztest::WriteFile(AreaDir() + "BUSY.ZIP", "old copy");
  // Two signals set the order: the import starts after the other client has the file open, and
  // that client closes it only after the import has answered.
  std::promise<void> opened, release;
  std::thread other([&] {
    // The second thread needs a login of its own, so that the host sees the open file as another
    // client's.
    ASSERT_TRUE(HostThreadLogin(""));
    THostFile f{};
    // Others may only read while this is open, so the import cannot replace the stored file.
    const bool ok = HostFileOpen(HostFileAreaFile(kArea, "BUSY.ZIP"), kGenericRead, kFileShareRead, f, kOpenExisting);
    // Signalled even when the open failed, or the main thread would wait for ever. The result is
    // checked at the end of the thread.
    opened.set_value();
    release.get_future().wait();
    if (ok) HostFileClose(f);
    HostThreadLogout("");
    EXPECT_TRUE(ok);
  });
  opened.get_future().wait();
  auto p = Processor();
  p->FileEchoRec.Conference = kArea;
  Receive(*p, "BUSY.ZIP", "new copy", "AREA A\r\nFILE BUSY.ZIP\r\n");
  const int32_t rc = p->ImportTicFile(TicIn() + "in.tic");
  // The answer is kept and the thread joined before any check, because destroying a std::thread
  // that is still running ends the whole process.
  release.set_value();
  other.join();
  EXPECT_EQ(rc, TQOTicProcessor::kStorageBusy) << p->All();
  EXPECT_TRUE(p->Logged("already in storage"));
  EXPECT_EQ(kztest::ReadFile(TicIn() + "BUSY.ZIP"), "new copy");
  EXPECT_TRUE(std::filesystem::exists(TicIn() + "in.tic"));
  EXPECT_EQ(kztest::ReadFile(AreaDir() + "BUSY.ZIP"), "old copy");
  // The next run stores it.
  auto q = Processor();
  q->FileEchoRec.Conference = kArea;
  // Receive() is not used here, as it would write the file and the TIC anew. The point is that
  // what the busy run left in the inbound is enough for the next one.
  ASSERT_EQ(q->ReadTicFile("in.tic"), 0);
  q->Tic.File = TicIn() + q->Tic.File.str();
  EXPECT_EQ(q->ImportTicFile(TicIn() + "in.tic"), 0) << q->All();
  EXPECT_EQ(kztest::ReadFile(AreaDir() + "BUSY.ZIP"), "new copy");
  p->Destroy();
  q->Destroy();
}

}  // namespace

namespace {

// "Create KZTS.LST file": each stored file's target is appended to KZTS.LST in
// the current directory (a hatch is not listed).
TEST_F(TicHost, StoredFilesAreListedInKztsLst) {
  const std::filesystem::path old = std::filesystem::current_path();
  // The list is written to the current directory, so the process moves into the temporary one for
  // the import.
  std::filesystem::current_path(root);
  auto p = Processor();
  p->FileEchoRec.Conference = kArea;
  p->Options.CreateKztsLst = 1;
  Receive(*p, "LISTED.ZIP", "x", "AREA A\r\nFILE LISTED.ZIP\r\n");
  const int32_t rc = p->ImportTicFile(TicIn() + "in.tic");
  // Put back before the ASSERT, which would otherwise leave later tests in a directory that is
  // about to be removed.
  std::filesystem::current_path(old);
  ASSERT_EQ(rc, 0) << p->All();
  // The entry is the file's name on the host, not its path on disk, and ends with CR and LF.
  EXPECT_EQ(kztest::ReadFile(root + "KZTS.LST"), HostFileAreaFile(kArea, "LISTED.ZIP") + "\r\n");
  p->Destroy();
}

}  // namespace

namespace {

// A received name with a wildcard names that file only, never another that matches.
TEST_F(TicHost, AWildcardNameIsTakenAsItStands) {
  kztest::WriteFile(TicIn() + "OTHER.ZIP", "other");
  auto p = Processor();
  p->FileEchoRec.Conference = kArea;
  // Only the TIC is written, with no file called O*.ZIP. OTHER.ZIP would match the pattern, so it
  // would be imported if the name were expanded.
  kztest::WriteFile(TicIn() + "in.tic", "AREA A\r\nFILE O*.ZIP\r\n");
  ASSERT_EQ(p->ReadTicFile("in.tic"), 0);
  p->Tic.File = TicIn() + p->Tic.File.str();
  EXPECT_EQ(p->ImportTicFile(TicIn() + "in.tic"), -3);
  // Error 2 is "file not found": the literal name was looked up and is not there.
  EXPECT_TRUE(p->Logged("! ERROR (2) Obtaining File Info: " + TicIn() + "O*.ZIP")) << p->All();
  EXPECT_TRUE(std::filesystem::exists(TicIn() + "OTHER.ZIP"));
  p->Destroy();
}

}  // namespace
