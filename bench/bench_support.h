// Shared pieces of the benchmark programs: command-line words, scratch queue
// folders, the start barrier between child processes, the files through
// which children hand their figures back, and the statistics printed.
//
// The benchmarks measure; they never judge. Nothing here fails on time.
#ifndef QUORVEL_BENCH_BENCH_SUPPORT_H_
#define QUORVEL_BENCH_BENCH_SUPPORT_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/host.h"

namespace quorvel {
namespace bench {

// "--name value" and "--flag" words after the program name.
class Args {
 public:
  Args(int argc, char** argv);
  bool Has(const std::string& name) const;
  std::string Text(const std::string& name, const std::string& fallback = "") const;
  long Number(const std::string& name, long fallback) const;
  // A comma-separated list of numbers, e.g. "16,100,1000".
  std::vector<long> Numbers(const std::string& name, const std::vector<long>& fallback) const;

 private:
  std::map<std::string, std::string> values_;
};

// A scratch folder holding one queue folder (with Attachment and Archive)
// whose name ends in a random four-character tag: the queue names its lock
// after the last four characters of its folder, and runs in parallel (or
// other programs' queues) must not share it. Everything is removed at the
// end, the lock's shared memory included.
class ScratchQueue {
 public:
  ScratchQueue();
  ~ScratchQueue();
  ScratchQueue(const ScratchQueue&) = delete;
  ScratchQueue& operator=(const ScratchQueue&) = delete;

  bool ok() const { return ok_; }
  // The scratch folder, with a trailing separator: room for side files.
  const std::string& root() const { return root_; }
  // The queue folder, with a trailing separator, as OpenQueue takes it.
  const std::string& queue() const { return queue_; }

 private:
  std::string root_;
  std::string queue_;
  std::string tag_;
  bool ok_ = false;
};

// Lower-case letters and digits, different on every call.
std::string RandomTag(std::size_t length);

// Start barrier between the parent and its children, by files: each child
// creates its "ready" file once its side is open and then waits for the
// parent's "go" file, so that the timing starts with both sides in place.
bool CreateEmptyFile(const std::string& path);
bool FileExists(const std::string& path);
// Waits until `path` exists, up to `timeout_ms`.
bool WaitForFile(const std::string& path, int timeout_ms);

// A child's report: named numbers and named lists of numbers, one per line.
class Report {
 public:
  void Set(const std::string& name, double value) { values_[name] = value; }
  void SetList(const std::string& name, std::vector<double> values) {
    lists_[name] = std::move(values);
  }
  double Get(const std::string& name, double fallback = 0) const;
  const std::vector<double>& List(const std::string& name) const;
  bool Save(const std::string& path) const;
  bool Load(const std::string& path);

 private:
  std::map<std::string, double> values_;
  std::map<std::string, std::vector<double>> lists_;
};

// Percentiles of a sample by the nearest-rank rule.
struct Percentiles {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
  double mean = 0;
  std::size_t count = 0;
};
Percentiles Summarise(std::vector<double> sample);

// A message body of `size` bytes that carries its sequence number in front,
// so that the consumer can check order and completeness: ten decimal digits,
// then letters (no NUL bytes, as the queue's callers send text).
void FillBody(std::int64_t sequence, std::vector<char>* body);
// The sequence number in front of a body, or -1 when the body is too short
// or does not start with ten digits.
std::int64_t SequenceOfBody(const char* body, int length);

// "12.3" with `digits` after the point.
std::string Fixed(double value, int digits);

// Starts this program again with `args`, its standard output sent nowhere
// (the library prints a few lines of its own). A child whose id is 0 did not
// start.
host::Child StartSelf(const std::vector<std::string>& args);
// Waits up to `timeout_ms` for the child, kills it when it is late, and
// releases its record. Returns its exit code, or a negative number when it
// did not start, was late or could not be waited for.
int FinishChild(host::Child* child, int timeout_ms);
// StartSelf and FinishChild in one.
int RunSelf(const std::vector<std::string>& args, int timeout_ms);

// One side of a round run by RunPair: the pacing it runs in and the
// arguments only it is given.
struct PairSide {
  std::string pacing;
  std::vector<std::string> extra;
};
// What the two sides of a round left: their reports and exit codes.
struct PairRun {
  Report consumed;
  Report produced;
  int consumer_code = -1;
  int producer_code = -1;
};
// Runs this program twice on the scratch queue, as "--role consume" and
// "--role produce", each given --dir, its own --ready and --report files, a
// shared --go file, `common` and its side's extra arguments, with
// QUORVEL_PACING set to its pacing. The consumer starts first (it makes the
// store the producer then finds); once both are ready they go at once. True
// when both ended with 0 and left their reports.
bool RunPair(const ScratchQueue& scratch, const std::vector<std::string>& common,
             const PairSide& consumer, const PairSide& producer, int timeout_ms, PairRun* run);

}  // namespace bench
}  // namespace quorvel

#endif  // QUORVEL_BENCH_BENCH_SUPPORT_H_
