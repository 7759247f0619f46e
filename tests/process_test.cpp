// A producer and a consumer in two real processes on one queue, through the
// public functions: thousands of messages with size and requested rollovers,
// both sides restarted while the other runs, checked in order and exactly
// once, and the file sets archived whole behind the reader.
//
// The helper processes defined here (traffic_producer, traffic_consumer) are
// also the ones the crash tests kill.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "quorvel.h"
#include "store/formats.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"
#include "traffic.h"

namespace quorvel {
namespace {

using test::traffic::Arg;
using test::traffic::ArgLong;

// Opens a side, trying again for a while: the other process may be in the
// middle of a rollover that leaves the store briefly unopenable, and on a
// full disk (`patient`) the opening's repairs wait for room.
bool OpenWithRetries(const std::string& dir, int side, bool patient = false) {
  for (int attempt = 0; attempt < (patient ? 6000 : 500); ++attempt) {
    if (OpenQueue(dir.c_str(), side) == 0) return true;
    CloseQueue(side);
    host::SleepMs(patient ? 5 : 2);
  }
  return false;
}

// Sends messages first..last (see traffic.h), asking for a new file set
// before every message whose number is a multiple of `roll`. After each
// Enqueue it appends "A <seq>" (0) or "F <seq>" (anything else) to its
// ledger, so that whoever kills it knows what was acknowledged. A failed
// Enqueue is retried after reopening the side, as a caller would; with
// `patient` 1 it is retried after a pause, for as long as a full disk may
// take to get room again. With `torn` N (not 0) the process ends in the
// middle of one of its record writes, chosen from N, as a kill inside the
// write would end it (in a data file, or in the file `torn_in` names). With
// `pause`, it waits that many milliseconds after
// each message.
// Args: dir, first, last, ledger, ready, stop, roll, real, patient, torn,
// pause, attach, and the size rule. With `attach` N (not 0) every N-th
// message goes with an attachment: a file of the message's body, written
// into the ledger's folder before the send.
QUORVEL_HELPER(traffic_producer)(const std::vector<std::string>& args) {
  const std::string dir = Arg(args, "dir");
  const long first = ArgLong(args, "first");
  const long last = ArgLong(args, "last");
  const long roll = ArgLong(args, "roll");
  const std::string stop = Arg(args, "stop");
  const long pause = ArgLong(args, "pause");
  const long attach = ArgLong(args, "attach");
  const std::string attachment = Arg(args, "ledger") + ".attachment";
  const test::traffic::SizeRule rule = test::traffic::RuleFromArgs(args);
  // Without real pauses the library's 10 ms waits are only counted, which
  // keeps thousands of messages fast.
  std::optional<platform::ScopedTestingPlatform> os;
  if (ArgLong(args, "real") == 0) os.emplace();

  std::FILE* ledger = std::fopen(Arg(args, "ledger").c_str(), "ab");
  if (ledger == nullptr) return 2;
  const bool patient = ArgLong(args, "patient") != 0;
  if (!OpenWithRetries(dir, 0, patient)) return 3;
  test::Signal(Arg(args, "ready"));
  const long torn = ArgLong(args, "torn");
  if (torn != 0 && os) {
    // In a data file anything from one byte to a whole record may reach the
    // file. A pointer record (torn_in=PTRIN) is one small write, which a
    // kill lets through whole or not at all; not at all leaves a rollover's
    // new pointer file empty.
    const std::string torn_in = Arg(args, "torn_in", "DATA");
    const int bytes = torn_in == "DATA" ? static_cast<int>(1 + (torn / 40) % 700)
                                        : static_cast<int>((torn / 40) % 2) * 1000;
    (*os)->ExitInsideWrite(static_cast<int>(1 + torn % 40), bytes, torn_in);
  }

  for (long seq = first; seq <= last; ++seq) {
    if (!stop.empty() && platform::Default().PathExists(stop)) break;
    // The wrapper remembers every call; forget them now and then.
    if (os && seq % 256 == 0) (*os)->ResetCounts();
    if (roll > 0 && seq % roll == 0 && Enqueue(nullptr, 0, 1, nullptr) != 0 && !patient) {
      CloseQueue(0);
      if (!OpenWithRetries(dir, 0)) return 3;
    }
    const std::string body = test::traffic::Body(seq, rule);
    const bool attached = attach > 0 && seq % attach == 0;
    if (attached && !test::WriteFileBytes(attachment, body)) return 2;
    const char* attach_file = attached ? attachment.c_str() : nullptr;
    int failures = 0;
    bool stored = true;
    while (Enqueue(body.data(), static_cast<int>(body.size()), 0, attach_file) != 0) {
      std::fprintf(ledger, "F %ld\n", seq);
      std::fflush(ledger);
      if (++failures > (patient ? 6000 : 100)) return 4;
      if (patient) {
        // -1 means "try again": the side stays open.
        host::SleepMs(5);
        stored = stop.empty() || !platform::Default().PathExists(stop);
        if (!stored) break;
        continue;
      }
      CloseQueue(0);
      if (!OpenWithRetries(dir, 0)) return 3;
    }
    if (!stored) break;
    std::fprintf(ledger, "A %ld\n", seq);
    std::fflush(ledger);
    if (pause > 0) host::SleepMs(static_cast<int>(pause));
  }
  CloseQueue(0);
  std::fclose(ledger);
  return 0;
}

// Takes messages: a peek, the body appended to the log, then the commit,
// which must return the same message. Ends after `max` messages (0: no
// limit), or once the finish file exists and names a number it has taken,
// or when the finish file exists and nothing came for a long run of calls.
// Args: dir, log, ready, finish, max, real, patient.
QUORVEL_HELPER(traffic_consumer)(const std::vector<std::string>& args) {
  const std::string dir = Arg(args, "dir");
  const std::string finish = Arg(args, "finish");
  const long max = ArgLong(args, "max");
  const bool patient = ArgLong(args, "patient") != 0;
  std::optional<platform::ScopedTestingPlatform> os;
  if (ArgLong(args, "real") == 0) os.emplace();

  std::FILE* log = std::fopen(Arg(args, "log").c_str(), "ab");
  if (log == nullptr) return 2;
  if (!OpenWithRetries(dir, 1, patient)) return 3;
  test::Signal(Arg(args, "ready"));

  std::vector<char> peeked(QUORVEL_BUFFER_SIZE);
  std::vector<char> taken(QUORVEL_BUFFER_SIZE);
  char peeked_name[QUORVEL_ATTACH_NAME_SIZE];
  char taken_name[QUORVEL_ATTACH_NAME_SIZE];
  long count = 0;
  long last_seq = -1;
  int idle = 0;
  int errors = 0;
  for (;;) {
    if (os && count % 256 == 0) (*os)->ResetCounts();
    int length = 0;
    const int result = Dequeue(peeked.data(), &length, 0, peeked_name);
    if (result == 0) {
      std::fwrite(peeked.data(), 1, static_cast<std::size_t>(length), log);
      std::fputc('\n', log);
      std::fflush(log);
      // The commit rereads the writer's state, which a producer that died
      // in the middle of a rollover can leave unreadable for a moment (the
      // answer is then -3): commit again until it goes through, so that a
      // message comes twice only when this process dies between its peek
      // and its commit.
      int taken_length = 0;
      int commit_failures = 0;
      while (Dequeue(taken.data(), &taken_length, 1, taken_name) != 0) {
        if (++commit_failures > 2000) return 3;
        host::SleepMs(1);
      }
      if (taken_length != length ||
          std::memcmp(taken.data(), peeked.data(), static_cast<std::size_t>(length)) != 0) {
        std::fprintf(stderr, "the commit delivered another message than the peek\n");
        return 5;
      }
      last_seq = test::traffic::SeqOf(std::string(peeked.data(), static_cast<std::size_t>(length)));
      idle = 0;
      errors = 0;
      if (max > 0 && ++count >= max) break;
      continue;
    }
    if (result == -3) {
      const std::string final_seq = test::traffic::Slurp(finish);
      if (!final_seq.empty() &&
          (last_seq >= std::strtol(final_seq.c_str(), nullptr, 10) || ++idle > 2000)) {
        break;
      }
      host::SleepMs(1);
      continue;
    }
    // An error: the store may be between two states of a crashed or
    // concurrent rollover. Open the side again, as a caller would; with
    // `patient` 1 (a full disk) try again after a pause, the side open.
    if (patient) {
      if (++errors > 6000) return 3;
      host::SleepMs(5);
      continue;
    }
    if (++errors > 200) return 3;
    CloseQueue(1);
    if (!OpenWithRetries(dir, 1)) return 3;
  }
  CloseQueue(1);
  std::fclose(log);
  return 0;
}

struct TrafficCase {
  const char* name;
  long messages;  // natively; fewer in Windows builds
  long windows_messages;
  int producer_runs;    // the producer is restarted between runs
  long consumer_batch;  // the consumer is restarted after this many
  long roll_every;
  test::traffic::SizeRule rule;
  bool real_sleep;
};

class TrafficTest : public test::QueueDirTest, public ::testing::WithParamInterface<TrafficCase> {};

// Producer and consumer run at the same time; each is restarted several
// times while the other goes on.
TEST_P(TrafficTest, DeliversEverythingInOrderExactlyOnce) {
  const TrafficCase& c = GetParam();
  const long messages = test::traffic::EnvCount(
      "QUORVEL_PROCESS_MESSAGES", test::traffic::WindowsBuild() ? c.windows_messages : c.messages);
  test::traffic::Fleet fleet(dir_.path(), c.rule, c.roll_every, c.real_sleep);

  const long per_run = (messages + c.producer_runs - 1) / c.producer_runs;
  long next_first = 0;
  host::Child producer = fleet.StartProducer(0, per_run - 1);
  next_first = per_run;
  host::Child consumer = fleet.StartConsumer(c.consumer_batch);
  bool producing = true;
  bool finish_told = false;
  int consumer_starts = 1;
  const int max_consumer_starts = static_cast<int>(messages / c.consumer_batch) + 20;
  while (producer.id != 0 || consumer.id != 0) {
    if (producer.id != 0 && host::Wait(producer, 0) != -1000) {
      ASSERT_EQ(test::traffic::Reap(&producer), 0) << "a producer failed";
      if (next_first < messages) {
        producer = fleet.StartProducer(next_first, std::min(next_first + per_run, messages) - 1);
        next_first += per_run;
      } else {
        producing = false;
      }
    }
    if (!producing && !finish_told) {
      fleet.FinishConsumers(messages - 1);
      finish_told = true;
    }
    if (consumer.id != 0 && host::Wait(consumer, 0) != -1000) {
      ASSERT_EQ(test::traffic::Reap(&consumer), 0) << "a consumer failed";
      const bool done = finish_told && fleet.Reckon(0, 0).delivered >= messages;
      if (!done) {
        ASSERT_LT(consumer_starts++, max_consumer_starts) << "the consumers never got everything";
        consumer = fleet.StartConsumer(c.consumer_batch);
      }
    }
    host::SleepMs(2);
  }
  fleet.FinalDrain();

  const test::traffic::Figures figures = fleet.Reckon(0, 0);
  const long file_sets = static_cast<long>(test::traffic::ListFileSets(dir_.path()).size());
  std::printf("%s, file sets %ld\n", figures.Line(c.name).c_str(), file_sets);
  // The rollovers did happen: one per requested number at least, and one
  // per 1.4 MB of data.
  if (c.roll_every > 0) {
    EXPECT_GE(file_sets, messages / c.roll_every);
  }
  // Without crashes nothing may repeat: every message once, in order.
  EXPECT_EQ(figures.acknowledged, messages + 1);
  EXPECT_EQ(figures.delivered, messages + 1);
  EXPECT_EQ(figures.lost, 0);
  EXPECT_EQ(figures.stored_twice, 0);
  EXPECT_EQ(figures.resent, 0);
  EXPECT_EQ(figures.redelivered, 0);
  EXPECT_EQ(figures.invented, 0);
  EXPECT_EQ(figures.out_of_order, 0);
  EXPECT_EQ(figures.skipped_bytes, 0);
}

INSTANTIATE_TEST_SUITE_P(Traffic, TrafficTest,
                         ::testing::Values(
                             // Small bodies, a big one every 7th: a size rollover about every
                             // hundred messages, a requested one every 97.
                             TrafficCase{"size_and_requested_rollovers", 4000, 2500, 4, 700, 97,
                                         test::traffic::SizeRule{16, 600, 7, 19934}, false},
                             // Bodies up to the largest allowed, no requested rollovers.
                             TrafficCase{"large_bodies", 600, 400, 3, 150, 0,
                                         test::traffic::SizeRule{1, 19934, 0, 0}, false},
                             // With the library's real pauses, as callers run it: fewer messages.
                             TrafficCase{"real_time", 120, 80, 2, 50, 25,
                                         test::traffic::SizeRule{16, 3000, 0, 0}, true}),
                         [](const ::testing::TestParamInfo<TrafficCase>& info) {
                           return std::string(info.param.name);
                         });

// The testing platform with one more trick: it runs an action right after
// the next read of NOIN.DAT, in the reading thread, while that thread holds
// the queue's lock. That places another side's operations exactly between
// two steps of an opening, which holds the lock only inside each step.
class InterleavingPlatform : public platform::TestingPlatform {
 public:
  void AfterNextFileNumberRead(std::function<void()> action) { action_ = std::move(action); }

  platform::FileHandle OpenFile(const std::string& path,
                                platform::Disposition disposition) override {
    const platform::FileHandle file = TestingPlatform::OpenFile(path, disposition);
    if (path.find("NOIN.DAT") != std::string::npos) file_numbers_[file] = true;
    return file;
  }
  void CloseFile(platform::FileHandle file) override {
    file_numbers_.erase(file);
    TestingPlatform::CloseFile(file);
  }
  int ReadAt(platform::FileHandle file, std::int64_t offset, void* buffer, int count) override {
    const int read = TestingPlatform::ReadAt(file, offset, buffer, count);
    if (action_ && file_numbers_.count(file)) {
      std::function<void()> action = std::move(action_);
      action_ = nullptr;
      action();
    }
    return read;
  }

 private:
  std::function<void()> action_;
  std::map<platform::FileHandle, bool> file_numbers_;
};

class InterleavingTest : public test::QueueDirTest {
 protected:
  InterleavingTest() { platform::Install(&os_); }
  ~InterleavingTest() override { platform::Install(nullptr); }

  void Send(CFileQueue& producer, long seq) {
    const std::string body = test::traffic::Body(seq, test::traffic::SizeRule{});
    ASSERT_EQ(producer.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr), 0);
  }

  InterleavingPlatform os_;
};

// The consumer opens while the producer is a few rollovers ahead of what
// the opening read first: it read NOIN.DAT naming set X, then the producer
// finished X, Y and went on to Z, and the opening found X marked finished.
// Completing "X's half-done rollover" from that stale reading would take
// NOIN.DAT back to Y and empty Y's pointer file; the producer would then
// append to Y behind the reader's back. The opening must leave the writer
// where it is, and every message must come out once, in order.
TEST_F(InterleavingTest, ConsumerOpeningDuringProducerRolloversLeavesTheWriterWhereItIs) {
  CFileQueue producer;
  ASSERT_EQ(producer.Open(dir_.path(), 0), 0);
  Send(producer, 0);
  std::string writer_set;
  os_.AfterNextFileNumberRead([&] {
    ASSERT_EQ(producer.Enqueue(nullptr, 0, 1, nullptr), 0);
    Send(producer, 1);
    ASSERT_EQ(producer.Enqueue(nullptr, 0, 1, nullptr), 0);
    Send(producer, 2);
    writer_set = test::traffic::Slurp(dir_.File("NOIN.DAT"));
  });
  CFileQueue consumer;
  ASSERT_EQ(consumer.Open(dir_.path(), 1), 0);
  ASSERT_EQ(writer_set.size(), 12u) << "the producer's rollovers did not run";
  EXPECT_EQ(test::traffic::Slurp(dir_.File("NOIN.DAT")), writer_set);

  Send(producer, 3);
  std::vector<long> delivered;
  std::vector<char> body(QUORVEL_BUFFER_SIZE);
  char name[QUORVEL_ATTACH_NAME_SIZE];
  for (int calls = 0; calls < 50; ++calls) {
    int length = 0;
    if (consumer.Dequeue(body.data(), &length, 1, name) == 0) {
      delivered.push_back(test::traffic::SeqOf(std::string(body.data(), length)));
    }
  }
  EXPECT_EQ(delivered, (std::vector<long>{0, 1, 2, 3}));
  consumer.Close(1);
  producer.Close(0);
}

}  // namespace
}  // namespace quorvel
