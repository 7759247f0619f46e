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
// the console text kept meanwhile. The record is plain data with nothing to
// tear down (a thread-local object with a destructor is not safe in every
// Windows runtime at process exit), and a hold allocates nothing: the
// handles fit the fixed slots, the kept text and any handles beyond the
// slots live on the heap only while the thread holds at least one lock.
struct HeldLock {
  platform::LockHandle hMutex;
  long nDepth;
};
constexpr int kHeldSlots = 4;
struct ThreadHolds {
  HeldLock slots[kHeldSlots];
  int nSlots;
  std::vector<HeldLock>* pMore;
  std::string* pPending;
};

thread_local ThreadHolds t_holds = {};

bool HoldsAny() { return t_holds.nSlots > 0 || t_holds.pMore != nullptr; }

long* FindDepth(platform::LockHandle hMutex) {
  for (int i = 0; i < t_holds.nSlots; ++i) {
    if (t_holds.slots[i].hMutex == hMutex) return &t_holds.slots[i].nDepth;
  }
  if (t_holds.pMore != nullptr) {
    for (HeldLock& entry : *t_holds.pMore) {
      if (entry.hMutex == hMutex) return &entry.nDepth;
    }
  }
  return nullptr;
}

// Makes the handle's entry, at depth 0; may throw when memory runs out
// beyond the fixed slots, before anything is taken.
void Remember(platform::LockHandle hMutex) {
  if (t_holds.nSlots < kHeldSlots) {
    t_holds.slots[t_holds.nSlots++] = HeldLock{hMutex, 0};
    return;
  }
  if (t_holds.pMore == nullptr) t_holds.pMore = new std::vector<HeldLock>;
  t_holds.pMore->push_back(HeldLock{hMutex, 0});
}

// Forgets the handle's entry; when it was the last one, the thread holds no
// lock any more and the console text kept meanwhile is handed back.
std::string Forget(platform::LockHandle hMutex) {
  bool bFound = false;
  for (int i = 0; i < t_holds.nSlots && !bFound; ++i) {
    if (t_holds.slots[i].hMutex != hMutex) continue;
    t_holds.slots[i] = t_holds.slots[--t_holds.nSlots];
    bFound = true;
  }
  if (!bFound && t_holds.pMore != nullptr) {
    auto& more = *t_holds.pMore;
    for (auto it = more.begin(); it != more.end(); ++it) {
      if (it->hMutex == hMutex) {
        more.erase(it);
        break;
      }
    }
  }
  if (t_holds.pMore != nullptr && t_holds.pMore->empty()) {
    delete t_holds.pMore;
    t_holds.pMore = nullptr;
  }
  if (HoldsAny() || t_holds.pPending == nullptr) return std::string();
  std::string strPending = std::move(*t_holds.pPending);
  delete t_holds.pPending;
  t_holds.pPending = nullptr;
  return strPending;
}

// Keeps console text until the thread's outermost release.
void Keep(const std::string& strText) {
  if (strText.empty()) return;
  if (t_holds.pPending == nullptr) t_holds.pPending = new std::string;
  *t_holds.pPending += strText;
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
  // The entry is made before the wait, so that a failed allocation leaves
  // nothing taken.
  Remember(m_hMutex);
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
  if (HoldsAny()) {
    Keep(strPending);
  } else {
    WriteConsole(strPending);
  }
}

long LockHold::DepthOf(platform::LockHandle hMutex) {
  const long* pDepth = FindDepth(hMutex);
  return pDepth != nullptr ? *pDepth : 0;
}

void ConsoleLine(const std::string& strText) {
  if (HoldsAny()) {
    Keep(strText);
  } else {
    WriteConsole(strText);
  }
}

}  // namespace quorvel
