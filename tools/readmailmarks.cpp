/*
 * Keeps the user's marks on messages and brings panels and menu states in line with them.
 * Bookmarks and must-reply marks are keyed by conference and message id, taken from the message on
 * display through CurrentKey. Before a list is shown, PurgeTagList asks the host for its messages
 * and drops the missing ones; the search object then presents the rest. Read marks live in a
 * separate library and are set or removed for a whole conference by MarkAllMail, which the
 * operator can cancel between two messages.
 */
#include "tools/readmailmarks.h"

#include <memory>

#include "libs/kztaglib/kztaglib.h"

// The five objects are held by reference, so they have to outlive this one.
TReaderMarks::TReaderMarks(TReadMailModel& model, TReaderHost& host, TReaderUi& ui, TReaderProgress& progress,
                           TReaderSearch& search)
    : model_(model), host_(host), ui_(ui), progress_(progress), search_(search) {}

bool TReaderMarks::CurrentKey(TagRecord& key) {
  const TMsgHeader& cur = model_.Current();
  if (cur.MessageId == 0) {
    // Nothing on display: a mark would name no message.
    ui_.Beep();
    return false;
  }
  key = TagRecord{cur.Conference, cur.MessageId, 0};
  return true;
}

// ---- bookmarks ----

void TReaderMarks::AddBookmark() {
  TagRecord key{};
  if (!CurrentKey(key)) return;
  // Set before Add, so the message becomes the last bookmark even when Add returns false and the
  // panel and menus stay as they are.
  model_.SetLastBookmark(key);
  if (!model_.Bookmarks().Add(key, false)) return;
  model_.SetPanel(SP_BOOKMARK, "BM");
  TReaderMenus& m = model_.EditMenus();
  m.RemoveBookmark = true;
  m.GotoLastBookmark = true;
  m.AddBookmark = false;
  m.GotoBookmarks = true;
}

void TReaderMarks::RemoveBookmark() {
  TagRecord key{};
  if (!CurrentKey(key)) return;
  TTagList& list = model_.Bookmarks();
  int index = -1;
  if (!list.Find(key, index)) return;
  // The last bookmark is kept apart from the list and is not touched here, so GotoLastBookmark can
  // still go to a message whose bookmark was removed.
  list.Delete(index);
  model_.SetPanel(SP_BOOKMARK, "");
  TReaderMenus& m = model_.EditMenus();
  m.RemoveBookmark = false;
  m.AddBookmark = true;
  m.GotoBookmarks = list.Count() > 0;
}

void TReaderMarks::GotoBookmarks() {
  TTagList& list = model_.Bookmarks();
  PurgeTagList(&list);
  search_.ShowTagListResults(list, "Book Marks", false);
  // Counted after the purge, which may have emptied the list.
  model_.EditMenus().GotoBookmarks = list.Count() > 0;
}

bool TReaderMarks::GotoTaggedMessage(const TagRecord& key) {
  if (key.MessageId == 0) return false;
  return model_.ShowConferenceMessage(key.Number, key.MessageId, "") == TReadMailModel::TShown::Shown;
}

bool TReaderMarks::PurgeTagList(TTagList* list) {
  if (list == nullptr) return false;
  // Runs backwards because a deletion moves the later entries down: with three entries, deleting
  // index 1 moves entry 2 to index 1, and that entry has been checked already.
  for (int i = list->Count() - 1; i >= 0; --i) {
    const TTagItem& item = list->GetItem(i);
    TMsgHeader h{};
    if (!host_.GetMessageById(item.Number, item.MessageId, h)) list->Delete(i);
  }
  return true;
}

// ---- must-reply marks ----

void TReaderMarks::ToggleMustReply() {
  TagRecord key{};
  if (!CurrentKey(key)) return;
  TTagList& list = model_.MustReplies();
  int index = -1;
  if (list.Find(key, index)) {
    list.Delete(index);
    model_.SetPanel(SP_MUSTREPLY, "");
    model_.SetMustReply(false);
  } else if (list.Add(key, true)) {
    model_.SetPanel(SP_MUSTREPLY, "MR");
    model_.SetMustReply(true);
  }
  model_.EditMenus().ReadMustReply = list.Count() > 0;
}

void TReaderMarks::ReadMustReply() {
  TTagList& list = model_.MustReplies();
  PurgeTagList(&list);
  search_.ShowTagListResults(list, "Must Reply Mail", true);
}

// ---- read marks ----

void TReaderMarks::MarkAllMailAsRead() {
  MarkAllMail(model_.ConferenceNumber(), true);
  model_.SetPanel(SP_NEWMAIL, "");
}

void TReaderMarks::MarkAllMailAsUnread() {
  MarkAllMail(model_.ConferenceNumber(), false);
  model_.SetPanel(SP_NEWMAIL, "NM");
}

void TReaderMarks::MarkAllMail(int32_t conference, bool read) {
  ui_.WaitCursor(true);
  progress_.Open("..Marking Mail..", "Conference #" + std::to_string(conference));
  progress_.SetPosition(0);
  if (read) {
    const int32_t low = host_.GetLowMessageNumber(conference);
    // An id of 0, as for a conference without a lowest number, skips the marking and goes straight
    // to closing the window.
    const int32_t id = low != 0 ? host_.GetMsgIdFromNumber(conference, low) : 0;
    TMsgHeader h{};
    if (id != 0) {
      const int32_t high = host_.GetHighMessageNumber(conference);
      // Finds the message at or after the id and fills h with it. The walk starts behind that
      // message, so the do loop marks it first and then asks the walk for the next.
      if (host_.SearchMessageById(conference, id, h)) {
        // The messages after the first come many to a host call.
        const std::unique_ptr<TReaderWalk> walk = host_.WalkAfter(conference, h.MessageId, false);
        do {
          progress_.SetPosition(ProgressPosition(h.MessageNumber, low, high));
          progress_.Pump();
          if (progress_.Cancelled()) break;
          kyMarkMailRcvdAdd(h.Conference, h.MessageId);
        } while (walk->Next(h));
      }
    }
  } else {
    // The count opens the conference's list, which the item calls then work on.
    const int32_t count = kyMarkMailRcvdCount(conference);
    // Going down from the end keeps the remaining indexes valid while items are deleted. The bar
    // still runs upwards: with 5 items, i = 4 gives 0 and i = 0 gives 4.
    for (int32_t i = count - 1; i >= 0; --i) {
      progress_.SetPosition(ProgressPosition(count - 1 - i, 0, count - 1));
      progress_.Pump();
      if (progress_.Cancelled()) break;
      TagRecord rec{};
      // An item that cannot be read, or that belongs to another conference, is passed over and
      // keeps its mark.
      if (kyMarkMailRcvdItem(i, &rec) == 0 || rec.Number != conference) continue;
      if (kyMarkMailRcvdDeleteItem(i) == 0) {
        // The marks removed so far stay removed.
        ui_.Message(kClearMarkFailed);
        break;
      }
    }
  }
  // The loops leave with break rather than return, so a cancelled or failed run also restores the
  // cursor and closes the window.
  ui_.WaitCursor(false);
  progress_.Close();
}
