#include "queue/lock_hold.h"

#include <new>
#include <utility>
#include <vector>

#include "platform/trace.h"
#include "queue/failure_reason.h"
#include "queue/file_queue.h"
#include "quorvel.h"

namespace quorvel {
namespace {

// What the calling thread holds: the depth of each lock handle it owns, and
// the console text kept meanwhile. It exists only while the thread holds at
// least one lock, so that a thread holding none owns nothing to tear down
// (a thread-local object with a destructor is not safe in every Windows
// runtime at process exit).
struct ThreadHolds {
  std::vector<std::pair<platform::LockHandle, long>> depths;
  std::string pending;
};

thread_local ThreadHolds* t_pHolds = nullptr;

long* FindDepth(platform::LockHandle hMutex) {
  if (t_pHolds == nullptr) return nullptr;
  for (auto& entry : t_pHolds->depths) {
    if (entry.first == hMutex) return &entry.second;
  }
  return nullptr;
}

// Forgets the handle's entry; when it was the last one, the thread holds no
// lock any more and the console text kept meanwhile is handed back.
std::string Forget(platform::LockHandle hMutex) {
  auto& depths = t_pHolds->depths;
  for (auto it = depths.begin(); it != depths.end(); ++it) {
    if (it->first == hMutex) {
      depths.erase(it);
      break;
    }
  }
  if (!depths.empty()) return std::string();
  std::string strPending = std::move(t_pHolds->pending);
  delete t_pHolds;
  t_pHolds = nullptr;
  return strPending;
}

void WriteConsole(const std::string& strText) {
  if (!strText.empty()) platform::Current().ConsoleWrite(strText);
}

}  // namespace

LockHold::LockHold(CFileQueue& queue, Report report) : m_hMutex(queue.m_hMutex), m_report(report) {
  if (long* pDepth = FindDepth(m_hMutex)) {
    ++*pDepth;
    m_bHeld = true;
    return;
  }
  if (t_pHolds == nullptr) t_pHolds = new ThreadHolds;
  // The entry is made before the wait, so that a failed allocation leaves
  // nothing taken.
  t_pHolds->depths.emplace_back(m_hMutex, 0);
  if (queue.WaitQueueMutex(m_hMutex) != 0) {
    if (m_hMutex == platform::kNoLock) {
      SetReason(QUORVEL_E_NOT_OPEN, "the side is not open");
    } else {
      SetSystemReason("the queue's lock in " + queue.m_strRootDir, QUORVEL_E_LOCK);
    }
    WriteConsole(Forget(m_hMutex));
    return;
  }
  *FindDepth(m_hMutex) = 1;
  m_bHeld = true;
}

LockHold::~LockHold() {
  // The release itself cannot throw; only keeping the console text can
  // (out of memory), and a destructor that runs while an exception unwinds
  // must not throw again.
  try {
    Release();
  } catch (...) {
  }
}

void LockHold::Release(const char* pszFailure) {
  if (!m_bHeld) return;
  m_bHeld = false;
  long* pDepth = FindDepth(m_hMutex);
  if (pDepth != nullptr && --*pDepth > 0) return;
  const bool bReleased = platform::Current().ReleaseLock(m_hMutex);
  std::string strPending = pDepth != nullptr ? Forget(m_hMutex) : std::string();
  if (!bReleased && pszFailure != nullptr) {
    if (m_report == Report::Console) {
      strPending += pszFailure;
    } else {
      platform::Trace(pszFailure);
    }
  }
  // Console text kept under a hold of another lock stays kept until that
  // one's outermost release.
  if (t_pHolds != nullptr) {
    t_pHolds->pending += strPending;
  } else {
    WriteConsole(strPending);
  }
}

long LockHold::DepthOf(platform::LockHandle hMutex) {
  const long* pDepth = FindDepth(hMutex);
  return pDepth != nullptr ? *pDepth : 0;
}

void ConsoleLine(const std::string& strText) {
  if (t_pHolds != nullptr) {
    t_pHolds->pending += strText;
  } else {
    WriteConsole(strText);
  }
}

}  // namespace quorvel
