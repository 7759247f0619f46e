// The two endpoints of the process. They live from the library's load to
// its unload; only their handles, lock and worker come and go with opening
// and closing.
#include "api/endpoints.h"

namespace quorvel {

CFileQueue theInQueue;
CFileQueue theOutQueue;

std::mutex theInSideMutex;
std::mutex theOutSideMutex;

}  // namespace quorvel
