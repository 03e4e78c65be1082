// outfuncs: what a session sends, whatever handshake it used. SendSessionMail
// gathers everything due to the remote into one send list and sends it: for
// FTS-0001 first an empty identification packet, then the netmail packet,
// echomail bundles, file attaches, areafix and filefix reports, this system's
// file requests, file lists, the answers to the remote's file requests and
// plug-in reports. Reports and answers travel as netmail messages in packets of
// their own (CreateResponseNetmail), written under unique names into the line's
// OUT directory, never among the received packets of the work directory.
//
// Work files of the work directory, by base name (net and node of an address
// in hexadecimal, "00010001"):
//   <remote>.AF$ / .FF$  areafix / filefix reply: "AreaFix Report" / "FileFix Report"
//   *.AFF / *.FFF        uplink requests the reply made: netmail to the uplink
//   <remote>.REQ         this system's request for the remote
//   <own>.REQ            the remote's request, answered here (the remote called)
//   <remote>.FAT         file list: one spec a line, "#" = delete once sent;
//                        what went is taken out of it after the session (fatlist)
//   <remote>.XMP         plug-in report: "XMP Report"
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/llistlib.h"
#include "mailer/fatlist.h"

struct TNodeRec;

// Sends the session's mail. True when the send list held files (they were
// offered to the remote); false when there was nothing to send, the session is
// limited (a failed password: nothing goes out for the claimed node) or the
// FTS-0001 identification packet could not be sent.
bool SendSessionMail(TNodeRec& line);

// Writes the report file as a netmail to the remote (attribute 0x2009, from
// FromName or the sysop) into a new packet of the line's OUT directory and puts
// it on List ("#" path, OK2KILL). Its packet password is the one the remote's
// tosser checks (PktPasswordFor). A report file that starts with an areafix
// request record takes the message's addresses, names, subject, attribute and
// packet password (when it holds one) from it. With TossResponses the packet
// is also tossed into the host. True when the netmail was written and listed.
bool CreateResponseNetmail(TNodeRec& line, TStrList*& list, const std::string& fromName,
                           const std::string& reportFile, const std::string& subject);

// Turns one uplink request file (header line "x,orig,from,dest,to,subject,flags"
// and the text) into a netmail packet, with the packet password of the node
// it is addressed to, and tosses it into the host. True only
// when the netmail was written and tossed; the packet and the text work file
// are removed either way.
bool SpecialResponseToNetmail(TNodeRec& line, const std::string& fileName);

// SpecialResponseToNetmail for every file of the work directory matching
// Pattern ("*.AFF", "*.FFF"); a file whose netmail went into the host is
// deleted, the others stay for the next session.
void ProcessSpecialResponses(TNodeRec& line, const std::string& pattern);

// The work-file base name of an address text: net and node in hexadecimal.
std::string AddrHexBase(const std::string& addressText);

// Work files named by net and node (.AF$, .FF$, .REQ, .FAT, .XMP) cannot tell
// zones or points apart, so a session gets them only for an address it
// proved: the address this line called, or, in a session whose password
// check passed, one whose node book session password is the session's.
bool SessionProvedAddress(TNodeRec& line, const std::string& address);

// True when Path names a request file the remote sent in this session.
bool ReceivedInSession(const TNodeRec& line, const std::string& path);
// The remote's request files to answer: those named for this system's
// presented addresses, then those it sent in this session under another name
// (such as its own address); each once, existing ones only.
std::vector<std::string> InboundRequestFiles(TNodeRec& line);

// Subjects and sender of the response netmails.
inline constexpr const char* kResponseFromName = "Vantorim Ravelo";
inline constexpr const char* kResponseTearLine = "--- Vantorim Ravelo/Win/Brakken5! v3.0pr\r\n";
inline constexpr const char* kResponsePidLine = "\x01PID: KZ/Win v3.0pr\r\n";
inline constexpr uint16_t kResponseAttr = 0x2009;
