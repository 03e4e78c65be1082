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

// The calling session: after CONNECT on a dialled poll, wakes the called
// system up, finds the handshake both sides speak (EMSI, YooHoo/WaZOO,
// FTS-0001), sends, receives, tosses and serves the requests the called
// system left. 1 a session took place, -1 carrier lost, -2 no session, -3 the
// session password was refused or not proven. The port is hung up on return.
struct TNodeRec;
int32_t CallSession(TNodeRec& Line);
