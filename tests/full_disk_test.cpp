// A full disk: the queue on a small tmpfs, filled with messages until
// Enqueue refuses one. The refusal must be clean (-1), every acknowledged
// message must still come out in order and whole, and once space is freed
// the queue goes on. Linux as root only, since it mounts a file system; it
// says why it skips anywhere else.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "store/formats.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"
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

  // How many bytes the writer's current data file holds beyond the end
  // its pointer file publishes.
  std::int64_t BytesBeyondThePublishedEnd() {
    const std::string no = test::ReadFileBytes(store::FileNoPath(dir_, store::kInSide));
    if (no.size() < static_cast<std::size_t>(store::kFileNoLength)) return -1;
    const std::string file_no = no.substr(no.size() - store::kFileNoLength);
    const std::string ptr = test::ReadFileBytes(store::PtrPath(dir_, store::kInSide, file_no));
    if (ptr.size() < static_cast<std::size_t>(store::kPtrRecordLength)) return -1;
    const std::int64_t end = store::ParsePtrRecord(ptr.data()).offset;
    return static_cast<std::int64_t>(test::ReadFileBytes(store::DataPath(dir_, file_no)).size()) -
           end;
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
  // The part of the record that found room was cut off again at once.
  EXPECT_EQ(BytesBeyondThePublishedEnd(), 0);
  std::printf("[full disk] %zu messages acknowledged before Enqueue refused one\n",
              acknowledged.size());
  // Refused again while the disk stays full, and still cleanly.
  const std::string refused = Body(seq, kRule);
  EXPECT_EQ(producer.Enqueue(refused.data(), static_cast<int>(refused.size()), 0, nullptr), -1);
  EXPECT_EQ(BytesBeyondThePublishedEnd(), 0);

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

// The consumer's rollover on a full disk needs no room: the next set's
// PTROUT file is the spare made while there was room, moved to its name
// with its record. The reader drains both sets without a failure and
// without anything freed, leaves no empty pointer file, and goes on once
// there is room again.
TEST_F(FullDiskTest, ConsumerRolloverOnAFullDiskNeedsNoRoom) {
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

  ASSERT_EQ(Send(producer, seq), -1) << "the disk is not full";
  int failures = 0;
  std::vector<long> both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(DrainThroughFailures(consumer, &failures), both);
  EXPECT_EQ(failures, 0) << "the consumer's rollover needed room";
  for (const std::string& name : platform::Default().FindFiles(dir_ + "PTROUT*.DAT")) {
    EXPECT_EQ(host::FileSize(dir_ + name), store::kPtrRecordLength) << name;
  }

  ASSERT_TRUE(host::RemoveFile(filler_));
  std::vector<long> more;
  for (const long stop = seq + 5; seq < stop; ++seq) {
    ASSERT_EQ(Send(producer, seq), 0);
    more.push_back(seq);
  }
  ASSERT_EQ(producer.Enqueue(nullptr, 0, 1, nullptr), 0);
  ASSERT_EQ(Send(producer, seq), 0);
  more.push_back(seq);
  EXPECT_EQ(DrainThroughFailures(consumer, &failures), more);
  EXPECT_EQ(failures, 0) << "the consumer needs a reopen";
  consumer.Close(1);
  producer.Close(0);
}

// Both orders on a full disk: a consumer that first opens after the
// producer has filled the disk (its two files come from the two spares the
// fresh store made while there was room), and one that had opened before
// and moves on to the next set there (its pointer file comes from the spare
// the reader made). Either drains every message without a failure and
// without anything freed, and every pointer file and NOOUT.DAT it leaves
// holds its whole record.
TEST_F(FullDiskTest, EitherOrderTheConsumerDrainsAFullDiskWithoutFreeingAnything) {
  for (const bool reader_first : {false, true}) {
    SCOPED_TRACE(reader_first ? "the consumer had opened before" : "the consumer opens first now");
    platform::ScopedTestingPlatform os;
    const std::string dir = disk_ + "/order-" + std::to_string(reader_first) + "-" + tag_ + "/";
    ASSERT_TRUE(host::MakeDirectory(dir));
    ASSERT_TRUE(host::MakeDirectory(store::AttachmentDir(dir)));
    ASSERT_TRUE(host::MakeDirectory(store::ArchiveDir(dir)));
    CFileQueue producer;
    ASSERT_EQ(producer.Open(dir, 0), 0);
    if (reader_first) {
      CFileQueue early;
      ASSERT_EQ(early.Open(dir, 1), 0);
      early.Close(1);
    }
    long seq = 0;
    std::vector<long> acknowledged;
    if (reader_first) {
      for (int i = 0; i < 3; ++i, ++seq) {
        ASSERT_EQ(Send(producer, seq), 0);
        acknowledged.push_back(seq);
      }
      ASSERT_EQ(producer.Enqueue(nullptr, 0, 1, nullptr), 0);
    }
    for (long more : FillDisk(producer, &seq)) acknowledged.push_back(more);
    ASSERT_EQ(Send(producer, seq), -1) << "the disk is not full";

    CFileQueue consumer;
    ASSERT_EQ(consumer.Open(dir, 1), 0) << "a consumer does not open on the full disk";
    int failures = 0;
    EXPECT_EQ(DrainThroughFailures(consumer, &failures), acknowledged);
    EXPECT_EQ(failures, 0);
    consumer.Close(1);
    producer.Close(0);
    EXPECT_EQ(test::ReadFileBytes(store::FileNoPath(dir, store::kOutSide)).size(),
              static_cast<std::size_t>(store::kFileNoLength));
    for (const std::string& name : platform::Default().FindFiles(dir + "PTROUT*.DAT")) {
      EXPECT_EQ(host::FileSize(dir + name), store::kPtrRecordLength) << name;
    }
    // The next round needs its own room.
    ASSERT_TRUE(host::RemoveTree(dir.substr(0, dir.size() - 1)));
  }
}

// A pointer file that a full disk left empty (as a reader of an earlier
// build left it, making the next set's file before giving it its record) is
// repaired by the reader, whose file it is, in one step from its spare:
// commits are stored again without any room freed.
TEST_F(FullDiskTest, EmptyPointerFileLeftByAFullDiskIsRepairedByTheReader) {
  platform::ScopedTestingPlatform os;
  CFileQueue producer;
  CFileQueue consumer;
  ASSERT_EQ(producer.Open(dir_, 0), 0);
  ASSERT_EQ(consumer.Open(dir_, 1), 0);
  consumer.Close(1);
  const std::string no = test::ReadFileBytes(store::FileNoPath(dir_, store::kOutSide));
  const std::string ptr = store::PtrPath(dir_, store::kOutSide, no);
  ASSERT_TRUE(host::RemoveFile(ptr));
  ASSERT_TRUE(test::WriteFileBytes(ptr, ""));
  // Filled after the pointer file was emptied, so that the room it held is
  // taken too.
  long seq = 0;
  const std::vector<long> acknowledged = FillDisk(producer, &seq);
  ASSERT_GT(acknowledged.size(), 50u);

  ASSERT_EQ(consumer.Open(dir_, 1), 0);
  EXPECT_EQ(host::FileSize(ptr), store::kPtrRecordLength);
  int failures = 0;
  EXPECT_EQ(DrainThroughFailures(consumer, &failures), acknowledged);
  EXPECT_EQ(failures, 0);
  consumer.Close(1);
  producer.Close(0);
}

// The tool, in both orders: `quorvel send` fills the disk, then
// `quorvel receive` prints every message once and commits each (where it
// had run before, also in the next set it moves to), with nothing freed.
TEST_F(FullDiskTest, ToolReceivesEverythingFromAFullDiskInEitherOrder) {
#ifndef QUORVEL_TOOL_RELATIVE
  GTEST_SKIP() << "the tool is not part of this build";
#else
  const std::string self = host::ExecutablePath();
  const std::string tool = self.substr(0, self.find_last_of('/') + 1) + QUORVEL_TOOL_RELATIVE;
  const auto run = [&](const std::vector<std::string>& args, std::string* out) {
    host::Redirect redirect;
    redirect.output = root_ + "out.txt";
    redirect.error = root_ + "err.txt";
    host::Child child = host::Spawn(tool, args, redirect);
    EXPECT_NE(child.id, 0);
    const int code = host::Wait(child, 60000);
    host::Release(&child);
    if (out != nullptr) *out = test::ReadFileBytes(redirect.output);
    return code;
  };
  for (const bool reader_first : {false, true}) {
    SCOPED_TRACE(reader_first ? "receive had run before" : "receive runs first now");
    const std::string dir = disk_ + "/tool-" + std::to_string(reader_first) + "-" + tag_;
    ASSERT_EQ(run({"init", dir}, nullptr), 0);
    if (reader_first) {
      ASSERT_EQ(run({"receive", dir}, nullptr), 0);
    }
    std::string expected;
    std::string lines;
    for (int i = 0; i < 3; ++i) {
      lines += "first set " + std::to_string(i) + "\n";
    }
    if (reader_first) {
      ASSERT_EQ(run({"send", dir, "first set 0", "first set 1", "first set 2"}, nullptr), 0);
      expected = lines;
      ASSERT_EQ(run({"send", dir, "--new-file-set"}, nullptr), 0);
    }
    // Batches of messages until the disk refuses one.
    int batch = 0;
    for (; batch < 400; ++batch) {
      std::vector<std::string> args = {"send", dir};
      for (int i = 0; i < 20; ++i) {
        args.push_back(std::string(900, static_cast<char>('a' + (batch + i) % 26)) + "-" +
                       std::to_string(batch) + "-" + std::to_string(i));
      }
      if (run(args, nullptr) != 0) break;
      for (std::size_t i = 2; i < args.size(); ++i) expected += args[i] + "\n";
    }
    ASSERT_LT(batch, 400) << "the disk never filled up";
    // The refused batch stored the messages before the one refused; they
    // are delivered too, so what is expected is read back from the store
    // by the count receive reports.
    std::string out;
    ASSERT_EQ(run({"receive", dir}, &out), 0);
    ASSERT_GE(out.size(), expected.size());
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    ASSERT_EQ(run({"receive", dir}, &out), 0);
    EXPECT_EQ(out, "") << "a message came again";
    ASSERT_TRUE(host::RemoveTree(dir));
  }
#endif
}

// Moves every whole archived set (its three .ARC files) from the queue's
// Archive folder to `kept`, off the small disk, as an operator's clean-up
// job would; returns how many.
int MoveArchivedSetsOff(const std::string& dir, const std::string& kept) {
  const std::string archive = store::ArchiveDir(dir);
  int moved = 0;
  for (const std::string& name : platform::Default().FindFiles(archive + "PTROUT*.ARC")) {
    const std::string file_no = name.substr(6, store::kFileNoLength);
    const std::string paths[] = {store::ArchivedPtrInPath(archive, file_no),
                                 store::ArchivedDataPath(archive, file_no),
                                 store::ArchivedPtrOutPath(archive, file_no)};
    const std::string targets[] = {store::ArchivedPtrInPath(kept, file_no),
                                   store::ArchivedDataPath(kept, file_no),
                                   store::ArchivedPtrOutPath(kept, file_no)};
    bool whole = true;
    for (const std::string& path : paths) whole = whole && platform::Default().PathExists(path);
    if (!whole) continue;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(test::WriteFileBytes(targets[i], test::ReadFileBytes(paths[i])));
      EXPECT_TRUE(host::RemoveFile(paths[i]));
    }
    ++moved;
  }
  return moved;
}

// Kills on a full disk: a producer and a consumer that keep their sides
// open through -1 (they retry after a pause, as "-1: try again" tells
// them), the producer killed at random and the consumer now and then, on a
// disk that fills up again and again and gets room only when a clean-up job
// moves archived sets away. Nothing acknowledged may be lost and nothing
// invented, in order, stored once.
TEST_F(FullDiskTest, KillsOnAFullDiskLoseNothingAndInventNothing) {
  const std::string kept = host::MakeTempDirectory("quorvel-kept-");
  ASSERT_FALSE(kept.empty());
  const long rounds = test::traffic::EnvCount("QUORVEL_FULL_DISK_ROUNDS", 40);
  const unsigned seed = static_cast<unsigned>(
      test::traffic::EnvCount("QUORVEL_KILL_SEED", static_cast<long>(host::NowNs() % 1000000007)));
  std::mt19937 random(seed);
  constexpr long kEndless = 1L << 30;
  const std::vector<std::string> patient{"patient=1"};
  {
    test::traffic::Fleet fleet(dir_, SizeRule{16, 500, 9, 6000}, 11, false);
    fleet.KeepArchivesIn(kept);
    host::Child producer = fleet.StartProducer(0, kEndless, true, patient);
    host::Child consumer = fleet.StartConsumer(0, true, patient);
    int producer_kills = 0;
    int consumer_kills = 0;
    int cleanups = 0;
    int idle_cleanups = 0;
    std::size_t filler = 64 * 1024;
    for (long round = 0; round < rounds && !HasFailure(); ++round) {
      host::SleepMs(static_cast<int>(random() % 60));
      // The clean-up job. When there is nothing archived to move away, the
      // queue's live sets fill the disk (the reader needs a little room to
      // move on to its next set): the operator gives a little room then.
      if (MoveArchivedSetsOff(dir_, kept) > 0) {
        ++cleanups;
        idle_cleanups = 0;
      } else if (++idle_cleanups >= 3 && filler >= 8 * 1024) {
        filler -= 8 * 1024;
        ASSERT_TRUE(test::WriteFileBytes(filler_, std::string(filler, 'f')));
        idle_cleanups = 0;
      }
      // A new helper is not waited for: its opening may need room that only
      // this loop's clean-up can give. It retries by itself, and one that
      // gave up (nothing worked for half a minute) fails the test here.
      if (random() % 3 == 0) {
        EXPECT_EQ(host::Wait(consumer, 0), -1000) << "the consumer gave up";
        host::Kill(consumer);
        test::traffic::Reap(&consumer);
        ++consumer_kills;
        consumer = fleet.StartConsumer(0, false, patient);
      } else {
        EXPECT_EQ(host::Wait(producer, 0), -1000) << "the producer gave up";
        host::Kill(producer);
        test::traffic::Reap(&producer);
        ++producer_kills;
        fleet.NoteProducerDeath();
        producer = fleet.StartProducer(fleet.LastAcknowledged() + 1, kEndless, false, patient);
      }
    }
    // Room for the end: the disk is made larger, as an operator would
    // when the queue's live data has filled it.
    const std::string grow = "mount -o remount,size=4m '" + disk_ + "'";
    ASSERT_EQ(std::system(grow.c_str()), 0);
    fleet.StopProducers();
    EXPECT_EQ(test::traffic::Reap(&producer), 0);
    fleet.FinishConsumers(fleet.LastAcknowledged());
    EXPECT_EQ(test::traffic::Reap(&consumer), 0);
    MoveArchivedSetsOff(dir_, kept);
    fleet.FinalDrain();

    long refused = 0;
    for (int run = 0; run <= producer_kills; ++run) {
      test::traffic::ProducerLedger ledger;
      test::traffic::ReadProducerLedger(fleet.work() + "ledger-" + std::to_string(run), &ledger);
      refused += static_cast<long>(ledger.failed.size());
    }
    const test::traffic::Figures figures = fleet.Reckon(producer_kills, consumer_kills);
    std::printf("%s, refused on the full disk %ld, clean-ups %d, seed %u\n",
                figures.Line("full_disk_killed").c_str(), refused, cleanups, seed);
    EXPECT_GT(refused, 0) << "the disk never filled up";
    test::traffic::ExpectKillsLostNothing(figures, consumer_kills);
    // The parts of refused appends were cut off at once, never published.
    EXPECT_EQ(figures.surfaced, 0);
    EXPECT_EQ(figures.skipped_bytes, 0);
  }
  host::RemoveTree(kept);
}

}  // namespace
}  // namespace quorvel
