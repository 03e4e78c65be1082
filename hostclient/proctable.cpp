/*
 * Describes the remote procedures in one table and turns calls into NDR bytes and back by walking
 * its rows. On the client, ClientCall marshals the request, hands it to the transport and unpacks
 * the reply into the caller's pointers. On the server, the function from MakeDispatcher finds the
 * row, unpacks the request into a ServerCall, runs the handler and marshals what it left there.
 * Both sides walk the same row in the same order, so a change to a row changes the wire format for
 * both. Integers in array buffers are held little-endian in memory and converted at the wire.
 */
#include "hostclient/proctable.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "hostclient/qorecords.h"
#include "platform/ndr.h"

namespace qoproc {

using plat::rpc::ContextHandle;
using plat::rpc::Reply;

const plat::rpc::SyntaxId kInterface = {*plat::rpc::ParseUuid("678dc7f0-f277-11cd-96ca-00801387253e"), 1, 0};

namespace {

// Bounds of what one call may carry: texts, blocks and arrays.
constexpr uint32_t kText = 4096;           // names, paths, challenges, log lines
// 1u << 20 is 1,048,576. For a text, MarshalRequest compares the limit with strlen, so the closing
// zero is not counted; for a byte block it is the highest count allowed.
constexpr uint32_t kLongText = 1u << 20;   // a message text, a variables block
constexpr uint32_t kLineBlock = 65536;     // one remote line, one user variable
constexpr uint32_t kIdArray = 4096;        // ids of security objects, PPP addresses
constexpr uint32_t kConfArray = 65536;     // conferences of GetHighMessageIds
constexpr uint32_t kNameArray = 4096;      // profile names
constexpr uint32_t kNodeArray = 1024;      // node states of GetNodeInfos
constexpr uint32_t kRadiusData = 4096;

// Argument builders, so each row reads like the export's argument list.
constexpr Arg I32(const char* n) { return {n, Dir::In, Kind::Int32, 4, -1, 0}; }
// The braces hold name, direction, kind, element size, index of the count argument (-1 for none)
// and limit, in that order.
constexpr Arg O32(const char* n) { return {n, Dir::Out, Kind::Int32, 4, -1, 0}; }
constexpr Arg IO32(const char* n) { return {n, Dir::InOut, Kind::Int32, 4, -1, 0}; }
constexpr Arg U8(const char* n) { return {n, Dir::In, Kind::UInt8, 1, -1, 0}; }
// A count argument: its value sizes an array of the same call.
constexpr Arg CNT(const char* n, uint32_t max) { return {n, Dir::In, Kind::Int32, 4, -1, max}; }
// An in-out count brings the caller's capacity and takes a number back through the same pointer.
// Its non-zero limit is also what makes UnmarshalRequest range-check it; a plain I32 has limit 0
// and passes with whatever value it holds.
constexpr Arg CNTIO(const char* n, uint32_t max) { return {n, Dir::InOut, Kind::Int32, 4, -1, max}; }
// The size is 0 because a text's length is found from its closing zero; the limit takes over the
// role of a size.
constexpr Arg TXT(const char* n, uint32_t max = kText) { return {n, Dir::In, Kind::Text, 0, -1, max}; }
constexpr Arg RIN(const char* n, uint32_t size) { return {n, Dir::In, Kind::Record, size, -1, 0}; }
constexpr Arg ROUT(const char* n, uint32_t size) { return {n, Dir::Out, Kind::Record, size, -1, 0}; }
constexpr Arg RIO(const char* n, uint32_t size) { return {n, Dir::InOut, Kind::Record, size, -1, 0}; }
// The count index is the zero-based place in the row's own list, with the context handle left out.
// In QoWriteFile, BIN("buffer", 2, ...) points at the third argument, "count". Inserting an
// argument into a row therefore means renumbering the indexes behind it.
constexpr Arg BIN(const char* n, int8_t count, uint32_t max) { return {n, Dir::In, Kind::Bytes, 1, count, max}; }
constexpr Arg BOUT(const char* n, int8_t count, uint32_t max) { return {n, Dir::Out, Kind::Bytes, 1, count, max}; }
constexpr Arg AIN(const char* n, int8_t count, uint32_t max) { return {n, Dir::In, Kind::Int32Array, 4, count, max}; }
constexpr Arg AOUT(const char* n, int8_t count, uint32_t max) {
  return {n, Dir::Out, Kind::Int32Array, 4, count, max};
}
// Here the size is that of one record and the limit counts records, so a full buffer takes size
// times count bytes.
constexpr Arg RAOUT(const char* n, uint32_t size, int8_t count, uint32_t max) {
  return {n, Dir::Out, Kind::RecordArray, size, count, max};
}
// The size is that of the whole struct in memory. On the wire an event is shorter: its header
// fields and just the data bytes in use.
constexpr Arg EVT(const char* n) { return {n, Dir::Out, Kind::Event, sizeof(TServerEvent), -1, 0}; }

// Builds one row. With status true the response ends in a 32-bit status word; rows 0 and 1 pass
// false, so their answer is the bare number and the client takes their status as 0.
constexpr Proc P(uint16_t op, const char* name, Ctx ctx, std::initializer_list<Arg> a, bool status = true) {
  Proc p{op, name, ctx, status, uint8_t(a.size()), {}};
  int k = 0;
  // Entries past the last argument stay zeroed, and the walkers stop at argCount, so those entries
  // are not looked at.
  for (const Arg& x : a) p.args[k++] = x;
  return p;
}

constexpr Ctx N = Ctx::None;
// A row with U sends the 20-byte context handle ahead of its arguments; a row with N sends none
// and can be called without a context.
constexpr Ctx U = Ctx::Uses;

// A record travels as its memory image, so these sizes are part of the protocol: a field added to
// one of the structs changes the wire format for client and server alike.
constexpr uint32_t kUser = sizeof(TUserRecord);
constexpr uint32_t kMsg = sizeof(TMsgHeader);
constexpr uint32_t kFile = sizeof(TFileRecord);
constexpr uint32_t kFullFile = sizeof(TFullFileRecord);
constexpr uint32_t kNodeInfo = sizeof(TNodeInfo);
constexpr uint32_t kSecObj = sizeof(TSecurityObject);

// Rows must stay in ascending order of number, because FindProc searches by halves. Gaps are
// allowed: 6, 12 and 43 have no row and are answered as unknown. A count may stand before its
// array, as in GetHighMessageIds, or after it, as in QoReadFile.
const Proc kProcs[] = {
    // Version, contexts and events.
    P(0, "(interface version)", N, {O32("version")}, false),
    P(1, "(interface build)", N, {O32("build")}, false),
    P(2, "BrakkenServerCreateContext", Ctx::Creates, {TXT("user"), TXT("computer"), TXT("program")}),
    P(3, "BrakkenServerCreateContextFromHandle", Ctx::Creates,
      {TXT("user"), TXT("computer"), TXT("program"), I32("handle")}),
    P(4, "BrakkenServerCreateContextFromChallenge", Ctx::Creates,
      {TXT("user"), TXT("computer"), TXT("program"), TXT("challenge")}),
    P(5, "GetBrakkenServerContextHandle", U, {O32("handle")}),
    P(7, "BrakkenServerDeleteContext", Ctx::Closes, {}),
    P(8, "SetupBrakkenCallback", U, {RIN("guid", sizeof(TClientGuid))}),
    P(9, "(callback thread)", N, {RIN("guid", sizeof(TClientGuid)), O32("connection"), EVT("event")}),
    // Node and system services, login.
    P(10, "GetNode", U, {O32("node")}),
    P(11, "SetNodeStatus", U, {I32("status")}),
    P(13, "GetMakebrak", N, {ROUT("makebrak", sizeof(TMakebrak))}),
    P(14, "GetComputerConfig", N, {TXT("computer"), ROUT("config", sizeof(TComputerConfig))}),
    P(15, "GetChallengeString", U, {BOUT("buffer", 1, kText), CNT("size", kText)}),
    P(16, "LoginSystem", U, {TXT("response")}),
    P(17, "LookupName", U, {TXT("name"), ROUT("user", sizeof(TUserNameRec))}),
    P(18, "AllocateNode", U, {I32("node"), I32("value"), TXT("text")}),
    P(19, "LoginUser", U, {I32("user"), TXT("response"), ROUT("record", kUser)}),
    P(20, "LoginUserEx", U, {I32("user"), TXT("response"), I32("value"), TXT("text"), ROUT("record", kUser)}),
    P(21, "LogoutUser", U, {}),
    P(22, "BrakkenLoggedIn", U, {ROUT("record", kUser), O32("loggedin")}),
    P(23, "GetUsersOnline", N, {O32("count")}),
    P(24, "GetProfileObjectFlags", N, {TXT("profile"), I32("object"), O32("flags")}),
    // Remote file access.
    P(25, "QoCloseHandle", U, {I32("handle")}),
    P(26, "QoCreateDirectory", U, {TXT("path")}),
    P(27, "QoCreateFile", U, {TXT("path"), I32("access"), I32("share"), I32("disposition"), O32("handle")}),
    P(28, "QoDeleteFile", U, {TXT("path")}),
    P(29, "QoExistFile", U, {TXT("path")}),
    P(30, "QoFindFirstFile", U, {TXT("pattern"), ROUT("entry", sizeof(TQoFindData)), O32("find")}),
    P(31, "QoFindNextFile", U, {I32("find"), ROUT("entry", sizeof(TQoFindData))}),
    P(32, "QoFindClose", U, {I32("find")}),
    P(33, "QoGetFileSize", U, {I32("handle"), O32("size")}),
    P(34, "QoGetFileTime", U, {I32("handle"), ROUT("time", 8)}),
    P(35, "QoGetFileTimeByName", U, {TXT("path"), ROUT("time", 8)}),
    // A whole text file in one call (this suite's own procedure; a host
    // without it is read with the calls above).
    P(36, "GetText", U, {TXT("path"), BOUT("buffer", 2, kFileBlock), CNTIO("count", kFileBlock)}),
    P(37, "QoMoveFile", U, {TXT("old"), TXT("new")}),
    P(38, "QoReadFile", U, {I32("handle"), BOUT("buffer", 2, kFileBlock), CNTIO("count", kFileBlock)}),
    P(39, "QoReadLine", U, {I32("handle"), BOUT("buffer", 2, kLineBlock), CNT("size", kLineBlock)}),
    P(40, "QoSetEndOfFile", U, {I32("handle")}),
    P(41, "QoSetFilePointer", U, {I32("handle"), I32("distance"), I32("method"), O32("position")}),
    P(42, "QoSetFileTime", U, {I32("handle"), RIN("time", 8)}),
    P(44, "QoWriteFile", U, {I32("handle"), BIN("buffer", 2, kFileBlock), CNT("count", kFileBlock), O32("written")}),
    // Connection id, call count, security objects.
    P(45, "GetConnectionId", U, {O32("connection")}),
    P(46, "GetTotalCalls", N, {I32("value"), O32("calls")}),
    P(47, "GetObjectFlags", U, {I32("object"), O32("flags")}),
    P(48, "GetMultipleObjectFlags", U, {AIN("ids", 1, kIdArray), CNT("count", kIdArray), AOUT("flags", 1, kIdArray)}),
    P(49, "GetObjectById", U, {I32("object"), ROUT("record", kSecObj)}),
    P(50, "GetMultipleObjectsById", U,
      {AIN("ids", 1, kIdArray), CNT("count", kIdArray), RAOUT("objects", kSecObj, 1, kIdArray)}),
    P(51, "GetObjectByName", U, {I32("value"), TXT("name"), ROUT("record", kSecObj), O32("position")}),
    P(52, "GetNextObjectByName", U, {RIO("record", kSecObj), IO32("position")}),
    P(53, "GetStringObjectId", U, {I32("kind"), TXT("name"), O32("object")}),
    P(54, "GetStringObjectFlags", U, {I32("kind"), TXT("name"), O32("flags")}),
    // Security and access profiles.
    P(55, "GetSecurityProfileCount", U, {O32("count")}),
    P(56, "GetSecurityProfileNames", U, {CNT("count", kNameArray), RAOUT("names", kProfileNameSize, 0, kNameArray)}),
    P(57, "GetSecurityProfileByIndex", U, {I32("profile"), ROUT("record", sizeof(TSecurityProfile))}),
    P(58, "GetSecurityProfileByName", U, {TXT("name"), ROUT("record", sizeof(TSecurityProfile))}),
    P(59, "GetAccessProfileCount", U, {O32("count")}),
    P(60, "GetAccessProfileNames", U, {CNT("count", kNameArray), RAOUT("names", kProfileNameSize, 0, kNameArray)}),
    P(61, "GetAccessProfileName", U, {I32("profile"), ROUT("name", kProfileNameSize)}),
    // Conferences, groups, file areas.
    P(62, "GetConferenceCount", U, {O32("count")}),
    P(63, "GetConfDesc", U, {I32("conference"), ROUT("record", sizeof(TConfDesc))}),
    P(64, "GetConferenceGroupCount", U, {O32("count")}),
    P(65, "GetConferenceGroup", U, {I32("group"), ROUT("record", sizeof(TGroupDesc))}),
    P(66, "GetFileAreaCount", U, {O32("count")}),
    P(67, "GetFileArea", U, {I32("area"), ROUT("record", sizeof(TFileArea))}),
    P(68, "GetFileGroupCount", U, {O32("count")}),
    P(69, "GetFileGroup", U, {I32("group"), ROUT("record", sizeof(TGroupDesc))}),
    // Doors, languages, modem profiles, nodes.
    P(70, "GetDoorCount", U, {O32("count")}),
    P(71, "GetDoor", U, {I32("door"), ROUT("record", sizeof(TDoorInfo))}),
    P(72, "GetLanguageCount", N, {O32("count")}),
    P(73, "GetLanguage", N, {I32("language"), ROUT("record", sizeof(TLanguageInfo))}),
    P(74, "GetModemProfile", N, {TXT("name"), ROUT("record", sizeof(TModemProfile))}),
    P(75, "GetNodeCount", N, {O32("count")}),
    P(76, "GetNodeConfig", N, {I32("node"), ROUT("record", sizeof(TNodeConfig))}),
    P(77, "GetNodeInfo", N, {I32("node"), ROUT("record", kNodeInfo)}),
    P(78, "GetNodeInfoByConnectionId", N, {I32("connection"), ROUT("record", kNodeInfo)}),
    P(79, "GetNodeInfoByName", N, {TXT("name"), ROUT("record", kNodeInfo)}),
    P(80, "GetNodeInfos", N, {I32("start"), CNT("count", kNodeArray), RAOUT("records", kNodeInfo, 1, kNodeArray)}),
    P(81, "SetNodeInfo", U, {RIN("record", kNodeInfo)}),
    P(82, "SetNodeActivity", U, {TXT("activity")}),
    // File records.
    P(83, "AddFileRec", U, {RIO("record", kFullFile)}),
    P(84, "DeleteFileRec", U, {RIN("record", kFile), I32("option")}),
    P(85, "FileSearch", U, {TXT("text"), ROUT("pair", 8)}),
    P(86, "GetFileRecAbsolute", U, {I32("number"), ROUT("record", kFile)}),
    P(87, "GetFileRecByAreaName", U, {I32("area"), TXT("name"), ROUT("record", kFile), O32("position")}),
    P(88, "GetFileRecByAreaDate", U, {I32("area"), RIN("time", 8), ROUT("record", kFile), O32("position")}),
    P(89, "GetFileRecByNameArea", U, {TXT("name"), I32("area"), ROUT("record", kFile), O32("position")}),
    P(90, "GetFileRecByUploader", U, {I32("uploader"), ROUT("record", kFile), O32("position")}),
    P(91, "GetFirstFileRec", U, {I32("key"), ROUT("record", kFile), O32("position")}),
    P(92, "GetFullFileRec", U, {I32("record id"), ROUT("record", kFullFile)}),
    P(93, "GetLastFileRec", U, {I32("key"), ROUT("record", kFile), O32("position")}),
    P(94, "GetNextFileRec", U, {I32("key"), RIO("record", kFile), IO32("position")}),
    P(95, "GetPrevFileRec", U, {I32("key"), RIO("record", kFile), IO32("position")}),
    P(96, "GetTotalFiles", U, {O32("count")}),
    P(97, "GetTotalFilesInArea", U, {I32("area"), O32("count")}),
    P(98, "GetTotalFilesInGroup", U, {I32("group"), O32("count")}),
    P(99, "IncrementDownloadCount", U, {I32("area"), TXT("name"), ROUT("record", kFile)}),
    P(100, "SearchFileRecByAreaName", U, {I32("area"), TXT("name"), ROUT("record", kFile), O32("position")}),
    P(101, "SearchFileRecByAreaDate", U, {I32("area"), RIN("time", 8), ROUT("record", kFile), O32("position")}),
    P(102, "SearchFileRecByNameArea", U, {TXT("name"), I32("area"), ROUT("record", kFile), O32("position")}),
    P(103, "SearchFileRecByUploader", U, {I32("uploader"), ROUT("record", kFile), O32("position")}),
    P(104, "UpdateFileRec", U, {RIO("record", kFile)}),
    P(105, "UpdateFullFileRec", U, {RIO("record", kFullFile)}),
    // Messages.
    P(106, "AddMessage", U, {RIO("header", kMsg), TXT("text", kLongText)}),
    P(107, "DeleteMessage", U, {I32("conference"), I32("key"), ROUT("header", kMsg)}),
    P(108, "GetHighMessageIds", U,
      {CNT("count", kConfArray), AIN("conferences", 0, kConfArray), AOUT("ids", 0, kConfArray)}),
    P(109, "GetHighMessageNumber", U, {I32("conference"), O32("number")}),
    P(110, "GetLowMessageNumber", U, {I32("conference"), O32("number")}),
    P(111, "GetMessageById", U, {I32("conference"), I32("id"), ROUT("header", kMsg)}),
    P(112, "GetMsgIdFromNumber", U, {I32("conference"), I32("number"), O32("id")}),
    P(113, "GetMsgNumberFromId", U, {I32("conference"), I32("id"), O32("number")}),
    P(114, "GetNextMessage", U, {I32("conference"), I32("key"), ROUT("header", kMsg)}),
    P(115, "GetPrevMessage", U, {I32("conference"), I32("key"), ROUT("header", kMsg)}),
    P(116, "GetTotalMessages", U, {O32("count")}),
    P(117, "GetTotalMessagesInConference", U, {I32("conference"), O32("count")}),
    P(118, "GetTotalMessagesInGroup", U, {I32("group"), O32("count")}),
    P(119, "IncrementReplyCount", U, {I32("conference"), I32("key"), ROUT("header", kMsg)}),
    P(120, "MarkMessageRead", U, {I32("conference"), I32("key"), ROUT("header", kMsg)}),
    P(121, "MessageSearch", U, {I32("first"), I32("second"), I32("third"), TXT("text"), ROUT("header", kMsg)}),
    P(122, "SearchMessageById", U, {I32("conference"), I32("id"), ROUT("header", kMsg)}),
    P(123, "SetMessagePrivate", U, {I32("conference"), I32("key"), I32("private"), ROUT("header", kMsg)}),
    P(124, "UpdateMessageFidoInfo", U,
      {I32("conference"), I32("key"), RIN("origin", 8), RIN("destination", 8), I32("flags"), ROUT("header", kMsg)}),
    // Users and user variables.
    P(125, "AddNewUser", U, {TXT("response"), RIO("record", kUser)}),
    P(126, "DeleteOtherUser", U, {RIN("record", kUser)}),
    P(127, "GetUserById", U, {I32("id"), ROUT("record", kUser), O32("position")}),
    P(128, "GetUserByLastName", U, {TXT("last name"), ROUT("record", kUser), O32("position")}),
    P(129, "GetUserByName", U, {TXT("name"), ROUT("record", kUser), O32("position")}),
    P(130, "GetUserBySecurity", U, {TXT("security"), ROUT("record", kUser), O32("position")}),
    P(131, "GetUserVariable", U,
      {I32("id"), TXT("section"), TXT("key"), TXT("default", kLineBlock), BOUT("value", 5, kLineBlock),
       CNT("size", kLineBlock)}),
    P(132, "GetUserVariables", U, {I32("id"), BOUT("block", 2, kLongText), CNTIO("size", kLongText)}),
    P(133, "GetFirstUser", U, {I32("key"), ROUT("record", kUser), O32("position")}),
    P(134, "GetLastUser", U, {I32("key"), ROUT("record", kUser), O32("position")}),
    P(135, "GetNextUser", U, {I32("key"), RIO("record", kUser), IO32("position")}),
    P(136, "GetPrevUser", U, {I32("key"), RIO("record", kUser), IO32("position")}),
    P(137, "GetTotalUsers", U, {O32("count")}),
    P(138, "SearchUserById", U, {I32("id"), ROUT("record", kUser), O32("position")}),
    P(139, "SearchUserByLastName", U, {TXT("last name"), ROUT("record", kUser), O32("position")}),
    P(140, "SearchUserByName", U, {TXT("name"), ROUT("record", kUser), O32("position")}),
    P(141, "SearchUserBySecurity", U, {TXT("security"), ROUT("record", kUser), O32("position")}),
    P(142, "SetUserVariable", U, {I32("id"), TXT("section"), TXT("key"), TXT("value", kLineBlock)}),
    P(143, "_SetUserVariables@8", U, {I32("id"), TXT("block", kLongText)}),
    P(144, "UpdateUser", U, {TXT("response"), RIO("record", kUser)}),
    // Effective lists, last-read pointers, conference flags.
    P(145, "GetEffectiveConferenceGroupCount", U, {O32("count")}),
    P(146, "GetEffectiveConferenceCount", U, {I32("group"), I32("option"), O32("count")}),
    P(147, "GetFirstConference", U, {I32("group"), I32("option"), O32("conference")}),
    P(148, "GetLastConference", U, {I32("group"), I32("option"), O32("conference")}),
    P(149, "GetNextConference", U, {I32("group"), I32("option"), IO32("conference")}),
    P(150, "GetPrevConference", U, {I32("group"), I32("option"), IO32("conference")}),
    P(151, "GetFirstConferenceUnread", U, {O32("conference")}),
    P(152, "GetNextConferenceUnread", U, {IO32("conference")}),
    P(153, "IsConferenceInGroup", U, {I32("conference"), I32("group")}),
    P(154, "GetEffectiveFileGroupCount", U, {O32("count")}),
    P(155, "GetEffectiveFileAreaCount", U, {I32("group"), I32("option"), O32("count")}),
    P(156, "GetFirstFileArea", U, {I32("group"), I32("option"), O32("area")}),
    P(157, "GetLastFileArea", U, {I32("group"), I32("option"), O32("area")}),
    P(158, "GetNextFileArea", U, {I32("group"), I32("option"), IO32("area")}),
    P(159, "GetPrevFileArea", U, {I32("group"), I32("option"), IO32("area")}),
    P(160, "IsFileAreaInGroup", U, {I32("area"), I32("group")}),
    P(161, "GetLastRead", U, {I32("conference"), O32("pointer")}),
    P(162, "GetFirstUnread", U, {I32("conference"), O32("id")}),
    P(163, "GetConfFlags", U, {I32("conference"), O32("flags")}),
    P(164, "SetLastRead", U, {I32("conference"), I32("pointer")}),
    P(165, "SetConfFlags", U, {I32("conference"), I32("flags")}),
    P(166, "GetUserLastRead", U, {I32("user"), I32("conference"), O32("pointer")}),
    P(167, "GetUserFirstUnread", U, {I32("user"), I32("conference"), O32("id")}),
    P(168, "GetUserConfFlags", U, {I32("user"), I32("conference"), O32("flags")}),
    P(169, "SetUserLastRead", U, {I32("user"), I32("conference"), I32("pointer")}),
    P(170, "SetUserConfFlags", U, {I32("user"), I32("conference"), I32("flags")}),
    // Logs, spell checking, channels.
    P(171, "WriteLogEntry", U, {TXT("log"), TXT("line")}),
    P(172, "WriteActivityLogEntry", U, {TXT("line")}),
    P(173, "SpellCheckLine", N, {TXT("line"), I32("value"), O32("first"), O32("second")}),
    P(174, "SpellCheckSuggest", N, {TXT("word"), ROUT("list", sizeof(TSpellSuggestions)), O32("count")}),
    P(175, "SpellCheckAddWord", N, {TXT("word")}),
    P(176, "OpenChannel", U, {TXT("name"), O32("channel")}),
    P(177, "CloseChannel", U, {I32("channel")}),
    P(178, "WriteChannel", U,
      {I32("channel"), I32("second"), I32("third"), BIN("data", 4, kChannelMaxData), CNT("length", kChannelMaxData)}),
    // Server services and administration.
    P(179, "GetQwkBaudLimits", U, {O32("first"), O32("second")}),
    P(180, "GetServiceByName", N, {TXT("name"), ROUT("service", sizeof(TServiceInfo))}),
    P(181, "RegisterService", U, {RIO("service", sizeof(TServiceInfo))}),
    P(182, "CheckNetworkAddress", U, {I32("address")}),
    P(183, "SubmitCopyRequest", U, {I32("value"), TXT("text")}),
    P(184, "GetNextCopyRequest", U, {O32("request")}),
    P(185, "RemoveCopyRequest", U, {I32("request")}),
    P(186, "GetConnectionInfo", U, {I32("value"), ROUT("info", sizeof(TConnectionInfo))}),
    P(187, "AdjustUserTime", U, {I32("amount")}),
    P(188, "RegisterPPPAddress", U, {I32("address")}),
    P(189, "UnregisterPPPAddress", U, {I32("address")}),
    P(190, "GetValidPPPAddresses", N, {AOUT("addresses", 1, kIdArray), CNTIO("count", kIdArray)}),
    P(191, "SetServerState", U, {TXT("text"), I32("state")}),
    P(192, "GetServerState", N, {I32("value"), ROUT("state", sizeof(TServerState))}),
    P(193, "GetMaximumUserCount", N, {O32("count")}),
    P(194, "SetNodeServerState", U, {I32("first"), I32("second")}),
    P(195, "LoginRadiusUser", U,
      {I32("first"), TXT("response"), U8("byte"), BIN("data", 4, kRadiusData), CNT("length", kRadiusData),
       RIN("block", 16), ROUT("record", kUser)}),
    P(196, "SetMessageExported", U, {I32("conference"), I32("key"), I32("exported"), ROUT("header", kMsg)}),
    P(197, "GetBrakkenServerInfo", N, {ROUT("info", sizeof(TBrakkenServerInfo))}),
    P(198, "GetUserByKeyIndex", U, {I32("first"), I32("second"), ROUT("record", kUser), O32("position")}),
    P(199, "CheckClientAddress", U, {I32("value"), TXT("text")}),
    P(200, "CheckMailIntegrity", U, {I32("first"), I32("second")}),
    P(201, "UpdateMessageFlags", U, {I32("conference"), I32("key"), I32("flags"), ROUT("header", kMsg)}),
    // This suite's own: several messages posted in one call and one commit.
    P(202, "AddMessages", U,
      {BIN("batch", 1, kAddBatchBytes), CNT("size", kAddBatchBytes), BOUT("results", 3, kAddBatchResults),
       CNTIO("count", kAddBatchResults)}),
    // This suite's own: the messages after an id, with their texts, in one call.
    P(203, "GetMessages", U,
      {I32("conference"), I32("after"), I32("flags"), I32("max"), BOUT("batch", 5, kGetBatchBytes),
       CNTIO("size", kGetBatchBytes)}),
    // This suite's own: several messages marked sent in one call.
    P(204, "MarkMessagesSent", U,
      {I32("conference"), CNT("count", kMarkBatchMessages), AIN("ids", 1, kMarkBatchMessages),
       AOUT("statuses", 1, kMarkBatchMessages)}),
    // This suite's own: a file's size and a move of its position in 64 bits,
    // each as a low and a high int32 (the Windows calls' two halves), for
    // files past what procedures 33 and 41 answer.
    P(205, "QoGetFileSizeEx", U, {I32("handle"), O32("size low"), O32("size high")}),
    P(206, "QoSetFilePointerEx", U,
      {I32("handle"), I32("distance low"), I32("distance high"), I32("method"), O32("position low"),
       O32("position high")}),
};

// These are the kinds whose length comes from another argument. Arg::count is an index for them
// alone; for the others it is -1 and must not be used to look anything up.
bool IsArray(Kind k) { return k == Kind::Bytes || k == Kind::Int32Array || k == Kind::RecordArray; }

// Bytes and Int32Array have fixed element sizes; a RecordArray falls to the default and takes the
// record size from its row.
uint32_t ElementSize(const Arg& a) {
  switch (a.kind) {
    case Kind::Bytes: return 1;
    case Kind::Int32Array: return 4;
    default: return a.size;
  }
}

// Built byte by byte, so the address need not be aligned and the host's byte order plays no part.
// Each byte is widened before its shift, since a top byte of 0x80 or more would not fit a signed
// int after shifting by 24.
uint32_t ReadLe32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void WriteLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

// The span looks at the static table, so it stays valid for the rest of the program.
std::span<const Proc> Procedures() { return kProcs; }

// Answers null for a number without a row. lower_bound stops at the first row not below opnum:
// asked for 6 it stops at row 7, hence the test for equality, and asked for 207 it reaches the
// end.
const Proc* FindProc(uint16_t opnum) {
  auto it = std::lower_bound(std::begin(kProcs), std::end(kProcs), opnum,
                             [](const Proc& p, uint16_t n) { return p.opnum < n; });
  return it != std::end(kProcs) && it->opnum == opnum ? &*it : nullptr;
}

// ---- client ------------------------------------------------------------------------

namespace {

// The value of a count argument as the caller holds it; false when its pointer is null.
bool CountValue(const Proc& p, int idx, std::span<const ArgRef> args, int32_t& v) {
  const Arg& c = p.args[idx];
  // A plain count sits in the ArgRef by value; an in-out count sits behind the caller's out
  // pointer and is copied from there with memcpy, which asks nothing of its alignment.
  if (c.dir == Dir::In) {
    v = args[idx].i;
    return true;
  }
  if (!args[idx].out) return false;
  std::memcpy(&v, args[idx].out, 4);
  return true;
}

}  // namespace

// Works in two passes over the row: the first checks the arguments and adds up the size, the
// second writes. An error found by the first pass returns before a byte is appended to out. The
// result is 0 or an error code that ClientCall gives straight to its caller.
uint32_t MarshalRequest(const Proc& p, const ContextHandle* ctx, std::span<const ArgRef> args,
                        std::vector<uint8_t>& out) {
  // Arguments are matched to the row by position alone, so a list of the wrong length is refused
  // before it is indexed.
  if (args.size() != p.argCount) return kErrorInvalidParameter;
  // Refuse before anything is sent: null pointers the call needs, counts out
  // of range. On the way, the request's size, so that it is written without
  // growing its buffer as it goes.
  size_t size = 24;
  // The size starts from 24, enough for the 20-byte context handle and its alignment.
  for (int k = 0; k < p.argCount; ++k) {
    const Arg& a = p.args[k];
    const ArgRef& r = args[k];
    int32_t count = 1;
    if (IsArray(a.kind)) {
      // The count is checked here for out arrays too, since it tells the server how large a buffer
      // to make. The writing pass does not look at CountValue's result again and relies on this
      // check.
      if (!CountValue(p, a.count, args, count)) return plat::rpc::kRpcNullRefPointer;
      // A count equal to the limit passes: 4096 ids are sent, 4097 are refused.
      if (count < 0 || uint32_t(count) > a.max) return kErrorInvalidParameter;
    }
    size += 16;  // a scalar, or an array's or string's counts and alignment
    if (a.dir != Dir::Out) {
      // Records in an array each start on a multiple of 4, so up to 3 bytes of padding are
      // reckoned for each one. Two records of 70 bytes are counted as 2 * 73 = 146, while they
      // take 70 + 2 + 70 = 142.
      if (IsArray(a.kind)) size += size_t(count) * (ElementSize(a) + (a.kind == Kind::RecordArray ? 3 : 0));
      if (a.kind == Kind::Record) size += a.size;
    }
    if (a.dir == Dir::In) {
      // An in array with count 0 may come with a null pointer, as nothing is read from it. A text
      // or record has no such empty form: an empty text still needs a pointer to its closing zero.
      bool needs = a.kind == Kind::Text || a.kind == Kind::Record || (IsArray(a.kind) && count > 0);
      if (needs && !r.in) return plat::rpc::kRpcNullRefPointer;
      if (a.kind == Kind::Text) {
        const size_t n = std::strlen(static_cast<const char*>(r.in));
        if (n > a.max) return kErrorInvalidParameter;
        size += n + 1;
      }
    } else {
      // Out and in-out arguments are both reached through r.out, and only an array whose count is
      // 0 may leave it null.
      bool needs = !(IsArray(a.kind) && count == 0);
      if (needs && !r.out) return plat::rpc::kRpcNullRefPointer;
    }
  }
  // Creating rows are not checked, because their context comes back in the response and there is
  // none to send yet.
  if ((p.ctx == Ctx::Uses || p.ctx == Ctx::Closes) && (!ctx || ctx->IsNull())) return 1775;  // RPC_X_SS_IN_NULL_CONTEXT

  // Adds to what out already holds. The size is an estimate on the high side and affects only how
  // memory is taken, not what is written.
  out.reserve(out.size() + size);
  plat::ndr::Writer w(out);
  // The handle goes ahead of the arguments, where UnmarshalRequest looks for it first.
  if (p.ctx == Ctx::Uses || p.ctx == Ctx::Closes) {
    w.Align(4);
    w.Raw(ctx->bytes.data(), ctx->bytes.size());
  }
  for (int k = 0; k < p.argCount; ++k) {
    const Arg& a = p.args[k];
    const ArgRef& r = args[k];
    if (a.dir == Dir::Out) continue;
    // An in-out argument is read from the same memory the response will later overwrite, so the
    // caller sets it through out and not through in.
    const void* src = a.dir == Dir::InOut ? r.out : r.in;
    switch (a.kind) {
      case Kind::Int32: {
        int32_t v = r.i;
        // A plain scalar is in r.i; an in-out one is behind the pointer, and r.i is then ignored.
        // The two narrower kinds below work the same way with their own widths.
        if (a.dir == Dir::InOut) std::memcpy(&v, src, 4);
        w.I32(v);
        break;
      }
      case Kind::Int16: {
        int16_t v = int16_t(r.i);
        if (a.dir == Dir::InOut) std::memcpy(&v, src, 2);
        w.I16(v);
        break;
      }
      case Kind::UInt8: {
        uint8_t v = uint8_t(r.i);
        if (a.dir == Dir::InOut) std::memcpy(&v, src, 1);
        w.U8(v);
        break;
      }
      case Kind::Text:
        w.String(static_cast<const char*>(src));
        break;
      case Kind::Record:
        // The bytes go out as they lie in memory, with no field converted. The receiving side
        // copies them back just as plainly, even when the message is marked big-endian.
        w.Align(4);
        w.Raw(src, a.size);
        break;
      case Kind::Bytes:
      case Kind::Int32Array:
      case Kind::RecordArray: {
        int32_t count = 0;
        // This cannot fail now, since the first pass refused null count pointers. An in-out count
        // is read through its pointer a second time, so the caller must not change it while the
        // call is being marshalled.
        CountValue(p, a.count, args, count);
        w.U32(uint32_t(count));
        const uint8_t* b = static_cast<const uint8_t*>(src);
        for (int32_t e = 0; e < count; ++e) {
          if (a.kind == Kind::Int32Array) {
            // The caller's array is read as little-endian and handed to the writer as numbers,
            // which leaves the wire's byte order to the writer.
            w.U32(ReadLe32(b + size_t(e) * 4));
          } else if (a.kind == Kind::RecordArray) {
            // Aligning before each element, not just the first, keeps in step with the reader,
            // which aligns at the same places.
            w.Align(4);
            w.Raw(b + size_t(e) * a.size, a.size);
          }
        }
        // Bytes need neither alignment nor conversion, so the block goes out in one piece. With
        // count 0 the pointer may be null and is left alone.
        if (a.kind == Kind::Bytes && count > 0) w.Raw(b, size_t(count));
        break;
      }
      case Kind::Event:
        return kErrorInvalidParameter;  // never sent
    }
  }
  return 0;
}

// Reads the reply in wire order: the context of a closing call, the out arguments, the context of
// a creating call, then the status. Results are collected as a list of copies and carried out at
// the end, so a reply that breaks off halfway gives kRpcBadStubData and leaves the caller's
// buffers and ctx as they were.
uint32_t UnmarshalResponse(const Proc& p, const Reply& reply, ContextHandle* ctx, std::span<const ArgRef> args) {
  if (args.size() != p.argCount) return kErrorInvalidParameter;
  // What goes to the caller once the whole reply has been checked. A scalar
  // travels in the copy itself; converted arrays and event heads in `owned`.
  struct Copy {
    void* dst;
    // Points into reply.stub or into owned, both of which outlive the copying at the end; it is
    // null for a scalar, whose bytes are in value.
    const uint8_t* src;
    size_t n;
    bool scalar;
    uint8_t value[4];
  };
  std::vector<Copy> copies;
  copies.reserve(kMaxArgs);
  std::vector<std::vector<uint8_t>> owned;  // converted data the copies point into
  // Growing owned may move the inner vectors but not the memory they hold, so pointers handed out
  // earlier stay good.
  auto own = [&](size_t n) -> uint8_t* {
    owned.emplace_back(n);
    return owned.back().data();
  };
  // Stores the value low byte first and later copies just n bytes of it. 0x1234 with n = 2
  // delivers 34 12, which a little-endian host reads back as 0x1234.
  auto scalar = [&](void* dst, uint32_t v, size_t n) {
    Copy c{dst, nullptr, n, true, {}};
    WriteLe32(c.value, v);
    copies.push_back(c);
  };
  plat::ndr::Reader r(reply.stub.data(), reply.stub.size(), reply.bigEndian);
  const uint8_t* ctxOut = nullptr;

  // A closing call gets its context back ahead of the arguments, a creating call after them;
  // MarshalResponse writes them in the same places.
  if (p.ctx == Ctx::Closes) {
    r.Align(4);
    ctxOut = r.Take(20);
  }
  // Stops at the first failed read. The reader remembers the failure, and the check after the
  // status turns it into an error, so the cases need not return on their own.
  for (int k = 0; k < p.argCount && r.ok(); ++k) {
    const Arg& a = p.args[k];
    if (a.dir == Dir::In) continue;
    void* dst = args[k].out;
    switch (a.kind) {
      case Kind::Int32: scalar(dst, r.U32(), 4); break;
      case Kind::Int16: scalar(dst, r.U16(), 2); break;
      case Kind::UInt8: scalar(dst, r.U8(), 1); break;
      case Kind::Record: {
        r.Align(4);
        const uint8_t* s = r.Take(a.size);
        // Take gives null when the reply is too short; no copy is queued then.
        if (s) copies.push_back({dst, s, a.size, false, {}});
        break;
      }
      case Kind::Bytes:
      case Kind::Int32Array:
      case Kind::RecordArray: {
        int32_t cap = 0;
        // This is the capacity the caller passed in. Because copies wait until the end, an in-out
        // count still holds its old value here, even if its new value has already been read from
        // the reply.
        CountValue(p, a.count, args, cap);
        uint32_t actual = 0;
        // Never more than the caller said it can take.
        if (!r.VaryingHeader(uint32_t(cap), actual)) break;
        if (a.kind == Kind::Bytes) {
          const uint8_t* s = r.Take(actual);
          if (s && actual) copies.push_back({dst, s, actual, false, {}});
        } else if (a.kind == Kind::Int32Array) {
          // Tested before memory is taken: a reply that claims 65536 numbers with 8 bytes left
          // fails at 262144 > 8 instead of first allocating a quarter of a megabyte.
          if (size_t(actual) * 4 > r.Remaining()) {
            r.Fail();
            break;
          }
          uint8_t* b = own(size_t(actual) * 4);
          // The reader turns each number from the reply's byte order, and it is stored
          // little-endian, the form in which MarshalRequest reads such arrays.
          for (uint32_t e = 0; e < actual; ++e) WriteLe32(b + size_t(e) * 4, r.U32());
          if (actual) copies.push_back({dst, b, size_t(actual) * 4, false, {}});
        } else {
          for (uint32_t e = 0; e < actual && r.ok(); ++e) {
            r.Align(4);
            // Records need no conversion, so the copy points straight into the reply. Its target
            // is the element's own place: element 2 of a 70-byte record goes to offset 140.
            const uint8_t* s = r.Take(a.size);
            if (s) copies.push_back({static_cast<uint8_t*>(dst) + size_t(e) * a.size, s, a.size, false, {}});
          }
        }
        break;
      }
      case Kind::Event: {
        // The head is rebuilt as the struct's first 12 bytes: two 32-bit fields, then two 16-bit
        // ones, the last being the data length. The data follows at offset 12.
        uint8_t* head = own(12);
        WriteLe32(head, r.U32());
        WriteLe32(head + 4, r.U32());
        uint16_t f3 = r.U16();
        uint16_t len = r.U16();
        head[8] = uint8_t(f3);
        head[9] = uint8_t(f3 >> 8);
        head[10] = uint8_t(len);
        head[11] = uint8_t(len >> 8);
        uint32_t offset = r.U32();
        uint32_t actual = r.U32();
        // The length arrives twice, in the head and as the array's count, and both must agree:
        // with len 5 the reply must say offset 0 and count 5. The limit keeps the copy within the
        // event's data.
        if (!r.ok() || len > kServerEventMaxData || offset != 0 || actual != len) {
          r.Fail();
          break;
        }
        const uint8_t* s = r.Take(len);
        copies.push_back({dst, head, 12, false, {}});
        // Only len bytes are written after the head; the rest of the caller's event keeps what it
        // held before.
        if (s && len) copies.push_back({static_cast<uint8_t*>(dst) + 12, s, len, false, {}});
        break;
      }
      case Kind::Text:
        r.Fail();  // no procedure returns a bare string
        break;
    }
  }
  const uint8_t* ctxCreated = nullptr;
  if (p.ctx == Ctx::Creates) {
    r.Align(4);
    ctxCreated = r.Take(20);
  }
  // A row without a status word counts as successful once its reply has been read whole.
  uint32_t status = p.status ? r.U32() : 0;
  // Left-over bytes are refused as well as missing ones, as they show that the two sides disagree
  // about the row.
  if (!r.ok() || !r.AtEnd()) return plat::rpc::kRpcBadStubData;

  for (const Copy& c : copies) {
    // With a non-zero status the scalars are dropped, so a failed GetText leaves the caller's
    // count unchanged. Records, arrays and events are copied all the same, whatever the status
    // says.
    if (c.scalar && status != 0) continue;
    std::memcpy(c.dst, c.scalar ? c.value : c.src, c.n);
  }
  // The caller's handle changes on success alone; after a refused BrakkenServerDeleteContext it
  // still holds its old bytes.
  if (status == 0 && ctx) {
    if (ctxOut) std::memcpy(ctx->bytes.data(), ctxOut, 20);
    if (ctxCreated) std::memcpy(ctx->bytes.data(), ctxCreated, 20);
  }
  return status;
}

// Returns the first non-zero result of three steps: arguments refused locally, a failure of the
// transport, or the reply's own error or status. All come back as one number, with 0 for success.
uint32_t ClientCall(const Proc& p, const Transport& transport, ContextHandle* ctx, std::span<const ArgRef> args) {
  std::vector<uint8_t> req;
  // The answer's buffer is kept from call to call on each thread: a batch
  // answer carries up to 2 MiB, and a buffer that large made anew for each
  // call is mapped and faulted in page by page every time. The request is
  // made anew: it is large only in a toss's batches, and the tosser keeps
  // its memory low.
  thread_local Reply reply;
  uint32_t st = MarshalRequest(p, ctx, args, req);
  // Leaving here means the transport was not called and the server knows nothing of the attempt.
  if (st != 0) return st;
  st = transport(p.opnum, req, reply);
  if (st != 0) return st;
  // Results are copied into the caller's memory before this returns, so nothing handed out points
  // into the kept reply and the next call may overwrite it.
  return UnmarshalResponse(p, reply, ctx, args);
}

// ---- server ----------------------------------------------------------------------------

bool UnmarshalRequest(const Proc& p, std::span<const uint8_t> in, bool bigEndian, ServerCall& call) {
  call = ServerCall{};
  // Keeps the address of the row, which MarshalResponse uses later, so p must outlive the call;
  // rows from FindProc are static.
  call.proc = &p;
  call.args.resize(p.argCount);
  plat::ndr::Reader r(in.data(), in.size(), bigEndian);
  if (p.ctx == Ctx::Uses || p.ctx == Ctx::Closes) {
    r.Align(4);
    if (!r.Raw(call.ctx.bytes.data(), 20)) return false;
  }
  for (int k = 0; k < p.argCount; ++k) {
    const Arg& a = p.args[k];
    ServerArg& v = call.args[k];
    // Out arguments take no room in the request. An out array's wanted capacity comes in through
    // its count argument.
    if (a.dir == Dir::Out) continue;
    switch (a.kind) {
      // A scalar cut short is noticed by the test of r.ok() after the switch.
      case Kind::Int32: v.i = r.I32(); break;
      case Kind::Int16: v.i = r.I16(); break;
      case Kind::UInt8: v.i = r.U8(); break;
      case Kind::Text:
        if (!r.String(v.text, a.max)) return false;
        break;
      case Kind::Record: {
        r.Align(4);
        const uint8_t* s = r.Take(a.size);
        if (!s) return false;
        v.data.assign(s, s + a.size);
        break;
      }
      case Kind::Bytes:
      case Kind::Int32Array:
      case Kind::RecordArray: {
        uint32_t n = r.U32();
        // The conformance is checked against the table and against what is
        // left before anything is allocated.
        if (!r.ok() || n > a.max || size_t(n) * ElementSize(a) > r.Remaining()) return false;
        // The element count sent by the client is kept here until the second pass can compare it
        // with the count argument.
        v.capacity = n;
        v.filled = n;
        if (a.kind == Kind::Bytes) {
          const uint8_t* s = r.Take(n);
          if (!s) return false;
          if (a.dir == Dir::In) {
            // A view into the request, which spares copying large blocks. A handler that needs the
            // bytes after it returns must copy them.
            v.bytes = std::span<const uint8_t>(s, n);
          } else {
            v.data.assign(s, s + n);
          }
        } else if (a.kind == Kind::Int32Array) {
          v.data.resize(size_t(n) * 4);
          // Handlers find the numbers little-endian in data, whatever byte order the client sent.
          for (uint32_t e = 0; e < n; ++e) WriteLe32(v.data.data() + size_t(e) * 4, r.U32());
        } else {
          v.data.resize(size_t(n) * a.size);
          for (uint32_t e = 0; e < n; ++e) {
            r.Align(4);
            // The size check above did not reckon the padding between records, so each read is
            // still tested.
            if (!r.Raw(v.data.data() + size_t(e) * a.size, a.size)) return false;
          }
        }
        break;
      }
      case Kind::Event:
        return false;
    }
    if (!r.ok()) return false;
  }
  // Bytes left after the last argument make the request malformed, just as missing ones do.
  if (!r.ok() || !r.AtEnd()) return false;

  // This needs its own pass because a count may follow its array: in QoWriteFile the buffer is
  // argument 1 and its count argument 2.
  for (int k = 0; k < p.argCount; ++k) {
    const Arg& a = p.args[k];
    ServerArg& v = call.args[k];
    // An array sent in must be as long as its count argument says.
    if (a.dir == Dir::In && IsArray(a.kind) && int64_t(v.capacity) != int64_t(call.args[a.count].i)) return false;
    // Count arguments the client chose: refused above their limit.
    if (a.kind == Kind::Int32 && a.max > 0 && a.dir != Dir::Out && (v.i < 0 || uint32_t(v.i) > a.max))
      call.countTooLarge = true;
  }
  // Out buffers, sized before the handler runs.
  for (int k = 0; k < p.argCount; ++k) {
    const Arg& a = p.args[k];
    ServerArg& v = call.args[k];
    if (a.dir == Dir::In) continue;
    switch (a.kind) {
      case Kind::Record:
        // An in-out record keeps the bytes the client sent. A pure out record starts as zeros, so
        // fields the handler does not set are sent as 0.
        if (a.dir == Dir::Out) v.data.assign(a.size, 0);
        break;
      case Kind::Event:
        v.data.assign(a.size, 0);
        break;
      case Kind::Bytes:
      case Kind::Int32Array:
      case Kind::RecordArray: {
        // The buffer is sized from the count the client sent: 100 for an Int32Array gives 400
        // zeroed bytes. The handler writes there and sets filled to the number of elements to send
        // back.
        int32_t cap = call.args[a.count].i;
        v.capacity = uint32_t(cap);
        v.filled = 0;
        // The buffer is left empty, and the dispatcher answers without running the handler, so no
        // handler meets an array without its memory.
        if (cap < 0 || uint32_t(cap) > a.max) {
          call.countTooLarge = true;
        } else {
          v.data.assign(size_t(cap) * ElementSize(a), 0);
        }
        break;
      }
      default:
        break;
    }
  }
  return true;
}

// Writes the response in the order UnmarshalResponse reads it. It also runs for calls refused over
// a count, where no handler has filled anything, so lengths are taken from the data present and
// not from the row alone.
void MarshalResponse(const ServerCall& call, uint32_t status, std::vector<uint8_t>& out) {
  const Proc& p = *call.proc;
  plat::ndr::Writer w(out);
  if (p.ctx == Ctx::Closes) {
    // The handle is sent as the handler left it in call.ctx, and the client adopts it if the
    // status is 0.
    w.Align(4);
    w.Raw(call.ctx.bytes.data(), 20);
  }
  for (int k = 0; k < p.argCount; ++k) {
    const Arg& a = p.args[k];
    const ServerArg& v = call.args[k];
    if (a.dir == Dir::In) continue;
    switch (a.kind) {
      // An in-out value the handler does not touch goes back as the client sent it.
      case Kind::Int32: w.I32(v.i); break;
      case Kind::Int16: w.I16(int16_t(v.i)); break;
      case Kind::UInt8: w.U8(uint8_t(v.i)); break;
      case Kind::Record: {
        // A record the handler left short travels filled up with zeros.
        w.Align(4);
        const size_t have = std::min<size_t>(a.size, v.data.size());
        w.Raw(v.data.data(), have);
        w.Zeros(a.size - have);
        break;
      }
      case Kind::Bytes:
      case Kind::Int32Array:
      case Kind::RecordArray: {
        uint32_t es = ElementSize(a);
        // Trims the handler's figure to the whole elements that data holds: filled = 10 with 24
        // bytes of Int32 sends 6. The test of es avoids dividing by zero.
        uint32_t filled = std::min<size_t>(v.filled, es ? v.data.size() / es : 0);
        w.VaryingHeader(v.capacity, filled);
        if (a.kind == Kind::Bytes) {
          w.Raw(v.data.data(), filled);
        } else if (a.kind == Kind::Int32Array) {
          // The counterpart of the client's reading loop: little-endian memory in, numbers to the
          // writer.
          for (uint32_t e = 0; e < filled; ++e) w.U32(ReadLe32(v.data.data() + size_t(e) * 4));
        } else {
          for (uint32_t e = 0; e < filled; ++e) {
            // Must match the alignment the client does before each element; without it, records
            // whose size is no multiple of 4 would be read from the wrong place.
            w.Align(4);
            w.Raw(v.data.data() + size_t(e) * a.size, a.size);
          }
        }
        break;
      }
      case Kind::Event: {
        // Copied into a zeroed buffer of full size, so the fixed offsets below can be read even
        // when the handler left data short.
        std::vector<uint8_t> ev(sizeof(TServerEvent), 0);
        std::memcpy(ev.data(), v.data.data(), std::min(ev.size(), v.data.size()));
        uint16_t len = uint16_t(ev[10] | ev[11] << 8);
        // The client refuses an event with more data than this, so a longer length is cut to the
        // limit before it is written.
        len = std::min<uint16_t>(len, kServerEventMaxData);
        w.U32(ReadLe32(ev.data()));
        w.U32(ReadLe32(ev.data() + 4));
        w.U16(uint16_t(ev[8] | ev[9] << 8));
        w.U16(len);
        // Offset and count of the data array; the client insists on 0 here and on a count equal to
        // the length just written.
        w.U32(0);
        w.U32(len);
        w.Raw(ev.data() + 12, len);
        break;
      }
      case Kind::Text:
        break;
    }
  }
  // A new context follows the arguments and precedes the status, where the client takes it up.
  if (p.ctx == Ctx::Creates) {
    w.Align(4);
    w.Raw(call.ctx.bytes.data(), 20);
  }
  if (p.status) w.U32(status);
}

// The function returned owns lookup and asks it anew for each request. A non-zero result is a
// fault, with nothing written to out; 0 means that out holds a response, even when the status
// inside it is an error.
plat::rpc::Dispatcher MakeDispatcher(std::function<const Handler*(uint16_t)> lookup) {
  return [lookup = std::move(lookup)](const plat::rpc::CallInfo& info, std::span<const uint8_t> in,
                                      std::vector<uint8_t>& out) -> uint32_t {
    const Proc* p = FindProc(info.opnum);
    // Lookup is asked only about numbers in the table. An unknown number and a known one without a
    // handler give the same range fault.
    const Handler* h = p ? lookup(info.opnum) : nullptr;
    if (!h) return plat::rpc::kNcaOpRangeError;
    ServerCall call;
    if (!UnmarshalRequest(*p, in, info.bigEndian, call)) return plat::rpc::kNcaFaultNdr;
    // Answered as an ordinary response, so the client sees kErrorInvalidParameter as the
    // procedure's status. The rows with counts all carry a status word to hold it.
    if (call.countTooLarge) {
      MarshalResponse(call, kErrorInvalidParameter, out);
      return 0;
    }
    // The handler reads its arguments from call and leaves results there too. A fault drops those
    // results, while a non-zero status still sends them along with it.
    HandlerResult res = (*h)(info, call);
    if (res.fault) return res.fault;
    MarshalResponse(call, res.status, out);
    return 0;
  };
}

}  // namespace qoproc
