// The narrow interface between the queue and the operating system.
//
// Everything above src/platform/ talks to the system only through the
// Platform class below. One backend per system family implements it
// (posix/, win32/), chosen by CMake; tests install a forwarding wrapper
// (tests/support/platform/) that counts calls and pauses, pins the date, fails chosen calls
// and holds threads at sync points.
//
// Results are small enums or integers; nothing here throws.
//
// Every call added to Platform is also forwarded in platform_wrapper.h, the
// one place that passes calls on to a wrapped platform. The calls stay pure
// virtual, so a call that the wrapper does not forward fails to compile
// instead of bypassing every wrapper.
#ifndef QUORVEL_PLATFORM_PLATFORM_H_
#define QUORVEL_PLATFORM_PLATFORM_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel {
namespace platform {

// An open file. kInvalidFile plays the part of INVALID_HANDLE_VALUE.
using FileHandle = std::intptr_t;
constexpr FileHandle kInvalidFile = -1;

// A handle of a named lock; kNoLock is the null handle.
using LockHandle = std::intptr_t;
constexpr LockHandle kNoLock = 0;

enum class Disposition {
  OpenExisting,  // fail when the file does not exist
  CreateAlways,  // create, or truncate an existing file
  OpenAlways,    // open, creating the file when it does not exist
  CreateNew,     // create; fail when anything exists at the name, a link included
};

enum class SeekFrom { Begin, Current, End };

enum class MoveResult { Ok, NotFound, Failed };

enum class LockWait { Acquired, Abandoned, TimedOut, Failed };

// What a failure of the system was, as far as a caller can act on it.
enum class ErrorKind {
  Permission,  // access denied: modes, ownership, a read-only file system
  NoSpace,     // the disk or the user's quota is full
  NotRegular,  // OpenForReading found something other than a regular file
  Other,
};

// Where a lock stands against the folder it was opened for (CheckLockPlace).
enum class LockPlace {
  Same,    // the folder and its lock are the ones in use: go on
  Moved,   // the path now leads to another folder: reopen the side there
  Failed,  // the lock cannot be used safely now; the reason has been printed
};

// When a call asks where its lock stands (CheckLockPlace).
enum class PlaceCheck {
  CallStart,    // at the start of a call
  AppendStart,  // at the start of an Enqueue, which asks again after its append
  AppendEnd,    // after an Enqueue's append, before it returns 0
};

struct Date {
  int year;   // e.g. 2005
  int month;  // 1..12
  int day;    // 1..31
};

// A file kept open between calls, and the path at which it is expected.
struct KeptFile {
  FileHandle file;
  const std::string* path;
};

// Storage for the security descriptor that BuildRestrictedSD fills and
// CreateLock uses. Its layout belongs to the backend.
struct LockSecurity {
  alignas(8) unsigned char bytes[64];
};

// A signal that ends a thread's pauses early: the archive worker pauses on
// one between two passes, and stopping the worker raises it. Once raised it
// stays raised until Reset, so a pause that begins after the stop ends at
// once.
class StopSignal {
 public:
  void Raise();
  void Reset();
  // Waits up to `milliseconds` for the signal; true when it is raised.
  bool WaitFor(int milliseconds);

 private:
  std::mutex mutex_;
  std::condition_variable raised_;
  bool bRaised_ = false;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Files. Every file is opened for reading and writing, shared with other
  // readers and writers but not with deletion: while any handle is open, a
  // Move of the file fails.
  //
  // The queue belongs to one user, and the files in its folders are written
  // by the library alone: the last component of `path` is never followed
  // when it is a symbolic link (or another reparse point), so that a link
  // planted at a store file's name fails the open instead of having the
  // library write into whatever it points to. A file that the call creates
  // is readable and writable by its owner only (0600 on POSIX, whatever the
  // process's umask).
  virtual FileHandle OpenFile(const std::string& path, Disposition disposition) = 0;
  // Opens an existing regular file for reading only, shared like OpenFile,
  // following links: the caller's own file, such as an attachment to copy.
  // Anything else at the path (a FIFO, a device, a folder) is refused with
  // kInvalidFile without waiting on it, so that neither the open nor a read
  // can block or run without end.
  virtual FileHandle OpenForReading(const std::string& path) = 0;
  virtual void CloseFile(FileHandle file) = 0;
  // Reads or writes at the file's current position; returns the number of
  // bytes moved, or -1 when the call failed.
  virtual int ReadFile(FileHandle file, void* buffer, int count) = 0;
  virtual int WriteFile(FileHandle file, const void* buffer, int count) = 0;
  // Returns the new position, or -1 when the call failed.
  virtual std::int64_t Seek(FileHandle file, std::int64_t offset, SeekFrom from) = 0;
  // Cuts the file to `size` bytes (or extends it with zeros); the position
  // is left where it was. True on success.
  virtual bool Truncate(FileHandle file, std::int64_t size) = 0;
  // Waits until what was written to the file has reached the disk, with the
  // metadata needed to read it back (its size). True on success.
  virtual bool FlushFile(FileHandle file) = 0;
  // Waits until the entries of `folder` (a path with or without a trailing
  // separator) have reached the disk: files created or renamed in it. True
  // on success, and where the system journals folder entries by itself.
  virtual bool FlushFolder(const std::string& folder) = 0;
  // Takes an exclusive lock on `length` bytes at `offset` of the file
  // without waiting; false when another handle, in this process or another,
  // holds any part of the range. The lock goes when the handle is closed or
  // its process ends. The range may lie beyond the end of the file, where it
  // keeps no reader or writer of the file's bytes out.
  virtual bool TryLockRange(FileHandle file, std::int64_t offset, std::int64_t length) = 0;
  // Reads or writes `count` bytes at `offset` from the start of the file in
  // one call (no separate positioning); returns the number of bytes moved,
  // or -1 when the call failed. Where the file's own position stands
  // afterwards is not specified.
  virtual int ReadAt(FileHandle file, std::int64_t offset, void* buffer, int count) = 0;
  virtual int WriteAt(FileHandle file, std::int64_t offset, const void* buffer, int count) = 0;

  // Files kept open between calls. While a handle is open the store's own
  // code can neither move nor replace its file (see above), but a program
  // that ignores the sharing rules may still delete, move or replace it on a
  // system that does not enforce them. Returns a mask with bit i set when
  // files[i].path no longer names the file open as files[i].file: it was
  // opened at another path, or has been deleted, moved away or replaced
  // since. Meant to be asked before every use of kept files, so a backend
  // answers without a system call per file where it can. At most 32 files.
  virtual std::uint32_t MovedFiles(const KeptFile* files, int count) = 0;

  // True when a directory search for this exact path finds an entry.
  virtual bool PathExists(const std::string& path) = 0;
  // True when `folder` (with or without a trailing separator) is a folder,
  // reached through links.
  virtual bool FolderExists(const std::string& folder) = 0;
  // A directory search: `search` is a folder, a separator and a wildcard
  // pattern (`*`, `?`) for the names in that one folder, matched without
  // regard to case. Returns the matching names (no folder part) in the
  // system's order; a search that cannot start returns none.
  virtual std::vector<std::string> FindFiles(const std::string& search) = 0;
  // Moves `from` to `to`, replacing an existing `to`, written through.
  virtual MoveResult MoveReplacing(const std::string& from, const std::string& to) = 0;
  // Removes the name `path`: a link itself, never what it points to. True
  // when nothing is left at the name, also when nothing was there.
  virtual bool RemoveFile(const std::string& path) = 0;
  // Resolves a possibly relative path against the current directory. On
  // success `full` is the full path and `name` its part after the last
  // separator.
  virtual bool FullPathName(const std::string& path, std::string* full, std::string* name) = 0;

  // Time.
  virtual void Sleep(int milliseconds) = 0;
  // A pause that `stop` can end early; true when the whole pause has
  // passed, false when the signal ended it (or had been raised before).
  virtual bool PauseUnlessStopped(StopSignal& stop, int milliseconds) = 0;
  virtual Date Today() = 0;

  // The named, recursive, cross-process lock. A thread owns it; a thread or
  // process that ends while owning it leaves it abandoned to the next waiter,
  // whose wait returns Abandoned once nothing of the dead holder can write
  // any more (on Windows after a pause, since wine hands the lock on before
  // the holder has stopped).
  //
  // BuildRestrictedSD fills `security` and returns a block that stands for
  // success (null on failure, after printing what failed); FreeRestrictedSD
  // returns that block. CreateLock creates or opens the lock of the queue
  // folder `folder` (with a trailing separator), whose name is `name`, and
  // returns kNoLock on failure. Windows knows the lock by its name alone;
  // POSIX keeps it in the folder, in the file kLockFileName, and refuses a
  // folder that belongs to another user.
  virtual void* BuildRestrictedSD(LockSecurity* security) = 0;
  virtual void FreeRestrictedSD(void* block) = 0;
  virtual LockHandle CreateLock(const std::string& name, const std::string& folder,
                                LockSecurity* security) = 0;
  virtual LockWait WaitLock(LockHandle lock, int milliseconds) = 0;
  virtual bool ReleaseLock(LockHandle lock) = 0;
  virtual void CloseLock(LockHandle lock) = 0;
  // Asked at the start of a call, by a thread that does not hold `lock`:
  // does the folder text the lock was opened with still lead to the same
  // folder, and is the lock kept there still the one in use? POSIX answers
  // with one status query of the lock file's path in the usual case. A lock
  // file removed or replaced by someone is left for the one now at its name,
  // in step with every other process that uses the queue, or refused with a
  // line saying why; one cut short or overwritten is never touched again.
  // Windows knows the lock by its name alone; it answers Moved when the text
  // leads to another folder (a junction or link on the way pointed
  // elsewhere), with one query of the folder's times in the usual case, and
  // Same otherwise. An unknown handle is Same: the call fails on it as
  // before.
  //
  // `when` says where in a call the question comes. A backend may answer an
  // AppendStart with the AppendEnd that came right before it on the same
  // lock when that one was Same: an Enqueue's message goes out only after
  // its own AppendEnd, which catches a switch made since and has the
  // message refused (-1), after which the next call follows the path. POSIX
  // asks every time, since its answer also decides which lock file is
  // held; Windows saves the query at the start of an Enqueue.
  virtual LockPlace CheckLockPlace(LockHandle lock, PlaceCheck when) = 0;

  // Publications, announced through the lock: a producer calls
  // NotifyPublication after each record it has made visible (published, in
  // the store's sense); a consumer that found nothing waits for the next one
  // instead of polling. The mark is taken before looking at the
  // store, so a publication between the look and the wait is not missed:
  // WaitForPublication returns true as soon as there has been one since
  // `mark`, false when `milliseconds` passed without one (or for a handle
  // that is not a lock).
  virtual std::uint32_t PublicationMark(LockHandle lock) = 0;
  virtual void NotifyPublication(LockHandle lock) = 0;
  virtual bool WaitForPublication(LockHandle lock, std::uint32_t mark, int milliseconds) = 0;

  // The system's code of the last failure of the calling thread, for messages.
  virtual long LastError() = 0;
  // What a code from LastError means: its kind, and the system's own short
  // text for it in English ("Permission denied"), without a line end.
  virtual ErrorKind KindOfError(long error) = 0;
  virtual std::string ErrorText(long error) = 0;

  // Output. Texts are UTF-8; the Windows backend converts them to the active
  // ANSI code page. DebugTrace goes to the debugger (Windows) or to standard
  // error; callers only reach it in debug builds (see trace.h).
  virtual void ConsoleWrite(const std::string& text) = 0;
  virtual void DebugTrace(const std::string& text) = 0;
};

// The platform in force for this process: the backend's default instance
// unless a test has installed another one.
Platform& Current();
// Installs `platform` (not owned) as the one in force; null restores the
// default. Tests and the tool call this, before any queue is opened.
void Install(Platform* platform);
// The backend's own instance, for wrappers to forward to.
Platform& Default();

// The path separator of this system ('\\' or '/').
char PathSeparator();

// The file in a queue folder that holds the queue's lock where the lock is
// kept in the folder (POSIX). No listing pattern of the store matches it.
constexpr char kLockFileName[] = ".quorvel-lock";

}  // namespace platform
}  // namespace quorvel

#endif  // QUORVEL_PLATFORM_PLATFORM_H_
