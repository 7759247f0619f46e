// The named lock on POSIX: a robust, recursive, process-shared pthread mutex
// in a POSIX shared memory object.
//
// Robustness gives the Windows notion of an abandoned mutex: when the owning
// thread or its whole process ends, the kernel marks the mutex and the next
// waiter acquires it with EOWNERDEAD, which we report as LockWait::Abandoned.
// Recursion gives the Windows rule that the owning thread may wait again.
//
// Handles are keys into a registry of this process, never pointers, so a
// wait on a stale or made-up handle fails instead of touching freed memory.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/posix/posix_backend.h"

#if defined(__SANITIZE_THREAD__)
#define QUORVEL_POLL_TIMED_LOCK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVEL_POLL_TIMED_LOCK 1
#endif
#endif
#ifndef QUORVEL_POLL_TIMED_LOCK
#define QUORVEL_POLL_TIMED_LOCK 0
#endif

namespace quorvel {
namespace platform {
namespace {

// The state word says whether the mutex beside it has been initialised. It is
// set last, under the object's flock, so an opener that finds anything else
// knows that whoever created the object died before finishing and simply
// initialises it again.
constexpr std::uint32_t kReady = 0x51564c31;  // "QVL1"

struct SharedLock {
  std::uint32_t state;
  std::uint32_t reserved;
  pthread_mutex_t mutex;
};

// One mapping of a shared lock object in this process. All handles of the
// same name share it, so that every thread of the process sees the mutex at
// the same address (which the thread sanitizer, among others, relies on), and
// a thread that owns the lock may release it through any handle of the name.
struct Mapping {
  explicit Mapping(SharedLock* shared) : shared(shared) {}
  ~Mapping() { munmap(shared, sizeof(SharedLock)); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  SharedLock* shared;
  // Acquisitions by threads of this process minus their releases, under the
  // registry's mutex.
  long holds = 0;
};

struct Registry {
  std::mutex mutex;
  LockHandle next = 1;
  std::map<LockHandle, std::shared_ptr<Mapping>> handles;
  std::map<std::string, std::weak_ptr<Mapping>> objects;
  // Mappings that a thread of this process owns, kept even when their last
  // handle is closed. The kernel finds a dead owner's mutexes through a list
  // that runs through the mutexes themselves; unmapping an owned one would
  // cut that list, and the lock would never be reported abandoned. (A thread
  // that ends while owning one leaves it here for the process's life.)
  std::map<const Mapping*, std::shared_ptr<Mapping>> held;
};

Registry& TheRegistry() {
  // Never destroyed, so that threads still running at exit find it intact.
  static Registry* registry = new Registry;
  return *registry;
}

// How deep the calling thread holds each lock it owns, by mapping. Release
// asks this rather than letting pthread_mutex_unlock find out: an unlock by a
// non-owner is a caller's mistake we report, not a call to make.
thread_local std::map<const Mapping*, long> t_depths;

std::shared_ptr<Mapping> Find(LockHandle lock) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  auto it = registry.handles.find(lock);
  if (it == registry.handles.end()) return nullptr;
  return it->second;
}

void NoteAcquired(const std::shared_ptr<Mapping>& mapping, bool abandoned) {
  long& depth = t_depths[mapping.get()];
  // A lock taken over from a dead owner is ours exactly once, whatever depth
  // the dead owner had reached.
  depth = abandoned ? 1 : depth + 1;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  if (mapping->holds++ == 0) registry.held[mapping.get()] = mapping;
}

void NoteReleased(Mapping* mapping) {
  auto depth = t_depths.find(mapping);
  if (--depth->second == 0) t_depths.erase(depth);
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  if (--mapping->holds == 0) registry.held.erase(mapping);
}

int RetryEintr(int (*call)(int, int), int fd, int operation) {
  int result;
  do {
    result = call(fd, operation);
  } while (result == -1 && errno == EINTR);
  return result;
}

bool InitialiseMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutex_init(mutex, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  return ok;
}

// Checks that the object is private to us and of a size we can use. Another
// user could otherwise plant an object under our name and interfere with
// (or take over) our queue.
bool Acceptable(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  if (info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    errno = EACCES;
    return false;
  }
  if (info.st_size != 0 && info.st_size != static_cast<off_t>(sizeof(SharedLock))) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// Maps the object, creating and initialising it when needed. All of it runs
// under an exclusive flock of the object, which the kernel drops should this
// process die half-way, so no opener ever sees half-done work as finished.
SharedLock* MapObject(int fd) {
  if (RetryEintr(flock, fd, LOCK_EX) != 0) return nullptr;
  SharedLock* shared = nullptr;
  struct stat info;
  if (Acceptable(fd) && fstat(fd, &info) == 0 &&
      (info.st_size != 0 || ftruncate(fd, sizeof(SharedLock)) == 0)) {
    void* address = mmap(nullptr, sizeof(SharedLock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address != MAP_FAILED) shared = static_cast<SharedLock*>(address);
  }
  if (shared != nullptr && __atomic_load_n(&shared->state, __ATOMIC_ACQUIRE) != kReady) {
    if (InitialiseMutex(&shared->mutex)) {
      __atomic_store_n(&shared->state, kReady, __ATOMIC_RELEASE);
    } else {
      munmap(shared, sizeof(SharedLock));
      shared = nullptr;
    }
  }
  int saved = errno;
  RetryEintr(flock, fd, LOCK_UN);
  errno = saved;
  return shared;
}

std::shared_ptr<Mapping> OpenObject(const std::string& object) {
  int fd = shm_open(object.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  SharedLock* shared = MapObject(fd);
  int saved = errno;
  close(fd);
  errno = saved;
  if (shared == nullptr) return nullptr;
  return std::make_shared<Mapping>(shared);
}

#if !QUORVEL_POLL_TIMED_LOCK
int TimedLock(pthread_mutex_t* mutex, int milliseconds) {
  // The timed lock takes an absolute time of the realtime clock.
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_mutex_timedlock(mutex, &deadline);
}
#else
// The thread sanitizer does not notice that pthread_mutex_timedlock can hand
// over an abandoned mutex, and then takes the owner's release for a misuse.
// Under it alone, a timed wait tries the lock (which it follows fully) until
// the time is up; the outcome is the same, only the waiting is coarser.
int TimedLock(pthread_mutex_t* mutex, int milliseconds) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int result = pthread_mutex_trylock(mutex);
    if (result != EBUSY) return result;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long elapsed_ms =
        (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed_ms >= milliseconds) return ETIMEDOUT;
    timespec pause{0, 200000};
    nanosleep(&pause, nullptr);
  }
}
#endif

}  // namespace

namespace posix {

void* BuildRestrictedSD(LockSecurity* security) {
  // Privacy comes from the object's mode (0600) and the owner check when it
  // is opened; there is nothing to describe beforehand. The block only keeps
  // the contract that success is a pointer to free later.
  if (security != nullptr) std::memset(security->bytes, 0, sizeof security->bytes);
  void* block = new (std::nothrow) unsigned char[1];
  if (block == nullptr) std::fprintf(stderr, "quorvel: out of memory for the lock's security\n");
  return block;
}

void FreeRestrictedSD(void* block) { delete[] static_cast<unsigned char*>(block); }

LockHandle CreateLock(const std::string& name, LockSecurity*) {
  // A shared memory name is one path component, so a separator inside the
  // lock's name cannot be expressed, much as a backslash makes the Windows
  // call fail.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    errno = EINVAL;
    return kNoLock;
  }
  std::string object = "/quorvel-" + std::to_string(geteuid()) + "-" + name;

  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  std::shared_ptr<Mapping> mapping;
  auto known = registry.objects.find(object);
  if (known != registry.objects.end()) mapping = known->second.lock();
  if (mapping == nullptr) {
    mapping = OpenObject(object);
    if (mapping == nullptr) return kNoLock;
    registry.objects[object] = mapping;
  }
  LockHandle handle = registry.next++;
  registry.handles.emplace(handle, std::move(mapping));
  return handle;
}

LockWait WaitLock(LockHandle lock, int milliseconds) {
  std::shared_ptr<Mapping> mapping = Find(lock);
  if (mapping == nullptr) {
    errno = EINVAL;
    return LockWait::Failed;
  }
  pthread_mutex_t* mutex = &mapping->shared->mutex;
  int result;
  if (milliseconds < 0) {
    result = pthread_mutex_lock(mutex);
  } else if (milliseconds == 0) {
    result = pthread_mutex_trylock(mutex);
  } else {
    result = TimedLock(mutex, milliseconds);
  }
  switch (result) {
    case 0:
      NoteAcquired(mapping, false);
      return LockWait::Acquired;
    case EOWNERDEAD:
      // We own it now; marking it consistent lets it be used normally again
      // once we release it.
      pthread_mutex_consistent(mutex);
      NoteAcquired(mapping, true);
      return LockWait::Abandoned;
    case ETIMEDOUT:
    case EBUSY:  // from the try of a wait without time
      return LockWait::TimedOut;
    default:
      errno = result;
      return LockWait::Failed;
  }
}

bool ReleaseLock(LockHandle lock) {
  std::shared_ptr<Mapping> mapping = Find(lock);
  if (mapping == nullptr) {
    errno = EINVAL;
    return false;
  }
  auto depth = t_depths.find(mapping.get());
  if (depth == t_depths.end()) {
    errno = EPERM;
    return false;
  }
  int result = pthread_mutex_unlock(&mapping->shared->mutex);
  if (result != 0) {
    errno = result;
    return false;
  }
  NoteReleased(mapping.get());
  return true;
}

void CloseLock(LockHandle lock) {
  Registry& registry = TheRegistry();
  std::shared_ptr<Mapping> mapping;
  {
    std::lock_guard<std::mutex> guard(registry.mutex);
    auto it = registry.handles.find(lock);
    if (it == registry.handles.end()) return;
    mapping = std::move(it->second);
    registry.handles.erase(it);
  }
  // The mapping goes with the last handle (or the last wait still using it).
  // The object itself stays: other processes may be using it, and the next
  // opener of the name finds it ready.
  mapping.reset();
  std::lock_guard<std::mutex> guard(registry.mutex);
  for (auto object = registry.objects.begin(); object != registry.objects.end();) {
    object = object->second.expired() ? registry.objects.erase(object) : std::next(object);
  }
}

}  // namespace posix
}  // namespace platform
}  // namespace quorvel
