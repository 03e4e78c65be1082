/*
 * Turns a template into text in one pass from left to right. ExpandQuoteMacros first converts the
 * typed line breaks, then copies plain text up to each "#" and asks the table from Macros()
 * whether a macro starts there. A hit calls the entry's function with the caller's record and
 * appends what it returns to a separate output string, so inserted values are not scanned again.
 * The table holds no values itself: names, subject and dates come from the record, and the current
 * time from the clock.
 */
#include "tools/tagtrans.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace {

struct Macro {
  // A view into a string literal of the table, so it stays valid for the whole program run.
  std::string_view name;
  std::function<std::string(const TQuoteMacroRec&)> value;
};

// Words count from 1: the table passes 1 for the first word of a name and 2 for the second.
std::string Word(const ShortStr<80>& s, int n) { return StrWordNo(s.view(), n); }

// Reads the clock at each call, so two current-time macros in one template can differ if the
// second changes between them.
std::string Now(std::string_view pattern) { return FormatFileTime(pattern, NowFileTime()); }

// The table; at one position the longest macro that matches is taken.
const std::vector<Macro>& Macros() {
  // Built on the first call and kept, so pointers to its entries stay valid while a template is
  // expanded.
  static const std::vector<Macro> table = [] {
    std::vector<Macro> t = {
        {"#UN#", [](const TQuoteMacroRec& m) { return m.UserName.str(); }},
        {"#UF#", [](const TQuoteMacroRec& m) { return Word(m.UserName, 1); }},
        {"#UL#", [](const TQuoteMacroRec& m) { return Word(m.UserName, 2); }},
        {"#TN#", [](const TQuoteMacroRec& m) { return m.ToName.str(); }},
        {"#TF#", [](const TQuoteMacroRec& m) { return Word(m.ToName, 1); }},
        {"#TL#", [](const TQuoteMacroRec& m) { return Word(m.ToName, 2); }},
        {"#FN#", [](const TQuoteMacroRec& m) { return m.FromName.str(); }},
        {"#FF#", [](const TQuoteMacroRec& m) { return Word(m.FromName, 1); }},
        {"#FL#", [](const TQuoteMacroRec& m) { return Word(m.FromName, 2); }},
        {"#AN#", [](const TQuoteMacroRec& m) { return m.AuthorName.str(); }},
        {"#AF#", [](const TQuoteMacroRec& m) { return Word(m.AuthorName, 1); }},
        {"#AL#", [](const TQuoteMacroRec& m) { return Word(m.AuthorName, 2); }},
        {"#RN#", [](const TQuoteMacroRec& m) { return m.RecipientName.str(); }},
        {"#RF#", [](const TQuoteMacroRec& m) { return Word(m.RecipientName, 1); }},
        {"#RL#", [](const TQuoteMacroRec& m) { return Word(m.RecipientName, 2); }},
        {"#IT#", [](const TQuoteMacroRec& m) { return m.InetTo.str(); }},
        {"#IF#", [](const TQuoteMacroRec& m) { return m.InetFrom.str(); }},
        {"#MS#", [](const TQuoteMacroRec& m) { return m.Subject.str(); }},
        {"#D#", [](const TQuoteMacroRec& m) { return FormatFileTime("mmm dd, yyyy", m.Date); }},
        {"#DD#", [](const TQuoteMacroRec& m) { return FormatFileTime("dd", m.Date); }},
        {"#DY#", [](const TQuoteMacroRec& m) { return FormatFileTime("yy", m.Date); }},
        {"#DM#", [](const TQuoteMacroRec& m) { return FormatFileTime("mm", m.Date); }},
        {"#T#", [](const TQuoteMacroRec& m) { return FormatFileTime("hh:mm:ss", m.Date); }},
        {"#TA#", [](const TQuoteMacroRec& m) { return FormatFileTime("hh:mmam/pm", m.Date); }},
        {"#C#", [](const TQuoteMacroRec&) { return Now("mmm dd, yyyy"); }},
        {"#CD#", [](const TQuoteMacroRec&) { return Now("dd"); }},
        {"#CY#", [](const TQuoteMacroRec&) { return Now("yy"); }},
        {"#CM#", [](const TQuoteMacroRec&) { return Now("mmm"); }},
        {"#CT#", [](const TQuoteMacroRec&) { return Now("hh:mm:ss"); }},
        {"#CA#", [](const TQuoteMacroRec&) { return Now("hh:mmam/pm"); }},
    };
    // The search takes the first entry that matches, so the order by length is what makes it the
    // longest. "#DD#" with 4 characters stands before "#D#" with 3; the stable sort keeps entries
    // of equal length as listed.
    std::stable_sort(t.begin(), t.end(), [](const Macro& a, const Macro& b) { return a.name.size() > b.name.size(); });
    return t;
  }();
  return table;
}

}  // namespace

std::string ExpandQuoteMacros(std::string_view templ, const TQuoteMacroRec& macros) {
  // Done before any value is inserted: a backslash and "n" inside a subject or name stay as they
  // are.
  const std::string text = StrReplaceAllL(templ, "\\n", "\r\n");
  if (text.find('#') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 64);
  size_t i = 0;
  while (i < text.size()) {
    const size_t hash = text.find('#', i);
    if (hash == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    out.append(text, i, hash - i);
    const std::string_view at = std::string_view(text).substr(hash);
    const Macro* hit = nullptr;
    for (const Macro& m : Macros())
      if (at.substr(0, m.name.size()) == m.name) {
        hit = &m;
        break;
      }
    if (hit) {
      out += hit->value(macros);
      // Continues behind the macro's name in the template, whatever the length of its value:
      // "#UN#" found at 0 goes on at 4.
      i = hash + hit->name.size();
    } else {
      // A "#" that starts no macro is ordinary text. Stepping over this one character lets a macro
      // begin at the next: "##UN#" gives "#" and then the user name.
      out.push_back('#');
      i = hash + 1;
    }
  }
  return out;
}
