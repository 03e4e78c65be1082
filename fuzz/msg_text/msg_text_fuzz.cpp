// Fuzz target of the reader's message text preparation (texts come from any
// system of the network). Run: see README ("Fuzzing"); the corpus also runs as the
// plain test msg_text_tests.
#include "fuzz/msg_text/msg_text_fuzz.h"

#include <string_view>
#include <vector>

#include "fuzz/fuzz_entry.h"
#include "tools/msgtext/msgtext.h"

namespace {

// Length without the blanks at the end; a row of blanks only gives 0. Other white space counts as
// text.
size_t Trimmed(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s.size();
}

// An empty span fails as well as one that runs over; a span ending exactly at the row's end
// passes.
bool SpansInside(const std::vector<TTextSpan>& spans, size_t size) {
  for (const auto& s : spans)
    if (s.Len == 0 || s.Pos + s.Len > size) return false;
  return true;
}

}  // namespace

bool MsgTextCheck(const uint8_t* data, size_t size, std::string& why) {
  if (size == 0) return true;
  // For example 10 (binary 01010) sets ShowKludges and MsgPanel with Internet off, the combination
  // that reaches the folding comparison further down. The upper three bits have no effect.
  const uint8_t flags = data[0];
  TMsgTextOptions o;
  o.Internet = flags & 1;
  o.ShowKludges = flags & 2;
  o.InetFilterOn = flags & 4;
  o.MsgPanel = flags & 8;
  o.HasAttachment = flags & 16;
  // Fixed for every input, so only the flags and the text vary. The list mixes entries with a
  // value, one with an empty name and one without an equals sign.
  o.HeaderFilters = {"Received=0", "X-=no", "Subject=1", "=0", "Path"};
  o.DateText = "13 Dec 2026";
  o.FromText = "From";
  o.ToText = "To";
  o.SubjectText = "Subject";
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<std::string> lines = SplitMessageLines(text);
  const TPreparedText t = PrepareMessageText(lines, o);

  for (size_t i = 0; i < t.Lines.size(); ++i) {
    const std::string& row = t.Lines[i];
    if (!IsQuoteLine(row) && Trimmed(row) > msgtext::kFoldWidth) {
      why = "row " + std::to_string(i) + " is longer than 80 columns";
      return false;
    }
    // The spans are searched in the display form of the row, so their bounds are tested against
    // its length and not against that of the row.
    const std::string shown = DisplayLineText(row);
    if (!SpansInside(FindUrlSpans(shown), shown.size()) || !SpansInside(FindTextSpans(shown, "a"), shown.size())) {
      why = "a highlight of row " + std::to_string(i) + " lies outside it";
      return false;
    }
    for (const auto& h : FindEmoticons(shown))
      if (h.Span.Len == 0 || h.Span.Pos + h.Span.Len > shown.size()) {
        why = "an emoticon of row " + std::to_string(i) + " lies outside it";
        return false;
      }
  }
  // The sign is tested first, because a negative value cast to size_t would become a huge index.
  if (t.HeaderEnd >= 0 && (size_t(t.HeaderEnd) >= t.Lines.size() || !t.Lines[size_t(t.HeaderEnd)].empty())) {
    why = "the header end names no empty row";
    return false;
  }
  if (!o.Internet && t.HeaderEnd != kNoHeaderEnd) {
    why = "a header end outside an Internet conference";
    return false;
  }
  // An empty string means no such line was kept. That test comes first, so the first character is
  // only read where there is one.
  for (const std::string* k : {&t.Kludges.MsgId, &t.Kludges.Reply, &t.Kludges.Voice})
    if (!k->empty() && (k->size() > msgtext::kKludgeCap || (*k)[0] != msgtext::kCtrlA)) {
      why = "a kept control line is no whole control line";
      return false;
    }
  if (t.Voice != (o.HasAttachment && !t.Kludges.Voice.empty())) {
    why = "the voice flag disagrees with the marker";
    return false;
  }
  // With nothing hidden or put in front, folding only moves line breaks: the
  // text's non-blank characters stay, in order.
  if (!o.Internet && o.ShowKludges && o.MsgPanel) {
    std::string in, out;
    for (const auto& l : lines)
      for (char c : l)
        if (c != ' ') in += c;
    for (const auto& l : t.Lines)
      for (char c : l)
        if (c != ' ') out += c;
    if (in != out) {
      why = "folding lost or changed characters";
      return false;
    }
  }
  const std::string decoded = DecodeUrl(text);
  if (decoded.size() > text.size()) {
    why = "decoding made the address longer";
    return false;
  }
  return true;
}

KZ_FUZZ_ENTRY(MsgTextCheck)
