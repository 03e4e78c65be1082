/*
 * Runs CompressPacketToBundle with real commands in a temporary directory and checks its result,
 * the last error, the files and the log. Archiver supplies a record with little more than a
 * command line, in which %f becomes the bundle path and %s the packet path. LoggedRun keeps the
 * log lines, so a test can tell failures with the same result apart.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/archlib.h"
#include "common/execlib.h"
#include "common/tests/test_util.h"
#include "engine/scanlib.h"
#include "platform/lasterror.h"

namespace {

class LoggedRun : public TRunProcess {
 public:
  void WriteLog(const std::string& text) override { Lines.push_back(text); }
  std::vector<std::string> Lines;
};

TArchiverRec Archiver(const std::string& compress) {
  TArchiverRec rec{};
  rec.Description = "test archiver";
  rec.CompressCmd = compress;
  return rec;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

TEST(CompressPacket, ZipMakesTheBundle) {
  kztest::TempDir dir;
  const std::string pkt = dir / "0012AB9F.PKT";
  kztest::WriteFile(pkt, std::string(200, 'p'));
  LoggedRun run;
  // zip appends .zip only to archive names without an extension, so the bundle keeps the name
  // given here.
  EXPECT_EQ(0, CompressPacketToBundle(run, Archiver("zip -j -q %f %s"), dir / "7EE630D5.MO0", pkt, false));
  struct stat st;
  ASSERT_EQ(0, stat((dir / "7EE630D5.MO0").c_str(), &st));
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // its packet carries the downlink's password
  EXPECT_TRUE(Exists(pkt));  // deleting it is the caller's step, once the bundle is queued
  EXPECT_EQ(0u, plat::GetLastError());
}

TEST(CompressPacket, FailedRunsKeepThePacket) {
  kztest::TempDir dir;
  kztest::WriteFile(dir / "quiet.sh", "exit 0\n");         // claims success, writes nothing
  kztest::WriteFile(dir / "empty.sh", ": > \"$1\"\n");      // leaves an empty bundle
  kztest::WriteFile(dir / "fails.sh", "echo broken >&2\nexit 3\n");
  struct Case {
    const char* name;
    std::string cmd;
    int32_t rc;
    bool loggedNoBundle;
  };
  // A missing archiver and a missing or empty bundle both give 2; just the latter logs the "left
  // no bundle" line.
  const std::vector<Case> cases = {
      {"exit 0 without a bundle", "/bin/sh " + (dir / "quiet.sh") + " %f %s", 2, true},
      {"an empty bundle", "/bin/sh " + (dir / "empty.sh") + " %f %s", 2, true},
      {"non-zero exit", "/bin/sh " + (dir / "fails.sh") + " %f %s", kExecExitFailed, false},
      {"archiver not found", dir / "no-such-archiver" + " %f %s", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pkt = dir / "00000001.PKT", bundle = dir / "7EE630D5.TU0";
    kztest::WriteFile(pkt, "packet");
    // The cases share one bundle name, so a file left by one must not be found by the next.
    unlink(bundle.c_str());
    LoggedRun run;
    EXPECT_EQ(c.rc, CompressPacketToBundle(run, Archiver(c.cmd), bundle, pkt, false));
    // The last error must match the returned code, here as after a success.
    EXPECT_EQ(static_cast<uint32_t>(c.rc), plat::GetLastError());
    EXPECT_EQ("packet", kztest::ReadFile(pkt));
    bool logged = false;
    for (const std::string& l : run.Lines) logged |= l == "! Archiver left no bundle: " + bundle;
    EXPECT_EQ(c.loggedNoBundle, logged);
  }
}

TEST(CompressPacket, PackListLine) {
  // Only text is built: neither path has to exist.
  EXPECT_EQ("99:1/10 /out/7EE630D5.MO0 /work/0012AB9F.PKT",
            PackListLine(StrToAddr("99:1/10"), "/out/7EE630D5.MO0", "/work/0012AB9F.PKT"));
}
