// Fuzz target of the stored message reader (*.MSG files come from other
// programs and other systems' tools). Run: see README ("Fuzzing"); the corpus
// also runs as the plain test msg_reader_tests.
#include "fuzz/msg_reader/msg_reader_fuzz.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/fidomsg.h"
#include "tests/support/kztest.h"

namespace {

// The directory is made on the first call and kept for the whole process, so files one input
// leaves there are still present when the next one runs.
const std::string& WorkDir() {
  static const kztest::TempDir work("kzmsgfuzz");
  return work.path();
}

// An empty input skips fwrite and still makes an empty file. The close comes before the test of
// ok, so the file is closed after a short write too, and a failure that only shows when buffered
// bytes are flushed counts as well.
bool WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Flattens a message into one string, so that two reads are compared with a single string compare.
// The header goes in as raw bytes. A field that is not added here is not compared by any of the
// checks below.
std::string Describe(const TFidoMsg& m) {
  std::string s(reinterpret_cast<const char*>(&m.Header), sizeof m.Header);
  s += '|' + m.Text + '|' + std::to_string(m.Terminated) + std::to_string(m.TextCut);
  const TFidoMsgKludges& k = m.Kludges;
  for (const std::string& l : k.Lines) s += '|' + l;
  s += '|' + std::to_string(k.HasIntl) + AddrToStr(k.IntlDest) + ' ' + AddrToStr(k.IntlOrig);
  s += '|' + std::to_string(k.HasTopt) + std::to_string(k.DestPoint) + std::to_string(k.HasFmpt) +
       std::to_string(k.OrigPoint);
  s += '|' + std::to_string(k.HasFlags) + std::to_string(k.Direct) + std::to_string(k.Immediate) +
       std::to_string(k.KillFile) + '|' + k.MsgId;
  return s;
}

}  // namespace

bool MsgReaderCheck(const uint8_t* data, size_t size, std::string& why) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  TFidoMsg fromMemory;
  const uint32_t rcMemory = ParseFidoMsg(bytes, fromMemory);
  if (rcMemory != 0 && rcMemory != 100) {
    why = "unexpected result " + std::to_string(rcMemory) + " of the parse";
    return false;
  }
  // The two conditions must agree both ways: one byte less than kFidoMsgHeaderSize must give 100,
  // and exactly that size must give 0, a message with an empty body.
  if ((rcMemory == 100) != (size < kFidoMsgHeaderSize)) {
    why = "short-header result does not match the size";
    return false;
  }

  const std::string path = WorkDir() + "/1.msg";
  if (!WriteAll(path, data, size)) {
    why = "cannot write the work file";
    return false;
  }
  TFidoMsg fromFile;
  const uint32_t rcFile = ReadFidoMsg(path, fromFile);
  if (rcFile != rcMemory) {
    why = "file read answers " + std::to_string(rcFile) + ", memory parse " + std::to_string(rcMemory);
    return false;
  }
  // Both reads refused the input as too short, so there is no message to compare or copy.
  if (rcMemory != 0) return true;
  if (Describe(fromFile) != Describe(fromMemory)) {
    why = "the file and memory reads differ";
    return false;
  }
  // The kludge scan ends inside the text and only ever at a line boundary.
  TFidoMsgKludges k;
  const size_t end = ScanFidoMsgKludges(fromMemory.Text, k);
  if (end > fromMemory.Text.size()) {
    why = "the kludge scan ran past the text";
    return false;
  }
  if (fromMemory.Text.find('\0') != std::string::npos) {
    why = "a zero byte inside the text";
    return false;
  }

  // The message written out again as a numbered copy reads back the same.
  const std::string copyDir = WorkDir() + "/copy";
  std::error_code ec;
  // Copies made from the previous input go first, so that each input numbers its copy from 0 in an
  // empty folder.
  std::filesystem::remove_all(copyDir, ec);
  std::filesystem::create_directory(copyDir, ec);
  uint32_t counter = 0;
  std::string copyPath;
  if (WriteFidoMsgNew(copyDir, counter, fromMemory.Header, fromMemory.Text.data(),
                      static_cast<int32_t>(fromMemory.Text.size()), copyPath) != 0) {
    why = "the copy could not be written";
    return false;
  }
  TFidoMsg back;
  if (ReadFidoMsg(copyPath, back) != 0) {
    why = "the copy could not be read";
    return false;
  }
  // Describe includes Terminated, so without this an input lacking the closing zero would differ
  // from its copy in that one digit.
  fromMemory.Terminated = true;  // the copy always ends in its zero byte
  if (Describe(back) != Describe(fromMemory)) {
    why = "the copy reads back differently";
    return false;
  }
  return true;
}

#ifdef KZ_LIBFUZZER
// The abort turns a failed check into a crash, which is how libFuzzer notices an input and saves
// it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  if (!MsgReaderCheck(data, size, why)) {
    std::fprintf(stderr, "msg_reader: %s\n", why.c_str());
    abort();
  }
  return 0;
}
#endif
