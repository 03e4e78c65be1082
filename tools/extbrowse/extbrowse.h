// extbrowse: opening web addresses (and files the program has just saved) with the
// desktop's associated program.
//
// The address comes from a message, so it is outside input: only "http://",
// "https://" and "ftp://" addresses (any case) without a blank or control character
// go to the desktop, as the one argument of xdg-open, started without a shell and
// not waited for. Everything else is refused with kBrowserRefusal.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* kBrowserRefusal = "Only web and ftp addresses can be opened";

// True when URL may be handed to the desktop.
bool IsOpenableUrl(std::string_view url);

// Opens URL with xdg-open (found as every external program is). A refused address
// shows kBrowserRefusal and answers 87; a failed start shows why and answers the
// start error; 0 once xdg-open runs (it is reaped when it ends).
uint32_t ExternalBrowserURL(const std::string& url);

// Opens a file this program has just saved (an attachment): an absolute path of a
// regular file. Anything else shows kBrowserRefusal and answers 87.
uint32_t ExternalBrowserFile(const std::string& path);
