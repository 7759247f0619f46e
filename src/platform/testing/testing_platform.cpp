/*
 * Wraps another platform and puts test bookkeeping in front of it: most file and lock calls first
 * go through Check, which records the call and may answer with a fault, and only then reach the
 * base. Handles carry no path of their own, so a successful open or lock creation remembers its
 * text for later rules and counts to match. One mutex guards all the bookkeeping. It is not
 * recursive and is given up before each call into the base, so a blocking sleep or lock wait does
 * not hold up other threads' calls.
 */
#include "platform/testing/testing_platform.h"

#include <cstdlib>
#include <thread>

namespace quorvel {
namespace platform {

TestingPlatform::TestingPlatform(Platform& base) : base_(base) {}

void TestingPlatform::RealSleep(bool on) {
  std::lock_guard<std::mutex> guard(mutex_);
  real_sleep_ = on;
}

// Counts exact lengths as requested: a pause of 11 is not found under 10, and a length never asked
// for gives 0.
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

// Includes calls that a rule made fail, since Check records a call before it looks at the rules.
// An empty `path_part` is found in every string and so matches all paths.
int TestingPlatform::Calls(Call call, const std::string& path_part) const {
  std::lock_guard<std::mutex> guard(mutex_);
  int count = 0;
  for (const auto& entry : calls_) {
    if (entry.first == call && entry.second.find(path_part) != std::string::npos) ++count;
  }
  return count;
}

// Clears only the tallies. Failure rules keep what is left of their `after` and `times`, and the
// write countdown goes on.
void TestingPlatform::ResetCounts() {
  std::lock_guard<std::mutex> guard(mutex_);
  sleeps_.clear();
  calls_.clear();
}

void TestingPlatform::PinToday(Date date) {
  std::lock_guard<std::mutex> guard(mutex_);
  today_ = date;
}

void TestingPlatform::Unpin() {
  std::lock_guard<std::mutex> guard(mutex_);
  today_.reset();
}

void TestingPlatform::Fail(Call call, const std::string& path_part, int after, int times,
                           Fault fault) {
  std::lock_guard<std::mutex> guard(mutex_);
  rules_.push_back(Rule{call, path_part, after, times, fault});
}

void TestingPlatform::ClearFailures() {
  std::lock_guard<std::mutex> guard(mutex_);
  rules_.clear();
}

// WriteFile does the countdown: with n = 2 the first completed write lowers it to 1, and the
// second brings it to 0 and ends the process.
void TestingPlatform::ExitAfterWrite(int n, int exit_code) {
  std::lock_guard<std::mutex> guard(mutex_);
  writes_until_exit_ = n;
  exit_code_ = exit_code;
}

std::string TestingPlatform::TakeConsole() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::string text;
  // Taking and emptying happen under one lock, so text written by another thread lands either in
  // this result or in the next one.
  text.swap(console_);
  return text;
}

void TestingPlatform::Echo(bool on) {
  std::lock_guard<std::mutex> guard(mutex_);
  echo_ = on;
}

std::optional<Fault> TestingPlatform::Check(Call call, const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  calls_.emplace_back(call, path);
  // Every matching rule counts the call, so rules set up together keep their
  // own tallies; the first one due decides.
  std::optional<Fault> fault;
  // With `after` 1 and `times` 2, the first match lowers `after` to 0, the next two return the
  // fault, and the fourth passes because `times` has reached 0. A `times` of -1 is never lowered,
  // so such a rule does not run out.
  for (Rule& rule : rules_) {
    if (rule.call != call || path.find(rule.path_part) == std::string::npos) continue;
    if (rule.after > 0) {
      --rule.after;
    } else if (rule.times != 0) {
      if (rule.times > 0) --rule.times;
      if (!fault) fault = rule.fault;
    }
  }
  return fault;
}

// Takes the mutex itself, so it must not be called with it held. An unknown handle gives an empty
// string, which only a rule with an empty `path_part` matches.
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
  // An injected failure returns before the base is called, so no file is created or truncated by
  // it.
  if (Check(Call::Open, path)) return kInvalidFile;
  FileHandle file = base_.OpenFile(path, disposition);
  if (file != kInvalidFile) {
    std::lock_guard<std::mutex> guard(mutex_);
    paths_[file] = path;
  }
  return file;
}

void TestingPlatform::CloseFile(FileHandle file) {
  // A close cannot fail, so a rule for it only counts.
  Check(Call::Close, PathOf(file));
  {
    // Forgotten before the base closes the handle: if the base gave the same value to an open on
    // another thread, erasing afterwards would drop that new file's path.
    std::lock_guard<std::mutex> guard(mutex_);
    paths_.erase(file);
  }
  base_.CloseFile(file);
}

int TestingPlatform::ReadFile(FileHandle file, void* buffer, int count) {
  std::optional<Fault> fault = Check(Call::Read, PathOf(file));
  if (fault == Fault::Error) return -1;
  // The half is rounded down: a Short read of 5 bytes asks the base for 2, and one of 1 byte asks
  // for 0.
  return base_.ReadFile(file, buffer, fault == Fault::Short ? count / 2 : count);
}

int TestingPlatform::WriteFile(FileHandle file, const void* buffer, int count) {
  std::optional<Fault> fault = Check(Call::Write, PathOf(file));
  if (fault == Fault::Error) return -1;
  int written = base_.WriteFile(file, buffer, fault == Fault::Short ? count / 2 : count);
  // Only writes the base accepted count towards the exit. A Short one does, while an injected
  // Error has already returned above.
  if (written >= 0) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The crash comes after the write has reached the file, with the
    // caller's next step not yet taken.
    if (writes_until_exit_ > 0 && --writes_until_exit_ == 0) std::_Exit(exit_code_);
  }
  return written;
}

std::int64_t TestingPlatform::Seek(FileHandle file, std::int64_t offset, SeekFrom from) {
  // Tests only whether a fault is present, so Short fails the call just as Error does. The same
  // holds for the other calls that move no bytes.
  if (Check(Call::Seek, PathOf(file))) return -1;
  return base_.Seek(file, offset, from);
}

bool TestingPlatform::PathExists(const std::string& path) {
  if (Check(Call::Exists, path)) return false;
  return base_.PathExists(path);
}

std::vector<std::string> TestingPlatform::FindFiles(const std::string& search) {
  if (Check(Call::Find, search)) return {};
  return base_.FindFiles(search);
}

MoveResult TestingPlatform::MoveReplacing(const std::string& from, const std::string& to) {
  if (Check(Call::Move, from)) return MoveResult::Failed;
  return base_.MoveReplacing(from, to);
}

bool TestingPlatform::CopyReplacing(const std::string& from, const std::string& to) {
  if (Check(Call::Copy, from)) return false;
  return base_.CopyReplacing(from, to);
}

bool TestingPlatform::FullPathName(const std::string& path, std::string* full, std::string* name) {
  if (Check(Call::FullPath, path)) return false;
  return base_.FullPathName(path, full, name);
}

// The pause is counted under the length asked for, whether or not it really takes place.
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
    base_.Sleep(milliseconds);
  } else {
    std::this_thread::yield();
  }
}

Date TestingPlatform::Today() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (today_) return *today_;
  }
  return base_.Today();
}

void* TestingPlatform::BuildRestrictedSD(LockSecurity* security) {
  // There is no path to match here, so only rules with an empty `path_part` apply.
  if (Check(Call::BuildSD, "")) return nullptr;
  return base_.BuildRestrictedSD(security);
}

void TestingPlatform::FreeRestrictedSD(void* block) { base_.FreeRestrictedSD(block); }

LockHandle TestingPlatform::CreateLock(const std::string& name, LockSecurity* security) {
  if (Check(Call::CreateLock, name)) return kNoLock;
  LockHandle lock = base_.CreateLock(name, security);
  if (lock != kNoLock) {
    std::lock_guard<std::mutex> guard(mutex_);
    lock_names_[lock] = name;
  }
  return lock;
}

LockWait TestingPlatform::WaitLock(LockHandle lock, int milliseconds) {
  // An injected failure leaves the lock untouched: the caller does not own it and must not release
  // it.
  if (Check(Call::WaitLock, NameOf(lock))) return LockWait::Failed;
  return base_.WaitLock(lock, milliseconds);
}

bool TestingPlatform::ReleaseLock(LockHandle lock) {
  // Here the base lock stays held after an injected failure, so other waiters remain blocked until
  // a later release gets through.
  if (Check(Call::ReleaseLock, NameOf(lock))) return false;
  return base_.ReleaseLock(lock);
}

void TestingPlatform::CloseLock(LockHandle lock) {
  {
    // Same order as in CloseFile, for the same reason. Closing a lock is neither counted nor open
    // to rules.
    std::lock_guard<std::mutex> guard(mutex_);
    lock_names_.erase(lock);
  }
  base_.CloseLock(lock);
}

long TestingPlatform::LastError() { return base_.LastError(); }

void TestingPlatform::ConsoleWrite(const std::string& text) {
  bool echo;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    console_ += text;
    echo = echo_;
  }
  // The text is captured whether or not it is echoed.
  if (echo) base_.ConsoleWrite(text);
}

void TestingPlatform::DebugTrace(const std::string& text) { base_.DebugTrace(text); }

}  // namespace platform
}  // namespace quorvel
