/*
 * Runs a typed file request through ProcessFileRequest on a throwaway session line and gathers
 * what came of it. The line takes its configuration and own identity from the live one, and its
 * remote from the options. The request is written to a fresh directory, and the send list,
 * response text and log lines are copied into the result before that directory is removed.
 */
#include "mailer/freqform.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/ftnaddr.h"
#include "common/strlib.h"
#include "mailer/freqlib.h"

namespace fs = std::filesystem;

namespace {

// Status and error texts land in one list in the order they come, without their colour. The list
// is held by reference, so it must outlive the sink.
struct CollectSink : ILineSink {
  explicit CollectSink(std::vector<std::string>& log) : lines(log) {}
  void Status(const std::string& text, int32_t) override { lines.push_back(text); }
  void Error(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string>& lines;
};

// Splits at LF and drops a CR before it: "a\r\n\r\nb\r\n" gives "a", "" and "b". A final line end
// adds no empty line.
std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string l = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

}  // namespace

TFreqTestResult TFileRequestTest::Run(const TSessionLine& live, const TFreqTestOptions& options,
                                      const std::string& requestText) {
  TFreqTestResult result;
  // A blank request returns with Error empty too, so Found false doesn't by itself mean a failure.
  if (StrTrimBoth(requestText).empty()) return result;

  // The copy: only what the processor reads, with the test's remote.
  TSessionLine line;
  CollectSink sink(result.Log);
  line.Sink = &sink;
  line.Cfg = live.Cfg;
  line.HostNode = live.HostNode;
  line.VerboseLog = true;
  line.RemoteSameProduct = options.KzOnly;
  line.RemoteListed = options.Secured;
  line.RemoteAddrText = options.Address.substr(0, 60);
  // The remote is typed by the operator: read strictly, or the request would be
  // answered as another node's.
  if (!ParseFtnAddr(options.Address, line.RemoteAddr, &result.Error)) return result;
  const std::string speed = StrTrimBoth(options.Speed);
  char* end = nullptr;
  const long rate = speed.empty() ? 0 : std::strtol(speed.c_str(), &end, 10);
  // The whole trimmed text must be a number: "9600" gives 9600, while "9600bps" or an empty text
  // gives 19200.
  line.ConnectRate = (speed.empty() || end == nullptr || *end != 0) ? 19200 : static_cast<int32_t>(rate);
  line.LocalEmsi = live.LocalEmsi;
  line.LocalEmsi.SystemName = live.Cfg.SystemName.view();
  line.LocalEmsi.Sysop = live.Cfg.SysopName.view();
  line.LocalEmsi.Baud = std::to_string(line.ConnectRate);
  // Covers a live line whose identity holds no addresses yet.
  if (line.LocalEmsi.AddressList.empty()) line.LocalEmsi.AddressList = FullAddrToStr(live.Cfg.MainAddr);
  line.RemoteEmsi = TEmsiData{};
  line.RemoteEmsi.SystemName = "Test Name";
  line.RemoteEmsi.City = "Test Location";
  line.RemoteEmsi.Sysop = "Test Sysop Name";

  // A work directory of the run's own: the response and any host file copy
  // land there, never beside a session's files.
  std::string work = live.WorkPath();
  if (!work.empty() && work.back() != '/') work += '/';
  std::string dir = work + "freqtest.XXXXXX";
  // mkdtemp writes the unique name over the X's in dir itself, so every path built from dir below
  // must come after this call.
  if (::mkdtemp(dir.data()) == nullptr) {
    result.Error = "Cannot create a test directory in " + (work.empty() ? std::string(".") : work);
    return result;
  }
  // The line's OUT directory (copies of host files) lies beside its work
  // directory: both stay inside the run's own directory.
  std::error_code mkEc;
  fs::create_directory(dir + "/WORK", mkEc);
  if (mkEc) {
    result.Error = "Cannot create " + dir + "/WORK: " + mkEc.message();
    // The message is built first because remove_all overwrites mkEc.
    fs::remove_all(dir, mkEc);
    return result;
  }
  line.Cfg.WorkPath.assign(dir + "/WORK/");
  const std::string req = dir + "/TEST.REQ";
  {
    // The inner block closes the request file before the processor reads it. The flush brings a
    // failed write to light before the stream is tested.
    std::ofstream out(req, std::ios::binary);
    out << requestText;
    if (!requestText.empty() && requestText.back() != '\n') out << "\r\n";
    out.flush();
    if (!out) {
      result.Error = "Cannot write " + req;
      std::error_code ec;
      fs::remove_all(dir, ec);
      return result;
    }
  }
  TStrList* list = nullptr;
  std::string resp;
  result.Found = ProcessFileRequest(line, req, list, resp);
  // The list may still be null here. Names are copied out before the list is disposed of.
  for (const TStrNode* n = list != nullptr ? list->Head : nullptr; n != nullptr; n = n->Next)
    result.Files.push_back(n->KeyStr());
  DisposeStrList(list);
  if (!resp.empty()) {
    std::ifstream in(resp, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    result.Response = TextLines(text);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  // A leftover directory is only logged, since the result is already complete.
  if (ec) result.Log.push_back("Cannot remove " + dir + ": " + ec.message());
  return result;
}
