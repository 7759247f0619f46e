// Opening the queue's cross-process lock. The library and the tool open it
// through this one sequence, so that whichever of them creates the lock
// gives it the same name and the same restricted security.
#ifndef QUORVEL_QUEUE_QUEUE_LOCK_H_
#define QUORVEL_QUEUE_QUEUE_LOCK_H_

#include <string>

#include "platform/platform.h"

namespace quorvel {

// What OpenQueueLock got: the lock, or kNoLock and which step failed.
struct OpenedQueueLock {
  platform::LockHandle lock = platform::kNoLock;
  // The security descriptor could not be built, so no lock was asked for.
  bool no_security = false;
  // The system's code of the failure when the lock itself could not be made.
  long error = 0;
};

// Opens the lock of the queue folder `root` (with its trailing separator),
// creating it when it does not exist yet. Nothing is held afterwards.
OpenedQueueLock OpenQueueLock(platform::Platform& os, const std::string& root);

}  // namespace quorvel

#endif  // QUORVEL_QUEUE_QUEUE_LOCK_H_
