// The four exported functions. Each routes the call to one of the two
// endpoints and returns its result unchanged; each is also the boundary that
// no C++ exception crosses.
#include <exception>
#include <string>

#include "platform/trace.h"
#include "queue/file_queue.h"
#include "quorvel.h"

namespace {

constexpr int kInputSide = 0;
constexpr int kOutputSide = 1;

template <typename Call>
int Guarded(Call call) {
  try {
    return call();
  } catch (...) {
    return QUORVEL_ERROR;
  }
}

}  // namespace

extern "C" {

QUORVEL_API int QUORVEL_CALL OpenQueue(const char* pszQueueDir, int nType) {
  return Guarded([&] {
    if (nType != kInputSide && nType != kOutputSide) {
      quorvel::platform::Trace("队列类型错误!");
      return QUORVEL_ERROR;
    }
    if (pszQueueDir == nullptr) return QUORVEL_ERROR;
    quorvel::CFileQueue& queue =
        nType == kInputSide ? quorvel::theInQueue : quorvel::theOutQueue;
    return queue.Open(std::string(pszQueueDir), nType);
  });
}

QUORVEL_API int QUORVEL_CALL Enqueue(const char* pData, int nLen, int nFlag,
                                     const char* pszAttachFile) {
  return Guarded([&] { return quorvel::theInQueue.Enqueue(pData, nLen, nFlag, pszAttachFile); });
}

QUORVEL_API int QUORVEL_CALL Dequeue(char* pBuffer, int* pnLen, int nCommit,
                                     char* pszAttachName) {
  return Guarded(
      [&] { return quorvel::theOutQueue.Dequeue(pBuffer, pnLen, nCommit, pszAttachName); });
}

QUORVEL_API int QUORVEL_CALL CloseQueue(int nType) {
  return Guarded([&] {
    if (nType == kInputSide) return quorvel::theInQueue.Close(kInputSide);
    if (nType == kOutputSide) return quorvel::theOutQueue.Close(kOutputSide);
    return QUORVEL_ERROR;
  });
}

}  // extern "C"
