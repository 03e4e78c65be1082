// Fuzz target of the TIC reader (TIC files come from other systems) and of the
// announcement work-file reader. Run: see README ("Fuzzing"); the corpus also
// runs as the plain test tic_reader_tests.
#include "fuzz/tic_reader/tic_reader_fuzz.h"

#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/execlib.h"
#include "engine/tic/ticlib.h"
#include "tests/support/kztest.h"

namespace {

// With a trailing separator.
const std::string& WorkDir() {
  // Static, so the directory outlasts every input and is made once; dir is built from it and must
  // come second.
  static const kztest::TempDir work("kzticfuzz");
  static const std::string dir = work.path() + "/";
  return dir;
}

bool WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  // An empty input skips fwrite and leaves an empty file. fclose runs even after a short write,
  // and its result counts because buffered bytes may fail only then.
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Both paths are the directory WriteAll writes to, so ReadTicFile can be given plain names such as
// "in.tic".
TKZConfig Config() {
  TKZConfig cfg{};
  cfg.TicsInPath = WorkDir();
  cfg.WorkPath = WorkDir();
  cfg.MainAddr.address = TFtnAddr{2, 250, 1, 0};
  cfg.SysopName = "Sys Op";
  cfg.TicMsgAnnounce = 1;
  cfg.TicUploaderName = 1;
  return cfg;
}

// An empty name passes: a TIC that names no file to replace breaks no rule.
bool NameOk(std::string_view name) { return name.empty() || IsBareName(name); }

bool CheckTic(const uint8_t* data, size_t size, std::string& why) {
  if (!WriteAll(WorkDir() + "in.tic", data, size)) {
    why = "cannot write the work file";
    return false;
  }
  TTicProcessor p(1, Config());
  bool ok = false;
  // Runs once; it exists so that each failed check can break out to Destroy() with ok still false.
  do {
    if (p.ReadTicFile("in.tic") != 0) {
      why = "the TIC could not be read";
      break;
    }
    const TicRecord& t = p.Tic;
    if (t.Hatch) {
      why = "a received TIC hatched";
      break;
    }
    if (!NameOk(t.File.view()) || !NameOk(t.Replaces.view())) {
      why = "a received name is no bare name: " + t.File.str() + " / " + t.Replaces.str();
      break;
    }
    if (t.LDescCount > kTicMaxLDesc) {
      why = "more than 15 long description lines";
      break;
    }
    std::string last;
    bool sorted = true;
    for (TStrNode* n = t.MsgAnnounceList->Head; n; n = n->Next) {
      const std::string k = n->KeyStr();
      // The comparison is strict, so "A", "A" fails as a duplicate just as "B", "A" fails on
      // order. The head is exempt because last is still empty there.
      if (k != StrUpCase(k) || (n != t.MsgAnnounceList->Head && !(last < k))) sorted = false;
      last = k;
    }
    if (!sorted) {
      why = "the MSGANNOUNCE list is not sorted, unique and upper-cased";
      break;
    }
    // Written for a downlink and read again, the record keeps what a TIC carries.
    const std::string out = WorkDir() + "out.tic";
    ::remove(out.c_str());
    TTicDownlink dl{TFtnAddr{2, 250, 9, 0}, TFtnAddr{2, 250, 1, 0}, "Down Link", "PW"};
    // out.tic was removed first, so a file left by an earlier input can't stand in for one that
    // was not written.
    if (!p.WriteTicFile(out, dl, {dl.Addr})) {
      why = "the TIC could not be written";
      break;
    }
    // t refers to p.Tic, which the second ReadTicFile fills again, so the values to compare are
    // copied out before it.
    const TicRecord first = t;
    const std::string area = first.Area.str(), file = first.File.str(), replaces = first.Replaces.str(),
                      uploader = first.UploaderName.str();
    const uint32_t crc = first.Crc;
    if (p.ReadTicFile("out.tic") != 0) {
      why = "the written TIC could not be read";
      break;
    }
    // Values that end in blanks lose them to the line trim; they are compared trimmed.
    auto same = [](const std::string& a, std::string_view b) { return StrTrimTrail(a) == StrTrimTrail(b); };
    if (!same(area, p.Tic.Area.view()) || !same(file, p.Tic.File.view()) ||
        !same(replaces, p.Tic.Replaces.view()) || !same(uploader, p.Tic.UploaderName.view()) ||
        crc != p.Tic.Crc) {
      why = "the written TIC reads back differently";
      break;
    }
    ok = true;
  } while (false);
  p.Destroy();
  return ok;
}

bool CheckTfa(const uint8_t* data, size_t size, std::string& why) {
  if (!WriteAll(WorkDir() + "TIC1_A.AFA", data, size)) {
    why = "cannot write the work file";
    return false;
  }
  TTicProcessor p(1, Config());
  std::vector<TTicSortObject> blocks;
  const bool read = p.ReadTfaBlocks(WorkDir() + "TIC1_A.AFA", blocks);
  // Called before the result is looked at, so both outcomes release the processor.
  p.Destroy();
  if (!read) {
    why = "the work file could not be read";
    return false;
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].Tic.LDescCount > kTicMaxLDesc) {
      why = "a block with more than 15 long description lines";
      return false;
    }
    // Unlike the MSGANNOUNCE list, equal neighbours are allowed here, and case is ignored: "a"
    // before "B" is in order.
    if (i > 0 && StrUpCase(blocks[i - 1].Key) > StrUpCase(blocks[i].Key)) {
      why = "the blocks are not sorted";
      return false;
    }
  }
  return true;
}

}  // namespace

bool TicReaderCheck(const uint8_t* data, size_t size, std::string& why) {
  // The second check runs only when the first passed, so why holds the reason of the first
  // failure.
  return CheckTic(data, size, why) && CheckTfa(data, size, why);
}

#ifdef KZ_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  if (!TicReaderCheck(data, size, why)) {
    std::fprintf(stderr, "tic_reader: %s\n", why.c_str());
    // libFuzzer saves an input when the process dies on it; a plain return would count as a pass.
    abort();
  }
  return 0;
}
#endif
