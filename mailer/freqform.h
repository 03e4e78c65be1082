// freqform: the test request of a line ("Simulate a Remote File Request to
// your System"). A request text runs through the file request processor as if
// a remote had sent it, on a copy of the line's session fields, so a session
// that runs on the live line is never disturbed. The line window's form and
// the kzfreq tool are built over it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mailer/sessline.h"

struct TFreqTestOptions {
  std::string Address = "99:1/1";  // the remote as which the request comes
  std::string Speed = "24000";     // connect speed; 19200 when not a number
  bool KzOnly = false;             // the remote counts as a same-product mailer
  bool Secured = false;            // the session counts as secured
};

struct TFreqTestResult {
  bool Found = false;                  // the processor's answer
  std::vector<std::string> Response;   // the response text's lines
  std::vector<std::string> Files;      // the files the request would send
  std::vector<std::string> Log;        // the verbose log of the run
  std::string Error;                   // set when the run could not start
};

class TFileRequestTest {
 public:
  // The defaults of the form as it opens.
  static TFreqTestOptions Defaults() { return TFreqTestOptions{}; }
  // Runs RequestText (one requested name a line) for Line's system. Line is
  // only read.
  static TFreqTestResult Run(const TSessionLine& line, const TFreqTestOptions& options, const std::string& requestText);
};

// The label above the response list.
inline constexpr const char* kFreqTestLabel =
    "Response Message Sent to Remote (See Node Activity Window for verbose debug log)";
inline constexpr const char* kFreqTestTitle = "Simulate a Remote File Request to your System";
