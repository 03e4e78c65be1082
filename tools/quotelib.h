// quotelib: the quoted text of a reply, in the FTN manner. Every quoted line
// starts with the quoted author's initials and ">" (" JQP> Hello there"); lines
// that were quoted already get one more ">" and no prefix; control (^A) lines are
// dropped; a line longer than the room left after the prefix is wrapped at a
// blank and pulls the following lines of its paragraph into the wrap, while short
// lines keep their breaks and an empty line ends a paragraph.
//
// The reply writes the message into MAIL.TXT of the private temporary directory,
// calls QuoteText(MAIL.TXT, MAIL.TXT, 77, 77, QuotePrefixFor(author), false,
// false, false) and loads the result into the editor.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TQuoteOptions {
  int Width = 77;       // the whole line, prefix included
  int QuoteWidth = 77;  // already quoted lines are split beyond this; 0 leaves them as they are
  std::string Prefix;   // at most 50 characters are used
  bool TrimLead = false;    // leading blanks of every line are dropped
  bool StopAtTear = false;  // the tear line before " * Origin:" is the last line quoted
};

// The quote prefix for an author: " " + the initials (letters only) of the name
// part of the author text (of "Name <address>" or "address (Name)" when it is an
// Internet address) + "> ", at most 50 characters.
std::string QuotePrefixFor(std::string_view author);

// True for a line with a ">" among its first 6 characters.
bool IsQuotedLine(std::string_view line);

// The quoted lines of a text given as lines.
std::vector<std::string> QuoteLines(const std::vector<std::string>& source, const TQuoteOptions& options);

// Reads SourceFile whole and writes its quoted text to DestFile (CR LF lines;
// both may name one file): replaced through a work file and a rename, or with
// Append added to its end (created when missing). False when the source cannot be
// read (nothing is written) or the destination cannot be written.
bool QuoteText(const std::string& sourceFile, const std::string& destFile, uint8_t width, uint8_t quoteWidth,
               const std::string& prefix, bool append, bool trimLead, bool stopAtTear);
