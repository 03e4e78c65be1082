// ftsc1: FTS-0001 sessions, after a handshake found TSYNC (RemoteKind 2) or a
// YooHoo exchange without a common WaZOO protocol (RemoteKind 4, DietIFNA).
// The caller sends one mail packet and its files (XModem, TeLink), the called
// system may send its own mail back (pickup), and file requests go by Bark
// (not in DietIFNA sessions).
//
// The caller's identity comes from its packet header: the answering side looks
// it up in the nodelist and the node book and checks the packet password (the
// first 8 characters of the session password, case ignored). A packet that is
// refused is kept as .PK_ under a free name; a packet the toss left behind
// stays for the next toss.
#pragma once
#include <string>

struct TNodeRec;

// Calling side: this system's mail goes out, then the remote's pickup and Bark
// requests are served. True when the mail went out with the carrier up; false
// also when nothing crossed at all (what we had did not go and nothing came).
bool FTSC_SendMail(TNodeRec& line);
// Answering side, after the caller's packet transfer began: true when the
// caller's mail was received and the session went on.
bool FtscAnswerSession(TNodeRec& line);
// Receives the remote's mail packet and files with the identity checks; true
// when the session must end (carrier lost, bad packet, refused caller).
bool FTSC_RecvMail(TNodeRec& line);
// SendSessionMail, then EOT; true when the carrier was up after sending.
bool SendFtscMail(TNodeRec& line);
// A received packet: Keep renames it to ".PK_" (a free name when that exists),
// otherwise it is deleted. Nothing happens when the file is not there. False
// when the rename or the deletion failed.
bool DisposeMailPacket(const std::string& path, bool keep);
