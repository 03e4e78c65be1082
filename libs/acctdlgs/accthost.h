// What the account dialogs ask of the host, on the caller's context: one method
// per host call they make, with the host library's meaning (a failed call answers
// false or 0 and leaves the status in the thread's last error, plat::GetLastError).
// TQoAcctHost calls the host client library; the unit tests use a fake, and the
// benchmark a wrapper that counts the calls.
#pragma once
#include <cstdint>
#include <string>

#include "hostclient/qorecords.h"

class TAcctHost {
 public:
  virtual ~TAcctHost() = default;

  // ---- login and context ----
  virtual bool LogoutUser() = 0;
  virtual bool AllocateNode(int32_t node, int32_t option, const char* text) = 0;
  virtual bool LookupName(const std::string& name, TUserNameRec& rec) = 0;
  virtual bool LoginUser(int32_t userId, const std::string& password, TUserRecord& rec) = 0;
  virtual int32_t GetStringObjectFlags(int32_t kind, const std::string& name) = 0;
  virtual int32_t GetObjectFlags(int32_t objectId) = 0;
  // The server's logged-in flag; Rec (may be null) gets the logged-in user's record.
  virtual int32_t BrakkenLoggedIn(TUserRecord* rec) = 0;
  virtual int32_t GetNode() = 0;
  // Deletes the thread's context and creates a new one for it.
  virtual bool RenewContext() = 0;
  virtual bool LoginSystem() = 0;

  // ---- users ----
  virtual int32_t GetTotalUsers() = 0;
  virtual bool GetFirstUser(int32_t key, TUserRecord& rec, int32_t& position) = 0;
  virtual bool GetNextUser(int32_t key, TUserRecord& rec, int32_t& position) = 0;
  virtual bool GetUserByName(const std::string& name, TUserRecord& rec, int32_t& position) = 0;
  virtual bool SearchUserByName(const std::string& text, TUserRecord& rec, int32_t& position) = 0;
  virtual bool SearchUserByLastName(const std::string& text, TUserRecord& rec, int32_t& position) = 0;
  virtual bool AddNewUser(TUserRecord& rec) = 0;
  virtual bool UpdateUser(TUserRecord& rec) = 0;
  virtual bool DeleteOtherUser(const TUserRecord& rec) = 0;
  // Section "profile" variables of a user (at most 254 characters come back).
  virtual bool GetUserVariable(int32_t userId, const std::string& key, std::string& value) = 0;
  virtual bool SetUserVariable(int32_t userId, const std::string& key, const std::string& value) = 0;

  // ---- profiles and languages (numbered from 0) ----
  virtual int32_t GetSecurityProfileCount() = 0;
  virtual bool GetSecurityProfileName(int32_t index, std::string& name) = 0;
  virtual int32_t GetAccessProfileCount() = 0;
  virtual bool GetAccessProfileName(int32_t index, std::string& name) = 0;
  virtual int32_t GetLanguageCount() = 0;
  virtual bool GetLanguageName(int32_t index, std::string& name) = 0;
};

// The host client library on the calling thread's context.
class TQoAcctHost : public TAcctHost {
 public:
  bool LogoutUser() override;
  bool AllocateNode(int32_t node, int32_t option, const char* text) override;
  bool LookupName(const std::string& name, TUserNameRec& rec) override;
  bool LoginUser(int32_t userId, const std::string& password, TUserRecord& rec) override;
  int32_t GetStringObjectFlags(int32_t kind, const std::string& name) override;
  int32_t GetObjectFlags(int32_t objectId) override;
  int32_t BrakkenLoggedIn(TUserRecord* rec) override;
  int32_t GetNode() override;
  bool RenewContext() override;
  bool LoginSystem() override;
  int32_t GetTotalUsers() override;
  bool GetFirstUser(int32_t key, TUserRecord& rec, int32_t& position) override;
  bool GetNextUser(int32_t key, TUserRecord& rec, int32_t& position) override;
  bool GetUserByName(const std::string& name, TUserRecord& rec, int32_t& position) override;
  bool SearchUserByName(const std::string& text, TUserRecord& rec, int32_t& position) override;
  bool SearchUserByLastName(const std::string& text, TUserRecord& rec, int32_t& position) override;
  bool AddNewUser(TUserRecord& rec) override;
  bool UpdateUser(TUserRecord& rec) override;
  bool DeleteOtherUser(const TUserRecord& rec) override;
  bool GetUserVariable(int32_t userId, const std::string& key, std::string& value) override;
  bool SetUserVariable(int32_t userId, const std::string& key, const std::string& value) override;
  int32_t GetSecurityProfileCount() override;
  bool GetSecurityProfileName(int32_t index, std::string& name) override;
  int32_t GetAccessProfileCount() override;
  bool GetAccessProfileName(int32_t index, std::string& name) override;
  int32_t GetLanguageCount() override;
  bool GetLanguageName(int32_t index, std::string& name) override;
};

// A zero-terminated text of a record field (at most the field's width).
std::string FieldText(const char* field, size_t width);
// Writes TEXT into a field of WIDTH bytes: cut to WIDTH - 1, zero-filled.
void SetFieldText(char* field, size_t width, const std::string& text);

// Whether the caller's context may use the sysop user editor: no user is logged
// in on it (a program logged in as the system), or the user's flags for the named
// object "Sysop user editor" are not 0.
bool MayUseUserEditor(TAcctHost& host);
