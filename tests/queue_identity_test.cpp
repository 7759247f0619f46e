// One process, more than one queue folder: what a side remembers between
// calls belongs to one opening of one store. A program that drains one queue
// and then opens another, or whose queue folder is removed and made again,
// gets every message of the store it opens now, even where its file sets
// have the same numbers as those of the store before.
//
// The tests go through the four exported functions, as a program does, so
// that the process's own two endpoints are the ones that move between
// folders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consumer_store.h"
#include "host/host.h"
#include "quorvel.h"

namespace quorvel {
namespace {

// A body that tells its queue, its round and its place apart, padded to a
// length of its queue's own, so that the sets of two queues have other ends.
std::string Body(const std::string& queue, int round, int index, std::size_t length) {
  std::string body = queue + "-" + std::to_string(round) + "-" + std::to_string(index) + ":";
  body.resize(length, static_cast<char>('a' + index % 26));
  return body;
}

class QueueIdentityTest : public test::StoreTest {
 protected:
  ~QueueIdentityTest() override {
    CloseQueue(0);
    CloseQueue(1);
  }

  // Sends `bodies` through the process's producer, with a requested rollover
  // after the first `rollover_after` of them, so that the consumer's set is
  // one the writer has left.
  static void Send(const std::string& dir, const std::vector<std::string>& bodies,
                   std::size_t rollover_after) {
    ASSERT_EQ(OpenQueue(dir.c_str(), 0), 0);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (i == rollover_after) {
        ASSERT_EQ(Enqueue(nullptr, 0, 1, nullptr), 0);
      }
      ASSERT_EQ(Enqueue(bodies[i].data(), static_cast<int>(bodies[i].size()), 0, nullptr), 0);
    }
    ASSERT_EQ(CloseQueue(0), 0);
  }

  // Takes messages out of the open output side, consuming them, until a few
  // calls in a row find nothing (the move to a next set answers -3 once).
  static std::vector<std::string> DrainOpen() {
    std::vector<std::string> got;
    std::vector<char> buffer(20000);
    char attachment[55];
    for (int idle = 0; idle < 3;) {
      int length = 0;
      const int rc = Dequeue(buffer.data(), &length, 1, attachment);
      if (rc == 0) {
        got.emplace_back(buffer.data(), static_cast<std::size_t>(length));
        idle = 0;
      } else {
        EXPECT_EQ(rc, -3);
        if (rc != -3) break;
        ++idle;
      }
    }
    return got;
  }

  static std::vector<std::string> Drain(const std::string& dir) {
    EXPECT_EQ(OpenQueue(dir.c_str(), 1), 0);
    std::vector<std::string> got = DrainOpen();
    EXPECT_EQ(CloseQueue(1), 0);
    return got;
  }

  test::TempQueueDir other_;
};

// Queue A's first set ends earlier than queue B's set of the same number: a
// reader that carried A's end over to B would read B's set only that far and
// pass over the rest as damage.
TEST_F(QueueIdentityTest, DrainingOneQueueThenAnotherWithSetsOfTheSameNumbersLosesNothing) {
  const std::vector<std::string> a = {Body("a", 0, 0, 10), Body("a", 0, 1, 10)};
  const std::vector<std::string> b = {Body("b", 0, 0, 200), Body("b", 0, 1, 200),
                                      Body("b", 0, 2, 200), Body("b", 0, 3, 200)};
  Send(dir_.path(), a, 1);
  Send(other_.path(), b, 3);
  ASSERT_EQ(Get(PtrIn(0)).substr(10), " 1") << "set 0 of A is one the writer has left";

  EXPECT_EQ(Drain(dir_.path()), a);
  EXPECT_EQ(Drain(other_.path()), b);
}

// Both sides move between the two folders in turn, many times, with bodies
// of another length in each folder and a rollover in every round.
TEST_F(QueueIdentityTest, BothSidesOnTwoFoldersInTurnDeliverEveryMessageOfEach) {
  for (int round = 0; round < 12; ++round) {
    const bool first = round % 2 == 0;
    const std::string& dir = first ? dir_.path() : other_.path();
    const std::string name = first ? "a" : "b";
    const std::size_t length = first ? 20 + round : 300 + 7 * round;
    std::vector<std::string> bodies;
    for (int i = 0; i < 4; ++i) bodies.push_back(Body(name, round, i, length));
    Send(dir, bodies, 2);
    ASSERT_EQ(Drain(dir), bodies) << "round " << round;
  }
}

// The folder removed with everything in it and made again at the same path
// while the output side is open, and a new store written there whose sets
// have the numbers of the old one: once the consumer opens again, every
// message of the new store arrives, in order.
TEST_F(QueueIdentityTest, FolderMadeAgainUnderAnOpenConsumerIsReadWhole) {
  const std::vector<std::string> old_store = {Body("old", 0, 0, 10), Body("old", 0, 1, 10)};
  Send(dir_.path(), old_store, 1);
  ASSERT_EQ(OpenQueue(dir_.path().c_str(), 1), 0);
  ASSERT_EQ(DrainOpen(), old_store);

  const std::string folder = dir_.path().substr(0, dir_.path().size() - 1);
  if (!host::RemoveTree(folder)) {
    // Windows refuses to remove files that are open without delete sharing.
    CloseQueue(1);
    GTEST_SKIP() << "the system keeps an open queue folder from being removed";
  }
  ASSERT_TRUE(host::MakeDirectory(folder));
  ASSERT_TRUE(host::MakeDirectory(dir_.File("Attachment")));
  ASSERT_TRUE(host::MakeDirectory(dir_.File("Archive")));
  const std::vector<std::string> new_store = {Body("new", 0, 0, 150), Body("new", 0, 1, 150),
                                              Body("new", 0, 2, 150)};
  Send(dir_.path(), new_store, 2);

  // Whatever the open side answers meanwhile, nothing of the old store comes
  // again and nothing of the new one is passed over.
  std::vector<std::string> got = DrainOpen();
  EXPECT_EQ(CloseQueue(1), 0);
  for (const std::string& body : Drain(dir_.path())) got.push_back(body);
  EXPECT_EQ(got, new_store);
}

}  // namespace
}  // namespace quorvel
