// I/O faults through the testing platform: every open, read, seek, write,
// copy and move that an Enqueue, a Dequeue, a rollover of either side or an
// archive pass makes is made to fail, once and from then on, in turn. Each
// time the operation must answer with a failure (or succeed after a retry of
// its own), deliver or publish nothing half-written, and once the fault has
// cleared the queue must go on: the next Enqueue and Dequeue work (on the
// same objects, or where the store's rules say so, after opening the side
// again), nothing acknowledged is lost and every file set ends up whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "store/formats.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"
#include "support/queue_fields.h"
#include "traffic.h"
#include "worker/queue_worker.h"

namespace quorvel {
namespace {

using platform::Call;
using platform::Fault;
using test::traffic::Body;
using test::traffic::SeqOf;
using test::traffic::SizeRule;

constexpr SizeRule kSmall{16, 200, 0, 0};
constexpr SizeRule kLargest{19934, 19934, 0, 0};
constexpr long kAfter = 1000;

enum class Operation {
  Enqueue,
  EnqueueWithAttachment,
  EnqueueOverSizeLimit,
  RequestedRollover,
  Dequeue,
  OutputRollover,
  ArchivePass,
};

// A queue with both sides open in this process (the archive worker
// stopped, so that only the operation under test makes calls), some
// messages acknowledged and some consumed.
class Scene {
 public:
  Scene(Operation operation, const std::string& attachment) : operation_(operation) {
    rule_ = operation == Operation::EnqueueOverSizeLimit ? kLargest : kSmall;
    EXPECT_EQ(producer_.Open(dir_.path(), 0), 0);
    EXPECT_EQ(consumer_.Open(dir_.path(), 1), 0);
    test::Fields(consumer_).pWorker.reset();
    switch (operation) {
      case Operation::EnqueueOverSizeLimit:
        // Seventy records of the largest body fill the data file exactly.
        Send(0, 69);
        Take(1);
        break;
      case Operation::OutputRollover:
      case Operation::ArchivePass:
        // The reader at the end of a finished set, the writer on the next;
        // for the archive pass the reader has moved on.
        Send(0, 1);
        EXPECT_EQ(producer_.Enqueue(nullptr, 0, 1, nullptr), 0);
        Send(2, 3);
        Take(2);
        if (operation == Operation::ArchivePass) {
          // The call that moves the reader on looks at the next set's first
          // message too, without taking it.
          int length = 0;
          EXPECT_EQ(consumer_.Dequeue(body_.data(), &length, 0, name_), 0);
        }
        break;
      default:
        Send(0, 3);
        Take(1);
        break;
    }
    attachment_ = attachment;
  }

  // The operation under test; its result.
  int Run() {
    int length = 0;
    switch (operation_) {
      case Operation::Enqueue:
      case Operation::EnqueueWithAttachment:
      case Operation::EnqueueOverSizeLimit: {
        const long seq = waiting_.empty() ? 0 : waiting_.back() + 1;
        const std::string body = Body(seq, rule_);
        const bool attach = operation_ == Operation::EnqueueWithAttachment;
        const int result = producer_.Enqueue(body.data(), static_cast<int>(body.size()), 0,
                                             attach ? attachment_.c_str() : nullptr);
        // A message that was refused may still surface later (a record
        // written whose publication failed), but only once.
        if (result == 0) {
          waiting_.push_back(seq);
        } else {
          in_doubt_.insert(seq);
        }
        return result;
      }
      case Operation::RequestedRollover:
        return producer_.Enqueue(nullptr, 0, 1, nullptr);
      case Operation::Dequeue: {
        const int result = consumer_.Dequeue(body_.data(), &length, 1, name_);
        if (result == 0) {
          const long seq = SeqOf(std::string(body_.data(), length));
          // Another message than the first waiting one: that one was passed
          // over, and the commit stored an offset behind it.
          if (seq != waiting_.front()) skipped_ = true;
          waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), seq), waiting_.end());
        } else if (result == -1) {
          // Copied out, but perhaps not committed: it may come again.
          in_doubt_.insert(waiting_.front());
          waiting_.erase(waiting_.begin());
        }
        return result;
      }
      case Operation::OutputRollover:
        return consumer_.Dequeue(body_.data(), &length, 0, name_);
      case Operation::ArchivePass: {
        CQueueWorker worker(&consumer_);
        return worker.ArchiveFileSet(FinishedFileNo());
      }
    }
    return -100;
  }

  // What the queue did with the messages, seen after the fault cleared.
  struct Outcome {
    std::string reopened;   // the sides that had to be opened again
    bool lost = false;      // an acknowledged message never came
    bool replayed = false;  // a consumed message came again
  };

  // After the fault has cleared: one more message through both sides, the
  // rest drained, checked, and the file sets archived.
  Outcome Recover() {
    Outcome outcome;
    std::string& reopened = outcome.reopened;
    const std::string body = Body(kAfter, kSmall);
    if (producer_.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr) != 0) {
      reopened += "producer ";
      EXPECT_EQ(producer_.Open(dir_.path(), 0), 0);
      EXPECT_EQ(producer_.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr), 0);
    }
    waiting_.push_back(kAfter);

    test::traffic::DrainPlan drain;
    drain.calls = 500;
    drain.rule_of = [&](long seq) { return seq == kAfter ? kSmall : rule_; };
    drain.on_failure = [&](int) {
      if (reopened.find("consumer") == std::string::npos) {
        reopened += "consumer ";
        EXPECT_EQ(consumer_.Open(dir_.path(), 1), 0);
        test::Fields(consumer_).pWorker.reset();
        return true;
      }
      ADD_FAILURE() << "Dequeue keeps failing after the fault cleared";
      return false;
    };
    const std::vector<long> delivered = test::traffic::Drain(consumer_, drain);

    // Everything acknowledged, in order; a message in doubt at most once;
    // nothing consumed again.
    std::vector<long> certain;
    for (long seq : delivered) {
      const bool consumed = std::count(consumed_.begin(), consumed_.end(), seq) > 0;
      if (consumed) outcome.replayed = true;
      if (in_doubt_.count(seq) == 0 && !consumed) certain.push_back(seq);
    }
    outcome.lost = skipped_;
    for (long seq : waiting_) {
      if (std::count(delivered.begin(), delivered.end(), seq) == 0) outcome.lost = true;
    }
    if (!outcome.lost) {
      EXPECT_EQ(certain, waiting_);
    }
    for (long seq : in_doubt_) {
      EXPECT_LE(std::count(delivered.begin(), delivered.end(), seq), 1) << seq << " came twice";
    }
    CQueueWorker(&consumer_).ArchivePass();
    for (const std::string& problem : test::traffic::MisplacedFileSets(dir_.path())) {
      ADD_FAILURE() << "file set not whole in one place: " << problem;
    }
    consumer_.Close(1);
    producer_.Close(0);
    return outcome;
  }

 private:
  void Send(long first, long last) {
    for (long seq = first; seq <= last; ++seq) {
      const std::string body = Body(seq, rule_);
      ASSERT_EQ(producer_.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr), 0);
      waiting_.push_back(seq);
    }
  }

  void Take(int count) {
    for (int i = 0; i < count; ++i) {
      int length = 0;
      ASSERT_EQ(consumer_.Dequeue(body_.data(), &length, 1, name_), 0);
      ASSERT_EQ(SeqOf(std::string(body_.data(), length)), waiting_.front());
      consumed_.push_back(waiting_.front());
      waiting_.erase(waiting_.begin());
    }
  }

  // The oldest file set, which the reader has left in the archive scene.
  std::string FinishedFileNo() {
    std::vector<std::string> names = platform::Default().FindFiles(dir_.path() + "PTROUT*.DAT");
    std::sort(names.begin(), names.end());
    return names.empty() ? std::string() : names.front().substr(6, store::kFileNoLength);
  }

  Operation operation_;
  SizeRule rule_;
  test::TempQueueDir dir_;
  CFileQueue producer_;
  CFileQueue consumer_;
  std::string attachment_;
  std::vector<long> waiting_;
  std::vector<long> consumed_;
  std::set<long> in_doubt_;
  bool skipped_ = false;
  std::vector<char> body_ = std::vector<char>(store::kRecordBufferSize);
  char name_[store::kAttachNameLength + 1] = {};
};

struct FaultKind {
  const char* name;
  Call call;
  Fault fault;
};

const FaultKind kKinds[] = {{"open", Call::Open, Fault::Error},
                            {"read", Call::Read, Fault::Error},
                            {"short read", Call::Read, Fault::Short},
                            {"seek", Call::Seek, Fault::Error},
                            {"write", Call::Write, Fault::Error},
                            {"short write", Call::Write, Fault::Short},
                            {"attachment open", Call::OpenRead, Fault::Error},
                            {"remove", Call::Remove, Fault::Error},
                            {"move", Call::Move, Fault::Error},
                            {"full path", Call::FullPath, Fault::Error}};

// What a fault makes of the guarantees, where the store's rules do not keep
// them; pinned so that a change of behaviour shows.
enum class Deviation { None, Loses, Replays };

struct Pinned {
  const char* kind;
  int after;
  int times;
  Deviation deviation;
};

struct FaultCase {
  const char* name;
  Operation operation;
  std::set<int> results;  // what the operation may answer under a fault
  // The side that is allowed to need a new open after a persistent fault
  // ("" for none). None is: a rollover of either side stopped at any step
  // leaves files that the running side repairs at its next call, so "-1:
  // retry" is true advice.
  std::string may_reopen;
  std::vector<Pinned> pinned;
};

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

Deviation PinnedFor(const FaultCase& c, const std::string& kind, int after, int times) {
  for (const Pinned& pin : c.pinned) {
    if (kind == pin.kind && after == pin.after && times == pin.times) return pin.deviation;
  }
  return Deviation::None;
}

const char* Describe(Deviation deviation) {
  switch (deviation) {
    case Deviation::None:
      return "none";
    case Deviation::Loses:
      return "an acknowledged message lost";
    case Deviation::Replays:
      return "consumed messages delivered again";
  }
  return "?";
}

TEST_P(FaultTest, FailsCleanlyAndTheQueueGoesOnOnceTheFaultClears) {
  const FaultCase& c = GetParam();
  platform::ScopedTestingPlatform os;
  const std::string source_folder = host::MakeTempDirectory("quorvel-attach-");
  const std::string attachment = source_folder + "report.txt";
  test::WriteFileBytes(attachment, "attached bytes");

  // How many calls of each kind the operation makes when nothing fails.
  std::map<Call, int> counts;
  {
    Scene scene(c.operation, attachment);
    os->ResetCounts();
    EXPECT_EQ(scene.Run(), 0);
    for (const FaultKind& kind : kKinds) counts[kind.call] = os->Calls(kind.call);
    scene.Recover();
  }

  int cases = 0;
  std::map<int, int> results;
  std::map<std::string, int> reopened;
  std::ostringstream notes;
  for (const FaultKind& kind : kKinds) {
    for (int after = 0; after < counts[kind.call]; ++after) {
      for (int times : {1, -1}) {
        const std::string where = std::string(kind.name) + " failing after " +
                                  std::to_string(after) +
                                  (times == 1 ? " calls, once" : " calls, from then on");
        SCOPED_TRACE(where);
        os->ResetCounts();
        Scene scene(c.operation, attachment);
        os->Fail(kind.call, "", after, times, kind.fault);
        const int result = scene.Run();
        os->ClearFailures();
        ++cases;
        ++results[result];
        EXPECT_TRUE(c.results.count(result)) << "unexpected result " << result;
        const Scene::Outcome outcome = scene.Recover();
        const Deviation actual = outcome.lost       ? Deviation::Loses
                                 : outcome.replayed ? Deviation::Replays
                                                    : Deviation::None;
        const Deviation pinned = PinnedFor(c, kind.name, after, times);
        EXPECT_EQ(Describe(actual), std::string(Describe(pinned)));
        if (actual != Deviation::None) notes << "\n  " << where << ": " << Describe(actual);
        if (!outcome.reopened.empty()) {
          ++reopened[outcome.reopened];
          EXPECT_EQ(outcome.reopened, c.may_reopen)
              << "the queue did not go on once the fault cleared";
          EXPECT_EQ(times, -1) << "a single fault left a side needing a new open";
        }
      }
    }
  }
  host::RemoveTree(source_folder);

  std::ostringstream line;
  line << "[faults] " << c.name << ": " << cases << " cases; results";
  for (const auto& entry : results) line << " " << entry.first << " x" << entry.second;
  line << "; opened again after the fault:";
  if (reopened.empty()) line << " never";
  for (const auto& entry : reopened) line << " " << entry.first << "x" << entry.second;
  std::printf("%s%s\n", line.str().c_str(), notes.str().c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        FaultCase{"enqueue", Operation::Enqueue, {0, -1}, "", {}},
        // The attachment's copy opens a file of its own. When opens fail from
        // then on, the copy fails three times, which fails the append, and
        // the input side's new initialisation cannot complete either: the
        // producer opens the side again once the fault is gone.
        FaultCase{
            "enqueue_with_attachment", Operation::EnqueueWithAttachment, {0, -1}, "producer ", {}},
        FaultCase{"enqueue_over_size_limit", Operation::EnqueueOverSizeLimit, {0, -1}, "", {}},
        FaultCase{"requested_rollover", Operation::RequestedRollover, {0, -1}, "", {}},
        // The reader's record read (header, body, trailer are the reads after
        // the first two, which take the writer's state). The reader knows how
        // many bytes lie before the published end, so a read that comes back
        // short is a failed read: the call fails and the next one reads the
        // same record again, instead of passing over it as damage.
        FaultCase{"dequeue", Operation::Dequeue, {0, -1, -3}, "", {}},
        // The reader's rollover failing for good to create the next set's
        // PTROUT file leaves NOOUT.DAT naming that set without one: the next
        // Dequeue makes it and starts that set from its beginning, as the
        // rollover would have, and nothing consumed comes again.
        // The call that moves the reader on also looks at the next set's
        // first message: 0 when it can, -3 when a fault leaves it behind.
        FaultCase{"output_rollover", Operation::OutputRollover, {0, -1, -3}, "", {}},
        FaultCase{"archive_pass", Operation::ArchivePass, {0, -1}, "", {}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
