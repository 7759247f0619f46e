// A forwarding platform for tests, in the manner of LevelDB's Env wrappers.
//
// It passes every call to a real backend and in addition counts calls and
// pauses (without sleeping unless asked to), pins today's date, captures
// console output, makes chosen calls fail or come up short, can end the
// process right after its N-th write to simulate a crash at that point, and
// holds threads at named sync points so that a test can play one chosen
// interleaving of two sides, in the manner of RocksDB's SyncPoint.
#ifndef QUORVEL_TESTS_SUPPORT_PLATFORM_TESTING_PLATFORM_H_
#define QUORVEL_TESTS_SUPPORT_PLATFORM_TESTING_PLATFORM_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_wrapper.h"
#include "platform/settings.h"

namespace quorvel {
namespace platform {

// clang-format off
enum class Call {
  Open, OpenRead, Close, Read, Write, Seek, Exists, Find, Move, Remove, FullPath,
  CreateLock, WaitLock, ReleaseLock, BuildSD, Truncate, Flush, FlushFolder, LockRange,
};
// clang-format on

enum class Fault {
  Error,  // the call fails outright
  Short,  // a read or write moves half of the bytes asked for
  Throw,  // the call throws std::bad_alloc, as any allocation may
};

// A place in a thread's sequence of platform calls where the thread stops
// until another point has been reached. The point is reached by the `nth`
// call of `call`, made by a thread tagged `thread` (see ThreadTag), whose
// path contains `path_part` (and, for an open, whose disposition is
// `disposition` when one is given): just before the call is made, or just
// after it has returned when `after` is set.
//
// A WaitLock point with `contended` set is reached only by a wait that
// finds the lock held by another thread: the wait tries the lock first and
// reaches the point only when that try comes back timed out, before it
// waits for real. It shows that a thread has come to a hold of the lock that
// it cannot get.
struct SyncPoint {
  std::string name;
  std::string thread;
  Call call;
  std::string path_part;
  int nth = 1;
  bool after = false;
  std::optional<Disposition> disposition;
  bool contended = false;
};

class TestingPlatform : public PlatformWrapper {
 public:
  explicit TestingPlatform(Platform& base = Default());

  // Pauses. Sleeps are counted; they only really sleep after RealSleep(true).
  void RealSleep(bool on);
  int Sleeps(int milliseconds) const;  // how many pauses of this length
  int SleepsTotal() const;             // how many pauses of any length
  // The archive worker's pauses between two passes (PauseUnlessStopped),
  // counted apart from Sleep. They last as long as asked unless shortened:
  // ShortenPauses(ms) makes each last at most `ms`, so that a test sees
  // pass after pass without waiting a second for each (-1: as asked).
  void ShortenPauses(int milliseconds);
  int StoppablePauses() const;  // pauses begun since the last ResetCounts
  int PausingThreads() const;   // distinct threads that began them
  int ThreadsInPause() const;   // threads inside a pause right now
  // Calls of a kind made so far, optionally only those whose path contains
  // `path_part`.
  int Calls(Call call, const std::string& path_part = "") const;
  void ResetCounts();
  // The last calls made (at most kRecentCalls), one a line, oldest first:
  // for a test's failure message.
  static constexpr std::size_t kRecentCalls = 64;
  std::string RecentCalls() const;

  // Sync points. Points are reached by the calls they describe or, for
  // points that are not calls, by Process(name) from test code. A point
  // counts as reached the moment a thread arrives at it; the thread then
  // waits there until any one of the point's predecessors has been reached
  // (a point without predecessors lets it go on at once). A thread that has
  // waited kSyncPatienceMs goes on regardless and the platform notes it
  // (SyncTimedOut), so that a wrong plan fails its test rather than hanging.
  static constexpr int kSyncPatienceMs = 60000;
  // The same safety limit for the locks: a thread whose waits for one lock
  // have all timed out, for kLockPatienceMs of waiting in all, gets Failed
  // from its next timed-out wait on (with a line on standard error), so that
  // a caller that would wait without limit, as the queue does for its lock,
  // fails its test quickly instead of running into the test's time-out.
  static constexpr int kLockPatienceMs = 60000;
  // Another limit than kLockPatienceMs, for the test of the limit itself.
  void SetLockPatience(int milliseconds);
  void AddSyncPoint(const SyncPoint& point);
  // `successor` waits until `predecessor` has been reached (or any other of
  // its predecessors).
  void SyncAfter(const std::string& successor, const std::string& predecessor);
  void Process(const std::string& name);
  bool Reached(const std::string& name) const;
  bool SyncTimedOut() const;
  void ClearSyncPoints();

  // Names the calling thread for the sync points while the object lives.
  class ThreadTag {
   public:
    explicit ThreadTag(std::string tag);
    ~ThreadTag();
    ThreadTag(const ThreadTag&) = delete;
    ThreadTag& operator=(const ThreadTag&) = delete;

   private:
    std::string previous_;
  };

  // The date. Pinned, Today() answers `date` until Unpin().
  void PinToday(Date date);
  void Unpin();

  // Failures. The rule matches calls of `call` whose path (the file's path
  // for handle calls, the source for moves, the name for locks)
  // contains `path_part`; it lets `after` matching calls through, then fails
  // the next `times` ones (-1: every one from then on).
  void Fail(Call call, const std::string& path_part = "", int after = 0, int times = 1,
            Fault fault = Fault::Error);
  void ClearFailures();

  // Ends the process (std::_Exit with `exit_code`) right after the N-th
  // write from now has completed, counted over all files; 0 disarms.
  void ExitAfterWrite(int n, int exit_code = 77);
  // Ends the process in the middle of the N-th write from now to a file
  // whose path contains `path_part`: only the first `bytes` of it reach the
  // file (all of a shorter one), as when a process is killed while the
  // system copies its buffer. 0 disarms.
  void ExitInsideWrite(int n, int bytes, const std::string& path_part = "", int exit_code = 77);

  // Console output captured since the last call, in order. Echo(true) also
  // forwards it to the real console.
  std::string TakeConsole();
  void Echo(bool on);

  // Platform: the calls this wrapper changes; every other one is forwarded
  // by PlatformWrapper.
  FileHandle OpenFile(const std::string& path, Disposition disposition) override;
  FileHandle OpenForReading(const std::string& path) override;
  void CloseFile(FileHandle file) override;
  int ReadFile(FileHandle file, void* buffer, int count) override;
  int WriteFile(FileHandle file, const void* buffer, int count) override;
  std::int64_t Seek(FileHandle file, std::int64_t offset, SeekFrom from) override;
  bool Truncate(FileHandle file, std::int64_t size) override;
  bool FlushFile(FileHandle file) override;
  bool FlushFolder(const std::string& folder) override;
  bool TryLockRange(FileHandle file, std::int64_t offset, std::int64_t length) override;
  // Counted and failed as reads and writes.
  int ReadAt(FileHandle file, std::int64_t offset, void* buffer, int count) override;
  int WriteAt(FileHandle file, std::int64_t offset, const void* buffer, int count) override;
  bool PathExists(const std::string& path) override;
  std::vector<std::string> FindFiles(const std::string& search) override;
  MoveResult MoveReplacing(const std::string& from, const std::string& to) override;
  bool RemoveFile(const std::string& path) override;
  bool FullPathName(const std::string& path, std::string* full, std::string* name) override;
  void Sleep(int milliseconds) override;
  bool PauseUnlessStopped(StopSignal& stop, int milliseconds) override;
  Date Today() override;
  void* BuildRestrictedSD(LockSecurity* security) override;
  LockHandle CreateLock(const std::string& name, const std::string& folder,
                        LockSecurity* security) override;
  LockWait WaitLock(LockHandle lock, int milliseconds) override;
  bool ReleaseLock(LockHandle lock) override;
  void CloseLock(LockHandle lock) override;
  void ConsoleWrite(const std::string& text) override;

 private:
  struct Rule {
    Call call;
    std::string path_part;
    int after;
    int times;
    Fault fault;
  };
  struct PointState {
    SyncPoint point;
    int seen = 0;  // matching calls so far
    bool reached = false;
  };
  // A write of `count` bytes with the faults and the exits that the rules
  // and the planned crashes ask for; `write(n)` writes the first n bytes.
  int FaultedWrite(FileHandle file, int count, const std::function<int(int)>& write);

  // Reaches the sync points for one call made by this thread: the ones
  // before it when built, the ones after it when destroyed.
  class Passage {
   public:
    Passage(TestingPlatform* platform, Call call, std::string path,
            std::optional<Disposition> disposition = std::nullopt);
    ~Passage();
    Passage(const Passage&) = delete;
    Passage& operator=(const Passage&) = delete;

   private:
    TestingPlatform* platform_;
    Call call_;
    std::string path_;
    std::optional<Disposition> disposition_;
  };

  // Counts the call and returns the fault to inject, if any; throws
  // instead when that fault is Throw.
  std::optional<Fault> Check(Call call, const std::string& path);
  // Counts the call and picks its fault.
  std::optional<Fault> Decide(Call call, const std::string& path);
  std::string PathOf(FileHandle file) const;
  std::string NameOf(LockHandle lock) const;
  // Reaches every point that this call of this thread matches, then waits
  // on their predecessors.
  void Arrive(Call call, const std::string& path, std::optional<Disposition> disposition,
              bool after, bool contended);
  bool WantsContention(const std::string& name) const;
  // Marks the named points reached and waits on their predecessors, with
  // sync_mutex_ held by `lock`.
  void ReachAndWait(const std::vector<std::string>& names, std::unique_lock<std::mutex>& lock);
  // Adds a wait of `waited` that ended with `result` to this thread's run of
  // timed-out waits for `lock` (called `name`), and answers Failed once the
  // run is longer than kLockPatienceMs.
  LockWait WithinLockPatience(LockHandle lock, const std::string& name, LockWait result,
                              std::chrono::nanoseconds waited);

  mutable std::mutex mutex_;
  bool real_sleep_ = false;
  bool echo_ = false;
  std::map<int, int> sleeps_;
  int pause_limit_ = -1;
  int stoppable_pauses_ = 0;
  std::set<std::thread::id> pausing_threads_;
  int threads_in_pause_ = 0;
  // Calls counted by kind and path: the paths of a store are few, so the
  // map stays small however many calls a test makes.
  std::map<Call, std::map<std::string, int>> calls_;
  std::deque<std::pair<Call, std::string>> recent_;
  std::optional<Date> today_;
  std::vector<Rule> rules_;
  std::map<FileHandle, std::string> paths_;
  std::map<LockHandle, std::string> lock_names_;
  // Per thread: the lock it has been failing to get, for how long, and
  // whether that has been reported.
  struct LockWaitRun {
    LockHandle lock{};
    std::chrono::nanoseconds waited{0};
    bool reported = false;
  };
  std::map<std::thread::id, LockWaitRun> lock_waits_;
  int lock_patience_ms_ = kLockPatienceMs;
  int writes_until_exit_ = 0;
  int writes_until_torn_exit_ = 0;
  int torn_bytes_ = 0;
  std::string torn_path_part_;
  int exit_code_ = 77;
  std::string console_;

  // The sync points; sync_active_ keeps the calls of a test without any
  // from taking sync_mutex_.
  std::atomic<bool> sync_active_{false};
  mutable std::mutex sync_mutex_;
  std::condition_variable sync_changed_;
  std::map<std::string, PointState> points_;
  std::map<std::string, std::vector<std::string>> predecessors_;
  std::set<std::string> reached_;
  bool sync_timed_out_ = false;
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

// Puts `pacing` in force for the lifetime of the object, the other settings
// as they were; the settings in force before come back at the end.
class ScopedPacing {
 public:
  explicit ScopedPacing(Pacing pacing) : previous_(&CurrentSettings()), settings_(*previous_) {
    settings_.pacing = pacing;
    OverrideSettings(&settings_);
  }
  ~ScopedPacing() { OverrideSettings(previous_); }
  ScopedPacing(const ScopedPacing&) = delete;
  ScopedPacing& operator=(const ScopedPacing&) = delete;

 private:
  const Settings* previous_;
  Settings settings_;
};

}  // namespace platform
}  // namespace quorvel

#endif  // QUORVEL_TESTS_SUPPORT_PLATFORM_TESTING_PLATFORM_H_
