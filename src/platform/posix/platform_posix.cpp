// The POSIX backend of the platform interface.
//
// The queue was designed around Windows file semantics, in which a file that
// is open anywhere cannot be renamed or deleted. POSIX has no such rule, so
// this backend emulates it with flock(): every open handle holds a shared
// lock on its file, and a move first has to obtain the exclusive lock without
// waiting. Only the code of this backend takes these locks, so they are
// advisory only in the sense that foreign programs ignore them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_backend.h"

// The one-consumer lock on NOIN.DAT is a record lock of the open file
// description. The process-wide record locks (F_SETLK) are no substitute:
// with them a second consumer in the same process would not be refused, and
// closing any handle of the file would drop the lock. A system without the
// per-open-file kind is refused here rather than given a lock that breaks
// that promise.
#if !defined(F_OFD_SETLK)
#error "Quorvel needs per-open-file record locks (F_OFD_SETLK, Linux 3.15+) on POSIX"
#endif

namespace quorvel {
namespace {

// strerror_r comes in two forms: the GNU one returns the text (which may or
// may not be in the buffer), the XSI one an int and the text in the buffer.
[[maybe_unused]] std::string ErrorTextOf(const char* text, const char*, long) { return text; }
[[maybe_unused]] std::string ErrorTextOf(int result, const char* buffer, long error) {
  return result == 0 ? std::string(buffer) : "system error " + std::to_string(error);
}

}  // namespace

namespace platform {
namespace {

using posix::RetryEintr;

// How often an open retries when a concurrent move keeps replacing the file
// under the path between the open and the shared lock. Each retry means a
// move completed in that short window; sixty-four in a row do not happen in
// practice, so the bound only keeps a pathological case from looping for
// ever.
constexpr int kOpenAttempts = 64;

bool LockShared(int fd) {
  return RetryEintr([&] { return flock(fd, LOCK_SH); }) == 0;
}

// True when `path` still names the file open as `fd`. A move may have renamed
// the file between our open() and our flock(), in which case the handle would
// belong to a file that is no longer at the path the caller asked for.
bool StillAtPath(int fd, const std::string& path) {
  struct stat opened;
  struct stat named;
  if (fstat(fd, &opened) != 0 || stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void CloseQuietly(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// Opens `path` with `flags` and holds a shared flock on it, making sure the
// locked file is the one the path names. Returns -1 on failure with errno set.
int OpenLocked(const std::string& path, int flags, mode_t mode) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = RetryEintr([&] { return open(path.c_str(), flags | O_CLOEXEC, mode); });
    if (fd < 0) return -1;
    if (!LockShared(fd)) {
      CloseQuietly(fd);
      return -1;
    }
    if (StillAtPath(fd, path)) return fd;
    // The file was moved away while we waited for the lock. Try again: the
    // path now names another file or none at all, and the flags decide
    // whether that is an error or a new file.
    close(fd);
  }
  errno = EBUSY;
  return -1;
}

// Opens a store file for reading and writing without following a link at its
// name, holding the shared flock. A file that this call creates gets mode
// 0600 exactly: the umask could only take bits away, and one that takes the
// owner's write bit would leave a file that the library cannot open again.
// `*created` tells whether the file is new (and so empty).
int OpenStoreFile(const std::string& path, Disposition disposition, bool* created) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW;
  *created = false;
  if (disposition == Disposition::OpenExisting) return OpenLocked(path, kFlags, 0);
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // O_EXCL tells a file made now from one that was there; with O_CREAT it
    // also refuses a link at the name, dangling or not.
    int fd = OpenLocked(path, kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      if (fchmod(fd, 0600) != 0) {
        CloseQuietly(fd);
        return -1;
      }
      *created = true;
      return fd;
    }
    if (errno != EEXIST || disposition == Disposition::CreateNew) return -1;
    fd = OpenLocked(path, kFlags, 0);
    // Gone again between the two opens (a mover took it away): start over.
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  errno = EBUSY;
  return -1;
}

std::string FolderOf(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Flushes a folder's entries so that a rename in it survives a crash, the way
// MOVEFILE_WRITE_THROUGH does.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Wildcard match of a whole name: `*` matches any run of characters, `?` any
// one character, everything else itself without regard to ASCII case.
bool WildcardMatch(const std::string& pattern, const std::string& name) {
  std::string::size_type p = 0;
  std::string::size_type n = 0;
  std::string::size_type star = std::string::npos;
  std::string::size_type resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || LowerAscii(pattern[p]) == LowerAscii(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string::npos) {
      // Let the last star swallow one more character and try again.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool CurrentFolder(std::string* folder) {
  std::vector<char> buffer(256);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return false;
    buffer.resize(buffer.size() * 2);
  }
  *folder = buffer.data();
  return true;
}

// Writes all of `count` bytes unless the system refuses; returns the bytes
// written or -1.
int WriteAll(int fd, const char* bytes, int count) {
  int done = 0;
  while (done < count) {
    ssize_t n = RetryEintr([&] { return write(fd, bytes + done, count - done); });
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<int>(n);
  }
  return done;
}

// The identity of an open file: what a status query of its path must show
// for the path still to name it.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
};

bool IdentityOfPath(const std::string& path, Identity* identity) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  identity->device = info.st_dev;
  identity->inode = info.st_ino;
  return true;
}

bool IdentityOfFile(int fd, Identity* identity) {
  struct stat info;
  if (fstat(fd, &info) != 0) return false;
  identity->device = info.st_dev;
  identity->inode = info.st_ino;
  return true;
}

// Knows, for every file this backend has open, the path it was opened at and
// its identity, and answers whether the path still names it.
//
// POSIX does not stop another program from deleting, moving or replacing a
// file that is open, so a kept handle could silently belong to a file that is
// no longer in the store. A status query of the path settles it, but costs a
// system call per file and call. On Linux, a folder watch (inotify) on each
// folder that holds an open file tells instead whether any name in it has
// been removed, moved or replaced since: one read of the watch, which finds
// nothing in the usual case, covers every kept file, and only after an event
// are the paths queried again. Events of the store's own rollovers and moves
// come through the same way and merely cost those queries. A folder on a
// file system that can be changed from another machine (NFS, SMB, FUSE) is
// not watched, since a change made elsewhere raises no event here: its files
// are queried every time.
class KeptFiles {
 public:
  void Opened(int fd, const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    Entry entry;
    entry.path = path;
    entry.folder = FolderOf(path);
    // An identity that cannot be read leaves the entry unverifiable, and so
    // always answered as moved.
    entry.known = IdentityOfFile(fd, &entry.identity);
    Watch(entry.folder);
    entries_[fd] = entry;
  }

  void Closed(int fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.erase(fd);
  }

  std::uint32_t Moved(const KeptFile* files, int count) {
    std::lock_guard<std::mutex> guard(mutex_);
    Drain();
    std::uint32_t moved = 0;
    for (int i = 0; i < count && i < 32; ++i) {
      if (!StillAt(files[i].file, *files[i].path)) moved |= std::uint32_t{1} << i;
    }
    return moved;
  }

 private:
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};

  struct Entry {
    std::string path;
    std::string folder;
    Identity identity;
    bool known = false;
    // The generation in which the path was last seen to name the file; the
    // first question always queries the path, since the watch may have come
    // after the open.
    std::uint64_t verified = kNever;
  };

  bool StillAt(FileHandle file, const std::string& path) {
    auto it = entries_.find(static_cast<int>(file));
    if (it == entries_.end() || !it->second.known || it->second.path != path) return false;
    Entry& entry = it->second;
    if (entry.verified == generation_ && IsWatched(entry.folder)) return true;
    Identity now;
    if (!IdentityOfPath(path, &now) || now.device != entry.identity.device ||
        now.inode != entry.identity.inode) {
      return false;
    }
    entry.verified = generation_;
    return true;
  }

#if defined(__linux__)
  // File systems whose every change passes through this machine's kernel.
  static bool IsLocalFileSystem(const std::string& folder) {
    struct statfs info;
    if (statfs(folder.empty() ? "." : folder.c_str(), &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
      case 0xEF53UL:      // ext2, ext3, ext4
      case 0x58465342UL:  // xfs
      case 0x9123683EUL:  // btrfs
      case 0x01021994UL:  // tmpfs
      case 0xF2F52010UL:  // f2fs
      case 0x2FC12FC1UL:  // zfs
      case 0x794C7630UL:  // overlayfs
      case 0x3153464AUL:  // jfs
      case 0x52654973UL:  // reiserfs
        return true;
      default:
        return false;
    }
  }

  bool IsWatched(const std::string& folder) const { return folders_.count(folder) != 0; }

  void Watch(const std::string& folder) {
    if (!tried_) {
      tried_ = true;
      inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    if (inotify_ < 0) return;
    const std::string target = folder.empty() ? "." : folder;
    // A watch belongs to the folder the text led to when it was made. When
    // the text leads elsewhere now (a link on the way pointed at another
    // folder, a parent renamed and another put in its place), the old watch
    // says nothing about the files opened here, and is made again.
    Identity now;
    if (IsWatched(folder)) {
      auto known = identities_.find(folder);
      if (known != identities_.end() && IdentityOfPath(target, &now) &&
          now.device == known->second.device && now.inode == known->second.inode) {
        return;
      }
      const int old = folders_[folder];
      inotify_rm_watch(inotify_, old);
      watches_.erase(old);
      folders_.erase(folder);
      identities_.erase(folder);
      ++generation_;
    }
    if (!IsLocalFileSystem(folder)) return;
    const int watch = inotify_add_watch(
        inotify_, target.c_str(),
        IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (watch < 0) return;
    // Two texts leading to one folder share one watch; the descriptor of the
    // earlier text is taken over by the later one.
    auto same = watches_.find(watch);
    if (same != watches_.end()) {
      folders_.erase(same->second);
      identities_.erase(same->second);
    }
    folders_[folder] = watch;
    watches_[watch] = folder;
    if (IdentityOfPath(target, &now)) identities_[folder] = now;
    // Files of this folder verified while it had no watch are queried once
    // more: what happened between that query and this watch went unseen.
    ++generation_;
  }

  // Reads whatever the watches have gathered; any event starts a new
  // generation, in which every kept path is queried once before it is
  // trusted again (an overflow of the queue too). A folder whose watch is
  // gone (the folder was removed, or its file system unmounted) is queried
  // every time until a new open watches it again.
  void Drain() {
    if (inotify_ < 0) return;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(inotify_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      ++generation_;
      for (ssize_t at = 0; at < n;) {
        const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_IGNORED) != 0) {
          auto it = watches_.find(event->wd);
          if (it != watches_.end()) {
            folders_.erase(it->second);
            identities_.erase(it->second);
            watches_.erase(it);
          }
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  int inotify_ = -1;
  bool tried_ = false;
  std::map<std::string, int> folders_;
  std::map<int, std::string> watches_;
  // What each watched folder text led to when its watch was made.
  std::map<std::string, Identity> identities_;
#else
  bool IsWatched(const std::string&) const { return false; }
  void Watch(const std::string&) {}
  void Drain() {}
#endif

  std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::map<int, Entry> entries_;
};

class PosixPlatform final : public Platform {
 public:
  FileHandle OpenFile(const std::string& path, Disposition disposition) override {
    bool created = false;
    int fd = OpenStoreFile(path, disposition, &created);
    if (fd < 0) return kInvalidFile;
    // Truncate only now that the shared lock shows the file is the one at the
    // path: O_TRUNC would have cut a file that a mover was taking away. A
    // file made by this open is empty already and is not cut: on ext4 a cut
    // to nothing marks the file to be written out when it is closed, which
    // made every rollover wait for the disk to take the whole finished data
    // file, a flush the default setting does not promise.
    if (disposition == Disposition::CreateAlways && !created && ftruncate(fd, 0) != 0) {
      CloseQuietly(fd);
      return kInvalidFile;
    }
    kept_.Opened(fd, path);
    return static_cast<FileHandle>(fd);
  }

  FileHandle OpenForReading(const std::string& path) override {
    // O_NONBLOCK keeps the open of a FIFO without writer from waiting; the
    // file type is checked on the open descriptor, so a file swapped in
    // after a check by name cannot slip through.
    int fd = RetryEintr(
        [&] { return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0) return kInvalidFile;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      CloseQuietly(fd);
      errno = EINVAL;
      return kInvalidFile;
    }
    const int status = fcntl(fd, F_GETFL);
    if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1 || !LockShared(fd)) {
      CloseQuietly(fd);
      return kInvalidFile;
    }
    return static_cast<FileHandle>(fd);
  }

  void CloseFile(FileHandle file) override {
    if (file < 0) return;
    // Forgotten before the descriptor is free for reuse by another open.
    kept_.Closed(static_cast<int>(file));
    // The shared flock goes with the last descriptor of the open file.
    close(static_cast<int>(file));
  }

  int ReadAt(FileHandle file, std::int64_t offset, void* buffer, int count) override {
    if (file < 0 || count < 0 || offset < 0) {
      errno = EINVAL;
      return -1;
    }
    // One call: a read of a regular file comes back short only at its end,
    // so a short answer is the whole of what is there.
    ssize_t n = RetryEintr([&] {
      return pread(static_cast<int>(file), buffer, static_cast<std::size_t>(count),
                   static_cast<off_t>(offset));
    });
    return n < 0 ? -1 : static_cast<int>(n);
  }

  int WriteAt(FileHandle file, std::int64_t offset, const void* buffer, int count) override {
    if (file < 0 || count < 0 || offset < 0) {
      errno = EINVAL;
      return -1;
    }
    const char* bytes = static_cast<const char*>(buffer);
    int done = 0;
    while (done < count) {
      ssize_t n = RetryEintr([&] {
        return pwrite(static_cast<int>(file), bytes + done, static_cast<std::size_t>(count - done),
                      static_cast<off_t>(offset + done));
      });
      if (n < 0) return -1;
      if (n == 0) break;
      done += static_cast<int>(n);
    }
    return done;
  }

  std::uint32_t MovedFiles(const KeptFile* files, int count) override {
    return kept_.Moved(files, count);
  }

  int ReadFile(FileHandle file, void* buffer, int count) override {
    if (file < 0 || count < 0) {
      errno = EINVAL;
      return -1;
    }
    // A read of a regular file only comes back short at its end; keep going
    // so that callers see whole records the way a Windows read delivers them.
    char* bytes = static_cast<char*>(buffer);
    int done = 0;
    while (done < count) {
      ssize_t n =
          RetryEintr([&] { return read(static_cast<int>(file), bytes + done, count - done); });
      if (n < 0) return -1;
      if (n == 0) break;
      done += static_cast<int>(n);
    }
    return done;
  }

  int WriteFile(FileHandle file, const void* buffer, int count) override {
    if (file < 0 || count < 0) {
      errno = EINVAL;
      return -1;
    }
    return WriteAll(static_cast<int>(file), static_cast<const char*>(buffer), count);
  }

  std::int64_t Seek(FileHandle file, std::int64_t offset, SeekFrom from) override {
    if (file < 0) {
      errno = EBADF;
      return -1;
    }
    int whence = from == SeekFrom::Begin     ? SEEK_SET
                 : from == SeekFrom::Current ? SEEK_CUR
                                             : SEEK_END;
    off_t position = lseek(static_cast<int>(file), static_cast<off_t>(offset), whence);
    return position < 0 ? -1 : static_cast<std::int64_t>(position);
  }

  bool Truncate(FileHandle file, std::int64_t size) override {
    if (file < 0 || size < 0) {
      errno = EINVAL;
      return false;
    }
    return RetryEintr(
               [&] { return ftruncate(static_cast<int>(file), static_cast<off_t>(size)); }) == 0;
  }

  bool FlushFile(FileHandle file) override {
    if (file < 0) {
      errno = EBADF;
      return false;
    }
#if defined(__APPLE__)
    return RetryEintr([&] { return fsync(static_cast<int>(file)); }) == 0;
#else
    return RetryEintr([&] { return fdatasync(static_cast<int>(file)); }) == 0;
#endif
  }

  bool FlushFolder(const std::string& folder) override {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) path = ".";
    int fd = RetryEintr([&] { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return false;
    const bool ok = RetryEintr([&] { return fsync(fd); }) == 0;
    CloseQuietly(fd);
    return ok;
  }

  bool TryLockRange(FileHandle file, std::int64_t offset, std::int64_t length) override {
    if (file < 0 || offset < 0 || length <= 0) {
      errno = EINVAL;
      return false;
    }
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offset);
    range.l_len = static_cast<off_t>(length);
    // Locks of the open file description: they belong to this handle, not
    // to the process, so a second handle of the same process is refused as
    // another process would be, and closing some other handle of the file
    // does not drop them. They are fcntl locks, which never interact with
    // the flock locks that the share emulation takes.
    return RetryEintr([&] { return fcntl(static_cast<int>(file), F_OFD_SETLK, &range); }) == 0;
  }

  bool PathExists(const std::string& path) override {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
  }

  bool FolderExists(const std::string& folder) override {
    struct stat info;
    return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }

  std::vector<std::string> FindFiles(const std::string& search) override {
    std::vector<std::string> names;
    std::string::size_type slash = search.rfind('/');
    std::string folder = slash == std::string::npos ? "." : search.substr(0, slash);
    if (slash == 0) folder = "/";
    std::string pattern = slash == std::string::npos ? search : search.substr(slash + 1);
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (WildcardMatch(pattern, name)) names.push_back(name);
    }
    int saved = errno;
    closedir(dir);
    errno = saved;
    return names;
  }

  MoveResult MoveReplacing(const std::string& from, const std::string& to) override {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
      // Never waiting on a FIFO planted at either name.
      int source =
          RetryEintr([&] { return open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
      if (source < 0) {
        return errno == ENOENT || errno == ENOTDIR ? MoveResult::NotFound : MoveResult::Failed;
      }
      // Any handle open on the file, in this process or another, holds a
      // shared lock, so the exclusive one is ours only when none is open.
      if (RetryEintr([&] { return flock(source, LOCK_EX | LOCK_NB); }) != 0) {
        CloseQuietly(source);
        return MoveResult::Failed;
      }
      if (!StillAtPath(source, from)) {
        // Someone else moved it between our open and our lock.
        close(source);
        continue;
      }
      MoveResult result = RenameLocked(from, to);
      CloseQuietly(source);
      return result;
    }
    errno = EBUSY;
    return MoveResult::Failed;
  }

  bool RemoveFile(const std::string& path) override {
    return unlink(path.c_str()) == 0 || errno == ENOENT;
  }

  bool FullPathName(const std::string& path, std::string* full, std::string* name) override {
    if (path.empty()) {
      errno = EINVAL;
      return false;
    }
    std::string joined;
    if (path[0] == '/') {
      joined = path;
    } else {
      if (!CurrentFolder(&joined)) return false;
      joined += '/';
      joined += path;
    }
    // Resolve "." and ".." as text: the file need not exist, and a symbolic
    // link in the path is kept as written, as GetFullPathName does.
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (start <= joined.size()) {
      std::string::size_type end = joined.find('/', start);
      if (end == std::string::npos) end = joined.size();
      std::string part = joined.substr(start, end - start);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      start = end + 1;
    }
    std::string result;
    for (const std::string& part : parts) result += '/' + part;
    if (result.empty() || path.back() == '/') result += '/';
    if (full != nullptr) *full = result;
    if (name != nullptr) *name = result.substr(result.rfind('/') + 1);
    return true;
  }

  void Sleep(int milliseconds) override {
    if (milliseconds <= 0) return;
    timespec rest{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
  }

  bool PauseUnlessStopped(StopSignal& stop, int milliseconds) override {
    return !stop.WaitFor(milliseconds);
  }

  Date Today() override {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return Date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
  }

  void* BuildRestrictedSD(LockSecurity* security) override {
    return posix::BuildRestrictedSD(security);
  }
  void FreeRestrictedSD(void* block) override { posix::FreeRestrictedSD(block); }
  LockHandle CreateLock(const std::string& name, const std::string& folder,
                        LockSecurity* security) override {
    return posix::CreateLock(name, folder, security);
  }
  LockWait WaitLock(LockHandle lock, int milliseconds) override {
    return posix::WaitLock(lock, milliseconds);
  }
  bool ReleaseLock(LockHandle lock) override { return posix::ReleaseLock(lock); }
  void CloseLock(LockHandle lock) override { posix::CloseLock(lock); }
  LockPlace CheckLockPlace(LockHandle lock, PlaceCheck) override {
    return posix::CheckLockPlace(lock);
  }
  std::uint32_t PublicationMark(LockHandle lock) override { return posix::PublicationMark(lock); }
  void NotifyPublication(LockHandle lock) override { posix::NotifyPublication(lock); }
  bool WaitForPublication(LockHandle lock, std::uint32_t mark, int milliseconds) override {
    return posix::WaitForPublication(lock, mark, milliseconds);
  }

  long LastError() override { return errno; }

  ErrorKind KindOfError(long error) override {
    switch (error) {
      case EACCES:
      case EPERM:
      case EROFS:
        return ErrorKind::Permission;
      case ENOSPC:
      case EDQUOT:
        return ErrorKind::NoSpace;
      case EINVAL:  // the code OpenForReading gives for a FIFO, a device, a folder
        return ErrorKind::NotRegular;
      default:
        return ErrorKind::Other;
    }
  }

  std::string ErrorText(long error) override {
    char buffer[256] = "";
    return ErrorTextOf(strerror_r(static_cast<int>(error), buffer, sizeof buffer), buffer, error);
  }

  void ConsoleWrite(const std::string& text) override { posix::WriteConsoleLine(text); }

  void DebugTrace(const std::string& text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
    std::fflush(stderr);
  }

 private:
  // Renames while the caller holds the source exclusively. A target that is
  // open somewhere must not be replaced either, as on Windows; an opener that
  // waits on the target's lock meanwhile notices afterwards that the path
  // names the moved file and opens that instead.
  static MoveResult RenameLocked(const std::string& from, const std::string& to) {
    // A link at the target's name is not followed: the rename replaces the
    // link itself.
    int target = RetryEintr(
        [&] { return open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (target >= 0 && RetryEintr([&] { return flock(target, LOCK_EX | LOCK_NB); }) != 0) {
      CloseQuietly(target);
      return MoveResult::Failed;
    }
    int renamed = rename(from.c_str(), to.c_str());
    if (target >= 0) CloseQuietly(target);
    if (renamed != 0) return MoveResult::Failed;
    // The move is not flushed here: a caller that must have it on the disk
    // flushes the folders (FlushFolder), as the default setting promises
    // nothing about a power loss and each flush is a disk round trip.
    return MoveResult::Ok;
  }

  KeptFiles kept_;
};

}  // namespace

Platform& Default() {
  // Never destroyed: threads of the library may still call it while static
  // objects are torn down at exit.
  static Platform* instance = new PosixPlatform;
  return *instance;
}

char PathSeparator() { return '/'; }

}  // namespace platform
}  // namespace quorvel
