// Pieces of the POSIX backend shared between its source files. Only the
// files in this folder include it.
#ifndef QUORVEL_PLATFORM_POSIX_POSIX_BACKEND_H_
#define QUORVEL_PLATFORM_POSIX_POSIX_BACKEND_H_

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace quorvel {
namespace platform {
namespace posix {

// Repeats a system call that an arriving signal interrupted.
template <typename Call>
auto RetryEintr(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// The library's console lines, where QUORVEL_CONSOLE says, as far as the
// descriptor takes them without waiting (console_posix.cpp, which also
// says why it never waits or raises SIGPIPE).
void WriteConsoleLine(const std::string& text);

// The queue's lock: a robust, recursive, process-shared mutex in a file of
// the queue folder, which behaves like a Windows mutex, and the queue's
// publication counter beside it (lock_posix.cpp).
void* BuildRestrictedSD(LockSecurity* security);
void FreeRestrictedSD(void* block);
LockHandle CreateLock(const std::string& name, const std::string& folder, LockSecurity* security);
// A negative `milliseconds` waits without limit.
LockWait WaitLock(LockHandle lock, int milliseconds);
bool ReleaseLock(LockHandle lock);
void CloseLock(LockHandle lock);
LockPlace CheckLockPlace(LockHandle lock);
std::uint32_t PublicationMark(LockHandle lock);
void NotifyPublication(LockHandle lock);
bool WaitForPublication(LockHandle lock, std::uint32_t mark, int milliseconds);

// The page at `base` of a mapped lock file, guarded against a bus error when
// the file is cut short while it is in use (lock_pages_posix.cpp): such a
// fault replaces the page with private zeros and marks its slot as cut. The
// slot, or -1 when every slot is taken (the page then goes unguarded).
int GuardLockPage(void* base);
// True once the page of `slot` was replaced after a bus error.
bool LockPageCut(int slot);
// Gives the slot up, before the page is unmapped.
void UnguardLockPage(int slot);
// Puts private zeros in place of the lock page at `base`, at the same
// address, so that nothing can fault on it any more; false when the system
// refused. Safe to call from a signal handler.
bool ZeroLockPage(void* base);

}  // namespace posix
}  // namespace platform
}  // namespace quorvel

#endif  // QUORVEL_PLATFORM_POSIX_POSIX_BACKEND_H_
