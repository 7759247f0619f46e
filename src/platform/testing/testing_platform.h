// A forwarding platform for tests, in the manner of LevelDB's Env wrappers.
//
// It passes every call to a real backend and in addition counts pauses by
// their length (without sleeping unless asked to), pins today's date, captures
// console output, makes chosen calls fail or come up short, and can end the
// process right after its N-th write to simulate a crash at that point.
#ifndef QUORVEL_PLATFORM_TESTING_TESTING_PLATFORM_H_
#define QUORVEL_PLATFORM_TESTING_TESTING_PLATFORM_H_

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quorvel {
namespace platform {

// clang-format off
enum class Call {
  Open, Close, Read, Write, Seek, Exists, Find, Move, Copy, FullPath,
  CreateLock, WaitLock, ReleaseLock, BuildSD,
};
// clang-format on

enum class Fault {
  Error,  // the call fails outright
  Short,  // a read or write moves half of the bytes asked for
};

class TestingPlatform : public Platform {
 public:
  explicit TestingPlatform(Platform& base = Default());

  // Pauses. Sleeps are counted; they only really sleep after RealSleep(true).
  void RealSleep(bool on);
  int Sleeps(int milliseconds) const;  // how many pauses of this length
  int SleepsTotal() const;             // how many pauses of any length
  // Calls of a kind made so far, optionally only those whose path contains
  // `path_part`.
  int Calls(Call call, const std::string& path_part = "") const;
  void ResetCounts();

  // The date. Pinned, Today() answers `date` until Unpin().
  void PinToday(Date date);
  void Unpin();

  // Failures. The rule matches calls of `call` whose path (the file's path
  // for handle calls, the source for moves and copies, the name for locks)
  // contains `path_part`; it lets `after` matching calls through, then fails
  // the next `times` ones (-1: every one from then on).
  void Fail(Call call, const std::string& path_part = "", int after = 0, int times = 1,
            Fault fault = Fault::Error);
  void ClearFailures();

  // Ends the process (std::_Exit with `exit_code`) right after the N-th
  // write from now has completed, counted over all files; 0 disarms.
  void ExitAfterWrite(int n, int exit_code = 77);

  // Console output captured since the last call, in order. Echo(true) also
  // forwards it to the real console.
  std::string TakeConsole();
  void Echo(bool on);

  // Platform.
  FileHandle OpenFile(const std::string& path, Disposition disposition) override;
  void CloseFile(FileHandle file) override;
  int ReadFile(FileHandle file, void* buffer, int count) override;
  int WriteFile(FileHandle file, const void* buffer, int count) override;
  std::int64_t Seek(FileHandle file, std::int64_t offset, SeekFrom from) override;
  bool PathExists(const std::string& path) override;
  std::vector<std::string> FindFiles(const std::string& search) override;
  MoveResult MoveReplacing(const std::string& from, const std::string& to) override;
  bool CopyReplacing(const std::string& from, const std::string& to) override;
  bool FullPathName(const std::string& path, std::string* full, std::string* name) override;
  void Sleep(int milliseconds) override;
  Date Today() override;
  void* BuildRestrictedSD(LockSecurity* security) override;
  void FreeRestrictedSD(void* block) override;
  LockHandle CreateLock(const std::string& name, LockSecurity* security) override;
  LockWait WaitLock(LockHandle lock, int milliseconds) override;
  bool ReleaseLock(LockHandle lock) override;
  void CloseLock(LockHandle lock) override;
  long LastError() override;
  void ConsoleWrite(const std::string& text) override;
  void DebugTrace(const std::string& text) override;

 private:
  struct Rule {
    Call call;
    std::string path_part;
    int after;
    int times;
    Fault fault;
  };
  // Counts the call and returns the fault to inject, if any.
  std::optional<Fault> Check(Call call, const std::string& path);
  std::string PathOf(FileHandle file) const;
  std::string NameOf(LockHandle lock) const;

  Platform& base_;
  mutable std::mutex mutex_;
  bool real_sleep_ = false;
  bool echo_ = false;
  std::map<int, int> sleeps_;
  std::vector<std::pair<Call, std::string>> calls_;
  std::optional<Date> today_;
  std::vector<Rule> rules_;
  std::map<FileHandle, std::string> paths_;
  std::map<LockHandle, std::string> lock_names_;
  int writes_until_exit_ = 0;
  int exit_code_ = 77;
  std::string console_;
};

// Installs a TestingPlatform for the lifetime of the object.
class ScopedTestingPlatform {
 public:
  ScopedTestingPlatform() { Install(&platform_); }
  ~ScopedTestingPlatform() { Install(nullptr); }
  TestingPlatform* operator->() { return &platform_; }
  TestingPlatform& get() { return platform_; }

 private:
  TestingPlatform platform_;
};

}  // namespace platform
}  // namespace quorvel

#endif  // QUORVEL_PLATFORM_TESTING_TESTING_PLATFORM_H_
