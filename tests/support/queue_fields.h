// The tests' one way to CFileQueue's state. Tests look at and set the
// queue's fields through Fields(queue).name (the field's name without its
// m_ prefix), never through the fields themselves, so that a field that is
// renamed, retyped or moved changes this file and not every test that
// reads it.
#ifndef QUORVEL_TESTS_SUPPORT_QUEUE_FIELDS_H_
#define QUORVEL_TESTS_SUPPORT_QUEUE_FIELDS_H_

#include <utility>

#include "queue/file_queue.h"

namespace quorvel {
namespace test {

// clang-format off
#define QUORVEL_QUEUE_FIELDS(X)                                                   \
  X(bClosed) X(pWorker) X(fileList)                                               \
  X(hOutData) X(hInData) X(hOutPtr) X(hInPtr) X(hOutNo) X(hInNo)                  \
  X(strInFileNo) X(strInPtr) X(nInPtr) X(strInFlag) X(nInFlag)                    \
  X(strOutFileNo) X(strOutPtr) X(nOutPtr) X(nOutNext) X(strOutFlag) X(nOutFlag)   \
  X(strAttachDir) X(strArchiveDir) X(strRootDir) X(hMutex) X(hOutLock)            \
  X(nOutEnd) X(strOutEndFileNo) X(reportedDamage) X(bOutBehindWriter)             \
  X(inPaths) X(outPaths) X(recordBuffer)
// clang-format on

// References to every field of one queue: writable for a queue, read-only
// for a const one.
template <typename Queue>
struct QueueFieldsOf {
#define QUORVEL_QUEUE_FIELD_MEMBER(name) decltype((std::declval<Queue&>().m_##name)) name;
  QUORVEL_QUEUE_FIELDS(QUORVEL_QUEUE_FIELD_MEMBER)
#undef QUORVEL_QUEUE_FIELD_MEMBER
};

#define QUORVEL_QUEUE_FIELD_REFERENCE(name) queue.m_##name,
inline QueueFieldsOf<CFileQueue> Fields(CFileQueue& queue) {
  return {QUORVEL_QUEUE_FIELDS(QUORVEL_QUEUE_FIELD_REFERENCE)};
}
inline QueueFieldsOf<const CFileQueue> Fields(const CFileQueue& queue) {
  return {QUORVEL_QUEUE_FIELDS(QUORVEL_QUEUE_FIELD_REFERENCE)};
}
#undef QUORVEL_QUEUE_FIELD_REFERENCE

}  // namespace test
}  // namespace quorvel

#endif  // QUORVEL_TESTS_SUPPORT_QUEUE_FIELDS_H_
