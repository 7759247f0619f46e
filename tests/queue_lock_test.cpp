// The queue's lock as the queue uses it: WaitQueueMutex on handles that
// cannot be waited on and on a lock another thread holds, the lock shared by
// roots that end in the same four characters, a root whose lock name cannot
// be made, and a routine that holds the lock while it calls the primitives.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "quorvel.h"
#include "store/formats.h"
#include "support/helper_process.h"
#include "support/lock_probe.h"
#include "support/platform/testing_platform.h"
#include "support/queue_fields.h"
#include "support/store_bytes.h"

namespace quorvel {
namespace {

using platform::Call;
using platform::Disposition;
using platform::LockHandle;
using platform::LockWait;

constexpr int kBusyPause = 13;
constexpr int kFailedWaitPause = 50;
const platform::Date kToday{2005, 3, 14};

// Tries the lock of the queue folder args[0] once without waiting. Exit
// code 0: it was free (and is released again); 1: someone holds it; 3: it
// cannot be opened.
QUORVEL_HELPER(try_queue_lock)(const std::vector<std::string>& args) {
  platform::Platform& os = platform::Default();
  const LockHandle lock = os.CreateLock(store::MutexName(args.at(0)), args.at(0), nullptr);
  if (lock == platform::kNoLock) return 3;
  const LockWait wait = os.WaitLock(lock, 0);
  const bool acquired = wait == LockWait::Acquired || wait == LockWait::Abandoned;
  if (acquired) os.ReleaseLock(lock);
  os.CloseLock(lock);
  return acquired ? 0 : 1;
}

using test::TryFromAnotherThread;

// What another process gets when it tries the lock of the queue folder
// `folder`.
int TryFromAnotherProcess(const std::string& folder) {
  host::Child child = test::StartHelper("try_queue_lock", {folder});
  EXPECT_NE(child.id, 0);
  const int code = host::Wait(child, test::kPatienceMs);
  host::Release(&child);
  return code;
}

// Makes a queue folder `path` (with a trailing separator) and its subfolders.
void MakeQueueFolder(const std::string& path) {
  const std::string sep(1, platform::PathSeparator());
  ASSERT_TRUE(host::MakeDirectory(path)) << path;
  ASSERT_TRUE(host::MakeDirectory(path + "Attachment" + sep));
  ASSERT_TRUE(host::MakeDirectory(path + "Archive" + sep));
}

// Holds `lock` in a thread of its own until the testing platform has
// counted a busy pause, that is until some other thread has found the lock
// taken; then releases it.
class BusyHolder {
 public:
  BusyHolder(platform::TestingPlatform& tp, LockHandle lock) : tp_(tp), lock_(lock) {
    thread_ = std::thread([this] {
      held_ = platform::Default().WaitLock(lock_, test::kPatienceMs) == LockWait::Acquired;
      taken_ = true;
      const std::int64_t deadline = host::NowNs() + std::int64_t{test::kPatienceMs} * 1000000;
      while (tp_.Sleeps(kBusyPause) == 0 && host::NowNs() < deadline) host::SleepMs(1);
      released_ = true;
      if (held_) platform::Default().ReleaseLock(lock_);
    });
    while (!taken_) host::SleepMs(1);
  }
  ~BusyHolder() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool held() const { return held_; }
  bool released() const { return released_; }

 private:
  platform::TestingPlatform& tp_;
  LockHandle lock_;
  std::atomic<bool> held_{false};
  std::atomic<bool> taken_{false};
  std::atomic<bool> released_{false};
  std::thread thread_;
};

class QueueLockTest : public test::QueueDirTest {
 protected:
  QueueLockTest() { tp_->PinToday(kToday); }

  platform::ScopedTestingPlatform tp_;
};

TEST_F(QueueLockTest, WaitOnTheNullHandleFailsAfterThreeWaits) {
  CFileQueue queue;
  EXPECT_EQ(queue.WaitQueueMutex(platform::kNoLock), -1);
  EXPECT_EQ(tp_->Calls(Call::WaitLock), 3);
  EXPECT_EQ(tp_->Sleeps(kFailedWaitPause), 2);
  EXPECT_EQ(tp_->SleepsTotal(), 2);
}

TEST_F(QueueLockTest, WaitOnAClosedHandleFailsAfterThreeWaits) {
  CFileQueue queue;
  const LockHandle lock = tp_->CreateLock(store::MutexName(dir_.path()), dir_.path(), nullptr);
  ASSERT_NE(lock, platform::kNoLock);
  tp_->CloseLock(lock);
  tp_->ResetCounts();
  EXPECT_EQ(queue.WaitQueueMutex(lock), -1);
  EXPECT_EQ(tp_->Calls(Call::WaitLock), 3);
  EXPECT_EQ(tp_->Sleeps(kFailedWaitPause), 2);
  EXPECT_EQ(tp_->SleepsTotal(), 2);
}

// While another thread holds the lock, the wait goes on in rounds with a
// short pause between them, for as long as it takes, and never gives up.
TEST_F(QueueLockTest, WaitGoesOnWhileAnotherThreadHoldsTheLock) {
  CFileQueue queue;
  test::Fields(queue).strRootDir = dir_.path();
  ASSERT_EQ(queue.CreateQueueMutex(), 0);
  tp_->ResetCounts();
  {
    BusyHolder holder(tp_.get(), test::Fields(queue).hMutex);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(queue.WaitQueueMutex(test::Fields(queue).hMutex), 0);
    EXPECT_TRUE(holder.released());
    EXPECT_GE(tp_->Sleeps(kBusyPause), 1);
    EXPECT_EQ(tp_->Sleeps(kFailedWaitPause), 0);
    holder.Join();
  }
  EXPECT_EQ(TryFromAnotherThread(test::Fields(queue).hMutex), LockWait::TimedOut);
  EXPECT_TRUE(tp_->ReleaseLock(test::Fields(queue).hMutex));
  queue.Close(0);
}

// The testing platform bounds what a hang would make endless: once one
// thread's waits for a lock have timed out for longer than the platform's
// patience in all, its waits fail, and the queue's wait gives up with -1
// instead of holding the test until its time-out. Waits that a test keeps
// short on purpose never add up to that, and a wait that succeeds starts the
// count again.
TEST_F(QueueLockTest, TestingPlatformFailsLockWaitsThatWouldHang) {
  CFileQueue queue;
  test::Fields(queue).strRootDir = dir_.path();
  ASSERT_EQ(queue.CreateQueueMutex(), 0);
  const LockHandle lock = test::Fields(queue).hMutex;
  tp_->SetLockPatience(300);

  std::atomic<bool> taken{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    const bool held = platform::Default().WaitLock(lock, test::kPatienceMs) == LockWait::Acquired;
    taken = true;
    const std::int64_t deadline = host::NowNs() + std::int64_t{test::kPatienceMs} * 1000000;
    while (!release && host::NowNs() < deadline) host::SleepMs(1);
    if (held) platform::Default().ReleaseLock(lock);
  });
  while (!taken) host::SleepMs(1);

  for (int i = 0; i < 200; ++i) ASSERT_EQ(tp_->WaitLock(lock, 0), LockWait::TimedOut) << i;
  EXPECT_EQ(tp_->WaitLock(lock, 400), LockWait::Failed);
  EXPECT_EQ(tp_->WaitLock(lock, 0), LockWait::Failed);
  EXPECT_EQ(queue.WaitQueueMutex(lock), -1);

  release = true;
  holder.join();
  // Free again: the wait succeeds, and the next busy spell is counted anew.
  ASSERT_EQ(tp_->WaitLock(lock, test::kPatienceMs), LockWait::Acquired);
  EXPECT_EQ(TryFromAnotherThread(lock), LockWait::TimedOut);
  EXPECT_TRUE(tp_->ReleaseLock(lock));
  queue.Close(0);
}

// On Windows the lock is named after the root's last four characters, so
// two queue folders that end alike share it; one with other characters does
// not. On POSIX the lock is a file in the folder, so every folder has its
// own.
TEST_F(QueueLockTest, RootsEndingInTheSameFourCharactersShareOneLockOnWindows) {
  const bool shared = platform::PathSeparator() == '\\';
  const std::string sep(1, platform::PathSeparator());
  const std::string twin = dir_.path() + "twin-" + dir_.tag() + sep;
  MakeQueueFolder(twin);
  test::TempQueueDir other_dir;
  ASSERT_EQ(store::MutexName(twin), store::MutexName(dir_.path()));
  ASSERT_NE(store::MutexName(other_dir.path()), store::MutexName(dir_.path()));

  CFileQueue first, second, other;
  ASSERT_EQ(first.Open(dir_.path(), 0), 0);
  ASSERT_EQ(second.Open(twin, 0), 0);
  ASSERT_EQ(other.Open(other_dir.path(), 0), 0);
  tp_->ResetCounts();
  {
    BusyHolder holder(tp_.get(), test::Fields(first).hMutex);
    ASSERT_TRUE(holder.held());
    // Another lock: no waiting at all.
    EXPECT_EQ(other.Enqueue("x", 1, 0, nullptr), 0);
    EXPECT_EQ(tp_->Sleeps(kBusyPause), 0);
    EXPECT_FALSE(holder.released());
    // The same name under another folder: on Windows the same lock, which
    // waits for the holder; on POSIX another one, which does not.
    EXPECT_EQ(second.Enqueue("y", 1, 0, nullptr), 0);
    EXPECT_EQ(holder.released(), shared);
    EXPECT_EQ(tp_->Sleeps(kBusyPause) >= 1, shared);
    // The holder's own folder waits for it in any case.
    if (!shared) {
      EXPECT_EQ(first.Enqueue("z", 1, 0, nullptr), 0);
      EXPECT_TRUE(holder.released());
    }
  }
  EXPECT_EQ(test::ReadFileBytes(twin + "DATA200503140000.DAT"), test::DataRecord("y"));
  EXPECT_EQ(test::ReadFileBytes(other_dir.File("DATA200503140000.DAT")), test::DataRecord("x"));
  EXPECT_EQ(test::ReadFileBytes(dir_.File("DATA200503140000.DAT")),
            shared ? "" : test::DataRecord("z"));
  first.Close(0);
  second.Close(0);
  other.Close(0);
}

// A last component of fewer than four characters puts a separator into the
// lock's name, which no system accepts: the side cannot be opened, and no
// store file is made.
TEST_F(QueueLockTest, RootWithAShortLastComponentCannotBeOpened) {
  const std::string sep(1, platform::PathSeparator());
  const std::string short_root = dir_.path() + "IN" + sep;
  MakeQueueFolder(short_root);
  ASSERT_NE(store::MutexName(short_root).find(sep), std::string::npos);

  EXPECT_EQ(OpenQueue(short_root.c_str(), QUORVEL_INPUT), QUORVEL_ERROR);
  EXPECT_EQ(OpenQueue(short_root.c_str(), QUORVEL_OUTPUT), QUORVEL_ERROR);
  EXPECT_EQ(tp_->Calls(Call::CreateLock), 2);
  EXPECT_EQ(tp_->Calls(Call::Open), 0);
  EXPECT_FALSE(platform::Default().PathExists(short_root + "NOIN.DAT"));
  EXPECT_FALSE(platform::Default().PathExists(short_root + "NOOUT.DAT"));
  // Nothing holds a lock handle that a later call could use.
  EXPECT_EQ(test::Fields(theInQueue).hMutex, platform::kNoLock);
  EXPECT_EQ(test::Fields(theOutQueue).hMutex, platform::kNoLock);
  // A failed opening of the output side starts no archive worker.
  EXPECT_EQ(test::Fields(theOutQueue).pWorker, nullptr);
  EXPECT_EQ(Enqueue("x", 1, 0, nullptr), QUORVEL_ERROR);
  EXPECT_EQ(CloseQueue(QUORVEL_INPUT), QUORVEL_OK);
  EXPECT_EQ(CloseQueue(QUORVEL_OUTPUT), QUORVEL_OK);
}

// The lock is recursive: a routine that holds it calls the primitives, which
// take and release it again, without waiting; the lock stays held until the
// outer release, and is then free for other threads and processes.
TEST_F(QueueLockTest, HolderCallingThePrimitivesDoesNotBlock) {
  CFileQueue queue;
  ASSERT_EQ(queue.Open(dir_.path(), 0), 0);
  tp_->ResetCounts();

  ASSERT_EQ(queue.WaitQueueMutex(test::Fields(queue).hMutex), 0);
  EXPECT_EQ(queue.ReadFileNo(0, test::Fields(queue).hInNo), 0);
  EXPECT_EQ(queue.OpenFilePtr(0, test::Fields(queue).hInPtr, Disposition::OpenExisting), 0);
  EXPECT_EQ(queue.ReadFilePtr(0, test::Fields(queue).hInPtr), 0);
  EXPECT_EQ(queue.WriteFilePtr(0, test::Fields(queue).hInPtr), 0);
  EXPECT_EQ(queue.OpenFileData(0, test::Fields(queue).hInData, Disposition::OpenExisting), 0);
  EXPECT_EQ(tp_->Sleeps(kBusyPause), 0);
  EXPECT_EQ(tp_->Sleeps(kFailedWaitPause), 0);
  EXPECT_EQ(TryFromAnotherThread(test::Fields(queue).hMutex), LockWait::TimedOut);
  EXPECT_EQ(TryFromAnotherProcess(dir_.path()), 1);

  EXPECT_TRUE(tp_->ReleaseLock(test::Fields(queue).hMutex));
  EXPECT_EQ(TryFromAnotherThread(test::Fields(queue).hMutex), LockWait::Acquired);
  EXPECT_EQ(TryFromAnotherProcess(dir_.path()), 0);

  // Enqueue holds the lock across its whole sequence in the same way, and
  // leaves it free behind it.
  queue.CloseFile(test::Fields(queue).hInPtr);
  queue.CloseFile(test::Fields(queue).hInData);
  EXPECT_EQ(queue.Enqueue("hello", 5, 0, nullptr), 0);
  EXPECT_EQ(tp_->Sleeps(kBusyPause), 0);
  EXPECT_EQ(TryFromAnotherThread(test::Fields(queue).hMutex), LockWait::Acquired);
  EXPECT_EQ(TryFromAnotherProcess(dir_.path()), 0);
  queue.Close(0);
}

}  // namespace
}  // namespace quorvel
