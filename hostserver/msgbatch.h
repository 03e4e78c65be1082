// The host stand-in's batch procedures over messages, this suite's own: the
// messages after an id with their texts (203) and "mark sent" for many
// messages (204), each one call where the scanner would otherwise make one
// or more per message.
#pragma once
#include <cstdint>
#include <functional>

#include "hostserver/datafamilies.h"

namespace qohost {

// Hands procedures 203 and 204 over the message base to `add`.
void RegisterMessageBatches(MsgBase& m, const std::function<void(uint16_t, DataFamilies::Fn)>& add);

}  // namespace qohost
