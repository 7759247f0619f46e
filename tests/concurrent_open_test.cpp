// Both sides opening an empty queue directory at the same moment must agree
// on one fresh store: neither may empty what the other has already stored.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "queue/file_queue.h"
#include "support/helper_process.h"

namespace quorvel {
namespace {

class ConcurrentOpenTest : public ::testing::Test {};

TEST_F(ConcurrentOpenTest, ProducerAndConsumerOpeningAnEmptyDirectoryLoseNothing) {
  constexpr int kRounds = 12;
  constexpr int kMessages = 3;
  for (int round = 0; round < kRounds; ++round) {
    test::TempQueueDir dir;
    CFileQueue producer;
    CFileQueue consumer;
    int nProducerOpen = -1;
    int nConsumerOpen = -1;
    std::vector<int> results;
    std::thread reader([&] { nConsumerOpen = consumer.Open(dir.path(), 1); });
    std::thread writer([&] {
      nProducerOpen = producer.Open(dir.path(), 0);
      for (int i = 0; i < kMessages; ++i) {
        const std::string body = "m" + std::to_string(i);
        results.push_back(producer.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr));
      }
    });
    reader.join();
    writer.join();
    ASSERT_EQ(0, nProducerOpen);
    ASSERT_EQ(0, nConsumerOpen);

    std::vector<std::string> delivered;
    std::vector<char> buffer(20000);
    char name[55];
    int nLen = 0;
    for (int attempt = 0; attempt < 20 && delivered.size() < results.size(); ++attempt) {
      if (consumer.Dequeue(buffer.data(), &nLen, 1, name) == 0) {
        delivered.emplace_back(buffer.data(), nLen);
      }
    }
    std::vector<std::string> acknowledged;
    for (int i = 0; i < kMessages; ++i) {
      if (results[i] == 0) acknowledged.push_back("m" + std::to_string(i));
    }
    EXPECT_EQ(acknowledged, delivered) << "round " << round;
    producer.Close(0);
    consumer.Close(1);
  }
}

}  // namespace
}  // namespace quorvel
