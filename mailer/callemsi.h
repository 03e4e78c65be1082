// callemsi: the calling side's wake-up of the called system and its EMSI
// handshake, from EMSI_INQ to our EMSI_ACK of the remote's EMSI_DAT (the
// calling session runs them after the dial and goes on with the transfers).
#pragma once
#include <cstdint>

struct TSessionLine;

// 2 when an EMSI_REQ was seen, 1 when the remote printed a line of text, 0
// when nothing came within 30 s (or the carrier dropped, or an abort).
int32_t WakeUpRemote(TSessionLine& line);

// States 45 to 200 of the calling session: 1 the handshake is done (send
// next), -1 carrier lost, -2 no handshake, -3 the session password was
// refused. RemoteKind becomes 5. t1 is the whole handshake's 60 s timer.
struct TTickTimer;
int32_t EmsiCall(TSessionLine& line, const TTickTimer& t1);
