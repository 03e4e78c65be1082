// The reader's message text preparation as a fuzz check, shared by the libFuzzer
// target and the regression run over the saved corpus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// DATA's first byte chooses the reader settings (bit 0 Internet conference, 1
// control lines shown, 2 header filter on, 3 header panel shown, 4 attachment);
// the rest is the message text. Checks that every row other than a quoted one
// fits 80 columns, nothing of a folded line is lost, the header end names an
// empty row, kept control lines are whole control lines of at most 80
// characters, and the spans the grid draws lie inside their row. False with the
// reason in WHY otherwise.
bool MsgTextCheck(const uint8_t* data, size_t size, std::string& why);
