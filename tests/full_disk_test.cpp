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
    if (!tag_.empty()) test::RemoveLockObjects(tag_);
  }

  // Takes every message that is waiting, with commit.
  std::vector<long> Drain(CFileQueue& consumer) {
    test::traffic::DrainPlan drain;
    drain.quiet = 5;
    drain.calls = 2000;
    drain.rule_of = [](long) { return kRule; };
    return test::traffic::Drain(consumer, drain);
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

}  // namespace
}  // namespace quorvel
