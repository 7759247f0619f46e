// LockHold: the one way the queue holds its cross-process lock.
//
// A hold is a scoped guard. It takes the lock when it is made and releases
// it when it goes out of scope, on every path out, an exception included, so
// no path can leave the calling thread owning the lock and the other process
// waiting for ever.
//
// The lock is recursive, and the routines nest their holds (a rollover inside
// an append, a primitive inside a rollover). The nesting is counted here, per
// thread and per lock handle: only the outermost take and the outermost
// release reach the system, every nested one is a counter step.
//
// The console lines of the library are never written while the calling
// thread holds a lock: ConsoleLine keeps them and the outermost release
// writes them, so that a console that nobody reads can never hold up the
// other process waiting for the lock.
#ifndef QUORVEL_QUEUE_LOCK_HOLD_H_
#define QUORVEL_QUEUE_LOCK_HOLD_H_

#include <string>

#include "platform/platform.h"

namespace quorvel {

class CFileQueue;

class LockHold {
 public:
  // Where the text of a release that the system refuses goes: the debug
  // trace for most routines, the console for the input rollover.
  enum class Report { Trace, Console };

  // Takes the lock of `queue` (its m_hMutex) with WaitQueueMutex when this
  // thread does not hold it yet, or one level deeper when it does.
  explicit LockHold(CFileQueue& queue, Report report = Report::Trace);
  ~LockHold();
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

  // True when the take succeeded and the hold has not been released.
  bool Held() const { return m_bHeld; }

  // Ends the hold before the scope does. When this was the outermost hold
  // and the system refuses the release, `pszFailure` (if not null) is
  // reported as the constructor chose.
  void Release(const char* pszFailure = nullptr);

  // How deep the calling thread holds `hMutex` (0: not at all).
  static long DepthOf(platform::LockHandle hMutex);

 private:
  platform::LockHandle m_hMutex;
  Report m_report;
  bool m_bHeld = false;
};

// Writes a line of the library to the console, or keeps it until the
// calling thread's outermost release when it holds a lock.
void ConsoleLine(const std::string& strText);

}  // namespace quorvel

#endif  // QUORVEL_QUEUE_LOCK_HOLD_H_
