// fnamelib: path joining on long strings. Both '/' and '\' separate directories in
// what is read; '/' is written.
#pragma once
#include <string>
#include <string_view>

std::string ReplaceCharL(std::string_view s, char from, char to);
// Path + '/' unless Path is empty or already ends in a separator or a byte 0.
std::string AddBackSlashL(std::string_view path);
// Dir and Name with '\' turned into '/', joined with one separator between them;
// the plain concatenation when either is empty.
std::string JoinPath(std::string_view dir, std::string_view name);
