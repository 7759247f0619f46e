// A look at the queue's lock from another thread of this process.
#ifndef QUORVEL_TESTS_SUPPORT_LOCK_PROBE_H_
#define QUORVEL_TESTS_SUPPORT_LOCK_PROBE_H_

#include <thread>

#include "platform/platform.h"

namespace quorvel {
namespace test {

// What a wait of another thread, without waiting, gets on `lock`; a lock it
// gets is released again at once. Nested holds are counted per thread, so
// only another thread can tell whether this one still holds the lock.
inline platform::LockWait TryFromAnotherThread(platform::LockHandle lock) {
  platform::LockWait result = platform::LockWait::Failed;
  std::thread other([&] {
    result = platform::Default().WaitLock(lock, 0);
    if (result == platform::LockWait::Acquired || result == platform::LockWait::Abandoned) {
      platform::Default().ReleaseLock(lock);
    }
  });
  other.join();
  return result;
}

}  // namespace test
}  // namespace quorvel

#endif  // QUORVEL_TESTS_SUPPORT_LOCK_PROBE_H_
