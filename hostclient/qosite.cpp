// Exports of the host's site and administration: one remote call each, by
// the procedure table; only FileSearch, GetFullFileRec, IncrementDownloadCount,
// the service records, LoginRadiusUser and UpdateMessageFlags add a local step.
#include <cstring>
#include <string>

#include "hostclient/qosrvint.h"
#include "hostclient/qosrvsite.h"
#include "platform/lasterror.h"

using namespace qosrv;
using qoproc::ArgRef;
using qoproc::I;
using qoproc::In;
using qoproc::Out;

namespace {


// The exports report success as 1, while true inside the records is written as -1. Callers should
// therefore test a result against 0 and not compare it with a record's boolean.
int32_t Ok(bool ok) { return ok ? 1 : 0; }

// A value export: the value on success, else 0 with the status.
int32_t CtxValue(uint16_t opnum) {
  // Starts at 0 and is read only after the call has succeeded. A count that really is 0 looks the
  // same to the caller as a failure, so whoever must tell them apart has to look at the status.
  int32_t v = 0;
  return CtxCall(opnum, {Out(&v)}) ? v : 0;
}
int32_t FreeValue(uint16_t opnum) {
  // The same pattern as CtxValue, but through FreeCall. Which of the two an export uses is part of
  // its procedure's contract, so keep the pairing when adding or moving one.
  int32_t v = 0;
  return FreeCall(opnum, {Out(&v)}) ? v : 0;
}

// A service record with address 0 names the server itself: the address the
// connection keeps.
void FillServiceAddress(TServiceInfo* s) {
  // Copied out and back with memcpy because the record is packed and the caller's pointer need not
  // be aligned. A nonzero address returns early and stays as the server gave it; the other members
  // are not touched in either case.
  uint32_t a;
  std::memcpy(&a, reinterpret_cast<uint8_t*>(s) + offsetof(TServiceInfo, Address), 4);
  if (a != 0) return;
  a = ServerAddress();
  std::memcpy(reinterpret_cast<uint8_t*>(s) + offsetof(TServiceInfo, Address), &a, 4);
}

}  // namespace

extern "C" {

// ---- call count, security objects ----

int32_t GetTotalCalls(int32_t value) {
  // The procedure number and the order of the arguments in the braces form the contract with the
  // server. This export spells out the value pattern because FreeValue sends no argument of its
  // own.
  int32_t v = 0;
  return FreeCall(46, {I(value), Out(&v)}) ? v : 0;
}
int32_t GetObjectFlags(int32_t objectId) {
  int32_t v = 0;
  return CtxCall(47, {I(objectId), Out(&v)}) ? v : 0;
}
int32_t GetMultipleObjectFlags(const int32_t* ids, int32_t count, int32_t* flags) {
  // The element count travels as an argument of its own and is not derived from the pointers. Both
  // arrays belong to the caller and must have room for count entries.
  return Ok(CtxCall(48, {In(ids), I(count), Out(flags)}));
}
int32_t GetObjectById(int32_t objectId, TSecurityObject* object) { return Ok(CtxCall(49, {I(objectId), Out(object)})); }
int32_t GetMultipleObjectsById(const int32_t* ids, int32_t count, TSecurityObject* objects) {
  return Ok(CtxCall(50, {In(ids), I(count), Out(objects)}));
}
int32_t GetObjectByName(int32_t value, const char* name, TSecurityObject* object, int32_t* position) {
  return Ok(CtxCall(51, {I(value), In(name), Out(object), Out(position)}));
}
int32_t GetNextObjectByName(TSecurityObject* object, int32_t* position) {
  // Takes no search key, unlike GetObjectByName: the object and the position are all it passes.
  // Hand in the position variable from the earlier lookup and let the call update it.
  return Ok(CtxCall(52, {Out(object), Out(position)}));
}
int32_t GetStringObjectId(int32_t kind, const char* name) {
  int32_t v = 0;
  return CtxCall(53, {I(kind), In(name), Out(&v)}) ? v : 0;
}
int32_t GetStringObjectFlags(int32_t kind, const char* name) {
  int32_t v = 0;
  return CtxCall(54, {I(kind), In(name), Out(&v)}) ? v : 0;
}

// ---- security and access profiles ----

int32_t GetSecurityProfileCount(void) { return CtxValue(55); }
// The buffer is one flat run of characters, not an array of pointers, and its size is not passed.
// It must have room for as many names as count asks for; GetSecurityProfileCount supplies that
// number.
int32_t GetSecurityProfileNames(int32_t count, char* names) { return Ok(CtxCall(56, {I(count), Out(names)})); }
int32_t GetSecurityProfileByIndex(int32_t profile, TSecurityProfile* record) {
  return Ok(CtxCall(57, {I(profile), Out(record)}));
}
int32_t GetSecurityProfileByName(const char* name, TSecurityProfile* record) {
  return Ok(CtxCall(58, {In(name), Out(record)}));
}
int32_t GetAccessProfileCount(void) { return CtxValue(59); }
int32_t GetAccessProfileNames(int32_t count, char* names) { return Ok(CtxCall(60, {I(count), Out(names)})); }
int32_t GetAccessProfileName(int32_t profile, char* name) { return Ok(CtxCall(61, {I(profile), Out(name)})); }

// ---- doors, languages, modem profiles, nodes ----

int32_t GetDoorCount(void) { return CtxValue(70); }
int32_t GetDoor(int32_t door, TDoorInfo* record) { return Ok(CtxCall(71, {I(door), Out(record)})); }
int32_t GetLanguageCount(void) { return FreeValue(72); }
int32_t GetLanguage(int32_t language, TLanguageInfo* record) { return Ok(FreeCall(73, {I(language), Out(record)})); }
int32_t GetModemProfile(const char* name, TModemProfile* record) { return Ok(FreeCall(74, {In(name), Out(record)})); }
int32_t GetNodeCount(void) { return FreeValue(75); }
int32_t GetNodeConfig(int32_t node, TNodeConfig* record) { return Ok(FreeCall(76, {I(node), Out(record)})); }
int32_t GetNodeInfo(int32_t node, TNodeInfo* record) { return Ok(FreeCall(77, {I(node), Out(record)})); }
int32_t GetNodeInfoByConnectionId(int32_t connectionId, TNodeInfo* record) {
  return Ok(FreeCall(78, {I(connectionId), Out(record)}));
}
int32_t GetNodeInfoByName(const char* name, TNodeInfo* record) { return Ok(FreeCall(79, {In(name), Out(record)})); }
int32_t GetNodeInfos(int32_t start, int32_t count, TNodeInfo* records) {
  // The records are written to the caller's array one after another, 256 bytes each: a count of 8
  // needs 2048 bytes.
  return Ok(FreeCall(80, {I(start), I(count), Out(records)}));
}
int32_t SetNodeInfo(const TNodeInfo* record) { return Ok(CtxCall(81, {In(record)})); }
int32_t SetNodeActivity(const char* activity) { return Ok(CtxCall(82, {In(activity)})); }

// ---- file records ----

int32_t AddFileRec(TFullFileRecord* record) { return Ok(CtxCall(83, {Out(record)})); }
int32_t DeleteFileRec(const TFileRecord* record, int32_t option) { return Ok(CtxCall(84, {In(record), I(option)})); }
int32_t FileSearch(const char* text, int32_t* first, int32_t* second) {
  // The remote call delivers both numbers as one array of two, while the caller has two separate
  // pointers. Going through a local pair also leaves the caller's variables untouched when the
  // call fails.
  int32_t pair[2] = {0, 0};
  if (!CtxCall(85, {In(text), Out(pair)})) return 0;
  *first = pair[0];
  *second = pair[1];
  return 1;
}
int32_t GetFileRecAbsolute(int32_t number, TFileRecord* record) { return Ok(CtxCall(86, {I(number), Out(record)})); }
int32_t GetFileRecByAreaName(int32_t area, const char* name, TFileRecord* record, int32_t* position) {
  // Area comes first here and name second, in the signature and in the request.
  // GetFileRecByNameArea has them the other way round under its own procedure number, so the two
  // lists must not be made uniform.
  return Ok(CtxCall(87, {I(area), In(name), Out(record), Out(position)}));
}
int32_t GetFileRecByAreaDate(int32_t area, const TFileTime* time, TFileRecord* record, int32_t* position) {
  return Ok(CtxCall(88, {I(area), In(time), Out(record), Out(position)}));
}
int32_t GetFileRecByNameArea(const char* name, int32_t area, TFileRecord* record, int32_t* position) {
  return Ok(CtxCall(89, {In(name), I(area), Out(record), Out(position)}));
}
int32_t GetFileRecByUploader(int32_t uploader, TFileRecord* record, int32_t* position) {
  return Ok(CtxCall(90, {I(uploader), Out(record), Out(position)}));
}
int32_t GetFirstFileRec(int32_t key, TFileRecord* record, int32_t* position) {
  return Ok(CtxCall(91, {I(key), Out(record), Out(position)}));
}
// Only the record id of the given record travels.
int32_t GetFullFileRec(const TFileRecord* record, TFullFileRecord* full) {
  // Checked ahead of the pointer, so a caller with neither a context nor a record fails on the
  // context, and the null pointer status is not set. The record must be tested here because the id
  // is read locally before the remote call.
  if (!qosrv::TakeContext()) return 0;  // the context rule comes first
  if (!record) {
    plat::SetLastError(plat::rpc::kRpcNullRefPointer);
    return 0;
  }
  int32_t id;
  // RecordId is at offset 0, so the first four bytes are the id. The short record may hold stale
  // data otherwise; nothing else in it is read.
  std::memcpy(&id, record, 4);
  return Ok(CtxCall(92, {I(id), Out(full)}));
}
int32_t GetLastFileRec(int32_t key, TFileRecord* record, int32_t* position) {
  return Ok(CtxCall(93, {I(key), Out(record), Out(position)}));
}
int32_t GetNextFileRec(int32_t key, TFileRecord* record, int32_t* position) {
  return Ok(CtxCall(94, {I(key), Out(record), Out(position)}));
}
int32_t GetPrevFileRec(int32_t key, TFileRecord* record, int32_t* position) {
  return Ok(CtxCall(95, {I(key), Out(record), Out(position)}));
}
int32_t GetTotalFiles(void) { return CtxValue(96); }
int32_t GetTotalFilesInArea(int32_t area) {
  int32_t v = 0;
  // An empty area and a failed call both give 0, as with the other value exports.
  return CtxCall(97, {I(area), Out(&v)}) ? v : 0;
}
int32_t GetTotalFilesInGroup(int32_t group) {
  int32_t v = 0;
  return CtxCall(98, {I(group), Out(&v)}) ? v : 0;
}
// The file is named by its area and name; the server's record comes back.
int32_t IncrementDownloadCount(TFileRecord* record) {
  if (!qosrv::TakeContext()) return 0;  // the context rule comes first
  if (!record) {
    plat::SetLastError(plat::rpc::kRpcNullRefPointer);
    return 0;
  }
  int32_t area;
  std::memcpy(&area, reinterpret_cast<const uint8_t*>(record) + offsetof(TFileRecord, Area), 4);
  // Copies the name with a bound of 16 bytes, so a field without a NUL still ends inside the array
  // and gives a 16-character string. The copy also gives the request storage separate from the
  // record, which is the output of the same call.
  std::string name(record->FileName, strnlen(record->FileName, sizeof record->FileName));
  return Ok(CtxCall(99, {I(area), In(name.c_str()), Out(record)}));
}
int32_t SearchFileRecByAreaName(int32_t area, const char* name, TFileRecord* record, int32_t* position) {
  return Ok(CtxCall(100, {I(area), In(name), Out(record), Out(position)}));
}
int32_t SearchFileRecByAreaDate(int32_t area, const TFileTime* time, TFileRecord* record, int32_t* position) {
  return Ok(CtxCall(101, {I(area), In(time), Out(record), Out(position)}));
}
int32_t SearchFileRecByNameArea(const char* name, int32_t area, TFileRecord* record, int32_t* position) {
  return Ok(CtxCall(102, {In(name), I(area), Out(record), Out(position)}));
}
int32_t SearchFileRecByUploader(int32_t uploader, TFileRecord* record, int32_t* position) {
  return Ok(CtxCall(103, {I(uploader), Out(record), Out(position)}));
}
int32_t UpdateFileRec(TFileRecord* record) { return Ok(CtxCall(104, {Out(record)})); }
int32_t UpdateFullFileRec(TFullFileRecord* record) { return Ok(CtxCall(105, {Out(record)})); }

// ---- server services and administration ----

int32_t GetQwkBaudLimits(int32_t* first, int32_t* second) { return Ok(CtxCall(179, {Out(first), Out(second)})); }
int32_t GetServiceByName(const char* name, TServiceInfo* service) {
  if (!FreeCall(180, {In(name), Out(service)})) return 0;
  // Runs only after success, when the record holds the server's answer. On failure the function
  // has already returned and the caller's address field is not filled in.
  FillServiceAddress(service);
  return 1;
}
int32_t RegisterService(TServiceInfo* service) {
  // The service record is input and output in one argument. If the answer has address 0, the
  // caller sees the connection's server address afterwards instead of the 0, so do not expect the
  // field back unchanged.
  if (!CtxCall(181, {Out(service)})) return 0;
  FillServiceAddress(service);
  return 1;
}
int32_t CheckNetworkAddress(int32_t address) { return Ok(CtxCall(182, {I(address)})); }
int32_t SubmitCopyRequest(int32_t value, const char* text) { return Ok(CtxCall(183, {I(value), In(text)})); }
int32_t GetNextCopyRequest(void) { return CtxValue(184); }
int32_t RemoveCopyRequest(int32_t request) { return Ok(CtxCall(185, {I(request)})); }
int32_t GetConnectionInfo(int32_t value, TConnectionInfo* info) { return Ok(CtxCall(186, {I(value), Out(info)})); }
int32_t AdjustUserTime(int32_t amount) { return Ok(CtxCall(187, {I(amount)})); }
int32_t RegisterPPPAddress(int32_t address) { return Ok(CtxCall(188, {I(address)})); }
int32_t UnregisterPPPAddress(int32_t address) { return Ok(CtxCall(189, {I(address)})); }
int32_t GetValidPPPAddresses(int32_t* addresses, int32_t* count) {
  // The count is a pointer here and goes through Out, unlike the plain count arguments above, so
  // read it again after the call instead of relying on the number passed in.
  return Ok(FreeCall(190, {Out(addresses), Out(count)}));
}
int32_t SetServerState(const char* text, int32_t state) { return Ok(CtxCall(191, {In(text), I(state)})); }
int32_t GetServerState(int32_t value, TServerState* state) { return Ok(FreeCall(192, {I(value), Out(state)})); }
int32_t GetMaximumUserCount(void) { return FreeValue(193); }
int32_t SetNodeServerState(int32_t first, int32_t second) { return Ok(CtxCall(194, {I(first), I(second)})); }
// The system-login response of this context goes with the request.
int32_t LoginRadiusUser(int32_t first, int32_t byte, const void* data, int32_t length, const void* block16,
                        TUserRecord* record) {
  if (!qosrv::TakeContext()) return 0;  // the context rule comes before the response
  std::string response;
  // Built before the request and kept in a local string, so the pointer from c_str() stays valid
  // during the call. If no response can be made, the function returns 0 and nothing is sent.
  if (!MakeSystemResponse(response)) return 0;
  // The response is sent second, between the caller's first and second arguments. Masking keeps
  // the low eight bits of the int32: 0x141 is sent as 0x41, and -1 as 255. The length is passed on
  // as given and must match the data.
  return Ok(CtxCall(195, {I(first), In(response.c_str()), I(byte & 0xFF), In(data), I(length), In(block16),
                          Out(record)}));
}
int32_t GetBrakkenServerInfo(TBrakkenServerInfo* info) { return Ok(FreeCall(197, {Out(info)})); }
int32_t GetUserByKeyIndex(int32_t first, int32_t second, TUserRecord* record, int32_t* position) {
  // Both selectors are sent as given, with no range check here. The position is the caller's
  // variable, passed through Out as in the file record lookups.
  return Ok(CtxCall(198, {I(first), I(second), Out(record), Out(position)}));
}
int32_t CheckClientAddress(int32_t value, const char* text) { return Ok(CtxCall(199, {I(value), In(text)})); }
int32_t CheckMailIntegrity(int32_t first, int32_t second) { return Ok(CtxCall(200, {I(first), I(second)})); }
// Sends the header's conference, key and message flags; the server's header
// replaces the caller's.
int32_t UpdateMessageFlags(TMsgHeader* header) {
  if (!qosrv::TakeContext()) return 0;  // the context rule comes first
  if (!header) {
    plat::SetLastError(plat::rpc::kRpcNullRefPointer);
    return 0;
  }
  // All three values are copied to locals before the call, since the header they come from is also
  // its output.
  int32_t key, conference, flags;
  const uint8_t* h = reinterpret_cast<const uint8_t*>(header);
  std::memcpy(&key, h + offsetof(TMsgHeader, Key), 4);
  std::memcpy(&conference, h + offsetof(TMsgHeader, Conference), 4);
  std::memcpy(&flags, h + offsetof(TMsgHeader, MessageFlags), 4);
  // The request has the conference before the key, although the key comes first in the header.
  // With Key 7, Conference 3 and MessageFlags 1 the call sends 3, 7, 1. Other edits in the
  // caller's header are not sent and are lost when the server's header replaces it.
  return Ok(CtxCall(201, {I(conference), I(key), I(flags), Out(header)}));
}

}  // extern "C"
