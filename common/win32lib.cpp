/*
 * Gives fixed platform answers and defines the table of entry points, all null initially.
 */
#include "common/win32lib.h"

TToolHelpApi ToolHelpApi;

bool IsWindowsNT() { return true; }
bool IsWindows9x() { return false; }
bool BindToolHelpApi() { return false; }
