// The library's own module in memory.
#ifndef QUORVEL_PLATFORM_MODULE_H_
#define QUORVEL_PLATFORM_MODULE_H_

namespace quorvel {
namespace platform {

// Keeps the library loaded until the process ends. Called before an archive
// worker starts: a worker must never run on the code or data of a library
// that was unloaded. On Windows this pins the DLL (a library's destructors
// run under the loader lock, where waiting for a thread to end could hang
// the process); on POSIX a library's destructors may join the worker, so
// nothing needs to be done.
void KeepLibraryLoaded();

}  // namespace platform
}  // namespace quorvel

#endif  // QUORVEL_PLATFORM_MODULE_H_
