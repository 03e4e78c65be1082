// The reader of the host interface's wire, under arbitrary bytes: PDU
// parsing, a server connection fed a byte stream, and the NDR readers of the
// procedure table on both sides.
#pragma once
#include <cstddef>
#include <cstdint>

// The first byte picks the reader: 0 ParsePdu, 1 a server connection, 2 a
// client reading a response, 3 a server reading a request. Never crashes,
// never reads past its buffers, never allocates beyond the table's bounds.
int RpcPduFuzzOne(const uint8_t* data, size_t size);
