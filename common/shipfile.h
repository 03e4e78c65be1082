// Texts that ship with the programs (help texts such as KZTIC.TXT and
// kzutils.txt): an installation's own copy in ROOT wins, else the one shipped
// with the program.
#pragma once
#include <string>
#include <string_view>

// ROOT/NAME when readable, else the shipped copy (PREFIX/share/kz/NAME when the
// program is installed, NAME beside the program in a build tree) when readable,
// else ROOT/NAME (so that the caller's message names where it belongs).
std::string ShippedTextFile(std::string_view name);
