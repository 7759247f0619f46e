// A platform that passes every call to another one, in the manner of
// LevelDB's EnvWrapper.
//
// A platform that changes a few calls (the tests' wrapper, the tool's output
// handling) derives from this class and overrides only those; every other
// call reaches the wrapped platform unchanged. A call added to Platform is
// forwarded here, in this one place, and every wrapper has it at once.
#ifndef QUORVEL_PLATFORM_PLATFORM_WRAPPER_H_
#define QUORVEL_PLATFORM_PLATFORM_WRAPPER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quorvel {
namespace platform {

// Each override makes one virtual call on the target with its arguments unchanged, so wrappers can
// be stacked: the target may itself be a wrapper. Calls that the target makes on itself do not
// come back through this object, so overriding one method changes only what callers ask of the
// wrapper directly.
class PlatformWrapper : public Platform {
 public:
  // `target` is not owned and must outlive the wrapper.
  explicit PlatformWrapper(Platform& target) : target_(target) {}

  // The platform the calls go to.
  Platform& target() const { return target_; }

  // The handle is the target's own and goes back to it untranslated in the later file calls. A
  // derived class that hands out handles of its own must therefore override every method that
  // takes one.
  FileHandle OpenFile(const std::string& path, Disposition disposition) override {
    return target_.OpenFile(path, disposition);
  }
  FileHandle OpenForReading(const std::string& path) override {
    return target_.OpenForReading(path);
  }
  void CloseFile(FileHandle file) override { target_.CloseFile(file); }
  // A short count or -1 reaches the caller as it is; nothing is retried here.
  int ReadFile(FileHandle file, void* buffer, int count) override {
    return target_.ReadFile(file, buffer, count);
  }
  int WriteFile(FileHandle file, const void* buffer, int count) override {
    return target_.WriteFile(file, buffer, count);
  }
  std::int64_t Seek(FileHandle file, std::int64_t offset, SeekFrom from) override {
    return target_.Seek(file, offset, from);
  }
  bool Truncate(FileHandle file, std::int64_t size) override {
    return target_.Truncate(file, size);
  }
  bool FlushFile(FileHandle file) override { return target_.FlushFile(file); }
  bool FlushFolder(const std::string& folder) override { return target_.FlushFolder(folder); }
  bool TryLockRange(FileHandle file, std::int64_t offset, std::int64_t length) override {
    return target_.TryLockRange(file, offset, length);
  }
  int ReadAt(FileHandle file, std::int64_t offset, void* buffer, int count) override {
    return target_.ReadAt(file, offset, buffer, count);
  }
  int WriteAt(FileHandle file, std::int64_t offset, const void* buffer, int count) override {
    return target_.WriteAt(file, offset, buffer, count);
  }
  // The mask keeps the order of the caller's array: a result of 5 (bits 0 and 2) means that
  // files[0] and files[2] have moved.
  std::uint32_t MovedFiles(const KeptFile* files, int count) override {
    return target_.MovedFiles(files, count);
  }

  bool FolderExists(const std::string& folder) override { return target_.FolderExists(folder); }
  bool PathExists(const std::string& path) override { return target_.PathExists(path); }
  std::vector<std::string> FindFiles(const std::string& search) override {
    return target_.FindFiles(search);
  }
  MoveResult MoveReplacing(const std::string& from, const std::string& to) override {
    return target_.MoveReplacing(from, to);
  }
  bool RemoveFile(const std::string& path) override { return target_.RemoveFile(path); }
  bool FullPathName(const std::string& path, std::string* full, std::string* name) override {
    return target_.FullPathName(path, full, name);
  }

  void Sleep(int milliseconds) override { target_.Sleep(milliseconds); }
  // Forwarded separately from Sleep, so a wrapper that overrides only Sleep does not see these
  // pauses. The signal goes on by reference, since the waiting thread and the one that raises it
  // must share the same object.
  bool PauseUnlessStopped(StopSignal& stop, int milliseconds) override {
    return target_.PauseUnlessStopped(stop, milliseconds);
  }
  Date Today() override { return target_.Today(); }

  // The block must go back through FreeRestrictedSD to the platform that made it, because the
  // backend chooses how it is allocated. Override both or neither.
  void* BuildRestrictedSD(LockSecurity* security) override {
    return target_.BuildRestrictedSD(security);
  }
  void FreeRestrictedSD(void* block) override { target_.FreeRestrictedSD(block); }
  LockHandle CreateLock(const std::string& name, const std::string& folder,
                        LockSecurity* security) override {
    return target_.CreateLock(name, folder, security);
  }
  // Pass `when` on unchanged: a backend may answer AppendStart from the AppendEnd just before it.
  LockPlace CheckLockPlace(LockHandle lock, PlaceCheck when) override {
    return target_.CheckLockPlace(lock, when);
  }
  LockWait WaitLock(LockHandle lock, int milliseconds) override {
    return target_.WaitLock(lock, milliseconds);
  }
  bool ReleaseLock(LockHandle lock) override { return target_.ReleaseLock(lock); }
  void CloseLock(LockHandle lock) override { target_.CloseLock(lock); }
  // The mark, the notification and the wait must all reach the same target, which keeps the
  // counter. With a mark of 7, a publication that makes it 8 before the wait begins still ends
  // that wait with true.
  std::uint32_t PublicationMark(LockHandle lock) override { return target_.PublicationMark(lock); }
  void NotifyPublication(LockHandle lock) override { target_.NotifyPublication(lock); }
  bool WaitForPublication(LockHandle lock, std::uint32_t mark, int milliseconds) override {
    return target_.WaitForPublication(lock, mark, milliseconds);
  }

  // This reports the calling thread's last failure, so an override that makes further system calls
  // after a failed one can change the code read here.
  long LastError() override { return target_.LastError(); }
  ErrorKind KindOfError(long error) override { return target_.KindOfError(error); }
  std::string ErrorText(long error) override { return target_.ErrorText(error); }

  void ConsoleWrite(const std::string& text) override { target_.ConsoleWrite(text); }
  void DebugTrace(const std::string& text) override { target_.DebugTrace(text); }

 private:
  // A reference is bound once, so no forwarding method needs a null check and the target cannot be
  // swapped later.
  Platform& target_;
};

}  // namespace platform
}  // namespace quorvel

#endif  // QUORVEL_PLATFORM_PLATFORM_WRAPPER_H_
