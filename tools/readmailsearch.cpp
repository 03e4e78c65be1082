/*
 * Searches conferences for messages that meet the reader's criteria, or takes over a ready tag
 * list, and then walks the operator through the hits. SearchConference gathers conference and
 * message id pairs in results_, FillResultList turns them into display rows, and Step moves the
 * cursor and has the model show the message under it. What the window needs (rows, selection,
 * enabled commands, hit text) is kept in state_. A run goes in a fixed order: fill results_,
 * Activate, reset the cursor, build the rows, then FindNext to show the first hit.
 */
#include "tools/readmailsearch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/datelib.h"
#include "common/qoapi.h"
#include "common/strlib.h"
#include "libs/kztaglib/kztaglib.h"
#include "tools/abtype.h"

namespace {

// A header name field up to its first zero, at most 72 characters.
template <size_t N>
std::string NameField(const char (&f)[N]) {
  // The bound keeps the read inside the array when the field is full and has no zero.
  return std::string(f, strnlen(f, std::min<size_t>(N, 72)));
}

// Case counts here, so callers upper-case both sides first.
bool Holds(const std::string& field, const std::string& text) { return field.find(text) != std::string::npos; }

// An empty criterion lets every message through.
bool Meets(const std::string& field, const std::string& criterion) {
  return criterion.empty() || Holds(field, criterion);
}

// PATTERN must hold exactly one %d; a result over 95 characters is cut.
std::string ConfError(const char* pattern, int32_t conference) {
  char buf[96];
  std::snprintf(buf, sizeof buf, pattern, conference);
  return buf;
}

}  // namespace

// Percentage of the way from LOW to HIGH. Message 150 between 100 and 300 gives 50 * 100 / 200 =
// 25. The early return also prevents a division by zero when a conference has one message, and the
// clamp covers numbers outside the range.
int ProgressPosition(int64_t number, int64_t low, int64_t high) {
  if (high <= low) return 100;
  return int(std::clamp<int64_t>((number - low) * 100 / (high - low), 0, 100));
}

TReaderSearch::TReaderSearch(TReadMailModel& model, TReaderHost& host, TReaderUi& ui, TReaderProgress& progress)
    : model_(model), host_(host), ui_(ui), progress_(progress) {}

// Derives the three flags from the result count, so it must run after results_ is filled.
void TReaderSearch::Activate() {
  state_.Active = results_.Count() > 0;
  state_.PanelVisible = state_.Active;
  state_.Reset = state_.Active;
}

// ---- searching ----

void TReaderSearch::FindAfterDialog(const std::vector<TSearchConfEntry>& entries) {
  // With no entries nothing is searched, and the results of an earlier search, if active, are
  // walked again from the start.
  SearchConferences(entries);
  if (!state_.Active) {
    ui_.Beep();
    ui_.Message(kNoMailFound);
    return;
  }
  state_.Hits.clear();
  results_.ResetCursor();
  FindNext();
}

bool TReaderSearch::SearchConferences(const std::vector<TSearchConfEntry>& entries) {
  if (entries.empty()) return state_.Active;
  state_.Active = true;
  progress_.Open("..Searching..", "");
  results_.Clear();
  cursorRec_ = TagRecord{};
  ui_.WaitCursor(true);
  for (const TSearchConfEntry& e : entries) {
    if (!e.Tag) continue;
    progress_.SetInfo("Conference #" + std::to_string(e.Conference));
    progress_.Pump();
    SearchConference(e.Conference);
  }
  ui_.WaitCursor(false);
  progress_.Close();
  FillResultList();
  // The first hit is about to be shown, so a next one exists only from two results on.
  state_.FindNext = results_.Count() > 1;
  state_.FindPrev = false;
  Activate();
  return state_.Active;
}

// Adds the matches of one conference to results_ and returns how many were added. Direction 1 goes
// forward and 2 backward from the user's last-read message; other values go forward from the
// lowest message. The starting message is itself tested before the first step.
int32_t TReaderSearch::SearchConference(int32_t conference) {
  const int32_t low = host_.GetLowMessageNumber(conference);
  if (low == 0) return 0;
  int32_t start = host_.GetMsgIdFromNumber(conference, low);
  if (start == 0) return 0;
  const int32_t high = host_.GetHighMessageNumber(conference);
  bool forward = true;
  if (opts_.Direction == 1 || opts_.Direction == 2) {
    start = host_.GetUserLastRead(model_.UserId(), conference);
    forward = opts_.Direction == 1;
  }
  TMsgHeader h{};
  if (!host_.SearchMessageById(conference, start, h)) return 0;

  // Work on a copy, so that opts_ keeps the texts as they were entered.
  TSearchOpts o = opts_;
  for (std::string* t : {&o.EasyText, &o.FromText, &o.ToText, &o.SubjectText, &o.BodyText}) *t = StrUpCase(*t);
  // A body criterion is what causes the text to be loaded below; the match itself still uses
  // EasyText.
  if (o.AlsoBody && !o.EasyText.empty() && o.BodyText.empty()) o.BodyText = o.EasyText;
  const int32_t user = model_.UserId();

  progress_.SetPosition(0);
  int32_t hits = 0;
  std::string text;
  // Forward, the messages after the first come many to a host call, with
  // their texts when the text is searched; backward, a call a message.
  const bool wantText = !o.BodyText.empty() && !o.AllMessages;
  std::unique_ptr<TReaderWalk> walk;
  const char* carried = nullptr;
  uint32_t carriedLen = 0;
  for (;;) {
    progress_.SetPosition(ProgressPosition(h.MessageNumber, low, high));
    progress_.Pump();
    // A cancelled run ends every later conference at its first message too.
    if (progress_.Cancelled()) break;
    int32_t index = -1;
    // Skipped messages cost no text read, since this test comes before the body is fetched.
    const bool skip = (o.SkipRead && kyMarkMailRcvdFind(conference, h.MessageId, &index) != 0) ||
                      (o.SkipYourMail && h.From.UserId == user);
    if (!skip) {
      bool hit = o.AllMessages;
      if (!hit) {
        const std::string from = StrUpCase(NameField(h.From.Name));
        const std::string to = StrUpCase(NameField(h.To.Name));
        const std::string subject = StrUpCase(NameField(h.Subject));
        text.clear();
        if (carried != nullptr) {
          text = StrUpCase(std::string_view(carried, carriedLen));
        } else if (!o.BodyText.empty()) {
          const std::string path = HostMessagePath(uint32_t(conference), uint32_t(h.MessageId));
          // A negative size becomes 0 here instead of a huge unsigned length.
          if (host_.GetText(path, uint32_t(std::max(h.MsgSize, 0)), text)) {
            text = StrUpCase(text);
          } else {
            // Reported, and the message is compared without its text.
            ui_.HostApiError(path);
            text.clear();
          }
        }
        // EasyText needs a match in one field only. The separate criteria must all be met:
        // FromText "BOB" with SubjectText "TAX" finds only messages having both.
        if (!o.EasyText.empty())
          hit = Holds(from, o.EasyText) || Holds(to, o.EasyText) || Holds(subject, o.EasyText) ||
                Holds(text, o.EasyText);
        else
          hit = Meets(from, o.FromText) && Meets(to, o.ToText) && Meets(subject, o.SubjectText) &&
                Meets(text, o.BodyText);
      }
      if (hit && results_.Add(TagRecord{conference, h.MessageId, 0}, false)) ++hits;
    }
    // Carried text belongs to the message just tested and must not be matched against the next
    // one.
    carried = nullptr;
    if (forward) {
      // Created after the first message has been tested, because the walk starts behind the id it
      // is given.
      if (!walk) walk = host_.WalkAfter(conference, h.MessageId, wantText);
      if (!walk->Next(h)) break;
      if (wantText) carried = walk->Text(carriedLen);
    } else if (!host_.GetPrevMessage(h)) {
      break;
    }
  }
  return hits;
}

void TReaderSearch::SearchUnreadMail() {
  ResetSearch();
  // SearchConference reads its criteria from opts_, so they are swapped for this run and put back
  // afterwards.
  const TSearchOpts saved = opts_;
  opts_ = TSearchOpts{};
  opts_.Direction = 0;
  opts_.SkipRead = true;
  opts_.AllMessages = true;
  const int32_t conference = model_.ConferenceNumber();
  ui_.WaitCursor(true);
  progress_.Open("..Searching for Unread Mail..", "Conference #" + std::to_string(conference));
  results_.Clear();
  SearchConference(conference);
  ui_.WaitCursor(false);
  progress_.Close();
  opts_ = saved;
  Activate();
  state_.Title = "Unread Mail";
  if (!state_.Active) {
    ui_.Beep();
    ui_.Message(kNoUnreadMail);
    return;
  }
  results_.ResetCursor();
  state_.FindNext = results_.Count() > 1;
  state_.FindPrev = false;
  state_.Hits.clear();
  // Rows must exist before FindNext, which selects the row of the result it shows.
  FillResultList();
  FindNext();
}

// ---- walking the results ----

bool TReaderSearch::CurrentIs(const TagRecord& rec) const {
  const TMsgHeader& cur = model_.Current();
  return cur.Conference == rec.Number && cur.MessageId == rec.MessageId;
}

// Rows can be fewer than results, so the row is found by its stored result index. With result 1
// gone from the host, result 2 sits in row 1. A result without a row leaves -1.
void TReaderSearch::SelectResult(int result) {
  ++state_.SelectGeneration;
  state_.SelectedRow = -1;
  for (size_t i = 0; i < state_.Rows.size(); ++i)
    if (state_.Rows[i].Result == result) state_.SelectedRow = int(i);
}

// False only when the conference could not be opened; a missing message still counts as a
// completed step.
bool TReaderSearch::ShowResult(const TagRecord& rec, const char* confError) {
  return model_.ShowConferenceMessage(rec.Number, rec.MessageId, ConfError(confError, rec.Number)) !=
         TReadMailModel::TShown::NoConference;
}

bool TReaderSearch::ShowCursorResult(const char* confError) {
  const int position = results_.Cursor();
  char hits[64];
  // The cursor counts from 0, so position 0 of 5 reads " # 1 of 5".
  std::snprintf(hits, sizeof hits, " # %d of %d", position + 1, results_.Count());
  state_.Hits = hits;
  SelectResult(position);
  return ShowResult(cursorRec_, confError);
}

// Moves one result and shows it. At an end, the command is disabled with a beep only if that
// result is already on display or the cursor is on none.
void TReaderSearch::Step(bool forward) {
  if (results_.Count() == 0 || !state_.Active) return;
  model_.ClearSameKeys();
  TagRecord rec{};
  if (forward ? results_.FindNext(rec) : results_.FindPrev(rec)) {
    cursorRec_ = rec;
  } else if (results_.Cursor() < 0 || CurrentIs(cursorRec_)) {
    (forward ? state_.FindNext : state_.FindPrev) = false;
    ui_.Beep();
    return;
  }
  // Also at an end when the result there is not the message on show (the
  // operator moved away from it): it is shown again.
  if (!ShowCursorResult(forward ? "(FindNext1Click): GetConfDesc(%d)" : "(miFindPrevClick): GetConfDesc(%d)")) return;
  // Landing on result 0 leaves the backward command disabled.
  if (forward)
    state_.FindPrev = results_.Cursor() > 0;
  else
    state_.FindNext = true;
}

void TReaderSearch::LastResult() {
  const int count = results_.Count();
  if (count <= 1 || results_.GetItem(count - 1).MessageId == model_.Current().MessageId) {
    ui_.Beep();
    return;
  }
  // One short of the end, so that FindNext lands on the last result and updates the flags: with 5
  // results the cursor goes to 3, then 4.
  results_.SetCursor(count - 2);
  FindNext();
}

void TReaderSearch::FirstResult() {
  const int count = results_.Count();
  if (count <= 1 || results_.GetItem(0).MessageId == model_.Current().MessageId) {
    ui_.Beep();
    return;
  }
  // FindPrev steps from 1 to 0; the count check above ensures that result 1 exists.
  results_.SetCursor(1);
  FindPrev();
}

// Shows a row's message without moving the cursor, so a later step continues from the result last
// reached by stepping.
void TReaderSearch::ShowRow(int row) {
  if (row < 0 || row >= int(state_.Rows.size())) return;
  const int result = state_.Rows[size_t(row)].Result;
  if (result < 0 || result >= results_.Count()) return;
  state_.TickedRow = row;
  ShowResult(results_.GetItem(result).Rec(), "(FindNext1Click): GetConfDesc(%d)");
}

// ---- the result list ----

void TReaderSearch::ResetSearch() {
  // The same-field keys and the list are cleared even when no search is active; the rest only when
  // one is.
  model_.ClearSameKeys();
  state_.ListVisible = false;
  if (!state_.Active) return;
  results_.Clear();
  cursorRec_ = TagRecord{};
  state_.FindPrev = state_.FindNext = false;
  state_.Active = false;
  state_.PanelVisible = false;
  state_.Hits.clear();
  state_.Reset = false;
  state_.Title = "Search Results";
  state_.Rows.clear();
  state_.SelectedRow = state_.TickedRow = -1;
  ++state_.RowsGeneration;
}

void TReaderSearch::FillResultList() {
  if (results_.Count() == 0) return;
  state_.Rows.clear();
  state_.ListVisible = true;
  state_.TickedRow = -1;
  for (int i = 0; i < results_.Count(); ++i) {
    const TTagItem& r = results_.GetItem(i);
    TMsgHeader h{};
    if (!host_.GetMessageById(r.Number, r.MessageId, h)) continue;  // gone since: no row
    progress_.Pump();
    TResultRow row;
    row.Result = i;
    row.Number = std::to_string(h.MessageNumber);
    row.Date = FormatFileTime(kResultDateFormat, h.MessageTime);
    const std::string from(h.From.Name, strnlen(h.From.Name, sizeof h.From.Name));
    const TInetAddressRec addr = ParseInternetAddress(from);
    // Falls back to the whole field when the address has no name part.
    row.From = addr.Name.empty() ? from : addr.Name.str();
    row.Subject = StrTrimBoth(std::string(h.Subject, strnlen(h.Subject, sizeof h.Subject)));
    state_.Rows.push_back(std::move(row));
  }
  state_.SelectedRow = state_.Rows.empty() ? -1 : 0;
  ++state_.SelectGeneration;
  ++state_.RowsGeneration;
}

// An empty list leaves the search on display untouched.
void TReaderSearch::ShowTagListResults(const TTagList& list, const std::string& title, bool sorted) {
  if (list.Count() == 0) {
    ui_.Beep();
    return;
  }
  ResetSearch();
  // ResetSearch returns early when no search is active, so the list is cleared here as well.
  results_.Clear();
  for (int i = 0; i < list.Count(); ++i) results_.Add(list.GetItem(i).Rec(), sorted);
  Activate();
  state_.Title = title;
  if (!state_.Active) return;
  FillResultList();
  results_.ResetCursor();
  state_.FindNext = results_.Count() > 1;
  state_.FindPrev = false;
  state_.Hits.clear();
  FindNext();
}
