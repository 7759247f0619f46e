// The named lock through the Platform interface: ownership by thread,
// recursion, exclusion across threads and processes, and abandonment by a
// holder that dies, with real threads, real processes and real kills.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "support/helper_process.h"

namespace quorvel {
namespace {

using platform::kNoLock;
using platform::LockHandle;
using platform::LockWait;

platform::Platform& Os() { return platform::Default(); }

// Takes the lock `depth` times, says so, and keeps it until a release file
// appears. Args: lock name, queue folder, depth, ready file, release file.
QUORVEL_HELPER(hold_lock)(const std::vector<std::string>& args) {
  LockHandle lock = platform::Default().CreateLock(args.at(0), args.at(1), nullptr);
  if (lock == kNoLock) return 3;
  int depth = std::stoi(args.at(2));
  for (int i = 0; i < depth; ++i) {
    if (platform::Default().WaitLock(lock, test::kPatienceMs) != LockWait::Acquired) return 4;
  }
  test::Signal(args.at(3));
  test::WaitForFile(args.at(4));
  for (int i = 0; i < depth; ++i) {
    if (!platform::Default().ReleaseLock(lock)) return 5;
  }
  platform::Default().CloseLock(lock);
  return 0;
}

// Takes the lock and keeps it for a few milliseconds, up to args[4] times,
// taking it again as soon as it has let it go, as a side whose every call
// pauses inside the lock does. Says with the file args[2] that it has
// begun, stops once the file args[3] has appeared, and exits with the
// number of its holds that began before that (at most 100). Args: lock
// name, queue folder, started file, served file, holds.
QUORVEL_HELPER(take_lock_again_and_again)(const std::vector<std::string>& args) {
  LockHandle lock = platform::Default().CreateLock(args.at(0), args.at(1), nullptr);
  if (lock == kNoLock) return 101;
  const int holds = std::stoi(args.at(4));
  int before_served = 0;
  for (int hold = 0; hold < holds; ++hold) {
    if (platform::Default().WaitLock(lock, test::kPatienceMs) != LockWait::Acquired) return 102;
    if (hold == 0) test::Signal(args.at(2));
    const bool served = platform::Default().PathExists(args.at(3));
    // Only the holds taken while the other process waits count: on a busy
    // machine it may take a while to see "started" and begin its wait.
    if (!served && platform::Default().PathExists(args.at(5))) ++before_served;
    host::SleepMs(2);
    if (!platform::Default().ReleaseLock(lock)) return 103;
    if (served) break;
  }
  platform::Default().CloseLock(lock);
  return before_served < 100 ? before_served : 100;
}

// Takes the lock, says so, and then appends blocks of a megabyte to the
// file args[2] without end, as a producer killed in the middle of a large
// append would still be doing. Args: lock name, queue folder, file, ready
// file.
QUORVEL_HELPER(hold_lock_writing)(const std::vector<std::string>& args) {
  platform::Platform& os = platform::Default();
  LockHandle lock = os.CreateLock(args.at(0), args.at(1), nullptr);
  if (lock == kNoLock) return 3;
  if (os.WaitLock(lock, test::kPatienceMs) != LockWait::Acquired) return 4;
  platform::FileHandle file = os.OpenFile(args.at(2), platform::Disposition::CreateAlways);
  if (file == platform::kInvalidFile) return 5;
  const std::string block(1 << 20, 'x');
  test::Signal(args.at(3));
  for (std::int64_t at = 0;; at += static_cast<std::int64_t>(block.size())) {
    if (os.WriteAt(file, at, block.data(), static_cast<int>(block.size())) < 0) return 6;
  }
}

class LockTest : public test::QueueDirTest {
 protected:
  LockTest() : name_("quorvel-test-" + test::RandomTag(10)) {}

  ~LockTest() override {
    for (LockHandle lock : handles_) Os().CloseLock(lock);
    if (block_ != nullptr) Os().FreeRestrictedSD(block_);
  }

  // Opens the test's lock the way the queue does, with the restricted
  // security descriptor.
  LockHandle Open() {
    if (block_ == nullptr) block_ = Os().BuildRestrictedSD(&security_);
    EXPECT_NE(block_, nullptr);
    LockHandle lock = Os().CreateLock(name_, dir_.path(), &security_);
    EXPECT_NE(lock, kNoLock);
    handles_.push_back(lock);
    return lock;
  }

  // Starts a helper holding the lock at `depth`, and waits until it does.
  host::Child StartHolder(int depth) {
    host::Child child = test::StartHelper("hold_lock", {name_, dir_.path(), std::to_string(depth),
                                                        dir_.File("ready"), dir_.File("release")});
    EXPECT_NE(child.id, 0);
    EXPECT_TRUE(test::WaitForFile(dir_.File("ready"), &child));
    return child;
  }

  void KillAndReap(host::Child* child) {
    host::Kill(*child);
    EXPECT_NE(host::Wait(*child, test::kPatienceMs), 0);
    host::Release(child);
  }

  // What another thread gets from a wait of `milliseconds` on its own handle.
  LockWait WaitFromAnotherThread(int milliseconds, bool release_after = true) {
    return WaitFromAnotherThreadIn(dir_.path(), milliseconds, release_after);
  }
  LockWait WaitFromAnotherThreadIn(const std::string& folder, int milliseconds = 0,
                                   bool release_after = true) {
    LockWait result = LockWait::Failed;
    std::thread other([&] {
      LockHandle lock = Os().CreateLock(name_, folder, &security_);
      result = Os().WaitLock(lock, milliseconds);
      if (release_after && (result == LockWait::Acquired || result == LockWait::Abandoned)) {
        Os().ReleaseLock(lock);
      }
      Os().CloseLock(lock);
    });
    other.join();
    return result;
  }

  std::string name_;
  platform::LockSecurity security_{};
  void* block_ = nullptr;
  std::vector<LockHandle> handles_;
};

TEST_F(LockTest, OwningThreadMayWaitAgainThroughAnyHandle) {
  LockHandle first = Open();
  LockHandle second = Open();
  EXPECT_EQ(Os().WaitLock(first, 0), LockWait::Acquired);
  EXPECT_EQ(Os().WaitLock(first, 0), LockWait::Acquired);
  EXPECT_EQ(Os().WaitLock(second, 0), LockWait::Acquired);
  EXPECT_TRUE(Os().ReleaseLock(second));
  EXPECT_TRUE(Os().ReleaseLock(first));
  // Still held once: another thread cannot have it yet.
  EXPECT_EQ(WaitFromAnotherThread(0), LockWait::TimedOut);
  EXPECT_TRUE(Os().ReleaseLock(first));
  EXPECT_FALSE(Os().ReleaseLock(first));
  EXPECT_EQ(WaitFromAnotherThread(0), LockWait::Acquired);
}

TEST_F(LockTest, ExcludesAnotherThreadWhichCannotReleaseIt) {
  LockHandle lock = Open();
  ASSERT_EQ(Os().WaitLock(lock, 0), LockWait::Acquired);
  bool released_by_other = true;
  std::thread other([&] {
    LockHandle own = Os().CreateLock(name_, dir_.path(), &security_);
    released_by_other = Os().ReleaseLock(own);
    Os().CloseLock(own);
  });
  other.join();
  EXPECT_FALSE(released_by_other);
  EXPECT_EQ(WaitFromAnotherThread(20), LockWait::TimedOut);

  EXPECT_TRUE(Os().ReleaseLock(lock));
  EXPECT_EQ(WaitFromAnotherThread(test::kPatienceMs), LockWait::Acquired);
}

TEST_F(LockTest, ExcludesAnotherProcess) {
  LockHandle lock = Open();
  host::Child holder = StartHolder(1);
  EXPECT_EQ(Os().WaitLock(lock, 50), LockWait::TimedOut);
  EXPECT_FALSE(Os().ReleaseLock(lock));

  ASSERT_TRUE(test::Signal(dir_.File("release")));
  EXPECT_EQ(Os().WaitLock(lock, test::kPatienceMs), LockWait::Acquired);
  EXPECT_TRUE(Os().ReleaseLock(lock));
  EXPECT_EQ(host::Wait(holder, test::kPatienceMs), 0);
  host::Release(&holder);
}

// A holder that lets the lock go and takes it again at once, over and over,
// must not keep a waiter out for as long as it goes on: the waiter is served
// within a few of its holds, wherever the waiter is in its wait (spinning
// or asleep). Counted in holds, not timed.
TEST_F(LockTest, WaiterIsServedWhileAnotherProcessTakesTheLockAgainAndAgain) {
  LockHandle lock = Open();
  host::Child hog = test::StartHelper(
      "take_lock_again_and_again",
      {name_, dir_.path(), dir_.File("started"), dir_.File("served"), "400", dir_.File("waiting")});
  ASSERT_NE(hog.id, 0);
  ASSERT_TRUE(test::WaitForFile(dir_.File("started"), &hog));
  ASSERT_TRUE(test::Signal(dir_.File("waiting")));
  LockWait result = LockWait::TimedOut;
  while (result == LockWait::TimedOut) result = Os().WaitLock(lock, 1000);
  ASSERT_EQ(result, LockWait::Acquired);
  ASSERT_TRUE(test::Signal(dir_.File("served")));
  EXPECT_TRUE(Os().ReleaseLock(lock));
  const int before_served = host::Wait(hog, test::kPatienceMs);
  host::Release(&hog);
  // Exit codes above 100 are the helper's failures.
  EXPECT_LE(before_served, 100);
  EXPECT_LT(before_served, 5);
}

// A producer killed inside the lock must not block the queue for ever: the
// next waiter gets the lock at once, told that it was abandoned, and owns it
// once, whatever depth the dead holder had.
TEST_F(LockTest, HolderKilledInsideTheLockLeavesItAbandoned) {
  LockHandle lock = Open();
  host::Child holder = StartHolder(2);
  KillAndReap(&holder);

  EXPECT_EQ(Os().WaitLock(lock, 0), LockWait::Abandoned);
  EXPECT_EQ(WaitFromAnotherThread(0), LockWait::TimedOut);
  EXPECT_TRUE(Os().ReleaseLock(lock));
  EXPECT_EQ(WaitFromAnotherThread(0), LockWait::Acquired);

  EXPECT_EQ(Os().WaitLock(lock, 0), LockWait::Acquired);
  EXPECT_TRUE(Os().ReleaseLock(lock));
}

TEST_F(LockTest, WaiterBlockedWhenTheHolderDiesGetsItAbandoned) {
  LockHandle lock = Open();
  host::Child holder = StartHolder(1);
  // The kill comes while the wait below is (very likely) blocked; should it
  // come before, the wait must still report the abandonment.
  std::thread killer([&] {
    host::SleepMs(100);
    KillAndReap(&holder);
  });
  EXPECT_EQ(Os().WaitLock(lock, test::kPatienceMs), LockWait::Abandoned);
  killer.join();
  EXPECT_TRUE(Os().ReleaseLock(lock));
}

// The waiter that gets the lock abandoned by a killed holder is alone in
// it: nothing the holder was writing lands after the wait has returned.
// Under wine the server hands the mutex on as it marks the process killed,
// while the process still runs for some milliseconds; three rounds, each
// killing the holder in the middle of its writes.
TEST_F(LockTest, HolderKilledWhileWritingWritesNothingOnceTheWaiterIsIn) {
  LockHandle lock = Open();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string file = dir_.File("written" + std::to_string(round));
    const std::string ready = dir_.File("writing" + std::to_string(round));
    host::Child holder = test::StartHelper("hold_lock_writing", {name_, dir_.path(), file, ready});
    ASSERT_NE(holder.id, 0);
    ASSERT_TRUE(test::WaitForFile(ready, &holder));
    std::thread killer([&] {
      host::SleepMs(50);
      KillAndReap(&holder);
    });
    const LockWait wait = Os().WaitLock(lock, test::kPatienceMs);
    const std::int64_t at_entry = host::FileSize(file);
    host::SleepMs(300);
    const std::int64_t later = host::FileSize(file);
    killer.join();
    EXPECT_EQ(wait, LockWait::Abandoned);
    EXPECT_GT(at_entry, 0);
    EXPECT_EQ(later, at_entry);
    EXPECT_TRUE(Os().ReleaseLock(lock));
  }
}

TEST_F(LockTest, ThreadThatEndsInsideTheLockLeavesItAbandoned) {
  LockHandle lock = Open();
  EXPECT_EQ(WaitFromAnotherThread(0, /*release_after=*/false), LockWait::Acquired);
  EXPECT_EQ(Os().WaitLock(lock, 0), LockWait::Abandoned);
  EXPECT_TRUE(Os().ReleaseLock(lock));
}

TEST_F(LockTest, NullAndClosedHandlesFail) {
  EXPECT_EQ(Os().WaitLock(kNoLock, 0), LockWait::Failed);
  EXPECT_FALSE(Os().ReleaseLock(kNoLock));
  Os().CloseLock(kNoLock);

  LockHandle lock = Os().CreateLock(name_, dir_.path(), nullptr);
  ASSERT_NE(lock, kNoLock);
  Os().CloseLock(lock);
  EXPECT_EQ(Os().WaitLock(lock, 0), LockWait::Failed);
  EXPECT_FALSE(Os().ReleaseLock(lock));

  // A handle this process never made.
  EXPECT_EQ(Os().WaitLock(lock + 1000003, 0), LockWait::Failed);
}

TEST_F(LockTest, NameWithAPathSeparatorIsRefused) {
  EXPECT_EQ(Os().CreateLock(name_ + platform::PathSeparator() + "x", dir_.path(), nullptr),
            kNoLock);
}

TEST_F(LockTest, RestrictedSecurityIsReturnedAndNullIsIgnored) {
  platform::LockSecurity security{};
  void* block = Os().BuildRestrictedSD(&security);
  EXPECT_NE(block, nullptr);
  Os().FreeRestrictedSD(block);
  Os().FreeRestrictedSD(nullptr);
}

// On POSIX the lock is a file in the queue folder. A file left the way a
// creator killed half-way leaves it (empty, or sized but never initialised)
// is made again by the next opener; a file of another size than ours (from
// an incompatible build) is refused rather than used as a mutex.
TEST_F(LockTest, LockFileLeftHalfMadeIsMadeAgainButAForeignSizeIsRefused) {
  if (platform::PathSeparator() != '/') GTEST_SKIP() << "Windows keeps no lock file";
  enum class Damage { Emptied, Zeroed, Lengthened };
  struct Case {
    Damage damage;
    bool usable;
  };
  const Case cases[] = {
      {Damage::Emptied, true}, {Damage::Zeroed, true}, {Damage::Lengthened, false}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(index));
    const std::string folder = dir_.File("case" + std::to_string(index++)) + "/";
    ASSERT_TRUE(host::MakeDirectory(folder));
    Os().CloseLock(Os().CreateLock(name_, folder, nullptr));
    const std::string object = folder + platform::kLockFileName;
    const std::int64_t size = host::FileSize(object);
    ASSERT_GT(size, 0);

    platform::FileHandle file =
        Os().OpenFile(object, c.damage == Damage::Emptied ? platform::Disposition::CreateAlways
                                                          : platform::Disposition::OpenExisting);
    ASSERT_NE(file, platform::kInvalidFile);
    if (c.damage == Damage::Zeroed) {
      const std::string zeros(static_cast<std::size_t>(size), '\0');
      EXPECT_EQ(Os().WriteFile(file, zeros.data(), static_cast<int>(size)), size);
    } else if (c.damage == Damage::Lengthened) {
      EXPECT_EQ(Os().Seek(file, 0, platform::SeekFrom::End), size);
      EXPECT_EQ(Os().WriteFile(file, "!", 1), 1);
    }
    Os().CloseFile(file);

    LockHandle lock = Os().CreateLock(name_, folder, nullptr);
    EXPECT_EQ(lock != kNoLock, c.usable);
    if (lock != kNoLock) {
      // Recursion and exclusion show a mutex made as ours, not zeros that
      // happen to work as a plain one.
      EXPECT_EQ(Os().WaitLock(lock, 0), LockWait::Acquired);
      EXPECT_EQ(Os().WaitLock(lock, 0), LockWait::Acquired);
      EXPECT_EQ(WaitFromAnotherThreadIn(folder), LockWait::TimedOut);
      EXPECT_TRUE(Os().ReleaseLock(lock));
      EXPECT_TRUE(Os().ReleaseLock(lock));
      Os().CloseLock(lock);
    }
  }
}

}  // namespace
}  // namespace quorvel
