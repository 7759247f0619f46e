// Openings that meet the other side at work. Both sides opening an empty
// queue directory at the same moment must agree on one fresh store: neither
// may empty what the other has already stored. A consumer opening while the
// producer moves on to new file sets must not take the writer back.
//
// The interleavings are played on purpose with the testing platform's sync
// points, not left to the scheduler: one side is held at a chosen call of
// its opening while the other side opens (and, for the producer, stores its
// messages), and goes on only when the other side has finished or has come
// to a hold of the lock that it cannot get. A side that holds the lock
// across the held call makes the other wait, which releases the held side;
// a side that does not lets the other run through, and the held side's next
// step then shows what it does to a store made behind its back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "queue/file_queue.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"

namespace quorvel {
namespace {

using platform::Call;
using platform::Disposition;
using platform::SyncPoint;
using platform::TestingPlatform;

constexpr int kMessages = 3;

const char* TagOf(int nType) { return nType == 0 ? "producer" : "consumer"; }

struct Interleaving {
  const char* name;
  int nHeldType;  // the side held at `held` while the other side opens
  Call call;
  const char* path_part;
  int nth;
  bool after;
  // The held side's next step of note, an open with this disposition, and
  // how many calls of the held point's kind the side has made when it comes
  // to it (see the rehearsal below).
  const char* next_path_part;
  Disposition next_disposition;
  int calls_by_next;
};

// Opens one side and, for the producer, stores the messages; returns what
// each step answered.
struct SideRun {
  int nOpen = -1;
  std::vector<int> enqueued;
};

void RunSide(CFileQueue& queue, const std::string& dir, int nType, SideRun* run) {
  run->nOpen = queue.Open(dir, nType);
  if (nType != 0 || run->nOpen != 0) return;
  for (int i = 0; i < kMessages; ++i) {
    const std::string body = "m" + std::to_string(i);
    run->enqueued.push_back(queue.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr));
  }
}

SyncPoint HeldPoint(const Interleaving& plan) {
  SyncPoint held;
  held.name = "held";
  held.thread = TagOf(plan.nHeldType);
  held.call = plan.call;
  held.path_part = plan.path_part;
  held.nth = plan.nth;
  held.after = plan.after;
  return held;
}

// A plan names its point by counting calls, so a change to the side's
// opening that adds a call of that kind would move the point somewhere
// else, perhaps inside a hold of the lock where the race cannot happen,
// and the test would pass without playing it. The held side therefore
// first opens alone in another directory (empty, or made by `prepare`),
// stopped at its next step, and the calls of the point's kind made by then
// must be those the plan counted; when they are not, the plan has to be
// looked at again.
void RehearseAlone(platform::ScopedTestingPlatform& os, const Interleaving& plan,
                   const std::function<void(const std::string&)>& prepare = nullptr) {
  test::TempQueueDir dir;
  if (prepare) prepare(dir.path());
  CFileQueue queue;
  os->ResetCounts();
  os->AddSyncPoint(HeldPoint(plan));
  SyncPoint next;
  next.name = "next";
  next.thread = TagOf(plan.nHeldType);
  next.call = Call::Open;
  next.path_part = plan.next_path_part;
  next.disposition = plan.next_disposition;
  os->AddSyncPoint(next);
  os->SyncAfter("next", "counted");
  os->SyncAfter("count", "next");

  SideRun run;
  std::thread side([&] {
    const TestingPlatform::ThreadTag tag(TagOf(plan.nHeldType));
    RunSide(queue, dir.path(), plan.nHeldType, &run);
  });
  os->Process("count");
  const int nCalls = os->Calls(plan.call, plan.path_part);
  const bool bHeldReached = os->Reached("held");
  const std::string calls_so_far = os->RecentCalls();
  os->Process("counted");
  side.join();
  EXPECT_FALSE(os->SyncTimedOut()) << os->RecentCalls();
  EXPECT_TRUE(bHeldReached) << calls_so_far;
  EXPECT_EQ(nCalls, plan.calls_by_next)
      << "the side's opening makes another number of the held point's calls than the plan "
         "counted; its calls up to its next step:\n"
      << calls_so_far;
  EXPECT_EQ(run.nOpen, 0);
  queue.Close(plan.nHeldType);
  os->ClearSyncPoints();
}

// What the consumer delivers, up to `count` messages; a call that finds
// nothing waiting (the end of a set) is tried again a few times.
std::vector<std::string> Deliver(CFileQueue& consumer, std::size_t count) {
  std::vector<std::string> delivered;
  std::vector<char> buffer(20000);
  char name[55];
  int nLen = 0;
  for (int attempt = 0; attempt < 20 && delivered.size() < count; ++attempt) {
    if (consumer.Dequeue(buffer.data(), &nLen, 1, name) == 0) {
      delivered.emplace_back(buffer.data(), nLen);
    }
  }
  return delivered;
}

int Store(CFileQueue& producer, const std::string& body) {
  return producer.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr);
}

int RequestRollover(CFileQueue& producer) { return producer.Enqueue(nullptr, 0, 1, nullptr); }

class ConcurrentOpenTest : public ::testing::TestWithParam<Interleaving> {};

TEST_P(ConcurrentOpenTest, BothSidesOpeningAnEmptyDirectoryLoseNothing) {
  const Interleaving& plan = GetParam();
  const int nHeld = plan.nHeldType;
  const int nOther = 1 - nHeld;
  platform::ScopedTestingPlatform os;
  RehearseAlone(os, plan);
  if (HasFailure()) return;
  test::TempQueueDir dir;
  CFileQueue queues[2];

  os->AddSyncPoint(HeldPoint(plan));
  SyncPoint contended;
  contended.name = "other waits for the lock";
  contended.thread = TagOf(nOther);
  contended.call = Call::WaitLock;
  contended.contended = true;
  os->AddSyncPoint(contended);
  os->SyncAfter("other starts", "held");
  os->SyncAfter("held", "other done");
  os->SyncAfter("held", "other waits for the lock");

  SideRun runs[2];
  std::thread held_side([&] {
    const TestingPlatform::ThreadTag tag(TagOf(nHeld));
    RunSide(queues[nHeld], dir.path(), nHeld, &runs[nHeld]);
  });
  std::thread other_side([&] {
    const TestingPlatform::ThreadTag tag(TagOf(nOther));
    os->Process("other starts");
    RunSide(queues[nOther], dir.path(), nOther, &runs[nOther]);
    os->Process("other done");
  });
  held_side.join();
  other_side.join();
  ASSERT_TRUE(os->Reached("held")) << os->RecentCalls();
  ASSERT_FALSE(os->SyncTimedOut()) << os->RecentCalls();
  ASSERT_EQ(0, runs[0].nOpen);
  ASSERT_EQ(0, runs[1].nOpen);
  os->ClearSyncPoints();

  CFileQueue& consumer = queues[1];
  const std::vector<std::string> delivered = Deliver(consumer, runs[0].enqueued.size());
  std::vector<std::string> acknowledged;
  for (int i = 0; i < static_cast<int>(runs[0].enqueued.size()); ++i) {
    if (runs[0].enqueued[i] == 0) acknowledged.push_back("m" + std::to_string(i));
  }
  EXPECT_EQ(static_cast<int>(acknowledged.size()), kMessages);
  EXPECT_EQ(acknowledged, delivered);
  queues[0].Close(0);
  consumer.Close(1);
}

// The first row is the race that the one hold of the lock in the input
// side's opening closes: the consumer has found NOIN.DAT missing and is
// held before it starts the fresh store, while the producer starts its own
// and stores messages in it. The consumer looks for NOIN.DAT three times
// before it starts the fresh store: before it takes the consumer's place
// (no lock), in the failed opening (inside that opening's own hold) and
// after it (the look that decides on the fresh store); the fourth is inside
// the hold of the open that creates NOIN.DAT. It is held after the third.
// Without
// the one hold the producer runs through and the consumer's fresh store then
// empties its messages, every time.
//
// The second is its mirror: the producer held right after its first write
// of NOIN.DAT, before the set's other files exist. It is held inside the
// write's own hold of the lock, so the consumer's opening always comes to
// wait; what the consumer then finds depends on where it gets in, so this
// row checks that no order loses anything rather than playing one.
INSTANTIATE_TEST_SUITE_P(
    Interleavings, ConcurrentOpenTest,
    ::testing::Values(Interleaving{"ConsumerHeldBeforeStartingTheFreshStore", 1, Call::Exists,
                                   "NOIN.DAT", 3, true, "NOIN.DAT", Disposition::CreateAlways, 4},
                      Interleaving{"ProducerHeldAfterItsFirstWriteOfNoIn", 0, Call::Write,
                                   "NOIN.DAT", 1, true, "PTRIN", Disposition::CreateAlways, 1}),
    [](const ::testing::TestParamInfo<Interleaving>& info) { return info.param.name; });

// The consumer opens a store whose producer moves on meanwhile. Its opening
// reads NOIN.DAT and then the named set's pointer record, each under its own
// hold of the lock; between the two the producer finishes that set and the
// next one. The consumer then finds the set it read marked finished, and
// completing that rollover itself would take NOIN.DAT back to the second set
// and empty its pointer file, behind the producer's back. It is held just
// before it takes the lock for the pointer record: its third wait for the
// lock, after the hold that opens NOIN.DAT (a nested hold does not wait
// again) and the hold that reads it.
TEST(ConcurrentOpenDuringRolloverTest, ConsumerOpeningWhileTheProducerMovesOnTwiceLosesNothing) {
  const Interleaving plan{"ConsumerHeldBeforeReadingThePointerRecord",
                          1,
                          Call::WaitLock,
                          "",
                          3,
                          false,
                          "PTRIN",
                          Disposition::OpenExisting,
                          3};
  const auto store_one_message = [](const std::string& path) {
    CFileQueue producer;
    ASSERT_EQ(producer.Open(path, 0), 0);
    ASSERT_EQ(Store(producer, "m0"), 0);
    producer.Close(0);
  };
  platform::ScopedTestingPlatform os;
  os->PinToday({2005, 3, 14});
  RehearseAlone(os, plan, store_one_message);
  if (HasFailure()) return;

  test::TempQueueDir dir;
  CFileQueue producer;
  CFileQueue consumer;
  ASSERT_EQ(producer.Open(dir.path(), 0), 0);
  ASSERT_EQ(Store(producer, "m0"), 0);
  os->AddSyncPoint(HeldPoint(plan));
  os->SyncAfter("producer moves on", "held");
  os->SyncAfter("held", "producer has moved on twice");

  int nOpen = -1;
  std::thread consumer_side([&] {
    const TestingPlatform::ThreadTag tag(TagOf(1));
    nOpen = consumer.Open(dir.path(), 1);
  });
  os->Process("producer moves on");
  const int results[] = {RequestRollover(producer), Store(producer, "m1"),
                         RequestRollover(producer), Store(producer, "m2")};
  os->Process("producer has moved on twice");
  consumer_side.join();
  ASSERT_TRUE(os->Reached("held")) << os->RecentCalls();
  ASSERT_FALSE(os->SyncTimedOut()) << os->RecentCalls();
  os->ClearSyncPoints();
  EXPECT_EQ(std::vector<int>(std::begin(results), std::end(results)),
            std::vector<int>({0, 0, 0, 0}));
  ASSERT_EQ(nOpen, 0);

  ASSERT_EQ(Store(producer, "m3"), 0);
  EXPECT_EQ(Deliver(consumer, 4), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
  producer.Close(0);
  consumer.Close(1);
}

// A rollover stopped by a kill leaves the writer's new set unfinished, and
// whichever side opens next repairs it. The consumer's opening repairs it
// too, and the producer started after the kill may be storing its first
// messages meanwhile. Each row holds the consumer right after the step of
// its repair that looks at the data file, lets the producer open and store
// two messages, and then lets the consumer finish its repair:
// - the pointer file left empty: the repair publishes the data file's end
//   as it found it, which would take the producer's first message out of
//   the published data, and the producer's next append would cut it off;
// - the data file not yet made: the repair creates it, which would empty
//   the data file that the producer has just made and stored into.
// A repair that holds the lock from its look to its last write makes the
// producer wait instead, which releases the consumer at once.
struct StoppedRollover {
  const char* name;
  bool empty_pointer_file;  // else: the data file is missing
  Call call;
};

class OpeningAfterStoppedRolloverTest : public ::testing::TestWithParam<StoppedRollover> {};

TEST_P(OpeningAfterStoppedRolloverTest, ProducersFirstMessagesSurviveTheConsumersRepair) {
  const StoppedRollover& c = GetParam();
  platform::ScopedTestingPlatform os;
  os->PinToday({2005, 3, 14});
  test::TempQueueDir dir;
  {
    CFileQueue killed;
    ASSERT_EQ(killed.Open(dir.path(), 0), 0);
    ASSERT_EQ(Store(killed, "m0"), 0);
    ASSERT_EQ(RequestRollover(killed), 0);
    killed.Close(0);
  }
  // The new set is the one NOIN.DAT names now.
  const std::string file_no = test::ReadFileBytes(dir.File("NOIN.DAT"));
  ASSERT_EQ(file_no.size(), 12u);
  if (c.empty_pointer_file) {
    ASSERT_TRUE(test::WriteFileBytes(dir.File("PTRIN" + file_no + ".DAT"), ""));
  } else {
    ASSERT_TRUE(host::RemoveFile(dir.File("DATA" + file_no + ".DAT")));
  }

  SyncPoint held;
  held.name = "held";
  held.thread = TagOf(1);
  held.call = c.call;
  held.path_part = "DATA";
  held.after = true;
  os->AddSyncPoint(held);
  SyncPoint contended;
  contended.name = "producer waits for the lock";
  contended.thread = TagOf(0);
  contended.call = Call::WaitLock;
  contended.contended = true;
  os->AddSyncPoint(contended);
  os->SyncAfter("producer starts", "held");
  os->SyncAfter("held", "producer done");
  os->SyncAfter("held", "producer waits for the lock");

  CFileQueue consumer;
  CFileQueue producer;
  int nConsumerOpen = -1;
  std::vector<int> results;
  std::thread consumer_side([&] {
    const TestingPlatform::ThreadTag tag(TagOf(1));
    nConsumerOpen = consumer.Open(dir.path(), 1);
  });
  std::thread producer_side([&] {
    const TestingPlatform::ThreadTag tag(TagOf(0));
    os->Process("producer starts");
    results.push_back(producer.Open(dir.path(), 0));
    results.push_back(Store(producer, "m1"));
    results.push_back(Store(producer, "m2"));
    os->Process("producer done");
  });
  consumer_side.join();
  producer_side.join();
  ASSERT_TRUE(os->Reached("held")) << os->RecentCalls();
  ASSERT_FALSE(os->SyncTimedOut()) << os->RecentCalls();
  os->ClearSyncPoints();
  ASSERT_EQ(nConsumerOpen, 0);
  ASSERT_EQ(results, (std::vector<int>{0, 0, 0}));

  ASSERT_EQ(Store(producer, "m3"), 0);
  EXPECT_EQ(Deliver(consumer, 4), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
  producer.Close(0);
  consumer.Close(1);
}

INSTANTIATE_TEST_SUITE_P(
    Repairs, OpeningAfterStoppedRolloverTest,
    ::testing::Values(
        StoppedRollover{"EmptyPointerFileHeldAfterMeasuringTheData", true, Call::Seek},
        StoppedRollover{"MissingDataFileHeldAfterFindingItMissing", false, Call::Exists}),
    [](const ::testing::TestParamInfo<StoppedRollover>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel
