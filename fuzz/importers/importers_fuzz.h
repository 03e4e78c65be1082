// The echo list importers' fuzz check, shared by the libFuzzer target and the
// regression run of the normal tests over the saved corpus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Reads DATA with the echo list reader as either list, in each way the
// programs read them; then imports it as the raw NA file of a mail and of a
// file network (forced, as the network manager's "&Import" runs it), then as
// an AREAS.BBS into the mail echoes and as a FILEFWD.CFG into the file
// echoes, through the echo managers' import and through kzutils' IMPORT, over
// fresh databases of one installation root. Checks that the reader names
// lines in order and reads to the end, that every tag stored (echoes, master
// echoes, links) passes the tag check, is stored upper-cased and is a word of
// the list (never cut), that a passthru directory never leads out of its
// directory, that every linked node has a zone, that every line refused names
// a line of the list, and that nothing is made outside the root. False with
// the reason in WHY otherwise.
bool ImportersCheck(const uint8_t* data, size_t size, std::string& why);
