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

// True once the process is ending and the system has already stopped every
// thread but the one running the library's destructors. On Windows that is
// the library's detach at process exit (ExitProcess, or a return from main):
// the archive worker may have been cut off anywhere, inside a lock of the
// runtime included, so nothing may wait for it or take a lock it used. On
// POSIX, exit() destroys static objects while the other threads still run,
// and the worker can be stopped and joined as usual: never true there.
bool ProcessIsEnding();

}  // namespace platform
}  // namespace quorvel

#endif  // QUORVEL_PLATFORM_MODULE_H_
