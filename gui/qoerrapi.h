// qoerrapi: the message boxes of the GUI programs after a failed host call. Both take
// the text of the status from HostErrorText; a process without a QApplication gets
// the same text on standard error.
#pragma once
#include <cstdint>
#include <string>

// After HostLogin failed, with the thread's last error.
void ShowHostLoginError(uint32_t ErrorCode);
// Right after a failed host call: reads the status from the thread's last error, so
// nothing may run in between. Context names the failed operation.
void ShowHostApiError(const std::string& Context);

// The texts the boxes show.
std::string HostLoginErrorText(uint32_t ErrorCode);
std::string HostApiErrorText(const std::string& Context, uint32_t ErrorCode);
