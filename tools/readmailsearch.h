// ReaderSearch: the mail reader's search and its results without the window.
//
// A search walks the ticked conferences of the search options dialog (or, for
// "Read Unread Mail", the current one) over the host, message by message, and
// collects the hits as a TTagList in memory. The results are then walked with
// Find Next and Find Previous, the search panel's arrows and the result list;
// bookmarks and must-reply marks are listed through the same results.
//
// The window applies State() after each command: the result rows, the row to
// select, the search panel's texts and which search commands are enabled. Long
// runs report through TReaderProgress, whose window lets the message loop run at
// most once per 50 ms of work and carries the Cancel button.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/taglib.h"
#include "tools/readmailmodel.h"
#include "tools/searchopts.h"

// The progress window of a search or marking run, as the rules see it.
class TReaderProgress {
 public:
  virtual ~TReaderProgress() = default;
  // Shows the window (red panel, the title and information line, position 0 of
  // 100) and lets pending window messages through.
  virtual void Open(const std::string& title, const std::string& info) = 0;
  virtual void SetInfo(const std::string& info) = 0;
  virtual void SetPosition(int position) = 0;
  // Lets the message loop run (the window decides how often it really does).
  virtual void Pump() = 0;
  virtual bool Cancelled() = 0;
  virtual void Close() = 0;
};

// The progress position of NUMBER between LOW and HIGH, 0 to 100 (truncated); a
// range of one message is done at once.
int ProgressPosition(int64_t number, int64_t low, int64_t high);

// One row of the result list; Result is the index of its result, so a row still
// shows its own message when an earlier result's message is gone.
struct TResultRow {
  int Result = 0;
  std::string Number, Date, From, Subject;
};

struct TSearchState {
  bool Active = false;        // results are on show
  bool PanelVisible = false;  // SrchPanel
  bool ListVisible = false;   // ListPanel
  std::string Title = "Search Results";
  std::string Hits;
  bool FindNext = false, FindPrev = false, Reset = false;
  std::vector<TResultRow> Rows;
  uint32_t RowsGeneration = 0;  // changes whenever Rows is filled again
  int SelectedRow = -1;         // the row to select, tick and scroll to; -1 none
  uint32_t SelectGeneration = 0;  // changes whenever a row is to be selected again
  int TickedRow = -1;           // the row the operator chose last
};

inline constexpr const char* kNoMailFound = "No Mail Found Using Provided Search Criteria";
inline constexpr const char* kNoUnreadMail = "No Unread Mail Found";
inline constexpr const char* kResultDateFormat = "dd mmm yyyy,  hh:mma/p";

class TReaderSearch {
 public:
  TReaderSearch(TReadMailModel& model, TReaderHost& host, TReaderUi& ui, TReaderProgress& progress);

  // Kept for the reader's life; the options dialog edits it.
  TSearchOpts& Options() { return opts_; }
  const TTagList& Results() const { return results_; }
  const TSearchState& State() const { return state_; }

  // "&Find" after the dialog's OK: searches ENTRIES (the tagged ones), then shows
  // the first hit, or beeps and says that nothing was found.
  void FindAfterDialog(const std::vector<TSearchConfEntry>& entries);
  // The search over the tagged ENTRIES: true when it found something.
  bool SearchConferences(const std::vector<TSearchConfEntry>& entries);
  // Adds the hits of CONFERENCE to the results: their number.
  int32_t SearchConference(int32_t conference);
  // "Read &Unread Mail" of the current conference; the options stay as they were.
  void SearchUnreadMail();

  void FindNext() { Step(true); }
  void FindPrev() { Step(false); }
  // The right mouse button on the right (last) or left (first) arrow.
  void LastResult();
  void FirstResult();
  // A row of the result list chosen (double click or Enter).
  void ShowRow(int row);

  void ResetSearch();
  void FillResultList();
  // Puts a tag list (bookmarks, must-reply marks) into the results and shows the
  // first; beeps for an empty list.
  void ShowTagListResults(const TTagList& list, const std::string& title, bool sorted);

 private:
  // Find Next (FORWARD) or Find Previous.
  void Step(bool forward);
  // Find Next step 2 (shows the result under the cursor): false when its
  // conference cannot be described.
  bool ShowCursorResult(const char* confError);
  bool ShowResult(const TagRecord& rec, const char* confError);
  void SelectResult(int result);
  bool CurrentIs(const TagRecord& rec) const;
  void Activate();

  TReadMailModel& model_;
  TReaderHost& host_;
  TReaderUi& ui_;
  TReaderProgress& progress_;
  TSearchOpts opts_;
  TTagList results_;
  TagRecord cursorRec_{};
  TSearchState state_;
};
