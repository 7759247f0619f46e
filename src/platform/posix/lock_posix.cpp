// The lock of a queue on POSIX: a robust, recursive, process-shared pthread
// mutex in a small file inside the queue folder (kLockFileName), mapped into
// memory by every process that opens the queue.
//
// Robustness gives the Windows notion of an abandoned mutex: when the owning
// thread or its whole process ends, the kernel marks the mutex and the next
// waiter acquires it with EOWNERDEAD, which we report as LockWait::Abandoned.
// Recursion gives the Windows rule that the owning thread may wait again.
//
// The file lives where only the queue's owner can create it, so no other
// user can plant an object under its name or share the lock, and there is
// one per queue folder for good, so lock objects never pile up anywhere. A
// folder that belongs to another user, and a lock file that is not a regular
// file private to this user, are refused with a line saying why.
//
// Beside the mutex the file holds the queue's publication counter: the
// producer counts every record it makes visible and wakes a consumer that
// waits for the next one (a futex on Linux), so that an idle consumer need
// neither poll the store nor miss a message by sleeping.
//
// The field after the publication waiters counts the threads, of any
// process, that are waiting to take the mutex. It makes the lock fair: a
// thread that has had the lock for a turn and comes back for it while
// others wait steps aside until one of them has it (see Contend). Processes
// built before the field existed leave it alone and never step aside, which
// costs fairness, never exclusion.
//
// Anyone who can write in the folder can cut the file short or overwrite it
// while processes use it. The per-call check (CheckLockPlace) finds that
// between calls; a cut in the middle of a call raises a bus error on the next
// touch of the mapped page, which lock_pages_posix.cpp turns into private
// zeros that read as damage. Either way the file is given up and started
// afresh once no process uses it any more.
//
// Handles are keys into a registry of this process, never pointers, so a
// wait on a stale or made-up handle fails instead of touching freed memory.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

#include <atomic>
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

// Under ThreadSanitizer, and only there, a timed wait for the lock polls it
// (TimedLock below) instead of sleeping in pthread_mutex_timedlock: the
// sanitizer does not notice that the timed lock can hand over an abandoned
// mutex, and then takes the new owner's release for a misuse. Builds
// without the sanitizer never take that path; the ThreadSanitizer build of
// the tests (the linux-tsan preset) is the one that does.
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
// pthread_mutex_clocklock (glibc 2.30 and later) waits until a time of the
// monotonic clock; elsewhere the timed lock only takes the realtime one.
#if defined(__GLIBC__) && defined(_GNU_SOURCE) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
#define QUORVEL_MONOTONIC_TIMED_LOCK 1
#else
#define QUORVEL_MONOTONIC_TIMED_LOCK 0
#endif

namespace quorvel {
namespace platform {
namespace {

using posix::GuardLockPage;
using posix::LockPageCut;
using posix::RetryEintr;
using posix::UnguardLockPage;
using posix::ZeroLockPage;

// The state word says whether the mutex beside it has been initialised. It is
// set last, under an exclusive flock of the file, so an opener that finds
// anything else knows that whoever initialised the object died before
// finishing.
constexpr std::uint32_t kReady = 0x51564c32;  // "QVL2"
// The state word of a lock file that its users have left for the one now at
// its name (it was removed or replaced): whoever takes the mutex afterwards
// follows them instead of going on under it.
constexpr std::uint32_t kMoved = 0x51564c4d;  // "QVLM"

struct SharedLock {
  std::uint32_t state;
  // Records made visible so far (it wraps), and how many threads wait for
  // the next one. Both are only used through atomic operations.
  std::uint32_t publications;
  std::uint32_t waiters;
  // Threads waiting to take the mutex (an atomic count, like the two
  // before it). Once a spare field, zero in a file made by an older build.
  std::uint32_t contenders;
  pthread_mutex_t mutex;
};

// What a status query says about a file: enough to tell whether a path
// still leads to it, and whether it still has the size of a lock.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
};

bool SameIdentity(const struct stat& info, const Identity& identity) {
  return info.st_dev == identity.device && info.st_ino == identity.inode;
}

Identity IdentityOf(const struct stat& info) { return Identity{info.st_dev, info.st_ino}; }

// One mapping of a shared lock object in this process. All handles of the
// same name share it, so that every thread of the process sees the mutex at
// the same address (which the thread sanitizer, among others, relies on), and
// a thread that owns the lock may release it through any handle of the name.
struct Mapping {
  Mapping(SharedLock* shared, int fd, int guard) : shared(shared), fd(fd), guard(guard) {}
  ~Mapping() {
    // Memory that was given up stays mapped, as private zeros that nothing
    // can fault on: a thread that held the lock when the file was cut still
    // has the mutex on the list its C library keeps of the robust mutexes it
    // owns, and would write through it when it next takes another one.
    const bool whole = !Unusable();
    UnguardLockPage(guard);
    if (whole) munmap(shared, sizeof(SharedLock));
    if (fd >= 0) close(fd);
    if (dir >= 0) close(dir);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // True once the file was found cut short or overwritten, or its pages
  // were taken away in the middle of a use (see lock_pages_posix.cpp).
  bool Unusable() const { return broken.load() || LockPageCut(guard); }

  SharedLock* shared;
  // The lock file, open with a shared flock for as long as it is mapped: the
  // flock tells later openers that a living process uses the mutex.
  int fd;
  // The slot that guards the mapped page against a bus error.
  int guard;
  // The queue folder, open with this file's registration (see Register) for
  // as long as the file is mapped.
  int dir = -1;
  // The folder text the lock was opened with, the folder as a path of its
  // own, the lock file's path, and what the two were when it was opened.
  std::string root;
  std::string folder;
  std::string path;
  Identity folder_identity;
  Identity file_identity;
  // Set once the file was found cut short or overwritten: its mapping has
  // been replaced by private memory that no thread can fault on, and the
  // lock is never taken through it again.
  std::atomic<bool> broken{false};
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

// Says on the console why a queue cannot be opened here.
void Refuse(const std::string& text) { Current().ConsoleWrite("quorvel: " + text + "\n"); }

// Checks that the lock file is of a size we can use: empty (just made, or
// left by a creator that died before sizing it) or exactly ours. Another
// size comes from an incompatible build, and is not used as a mutex.
bool Acceptable(int fd, const std::string& path) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  if (info.st_size != 0 && info.st_size != static_cast<off_t>(sizeof(SharedLock))) {
    Refuse("the lock file " + path + " has an unexpected size; the queue is not opened");
    errno = EINVAL;
    return false;
  }
  return true;
}

// Unmaps a lock that was mapped but is not used after all.
void Unmap(SharedLock* shared, int guard) {
  UnguardLockPage(guard);
  munmap(shared, sizeof(SharedLock));
}

// Maps the object, creating and initialising it when needed, and leaves the
// file with a shared flock that lasts as long as the descriptor.
//
// Every process that has the mutex mapped holds that shared flock, and the
// kernel drops it when the process ends, however it ends. An opener that
// gets the exclusive flock at once is therefore alone with the file, and
// whatever the mutex says was left by processes that are gone: a copy of a
// queue taken while a call held the lock, or a machine that stopped in the
// middle of a call, leaves a mutex owned by a thread that no longer exists
// and that no one will ever release or report as abandoned. Such an opener
// initialises the mutex afresh. An opener that finds the file in use waits
// for a shared flock (an exclusive one is held only while initialising) and
// uses the mutex as it is, which its living users keep sound: the kernel
// marks a mutex whose owner dies while it is mapped as abandoned.
//
// The page is guarded against bus errors from the moment it is mapped;
// `guard` receives its slot.
SharedLock* MapObject(int fd, const std::string& path, int* guard) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const bool alone = RetryEintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0;
    if (!alone && (errno != EWOULDBLOCK || RetryEintr([&] { return flock(fd, LOCK_SH); }) != 0))
      return nullptr;
    SharedLock* shared = nullptr;
    struct stat info;
    const bool sized = Acceptable(fd, path) && fstat(fd, &info) == 0;
    if (sized && info.st_size == 0 && !alone) {
      // Made by an opener that died before sizing it.
      RetryEintr([&] { return flock(fd, LOCK_UN); });
      continue;
    }
    if (sized && (info.st_size != 0 || ftruncate(fd, sizeof(SharedLock)) == 0)) {
      void* address = mmap(nullptr, sizeof(SharedLock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (address != MAP_FAILED) {
        shared = static_cast<SharedLock*>(address);
        *guard = GuardLockPage(address);
      }
    }
    if (shared == nullptr) {
      const int saved = errno;
      RetryEintr([&] { return flock(fd, LOCK_UN); });
      errno = saved;
      return nullptr;
    }
    if (!alone) {
      if (__atomic_load_n(&shared->state, __ATOMIC_ACQUIRE) == kReady) return shared;
      // An initialiser died before finishing (or the file was just made):
      // the exclusive flock decides again who initialises it.
      Unmap(shared, *guard);
      RetryEintr([&] { return flock(fd, LOCK_UN); });
      continue;
    }
    // Marked unready first, so that an opener finds out should this process
    // die half-way.
    __atomic_store_n(&shared->state, 0, __ATOMIC_RELEASE);
    shared->waiters = 0;
    shared->contenders = 0;
    if (!InitialiseMutex(&shared->mutex)) {
      const int saved = errno;
      Unmap(shared, *guard);
      RetryEintr([&] { return flock(fd, LOCK_UN); });
      errno = saved;
      return nullptr;
    }
    __atomic_store_n(&shared->state, kReady, __ATOMIC_RELEASE);
    // Down to a shared flock, which other openers may then share. Should the
    // change let another opener take the exclusive flock in between, that
    // opener initialises a mutex nobody has used yet.
    if (RetryEintr([&] { return flock(fd, LOCK_SH); }) != 0) {
      const int saved = errno;
      Unmap(shared, *guard);
      RetryEintr([&] { return flock(fd, LOCK_UN); });
      errno = saved;
      return nullptr;
    }
    return shared;
  }
  errno = EAGAIN;
  return nullptr;
}

// Opens the queue's lock file, creating it when it is missing, and checks
// whose folder it is in first. The file's path is the queue's root with the
// file's name appended, as for every store file (the root normally ends in
// a separator). `key` receives the file's identity, which is the same for
// every path to it.
int OpenLockFile(const std::string& root, std::string* path, std::string* key, int* folder_fd,
                 Identity* folder_identity) {
  *path = root + kLockFileName;
  const std::string::size_type slash = path->rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path->substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  struct stat info;
  if (fstat(dir, &info) != 0) {
    close(dir);
    return -1;
  }
  if (info.st_uid != geteuid()) {
    Refuse("the queue folder " + folder + " belongs to user " + std::to_string(info.st_uid) +
           ", not to this process's user " + std::to_string(geteuid()) +
           "; a queue belongs to one user, and the queue is not opened");
    close(dir);
    errno = EACCES;
    return -1;
  }
  // Never through a symbolic link, and without waiting should something
  // other than a file (a FIFO) have been put there.
  // Made here it gets exactly 0600: the umask may take bits from the
  // creation mode, and a file without its owner's write bit would refuse
  // every later opening.
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    if (fchmod(fd, 0600) != 0) {
      const int failed = errno;
      close(fd);
      close(dir);
      errno = failed;
      return -1;
    }
  } else if (errno == EEXIST) {
    fd = openat(dir, name.c_str(), flags);
  }
  const int saved = errno;
  if (fd < 0) {
    close(dir);
    if (saved == ELOOP || saved == ENXIO || saved == EISDIR || saved == EACCES) {
      Refuse("the lock file " + *path +
             " is not a regular file that only this user can use; the queue is not opened");
    }
    errno = saved;
    return -1;
  }
  *folder_identity = IdentityOf(info);
  if (fstat(fd, &info) != 0) {
    close(fd);
    close(dir);
    return -1;
  }
  // Anything but a regular file private to us was planted (or left by
  // hand), and is never used as the queue's mutex.
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    Refuse("the lock file " + *path +
           " is not a regular file that only this user can use; the queue is not opened");
    close(fd);
    close(dir);
    errno = EACCES;
    return -1;
  }
  *key = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  *folder_fd = dir;
  return fd;
}

// Every process that has a lock file mapped registers it on the queue
// folder: a shared byte-range lock of the folder's open description, at an
// offset given by the file's inode. The kernel drops it with the process.
// A lock file removed (or replaced) while processes still use it leaves
// them registered under the old file's offset, which a newcomer that finds
// another file (or makes one) at the name sees, and so it refuses to open
// instead of making a second lock. Folders of file systems without such
// locks go without the check.
off_t SlotOf(const Identity& file) {
  return 1 + static_cast<off_t>(file.inode & ((std::uint64_t{1} << 40) - 1));
}

#if defined(F_OFD_SETLK) && defined(F_OFD_GETLK)
bool Register(int dir, off_t slot) {
  struct flock range {};
  range.l_type = F_RDLCK;
  range.l_whence = SEEK_SET;
  range.l_start = slot;
  range.l_len = 1;
  int result;
  do {
    result = fcntl(dir, F_OFD_SETLK, &range);
  } while (result == -1 && errno == EINTR);
  return result == 0 || errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP;
}

// True when a registration of another open description of the folder lies
// in the `length` bytes at `start` (0: to the end of every offset).
bool RegisteredIn(int dir, off_t start, off_t length) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  if (fcntl(dir, F_OFD_GETLK, &range) != 0) return false;
  return range.l_type != F_UNLCK;
}

// True when another open description of the folder (of any process, this
// one included) holds a registration other than at `first` and `second`.
bool OthersRegistered(int dir, off_t first, off_t second) {
  const off_t low = first < second ? first : second;
  const off_t high = first < second ? second : first;
  return (low > 0 && RegisteredIn(dir, 0, low)) ||
         (high > low + 1 && RegisteredIn(dir, low + 1, high - low - 1)) ||
         RegisteredIn(dir, high + 1, 0);
}
#else
bool Register(int, off_t) { return true; }
bool OthersRegistered(int, off_t, off_t) { return false; }
#endif

// Maps the lock file; the mapping keeps the descriptor, with its shared
// flock, and the folder's, with the registration, until it is unmapped.
std::shared_ptr<Mapping> MapLockFile(int fd, int dir, const std::string& path) {
  int guard = -1;
  SharedLock* shared = MapObject(fd, path, &guard);
  if (shared == nullptr) return nullptr;
  auto mapping = std::make_shared<Mapping>(shared, fd, guard);
  mapping->dir = dir;
  return mapping;
}

// The folder part of a lock file's path, as a path of its own.
std::string FolderPathOf(const std::string& lock_path) {
  const std::string::size_type slash = lock_path.rfind('/');
  return slash == std::string::npos ? "." : lock_path.substr(0, slash + 1);
}

// Opens and maps the lock file found at the folder `folder` now, or the
// mapping of it this process has already, for a process that may use it
// beside processes registered at `allowed` (its own old lock file while it
// moves on; 0 for none). Called with the registry's mutex held. Returns null
// after saying why when the file cannot be used, or when processes still
// use another lock file of the folder.
std::shared_ptr<Mapping> Attach(Registry& registry, const std::string& folder, off_t allowed) {
  std::string path;
  std::string key;
  int dir = -1;
  Identity folder_identity;
  const int fd = OpenLockFile(folder, &path, &key, &dir, &folder_identity);
  if (fd < 0) return nullptr;
  auto known = registry.objects.find(key);
  std::shared_ptr<Mapping> mapping;
  if (known != registry.objects.end()) mapping = known->second.lock();
  if (mapping != nullptr && !mapping->Unusable()) {
    // This process has the file mapped already, through its first descriptor.
    close(fd);
    close(dir);
    return mapping;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    close(fd);
    close(dir);
    return nullptr;
  }
  const Identity file_identity = IdentityOf(info);
  mapping = MapLockFile(fd, dir, path);
  if (mapping == nullptr) {
    const int saved = errno;
    close(fd);
    close(dir);
    if (saved == EAGAIN) {
      Refuse("the lock file " + path +
             " is still in use by another process but cannot be used (it was cut short or "
             "overwritten); the queue is not used until every process has found that out");
    }
    errno = saved;
    return nullptr;
  }
  mapping->root = folder;
  mapping->folder = FolderPathOf(path);
  mapping->path = path;
  mapping->folder_identity = folder_identity;
  mapping->file_identity = file_identity;
  const off_t slot = SlotOf(file_identity);
  if (!Register(dir, slot) || OthersRegistered(dir, slot, allowed != 0 ? allowed : slot)) {
    Refuse("the lock file " + path +
           " is not the one other processes of this queue use: theirs was removed or replaced "
           "while they had the queue open. The queue is not used until they have closed it or "
           "made a call");
    errno = EBUSY;
    return nullptr;
  }
  registry.objects[key] = mapping;
  return mapping;
}

bool SameFolder(const Mapping& one, const Mapping& other) {
  return one.folder_identity.device == other.folder_identity.device &&
         one.folder_identity.inode == other.folder_identity.inode;
}

// Points every handle of this process that uses `from` at `to` instead.
// Called with the registry's mutex held.
void Redirect(Registry& registry, const Mapping* from, const std::shared_ptr<Mapping>& to) {
  for (auto& entry : registry.handles) {
    if (entry.second.get() == from) entry.second = to;
  }
}

// Stops all use of a lock file found cut short or overwritten. Its memory is
// replaced by private zeros at the same address, so that no thread of this
// process can fault on it any more, whatever it was doing; the file and the
// folder are let go, with the flock and the registration, so that once
// every process has done so, the next opening starts the lock afresh.
void Break(Registry& registry, Mapping* mapping) {
  if (mapping->broken.exchange(true)) return;
  ZeroLockPage(mapping->shared);
  close(mapping->fd);
  close(mapping->dir);
  mapping->fd = -1;
  mapping->dir = -1;
  for (auto object = registry.objects.begin(); object != registry.objects.end(); ++object) {
    if (object->second.lock().get() == mapping) {
      registry.objects.erase(object);
      break;
    }
  }
}

// How long a wait tries the lock before it sleeps in the kernel. A producer
// and a consumer each hold the lock for a few system calls, some
// microseconds; a waiter that goes to sleep instead pays a wake-up by the
// holder's release and then waits for the scheduler to give it a core again,
// which on a busy machine takes far longer than the hold itself.
constexpr long long kSpinNs = 50000;

long long MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Tries the lock until it has it or `limit_ns` have passed, pausing
// `pause_ns` between two tries (none when 0); EBUSY when it stayed taken,
// otherwise what the last try answered (0, EOWNERDEAD, an error).
int PollLock(pthread_mutex_t* mutex, long long limit_ns, long pause_ns) {
  const long long start = MonotonicNs();
  for (;;) {
    const int result = pthread_mutex_trylock(mutex);
    if (result != EBUSY) return result;
    if (MonotonicNs() - start >= limit_ns) return EBUSY;
    if (pause_ns > 0) {
      timespec pause{0, pause_ns};
      nanosleep(&pause, nullptr);
    }
  }
}

// Tries the lock for up to kSpinNs without sleeping.
int SpinLock(pthread_mutex_t* mutex) { return PollLock(mutex, kSpinNs, 0); }

#if !QUORVEL_POLL_TIMED_LOCK
int TimedLock(pthread_mutex_t* mutex, int milliseconds) {
  const int spun = SpinLock(mutex);
  if (spun != EBUSY) return spun;
  // The deadline is on the monotonic clock where the C library can wait on
  // it, so that a change of the system's time neither cuts a wait short nor
  // stretches it.
  const clockid_t clock = QUORVEL_MONOTONIC_TIMED_LOCK ? CLOCK_MONOTONIC : CLOCK_REALTIME;
  timespec deadline;
  clock_gettime(clock, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
#if QUORVEL_MONOTONIC_TIMED_LOCK
  return pthread_mutex_clocklock(mutex, clock, &deadline);
#else
  return pthread_mutex_timedlock(mutex, &deadline);
#endif
}
#else
// The ThreadSanitizer build's timed wait (see QUORVEL_POLL_TIMED_LOCK): it
// tries the lock, which the sanitizer follows fully, every 0.2 ms until the
// time is up. The outcome is the same, only the waiting is coarser.
int TimedLock(pthread_mutex_t* mutex, int milliseconds) {
  const int result = PollLock(mutex, milliseconds * 1000000LL, 200000L);
  return result == EBUSY ? ETIMEDOUT : result;
}
#endif

// How long a turn lasts: a thread that took the lock may take it again and
// again for this long without looking at who else waits. A turn of a
// millisecond lets the consumer finish a whole Dequeue, which takes the lock
// more than once, before it hands over, and bounds what the other side
// waits to about a turn and one hold.
constexpr long long kTurnNs = 1000000;
// How long a thread whose turn is over steps aside for a waiter at most. A
// waiter woken by the release needs a moment to run; one that was killed
// while it waited never comes, and the bound keeps that from costing more.
constexpr long long kStepAsideNs = 1000000;

// When the calling thread's current turn at each lock began. A few entries
// at most; should a thread go through many locks, the oldest knowledge is
// dropped, which only starts a fresh turn.
thread_local std::map<const Mapping*, long long> t_turns;

// Counts the calling thread out of the contenders, never below zero: a
// count cleared as stale (see StepAside) must not wrap when a waiter that
// was only slow comes back.
void LeaveContenders(SharedLock* shared) {
  std::uint32_t count = __atomic_load_n(&shared->contenders, __ATOMIC_RELAXED);
  while (count != 0 && !__atomic_compare_exchange_n(&shared->contenders, &count, count - 1, true,
                                                    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
  }
}

// Lets a waiting thread have the lock before the calling one, whose turn is
// over, takes it again: without this, a thread that releases and retakes
// the lock at once gets it back before the waiter it woke is even running,
// over and over, and the other side starves. Waits until a waiter has had
// it (the count went down), or for kStepAsideNs, and returns EBUSY.
//
// A waiter killed while it waited stays counted. When nobody took the lock
// in all that time and the calling thread finds it free, the count is taken
// for stale and cleared, so that a dead waiter costs one pause, not one per
// hold; the lock is then the caller's, and the answer is the try's (0, or
// EOWNERDEAD when its owner died meanwhile).
int StepAside(SharedLock* shared) {
  const std::uint32_t seen = __atomic_load_n(&shared->contenders, __ATOMIC_SEQ_CST);
  if (seen == 0) return EBUSY;
  const long long start = MonotonicNs();
  while (__atomic_load_n(&shared->contenders, __ATOMIC_SEQ_CST) >= seen) {
    if (MonotonicNs() - start < kStepAsideNs) {
      sched_yield();
      continue;
    }
    const int result = pthread_mutex_trylock(&shared->mutex);
    if (result == 0 || result == EOWNERDEAD) {
      std::uint32_t expected = seen;
      __atomic_compare_exchange_n(&shared->contenders, &expected, 0, false, __ATOMIC_SEQ_CST,
                                  __ATOMIC_RELAXED);
      return result;
    }
    break;
  }
  return EBUSY;
}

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

LockHandle CreateLock(const std::string& name, const std::string& folder, LockSecurity*) {
  // The lock lives in the folder, but its name is still checked as on
  // Windows, where a separator inside it makes the system call fail: a queue
  // folder that cannot be opened there is not opened here either.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    errno = EINVAL;
    return kNoLock;
  }
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  std::shared_ptr<Mapping> mapping = Attach(registry, folder, 0);
  if (mapping == nullptr) return kNoLock;
  LockHandle handle = registry.next++;
  registry.handles.emplace(handle, std::move(mapping));
  return handle;
}

namespace {

// Takes the mapping's mutex as a wait of `milliseconds` asks; the answer is
// the system's (0, EOWNERDEAD, EBUSY, ETIMEDOUT, an error).
int Take(const std::shared_ptr<Mapping>& mapping, int milliseconds, bool nested) {
  SharedLock* shared = mapping->shared;
  pthread_mutex_t* mutex = &shared->mutex;
  if (milliseconds == 0) return pthread_mutex_trylock(mutex);
  // A nested take by the owner never waits.
  if (nested) return pthread_mutex_lock(mutex);
  // A thread whose turn is over lets the waiters go first, and a new turn
  // begins when it has the lock again.
  auto turn = t_turns.find(mapping.get());
  const bool fresh = turn == t_turns.end() || MonotonicNs() - turn->second >= kTurnNs;
  int result = fresh ? StepAside(shared) : EBUSY;
  if (result == EBUSY) {
    __atomic_add_fetch(&shared->contenders, 1, __ATOMIC_SEQ_CST);
    if (milliseconds < 0) {
      result = SpinLock(mutex);
      if (result == EBUSY) result = pthread_mutex_lock(mutex);
    } else {
      result = TimedLock(mutex, milliseconds);
    }
    LeaveContenders(shared);
  }
  if (fresh && (result == 0 || result == EOWNERDEAD)) {
    if (t_turns.size() >= 16) t_turns.clear();
    t_turns[mapping.get()] = MonotonicNs();
  }
  return result;
}

// Points the handle (and every other one of this process that uses `from`)
// at the lock file now at the folder's name, which the processes that left
// `from` have moved on to. False, after saying why, when it cannot be used.
bool Follow(const std::shared_ptr<Mapping>& from) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  std::shared_ptr<Mapping> next = Attach(registry, from->root, SlotOf(from->file_identity));
  // Only a file of the same folder is followed: when the text leads to
  // another folder now, the side has to be opened there, kept files and all,
  // which the next call's check sees to.
  if (next == nullptr || next == from || !SameFolder(*next, *from)) return false;
  Redirect(registry, from.get(), next);
  return true;
}

const char kDamaged[] =
    " was cut short or overwritten while the queue was open; this process no longer uses it, "
    "and the queue is used again once no process has it open any more";

}  // namespace

LockWait WaitLock(LockHandle lock, int milliseconds) {
  // Each turn of the loop follows one move of the lock file to its
  // successor; more than a few in one wait mean it is being replaced over
  // and over, and the wait fails.
  for (int moves = 0; moves < 8; ++moves) {
    std::shared_ptr<Mapping> mapping = Find(lock);
    if (mapping == nullptr) {
      errno = EINVAL;
      return LockWait::Failed;
    }
    const bool nested = t_depths.count(mapping.get()) != 0;
    if (!nested && mapping->broken.load()) {
      errno = ESTALE;
      return LockWait::Failed;
    }
    pthread_mutex_t* mutex = &mapping->shared->mutex;
    const int result = Take(mapping, milliseconds, nested);
    switch (result) {
      case 0:
        break;
      case EOWNERDEAD:
        // We own it now; marking it consistent lets it be used normally
        // again once we release it.
        pthread_mutex_consistent(mutex);
        break;
      case ETIMEDOUT:
      case EBUSY:  // from the try of a wait without time
        return LockWait::TimedOut;
      default:
        errno = result;
        return LockWait::Failed;
    }
    // The outermost take makes sure that the mutex is still the queue's: a
    // process that moved on from this file (it was removed or replaced)
    // marked it before it let go, and one found cut short or overwritten is
    // given up.
    const std::uint32_t state = nested || mapping->Unusable()
                                    ? kReady
                                    : __atomic_load_n(&mapping->shared->state, __ATOMIC_ACQUIRE);
    if (state == kReady && !mapping->Unusable()) {
      NoteAcquired(mapping, result == EOWNERDEAD);
      return result == EOWNERDEAD ? LockWait::Abandoned : LockWait::Acquired;
    }
    pthread_mutex_unlock(mutex);
    if (state == kMoved) {
      if (Follow(mapping)) continue;
    } else if (!mapping->broken.load()) {
      Registry& registry = TheRegistry();
      std::lock_guard<std::mutex> guard(registry.mutex);
      Break(registry, mapping.get());
      Refuse("the lock file " + mapping->path + kDamaged);
    }
    errno = ESTALE;
    return LockWait::Failed;
  }
  errno = ESTALE;
  return LockWait::Failed;
}

LockPlace CheckLockPlace(LockHandle lock) {
  std::shared_ptr<Mapping> mapping = Find(lock);
  if (mapping == nullptr || t_depths.count(mapping.get()) != 0) return LockPlace::Same;
  // The usual case: one status query shows the same file, whole, at the
  // lock's path, which also means the same folder at the folder's.
  struct stat info;
  const bool there = stat(mapping->path.c_str(), &info) == 0;
  const bool same_file = there && SameIdentity(info, mapping->file_identity);
  if (same_file && !mapping->Unusable() && info.st_size == static_cast<off_t>(sizeof(SharedLock)) &&
      __atomic_load_n(&mapping->shared->state, __ATOMIC_ACQUIRE) == kReady) {
    return LockPlace::Same;
  }
  struct stat folder;
  if (stat(mapping->folder.c_str(), &folder) != 0 ||
      !SameIdentity(folder, mapping->folder_identity)) {
    return LockPlace::Moved;
  }
  // The folder is the same; its lock file is not as it was. The mapped file
  // is looked at through its descriptor (which Break closes under the
  // registry's mutex), before its memory is touched.
  Registry& registry = TheRegistry();
  bool intact;
  {
    std::lock_guard<std::mutex> guard(registry.mutex);
    struct stat mapped;
    intact = !mapping->Unusable() && fstat(mapping->fd, &mapped) == 0 &&
             mapped.st_size == static_cast<off_t>(sizeof(SharedLock));
  }
  const std::uint32_t state =
      intact ? __atomic_load_n(&mapping->shared->state, __ATOMIC_ACQUIRE) : 0;
  if (!intact || (state != kReady && state != kMoved)) {
    std::lock_guard<std::mutex> guard(registry.mutex);
    if (!mapping->broken.load()) {
      Break(registry, mapping.get());
      Refuse("the lock file " + mapping->path + kDamaged);
    }
    // Taken up again as by an opening: started afresh once no process has
    // the file open any more, refused meanwhile.
    std::shared_ptr<Mapping> fresh = Attach(registry, mapping->root, 0);
    if (fresh == nullptr) return LockPlace::Failed;
    Redirect(registry, mapping.get(), fresh);
    return LockPlace::Same;
  }
  if (same_file) return LockPlace::Same;
  // Removed or replaced. The move is made while this thread holds the old
  // lock, so that no process of the queue is inside it meanwhile; whoever
  // takes it afterwards finds it marked and follows.
  int taken = pthread_mutex_lock(&mapping->shared->mutex);
  if (taken == EOWNERDEAD) {
    pthread_mutex_consistent(&mapping->shared->mutex);
    taken = 0;
  }
  if (taken != 0) return LockPlace::Failed;
  std::shared_ptr<Mapping> next;
  {
    std::lock_guard<std::mutex> guard(registry.mutex);
    next = Attach(registry, mapping->root, SlotOf(mapping->file_identity));
    if (next != nullptr && !SameFolder(*next, *mapping)) next = nullptr;
    if (next != nullptr && next != mapping) {
      __atomic_store_n(&mapping->shared->state, kMoved, __ATOMIC_RELEASE);
      Redirect(registry, mapping.get(), next);
    }
  }
  pthread_mutex_unlock(&mapping->shared->mutex);
  return next != nullptr ? LockPlace::Same : LockPlace::Failed;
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

std::uint32_t PublicationMark(LockHandle lock) {
  std::shared_ptr<Mapping> mapping = Find(lock);
  if (mapping == nullptr) return 0;
  return __atomic_load_n(&mapping->shared->publications, __ATOMIC_SEQ_CST);
}

void NotifyPublication(LockHandle lock) {
  std::shared_ptr<Mapping> mapping = Find(lock);
  if (mapping == nullptr) return;
  SharedLock* shared = mapping->shared;
  __atomic_add_fetch(&shared->publications, 1, __ATOMIC_SEQ_CST);
  // A waiter counts itself before it looks at the counter, so one that is
  // not counted yet will see the new value and not wait; the wake is only
  // paid for when someone waits. A waiter killed while waiting stays
  // counted, which costs later publications a wake each, nothing more.
  if (__atomic_load_n(&shared->waiters, __ATOMIC_SEQ_CST) == 0) return;
#ifdef __linux__
  const long woken =
      syscall(SYS_futex, &shared->publications, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  // The scheduler often puts a thread woken here on the producer's own
  // processor, even while others are idle, and a producer that keeps sending
  // then runs on to the end of its time slice, a few milliseconds, before the
  // consumer gets to deliver what it was woken for; until the system moves
  // one of the two elsewhere, every wake-up can cost that much. Giving the
  // processor up once after waking someone lets a consumer placed here run at
  // once; when the consumer runs elsewhere, the call returns at once.
  if (woken > 0) sched_yield();
#endif
}

bool WaitForPublication(LockHandle lock, std::uint32_t mark, int milliseconds) {
  std::shared_ptr<Mapping> mapping = Find(lock);
  if (mapping == nullptr) return false;
  SharedLock* shared = mapping->shared;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const long long total_ns = static_cast<long long>(milliseconds) * 1000000LL;
  __atomic_add_fetch(&shared->waiters, 1, __ATOMIC_SEQ_CST);
  bool published = false;
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left_ns =
        total_ns - ((now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec));
#ifdef __linux__
    // The kernel compares the counter with the mark and sleeps only while
    // they are equal, atomically: a publication in between is never missed.
    // It also reads the counter here, so that a lock file cut short while
    // the consumer waits makes the call fail (EFAULT) instead of faulting
    // this process.
    timespec left{static_cast<time_t>(left_ns > 0 ? left_ns / 1000000000LL : 0),
                  static_cast<long>(left_ns > 0 ? left_ns % 1000000000LL : 0)};
    const long result =
        syscall(SYS_futex, &shared->publications, FUTEX_WAIT, mark, &left, nullptr, 0);
    if (result != 0 && errno == EAGAIN) {
      published = true;
      break;
    }
    // A counter that can no longer be read is not touched again, the
    // count of waiters included.
    if (result != 0 && errno == EFAULT) return false;
    if (result != 0 && errno != EINTR && errno != ETIMEDOUT) break;
    if (left_ns <= 0) break;
#else
    if (__atomic_load_n(&shared->publications, __ATOMIC_SEQ_CST) != mark) {
      published = true;
      break;
    }
    if (left_ns <= 0) break;
    // Without a futex the counter is looked at every half millisecond.
    timespec pause{0, left_ns < 500000 ? static_cast<long>(left_ns) : 500000L};
    nanosleep(&pause, nullptr);
#endif
  }
  __atomic_sub_fetch(&shared->waiters, 1, __ATOMIC_SEQ_CST);
  return published;
}

}  // namespace posix
}  // namespace platform
}  // namespace quorvel
