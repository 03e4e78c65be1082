// The line's port with a trace: what crossed the port lands in COMTRACE.<node>
// of the root when the port closes, appended for each port the line opened.
#include "mailer/lineport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/cfglib.h"
#include "mailer/apcom.h"
#include "mailer/apmem.h"
#include "mailer/apport.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"
#include "tests/support/kztest.h"

namespace fs = std::filesystem;

namespace {

// Runs a line record's port over an in-memory pair, with a temporary folder as the root so that
// trace files land there. The tests set TraceEntries, then let Exchange open the port, pass bytes
// both ways and close it. The trace is read only after that close, and failures are looked for in
// the recording sink.
class LinePortTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallMemoryPortDriver();
    oldRoot_ = RootDir();
    ASSERT_TRUE(SetRootDir(root_.path() + "/"));
    pair_ = TMemPortPair::Create("LINEPORT-TRACE");
    ASSERT_TRUE(pair_);
    rec_.LineNo = 1;
    rec_.HostNode = 7;
    rec_.PortName = "LINEPORT-TRACE";
    rec_.AttachSink(&sink_);
  }
  void TearDown() override {
    // A failed assertion in Exchange returns before its own close, so the port may still be open
    // here.
    CloseNodePort(rec_);
    SetRootDir(oldRoot_);
  }
  void Exchange(const std::string& out, const std::string& in) {
    ASSERT_TRUE(OpenNodePort(rec_));
    PortPutString(rec_.Port, out);
    pair_->DceWrite(in.data(), in.size());
    // Reads back every byte the far end sent, so the whole answer has crossed the port before it
    // closes; each read waits at most 18 ticks, about a second.
    for (size_t i = 0; i < in.size(); ++i) {
      uint8_t c = 0;
      PortReadChar(rec_.Port, c, 18);
      ASSERT_EQ(0, PortStatusOf(rec_.Port)) << i;
    }
    CloseNodePort(rec_);
  }
  std::string Trace() {
    std::ifstream f(NodeTraceFileName(rec_));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  kztest::TempDir root_;
  std::string oldRoot_;
  std::shared_ptr<TMemPortPair> pair_;
  TNodeRec rec_;
  TRecordingLineSink sink_{1, ""};
};

}  // namespace

TEST_F(LinePortTrace, APortClosedWritesItsTraceOwnerOnly) {
  EXPECT_EQ(root_.path() + "/COMTRACE.7", NodeTraceFileName(rec_));
  Exchange("ATZ\r", "OK\r");  // no trace asked: no file
  EXPECT_FALSE(fs::exists(NodeTraceFileName(rec_)));

  // Takes effect at the next OpenNodePort, which Exchange calls.
  rec_.TraceEntries = 30000;
  Exchange("ATA\r", "CONNECT 33600\r");
  std::string first = Trace();
  EXPECT_NE(std::string::npos, first.find("Transmit: ATA[0D]")) << first;
  // Spaces and control characters show as bracketed hex, so the space before 33600 reads [20].
  EXPECT_NE(std::string::npos, first.find("Receive: CONNECT[20]33600[0D]")) << first;
  struct stat st {};
  ASSERT_EQ(0, ::stat(NodeTraceFileName(rec_).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  Exchange("ATH0\r", "NO CARRIER\r");  // a reopened port adds its trace
  std::string both = Trace();
  EXPECT_EQ(0u, both.find(first));
  // Searching from first.size() accepts a match only in the appended part.
  EXPECT_NE(std::string::npos, both.find("NO[20]CARRIER", first.size())) << both;
}

TEST_F(LinePortTrace, ATraceThatCannotBeStartedOrWrittenIsLogged) {
  rec_.TraceEntries = 40000;  // more than a trace ring holds
  // The open succeeds even though the trace cannot start.
  ASSERT_TRUE(OpenNodePort(rec_));
  bool logged = false;
  for (const auto& t : sink_.LogTexts()) logged |= t.rfind("Init Trace Error (", 0) == 0;
  EXPECT_TRUE(logged);
  CloseNodePort(rec_);
  EXPECT_FALSE(fs::exists(NodeTraceFileName(rec_)));

  rec_.TraceEntries = 100;
  // A directory blocks the write even for root, which permission bits would not.
  fs::create_directories(NodeTraceFileName(rec_));  // a directory where the file goes
  Exchange("ATZ\r", "OK\r");
  logged = false;
  for (const auto& t : sink_.LogTexts())
    logged |= t.rfind("! Cannot write the port trace " + NodeTraceFileName(rec_), 0) == 0;
  EXPECT_TRUE(logged);
}
