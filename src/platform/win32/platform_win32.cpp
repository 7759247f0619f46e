// The Windows backend of the platform interface: files, directory searches,
// moves, time and console output, each a thin wrapper around the Win32 call
// that the queue's design was written against. The named lock lives in
// lock_win32.cpp.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_backend.h"

namespace quorvel {
namespace platform {
namespace {

HANDLE AsHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

DWORD CreationOf(Disposition disposition) {
  switch (disposition) {
    case Disposition::OpenExisting:
      return OPEN_EXISTING;
    case Disposition::CreateAlways:
      return CREATE_ALWAYS;
    case Disposition::OpenAlways:
      return OPEN_ALWAYS;
    case Disposition::CreateNew:
      return CREATE_NEW;
  }
  return OPEN_EXISTING;
}

bool IsReparsePoint(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The attributes of an open file, or INVALID_FILE_ATTRIBUTES. They come
// from the basic information class, not from GetFileInformationByHandle,
// which also fetches the volume's serial number: under wine that is a
// question to its mount manager, which made every open of a store file,
// and so every rollover, cost about a millisecond more.
DWORD AttributesOf(HANDLE file) {
  FILE_BASIC_INFO info;
  if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info)) {
    return INVALID_FILE_ATTRIBUTES;
  }
  return info.FileAttributes;
}

DWORD MethodOf(SeekFrom from) {
  switch (from) {
    case SeekFrom::Begin:
      return FILE_BEGIN;
    case SeekFrom::Current:
      return FILE_CURRENT;
    case SeekFrom::End:
      return FILE_END;
  }
  return FILE_BEGIN;
}

class Win32Platform final : public Platform {
 public:
  // Files are shared with other readers and writers but deliberately not
  // with deletion: the archiver's move of a file that a producer or consumer
  // still holds open must fail rather than pull the file from under it.
  //
  // A symbolic link or junction at the name is refused, not followed: the
  // name is checked first (CREATE_ALWAYS would otherwise replace the link's
  // target), and the open itself does not follow one, so that a link made in
  // between is opened as itself and refused by the check of the handle.
  FileHandle OpenFile(const std::string& path, Disposition disposition) override {
    if (IsReparsePoint(::GetFileAttributesA(path.c_str()))) {
      ::SetLastError(ERROR_CANT_ACCESS_FILE);
      return kInvalidFile;
    }
    HANDLE file = ::CreateFileA(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        CreationOf(disposition), FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kInvalidFile;
    if (IsReparsePoint(AttributesOf(file))) {
      ::CloseHandle(file);
      ::SetLastError(ERROR_CANT_ACCESS_FILE);
      return kInvalidFile;
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      paths_[reinterpret_cast<FileHandle>(file)] = path;
    }
    return reinterpret_cast<FileHandle>(file);
  }

  // Only a file on a disk passes: a device (NUL, CON, COM1), a pipe or a
  // folder is refused on the open handle before anything is read from it.
  FileHandle OpenForReading(const std::string& path) override {
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      // A folder is refused with "access denied"; it is said as what it is,
      // something other than a regular file, like a device below.
      const DWORD error = ::GetLastError();
      const DWORD attributes = ::GetFileAttributesA(path.c_str());
      if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
      } else {
        ::SetLastError(error);
      }
      return kInvalidFile;
    }
    const DWORD attributes =
        ::GetFileType(file) == FILE_TYPE_DISK ? AttributesOf(file) : INVALID_FILE_ATTRIBUTES;
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      ::CloseHandle(file);
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return kInvalidFile;
    }
    return reinterpret_cast<FileHandle>(file);
  }

  void CloseFile(FileHandle file) override {
    if (file == kInvalidFile) return;
    {
      // Forgotten before the handle value is free for reuse by another open.
      std::lock_guard<std::mutex> guard(mutex_);
      paths_.erase(file);
    }
    ::CloseHandle(AsHandle(file));
  }

  // A positioned read or write moves the handle's file pointer to the
  // offset and then transfers without an OVERLAPPED. Given an OVERLAPPED, a
  // synchronous transfer offers its completion to an I/O completion port
  // that might be bound to the handle, and under wine that offer is one
  // more round trip to the wine server after every transfer, which made up
  // more than half of the server calls of an Enqueue. Positioning the
  // pointer is a call of the process alone. The pointer belongs to the
  // handle, so the move and the transfer are made under one mutex of the
  // backend, as is every other use of the pointer: two threads never
  // interleave theirs.
  int ReadAt(FileHandle file, std::int64_t offset, void* buffer, int count) override {
    if (count < 0 || offset < 0) return -1;
    std::lock_guard<std::mutex> guard(position_mutex_);
    if (!MoveTo(file, offset)) return -1;
    DWORD moved = 0;
    if (!::ReadFile(AsHandle(file), buffer, static_cast<DWORD>(count), &moved, nullptr)) {
      // Reading at or past the end is no failure, just nothing read.
      return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return static_cast<int>(moved);
  }

  int WriteAt(FileHandle file, std::int64_t offset, const void* buffer, int count) override {
    if (count < 0 || offset < 0) return -1;
    std::lock_guard<std::mutex> guard(position_mutex_);
    if (!MoveTo(file, offset)) return -1;
    DWORD moved = 0;
    if (!::WriteFile(AsHandle(file), buffer, static_cast<DWORD>(count), &moved, nullptr)) {
      return -1;
    }
    return static_cast<int>(moved);
  }

  // Every store file is opened without FILE_SHARE_DELETE, so while its handle
  // is open nobody can delete, move or replace it: only a handle opened at
  // another path, or not by this backend, is answered as moved. No system
  // call is needed.
  std::uint32_t MovedFiles(const KeptFile* files, int count) override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::uint32_t moved = 0;
    for (int i = 0; i < count && i < 32; ++i) {
      auto it = paths_.find(files[i].file);
      if (it == paths_.end() || it->second != *files[i].path) moved |= std::uint32_t{1} << i;
    }
    return moved;
  }

  int ReadFile(FileHandle file, void* buffer, int count) override {
    if (count < 0) return -1;
    std::lock_guard<std::mutex> guard(position_mutex_);
    DWORD moved = 0;
    if (!::ReadFile(AsHandle(file), buffer, static_cast<DWORD>(count), &moved, nullptr)) {
      return -1;
    }
    return static_cast<int>(moved);
  }

  int WriteFile(FileHandle file, const void* buffer, int count) override {
    if (count < 0) return -1;
    std::lock_guard<std::mutex> guard(position_mutex_);
    DWORD moved = 0;
    if (!::WriteFile(AsHandle(file), buffer, static_cast<DWORD>(count), &moved, nullptr)) {
      return -1;
    }
    return static_cast<int>(moved);
  }

  std::int64_t Seek(FileHandle file, std::int64_t offset, SeekFrom from) override {
    std::lock_guard<std::mutex> guard(position_mutex_);
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER position;
    if (!::SetFilePointerEx(AsHandle(file), distance, &position, MethodOf(from))) return -1;
    return position.QuadPart;
  }

  bool Truncate(FileHandle file, std::int64_t size) override {
    std::lock_guard<std::mutex> guard(position_mutex_);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER position;
    if (size < 0 || !::SetFilePointerEx(AsHandle(file), zero, &position, FILE_CURRENT)) {
      return false;
    }
    LARGE_INTEGER end;
    end.QuadPart = size;
    bool ok = ::SetFilePointerEx(AsHandle(file), end, nullptr, FILE_BEGIN) &&
              ::SetEndOfFile(AsHandle(file));
    // The position is put back whatever happened, as on POSIX, where
    // cutting a file does not move it.
    ::SetFilePointerEx(AsHandle(file), position, nullptr, FILE_BEGIN);
    return ok;
  }

  bool FlushFile(FileHandle file) override { return ::FlushFileBuffers(AsHandle(file)) != 0; }

  // NTFS journals the entries of a folder itself. Flushing a handle of the
  // folder also commits that journal where the system allows it; where it
  // does not (older systems, other file systems), the entries follow with
  // the journal, and the flush is not what decides success.
  bool FlushFolder(const std::string& folder) override {
    HANDLE handle = ::CreateFileA(folder.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return true;
    ::FlushFileBuffers(handle);
    ::CloseHandle(handle);
    return true;
  }

  bool TryLockRange(FileHandle file, std::int64_t offset, std::int64_t length) override {
    if (offset < 0 || length <= 0) return false;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    const std::uint64_t size = static_cast<std::uint64_t>(length);
    return ::LockFileEx(AsHandle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                        static_cast<DWORD>(size & 0xFFFFFFFFu), static_cast<DWORD>(size >> 32),
                        &where) != 0;
  }

  bool FolderExists(const std::string& folder) override {
    std::string path = folder;
    // A drive's root keeps its separator; any other folder is asked for
    // without it.
    while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  bool PathExists(const std::string& path) override {
    // The attributes of the entry itself (a link at the end is not
    // followed, as a directory search does not follow it) answer without
    // opening the folder, which under wine is two round trips to its server
    // and was most of what a rollover's checks for a file cost. Only an
    // answer other than "found" or "not there" (a file waiting for its
    // deletion refuses the question, say) is settled by the search itself.
    if (::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    ::FindClose(search);
    return true;
  }

  std::vector<std::string> FindFiles(const std::string& search) override {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE handle = ::FindFirstFileA(search.c_str(), &found);
    if (handle == INVALID_HANDLE_VALUE) return names;
    do {
      const std::string name = found.cFileName;
      if (name != "." && name != "..") names.push_back(name);
    } while (::FindNextFileA(handle, &found));
    ::FindClose(handle);
    return names;
  }

  MoveResult MoveReplacing(const std::string& from, const std::string& to) override {
    // Not written through: a caller that must have the move on the disk
    // flushes the folders (FlushFolder), as on POSIX.
    if (::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return MoveResult::Ok;
    }
    return ::GetLastError() == ERROR_FILE_NOT_FOUND ? MoveResult::NotFound : MoveResult::Failed;
  }

  // DeleteFile removes a symbolic link itself, never its target.
  bool RemoveFile(const std::string& path) override {
    if (::DeleteFileA(path.c_str())) return true;
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }

  // The callers keep full paths in 128-byte fields, so a path that needs
  // more room is a failure here rather than a truncation later.
  bool FullPathName(const std::string& path, std::string* full, std::string* name) override {
    char buffer[128];
    char* file_part = nullptr;
    const DWORD length = ::GetFullPathNameA(path.c_str(), sizeof buffer, buffer, &file_part);
    if (length == 0 || length >= sizeof buffer) return false;
    if (full != nullptr) full->assign(buffer, length);
    if (name != nullptr) {
      if (file_part != nullptr) {
        name->assign(file_part);
      } else {
        name->clear();
      }
    }
    return true;
  }

  void Sleep(int milliseconds) override {
    ::Sleep(milliseconds < 0 ? 0 : static_cast<DWORD>(milliseconds));
  }

  bool PauseUnlessStopped(StopSignal& stop, int milliseconds) override {
    return !stop.WaitFor(milliseconds);
  }

  Date Today() override {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    return Date{now.wYear, now.wMonth, now.wDay};
  }

  void* BuildRestrictedSD(LockSecurity* security) override {
    return win32::BuildRestrictedSD(security);
  }
  void FreeRestrictedSD(void* block) override { win32::FreeRestrictedSD(block); }
  LockHandle CreateLock(const std::string& name, const std::string& folder,
                        LockSecurity* security) override {
    return win32::CreateLock(name, folder, security);
  }
  LockWait WaitLock(LockHandle lock, int milliseconds) override {
    return win32::WaitLock(lock, milliseconds);
  }
  bool ReleaseLock(LockHandle lock) override { return win32::ReleaseLock(lock); }
  void CloseLock(LockHandle lock) override { win32::CloseLock(lock); }
  LockPlace CheckLockPlace(LockHandle lock, PlaceCheck when) override {
    return win32::CheckLockPlace(lock, when);
  }
  std::uint32_t PublicationMark(LockHandle lock) override { return win32::PublicationMark(lock); }
  void NotifyPublication(LockHandle lock) override { win32::NotifyPublication(lock); }
  bool WaitForPublication(LockHandle lock, std::uint32_t mark, int milliseconds) override {
    return win32::WaitForPublication(lock, mark, milliseconds);
  }

  long LastError() override { return static_cast<long>(::GetLastError()); }

  ErrorKind KindOfError(long error) override {
    switch (static_cast<DWORD>(error)) {
      case ERROR_ACCESS_DENIED:
      case ERROR_WRITE_PROTECT:
        return ErrorKind::Permission;
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL:
        return ErrorKind::NoSpace;
      case ERROR_INVALID_PARAMETER:  // what OpenForReading gives for a device or a folder
        return ErrorKind::NotRegular;
      default:
        return ErrorKind::Other;
    }
  }

  std::string ErrorText(long error) override {
    char buffer[512] = "";
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // English where the system has it, else the system's own language.
    DWORD length = ::FormatMessageA(flags, nullptr, static_cast<DWORD>(error),
                                    MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer,
                                    sizeof buffer, nullptr);
    if (length == 0) {
      length = ::FormatMessageA(flags, nullptr, static_cast<DWORD>(error), 0, buffer, sizeof buffer,
                                nullptr);
    }
    std::string text(buffer, length);
    // The system's texts end in a full stop and a line end.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
    return text.empty() ? "system error " + std::to_string(error) : text;
  }

  void ConsoleWrite(const std::string& text) override { win32::WriteConsoleLine(text); }

  void DebugTrace(const std::string& text) override {
    ::OutputDebugStringA(win32::Utf8ToAnsi(text).c_str());
  }

 private:
  static bool MoveTo(FileHandle file, std::int64_t offset) {
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    return ::SetFilePointerEx(AsHandle(file), distance, nullptr, FILE_BEGIN) != 0;
  }

  std::mutex mutex_;
  std::map<FileHandle, std::string> paths_;
  std::mutex position_mutex_;
};

}  // namespace

namespace win32 {

// The library's texts are UTF-8 in the source; a Windows console shows the
// active ANSI code page, so they go through UTF-16 on the way out. A text
// that is not valid UTF-8 is passed on unchanged rather than lost.
std::string Utf8ToAnsi(const std::string& text) {
  if (text.empty()) return text;
  const int size = static_cast<int>(text.size());
  const int wide_length =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (wide_length <= 0) return text;
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, &wide[0], wide_length);
  const int local_length =
      ::WideCharToMultiByte(CP_ACP, 0, wide.data(), wide_length, nullptr, 0, nullptr, nullptr);
  if (local_length <= 0) return text;
  std::string local(static_cast<std::size_t>(local_length), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, wide.data(), wide_length, &local[0], local_length, nullptr,
                        nullptr);
  return local;
}

}  // namespace win32

Platform& Default() {
  // Never destroyed: threads of the library may still call it while static
  // objects are torn down at exit.
  static Platform* instance = new Win32Platform;
  return *instance;
}

char PathSeparator() { return '\\'; }

}  // namespace platform
}  // namespace quorvel
