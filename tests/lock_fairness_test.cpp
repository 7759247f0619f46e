// The lock is shared fairly between the two sides: a side that comes back
// for the lock again and again cannot keep a waiting side out for as long
// as it goes on. The figures of how the lock is shared are measured in
// bench/fairness_bench.cpp; this test only asks whether the consumer gets
// anything at all while a producer sends without a pause.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "support/helper_process.h"
#include "traffic.h"

namespace quorvel {
namespace {

// Opens the input side of the queue folder args[0], says so with the file
// args[1], then sends args[2] messages "m0", "m1", ... back to back and
// creates the file args[3] once the last Enqueue has returned.
QUORVEL_HELPER(send_back_to_back)(const std::vector<std::string>& args) {
  CFileQueue writer;
  if (writer.Open(args.at(0), 0) != 0) return 3;
  test::Signal(args.at(1));
  const int count = std::stoi(args.at(2));
  for (int seq = 0; seq < count; ++seq) {
    const std::string body = "m" + std::to_string(seq);
    if (writer.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr) != 0) return 4;
  }
  test::Signal(args.at(3));
  writer.Close(0);
  return 0;
}

class LockFairnessTest : public test::QueueDirTest {};

// A producer of the classic pacing holds the lock through a pause of its
// store routines in every Enqueue and takes it again at once: a consumer
// that waits for the lock meanwhile used to get nothing until the producer
// stopped. It must be served while the producer still sends, and take every
// message once, in order.
TEST_F(LockFairnessTest, ConsumerIsServedWhileAClassicProducerSendsBackToBack) {
  constexpr int kMessages = 60;
  CFileQueue reader;
  ASSERT_EQ(reader.Open(dir_.path(), 1), 0);
  host::Child producer;
  {
    const test::traffic::ScopedEnvironment pacing("QUORVEL_PACING", "classic");
    producer = test::StartHelper(
        "send_back_to_back",
        {dir_.path(), dir_.File("ready"), std::to_string(kMessages), dir_.File("done")},
        /*quiet=*/true);
  }
  ASSERT_NE(producer.id, 0);
  ASSERT_TRUE(test::WaitForFile(dir_.File("ready"), &producer));

  char body[20000];
  char name[55];
  int taken = 0;
  int taken_while_sending = 0;
  const std::int64_t deadline = host::NowNs() + test::kPatienceMs * 1000000LL;
  while (taken < kMessages && host::NowNs() < deadline) {
    int length = 0;
    const int result = reader.Dequeue(body, &length, 1, name);
    if (result == -3) continue;
    ASSERT_EQ(result, 0);
    ASSERT_EQ(std::string(body, length), "m" + std::to_string(taken));
    ++taken;
    if (!platform::Default().PathExists(dir_.File("done"))) ++taken_while_sending;
  }
  reader.Close(1);
  EXPECT_EQ(host::Wait(producer, test::kPatienceMs), 0);
  host::Release(&producer);
  EXPECT_EQ(taken, kMessages);
  EXPECT_GT(taken_while_sending, 0);
}

}  // namespace
}  // namespace quorvel
