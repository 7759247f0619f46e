// The idle consumer and its wake-up: a consumer process calls Dequeue in a
// loop without any pause of its own, first while nothing is sent (how many
// empty answers a second, and how much processor time, an idle poller costs)
// and then while a producer process sends a message every few milliseconds
// (how long after the producer's Enqueue returned the consumer has the
// message in hand). Each run gives the two processes a pacing of their own
// through QUORVEL_PACING, so that a consumer of the fast pacing is measured
// with a producer of either pacing, and the classic consumer, which answers
// at once and so spins, is shown beside it.
//
// Both processes read the same monotonic clock, so the delivery of message k
// is compared with the moment its Enqueue returned (the publication is the
// last thing Enqueue does; a consumer woken by it may even come first, which
// shows as a figure at or below zero).
//
// Usage: wakeup_bench [--n 1000] [--idle-ms 2000] [--gap-ms 1] [--sleep-ms 1] [--quick]
//        wakeup_bench --rate 40000 [--rounds 10] [--n 20000] [--idle-ms 200]
//
// With --rate the producer sends on a fixed schedule of that many messages a
// second (both processes in the default pacing, the consumer calling again
// at once on -3), --rounds times, and each round's delivery percentiles are
// printed with the number of rounds whose 99th percentile stayed under 1 ms.
//
// A gap of 1 ms is about a thousand messages a second (a pause of 1 ms lasts
// a little longer than that).
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host/host.h"
#include "quorvel.h"

namespace quorvel {
namespace bench {
namespace {

constexpr int kBarrierTimeoutMs = 120000;
constexpr int kChildTimeoutMs = 300000;

double ProcessCpuMs() {
  return 1000.0 * static_cast<double>(std::clock()) / static_cast<double>(CLOCKS_PER_SEC);
}

// Opens the side, says so with the "ready" file and waits for the "go" file.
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

// The producer: after the consumer's idle time, one message every gap,
// noting when each Enqueue returned.
int RunProducer(const Args& args) {
  const long count = args.Number("n", 200);
  const std::int64_t gap_ns = args.Number("gap-ns", args.Number("gap-ms", 5) * 1000000L);
  if (!OpenAndWait(QUORVEL_INPUT, args)) return 2;
  host::SleepMs(static_cast<int>(args.Number("idle-ms", 2000)));
  std::vector<double> returned;
  std::vector<char> body(100);
  // Message k goes at k gaps after the start, whatever the pauses and the
  // calls took: a pause of 1 ms lasts longer than that, so the last part of
  // each wait is spent looking at the clock.
  const std::int64_t start = host::NowNs();
  for (long seq = 0; seq < count; ++seq) {
    const std::int64_t due = start + (seq + 1) * gap_ns;
    while (due - host::NowNs() > 1200000) host::SleepMs(1);
    while (host::NowNs() < due) {
    }
    FillBody(seq, &body);
    if (Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr) != QUORVEL_OK) return 3;
    returned.push_back(static_cast<double>(host::NowNs()));
  }
  CloseQueue(QUORVEL_INPUT);
  Report report;
  report.SetList("returned_ns", std::move(returned));
  return report.Save(args.Text("report")) ? 0 : 4;
}

// The consumer: polls without pause through the idle time, then until every
// message has come, noting when each was delivered.
int RunConsumer(const Args& args) {
  const long count = args.Number("n", 200);
  const int sleep_ms = static_cast<int>(args.Number("sleep-on-empty-ms", 0));
  const std::int64_t idle_ns = args.Number("idle-ms", 2000) * 1000000LL;
  if (!OpenAndWait(QUORVEL_OUTPUT, args)) return 2;
  std::vector<char> buffer(QUORVEL_BUFFER_SIZE);
  char attachment[QUORVEL_ATTACH_NAME_SIZE];

  // The idle part ends a little before the producer's first message.
  const std::int64_t idle_start = host::NowNs();
  const double cpu_start = ProcessCpuMs();
  long idle_polls = 0;
  long early = 0;
  while (host::NowNs() - idle_start < idle_ns * 9 / 10) {
    int length = 0;
    const int result = Dequeue(buffer.data(), &length, 1, attachment);
    if (result == QUORVEL_NO_MESSAGE) {
      ++idle_polls;
    } else {
      ++early;
    }
  }
  const double idle_s = static_cast<double>(host::NowNs() - idle_start) / 1e9;
  const double idle_cpu_ms = ProcessCpuMs() - cpu_start;

  std::vector<double> delivered;
  long busy_polls = 0, mismatches = 0;
  while (static_cast<long>(delivered.size()) < count) {
    int length = 0;
    const int result = Dequeue(buffer.data(), &length, 1, attachment);
    const std::int64_t now = host::NowNs();
    if (result == QUORVEL_OK) {
      if (SequenceOfBody(buffer.data(), length) != static_cast<long>(delivered.size())) {
        ++mismatches;
      }
      delivered.push_back(static_cast<double>(now));
    } else if (result == QUORVEL_NO_MESSAGE) {
      ++busy_polls;
      if (sleep_ms > 0) host::SleepMs(sleep_ms);
    } else {
      std::fprintf(stderr, "Dequeue failed with %d\n", result);
      return 3;
    }
  }
  CloseQueue(QUORVEL_OUTPUT);
  Report report;
  report.Set("idle_polls_per_s", static_cast<double>(idle_polls) / idle_s);
  report.Set("idle_cpu_percent", 100.0 * idle_cpu_ms / (idle_s * 1000.0));
  report.Set("early", static_cast<double>(early));
  report.Set("busy_polls", static_cast<double>(busy_polls));
  report.Set("mismatches", static_cast<double>(mismatches));
  report.SetList("delivered_ns", std::move(delivered));
  if (!report.Save(args.Text("report"))) return 4;
  return mismatches == 0 ? 0 : 5;
}

// How long after its Enqueue returned each message was delivered, in
// microseconds, from the reports of a round.
std::vector<double> DeliveryAfterUs(const PairRun& run) {
  const std::vector<double>& returned = run.produced.List("returned_ns");
  const std::vector<double>& delivered = run.consumed.List("delivered_ns");
  std::vector<double> after_us;
  for (std::size_t i = 0; i < std::min(returned.size(), delivered.size()); ++i) {
    after_us.push_back((delivered[i] - returned[i]) / 1000.0);
  }
  return after_us;
}

struct Pairing {
  const char* producer;
  const char* consumer;
  bool sleeps;  // the consumer sleeps --sleep-ms on an empty answer
};

// Starts one consumer and one producer on a fresh queue, both with
// `pacing`, the producer sending `n` messages `gap_ns` apart; the delivery
// times after each Enqueue returned, in microseconds, or an empty list when
// the run failed.
std::vector<double> RunSchedule(const std::string& n, const std::string& idle,
                                std::int64_t gap_ns) {
  ScratchQueue scratch;
  if (!scratch.ok()) return {};
  PairRun run;
  const std::vector<std::string> common = {"--n", n,          "--idle-ms",
                                           idle,  "--gap-ns", std::to_string(gap_ns)};
  if (!RunPair(scratch, common, {"fast", {}}, {"fast", {}}, kChildTimeoutMs, &run)) return {};
  return DeliveryAfterUs(run);
}

int RunRate(const Args& args) {
  const long rate = args.Number("rate", 40000);
  const int rounds = static_cast<int>(args.Number("rounds", 10));
  const std::string n = std::to_string(args.Number("n", 20000));
  const std::string idle = std::to_string(args.Number("idle-ms", 200));
  const std::int64_t gap_ns = rate > 0 ? 1000000000LL / rate : 1000000;
  std::printf(
      "## Delivery on a fixed schedule (%s messages of 100 bytes, %ld a second, %d rounds, both "
      "sides in the default pacing, the consumer calling again at once)\n\n",
      n.c_str(), rate, rounds);
  std::printf("| round | p50 us | p99 us | max us |\n|---:|---:|---:|---:|\n");
  int under = 0, done = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::vector<double> after_us = RunSchedule(n, idle, gap_ns);
    if (after_us.empty()) {
      std::printf("| %d | failed | | |\n", round + 1);
      continue;
    }
    const Percentiles after = Summarise(after_us);
    ++done;
    if (after.p99 < 1000) ++under;
    std::printf("| %d | %s | %s | %s |\n", round + 1, Fixed(after.p50, 0).c_str(),
                Fixed(after.p99, 0).c_str(), Fixed(after.max, 0).c_str());
  }
  std::printf("\nRounds with p99 under 1 ms: %d of %d.\n", under, done);
  return done == rounds ? 0 : 1;
}

int RunComparison(const Args& args) {
  const bool quick = args.Has("quick");
  const std::string n = std::to_string(args.Number("n", quick ? 5 : 1000));
  const std::string idle = std::to_string(args.Number("idle-ms", quick ? 200 : 2000));
  const std::string gap = std::to_string(args.Number("gap-ms", 1));
  const std::string sleep = std::to_string(args.Number("sleep-ms", 1));
  const Pairing pairings[] = {{"fast", "fast", false},       {"fast", "fast", true},
                              {"classic", "fast", false},    {"classic", "fast", true},
                              {"classic", "classic", false}, {"classic", "classic", true}};

  std::printf(
      "## Idle consumer and wake-up (%s messages of 100 bytes, one every %s ms after %s ms "
      "idle)\n\n",
      n.c_str(), gap.c_str(), idle.c_str());
  std::printf(
      "| producer | consumer | on -3 while sending | idle empty polls/s | idle CPU %% | delivery "
      "after Enqueue returned: p50 us | p99 us | max us | empty polls while sending | "
      "messages/s sent |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  int status = 0;
  for (const Pairing& pairing : pairings) {
    ScratchQueue scratch;
    if (!scratch.ok()) return 2;
    PairSide consumer{pairing.consumer, {}};
    if (pairing.sleeps) consumer.extra = {"--sleep-on-empty-ms", sleep};
    PairRun run;
    if (!RunPair(scratch, {"--n", n, "--idle-ms", idle, "--gap-ms", gap}, consumer,
                 {pairing.producer, {}}, kChildTimeoutMs, &run)) {
      std::fprintf(stderr, "%s producer, %s consumer: the run failed (%d, %d)\n", pairing.producer,
                   pairing.consumer, run.producer_code, run.consumer_code);
      status = 1;
      continue;
    }
    const Report& consumed = run.consumed;
    const std::vector<double>& returned = run.produced.List("returned_ns");
    const std::vector<double> after_us = DeliveryAfterUs(run);
    const Percentiles after = Summarise(after_us);
    const double sent_s = returned.size() > 1 ? (returned.back() - returned.front()) / 1e9 : 0;
    const double rate = sent_s > 0 ? static_cast<double>(returned.size() - 1) / sent_s : 0;
    const std::string on_empty = pairing.sleeps ? "sleeps " + sleep + " ms" : "calls again";
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", pairing.producer,
                pairing.consumer, on_empty.c_str(),
                Fixed(consumed.Get("idle_polls_per_s"), 0).c_str(),
                Fixed(consumed.Get("idle_cpu_percent"), 1).c_str(), Fixed(after.p50, 0).c_str(),
                Fixed(after.p99, 0).c_str(), Fixed(after.max, 0).c_str(),
                Fixed(consumed.Get("busy_polls"), 0).c_str(), Fixed(rate, 0).c_str());
  }
  std::printf(
      "\nA consumer of the fast pacing waits for the next publication inside an empty Dequeue "
      "(up to 10 ms), so it neither spins nor sees a message late; the classic consumer "
      "answers at once, and a caller that does not pause spins.\n");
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
  if (args.Has("rate")) return RunRate(args);
  return RunComparison(args);
}
