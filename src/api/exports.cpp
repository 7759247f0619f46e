// The exported functions. Each routes the call to one of the two endpoints
// under that side's mutex and returns its result unchanged; each is also the
// boundary that no C++ exception crosses, and the one place where a call's
// failure reason begins and ends.
#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "api/endpoints.h"
#include "platform/trace.h"
#include "queue/failure_reason.h"
#include "quorvel.h"

namespace {

constexpr int kInputSide = 0;
constexpr int kOutputSide = 1;

std::mutex& SideMutex(int nType) {
  return nType == kInputSide ? quorvel::theInSideMutex : quorvel::theOutSideMutex;
}

template <typename Call>
int Guarded(const char* pszStep, Call call) {
  quorvel::ReasonScope scope(pszStep);
  try {
    return scope.Finish(call());
  } catch (const std::bad_alloc&) {
    quorvel::SetReason(QUORVEL_E_INTERNAL, "out of memory");
  } catch (...) {
    quorvel::SetReason(QUORVEL_E_INTERNAL, "an unexpected failure inside the library");
  }
  return scope.Finish(QUORVEL_ERROR);
}

}  // namespace

extern "C" {

QUORVEL_API int QUORVEL_CALL OpenQueue(const char* pszQueueDir, int nType) {
  return Guarded("OpenQueue", [&] {
    if (nType != kInputSide && nType != kOutputSide) {
      quorvel::platform::Trace("队列类型错误!");
      quorvel::SetReason(QUORVEL_E_ARGUMENT, "the type " + std::to_string(nType) +
                                                 " is neither 0 (input) nor 1 (output)");
      return QUORVEL_ERROR;
    }
    if (pszQueueDir == nullptr) {
      quorvel::SetReason(QUORVEL_E_ARGUMENT, "no queue directory (a null pointer)");
      return QUORVEL_ERROR;
    }
    std::lock_guard<std::mutex> side(SideMutex(nType));
    quorvel::CFileQueue& queue = nType == kInputSide ? quorvel::theInQueue : quorvel::theOutQueue;
    return queue.Open(std::string(pszQueueDir), nType);
  });
}

QUORVEL_API int QUORVEL_CALL Enqueue(const char* pData, int nLen, int nFlag,
                                     const char* pszAttachFile) {
  return Guarded("Enqueue", [&] {
    std::lock_guard<std::mutex> side(quorvel::theInSideMutex);
    return quorvel::theInQueue.Enqueue(pData, nLen, nFlag, pszAttachFile);
  });
}

QUORVEL_API int QUORVEL_CALL Dequeue(char* pBuffer, int* pnLen, int nCommit, char* pszAttachName) {
  return Guarded("Dequeue", [&] {
    std::lock_guard<std::mutex> side(quorvel::theOutSideMutex);
    return quorvel::theOutQueue.Dequeue(pBuffer, pnLen, nCommit, pszAttachName);
  });
}

QUORVEL_API int QUORVEL_CALL CloseQueue(int nType) {
  return Guarded("CloseQueue", [&] {
    if (nType != kInputSide && nType != kOutputSide) {
      quorvel::SetReason(QUORVEL_E_ARGUMENT, "the type " + std::to_string(nType) +
                                                 " is neither 0 (input) nor 1 (output)");
      return QUORVEL_ERROR;
    }
    std::lock_guard<std::mutex> side(SideMutex(nType));
    return nType == kInputSide ? quorvel::theInQueue.Close(kInputSide)
                               : quorvel::theOutQueue.Close(kOutputSide);
  });
}

QUORVEL_API int QUORVEL_CALL QueueLastError(char* pszText, int nSize) {
  // Reads the calling thread's own storage only: nothing to guard, and
  // nothing that can throw.
  return quorvel::LastReason(pszText, nSize);
}

}  // extern "C"
