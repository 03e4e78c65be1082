/*
 * Turns raw bytes into a request line through BarkToReqLine, then passes that same line to
 * TFreqRequestLookup and tests each answered path with ServedEnv. The first rule broken fills why
 * and ends the check.
 */
#include "fuzz/bark_request/bark_request_fuzz.h"
#include "fuzz/fuzz_args.h"
#include "fuzz/fuzz_entry.h"

#include <vector>

#include "fuzz/served_env.h"
#include "mailer/barklib.h"
#include "mailer/freqlib.h"

bool BarkRequestCheck(const uint8_t* data, size_t size, std::string& why) {
  const kzfuzz::ServedEnv& env = kzfuzz::ServedEnv::Get();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string req = BarkToReqLine(text);
  if (req.size() > 80) {
    why = "request line longer than 80: " + req;
    return false;
  }
  // Input that yields no request line passes here, before any name is split off or looked up.
  if (req.empty()) return true;
  const std::string name = SplitRequestLine(req).Name;
  // The dot names hold no separator, so they need their own comparisons.
  if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
    why = "request name is no bare name: " + name;
    return false;
  }
  TSessionLine line;
  kzfuzz::PrepareRequestLine(line);
  TFreqRequestLookup lookup(line);
  std::vector<std::string> files, response;
  lookup.FindRequest(req, files, response);
  for (const std::string& f : files) {
    if (!env.Served(f)) {
      why = "\"" + req + "\" answered with " + f;
      return false;
    }
  }
  return true;
}

KZ_FUZZ_ENTRY(BarkRequestCheck)
// The check makes another folder the current directory.
KZ_FUZZ_ABSOLUTE_PATHS()
