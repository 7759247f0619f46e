// The pages of mapped lock files, kept from ending the process when their
// file is cut short under them.
//
// A lock file is an ordinary file of the queue folder, and anything that can
// write there can cut it to nothing while a call holds or waits for the lock
// (copying a backup over the folder does exactly that). The kernel then takes
// the file's pages away from every process that has them mapped, and the
// next touch of the mutex or of the counters raises SIGBUS, which ends the
// process. Checking the file's size before every touch cannot close that
// gap, since the cut may come between the check and the touch.
//
// So the process catches the bus error instead. A fault inside a guarded
// page puts private zeros in its place, at the same address, and notes the
// page as cut; the faulting instruction then runs again on memory that can no
// longer fault. Zeros read as a lock that is not ready, which the lock code
// takes for damage: it gives the file up and fails the call with a line
// saying why (lock_posix.cpp). A fault anywhere else is handed to whatever
// handled SIGBUS before, or, when nothing did, ends the process exactly as it
// would have without this handler.
//
// The handler is installed when the first lock file is mapped. A program
// that installs a SIGBUS handler of its own afterwards replaces it, and then
// a cut in the middle of a call ends that program as before.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/posix/posix_backend.h"

namespace quorvel {
namespace platform {
namespace posix {
namespace {

// One guarded page. The handler reads the table without a lock, so each
// field is atomic, and a slot is taken or given back by one exchange.
struct GuardedPage {
  std::atomic<std::uintptr_t> base{0};
  std::atomic<bool> cut{false};
};

// More lock files than this mapped at once by one process go unguarded.
constexpr int kGuardedPages = 64;
GuardedPage g_pages[kGuardedPages];

std::uintptr_t g_page_size = 4096;
struct sigaction g_previous;
std::once_flag g_installed;

void OnBusError(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (GuardedPage& page : g_pages) {
    const std::uintptr_t base = page.base.load(std::memory_order_acquire);
    if (base == 0 || address < base || address - base >= g_page_size) continue;
    if (!ZeroLockPage(reinterpret_cast<void*>(base))) break;
    page.cut.store(true, std::memory_order_release);
    return;
  }
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if ((g_previous.sa_flags & SA_SIGINFO) == 0 && g_previous.sa_handler != SIG_DFL &&
      g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
    return;
  }
  // Nobody else wanted it: with the default action back in place, the
  // instruction faults again on return and the process ends as it would
  // have, with its core.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
}

void Install() {
  const long size = sysconf(_SC_PAGESIZE);
  if (size > 0) g_page_size = static_cast<std::uintptr_t>(size);
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &g_previous);
}

}  // namespace

bool ZeroLockPage(void* base) {
  return mmap(base, g_page_size, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_SHARED | MAP_ANONYMOUS, -1,
              0) != MAP_FAILED;
}

int GuardLockPage(void* base) {
  std::call_once(g_installed, Install);
  const auto address = reinterpret_cast<std::uintptr_t>(base);
  for (int slot = 0; slot < kGuardedPages; ++slot) {
    std::uintptr_t free = 0;
    if (g_pages[slot].base.compare_exchange_strong(free, address, std::memory_order_acq_rel)) {
      return slot;
    }
  }
  return -1;
}

bool LockPageCut(int slot) {
  return slot >= 0 && g_pages[slot].cut.load(std::memory_order_acquire);
}

void UnguardLockPage(int slot) {
  if (slot < 0) return;
  // A free slot is never marked cut, so the next page to take it starts
  // whole.
  g_pages[slot].cut.store(false, std::memory_order_relaxed);
  g_pages[slot].base.store(0, std::memory_order_release);
}

}  // namespace posix
}  // namespace platform
}  // namespace quorvel
