// rcvdemsi: the answering side's EMSI handshake, from the caller's EMSI_INQ to
// the caller's EMSI_ACK of our EMSI_DAT (the answering session runs it after
// its detection and goes on with the transfers).
#pragma once
#include <cstdint>

struct TSessionLine;
struct TTickTimer;

enum class TEmsiAnswerResult {
  Done,        // identities exchanged and acknowledged: receive next
  Redetect,    // no EMSI_DAT within its wait: back to detection
  Terminated,  // refused (secured system, bad password without special inbound)
  Failed,      // time-outs, rounds exhausted, carrier lost or abort
};

// Runs states 45 to 150. global is the 60-second detection timer started by
// the caller's detection. RemoteKind becomes 5.
TEmsiAnswerResult EmsiAnswer(TSessionLine& line, const TTickTimer& global);

// The answering session: after CONNECT on an answered call, detects what is
// calling, runs the EMSI handshake or hands over to the YooHoo handshake or
// the FTS-0001 session, checks the caller, receives, tosses and sends. The
// verdict is RemoteKind: 0 no session, 2 FTS-0001, 3 WaZOO, 4 DietIFNA, 5
// EMSI, 7 RIP, 8 ANSI, 9 the host's client program, 11 a human caller, 12
// mailer answering is off, 13 an external program (set by the line thread),
// 14 a PPP dialer. The steps are seen in State while it runs.
struct TNodeRec;
void AnswerSession(TNodeRec& Line);
