// The process's two endpoints and the locks that let several threads call
// one side: the calls of a side take turns on its mutex, as an embedded
// store guards its handle, because an endpoint's fields (its file handles,
// offsets and file numbers) change inside every call. The two sides have a
// mutex each, so a producer thread and a consumer thread never wait for each
// other inside the process.
#ifndef QUORVEL_API_ENDPOINTS_H_
#define QUORVEL_API_ENDPOINTS_H_

#include <mutex>

#include "queue/file_queue.h"

namespace quorvel {

extern std::mutex theInSideMutex;   // OpenQueue(0), Enqueue, CloseQueue(0)
extern std::mutex theOutSideMutex;  // OpenQueue(1), Dequeue, CloseQueue(1)

}  // namespace quorvel

#endif  // QUORVEL_API_ENDPOINTS_H_
