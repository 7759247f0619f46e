// Both sides opening an empty queue directory at the same moment must agree
// on one fresh store: neither may empty what the other has already stored.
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

#include <string>
#include <thread>
#include <vector>

#include "platform/testing/testing_platform.h"
#include "queue/file_queue.h"
#include "support/helper_process.h"

namespace quorvel {
namespace {

using platform::Call;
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

class ConcurrentOpenTest : public ::testing::TestWithParam<Interleaving> {};

TEST_P(ConcurrentOpenTest, BothSidesOpeningAnEmptyDirectoryLoseNothing) {
  const Interleaving& plan = GetParam();
  const int nHeld = plan.nHeldType;
  const int nOther = 1 - nHeld;
  platform::ScopedTestingPlatform os;
  test::TempQueueDir dir;
  CFileQueue queues[2];

  SyncPoint held;
  held.name = "held";
  held.thread = TagOf(nHeld);
  held.call = plan.call;
  held.path_part = plan.path_part;
  held.nth = plan.nth;
  held.after = plan.after;
  os->AddSyncPoint(held);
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
  std::vector<std::string> delivered;
  std::vector<char> buffer(20000);
  char name[55];
  int nLen = 0;
  for (int attempt = 0; attempt < 20 && delivered.size() < runs[0].enqueued.size(); ++attempt) {
    if (consumer.Dequeue(buffer.data(), &nLen, 1, name) == 0) {
      delivered.emplace_back(buffer.data(), nLen);
    }
  }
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
// side's opening closes: the consumer has found NOIN.DAT missing (its
// second look, the one after the failed opening; the first is inside that
// opening's own hold) and is held before it starts the fresh store, while
// the producer starts its own and stores messages in it. Without the one
// hold the producer runs through and the consumer's fresh store then
// empties its messages, every time.
//
// The second is its mirror: the producer held right after its first write
// of NOIN.DAT, before the set's other files exist. It is held inside the
// write's own hold of the lock, so the consumer's opening always comes to
// wait; what the consumer then finds depends on where it gets in.
INSTANTIATE_TEST_SUITE_P(Interleavings, ConcurrentOpenTest,
                         ::testing::Values(Interleaving{"ConsumerHeldBeforeStartingTheFreshStore",
                                                        1, Call::Exists, "NOIN.DAT", 2, true},
                                           Interleaving{"ProducerHeldAfterItsFirstWriteOfNoIn", 0,
                                                        Call::Write, "NOIN.DAT", 1, true}),
                         [](const ::testing::TestParamInfo<Interleaving>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace quorvel
