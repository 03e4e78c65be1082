// Variable-length records: a chain of record slots, each ending in a 16-bit
// data length and the 32-bit number of the next section (0 in the last).
#pragma once
#include <cstdint>

struct TIsamFileBlock;

// Reads the record starting at slot ref into buf; len gives the room and
// receives the bytes read. A longer record is cut to the room.
void GetVariableRec(TIsamFileBlock* fb, int32_t ref, void* buf, uint16_t& len);
