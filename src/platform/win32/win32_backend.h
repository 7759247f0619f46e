// Pieces of the Windows backend shared between its source files. Only the
// files in this folder include it.
#ifndef QUORVEL_PLATFORM_WIN32_WIN32_BACKEND_H_
#define QUORVEL_PLATFORM_WIN32_WIN32_BACKEND_H_

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace quorvel {
namespace platform {
namespace win32 {

// UTF-8 to the active ANSI code page, for console and debugger output.
std::string Utf8ToAnsi(const std::string& text);

// The library's console lines, where QUORVEL_CONSOLE says (console_win32.cpp).
void WriteConsoleLine(const std::string& text);

// The named lock: a Win32 mutex (lock_win32.cpp).
void* BuildRestrictedSD(LockSecurity* security);
void FreeRestrictedSD(void* block);
LockHandle CreateLock(const std::string& name, const std::string& folder, LockSecurity* security);
LockWait WaitLock(LockHandle lock, int milliseconds);
bool ReleaseLock(LockHandle lock);
void CloseLock(LockHandle lock);
LockPlace CheckLockPlace(LockHandle lock, PlaceCheck when);
std::uint32_t PublicationMark(LockHandle lock);
void NotifyPublication(LockHandle lock);
bool WaitForPublication(LockHandle lock, std::uint32_t mark, int milliseconds);

}  // namespace win32
}  // namespace platform
}  // namespace quorvel

#endif  // QUORVEL_PLATFORM_WIN32_WIN32_BACKEND_H_
