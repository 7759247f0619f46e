// The named lock of the POSIX backend; PosixPlatform forwards its lock calls
// here. See lock_posix.cpp for how it behaves like a Windows mutex.
#ifndef QUORVEL_PLATFORM_POSIX_LOCK_POSIX_H_
#define QUORVEL_PLATFORM_POSIX_LOCK_POSIX_H_

#include <string>

#include "platform/platform.h"

namespace quorvel {
namespace platform {

void* BuildLockPrivacy(LockSecurity* security);
void FreeLockPrivacy(void* block);
LockHandle CreateNamedLock(const std::string& name, LockSecurity* security);
// A negative `milliseconds` waits without limit.
LockWait WaitNamedLock(LockHandle lock, int milliseconds);
bool ReleaseNamedLock(LockHandle lock);
void CloseNamedLock(LockHandle lock);

}  // namespace platform
}  // namespace quorvel

#endif  // QUORVEL_PLATFORM_POSIX_LOCK_POSIX_H_
