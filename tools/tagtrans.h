// tagtrans: the quote-header macros. A reply's header line ("\nOn #D# #TA#, #AN#
// wrote to #RN#:\n" by default), the block above an unquoted original, and the
// signature and tag line of a stored message are templates whose "#..#" macros
// take their values from a TQuoteMacroRec that the caller fills.
#pragma once
#include <string>
#include <string_view>

#include "common/datelib.h"
#include "common/strlib.h"

struct TQuoteMacroRec {
  TFileTime Date = 0;             // the quoted message's date (a reply), or now (a stored message)
  ShortStr<80> UserName;          // the logged-in user
  ShortStr<80> FromName;          // From of the quoted (or new) message
  ShortStr<80> ToName;            // To of the quoted (or new) message
  ShortStr<80> AuthorName;        // From of the message replied to
  ShortStr<80> RecipientName;     // To of the message replied to
  ShortStr<72> Subject;
  ShortStr<80> InetTo;            // empty: the reader keeps none
  ShortStr<80> InetFrom;
};

// "\n" (backslash, n) becomes CR LF; then every macro is replaced by its value:
//   #UN# #TN# #FN# #AN# #RN#  user, To, From, author and recipient names
//   #UF# #UL# #TF# #TL# #FF# #FL# #AF# #AL# #RF# #RL#  their first / second words
//   #IT# #IF#  Internet To and From;  #MS#  the subject
//   #D# "mmm dd, yyyy"  #DD# "dd"  #DY# "yy"  #DM# "mm"  #T# "hh:mm:ss"  #TA# "hh:mmam/pm"
//     of the record's date; #C# #CD# #CY# #CM# ("mmm") #CT# #CA# the same of now.
// The template is read once from left to right: a value put in is never read for
// macros again, so a subject or name that holds a macro text stays as it is.
std::string ExpandQuoteMacros(std::string_view templ, const TQuoteMacroRec& macros);
