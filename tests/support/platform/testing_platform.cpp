/*
 * Wraps another platform so that tests can observe its calls, order them between threads, make
 * them fail or end the process at them. Each kind of call named in `kNames` takes the same path: a
 * Passage arrives at the sync points before the call, Check counts it and applies the fault rules,
 * the target does the work, and the Passage's destructor arrives at the points after it.
 * `sync_mutex_` guards the sync points and `mutex_` the counts, rules and handle names. Neither is
 * held while the target is called, so a blocked call does not stop other threads from being
 * recorded.
 */
#include "support/platform/testing_platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>
#include <thread>
#include <utility>

namespace quorvel {
namespace platform {
namespace {

// The calling thread's tag for the sync points.
thread_local std::string t_thread_tag;

// The enumerator's value is the index, so the names must stay in the order of Call, and a new call
// needs its name at the matching place.
const char* NameOfCall(Call call) {
  static const char* const kNames[] = {
      "Open",    "OpenRead", "Close",  "Read",        "Write",      "Seek",     "Exists",
      "Find",    "Move",     "Remove", "FullPath",    "CreateLock", "WaitLock", "ReleaseLock",
      "BuildSD", "Truncate", "Flush",  "FlushFolder", "LockRange",
  };
  return kNames[static_cast<int>(call)];
}

}  // namespace

TestingPlatform::TestingPlatform(Platform& base) : PlatformWrapper(base) {}

void TestingPlatform::RealSleep(bool on) {
  std::lock_guard<std::mutex> guard(mutex_);
  real_sleep_ = on;
}

// Sleeps are counted by the exact length asked for: after two calls of Sleep(5), Sleeps(5) is 2
// and Sleeps(6) is 0.
int TestingPlatform::Sleeps(int milliseconds) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = sleeps_.find(milliseconds);
  return it == sleeps_.end() ? 0 : it->second;
}

int TestingPlatform::SleepsTotal() const {
  std::lock_guard<std::mutex> guard(mutex_);
  int total = 0;
  for (const auto& entry : sleeps_) total += entry.second;
  return total;
}

// The limit applies to PauseUnlessStopped, not to Sleep. A negative value lifts it.
void TestingPlatform::ShortenPauses(int milliseconds) {
  std::lock_guard<std::mutex> guard(mutex_);
  pause_limit_ = milliseconds;
}

int TestingPlatform::StoppablePauses() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stoppable_pauses_;
}

// Counts the different threads that have begun a stoppable pause since the last reset, whether or
// not they are still in it. ThreadsInPause has the number in one now.
int TestingPlatform::PausingThreads() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<int>(pausing_threads_.size());
}

int TestingPlatform::ThreadsInPause() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return threads_in_pause_;
}

int TestingPlatform::Calls(Call call, const std::string& path_part) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto of_kind = calls_.find(call);
  if (of_kind == calls_.end()) return 0;
  int count = 0;
  for (const auto& entry : of_kind->second) {
    if (entry.first.find(path_part) != std::string::npos) count += entry.second;
  }
  return count;
}

// `threads_in_pause_` is left alone: a thread that is in a pause now will still lower it on the
// way out, and a reset to zero would take it below zero. Fault rules stay in force too.
void TestingPlatform::ResetCounts() {
  std::lock_guard<std::mutex> guard(mutex_);
  sleeps_.clear();
  stoppable_pauses_ = 0;
  pausing_threads_.clear();
  calls_.clear();
  recent_.clear();
}

std::string TestingPlatform::RecentCalls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::ostringstream out;
  for (const auto& entry : recent_) out << NameOfCall(entry.first) << " " << entry.second << "\n";
  return out.str();
}

// Adding a point under a name already in use replaces the old one and starts its count of matching
// calls again.
void TestingPlatform::AddSyncPoint(const SyncPoint& point) {
  std::lock_guard<std::mutex> guard(sync_mutex_);
  points_[point.name] = PointState{point};
  sync_active_ = true;
}

// Repeated calls for one successor add alternatives: it goes on once any one of its predecessors
// has been reached, not when all have.
void TestingPlatform::SyncAfter(const std::string& successor, const std::string& predecessor) {
  std::lock_guard<std::mutex> guard(sync_mutex_);
  predecessors_[successor].push_back(predecessor);
  sync_active_ = true;
}

// Lets test code reach a name directly. The name needs no AddSyncPoint, and the caller waits here
// if SyncAfter gave it predecessors.
void TestingPlatform::Process(const std::string& name) {
  std::unique_lock<std::mutex> lock(sync_mutex_);
  ReachAndWait({name}, lock);
}

bool TestingPlatform::Reached(const std::string& name) const {
  std::lock_guard<std::mutex> guard(sync_mutex_);
  return reached_.count(name) != 0;
}

bool TestingPlatform::SyncTimedOut() const {
  std::lock_guard<std::mutex> guard(sync_mutex_);
  return sync_timed_out_;
}

void TestingPlatform::ClearSyncPoints() {
  std::lock_guard<std::mutex> guard(sync_mutex_);
  sync_active_ = false;
  points_.clear();
  predecessors_.clear();
  reached_.clear();
  sync_timed_out_ = false;
  // A thread still waiting at a point goes on: nothing is left to wait for.
  sync_changed_.notify_all();
}

// The earlier tag is kept and put back by the destructor, so tags can nest. The tag is
// thread-local, so the object must be destroyed on the thread that made it.
TestingPlatform::ThreadTag::ThreadTag(std::string tag) : previous_(std::move(t_thread_tag)) {
  t_thread_tag = std::move(tag);
}

TestingPlatform::ThreadTag::~ThreadTag() { t_thread_tag = std::move(previous_); }

// The caller holds `sync_mutex_` through `lock`; the wait gives it up while sleeping. Names count
// as reached on arrival, before any waiting. After SyncAfter("b", "a"), a thread at b marks b and
// sleeps until some thread arrives at a, while the one at a goes straight on.
void TestingPlatform::ReachAndWait(const std::vector<std::string>& names,
                                   std::unique_lock<std::mutex>& lock) {
  if (names.empty()) return;
  for (const std::string& name : names) reached_.insert(name);
  sync_changed_.notify_all();
  const auto released = [&] {
    if (!sync_active_) return true;
    // Every name that has predecessors must have one of them reached; a name without any holds
    // nobody up.
    for (const std::string& name : names) {
      auto it = predecessors_.find(name);
      if (it == predecessors_.end()) continue;
      bool any = false;
      for (const std::string& predecessor : it->second) any = any || reached_.count(predecessor);
      if (!any) return false;
    }
    return true;
  };
  // Running out of patience does not stop the thread. It goes on in whatever order results, and
  // SyncTimedOut tells the test that the order was not kept.
  if (!sync_changed_.wait_for(lock, std::chrono::milliseconds(kSyncPatienceMs), released)) {
    sync_timed_out_ = true;
  }
}

// Counts the call at each open point it matches and waits at those whose turn it is. With `nth` 2
// the first matching call raises `seen` to 1 and passes, and the second reaches the point. A
// reached point is skipped from then on, so it takes effect once.
void TestingPlatform::Arrive(Call call, const std::string& path,
                             std::optional<Disposition> disposition, bool after, bool contended) {
  if (!sync_active_) return;
  std::unique_lock<std::mutex> lock(sync_mutex_);
  std::vector<std::string> names;
  for (auto& entry : points_) {
    PointState& state = entry.second;
    const SyncPoint& point = state.point;
    // The thread tags must be equal, so a tagged thread does not match a point with an empty tag.
    // A disposition is compared only when the point names one.
    if (state.reached || point.call != call || point.after != after ||
        point.contended != contended || point.thread != t_thread_tag ||
        path.find(point.path_part) == std::string::npos ||
        (point.disposition && point.disposition != disposition)) {
      continue;
    }
    if (++state.seen == point.nth) {
      state.reached = true;
      names.push_back(point.name);
    }
  }
  // A call that reaches several points marks them all before it waits for any, so threads waiting
  // for one of them are not held up by another.
  ReachAndWait(names, lock);
}

// Tells WaitLock whether a try without waiting is needed first. `nth` is not looked at, because
// the earlier contended waits must also get to Arrive to be counted.
bool TestingPlatform::WantsContention(const std::string& name) const {
  if (!sync_active_) return false;
  std::lock_guard<std::mutex> guard(sync_mutex_);
  for (const auto& entry : points_) {
    const SyncPoint& point = entry.second.point;
    if (!entry.second.reached && point.contended && point.call == Call::WaitLock &&
        point.thread == t_thread_tag && name.find(point.path_part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The path is kept as a copy because the destructor needs it after the call, when CloseFile has
// already dropped the handle's entry.
TestingPlatform::Passage::Passage(TestingPlatform* platform, Call call, std::string path,
                                  std::optional<Disposition> disposition)
    : platform_(platform), call_(call), path_(std::move(path)), disposition_(disposition) {
  platform_->Arrive(call_, path_, disposition_, false, false);
}

// Runs after the return value has been worked out, and also when a fault returned early or threw,
// so the points after a call are reached for failed calls too.
TestingPlatform::Passage::~Passage() { platform_->Arrive(call_, path_, disposition_, true, false); }

void TestingPlatform::PinToday(Date date) {
  std::lock_guard<std::mutex> guard(mutex_);
  today_ = date;
}

void TestingPlatform::Unpin() {
  std::lock_guard<std::mutex> guard(mutex_);
  today_.reset();
}

// Lets `after` matching calls through and then faults the next `times`. With 2 and 1, calls one
// and two pass, the third gets the fault and the fourth passes. A negative `times` does not run
// out and lasts until ClearFailures.
void TestingPlatform::Fail(Call call, const std::string& path_part, int after, int times,
                           Fault fault) {
  std::lock_guard<std::mutex> guard(mutex_);
  rules_.push_back(Rule{call, path_part, after, times, fault});
}

void TestingPlatform::ClearFailures() {
  std::lock_guard<std::mutex> guard(mutex_);
  rules_.clear();
}

// Counts writes to any file that did not fail, and ends the process when the count reaches `n`.
// The exit code is shared with ExitInsideWrite, so the later of the two calls sets it for both.
void TestingPlatform::ExitAfterWrite(int n, int exit_code) {
  std::lock_guard<std::mutex> guard(mutex_);
  writes_until_exit_ = n;
  exit_code_ = exit_code;
}

// Counts only writes to paths containing `path_part`. The n-th one writes at most `bytes` and then
// ends the process: with 10, a write of 64 bytes is cut to 10 and one of 6 goes out whole.
void TestingPlatform::ExitInsideWrite(int n, int bytes, const std::string& path_part,
                                      int exit_code) {
  std::lock_guard<std::mutex> guard(mutex_);
  writes_until_torn_exit_ = n;
  torn_bytes_ = bytes;
  torn_path_part_ = path_part;
  exit_code_ = exit_code;
}

// Taking the text also empties the store, so the next call returns only what was written in
// between.
std::string TestingPlatform::TakeConsole() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::string text;
  text.swap(console_);
  return text;
}

void TestingPlatform::Echo(bool on) {
  std::lock_guard<std::mutex> guard(mutex_);
  echo_ = on;
}

// Gives the fault to apply, or nothing. Reads and writes tell Error from Short; the other calls
// that can fail treat either one as their failure.
std::optional<Fault> TestingPlatform::Check(Call call, const std::string& path) {
  const std::optional<Fault> fault = Decide(call, path);
  if (fault == Fault::Throw) throw std::bad_alloc();
  return fault;
}

std::optional<Fault> TestingPlatform::Decide(Call call, const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Counted before any rule is applied, so calls that are made to fail appear in Calls and
  // RecentCalls as well.
  ++calls_[call][path];
  recent_.emplace_back(call, path);
  if (recent_.size() > kRecentCalls) recent_.pop_front();
  // Every matching rule counts the call, so rules set up together keep their
  // own tallies; the first one due decides.
  std::optional<Fault> fault;
  for (Rule& rule : rules_) {
    if (rule.call != call || path.find(rule.path_part) == std::string::npos) continue;
    if (rule.after > 0) {
      --rule.after;
    } else if (rule.times != 0) {
      if (rule.times > 0) --rule.times;
      // The earlier rule's fault stands, but this rule has still used up one of its times.
      if (!fault) fault = rule.fault;
    }
  }
  return fault;
}

// Returns a copy, because another thread may change the map once the mutex is released. An unknown
// handle gives an empty path.
std::string TestingPlatform::PathOf(FileHandle file) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = paths_.find(file);
  return it == paths_.end() ? std::string() : it->second;
}

std::string TestingPlatform::NameOf(LockHandle lock) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = lock_names_.find(lock);
  return it == lock_names_.end() ? std::string() : it->second;
}

FileHandle TestingPlatform::OpenFile(const std::string& path, Disposition disposition) {
  const Passage passage(this, Call::Open, path, disposition);
  if (Check(Call::Open, path)) return kInvalidFile;
  FileHandle file = target().OpenFile(path, disposition);
  if (file != kInvalidFile) {
    std::lock_guard<std::mutex> guard(mutex_);
    paths_[file] = path;
  }
  return file;
}

FileHandle TestingPlatform::OpenForReading(const std::string& path) {
  const Passage passage(this, Call::OpenRead, path);
  if (Check(Call::OpenRead, path)) return kInvalidFile;
  FileHandle file = target().OpenForReading(path);
  if (file != kInvalidFile) {
    std::lock_guard<std::mutex> guard(mutex_);
    paths_[file] = path;
  }
  return file;
}

void TestingPlatform::CloseFile(FileHandle file) {
  const Passage passage(this, Call::Close, PathOf(file));
  // A close cannot fail, so a rule for it only counts.
  Check(Call::Close, PathOf(file));
  {
    // The entry goes before the handle is closed. Once closed, the same value may be given to a
    // file that another thread opens, and erasing it then would lose that file's path.
    std::lock_guard<std::mutex> guard(mutex_);
    paths_.erase(file);
  }
  target().CloseFile(file);
}

int TestingPlatform::ReadFile(FileHandle file, void* buffer, int count) {
  const std::string path = PathOf(file);
  const Passage passage(this, Call::Read, path);
  std::optional<Fault> fault = Check(Call::Read, path);
  if (fault == Fault::Error) return -1;
  // A short read asks the target for half the bytes, rounded down: 9 becomes 4, and 1 becomes 0.
  return target().ReadFile(file, buffer, fault == Fault::Short ? count / 2 : count);
}

// The common part of WriteFile and WriteAt. `write` takes the number of bytes to write, so faults
// and the torn exit need only change that number.
int TestingPlatform::FaultedWrite(FileHandle file, int count,
                                  const std::function<int(int)>& write) {
  const std::string path = PathOf(file);
  const Passage passage(this, Call::Write, path);
  std::optional<Fault> fault = Check(Call::Write, path);
  if (fault == Fault::Error) return -1;
  {
    std::unique_lock<std::mutex> guard(mutex_);
    // The path is tested before the count is lowered, so writes to other files do not use it up.
    if (writes_until_torn_exit_ > 0 && path.find(torn_path_part_) != std::string::npos &&
        --writes_until_torn_exit_ == 0) {
      const int part = count < torn_bytes_ ? count : torn_bytes_;
      const int code = exit_code_;
      guard.unlock();
      write(part);
      // `_Exit` runs no destructors and no exit handlers, so files and locks are left as a crash
      // would leave them, and the sync points after the write are not reached.
      std::_Exit(code);
    }
  }
  int written = write(fault == Fault::Short ? count / 2 : count);
  // A failed write does not count towards ExitAfterWrite, but a short one does.
  if (written >= 0) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The crash comes after the write has reached the file, with the
    // caller's next step not yet taken.
    if (writes_until_exit_ > 0 && --writes_until_exit_ == 0) std::_Exit(exit_code_);
  }
  return written;
}

int TestingPlatform::WriteFile(FileHandle file, const void* buffer, int count) {
  return FaultedWrite(file, count, [&](int n) { return target().WriteFile(file, buffer, n); });
}

// Uses Call::Read just as ReadFile does, so rules, counts and sync points cannot tell the two
// apart. WriteAt and WriteFile share Call::Write in the same way.
int TestingPlatform::ReadAt(FileHandle file, std::int64_t offset, void* buffer, int count) {
  const std::string path = PathOf(file);
  const Passage passage(this, Call::Read, path);
  std::optional<Fault> fault = Check(Call::Read, path);
  if (fault == Fault::Error) return -1;
  return target().ReadAt(file, offset, buffer, fault == Fault::Short ? count / 2 : count);
}

int TestingPlatform::WriteAt(FileHandle file, std::int64_t offset, const void* buffer, int count) {
  return FaultedWrite(file, count,
                      [&](int n) { return target().WriteAt(file, offset, buffer, n); });
}

std::int64_t TestingPlatform::Seek(FileHandle file, std::int64_t offset, SeekFrom from) {
  const std::string path = PathOf(file);
  const Passage passage(this, Call::Seek, path);
  if (Check(Call::Seek, path)) return -1;
  return target().Seek(file, offset, from);
}

bool TestingPlatform::Truncate(FileHandle file, std::int64_t size) {
  const Passage passage(this, Call::Truncate, PathOf(file));
  if (Check(Call::Truncate, PathOf(file))) return false;
  return target().Truncate(file, size);
}

bool TestingPlatform::FlushFile(FileHandle file) {
  const Passage passage(this, Call::Flush, PathOf(file));
  if (Check(Call::Flush, PathOf(file))) return false;
  return target().FlushFile(file);
}

bool TestingPlatform::FlushFolder(const std::string& folder) {
  const Passage passage(this, Call::FlushFolder, folder);
  if (Check(Call::FlushFolder, folder)) return false;
  return target().FlushFolder(folder);
}

bool TestingPlatform::TryLockRange(FileHandle file, std::int64_t offset, std::int64_t length) {
  const Passage passage(this, Call::LockRange, PathOf(file));
  if (Check(Call::LockRange, PathOf(file))) return false;
  return target().TryLockRange(file, offset, length);
}

bool TestingPlatform::PathExists(const std::string& path) {
  const Passage passage(this, Call::Exists, path);
  if (Check(Call::Exists, path)) return false;
  return target().PathExists(path);
}

// To the caller, a fault looks the same as a search that found nothing.
std::vector<std::string> TestingPlatform::FindFiles(const std::string& search) {
  const Passage passage(this, Call::Find, search);
  if (Check(Call::Find, search)) return {};
  return target().FindFiles(search);
}

// Only `from` is matched by rules, counts and sync points; a rule that names the destination has
// no effect.
MoveResult TestingPlatform::MoveReplacing(const std::string& from, const std::string& to) {
  const Passage passage(this, Call::Move, from);
  if (Check(Call::Move, from)) return MoveResult::Failed;
  return target().MoveReplacing(from, to);
}

bool TestingPlatform::RemoveFile(const std::string& path) {
  const Passage passage(this, Call::Remove, path);
  if (Check(Call::Remove, path)) return false;
  return target().RemoveFile(path);
}

bool TestingPlatform::FullPathName(const std::string& path, std::string* full, std::string* name) {
  const Passage passage(this, Call::FullPath, path);
  if (Check(Call::FullPath, path)) return false;
  return target().FullPathName(path, full, name);
}

void TestingPlatform::Sleep(int milliseconds) {
  bool real;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++sleeps_[milliseconds];
    real = real_sleep_;
  }
  // Without a real pause, still give other threads a turn, so that a loop
  // waiting on another thread makes progress instead of spinning alone.
  if (real) {
    target().Sleep(milliseconds);
  } else {
    std::this_thread::yield();
  }
}

bool TestingPlatform::PauseUnlessStopped(StopSignal& stop, int milliseconds) {
  int limit;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++stoppable_pauses_;
    ++threads_in_pause_;
    pausing_threads_.insert(std::this_thread::get_id());
    // With a limit of 5 a pause of 200 ms lasts 5 ms and one of 3 ms stays at 3.
    limit = pause_limit_;
  }
  // A shortened pause still ends at once when stopped, and a whole one
  // still reports that it passed whole.
  const bool whole =
      target().PauseUnlessStopped(stop, limit >= 0 && limit < milliseconds ? limit : milliseconds);
  std::lock_guard<std::mutex> guard(mutex_);
  --threads_in_pause_;
  return whole;
}

Date TestingPlatform::Today() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (today_) return *today_;
  }
  return target().Today();
}

void* TestingPlatform::BuildRestrictedSD(LockSecurity* security) {
  const Passage passage(this, Call::BuildSD, "");
  if (Check(Call::BuildSD, "")) return nullptr;
  return target().BuildRestrictedSD(security);
}

LockHandle TestingPlatform::CreateLock(const std::string& name, const std::string& folder,
                                       LockSecurity* security) {
  const Passage passage(this, Call::CreateLock, name);
  if (Check(Call::CreateLock, name)) return kNoLock;
  LockHandle lock = target().CreateLock(name, folder, security);
  if (lock != kNoLock) {
    std::lock_guard<std::mutex> guard(mutex_);
    lock_names_[lock] = name;
  }
  return lock;
}

// May reach two sets of points before the lock is had: the ordinary ones on entry and, if the lock
// is taken, the contended ones. A wait of 0 ms does not reach the contended ones, as it would not
// block.
LockWait TestingPlatform::WaitLock(LockHandle lock, int milliseconds) {
  const std::string name = NameOf(lock);
  const Passage passage(this, Call::WaitLock, name);
  if (Check(Call::WaitLock, name)) return LockWait::Failed;
  if (milliseconds != 0 && WantsContention(name)) {
    // A try first, so that a wait that cannot have the lock at once reaches
    // its contended point before it waits for real.
    const LockWait tried = target().WaitLock(lock, 0);
    // Any other result is final. Waiting again after getting the lock here would hold it twice,
    // since nested holds are counted.
    if (tried != LockWait::TimedOut) return tried;
    Arrive(Call::WaitLock, name, std::nullopt, false, true);
  }
  // The clock starts after the sync points, so time spent held up there does not use up the lock
  // patience.
  const auto started = std::chrono::steady_clock::now();
  const LockWait result = target().WaitLock(lock, milliseconds);
  return WithinLockPatience(lock, name, result, std::chrono::steady_clock::now() - started);
}

// Adds up a thread's timed-out waits for one lock, and turns the result into Failed once they
// reach the patience. With a patience of 1000 ms and waits of 400 ms, the first two return
// TimedOut and the third, at 1200 ms, returns Failed. A wait that ends in any other way clears the
// thread's run.
LockWait TestingPlatform::WithinLockPatience(LockHandle lock, const std::string& name,
                                             LockWait result, std::chrono::nanoseconds waited) {
  std::lock_guard<std::mutex> guard(mutex_);
  const std::thread::id thread = std::this_thread::get_id();
  if (result != LockWait::TimedOut) {
    lock_waits_.erase(thread);
    return result;
  }
  // Only the time spent inside the waits counts, so that the short waits a
  // test makes on purpose, however many, never add up to a hang.
  LockWaitRun& run = lock_waits_[thread];
  // A timeout on a different lock starts a new run, so time spent on two locks is not added
  // together.
  if (run.lock != lock) run = LockWaitRun{lock};
  run.waited += waited;
  if (run.waited < std::chrono::milliseconds(lock_patience_ms_)) return result;
  // Later waits of the same run fail too, but the message is printed once.
  if (!run.reported) {
    std::fprintf(stderr,
                 "testing platform: no wait for the lock %s succeeded in %d ms; failing them\n",
                 name.c_str(), lock_patience_ms_);
    run.reported = true;
  }
  return LockWait::Failed;
}

void TestingPlatform::SetLockPatience(int milliseconds) {
  std::lock_guard<std::mutex> guard(mutex_);
  lock_patience_ms_ = milliseconds;
}

bool TestingPlatform::ReleaseLock(LockHandle lock) {
  const std::string name = NameOf(lock);
  const Passage passage(this, Call::ReleaseLock, name);
  // A fault returns before the target is asked, so the lock stays held.
  if (Check(Call::ReleaseLock, name)) return false;
  return target().ReleaseLock(lock);
}

// Has no Passage and no Check, so closing a lock cannot be counted, failed or ordered. The name is
// dropped before the close, as in CloseFile, because the handle's value may be used again.
void TestingPlatform::CloseLock(LockHandle lock) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    lock_names_.erase(lock);
  }
  target().CloseLock(lock);
}

// The text is stored whether or not it is echoed, so TakeConsole sees it either way.
void TestingPlatform::ConsoleWrite(const std::string& text) {
  bool echo;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    console_ += text;
    echo = echo_;
  }
  if (echo) target().ConsoleWrite(text);
}

}  // namespace platform
}  // namespace quorvel
