// abtype: an Internet address text split into its parts. The reader, the quoting
// macros and the message list take the person's name from "Name <user@domain>",
// "user@domain (Name)" or a bare name with it.
#pragma once
#include <string>
#include <string_view>

#include "common/strlib.h"

struct TInetAddressRec {
  ShortStr<255> Address;  // the mail address
  ShortStr<80> User;      // Address before its first "@"
  ShortStr<80> Name;      // the person's name
  ShortStr<80> Domain;    // Address after its first "@"
};

// The record is cleared first. Without "@" the trimmed text is the Name. With
// "@": "Name <address>" (the address ends at the first ">" after "<"), else
// "address name" split at the first blank, else the address alone; a Name in
// parentheses or double quotes loses them (a lone opening one too).
void ParseInternetAddress(std::string_view text, TInetAddressRec& rec);
TInetAddressRec ParseInternetAddress(std::string_view text);

// The text without every byte outside "A"-"Z" and "a"-"z".
std::string LettersOnly(std::string_view text);
