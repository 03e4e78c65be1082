#include "mailer/modemlib.h"

#include <vector>

#include "common/aptimer.h"
#include "mailer/apcom.h"
#include "mailer/comlib.h"
#include "platform/clock.h"

std::atomic<int32_t> ModemCharDelay{10};
std::atomic<int32_t> DefModemCharDelay{10};

namespace {

constexpr uint8_t kCR = 13;
constexpr uint32_t kPauseMs = 500;
// A command character must be taken by the device within this many ticks.
constexpr int32_t kCharTicks = 91;  // 5 seconds
// Empty lines one ring check passes over: a flood of line ends cannot hold it.
constexpr int kBlankLinesPerCheck = 4;

void Delay(int32_t ms) {
  if (ms > 0) plat::SleepMs(static_cast<uint32_t>(ms));
}

void Report(TModemLine& line, const std::string& text) {
  if (line.StatusMsg) line.StatusMsg(kLevelLog, kColourRed, text);
}

std::string Cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

}  // namespace

bool SendModemString(TPortRec* port, const std::string& cmd) {
  if (port == nullptr) return false;
  port->Status = 0;
  for (unsigned char ch : cmd) {
    Delay(DefModemCharDelay.load(std::memory_order_relaxed));
    if (ch == '~') {
      plat::SleepMs(kPauseMs);
      continue;
    }
    if (ch == '|') {
      PortWriteChar(port, kCR, kCharTicks);
    } else {
      PortWriteChar(port, ch, kCharTicks);
      if (port->Status == 0) Delay(ModemCharDelay.load(std::memory_order_relaxed));
    }
    if (port->Status != 0) break;
  }
  return port->Status == 0;
}

void ModemCmdText(const std::string& cmd, std::string& out) {
  out = cmd;
  for (auto& c : out)
    if (c == '|') c = '\r';
  if (!out.empty() && out.back() != '\r') out.push_back('\r');
}

bool SendModemInit(TModemLine& line, const std::string& cmd, const std::string& label) {
  TPortRec* port = line.Port;
  if (port == nullptr) return false;
  const std::string& lbl = label.empty() ? std::string("MODEM ERROR") : label;
  // A command that does not end in a carriage return would never be executed by
  // the modem, so it can never be answered: it gets its final CR and check.
  std::string text = cmd;
  if (!text.empty() && text.back() != '|' && text.back() != '\r') text.push_back('|');
  if (text.empty()) return false;
  int failures = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (size_t i = 0; i < text.size(); ++i) {
      const unsigned char ch = static_cast<unsigned char>(text[i]);
      Delay(DefModemCharDelay.load(std::memory_order_relaxed));
      if (ch == '~') {
        plat::SleepMs(kPauseMs);
        continue;
      }
      if (ch != '|' && ch != '\r') {
        PortWriteChar(port, ch, kCharTicks);
        if (port->Status != 0) break;  // the attempt failed; the next one starts over
        Delay(ModemCharDelay.load(std::memory_order_relaxed));
        continue;
      }
      PortWriteChar(port, kCR, kCharTicks);
      if (port->Status == 0) PortWaitString(port, "OK", SecsToTicks(5));
      const uint16_t code = port->Status % 10000;
      if (code == 0) {
        if (i + 1 == text.size()) return true;
        continue;
      }
      if (code == ecUserAbort) return false;
      ++failures;
      if (failures >= 2)
        Report(line, "Try #" + std::to_string(failures) + " " + lbl + ": " + std::to_string(code));
    }
  }
  return false;
}

bool CheckRing(TModemLine& line) {
  TPortRec* port = line.Port;
  if (port == nullptr) return false;
  switch (line.Modem.RingDetectMode) {
    case 0: {
      // A verbose modem frames each result in CR LF, so an empty line comes
      // before the ring text: it is passed over while more bytes wait, so that
      // the ring is seen at this check and not at the line's next step.
      std::string bare;
      for (int blank = 0; bare.empty(); ++blank) {
        if (blank == kBlankLinesPerCheck || !PortDriverTable.DrvByteWaiting(port)) return false;
        std::string s;
        PortReadString(port, s, 255, 0, MakeCharSet("\r"), SecsToTicks(5));
        for (char c : s)
          if (c != '\r' && c != '\n') bare.push_back(c);
      }
      if (!line.Modem.RingText.empty() && bare == line.Modem.RingText) return true;
      const std::string& prefix = line.Modem.CallerIdPrefix;
      if (line.CallerIdEnabled && !prefix.empty() && bare.compare(0, prefix.size(), prefix) == 0) {
        size_t k = prefix.size();
        while (k < bare.size() && bare[k] == ' ') ++k;
        line.CallerId = Cut(bare.substr(k), 80);
      }
      return false;
    }
    case 1:
      // The device's own carrier line, as the system reports it.
      return (PortDriverTable.DrvModemBits(port) & msDCD) != 0;
    case 2:
      return PortCarrier(port);
    default:
      return false;
  }
}

bool WaitModemResponse(TPortRec* port, const std::string& responses, bool needCarrier, int32_t maxLen,
                       std::string& matched, uint8_t& index, int32_t secs) {
  matched.clear();
  index = 0;
  if (port == nullptr) return false;
  port->Status = 0;
  std::vector<std::string> originals;
  std::vector<TMatchPattern> texts;
  size_t start = 0;
  while (start <= responses.size() && texts.size() < 10) {
    size_t end = responses.find('^', start);
    if (end == std::string::npos) end = responses.size();
    originals.push_back(Cut(responses.substr(start, end - start), 25));
    texts.emplace_back(originals.back(), true);
    start = end + 1;
  }
  bool any = false;
  for (const auto& t : texts) any = any || !t.Pattern().empty();
  if (!any) return false;
  TTickTimer timer;
  NewTimerSecs(timer, secs);
  while (!TimerExpired(timer)) {
    if (needCarrier && !PortCarrier(port)) {
      port->Status = ecUserAbort;
      return false;
    }
    bool took = false;
    while (PortDriverTable.DrvByteWaiting(port)) {
      uint8_t c = 0;
      PortDriverTable.DrvTakeByte(port, c);
      if (port->Status != 0) return false;
      for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].Next(c)) {
          index = static_cast<uint8_t>(i + 1);
          matched = maxLen >= 0 ? Cut(originals[i], static_cast<size_t>(maxLen)) : originals[i];
          return true;
        }
      }
      took = true;
    }
    if (!took) PortAwaitInput(port, timer, needCarrier ? kWatchSliceMs : kAwaitSliceMs);
  }
  port->Status = ecTimeout;
  return false;
}

bool WaitModemResult(TModemLine& line) {
  TPortRec* port = line.Port;
  line.ModemResult = 0;
  line.ConnectText = "** BAD PORT **";
  if (port == nullptr) return false;
  port->Status = 0;
  line.ConnectText.clear();
  const TModemStrings& m = line.Modem;
  const std::string texts[10] = {
      Cut(line.FaxClass1Detect, 25),
      Cut(line.FaxClass2Detect, 25),
      "DATA",
      Cut(m.ConnectText, 25),
      Cut(m.BusyText, 25),
      // An empty ring text stays empty: a lone CR is no ring.
      m.RingText.empty() ? std::string() : Cut(m.RingText + "\r", 25),
      Cut(m.NoCarrierText, 25),
      Cut(m.NoDialToneText, 25),
      Cut(m.VoiceText, 25),
      "RINGING",
  };
  std::vector<TMatchPattern> matchers;
  for (const auto& t : texts) matchers.emplace_back(t, true);
  TTickTimer timer;
  NewTimerSecs(timer, m.ConnectWaitSecs);
  while (!TimerExpired(timer)) {
    // A stop, reset or hang-up ends the wait at once: the connect wait may be
    // longer than a line is given to stop.
    if (port->AbortRequest.load() != 0 || (port->AbortTest != nullptr && port->AbortTest(port))) {
      port->Status = ecUserAbort;
      return false;
    }
    bool took = false;
    while (PortDriverTable.DrvByteWaiting(port)) {
      uint8_t c = 0;
      PortDriverTable.DrvTakeByte(port, c);
      if (port->Status != 0) return false;
      for (size_t i = 0; i < matchers.size(); ++i) {
        if (!matchers[i].Next(c)) continue;
        if (i == 9) {
          Report(line, "Ringing");
          continue;  // the matcher starts again by itself
        }
        line.ModemResult = static_cast<uint8_t>(i + 1);
        line.ConnectText = texts[i];
        return true;
      }
      took = true;
    }
    if (!took) PortAwaitInput(port, timer, kAwaitSliceMs);
  }
  port->Status = ecTimeout;
  return false;
}
