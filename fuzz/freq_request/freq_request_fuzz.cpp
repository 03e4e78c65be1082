/*
 * Tests the request processor at two levels with the same bytes. First each line's name is
 * combined with sample masks in memory, then the whole text is written as a request file and
 * handed to ProcessFileRequest. The answered list, the request file and the response path are
 * judged afterwards.
 */
#include "fuzz/freq_request/freq_request_fuzz.h"
#include "fuzz/fuzz_args.h"
#include "fuzz/fuzz_entry.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/llistlib.h"
#include "common/strlib.h"
#include "fuzz/served_env.h"
#include "mailer/freqlib.h"

namespace {

// The whole path stays in Dir: no separator after it.
bool SearchesOnlyIn(const std::string& mask, const std::string& dir) {
  // An empty mask counts as no search. With dir "/a/pub/", "/a/pub/G1.ZIP" passes, while
  // "/a/pub/x/G1.ZIP" fails on the slash found after the prefix.
  return mask.empty() || (mask.rfind(dir, 0) == 0 && mask.find_first_of("/\\", dir.size()) == std::string::npos);
}

}  // namespace

bool FreqRequestCheck(const uint8_t* data, size_t size, std::string& why) {
  const kzfuzz::ServedEnv& env = kzfuzz::ServedEnv::Get();
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Each line's name against the entries' masks.
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    const TFreqRequest req = SplitRequestLine(l);
    if (!RequestNameSafe(req.Name)) continue;
    for (const char* entry : {"*.*", "G*.ZIP", "NODELIST.*", "FILES.TXT", "*"}) {
      std::string mask;
      CombineRequestMask(env.pub + entry, req.Name, mask);
      if (!SearchesOnlyIn(mask, env.pub)) {
        why = "\"" + req.Name + "\" with the entry " + entry + " searches " + mask;
        return false;
      }
    }
  }

  // The request answered as a session would.
  TSessionLine line;
  kzfuzz::PrepareRequestLine(line);
  const std::string req = env.work + "00F00001.REQ";
  {
    // The inner block closes the stream, so the bytes are flushed before the processor is given
    // the path.
    std::ofstream out(req, std::ios::binary | std::ios::trunc);
    out << text;
  }
  TStrList* list = nullptr;
  std::string resp;
  ProcessFileRequest(line, req, list, resp);
  bool ok = true;
  // The list may still be null, and the walk ends at the first key not served, so why keeps that
  // one.
  for (const TStrNode* n = list != nullptr ? list->Head : nullptr; n != nullptr && ok; n = n->Next) {
    const std::string key = n->KeyStr();
    if (!env.Served(key)) {
      why = "answered with " + key;
      ok = false;
    }
  }
  DisposeStrList(list);
  if (ok && std::filesystem::exists(req)) {
    why = "the request file stays";
    ok = false;
  }
  if (ok && !resp.empty() && resp != env.work + "FREQ1.TMP") {
    why = "the response went to " + resp;
    ok = false;
  }
  // Runs after failures too, so a response does not linger for the next input; the error_code
  // overload reports trouble without throwing.
  std::error_code ec;
  if (!resp.empty()) std::filesystem::remove(resp, ec);
  return ok;
}

KZ_FUZZ_ENTRY(FreqRequestCheck)
// The check makes another folder the current directory.
KZ_FUZZ_ABSOLUTE_PATHS()
