// How the lock shares the queue between a producer and a consumer that both
// want it all the time. A producer process sends N messages back to back;
// a consumer process, started first, calls Dequeue without a pause of its
// own. Both note the monotonic time of every message, so the parent can
// count what the consumer had taken by the moment the producer's last
// Enqueue returned.
//
// Two runs, alternating, each several rounds:
//   flat out   both sides in the default pacing: the consumer's rate while
//              the producer sends, as a share of the producer's rate;
//   classic    a producer in the classic pacing (whose store routines pause
//              while they hold the lock) and a fast consumer: the share of
//              the messages that the consumer took while the producer ran.
//
// Usage: fairness_bench [--n 20000] [--classic-n 300] [--rounds 5] [--quick]
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host/host.h"
#include "quorvel.h"

namespace quorvel {
namespace bench {
namespace {

constexpr int kBarrierTimeoutMs = 120000;
constexpr int kChildTimeoutMs = 600000;

bool OpenAndWait(int type, const Args& args) {
  if (OpenQueue(args.Text("dir").c_str(), type) != QUORVEL_OK) {
    std::fprintf(stderr, "cannot open the %s side\n", type == QUORVEL_INPUT ? "input" : "output");
    return false;
  }
  CreateEmptyFile(args.Text("ready"));
  if (!WaitForFile(args.Text("go"), kBarrierTimeoutMs)) {
    std::fprintf(stderr, "no go from the parent\n");
    return false;
  }
  return true;
}

int RunProducer(const Args& args) {
  const long count = args.Number("n", 1000);
  if (!OpenAndWait(QUORVEL_INPUT, args)) return 2;
  std::vector<char> body(100);
  const std::int64_t start = host::NowNs();
  for (long seq = 0; seq < count; ++seq) {
    FillBody(seq, &body);
    if (Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr) != QUORVEL_OK) return 3;
  }
  const std::int64_t end = host::NowNs();
  CloseQueue(QUORVEL_INPUT);
  Report report;
  report.Set("start_ns", static_cast<double>(start));
  report.Set("end_ns", static_cast<double>(end));
  return report.Save(args.Text("report")) ? 0 : 4;
}

int RunConsumer(const Args& args) {
  const long count = args.Number("n", 1000);
  if (!OpenAndWait(QUORVEL_OUTPUT, args)) return 2;
  std::vector<char> buffer(QUORVEL_BUFFER_SIZE);
  char attachment[QUORVEL_ATTACH_NAME_SIZE];
  std::vector<double> delivered;
  delivered.reserve(static_cast<std::size_t>(count));
  long mismatches = 0;
  while (static_cast<long>(delivered.size()) < count) {
    int length = 0;
    const int result = Dequeue(buffer.data(), &length, 1, attachment);
    if (result == QUORVEL_OK) {
      if (SequenceOfBody(buffer.data(), length) != static_cast<long>(delivered.size())) {
        ++mismatches;
      }
      delivered.push_back(static_cast<double>(host::NowNs()));
    } else if (result != QUORVEL_NO_MESSAGE) {
      std::fprintf(stderr, "Dequeue failed with %d\n", result);
      return 3;
    }
  }
  CloseQueue(QUORVEL_OUTPUT);
  Report report;
  report.SetList("delivered_ns", std::move(delivered));
  if (!report.Save(args.Text("report"))) return 4;
  return mismatches == 0 ? 0 : 5;
}

// What one round measured.
struct Round {
  bool ok = false;
  double producer_rate = 0;    // messages a second while it sent
  double consumer_rate = 0;    // messages a second taken meanwhile
  double taken_meanwhile = 0;  // messages taken while the producer ran
};

Round RunRound(const std::string& producer_pacing, long n) {
  Round round;
  ScratchQueue scratch;
  if (!scratch.ok()) return round;
  PairRun run;
  if (!RunPair(scratch, {"--n", std::to_string(n)}, {"fast", {}}, {producer_pacing, {}},
               kChildTimeoutMs, &run)) {
    std::fprintf(stderr, "%s producer: the round failed (%d, %d)\n", producer_pacing.c_str(),
                 run.producer_code, run.consumer_code);
    return round;
  }
  const Report& produced = run.produced;
  const Report& consumed = run.consumed;
  const double start = produced.Get("start_ns");
  const double end = produced.Get("end_ns");
  const std::vector<double>& delivered = consumed.List("delivered_ns");
  const double taken = static_cast<double>(
      std::count_if(delivered.begin(), delivered.end(), [&](double at) { return at <= end; }));
  const double seconds = (end - start) / 1e9;
  round.ok = seconds > 0;
  round.producer_rate = seconds > 0 ? static_cast<double>(n) / seconds : 0;
  round.consumer_rate = seconds > 0 ? taken / seconds : 0;
  round.taken_meanwhile = taken;
  return round;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string Spread(std::vector<double> values, int digits) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  return Fixed(values.front(), digits) + " to " + Fixed(values.back(), digits);
}

int RunComparison(const Args& args) {
  const bool quick = args.Has("quick");
  const long n = args.Number("n", quick ? 200 : 20000);
  const long classic_n = args.Number("classic-n", quick ? 20 : 300);
  const int rounds = static_cast<int>(args.Number("rounds", quick ? 1 : 5));

  std::vector<double> flat_share, flat_producer, flat_consumer, classic_share, classic_taken;
  int status = 0;
  for (int r = 0; r < rounds; ++r) {
    // The two runs alternate, so that a change in the machine's load falls
    // on both.
    const Round flat = RunRound("fast", n);
    const Round classic = RunRound("classic", classic_n);
    if (!flat.ok || !classic.ok) {
      status = 1;
      continue;
    }
    flat_producer.push_back(flat.producer_rate);
    flat_consumer.push_back(flat.consumer_rate);
    flat_share.push_back(100.0 * flat.consumer_rate / flat.producer_rate);
    classic_taken.push_back(classic.taken_meanwhile);
    classic_share.push_back(100.0 * classic.taken_meanwhile / static_cast<double>(classic_n));
  }

  std::printf("## Fairness between a producer and a consumer that both want the lock\n\n");
  std::printf("Medians of %d rounds, spread in brackets; 100-byte messages.\n\n", rounds);
  std::printf(
      "| run | messages | producer msg/s | consumer msg/s meanwhile | consumer's share |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  std::printf(
      "| flat out, both fast | %ld | %s (%s) | %s (%s) | %s %% of the producer's rate (%s) |\n", n,
      Fixed(Median(flat_producer), 0).c_str(), Spread(flat_producer, 0).c_str(),
      Fixed(Median(flat_consumer), 0).c_str(), Spread(flat_consumer, 0).c_str(),
      Fixed(Median(flat_share), 1).c_str(), Spread(flat_share, 1).c_str());
  std::printf(
      "| classic producer back to back, fast consumer | %ld | - | - | %s of %ld taken "
      "while the producer ran, %s %% (%s) |\n",
      classic_n, Fixed(Median(classic_taken), 0).c_str(), classic_n,
      Fixed(Median(classic_share), 1).c_str(), Spread(classic_share, 1).c_str());
  return status;
}

}  // namespace
}  // namespace bench
}  // namespace quorvel

int main(int argc, char** argv) {
  using namespace quorvel::bench;
  const Args args(argc, argv);
  const std::string role = args.Text("role");
  if (role == "produce") return RunProducer(args);
  if (role == "consume") return RunConsumer(args);
  return RunComparison(args);
}
