// libqosrv.so, the data families: remote files, conferences and groups,
// messages, users and user variables, effective lists and last-read
// pointers, logs, spell checking and channels. Every export follows the
// context rule (except the context-free ones marked so) and leaves a failure's
// status in the thread's last-error value.
#pragma once
#include <cstdint>

#include "hostclient/qorecords.h"

extern "C" {

// A Windows SYSTEMTIME, for SetUserProfileSystemTime.
struct TSystemTime {
  uint16_t Year;
  uint16_t Month;
  uint16_t DayOfWeek;
  uint16_t Day;
  uint16_t Hour;
  uint16_t Minute;
  uint16_t Second;
  uint16_t Milliseconds;
};

// ---- remote files (handles belong to the context that opened them) ----

int32_t QoCloseHandle(int32_t handle);
int32_t QoCreateDirectory(const char* path);
int32_t QoCreateFile(const char* path, int32_t access, int32_t shareMode, int32_t disposition);
int32_t QoDeleteFile(const char* path);
int32_t QoExistFile(const char* path);
int32_t QoFindFirstFile(const char* pattern, TQoFindData* entry);
int32_t QoFindNextFile(int32_t find, TQoFindData* entry);
int32_t QoFindClose(int32_t find);
int32_t QoGetFileSize(int32_t handle);
int32_t QoGetFileTime(int32_t handle, TFileTime* time);
int32_t QoGetFileTimeByName(const char* path, TFileTime* time);
int32_t QoMoveFile(const char* oldPath, const char* newPath);
int32_t QoReadFile(int32_t handle, void* buffer, int32_t count, int32_t* bytesRead);
int32_t QoReadLine(int32_t handle, char* buffer, int32_t size);
int32_t QoSetEndOfFile(int32_t handle);
int32_t QoSetFilePointer(int32_t handle, int32_t distance, int32_t method);
int32_t QoSetFileTime(int32_t handle, const TFileTime* time);
// The size and a move of the position in 64 bits, for files past 2 GiB: 1,
// or 0 with the status in the last-error value. A host without these calls
// is asked with QoGetFileSize and QoSetFilePointer, which reach INT32_MAX
// (a distance beyond an int32 is refused then with 87).
int32_t QoGetFileSizeEx(int32_t handle, int64_t* size);
int32_t QoSetFilePointerEx(int32_t handle, int64_t distance, int64_t* newPosition, int32_t method);
int32_t QoWriteFile(int32_t handle, const void* buffer, int32_t count, int32_t* bytesWritten);
// Reads a whole server text file; a final Ctrl-Z is not counted. 0 with 122
// when the file is larger than the buffer (the length then tells its size).
int32_t GetText(const char* name, void* buffer, uint32_t size, uint32_t* length);

// ---- conferences, groups, file areas ----

int32_t GetConferenceCount(void);
int32_t GetConfDesc(int32_t conference, TConfDesc* desc);
int32_t GetConferenceGroupCount(void);
int32_t GetConferenceGroup(int32_t group, TGroupDesc* desc);
int32_t GetFileAreaCount(void);
int32_t GetFileArea(int32_t area, TFileArea* desc);
int32_t GetFileGroupCount(void);
int32_t GetFileGroup(int32_t group, TGroupDesc* desc);

// ---- messages ----

int32_t AddMessage(TMsgHeader* header, const char* text);
// Posts count messages (at most kAddBatchMessages, kAddBatchBytes together)
// in one call and one commit, in order. 1 when the host answered: statuses[i]
// is its answer for headers[i] (0: stored, the header filled as AddMessage
// fills it). 0 with the reason in the last-error value when the call failed
// (a transport failure leaves unknown whether they were stored); -1 when the
// host does not have the call (post them one by one).
int32_t AddMessages(int32_t count, TMsgHeader* headers, const char* const* texts, const uint32_t* lengths,
                    uint32_t* statuses);
// Reads up to max messages (at most kGetBatchMessages) of a conference whose
// ids follow afterId, in id order, passing over those the caller may not
// see: headers[i], and with withTexts the texts one after the other in texts
// (size bytes; the host leaves out a final Ctrl-Z), textLengths[i] each one's
// length or kTextNotSent (0xFFFFFFFF) for a text left out (not asked for, or
// too large for the batch: read it with GetText). 1 with *count the messages
// read (0 when none follows); 0 with the reason in the last-error value; -1
// when the host does not have the call (walk with GetNextMessage).
int32_t GetMessages(int32_t conference, int32_t afterId, int32_t max, int32_t withTexts, TMsgHeader* headers,
                    char* texts, uint32_t size, uint32_t* textLengths, int32_t* count);
// Marks count messages of a conference (at most kMarkBatchMessages) sent, each
// on its own: statuses[i] the host's answer for ids[i] (0: marked, or it was).
// 1 when the host answered; 0 with the reason in the last-error value; -1
// when the host does not have the call (mark them with UpdateMessageFidoInfo).
int32_t MarkMessagesSent(int32_t conference, int32_t count, const int32_t* ids, uint32_t* statuses);
int32_t DeleteMessage(TMsgHeader* header);
int32_t GetHighMessageIds(int32_t count, const int32_t* conferences, int32_t* ids);
int32_t GetHighMessageNumber(int32_t conference);
int32_t GetLowMessageNumber(int32_t conference);
int32_t GetMessageById(int32_t conference, int32_t id, TMsgHeader* header);
int32_t GetMsgIdFromNumber(int32_t conference, int32_t number);
int32_t GetMsgNumberFromId(int32_t conference, int32_t id);
int32_t GetNextMessage(TMsgHeader* header);
int32_t GetPrevMessage(TMsgHeader* header);
int32_t GetTotalMessages(void);
int32_t GetTotalMessagesInConference(int32_t conference);
int32_t GetTotalMessagesInGroup(int32_t group);
int32_t IncrementReplyCount(TMsgHeader* header);
int32_t MarkMessageRead(TMsgHeader* header);
int32_t MessageSearch(int32_t first, int32_t second, int32_t third, const char* text, TMsgHeader* header);
int32_t SearchMessageById(int32_t conference, int32_t id, TMsgHeader* header);
int32_t SetMessagePrivate(TMsgHeader* header, int32_t isPrivate);
int32_t UpdateMessageFidoInfo(TMsgHeader* header);
int32_t SetMessageExported(TMsgHeader* header, int32_t exported);

// ---- users and user variables ----

int32_t AddNewUser(TUserRecord* rec);
int32_t DeleteOtherUser(const TUserRecord* rec);
int32_t GetUserById(int32_t id, TUserRecord* rec, int32_t* position);
int32_t GetUserByLastName(const char* lastName, TUserRecord* rec, int32_t* position);
int32_t GetUserByName(const char* name, TUserRecord* rec, int32_t* position);
int32_t GetUserBySecurity(const char* security, TUserRecord* rec, int32_t* position);
int32_t GetUserVariable(int32_t id, const char* section, const char* key, const char* defaultValue, char* value,
                        int32_t size);
int32_t GetUserVariables(int32_t id, void* block, int32_t size, int32_t* used);
int32_t GetFirstUser(int32_t key, TUserRecord* rec, int32_t* position);
int32_t GetLastUser(int32_t key, TUserRecord* rec, int32_t* position);
int32_t GetNextUser(int32_t key, TUserRecord* rec, int32_t* position);
int32_t GetPrevUser(int32_t key, TUserRecord* rec, int32_t* position);
int32_t GetTotalUsers(void);
int32_t SearchUserById(int32_t id, TUserRecord* rec, int32_t* position);
int32_t SearchUserByLastName(const char* lastName, TUserRecord* rec, int32_t* position);
int32_t SearchUserByName(const char* name, TUserRecord* rec, int32_t* position);
int32_t SearchUserBySecurity(const char* security, TUserRecord* rec, int32_t* position);
int32_t SetUserVariable(int32_t id, const char* section, const char* key, const char* value);
// The Windows library decorates this one as _SetUserVariables@8; an ELF symbol
// cannot hold "@" (it marks symbol versions), so it carries its plain name.
int32_t SetUserVariables(int32_t id, const char* block);
int32_t UpdateUser(TUserRecord* rec);

// ---- local value helpers over the user variables ----

int32_t ProfileDateToFileDate(const char* text, TFileTime* date);
int32_t GetUserVariableDate(int32_t id, const char* section, const char* key, TFileTime* date);
int32_t GetUserProfileDate(int32_t id, const char* key, TFileTime* date);
int32_t GetUserProfileDateStr(int32_t id, const char* key, const char* format, char* buffer, int32_t size);
int32_t GetUserProfileTimeStr(int32_t id, const char* key, const char* format, char* buffer, int32_t size);
int32_t SetUserVariableDate(int32_t id, const char* section, const char* key, const TFileTime* date);
int32_t SetUserProfileDate(int32_t id, const char* key, const TFileTime* date);
int32_t SetUserProfileSystemTime(int32_t id, const char* key, const TSystemTime* time);
int32_t GetUserProfileBool(int32_t id, const char* key, int32_t* value);
int32_t SetUserProfileBool(int32_t id, const char* key, int32_t value);

// ---- effective lists, last-read pointers, conference flags ----

int32_t GetEffectiveConferenceGroupCount(void);
int32_t GetEffectiveConferenceCount(int32_t group, int32_t option);
int32_t GetFirstConference(int32_t group, int32_t option);
int32_t GetLastConference(int32_t group, int32_t option);
int32_t GetNextConference(int32_t group, int32_t option, int32_t conference);
int32_t GetPrevConference(int32_t group, int32_t option, int32_t conference);
int32_t GetFirstConferenceUnread(void);
int32_t GetNextConferenceUnread(int32_t conference);
int32_t IsConferenceInGroup(int32_t conference, int32_t group);
int32_t GetEffectiveFileGroupCount(void);
int32_t GetEffectiveFileAreaCount(int32_t group, int32_t option);
int32_t GetFirstFileArea(int32_t group, int32_t option);
int32_t GetLastFileArea(int32_t group, int32_t option);
int32_t GetNextFileArea(int32_t group, int32_t option, int32_t area);
int32_t GetPrevFileArea(int32_t group, int32_t option, int32_t area);
int32_t IsFileAreaInGroup(int32_t area, int32_t group);
int32_t GetLastRead(int32_t conference);
int32_t GetFirstUnread(int32_t conference);
int32_t GetConfFlags(int32_t conference);
int32_t SetLastRead(int32_t conference, int32_t pointer);
int32_t SetConfFlags(int32_t conference, int32_t flags);
int32_t GetUserLastRead(int32_t userId, int32_t conference);
int32_t GetUserFirstUnread(int32_t userId, int32_t conference);
int32_t GetUserConfFlags(int32_t userId, int32_t conference);
int32_t SetUserLastRead(int32_t userId, int32_t conference, int32_t pointer);
int32_t SetUserConfFlags(int32_t userId, int32_t conference, int32_t flags);

// ---- logs, spell checking (context-free), channels ----

int32_t WriteLogEntry(const char* log, const char* line);
int32_t WriteActivityLogEntry(const char* line);
int32_t SpellCheckLine(const char* line, int32_t value, int32_t* first, int32_t* second);
int32_t SpellCheckSuggest(const char* word, TSpellSuggestions* list);
int32_t SpellCheckAddWord(const char* word);
int32_t OpenChannel(const char* name);
int32_t CloseChannel(int32_t channel);
int32_t WriteChannel(int32_t channel, int32_t second, int32_t third, const void* data, int32_t length);

}  // extern "C"
