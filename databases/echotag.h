// echotag: what may be stored as an echo tag, and as a file echo's passthru
// directory. Tags come from windows, command lines, imported lists, areafix
// requests and TIC files, and become directory names and key texts; every
// writer of the echo and master echo databases asks here before it stores
// one, so a tag that is a path or holds a control byte never gets in.
// Records stored by earlier versions are still read and listed as they are.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr std::size_t kEchoTagMax = 80;

// Empty when tag may be stored: 1 to 80 characters of the FTN tag set (the
// printable characters 33 to 126, so no blank, control byte or NUL) without
// '/' or '\', and not "." or "..". Otherwise what is wrong, naming the tag:
//   echo tag '../../ETC' holds '/' (a tag is printable characters without blanks, '/' or '\')
std::string EchoTagProblem(std::string_view tag);

// Empty when path may be stored as a file echo's passthru directory: within
// capacity characters, no control byte, and no ".." part that would lead out
// of the directory named. Otherwise what is wrong, naming the path.
std::string EchoPathProblem(std::string_view path, std::size_t capacity);

// The conference word of an echo list line (AREAS.BBS, a FILEFWD.CFG area):
// a number, decimal or hexadecimal after '$', must lie within 0..65534 (65535
// is no conference, which a list writes as "P"); a word that starts like a
// number ('-', '+', '$' or a digit) is read as one, so a huge, negative or
// damaged number is refused, never taken as 0. Any other word of printable
// characters is what other tossers write there (their message base path) and
// names no conference of this host: 0, as the lists have always been read.
// A word holding a control byte or a byte above 126 is refused. False with
// why naming the word.
bool ParseEchoNumber(std::string_view word, uint16_t& number, std::string* why = nullptr);
