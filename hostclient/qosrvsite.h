// libqosrv.so exports of the host's site and administration: call count and
// security objects, security and access profiles, doors, languages, modem
// profiles and nodes, file records, server services and administration.
// The failure rule is qosrv.h's: 0 with the status in the last-error value.
#pragma once
#include <cstdint>

#include "hostclient/qorecords.h"

extern "C" {

// ---- call count, security objects ----

int32_t GetTotalCalls(int32_t value);
// The flags are the return value itself, and 0 is also the failure value, so a zero alone does not
// tell an object without flags from a failed call.
int32_t GetObjectFlags(int32_t objectId);
// ids and flags run in parallel, and count is the sole length given for both: for 3 ids, flags
// needs room for 3 int32 values.
int32_t GetMultipleObjectFlags(const int32_t* ids, int32_t count, int32_t* flags);
int32_t GetObjectById(int32_t objectId, TSecurityObject* object);
// count is in records, not bytes: objects must have room for count whole TSecurityObject records,
// one for each id.
int32_t GetMultipleObjectsById(const int32_t* ids, int32_t count, TSecurityObject* objects);
int32_t GetObjectByName(int32_t value, const char* name, TSecurityObject* object, int32_t* position);
// Has no name parameter: the record and the position are what the caller hands over, so keep both
// unchanged between steps.
int32_t GetNextObjectByName(TSecurityObject* object, int32_t* position);
int32_t GetStringObjectId(int32_t kind, const char* name);
int32_t GetStringObjectFlags(int32_t kind, const char* name);

// ---- security and access profiles ----

int32_t GetSecurityProfileCount(void);
// names is one flat block of fixed 24-byte cells, so name i starts at names + 24 * i. For count 3
// the buffer needs 72 bytes and the last name starts at byte 48.
int32_t GetSecurityProfileNames(int32_t count, char* names);  // count x 24 bytes
int32_t GetSecurityProfileByIndex(int32_t profile, TSecurityProfile* record);
int32_t GetSecurityProfileByName(const char* name, TSecurityProfile* record);
int32_t GetAccessProfileCount(void);
// Same layout as GetSecurityProfileNames: cells of 24 bytes, found by multiplying, not by looking
// for a terminator.
int32_t GetAccessProfileNames(int32_t count, char* names);  // count x 24 bytes
// There is no size parameter, so a buffer shorter than 24 bytes cannot be noticed by the call.
int32_t GetAccessProfileName(int32_t profile, char* name);  // 24 bytes

// ---- doors, languages, modem profiles, nodes ----

int32_t GetDoorCount(void);
int32_t GetDoor(int32_t door, TDoorInfo* record);
int32_t GetLanguageCount(void);
int32_t GetLanguage(int32_t language, TLanguageInfo* record);
int32_t GetModemProfile(const char* name, TModemProfile* record);
int32_t GetNodeCount(void);
int32_t GetNodeConfig(int32_t node, TNodeConfig* record);
int32_t GetNodeInfo(int32_t node, TNodeInfo* record);
int32_t GetNodeInfoByConnectionId(int32_t connectionId, TNodeInfo* record);
int32_t GetNodeInfoByName(const char* name, TNodeInfo* record);
// Unlike GetNodeInfo this fills an array: records must hold count whole TNodeInfo entries, where
// the count is not a byte size.
int32_t GetNodeInfos(int32_t start, int32_t count, TNodeInfo* records);
int32_t SetNodeInfo(const TNodeInfo* record);
int32_t SetNodeActivity(const char* activity);

// ---- file records ----

int32_t AddFileRec(TFullFileRecord* record);
int32_t DeleteFileRec(const TFileRecord* record, int32_t option);
int32_t FileSearch(const char* text, int32_t* first, int32_t* second);
int32_t GetFileRecAbsolute(int32_t number, TFileRecord* record);
int32_t GetFileRecByAreaName(int32_t area, const char* name, TFileRecord* record, int32_t* position);
// time is passed by pointer but is a plain 64-bit value in 100 ns steps since 1601, as the date
// helpers of the user variables build it.
int32_t GetFileRecByAreaDate(int32_t area, const TFileTime* time, TFileRecord* record, int32_t* position);
int32_t GetFileRecByNameArea(const char* name, int32_t area, TFileRecord* record, int32_t* position);
int32_t GetFileRecByUploader(int32_t uploader, TFileRecord* record, int32_t* position);
int32_t GetFirstFileRec(int32_t key, TFileRecord* record, int32_t* position);
// The two record types are not interchangeable: the short record is input and stays const, the
// full one is the caller's storage for the answer.
int32_t GetFullFileRec(const TFileRecord* record, TFullFileRecord* full);
int32_t GetLastFileRec(int32_t key, TFileRecord* record, int32_t* position);
int32_t GetNextFileRec(int32_t key, TFileRecord* record, int32_t* position);
int32_t GetPrevFileRec(int32_t key, TFileRecord* record, int32_t* position);
int32_t GetTotalFiles(void);
int32_t GetTotalFilesInArea(int32_t area);
int32_t GetTotalFilesInGroup(int32_t group);
int32_t IncrementDownloadCount(TFileRecord* record);
int32_t SearchFileRecByAreaName(int32_t area, const char* name, TFileRecord* record, int32_t* position);
int32_t SearchFileRecByAreaDate(int32_t area, const TFileTime* time, TFileRecord* record, int32_t* position);
int32_t SearchFileRecByNameArea(const char* name, int32_t area, TFileRecord* record, int32_t* position);
int32_t SearchFileRecByUploader(int32_t uploader, TFileRecord* record, int32_t* position);
// The record is not const here, in contrast to DeleteFileRec, so pass writable storage and expect
// that its contents may change.
int32_t UpdateFileRec(TFileRecord* record);
int32_t UpdateFullFileRec(TFullFileRecord* record);

// ---- server services and administration ----

int32_t GetQwkBaudLimits(int32_t* first, int32_t* second);
int32_t GetServiceByName(const char* name, TServiceInfo* service);
int32_t RegisterService(TServiceInfo* service);
int32_t CheckNetworkAddress(int32_t address);
int32_t SubmitCopyRequest(int32_t value, const char* text);
int32_t GetNextCopyRequest(void);
int32_t RemoveCopyRequest(int32_t request);
int32_t GetConnectionInfo(int32_t value, TConnectionInfo* info);
int32_t AdjustUserTime(int32_t amount);
int32_t RegisterPPPAddress(int32_t address);
int32_t UnregisterPPPAddress(int32_t address);
// No separate capacity is passed, so set *count to the number of entries addresses can hold before
// calling; an uninitialized count would misstate the room.
int32_t GetValidPPPAddresses(int32_t* addresses, int32_t* count);
int32_t SetServerState(const char* text, int32_t state);
int32_t GetServerState(int32_t value, TServerState* state);
int32_t GetMaximumUserCount(void);
int32_t SetNodeServerState(int32_t first, int32_t second);
// length belongs to data and counts its bytes; block16 comes without a length of its own, so the
// call cannot notice a block that is too short.
int32_t LoginRadiusUser(int32_t first, int32_t byte, const void* data, int32_t length, const void* block16,
                        TUserRecord* record);
int32_t GetBrakkenServerInfo(TBrakkenServerInfo* info);
int32_t GetUserByKeyIndex(int32_t first, int32_t second, TUserRecord* record, int32_t* position);
int32_t CheckClientAddress(int32_t value, const char* text);
int32_t CheckMailIntegrity(int32_t first, int32_t second);
int32_t UpdateMessageFlags(TMsgHeader* header);

}  // extern "C"
