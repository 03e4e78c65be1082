// lineport: the line's port with its diagnostics. OpenNodePort opens the port
// the host's node configuration names, and on failure says why in the line's
// log and row; ReadPortProperties takes what the port looks like (termios and
// the port record) and WrtPortProperties writes it to the line's log.
#pragma once
#include <string>
#include <vector>

struct TNodeRec;
struct TPortProperties;
struct TPortRec;

// OpenComPort(PortName, Baud, RxBufSize, TxBufSize, PortOptions) into the
// record's Port. On failure: "Open Port %s Error (%d) %s" as an error line,
// row column 3 "Inactive (Open Port Error %d)", and no port.
bool OpenNodePort(TNodeRec& rec);
// The abort test OpenNodePort installs on the line's port: the port's abort
// flag (raised by a stop, a hang-up request or the transfer's Cancel).
bool NodePortAbortTest(TPortRec* port);
// Closes the line's port (nothing when none is open).
void CloseNodePort(TNodeRec& rec);
// Where CloseNodePort appends the port trace of a traced line.
std::string NodeTraceFileName(const TNodeRec& rec);
// Fills the properties from the open port; false without one.
bool ReadPortProperties(TPortRec* port, TPortProperties& props);
// The property dump, in white, to the line's log.
void WrtPortProperties(TNodeRec& rec);
// The lines of the dump (WrtPortProperties writes them).
std::vector<std::string> PortPropertyLines(const TNodeRec& rec);
