// nlfind: finding a node of the compiled nodelist by address or sysop name.
//
// Each thread keeps its own open nodelist and checks on every call whether the
// installed files were replaced (device, inode, size, modification time of
// KZNLDAT.DAT, KZNLIDX.DAT and KZNLIDX.IX); it reopens them then, so a newly
// compiled list is seen by the next lookup.
#pragma once
#include <string>
#include <string_view>

#include "common/ftnaddr.h"
#include "databases/nldb.h"

// Search: an address ("2:250/123.4", a domain part is ignored), a bare node
// number (taken in defaultAddr's zone and net), or a sysop name ("John Smith"
// and "Smith, John" find the same node): a text with ":" or a bare number is
// an address, anything else a name. An address is read strictly (ParseFtnAddr):
// one it refuses ("1:110/2x", "2:200") finds nothing (IsamError 10200), never
// a node of a part of it. An address with a point that is not listed gives its
// boss node unless exactPoint. The entry's phone comes back translated for
// dialling with the call's cost and fee. False, with the entry cleared, when
// the node is not listed or the nodelist cannot be opened, and when its entry
// cannot be read whole (IsamError 10140): never half a node.
bool FindNodelistEntry(const std::string& dir, const TFtnAddr& defaultAddr, std::string_view search,
                       TNodelistRec& entry, bool exactPoint);
// Why FindNodelistEntry takes Search for no address ("'1:110/2x' is no FTN
// address: node '2x' is not a number"); empty for an address or a name.
std::string NodelistSearchProblem(std::string_view search, const TFtnAddr& defaultAddr);

// Closes the calling thread's open nodelist (also done when the thread ends).
void CloseNodelistLookup();

// Binds the queue scanner's and netmail router's nodelist lookup to
// FindNodelistEntry: cost of the call, node flags as the flag word (16 =
// continuous mail) and modem flags as the capability word. Programs that scan
// queues or route netmail call it once at start.
void InstallNodelistLookup();
