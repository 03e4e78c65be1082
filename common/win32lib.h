// The operating-system family and the optional kernel entry points. This system is of
// the NT family: the process snapshot entry points that only Windows 95/98 needed
// bound by hand stay unbound.
#pragma once

bool IsWindowsNT();
bool IsWindows9x();

// The optional kernel entry points, process-wide; null unless bound.
struct TToolHelpApi {
  void* CreateToolhelp32Snapshot = nullptr;
  void* Process32First = nullptr;
  void* Process32Next = nullptr;
  void* Thread32First = nullptr;
  void* Thread32Next = nullptr;
  void* GetDiskFreeSpaceExA = nullptr;
};
extern TToolHelpApi ToolHelpApi;

// Binds the entry points on the Windows 95/98 family only: here it binds nothing and
// answers false.
bool BindToolHelpApi();
