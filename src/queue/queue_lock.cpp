// The queue's cross-process lock: how the outermost hold of a thread waits
// for it (LockHold calls WaitQueueMutex), and how the input side's
// initialisation creates it.
#include "queue/queue_lock.h"

#include "platform/trace.h"
#include "queue/failure_reason.h"
#include "queue/file_queue.h"
#include "queue/lock_hold.h"
#include "quorvel.h"
#include "store/formats.h"

namespace quorvel {
namespace {

constexpr int kWaitMilliseconds = 1000;
// While another thread holds the lock, a routine waits without limit,
// pausing briefly between two waits.
constexpr int kBusyPause = 13;
// A wait that fails outright (no lock, a closed handle) is tried three
// times in all, with this pause between two tries.
constexpr int kFailedWaits = 3;
constexpr int kFailedWaitPause = 50;

}  // namespace

int CFileQueue::WaitQueueMutex(LockHandle hMutex) {
  platform::Platform& os = platform::Current();
  int failures = 0;
  for (;;) {
    switch (os.WaitLock(hMutex, kWaitMilliseconds)) {
      case platform::LockWait::Acquired:
      // The previous owner ended without releasing: this thread now owns the
      // lock once, exactly as after an ordinary acquisition.
      case platform::LockWait::Abandoned:
        return 0;
      case platform::LockWait::TimedOut:
        os.Sleep(kBusyPause);
        break;
      case platform::LockWait::Failed:
        if (++failures >= kFailedWaits) return -1;
        os.Sleep(kFailedWaitPause);
        break;
    }
  }
}

int CFileQueue::CreateQueueMutex() {
  platform::Platform& os = platform::Current();
  // A handle left from an earlier initialisation of this object is not held
  // by this thread at this point (every caller released it); closing it here
  // keeps a second initialisation from leaking it.
  if (m_hMutex != platform::kNoLock) {
    os.CloseLock(m_hMutex);
    m_hMutex = platform::kNoLock;
  }
  const OpenedQueueLock opened = OpenQueueLock(os, m_strRootDir);
  if (opened.no_security) {
    ConsoleLine("BuildRestrictedSD() failed\n");
    SetSystemReason("the security descriptor of the queue's lock", QUORVEL_E_LOCK);
    return -1;
  }
  m_hMutex = opened.lock;
  if (m_hMutex == platform::kNoLock) {
    SetSystemReason("the queue's lock for " + m_strRootDir, opened.error, QUORVEL_E_LOCK);
    platform::Trace("Mutex Creation Mutex KO %d Err %d", 0, static_cast<int>(opened.error));
    return -1;
  }
  // This release only matters when the calling thread already owns the lock;
  // otherwise it fails, which is expected.
  if (!os.ReleaseLock(m_hMutex)) platform::Trace("OPEN RELEASE MUTEX ERROR!\r\n");
  return 0;
}

OpenedQueueLock OpenQueueLock(platform::Platform& os, const std::string& root) {
  OpenedQueueLock opened;
  platform::LockSecurity security;
  void* block = os.BuildRestrictedSD(&security);
  if (block == nullptr) {
    opened.no_security = true;
    return opened;
  }
  opened.lock = os.CreateLock(store::MutexName(root), root, &security);
  // The code is taken before freeing the descriptor, which may change it.
  if (opened.lock == platform::kNoLock) opened.error = os.LastError();
  os.FreeRestrictedSD(block);
  return opened;
}

int CFileQueue::FollowQueuePath(int nType) {
  // A side that is not open fails its call as before, unless it was closed
  // by a failed opening at the new folder (the switch was still under way,
  // say), which is then tried again.
  if (m_hMutex == platform::kNoLock) {
    if (!m_bFollowPending) return 0;
    const bool bOpened = Open(m_strRootDir, nType) == 0;
    m_bFollowPending = !bOpened;
    return bOpened ? 0 : -1;
  }
  const platform::PlaceCheck when =
      nType == 0 ? platform::PlaceCheck::AppendStart : platform::PlaceCheck::CallStart;
  switch (platform::Current().CheckLockPlace(m_hMutex, when)) {
    case platform::LockPlace::Same:
      return 0;
    case platform::LockPlace::Failed:
      SetReason(QUORVEL_E_LOCK, "the lock file in " + m_strRootDir +
                                    " cannot be used now (see the console for why)");
      return -1;
    case platform::LockPlace::Moved:
      break;
  }
  // A link on the way was pointed elsewhere, or a folder on the way renamed
  // and another put in its place. The files this side keeps open, NOIN.DAT
  // and the lock among them, belong to the folder it was opened in, which
  // is no longer the queue at the path.
  ConsoleLine("quorvel: " + m_strRootDir +
              " now leads to another folder; the queue is opened again there\n");
  const bool bOpened = Open(m_strRootDir, nType) == 0;
  m_bFollowPending = !bOpened;
  return bOpened ? 0 : -1;
}

}  // namespace quorvel
