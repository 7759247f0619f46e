// Several threads on one side, through the C API: two producer threads and
// two consumer threads at once deliver every message exactly once, each
// producer's messages in the order it sent them, across file-set rollovers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvel.h"
#include "support/helper_process.h"

namespace quorvel {
namespace {

constexpr int kProducers = 2;
constexpr int kConsumers = 2;
constexpr int kPerProducer = 1200;
// Bodies large enough that the run crosses the data file's limit a few
// times, so that the consumers also move on from set to set together.
constexpr int kBodySize = 1500;

std::string Body(int producer, int index) {
  char head[32];
  std::snprintf(head, sizeof head, "p%d-%06d-", producer, index);
  std::string body(head);
  body.resize(kBodySize, static_cast<char>('a' + (index % 26)));
  return body;
}

TEST(ThreadSidesTest, TwoProducerAndTwoConsumerThreadsDeliverEveryMessageOnce) {
  test::TempQueueDir dir;
  ASSERT_EQ(OpenQueue(dir.path().c_str(), QUORVEL_INPUT), QUORVEL_OK);
  ASSERT_EQ(OpenQueue(dir.path().c_str(), QUORVEL_OUTPUT), QUORVEL_OK);

  std::atomic<int> failures{0};
  std::atomic<int> received{0};
  std::mutex mutex;
  std::map<std::string, int> seen;
  // Per consumer thread and producer: the last index taken, for the order.
  std::vector<std::vector<int>> last(kConsumers, std::vector<int>(kProducers, -1));
  std::atomic<int> out_of_order{0};

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const std::string body = Body(p, i);
        if (Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr) != QUORVEL_OK) {
          ++failures;
        }
      }
    });
  }
  const int total = kProducers * kPerProducer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      std::vector<char> buffer(QUORVEL_BUFFER_SIZE);
      char name[QUORVEL_ATTACH_NAME_SIZE];
      while (received.load() < total && std::chrono::steady_clock::now() < deadline) {
        int length = 0;
        const int rc = Dequeue(buffer.data(), &length, 1, name);
        if (rc == QUORVEL_NO_MESSAGE) continue;
        if (rc != QUORVEL_OK) {
          ++failures;
          continue;
        }
        const std::string body(buffer.data(), static_cast<std::size_t>(length));
        int producer = -1;
        int index = -1;
        if (std::sscanf(body.c_str(), "p%d-%d-", &producer, &index) != 2 || producer < 0 ||
            producer >= kProducers || body != Body(producer, index)) {
          ++failures;
          continue;
        }
        // Two threads of one consumer share one stream: each sees every
        // producer's messages in rising order.
        if (index <= last[c][producer]) ++out_of_order;
        last[c][producer] = index;
        std::lock_guard<std::mutex> guard(mutex);
        ++seen[body.substr(0, 10)];
        ++received;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_EQ(received.load(), total);
  EXPECT_EQ(static_cast<int>(seen.size()), total);
  int twice = 0;
  for (const auto& entry : seen) twice += entry.second > 1;
  EXPECT_EQ(twice, 0);
  // Nothing is left behind.
  std::vector<char> buffer(QUORVEL_BUFFER_SIZE);
  char name[QUORVEL_ATTACH_NAME_SIZE];
  int length = 0;
  int rc = QUORVEL_NO_MESSAGE;
  for (int i = 0; i < 3 && rc == QUORVEL_NO_MESSAGE; ++i) {
    rc = Dequeue(buffer.data(), &length, 1, name);
  }
  EXPECT_EQ(rc, QUORVEL_NO_MESSAGE);
  EXPECT_EQ(CloseQueue(QUORVEL_INPUT), QUORVEL_OK);
  EXPECT_EQ(CloseQueue(QUORVEL_OUTPUT), QUORVEL_OK);
}

}  // namespace
}  // namespace quorvel
