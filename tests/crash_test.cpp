// Crashes: producers and consumers killed outright (SIGKILL, TerminateProcess)
// at random moments while they run, a lock holder killed while it holds the
// queue's lock, and a process ended right after each single write of an
// append, a rollover of either side and a commit. After every crash the
// next open of either side must resume, and a final drain must deliver every
// acknowledged message, in order, stored once, with every file set whole in
// the queue folder or in the Archive folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "platform/settings.h"
#include "queue/file_queue.h"
#include "store/formats.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"
#include "support/queue_fields.h"
#include "support/store_bytes.h"
#include "traffic.h"
#include "worker/queue_worker.h"

namespace quorvel {
namespace {

using test::traffic::Arg;
using test::traffic::ArgLong;
using test::traffic::EnvCount;
using test::traffic::Fleet;
using test::traffic::Reap;
using test::traffic::SizeRule;
using test::traffic::WindowsBuild;

// ---------------------------------------------------------------------------
// Random kills.

// Who dies: killed from outside at a random moment, or (TornProducer) a
// producer that ends itself in the middle of one of its record writes, so
// that a part of the record reaches the file.
// TornPointerAndConsumer: a producer that ends itself inside one of its
// pointer-file writes (a rollover's among them, which can leave the new
// set's pointer file empty or the set without its data file), the consumer
// killed with it, and both started again together, so that their openings
// repair what the producer left while the new producer stores its first
// messages.
enum class Victims { Producer, Consumer, Both, TornProducer, TornPointerAndConsumer };

struct KillCase {
  const char* name;
  Victims victims;
  // What the producers send: small bodies with a big one every 9th, or
  // bodies of up to the largest size with attachments.
  SizeRule rule = SizeRule{16, 500, 9, 19934};
  long attach_every = 0;
};

class KillTest : public test::QueueDirTest, public ::testing::WithParamInterface<KillCase> {};

// A helper that has ended by itself, before anyone killed it, has failed.
void ExpectStillRunning(const host::Child& child, const char* what) {
  const int code = host::Wait(child, 0);
  EXPECT_EQ(code, -1000) << "the " << what << " ended by itself with " << code;
}

// The producer and the consumer of a kill run: each is killed and started
// again in turn, and the kills are counted for the reckoning.
class KilledPair {
 public:
  KilledPair(Fleet& fleet, long producer_total) : fleet_(fleet), producer_total_(producer_total) {}

  void Start(std::vector<std::string> producer_extra = {}) {
    producer_ = fleet_.StartProducer(0, producer_total_, true, std::move(producer_extra));
    consumer_ = fleet_.StartConsumer(0);
  }
  // Kills the producer (unless it has ended itself, as a torn one does) and
  // starts the next one after the last acknowledged message.
  void KillProducer(bool wait_ready, std::vector<std::string> extra = {}) {
    ExpectStillRunning(producer_, "producer");
    host::Kill(producer_);
    Reap(&producer_);
    RestartProducer(wait_ready, std::move(extra));
  }
  void RestartProducer(bool wait_ready, std::vector<std::string> extra = {}) {
    ++producer_kills_;
    fleet_.NoteProducerDeath();
    producer_ = fleet_.StartProducer(fleet_.LastAcknowledged() + 1, producer_total_, wait_ready,
                                     std::move(extra));
  }
  void KillConsumer(bool wait_ready) {
    ExpectStillRunning(consumer_, "consumer");
    host::Kill(consumer_);
    Reap(&consumer_);
    ++consumer_kills_;
    consumer_ = fleet_.StartConsumer(0, wait_ready);
  }
  // Kills both at once (the producer unless it has ended itself) and starts
  // both again together, so that their openings meet: each repairs what the
  // kill left while the other opens.
  void KillBoth(bool producer_ended = false, std::vector<std::string> extra = {}) {
    if (!producer_ended) {
      ExpectStillRunning(producer_, "producer");
      host::Kill(producer_);
    }
    ExpectStillRunning(consumer_, "consumer");
    host::Kill(consumer_);
    if (!producer_ended) Reap(&producer_);
    Reap(&consumer_);
    ++producer_kills_;
    ++consumer_kills_;
    fleet_.NoteProducerDeath();
    consumer_ = fleet_.StartConsumer(0, false);
    producer_ = fleet_.StartProducer(fleet_.LastAcknowledged() + 1, producer_total_, false,
                                     std::move(extra));
  }
  host::Child* producer() { return &producer_; }
  int consumer_kills() const { return consumer_kills_; }

  // Stops both, drains what is left and counts what came through.
  test::traffic::Figures Finish() {
    fleet_.StopProducers();
    EXPECT_EQ(Reap(&producer_), 0);
    fleet_.FinishConsumers(fleet_.LastAcknowledged());
    EXPECT_EQ(Reap(&consumer_), 0);
    fleet_.FinalDrain();
    return fleet_.Reckon(producer_kills_, consumer_kills_);
  }

 private:
  Fleet& fleet_;
  const long producer_total_;
  host::Child producer_;
  host::Child consumer_;
  int producer_kills_ = 0;
  int consumer_kills_ = 0;
};

TEST_P(KillTest, NothingAcknowledgedIsLostOrStoredTwice) {
  const KillCase& c = GetParam();
  const long rounds = EnvCount("QUORVEL_KILL_ROUNDS", WindowsBuild() ? 50 : 150);
  const long max_delay = EnvCount("QUORVEL_KILL_MAX_DELAY_MS", WindowsBuild() ? 60 : 40);
  const unsigned seed = static_cast<unsigned>(
      EnvCount("QUORVEL_KILL_SEED", static_cast<long>(host::NowNs() % 1000000007)));
  std::mt19937 random(seed);
  // A requested rollover every 11th message: a kill often lands in the
  // middle of a rollover.
  Fleet fleet(dir_.path(), c.rule, 11, false);
  fleet.SetAttachEvery(c.attach_every);
  constexpr long kEndless = 1L << 30;

  // A producer that is never killed would otherwise send for the whole run,
  // and the final drain of that backlog would take minutes under the
  // sanitizers; the consumer's kills land on a full queue all the same.
  const long producer_total =
      c.victims == Victims::Consumer ? EnvCount("QUORVEL_KILL_MESSAGES", 8000) : kEndless;
  const bool torn_pointer = c.victims == Victims::TornPointerAndConsumer;
  const auto torn = [&]() -> std::vector<std::string> {
    if (c.victims != Victims::TornProducer && !torn_pointer) return {};
    std::vector<std::string> words{"torn=" + std::to_string(1 + random() % 1000000)};
    if (torn_pointer) words.push_back("torn_in=PTRIN");
    return words;
  };
  KilledPair pair(fleet, producer_total);
  pair.Start(torn());
  for (long round = 0; round < rounds; ++round) {
    // With both as victims, each round kills the producer, the consumer or
    // the two at once.
    const unsigned pick = random() % 3;
    const bool kill_producer =
        c.victims == Victims::Producer || (c.victims == Victims::Both && pick == 0);
    const bool kill_both = c.victims == Victims::Both && pick == 2;
    // Mostly the victim gets to open its side first; sometimes it dies
    // while still opening.
    const bool wait_ready = random() % 4 != 0;
    host::SleepMs(static_cast<int>(random() % static_cast<unsigned>(max_delay + 1)));
    if (torn_pointer) {
      // It ends itself inside a write of one of its next forty pointer
      // records; the consumer goes with it.
      EXPECT_EQ(Reap(pair.producer()), 77) << "the producer did not end inside its write";
      const bool last = round + 1 == rounds;
      pair.KillBoth(/*producer_ended=*/true, last ? std::vector<std::string>{} : torn());
    } else if (c.victims == Victims::TornProducer) {
      // It ends itself inside a write of one of its next forty records.
      EXPECT_EQ(Reap(pair.producer()), 77) << "the producer did not end inside its write";
      // The last one is stopped as the others are, so it must not end itself.
      const bool last = round + 1 == rounds;
      pair.RestartProducer(wait_ready, last ? std::vector<std::string>{} : torn());
    } else if (kill_both) {
      pair.KillBoth();
    } else if (kill_producer) {
      pair.KillProducer(wait_ready);
    } else {
      pair.KillConsumer(wait_ready);
    }
    if (::testing::Test::HasFailure()) break;
  }

  const test::traffic::Figures figures = pair.Finish();
  std::printf("%s, seed %u\n", figures.Line(c.name).c_str(), seed);
  EXPECT_GT(figures.acknowledged, rounds);
  test::traffic::ExpectKillsLostNothing(figures, pair.consumer_kills());
  // Whatever a dead producer left beyond the published end, whole record
  // or fragment, is cut off before anything is published past it: no such
  // record surfaces later, and the published data holds no damage at all.
  EXPECT_EQ(figures.surfaced, 0);
  EXPECT_EQ(figures.skipped_bytes, 0);
  // A producer that ends inside its write never had its message published,
  // so sending it again never stores it twice.
  if (c.victims == Victims::TornProducer) {
    EXPECT_EQ(figures.resent, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kills, KillTest,
    ::testing::Values(KillCase{"producer_killed", Victims::Producer},
                      KillCase{"consumer_killed", Victims::Consumer},
                      KillCase{"both_killed", Victims::Both},
                      KillCase{"producer_torn", Victims::TornProducer},
                      // Bodies of 10 to 20 KB, every third with an
                      // attachment: a size rollover every hundred
                      // messages, and long holds of the lock.
                      KillCase{"both_killed_large_attached", Victims::Both,
                               SizeRule{10000, 19934, 0, 0}, 3},
                      KillCase{"producer_torn_in_pointer_consumer_killed",
                               Victims::TornPointerAndConsumer, SizeRule{10000, 19934, 0, 0}, 3}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Two pacings on one store.

// Writes the pacing this process runs with, as read from its environment at
// load, into the file args[0].
QUORVEL_HELPER(report_pacing)(const std::vector<std::string>& args) {
  const bool classic = platform::CurrentSettings().pacing == platform::Pacing::Classic;
  return test::WriteFileBytes(args.at(0), classic ? "classic" : "fast") ? 0 : 2;
}

struct PacingCase {
  const char* name;
  const char* producer;  // QUORVEL_PACING of the producers
  const char* consumer;  // and of the consumers
};

class MixedPacingTest : public test::QueueDirTest,
                        public ::testing::WithParamInterface<PacingCase> {};

// A process of the classic pacing and one of the fast pacing work on one
// store at once, producer and consumer each way round, with size and
// requested rollovers, while both are killed at random moments and started
// again: every acknowledged message comes out, in order, stored once. The
// classic side pauses for real, so the fast one meets it at every turn of
// the lock.
TEST_P(MixedPacingTest, EveryMessageOnceInOrderThroughKills) {
  const PacingCase& c = GetParam();
  // The children really get the pacing of their environment.
  for (const char* pacing : {c.producer, c.consumer}) {
    const std::string report = dir_.path() + "pacing.txt";
    const test::traffic::ScopedEnvironment environment("QUORVEL_PACING", pacing);
    host::Child child = test::StartHelper("report_pacing", {report}, /*quiet=*/true);
    ASSERT_EQ(Reap(&child), 0);
    EXPECT_EQ(test::ReadFileBytes(report), pacing);
    host::RemoveFile(report);
  }

  const long rounds = EnvCount("QUORVEL_KILL_ROUNDS", WindowsBuild() ? 16 : 30);
  const unsigned seed = static_cast<unsigned>(
      EnvCount("QUORVEL_KILL_SEED", static_cast<long>(host::NowNs() % 1000000007)));
  std::mt19937 random(seed);
  // A big body every 9th message and a requested rollover every 11th: both
  // kinds of rollover come often, and so do kills inside them.
  Fleet fleet(dir_.path(), SizeRule{16, 500, 9, 19934}, 11, false);
  fleet.SetPacing(c.producer, c.consumer);
  // A classic consumer takes a few dozen messages a second; a fast producer
  // is held to about its pace.
  if (std::string(c.consumer) == "classic") fleet.SetProducerPause(20);
  constexpr long kEndless = 1L << 30;
  KilledPair pair(fleet, kEndless);
  pair.Start();
  for (long round = 0; round < rounds; ++round) {
    // Long enough for the classic side to get a few messages through.
    host::SleepMs(40 + static_cast<int>(random() % 120));
    const bool wait_ready = random() % 4 != 0;
    if (random() % 2 == 0) {
      pair.KillProducer(wait_ready);
    } else {
      pair.KillConsumer(wait_ready);
    }
    if (::testing::Test::HasFailure()) break;
  }

  const test::traffic::Figures figures = pair.Finish();
  const long file_sets = static_cast<long>(test::traffic::ListFileSets(dir_.path()).size());
  std::printf("%s, file sets %ld, seed %u\n", figures.Line(c.name).c_str(), file_sets, seed);
  EXPECT_GT(figures.acknowledged, rounds);
  EXPECT_GT(file_sets, 2);
  test::traffic::ExpectKillsLostNothing(figures, pair.consumer_kills());
}

INSTANTIATE_TEST_SUITE_P(
    Pacings, MixedPacingTest,
    ::testing::Values(PacingCase{"classic_producer_fast_consumer", "classic", "fast"},
                      PacingCase{"fast_producer_classic_consumer", "fast", "classic"}),
    [](const ::testing::TestParamInfo<PacingCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A lock holder killed.

// Opens the producer's side and takes the queue's lock three deep, as an
// Enqueue in the middle of a rollover holds it, then waits to be killed.
// Args: dir, ready.
QUORVEL_HELPER(hold_queue_lock)(const std::vector<std::string>& args) {
  platform::ScopedTestingPlatform os;
  CFileQueue queue;
  if (queue.Open(Arg(args, "dir"), 0) != 0) return 3;
  for (int depth = 0; depth < 3; ++depth) {
    if (queue.WaitQueueMutex(test::Fields(queue).hMutex) != 0) return 4;
  }
  test::Signal(Arg(args, "ready"));
  for (;;) host::SleepMs(1000);
}

class LockHolderTest : public test::QueueDirTest {};

TEST_F(LockHolderTest, KilledHolderBlocksNobody) {
  Fleet fleet(dir_.path(), SizeRule{}, 0, false);
  host::Child sender = fleet.StartProducer(0, 9);
  ASSERT_EQ(Reap(&sender), 0);

  const std::string ready = fleet.work() + "holder-ready";
  host::Child holder =
      test::StartHelper("hold_queue_lock", {"dir=" + dir_.path(), "ready=" + ready},
                        /*quiet=*/true);
  ASSERT_TRUE(test::WaitForFile(ready, &holder));
  host::Kill(holder);
  Reap(&holder);

  // Both sides go on at once; a consumer and a producer that waited for
  // the dead holder would not end within the limit.
  fleet.FinishConsumers(19);
  host::Child consumer = fleet.StartConsumer(0);
  host::Child producer = fleet.StartProducer(10, 19);
  EXPECT_EQ(Reap(&producer, 30000), 0);
  EXPECT_EQ(Reap(&consumer, 30000), 0);
  fleet.FinalDrain();
  const test::traffic::Figures figures = fleet.Reckon(1, 0);
  EXPECT_EQ(figures.acknowledged, 21);
  EXPECT_EQ(figures.delivered, 21);
  EXPECT_EQ(figures.lost, 0);
}

// ---------------------------------------------------------------------------
// A crash right after each write of one operation.

enum class Operation {
  FreshStoreOpen,       // the producer's first open of an empty folder
  Append,               // Enqueue: the record, then its publication
  AppendOverSizeLimit,  // Enqueue that moves to a new file set first
  RequestedRollover,    // Enqueue with no body and flag 1
  FirstConsumerOpen,    // the consumer's first open, making its state
  OutputRollover,       // Dequeue at the end of a file set the writer left
  Commit,               // Dequeue with commit
};

constexpr SizeRule kSmall{16, 200, 0, 0};
constexpr SizeRule kLargest{19934, 19934, 0, 0};

// Sends `first`..`last` through a producer object of this process.
void Send(const std::string& dir, long first, long last, const SizeRule& rule) {
  CFileQueue producer;
  ASSERT_EQ(producer.Open(dir, 0), 0);
  for (long seq = first; seq <= last; ++seq) {
    const std::string body = test::traffic::Body(seq, rule);
    ASSERT_EQ(producer.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr), 0);
  }
  producer.Close(0);
}

void RequestRollover(const std::string& dir) {
  CFileQueue producer;
  ASSERT_EQ(producer.Open(dir, 0), 0);
  ASSERT_EQ(producer.Enqueue(nullptr, 0, 1, nullptr), 0);
  producer.Close(0);
}

// Takes `count` messages with commit; returns their numbers.
std::vector<long> Take(const std::string& dir, int count) {
  std::vector<long> taken;
  CFileQueue consumer;
  EXPECT_EQ(consumer.Open(dir, 1), 0);
  std::vector<char> body(store::kRecordBufferSize);
  char name[store::kAttachNameLength + 1];
  for (int calls = 0; static_cast<int>(taken.size()) < count && calls < 100; ++calls) {
    int length = 0;
    if (consumer.Dequeue(body.data(), &length, 1, name) == 0) {
      taken.push_back(test::traffic::SeqOf(std::string(body.data(), length)));
    }
  }
  consumer.Close(1);
  return taken;
}

// What an operation needs before it runs, and what the store then holds.
struct Prepared {
  std::vector<long> waiting;   // acknowledged, not yet consumed, in order
  std::vector<long> consumed;  // must never come again
  long in_flight = -1;         // the message the operation sends, if any
  long in_doubt = -1;          // being committed: consumed or waiting, once at most
  SizeRule rule = kSmall;
};

Prepared Prepare(const std::string& dir, Operation operation) {
  Prepared p;
  switch (operation) {
    case Operation::FreshStoreOpen:
      break;
    case Operation::Append:
    case Operation::Commit:
      Send(dir, 0, 3, kSmall);
      p.consumed = Take(dir, 1);
      p.waiting = {1, 2, 3};
      if (operation == Operation::Append) {
        p.in_flight = 4;
      } else {
        p.in_doubt = 1;
        p.waiting = {2, 3};
      }
      break;
    case Operation::AppendOverSizeLimit:
      // Seventy records of the largest body fill a data file to exactly
      // its limit; the next message goes to a new file set.
      p.rule = kLargest;
      Send(dir, 0, 69, kLargest);
      p.consumed = Take(dir, 2);
      for (long seq = 2; seq < 70; ++seq) p.waiting.push_back(seq);
      p.in_flight = 70;
      break;
    case Operation::RequestedRollover:
      Send(dir, 0, 2, kSmall);
      p.consumed = Take(dir, 1);
      p.waiting = {1, 2};
      break;
    case Operation::FirstConsumerOpen:
      Send(dir, 0, 2, kSmall);
      p.waiting = {0, 1, 2};
      break;
    case Operation::OutputRollover:
      // The reader at the end of a finished file set, the writer ahead.
      Send(dir, 0, 1, kSmall);
      RequestRollover(dir);
      Send(dir, 2, 3, kSmall);
      p.consumed = Take(dir, 2);
      p.waiting = {2, 3};
      break;
  }
  return p;
}

// Runs one operation with a crash armed after the `arm`-th write from the
// moment before the operation. Exits 77 at the crash; otherwise writes the
// operation's result to the result file and exits 0.
// Args: dir, operation, arm, result.
QUORVEL_HELPER(crash_step)(const std::vector<std::string>& args) {
  platform::ScopedTestingPlatform os;
  const std::string dir = Arg(args, "dir");
  const auto operation = static_cast<Operation>(ArgLong(args, "operation"));
  const int arm = static_cast<int>(ArgLong(args, "arm"));
  int result = 0;
  CFileQueue queue;
  std::vector<char> body(store::kRecordBufferSize);
  char name[store::kAttachNameLength + 1];
  int length = 0;
  switch (operation) {
    case Operation::FreshStoreOpen:
    case Operation::FirstConsumerOpen:
      os->ExitAfterWrite(arm);
      result = queue.Open(dir, operation == Operation::FreshStoreOpen ? 0 : 1);
      break;
    case Operation::Append:
    case Operation::AppendOverSizeLimit: {
      if (queue.Open(dir, 0) != 0) return 3;
      const long seq = operation == Operation::Append ? 4 : 70;
      const std::string text =
          test::traffic::Body(seq, operation == Operation::Append ? kSmall : kLargest);
      os->ExitAfterWrite(arm);
      result = queue.Enqueue(text.data(), static_cast<int>(text.size()), 0, nullptr);
      break;
    }
    case Operation::RequestedRollover:
      if (queue.Open(dir, 0) != 0) return 3;
      os->ExitAfterWrite(arm);
      result = queue.Enqueue(nullptr, 0, 1, nullptr);
      break;
    case Operation::OutputRollover:
      if (queue.Open(dir, 1) != 0) return 3;
      os->ExitAfterWrite(arm);
      result = queue.Dequeue(body.data(), &length, 0, name);
      break;
    case Operation::Commit:
      if (queue.Open(dir, 1) != 0) return 3;
      if (queue.Dequeue(body.data(), &length, 0, name) != 0) return 4;
      os->ExitAfterWrite(arm);
      result = queue.Dequeue(body.data(), &length, 1, name);
      break;
  }
  os->ExitAfterWrite(0);
  test::WriteFileBytes(Arg(args, "result"), std::to_string(result));
  return 0;
}

struct StepCase {
  const char* name;
  Operation operation;
  int expected_result;  // of the operation when it completes
};

class CrashAtEveryWriteTest : public ::testing::TestWithParam<StepCase> {};

// The store after a crash: both sides open again in fresh objects; the
// producer sends the message it was sending (it never saw 0 for it) and one
// more; the consumer takes everything. Returns the numbers delivered.
// `running_producer` and `running_consumer`, when given, are sides that
// were open before the crash and go on without a reopen: whatever step of
// whatever operation the crash interrupted, their next calls must succeed.
std::vector<long> Recover(const std::string& dir, const Prepared& p, bool completed,
                          CFileQueue* running_producer = nullptr,
                          CFileQueue* running_consumer = nullptr) {
  const long after = 1000;
  CFileQueue fresh_producer;
  CFileQueue& producer = running_producer != nullptr ? *running_producer : fresh_producer;
  if (running_producer == nullptr) {
    EXPECT_EQ(producer.Open(dir, 0), 0) << "the producer's side does not open after the crash";
  }
  if (p.in_flight >= 0 && !completed) {
    const std::string body = test::traffic::Body(p.in_flight, p.rule);
    EXPECT_EQ(producer.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr), 0);
  }
  const std::string body = test::traffic::Body(after, kSmall);
  EXPECT_EQ(producer.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr), 0);
  producer.Close(0);

  CFileQueue fresh_consumer;
  CFileQueue& consumer = running_consumer != nullptr ? *running_consumer : fresh_consumer;
  if (running_consumer == nullptr) {
    EXPECT_EQ(consumer.Open(dir, 1), 0) << "the consumer's side does not open after the crash";
  }
  test::traffic::DrainPlan drain;
  drain.rule_of = [&](long seq) { return seq == after ? kSmall : p.rule; };
  const std::vector<long> delivered = test::traffic::Drain(consumer, drain);
  for (int i = 0; i < 100 && test::traffic::PtrOutCount(dir) > 1; ++i) host::SleepMs(50);
  consumer.Close(1);
  for (const std::string& problem : test::traffic::MisplacedFileSets(dir)) {
    ADD_FAILURE() << "file set not whole in one place: " << problem;
  }
  return delivered;
}

TEST_P(CrashAtEveryWriteTest, NextOpenResumesAndDeliversEverything) {
  const StepCase& c = GetParam();
  bool completed = false;
  int crashes = 0;
  // Each crash is recovered twice: by sides opened afresh, and by sides that
  // were open before the crash and go on without a reopen (a producer for
  // every operation on an existing store, a consumer too where the crashed
  // process was a producer: only one consumer may be open at a time).
  const bool producer_runs = c.operation != Operation::FreshStoreOpen;
  const bool consumer_runs = c.operation == Operation::Append ||
                             c.operation == Operation::AppendOverSizeLimit ||
                             c.operation == Operation::RequestedRollover;
  for (int run = 0; !completed && run < 60; ++run) {
    const int arm = run / 2 + 1;
    const bool running = run % 2 == 1;
    SCOPED_TRACE("crash after write " + std::to_string(arm) +
                 (running ? ", recovered by running sides" : ", recovered by new opens"));
    test::TempQueueDir dir;
    Prepared p;
    platform::ScopedTestingPlatform os;
    CFileQueue running_producer;
    CFileQueue running_consumer;
    p = Prepare(dir.path(), c.operation);
    if (running && producer_runs) {
      ASSERT_EQ(running_producer.Open(dir.path(), 0), 0);
    }
    if (running && consumer_runs) {
      ASSERT_EQ(running_consumer.Open(dir.path(), 1), 0);
    }
    // The Attachment folder is the one place in the queue folder the store
    // never reads.
    const std::string result_file = dir.Attachment() + "result";
    host::Child child = test::StartHelper(
        "crash_step",
        {"dir=" + dir.path(), "operation=" + std::to_string(static_cast<int>(c.operation)),
         "arm=" + std::to_string(arm), "result=" + result_file},
        /*quiet=*/true);
    const int code = Reap(&child);
    if (code == 0) {
      completed = true;
      EXPECT_EQ(test::traffic::Slurp(result_file), std::to_string(c.expected_result));
    } else {
      ASSERT_EQ(code, 77) << "the helper failed before the armed write";
      ++crashes;
    }

    bool in_flight_published = false;
    for (const test::traffic::StoredRecord& record : test::traffic::ScanStore(dir.path())) {
      if (p.in_flight >= 0 && test::traffic::SeqOf(record.body) == p.in_flight) {
        in_flight_published = true;
      }
    }
    const std::vector<long> delivered =
        Recover(dir.path(), p, completed, running && producer_runs ? &running_producer : nullptr,
                running && consumer_runs ? &running_consumer : nullptr);
    // What must arrive: everything waiting, the message in flight (it was
    // sent again), and the one sent after the crash, in this order. Only the
    // message in flight may come twice, and only when the crash came after
    // its publication and before its Enqueue could return 0: a record the
    // crashed producer left unpublished is cut off, never delivered.
    std::vector<long> expected = p.waiting;
    if (p.in_flight >= 0) expected.push_back(p.in_flight);
    expected.push_back(1000);
    std::vector<long> unique = delivered;
    unique.erase(std::remove(unique.begin(), unique.end(), p.in_doubt), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    EXPECT_EQ(unique, expected);
    for (long seq : p.consumed) {
      EXPECT_EQ(std::count(delivered.begin(), delivered.end(), seq), 0)
          << "consumed message " << seq << " came again";
    }
    if (!in_flight_published) {
      EXPECT_LE(std::count(delivered.begin(), delivered.end(), p.in_flight), 1)
          << "the unpublished record of the message in flight was delivered";
    }
    for (long seq : delivered) {
      if (seq != p.in_flight) {
        EXPECT_EQ(std::count(delivered.begin(), delivered.end(), seq), 1)
            << "message " << seq << " came twice";
      }
    }
  }
  EXPECT_TRUE(completed) << "the operation never completed";
  std::printf(
      "[steps] %s: crashed after each of %d writes (each recovered twice), then "
      "completed\n",
      c.name, crashes / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CrashAtEveryWriteTest,
    ::testing::Values(StepCase{"fresh_store_open", Operation::FreshStoreOpen, 0},
                      StepCase{"append", Operation::Append, 0},
                      StepCase{"append_over_size_limit", Operation::AppendOverSizeLimit, 0},
                      StepCase{"requested_rollover", Operation::RequestedRollover, 0},
                      StepCase{"first_consumer_open", Operation::FirstConsumerOpen, 0},
                      StepCase{"output_rollover", Operation::OutputRollover, 0},
                      StepCase{"commit", Operation::Commit, 0}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

// The smallest case of a consumer that dies inside its rollover, without
// processes: file set X with two messages, both consumed, its PTROUT file
// marked finished; file set Y with two waiting; NOOUT.DAT already naming Y,
// and no PTROUT file for Y, which is what a consumer that dies right after
// the output rollover's second write leaves. The two consumed messages do
// not come again: the next open starts Y from its beginning.
class OutputRolloverCrashTest : public test::QueueDirTest {};

TEST_F(OutputRolloverCrashTest, ConsumedMessagesDoNotComeAgain) {
  platform::ScopedTestingPlatform os;
  const Prepared p = Prepare(dir_.path(), Operation::OutputRollover);
  ASSERT_EQ(p.consumed, (std::vector<long>{0, 1}));
  const std::string no_in = test::traffic::Slurp(dir_.File("NOIN.DAT"));
  ASSERT_EQ(no_in.size(), 12u);
  std::vector<std::string> outs = platform::Default().FindFiles(dir_.path() + "PTROUT*.DAT");
  ASSERT_EQ(outs.size(), 1u);
  const std::string x = outs[0].substr(6, 12);
  test::WriteFileBytes(
      dir_.File("PTROUT" + x + ".DAT"),
      test::PtrRecord(
          static_cast<long>(test::traffic::Slurp(dir_.File("DATA" + x + ".DAT")).size()), 1));
  test::WriteFileBytes(dir_.File("NOOUT.DAT"), no_in);

  CFileQueue consumer;
  ASSERT_EQ(consumer.Open(dir_.path(), 1), 0);
  std::vector<char> body(store::kRecordBufferSize);
  char name[store::kAttachNameLength + 1];
  int length = 0;
  int result = -3;
  for (int i = 0; i < 5 && result == -3; ++i)
    result = consumer.Dequeue(body.data(), &length, 1, name);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(test::traffic::SeqOf(std::string(body.data(), length)), 2);
  consumer.Close(1);
}

// The same crash when the worker has not yet archived the sets the reader
// left: sets W and X consumed (their PTROUT files still in the folder), Y
// and Z waiting, and the reader killed inside its rollover from X to Y right
// after writing NOOUT.DAT. Starting again at W, the oldest set, would
// deliver W once more, and the worker, seeing PTROUT files newer than W's,
// would archive W's PTRIN file under the reader, which at the end of W would
// then find no set of its own in the listing. The next open starts Y, and
// every waiting message comes out once, in order.
class ReplayedSetTest : public test::QueueDirTest {
 protected:
  // Builds the state described above; returns the sets' numbers.
  std::vector<std::string> Build() {
    Send(dir_.path(), 0, 1, kSmall);
    RequestRollover(dir_.path());
    Send(dir_.path(), 2, 3, kSmall);
    RequestRollover(dir_.path());
    Send(dir_.path(), 4, 5, kSmall);
    RequestRollover(dir_.path());
    Send(dir_.path(), 6, 7, kSmall);
    {
      CFileQueue consumer;
      EXPECT_EQ(consumer.Open(dir_.path(), 1), 0);
      test::Fields(consumer).pWorker.reset();
      std::vector<char> body(store::kRecordBufferSize);
      char name[store::kAttachNameLength + 1];
      int taken = 0;
      for (int calls = 0; taken < 4 && calls < 20; ++calls) {
        int length = 0;
        if (consumer.Dequeue(body.data(), &length, 1, name) == 0) ++taken;
      }
      EXPECT_EQ(taken, 4);
      consumer.Close(1);
    }
    std::vector<std::string> sets;
    for (const std::string& name : platform::Default().FindFiles(dir_.path() + "PTRIN*.DAT")) {
      sets.push_back(name.substr(5, store::kFileNoLength));
    }
    std::sort(sets.begin(), sets.end());
    EXPECT_EQ(sets.size(), 4u);
    if (sets.size() != 4u) return sets;
    // The rollover from X to Y, stopped after its second write.
    const std::string x = sets[1];
    const std::string out_x = dir_.File("PTROUT" + x + ".DAT");
    const std::string record = test::traffic::Slurp(out_x);
    EXPECT_EQ(record.size(), 12u);
    test::WriteFileBytes(out_x, record.substr(0, 10) + test::PadLeft("1", 2));
    test::WriteFileBytes(dir_.File("NOOUT.DAT"), sets[2]);
    return sets;
  }

  // Opens the consumer, lets the worker make a pass before anything is
  // taken, then takes everything.
  std::vector<long> OpenAndDrain() {
    std::vector<long> delivered;
    CFileQueue consumer;
    EXPECT_EQ(consumer.Open(dir_.path(), 1), 0);
    test::Fields(consumer).pWorker.reset();
    CQueueWorker(&consumer).ArchivePass();
    std::vector<char> body(store::kRecordBufferSize);
    char name[store::kAttachNameLength + 1];
    for (int calls = 0; calls < 40; ++calls) {
      int length = 0;
      if (consumer.Dequeue(body.data(), &length, 1, name) == 0) {
        delivered.push_back(test::traffic::SeqOf(std::string(body.data(), length)));
      }
    }
    consumer.Close(1);
    return delivered;
  }

  platform::ScopedTestingPlatform os_;
};

TEST_F(ReplayedSetTest, NothingConsumedComesAgainAndNothingIsPassedOver) {
  ASSERT_EQ(Build().size(), 4u);
  EXPECT_EQ(OpenAndDrain(), (std::vector<long>{4, 5, 6, 7}));
}

// A crash can also fall between the creation of a file and its first
// write, which no write-counting crash reaches. Every such window is
// repaired by the next open: an empty PTRIN, PTROUT or NOOUT.DAT file reads
// as short and is rewritten, and an empty NOIN.DAT in a folder without any
// file set (the producer's very first open, stopped before it wrote the file
// number) starts the fresh store again. An empty NOIN.DAT beside file sets
// is still refused, and nothing is changed.
class EmptyFileNumberTest : public test::QueueDirTest {};

TEST_F(EmptyFileNumberTest, ACrashBeforeTheFirstFileNumberIsRecovered) {
  platform::ScopedTestingPlatform os;
  ASSERT_TRUE(test::WriteFileBytes(dir_.File("NOIN.DAT"), ""));
  CFileQueue producer;
  ASSERT_EQ(producer.Open(dir_.path(), 0), 0);
  const std::string file_no = test::traffic::Slurp(dir_.File("NOIN.DAT"));
  ASSERT_EQ(file_no.size(), 12u);
  EXPECT_EQ(test::traffic::Slurp(dir_.File("PTRIN" + file_no + ".DAT")), "         0 0");
  ASSERT_EQ(producer.Enqueue("first", 5, 0, nullptr), 0);
  CFileQueue consumer;
  ASSERT_EQ(consumer.Open(dir_.path(), 1), 0);
  std::vector<char> body(store::kRecordBufferSize);
  char name[store::kAttachNameLength + 1];
  int length = 0;
  ASSERT_EQ(consumer.Dequeue(body.data(), &length, 1, name), 0);
  EXPECT_EQ(std::string(body.data(), length), "first");
  consumer.Close(1);
  producer.Close(0);
}

TEST_F(EmptyFileNumberTest, AnEmptyFileNumberBesideFileSetsIsRefused) {
  platform::ScopedTestingPlatform os;
  ASSERT_TRUE(test::WriteFileBytes(dir_.File("NOIN.DAT"), ""));
  ASSERT_TRUE(test::WriteFileBytes(dir_.File("DATA200503140000.DAT"), "kept"));
  CFileQueue producer;
  EXPECT_EQ(producer.Open(dir_.path(), 0), -1);
  EXPECT_EQ(test::traffic::Slurp(dir_.File("NOIN.DAT")), "");
  EXPECT_EQ(test::traffic::Slurp(dir_.File("DATA200503140000.DAT")), "kept");
  producer.Close(0);
}

}  // namespace
}  // namespace quorvel
