// frontapi: the two outside libraries a line hands work to, bound by name once
// and never unloaded: the host's front end qofront (a human caller is handed
// to the host; the host is told what a node is doing) and the script library
// kzscript (a process request ending in ".KZC"). Without a library each call
// gives its neutral answer and says so.
#pragma once
#include <cstdint>
#include <string>

#include "common/strlib.h"

extern "C" {
// Hands the caller on the port to the host's front end; FeConnectRec is the
// line's 1,764-byte hand-off record (process id at 0, port descriptor at 4).
// 0 when the caller was served and left; 1 wrong process id, 2 wrong port
// descriptor, 3 wrong node number, 4 node in use.
typedef int32_t (*TFeConnect)(int32_t hostNode, uint8_t* feConnectRec);
// Tells the host what the node does now; 0 on success.
typedef int32_t (*TFeSetStatus)(int32_t hostNode, int32_t status, const ShortStr<255>* text);
// Runs a script for a line: the script file, the line's host node and the
// line's 826-byte process request. 0 on success.
typedef int32_t (*TProcessKZCScript)(const ShortStr<255>* script, int32_t hostNode, uint8_t* processRequest);
}

// Results of the calls when the library is not there.
constexpr int32_t kFrontNotInstalled = -1;
constexpr int32_t kScriptNotInstalled = -1;

bool FrontApiBound();
bool ScriptApiBound();
int32_t FeConnect(int32_t hostNode, uint8_t* feConnectRec);
int32_t FeSetStatus(int32_t hostNode, int32_t status, const std::string& text);
int32_t ProcessKZCScript(const std::string& script, int32_t hostNode, uint8_t* processRequest);
