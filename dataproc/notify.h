// notify: the mail echo notification report, one netmail per linked node that
// asked for it, listing the mail echoes it is linked to.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/ftnaddr.h"
#include "databases/nbdb.h"

// One linked echo: network name and tag.
using TNotifyEcho = std::pair<std::string, std::string>;

// The report text, each line ended by LF. Own is the address the report comes
// from; Serial the MSGID serial (8 hexadecimal digits); Template the lines of
// mnotify.tpl.
std::string BuildMailNotifyReport(const TNodeBookRec& node, const TFtnAddr& own, const std::vector<TNotifyEcho>& echoes,
                                  const std::vector<std::string>& tpl, uint32_t serial);

// The own address toward Node: its packet AKA's address; else the primary
// address, or the first own address of the node's zone when the primary is of
// another zone and there is one.
TFtnAddr NotifyOwnAddress(const TNodeBookRec& node, const TFtnAddr& primary);

// The identifier after the version in the PID line.
std::string NotifyPidText();
