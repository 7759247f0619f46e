// The scoped hold of the queue's lock: one system take and one system
// release per outermost hold whatever the routines nest, the lock free again
// after an exception inside a hold, the numbered texts of a release the
// system refuses, and no console line written while the lock is held.
#include "queue/lock_hold.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "input_side_fixture.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "support/helper_process.h"
#include "support/lock_probe.h"
#include "support/platform/testing_platform.h"
#include "support/queue_fields.h"

namespace quorvel {
namespace {

using platform::Call;
using platform::LockHandle;
using platform::LockWait;

using test::TryFromAnotherThread;

class LockHoldTest : public test::InputSideTest {};

// Whatever an append nests (a rollover, the primitives inside it), the
// system sees one take and one release.
TEST_F(LockHoldTest, EachCallTakesAndReleasesTheLockOnceAtTheSystem) {
  ASSERT_EQ(Open(), 0);
  struct Case {
    const char* name;
    std::function<int()> run;
  };
  const Case cases[] = {
      {"append", [this] { return Enqueue("hello"); }},
      {"requested rollover", [this] { return RequestRollover(); }},
      {"append on a new day",
       [this] {
         os_->PinToday({2005, 3, 15});
         return Enqueue("tomorrow");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os_->ResetCounts();
    ASSERT_EQ(c.run(), 0);
    EXPECT_EQ(os_->Calls(Call::WaitLock), 1);
    EXPECT_EQ(os_->Calls(Call::ReleaseLock), 1);
    EXPECT_EQ(LockHold::DepthOf(test::Fields(queue_).hMutex), 0);
    EXPECT_EQ(TryFromAnotherThread(test::Fields(queue_).hMutex), LockWait::Acquired);
  }
  EXPECT_EQ(Bytes("NOIN.DAT"), "200503150000");
  EXPECT_EQ(Bytes(test::DataName("200503150000")), test::DataRecord("tomorrow"));
}

TEST_F(LockHoldTest, NestedHoldsKeepTheLockUntilTheOutermostEnds) {
  ASSERT_EQ(Open(), 0);
  os_->ResetCounts();
  {
    LockHold outer(queue_);
    ASSERT_TRUE(outer.Held());
    {
      LockHold inner(queue_);
      ASSERT_TRUE(inner.Held());
      EXPECT_EQ(LockHold::DepthOf(test::Fields(queue_).hMutex), 2);
    }
    EXPECT_EQ(LockHold::DepthOf(test::Fields(queue_).hMutex), 1);
    EXPECT_EQ(TryFromAnotherThread(test::Fields(queue_).hMutex), LockWait::TimedOut);
  }
  EXPECT_EQ(LockHold::DepthOf(test::Fields(queue_).hMutex), 0);
  EXPECT_EQ(TryFromAnotherThread(test::Fields(queue_).hMutex), LockWait::Acquired);
  EXPECT_EQ(os_->Calls(Call::WaitLock), 1);
  EXPECT_EQ(os_->Calls(Call::ReleaseLock), 1);
}

// A platform whose N-th write from now throws, as an allocation deep inside
// a hold might.
class ThrowingPlatform : public platform::TestingPlatform {
 public:
  void ThrowAtWrite(int n) { writes_until_throw_ = n; }
  int WriteFile(platform::FileHandle file, const void* buffer, int count) override {
    if (writes_until_throw_ > 0 && --writes_until_throw_ == 0) throw std::bad_alloc();
    return TestingPlatform::WriteFile(file, buffer, count);
  }
  int WriteAt(platform::FileHandle file, std::int64_t offset, const void* buffer,
              int count) override {
    if (writes_until_throw_ > 0 && --writes_until_throw_ == 0) throw std::bad_alloc();
    return TestingPlatform::WriteAt(file, offset, buffer, count);
  }

 private:
  int writes_until_throw_ = 0;
};

// An exception inside a hold, at any depth, leaves the lock free for the
// other side, and the console lines kept meanwhile are written all the same.
TEST(LockHoldExceptionTest, ExceptionInsideAHoldLeavesTheLockFree) {
  struct Case {
    const char* name;
    const char* body;  // null: a requested rollover
    int throw_at_write;
  };
  const Case cases[] = {
      // The old pointer record, inside the rollover's hold inside the
      // append's; the rollover's first line is kept by then.
      {"rollover", nullptr, 1},
      // The record, inside the append's own hold inside the call's.
      {"record", "world", 1},
      // The new end offset, inside the pointer write's hold.
      {"publication", "world", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThrowingPlatform os;
    platform::Install(&os);
    os.PinToday({2005, 3, 14});
    {
      test::TempQueueDir dir;
      CFileQueue queue;
      ASSERT_EQ(queue.Open(dir.path(), 0), 0);
      ASSERT_EQ(queue.Enqueue("hello", 5, 0, nullptr), 0);
      os.TakeConsole();
      os.ThrowAtWrite(c.throw_at_write);
      const int length = c.body != nullptr ? 5 : 0;
      EXPECT_THROW(queue.Enqueue(c.body, length, c.body != nullptr ? 0 : 1, nullptr),
                   std::bad_alloc);
      EXPECT_EQ(LockHold::DepthOf(test::Fields(queue).hMutex), 0);
      EXPECT_EQ(TryFromAnotherThread(test::Fields(queue).hMutex), LockWait::Acquired);
      EXPECT_EQ(os.TakeConsole().empty(), c.body != nullptr);
      // The side goes on working.
      EXPECT_EQ(queue.Enqueue("again", 5, 0, nullptr), 0);
      queue.Close(0);
    }
    platform::Install(nullptr);
  }
}

// The consumer's side in the same way: a read that throws inside Dequeue's
// hold (of the data, or of a control file) leaves the lock free for another
// process, and the message that was being read is still there for the next
// call.
TEST(LockHoldExceptionTest, ExceptionInsideADequeueLeavesTheLockFreeForAnotherProcess) {
  for (const char* path_part : {"DATA", "PTR", "NO"}) {
    SCOPED_TRACE(std::string("read of ") + path_part);
    platform::TestingPlatform os;
    platform::Install(&os);
    os.PinToday({2005, 3, 14});
    {
      test::TempQueueDir dir;
      CFileQueue producer, consumer;
      ASSERT_EQ(producer.Open(dir.path(), 0), 0);
      ASSERT_EQ(consumer.Open(dir.path(), 1), 0);
      ASSERT_EQ(producer.Enqueue("hello", 5, 0, nullptr), 0);
      std::vector<char> buffer(20001);
      char name[128];
      int length = 0;
      os.ResetCounts();
      os.Fail(Call::Read, path_part, 0, 1, platform::Fault::Throw);
      EXPECT_THROW(consumer.Dequeue(buffer.data(), &length, 1, name), std::bad_alloc);
      EXPECT_GE(os.Calls(Call::Read), 1);
      EXPECT_EQ(LockHold::DepthOf(test::Fields(consumer).hMutex), 0);
      host::Child other = test::StartHelper("try_queue_lock", {dir.path()});
      ASSERT_NE(other.id, 0);
      EXPECT_EQ(host::Wait(other, test::kPatienceMs), 0) << "another process finds the lock held";
      host::Release(&other);
      EXPECT_EQ(consumer.Dequeue(buffer.data(), &length, 1, name), 0);
      EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(length)), "hello");
      producer.Close(0);
      consumer.Close(1);
    }
    platform::Install(nullptr);
  }
}

// A release the system refuses at the end of a rollover that holds the lock
// on its own is reported on the console with the text of that exit, after
// the rollover's own lines.
TEST_F(LockHoldTest, RefusedReleaseOfTheRolloverPrintsTheTextOfItsExit) {
  struct Case {
    const char* name;
    Call fail;
    const char* path_part;
    const char* text;
  };
  const Case cases[] = {
      {"success", Call::Open, "none", "SHIFTFILEIN6 RELEASE MUTEX ERROR!\r\n"},
      {"old pointer record not written", Call::Write, "PTRIN200503140000",
       "SHIFTFILEIN RELEASE MUTEX ERROR!\r\n"},
      {"new pointer file not made", Call::Open, "PTRIN200503140001",
       "SHIFTFILEIN4 RELEASE MUTEX ERROR!\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutStore("200503140000", 71, 0, test::DataRecord("hello"));
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(
        queue_.OpenFilePtr(0, test::Fields(queue_).hInPtr, platform::Disposition::OpenExisting), 0);
    ASSERT_EQ(queue_.ReadFilePtr(0, test::Fields(queue_).hInPtr), 0);
    os_->TakeConsole();
    os_->ResetCounts();
    os_->Fail(c.fail, c.path_part, 0, -1);
    os_->Fail(Call::ReleaseLock, "", 0, 1);
    queue_.ShiftFileIn();
    const std::string console = os_->TakeConsole();
    ASSERT_GE(console.size(), std::string(c.text).size());
    EXPECT_EQ(console.substr(console.size() - std::string(c.text).size()), c.text);
    EXPECT_EQ(os_->Calls(Call::ReleaseLock), 1);
    os_->ClearFailures();
    // The system still counts the refused release's hold.
    EXPECT_TRUE(platform::Default().ReleaseLock(test::Fields(queue_).hMutex));
    queue_.Close(0);
    for (const std::string& name : Listing()) {
      if (name.find(".DAT") != std::string::npos) host::RemoveFile(dir_.File(name));
    }
  }
}

// A platform that notes whether its console is written while another
// thread could not take the queue's lock.
class ProbingPlatform : public platform::TestingPlatform {
 public:
  LockHandle lock = platform::kNoLock;
  int writes_while_held = 0;
  int writes = 0;
  void ConsoleWrite(const std::string& text) override {
    ++writes;
    if (lock != platform::kNoLock && TryFromAnotherThread(lock) != LockWait::Acquired) {
      ++writes_while_held;
    }
    TestingPlatform::ConsoleWrite(text);
  }
};

TEST(LockHoldConsoleTest, NoConsoleLineIsWrittenWhileTheLockIsHeld) {
  ProbingPlatform os;
  platform::Install(&os);
  os.PinToday({2005, 3, 14});
  test::TempQueueDir dir;
  {
    CFileQueue queue;
    ASSERT_EQ(queue.Open(dir.path(), 0), 0);
    os.lock = test::Fields(queue).hMutex;
    os.TakeConsole();
    ASSERT_EQ(queue.Enqueue("hello", 5, 0, nullptr), 0);
    ASSERT_EQ(queue.Enqueue(nullptr, 0, 1, nullptr), 0);
    os.PinToday({2005, 3, 15});
    ASSERT_EQ(queue.Enqueue("tomorrow", 8, 0, nullptr), 0);
    EXPECT_EQ(os.TakeConsole(),
              test::RolloverConsole(71, "200503140001") + test::RolloverConsole(0, "200503150000"));
    EXPECT_GE(os.writes, 2);
    EXPECT_EQ(os.writes_while_held, 0);
    queue.Close(0);
  }
  platform::Install(nullptr);
}

}  // namespace
}  // namespace quorvel
