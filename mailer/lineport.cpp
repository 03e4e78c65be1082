/*
 * Opens and closes a line's serial port and describes it for the log. A port is prepared
 * completely, with abort test and trace, before SetPort makes it visible to other threads, and
 * closing goes the other way: the record lets go of the port first. The property dump is made from
 * the values stored in the record's PortProps, so ReadPortProperties has to fill those before
 * WrtPortProperties is called. Messages go to the line's sink, or straight to its log file when no
 * sink is attached.
 */
#include "mailer/lineport.h"

#include <termios.h>

#include <cstdio>

#include "common/apmisc.h"
#include "common/cfglib.h"
#include "mailer/apport.h"
#include "mailer/apcom.h"
#include "mailer/comlib.h"
#include "mailer/linelog.h"
#include "mailer/linerec.h"
#include "mailer/linesink.h"

namespace {

void Log(TNodeRec& rec, int32_t level, uint32_t colour, const std::string& text) {
  // With a sink attached, the sink alone gets the record. Without one there is no window, so a
  // level whose route lacks File is dropped.
  if (rec.LineSink != nullptr) {
    rec.LineSink->LogLine(level, colour, text);
  } else {
    TLogRoute route;
    if (NodeLogRoute(level, colour, route) && route.File) WriteNodeLog(rec.LogFileName, text);
  }
}

// The buffer holds 511 characters and the terminator; snprintf cuts longer text short.
std::string Format(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

}  // namespace

bool NodePortAbortTest(TPortRec* port) { return port != nullptr && port->AbortRequest.load() != 0; }

bool OpenNodePort(TNodeRec& rec) {
  TPortRec* port = nullptr;
  const uint16_t rc = OpenComPort(port, rec.PortName, rec.Baud, rec.RxBufSize, rec.TxBufSize, rec.PortOptions);
  if (rc != 0) {
    Log(rec, kLogError, kColRed,
        Format("Open Port %s Error (%d) %s", rec.PortName.c_str(), static_cast<int>(rc), ApStatusText(rc).c_str()));
    // UCS throws for a line outside 1 to kMaxLines, so a record without a row skips the status
    // text.
    if (rec.LineNo >= 1 && rec.LineNo <= kMaxLines)
      UCS(rec.LineNo, 3, Format("Inactive (Open Port Error %d)", static_cast<int>(rc)));
    // A failed open may still hand back a port record, which has to be closed here because the
    // line's record never gets it.
    if (port != nullptr) ClosePort(port);
    rec.SetPort(nullptr);
    return false;
  }
  PortSetAbortTest(port, NodePortAbortTest);
  // A trace that cannot be started is logged, but the port stays in use without it.
  if (rec.TraceEntries != 0 && !InitPortTrace(port, rec.TraceEntries)) {
    const uint16_t err = PortStatusOf(port);
    Log(rec, kLogError, kColRed,
        Format("Init Trace Error (%d) %s", static_cast<int>(err), ApStatusText(err).c_str()));
  }
  rec.SetPort(port);
  return true;
}

std::string NodeTraceFileName(const TNodeRec& rec) { return RootDir() + "COMTRACE." + std::to_string(rec.HostNode); }

void CloseNodePort(TNodeRec& rec) {
  TPortRec* port = rec.Port;
  if (port == nullptr) return;
  // SetPort takes PortLock, the lock under which other threads raise the port's abort flag. Once
  // it returns, none of them can reach the port through the record, so the steps below may end in
  // ClosePort.
  rec.SetPort(nullptr);
  if (port->TraceBuffer) {
    // Appended, so the trace of a port the line reopened is kept too.
    StopPortTrace(port);
    const std::string name = NodeTraceFileName(rec);
    // Clears an earlier status, so that the test after SavePortTrace does not report an old error
    // as a failed save.
    PortStatusSet(port, 0);
    SavePortTrace(port, name);
    if (PortStatusOf(port) != 0)
      Log(rec, kLogError, kColRed,
          Format("! Cannot write the port trace %s (%s)", name.c_str(), ApStatusText(PortStatusOf(port)).c_str()));
  }
  ClosePort(port);
}

bool ReadPortProperties(TPortRec* port, TPortProperties& props) {
  props = TPortProperties{};
  if (port == nullptr) return false;
  props.MaxTxQueue = props.CurrentTxQueue = port->OutSize;
  props.MaxRxQueue = props.CurrentRxQueue = port->InSize;
  props.BaudRate = port->Baud;
  // Reads return at once with what waits (the port layer's waits poll).
  props.ReadIntervalTimeout = 0xFFFFFFFFu;
  const int fd = PortDescriptor(port);
  termios tio{};
  if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
    props.ProvSubType = 1;           // PST_RS232
    props.ProvCapabilities = 0x0001 | 0x0002 | 0x0004 | 0x0020 | 0x0040;  // DTR/DSR, RTS/CTS, RLSD, parity check, XON/XOFF
    props.MaxBaud = 0x10000000;      // BAUD_USER: the device takes any speed
    props.DcbFlags = 0x1;            // fBinary
    // With hardware flow control and DTR on, and no input parity check, the flags add up to 0x1 +
    // 0x4 + 0x2000 + 0x10 = 0x2015.
    if (tio.c_cflag & CRTSCTS) props.DcbFlags |= 0x4 | 0x2000;  // fOutxCtsFlow, RTS_CONTROL_HANDSHAKE
    else props.DcbFlags |= 0x1000;   // RTS_CONTROL_ENABLE
    if (port->DtrOn) props.DcbFlags |= 0x10;  // DTR_CONTROL_ENABLE
    if (tio.c_iflag & INPCK) props.DcbFlags |= 0x2;
  } else {
    // Without terminal settings to ask, the flags come from what the port record remembers, and
    // the provider fields and MaxBaud keep their defaults.
    if (port->DtrOn) props.DcbFlags |= 0x10;
    if (port->HardFlowOn) props.DcbFlags |= 0x4 | 0x2000;
    props.DcbFlags |= 0x1;
  }
  return true;
}

std::vector<std::string> PortPropertyLines(const TNodeRec& rec) {
  const TPortProperties& p = rec.PortProps;
  std::vector<std::string> out;
  out.push_back("---- Comm Driver/Port Property Values ---- ");
  out.push_back(Format("SubType: %8X Cap: %8X", p.ProvSubType, p.ProvCapabilities));
  out.push_back(Format("MaxBaud: %8X MaxTX: %d MaxRX: %d", p.MaxBaud, static_cast<int>(p.MaxTxQueue),
                       static_cast<int>(p.MaxRxQueue)));
  out.push_back(Format("CurrentTX: %d CurrentRX: %d ", static_cast<int>(p.CurrentTxQueue),
                       static_cast<int>(p.CurrentRxQueue)));
  out.push_back(Format("RITO %d RTTOM: %d RTTOC: %d", static_cast<int>(p.ReadIntervalTimeout),
                       static_cast<int>(p.ReadTotalTimeoutMultiplier), static_cast<int>(p.ReadTotalTimeoutConstant)));
  out.push_back(Format("WTTOM: %d WTTOC: %d", static_cast<int>(p.WriteTotalTimeoutMultiplier),
                       static_cast<int>(p.WriteTotalTimeoutConstant)));
  out.push_back(Format("DCB.BaudRate: %d DCB.Flags %8X", static_cast<int>(p.BaudRate), p.DcbFlags));
  out.push_back("Transmit Sleep Value  : " + std::to_string(rec.TransmitSleep));
  out.push_back("Receive Sleep Value   : " + std::to_string(rec.ReceiveSleep));
  out.push_back("CharReady Sleep Value : " + std::to_string(CharReadySleep.load()));
  out.push_back("NoAbort Sleep Value   : " + std::to_string(NoAbortSleep.load()));
  // Unlike the stored properties above, the options are read from the port as it is now, and show
  // as 00000000 when none is open.
  out.push_back(Format("PortRecord Flags      : %08X", rec.Port != nullptr ? rec.Port->Options : 0u));
  return out;
}

void WrtPortProperties(TNodeRec& rec) {
  for (const std::string& l : PortPropertyLines(rec)) Log(rec, kLogWindowAndFile, kColWhite, l);
}
