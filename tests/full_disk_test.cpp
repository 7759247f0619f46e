// A full disk: the queue on a small tmpfs, filled with messages until
// Enqueue refuses one. The refusal must be clean (-1), every acknowledged
// message must still come out in order and whole, and once space is freed
// the queue goes on. Linux as root only, since it mounts a file system; it
// says why it skips anywhere else.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/testing/testing_platform.h"
#include "queue/file_queue.h"
#include "store/formats.h"
#include "support/helper_process.h"
#include "traffic.h"

namespace quorvel {
namespace {

using test::traffic::Body;
using test::traffic::SeqOf;
using test::traffic::SizeRule;

constexpr SizeRule kRule{900, 1100, 0, 0};

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::PathSeparator() != '/' || std::system("test -d /proc/self") != 0) {
      GTEST_SKIP() << "needs Linux: the disk is a small tmpfs mounted for the test";
    }
    if (std::system("test \"$(id -u)\" -eq 0") != 0) {
      GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    root_ = host::MakeTempDirectory("quorvel-full-");
    ASSERT_FALSE(root_.empty());
    disk_ = root_ + "disk";
    ASSERT_TRUE(host::MakeDirectory(disk_));
    const std::string mount = "mount -t tmpfs -o size=256k tmpfs '" + disk_ + "' 2>/dev/null";
    if (std::system(mount.c_str()) != 0) {
      GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << mount << " failed)";
    }
    mounted_ = true;
    tag_ = test::RandomTag(4);
    dir_ = disk_ + "/queue-" + tag_ + "/";
    ASSERT_TRUE(host::MakeDirectory(dir_));
    ASSERT_TRUE(host::MakeDirectory(store::AttachmentDir(dir_)));
    ASSERT_TRUE(host::MakeDirectory(store::ArchiveDir(dir_)));
    // Room that can be given back later.
    filler_ = disk_ + "/filler";
    ASSERT_TRUE(test::WriteFileBytes(filler_, std::string(64 * 1024, 'f')));
  }

  void TearDown() override {
    if (mounted_) {
      const std::string unmount = "umount '" + disk_ + "'";
      EXPECT_EQ(std::system(unmount.c_str()), 0);
    }
    if (!root_.empty()) host::RemoveTree(root_);
  }

  // Takes every message that is waiting, with commit.
  std::vector<long> Drain(CFileQueue& consumer) {
    test::traffic::DrainPlan drain;
    drain.quiet = 5;
    drain.calls = 2000;
    drain.rule_of = [](long) { return kRule; };
    return test::traffic::Drain(consumer, drain);
  }

  // Takes every message that is waiting, with commit, while failures (-1)
  // are expected: a full disk keeps a rollover from writing its files.
  std::vector<long> DrainThroughFailures(CFileQueue& consumer, int* failures) {
    test::traffic::DrainPlan drain;
    drain.quiet = 5;
    drain.calls = 2000;
    drain.rule_of = [](long) { return kRule; };
    drain.on_failure = [failures](int result) {
      EXPECT_EQ(result, -1);
      ++*failures;
      return *failures < 100;
    };
    return test::traffic::Drain(consumer, drain);
  }

  // Sends messages from `*seq` on until Enqueue refuses one; returns those
  // acknowledged.
  std::vector<long> FillDisk(CFileQueue& producer, long* seq) {
    std::vector<long> acknowledged;
    for (int result = 0; *seq < 1000; ++*seq) {
      const std::string body = Body(*seq, kRule);
      result = producer.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr);
      if (result != 0) break;
      acknowledged.push_back(*seq);
    }
    EXPECT_LT(*seq, 1000) << "the disk never filled up";
    return acknowledged;
  }

  int Send(CFileQueue& producer, long seq) {
    const std::string body = Body(seq, kRule);
    return producer.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr);
  }

  std::string root_;
  std::string disk_;
  std::string dir_;
  std::string tag_;
  std::string filler_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, EnqueueFailsCleanlyNothingIsLostAndTheQueueGoesOnOnceThereIsRoom) {
  platform::ScopedTestingPlatform os;
  CFileQueue producer;
  CFileQueue consumer;
  ASSERT_EQ(producer.Open(dir_, 0), 0);
  ASSERT_EQ(consumer.Open(dir_, 1), 0);

  std::vector<long> acknowledged;
  long seq = 0;
  int result = 0;
  for (; seq < 1000; ++seq) {
    const std::string body = Body(seq, kRule);
    result = producer.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr);
    if (result != 0) break;
    acknowledged.push_back(seq);
  }
  ASSERT_EQ(result, -1) << "the disk never filled up";
  EXPECT_GT(acknowledged.size(), 100u);
  std::printf("[full disk] %zu messages acknowledged before Enqueue refused one\n",
              acknowledged.size());
  // Refused again while the disk stays full, and still cleanly.
  const std::string refused = Body(seq, kRule);
  EXPECT_EQ(producer.Enqueue(refused.data(), static_cast<int>(refused.size()), 0, nullptr), -1);

  // Everything acknowledged comes out, whole and in order; the refused
  // message was never published.
  EXPECT_EQ(Drain(consumer), acknowledged);

  // Room again: the same objects go on.
  ASSERT_TRUE(host::RemoveFile(filler_));
  std::vector<long> more;
  for (long next = seq; next < seq + 10; ++next) {
    const std::string body = Body(next, kRule);
    ASSERT_EQ(producer.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr), 0);
    more.push_back(next);
  }
  EXPECT_EQ(Drain(consumer), more);

  // And both sides open again on what the full disk left.
  producer.Close(0);
  consumer.Close(1);
  ASSERT_EQ(producer.Open(dir_, 0), 0);
  ASSERT_EQ(consumer.Open(dir_, 1), 0);
  const std::string last = Body(seq + 10, kRule);
  ASSERT_EQ(producer.Enqueue(last.data(), static_cast<int>(last.size()), 0, nullptr), 0);
  EXPECT_EQ(Drain(consumer), std::vector<long>{seq + 10});
  producer.Close(0);
  consumer.Close(1);
}

// A requested rollover on a full disk fails: the new set's pointer file is
// made but its record cannot be written. Nothing may wedge on that: a fresh
// consumer still opens and drains every complete older set (consuming is
// what frees a disk given to the queue), and once there is room the same
// producer object's next Enqueue succeeds without a reopen.
TEST_F(FullDiskTest, RolloverOnAFullDiskWedgesNeitherSide) {
  platform::ScopedTestingPlatform os;
  {
    // The consumer's own files exist before the disk fills, as they do for
    // any consumer that has run once.
    CFileQueue consumer;
    ASSERT_EQ(consumer.Open(dir_, 1), 0);
    consumer.Close(1);
  }
  CFileQueue producer;
  ASSERT_EQ(producer.Open(dir_, 0), 0);
  long seq = 0;
  const std::vector<long> acknowledged = FillDisk(producer, &seq);
  ASSERT_GT(acknowledged.size(), 50u);
  EXPECT_EQ(producer.Enqueue(nullptr, 0, 1, nullptr), -1) << "the rollover found room after all";
  EXPECT_EQ(Send(producer, seq), -1);

  CFileQueue consumer;
  ASSERT_EQ(consumer.Open(dir_, 1), 0) << "a fresh consumer does not open on the full disk";
  int failures = 0;
  EXPECT_EQ(DrainThroughFailures(consumer, &failures), acknowledged);

  ASSERT_TRUE(host::RemoveFile(filler_));
  std::vector<long> more;
  for (long next = seq; next < seq + 5; ++next) {
    ASSERT_EQ(Send(producer, next), 0) << "the producer needs a reopen";
    more.push_back(next);
  }
  failures = 0;
  EXPECT_EQ(DrainThroughFailures(consumer, &failures), more);
  EXPECT_EQ(failures, 0) << "the consumer needs a reopen";
  consumer.Close(1);
  producer.Close(0);
}

// The consumer's rollover on a full disk fails to write the next set's
// PTROUT file; it answers -1 while the disk stays full, and once there is
// room the same object's next Dequeue goes on with the next set.
TEST_F(FullDiskTest, ConsumerRolloverOnAFullDiskGoesOnOnceThereIsRoom) {
  platform::ScopedTestingPlatform os;
  CFileQueue producer;
  CFileQueue consumer;
  ASSERT_EQ(producer.Open(dir_, 0), 0);
  ASSERT_EQ(consumer.Open(dir_, 1), 0);
  long seq = 0;
  std::vector<long> first;
  for (; seq < 5; ++seq) {
    ASSERT_EQ(Send(producer, seq), 0);
    first.push_back(seq);
  }
  ASSERT_EQ(producer.Enqueue(nullptr, 0, 1, nullptr), 0);
  const std::vector<long> second = FillDisk(producer, &seq);
  ASSERT_GT(second.size(), 50u);

  int failures = 0;
  EXPECT_EQ(DrainThroughFailures(consumer, &failures), first);
  EXPECT_GT(failures, 0) << "the consumer's rollover found room after all";
  ASSERT_TRUE(host::RemoveFile(filler_));
  failures = 0;
  EXPECT_EQ(DrainThroughFailures(consumer, &failures), second);
  EXPECT_EQ(failures, 0) << "the consumer needs a reopen";
  consumer.Close(1);
  producer.Close(0);
}

}  // namespace
}  // namespace quorvel
