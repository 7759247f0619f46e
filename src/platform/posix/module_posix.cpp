#include "platform/module.h"

namespace quorvel {
namespace platform {

// The endpoints' destructors stop and join the worker when the library is
// unloaded or the process exits, which is safe on POSIX.
void KeepLibraryLoaded() {}

bool ProcessIsEnding() { return false; }

}  // namespace platform
}  // namespace quorvel
