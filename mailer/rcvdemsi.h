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
