// ReaderMarks: the reader's bookmarks, must-reply marks and read marks without
// the window. Bookmarks and must-reply marks are the model's tag lists (saved
// when the reader closes); listing them purges the entries whose messages are
// gone and walks the rest as search results. Read marks are the received-mail
// tag library's, per conference; a whole conference is marked read or unread in
// one run with a progress window.
#pragma once
#include <cstdint>
#include <string>

#include "common/taglib.h"
#include "tools/readmailmodel.h"
#include "tools/readmailsearch.h"

inline constexpr const char* kClearMarkFailed = "Exception in Clearing Rcvd Mark";

class TReaderMarks {
 public:
  TReaderMarks(TReadMailModel& model, TReaderHost& host, TReaderUi& ui, TReaderProgress& progress,
               TReaderSearch& search);

  // "&Add to bookmarks", "&Remove Bookmark", "Goto &Last Bookmark", "&Goto Bookmarks".
  void AddBookmark();
  void RemoveBookmark();
  void GotoLastBookmark() { GotoTaggedMessage(model_.LastBookmark()); }
  void GotoBookmarks();
  // The pop-up's must-reply toggle and "Read &Must Reply Mail".
  void ToggleMustReply();
  void ReadMustReply();
  // "Mark &All Mail As Read" / "Mark All Mail As &Unread" of the current conference.
  void MarkAllMailAsRead();
  void MarkAllMailAsUnread();

  // Shows the message of KEY: false (nothing changes) for MessageId 0, a
  // conference the host does not describe or a message that is gone.
  bool GotoTaggedMessage(const TagRecord& key);
  // Removes the entries whose messages are gone: false when there is no list.
  bool PurgeTagList(TTagList* list);
  // Marks or unmarks every message of CONFERENCE as read.
  void MarkAllMail(int32_t conference, bool read);

 private:
  // The key of the message on display; false (a beep) when nothing is on display.
  bool CurrentKey(TagRecord& key);

  TReadMailModel& model_;
  TReaderHost& host_;
  TReaderUi& ui_;
  TReaderProgress& progress_;
  TReaderSearch& search_;
};
