// The whole-process benchmark: a producer process and a consumer process
// pass N messages through a store, for several message sizes, and the
// program prints messages per second, MB/s and the latency of each call.
//
// The stores compared, each in the same run and in turn, round after round:
//   quorvel  the library through its C API, on a fresh queue folder;
//   classic  the same with QUORVEL_PACING=classic in both children (the
//            earlier pauses; it moves about 48 messages a second, so it gets
//            a count of its own, --classic-n);
//   sync     the same with QUORVEL_SYNC=1 in both children (each call waits
//            for the disk; --sync-n);
//   sqlite   SQLite used as a queue the usual way (sqlite_queue.h; Linux);
//   lmdb     LMDB used as a queue the usual way (lmdb_queue.h; Linux, when
//            the build found it);
//   floor    the bare system calls this store shape needs (floor_store.h);
//   plain    the same files without any lock: a straightforward store that
//            checks the floor is one;
//   floor-locked  the floor with its reader taking the lock for each look at
//            the writer's pointer, as it did before (not run by default).
// Every size and store runs --repeat times (5 by default), the stores in
// turn within each round; the summary gives the median rate with the lowest
// and highest beside it, and the median of the ratios taken within each
// round, so that a change of the machine's load between rounds does not skew
// them.
//
// The program runs itself again as the two children (--role produce and
// --role consume). Both open their side, say so with a file and wait for the
// parent's go, so the clock starts at the first Enqueue with both sides in
// place; it stops at the consumer's last delivered message. The children hand
// their figures back in report files.
//
// Usage: pipeline_bench [--n 20000] [--classic-n 200] [--sync-n 1000]
//                       [--sizes 100,4000,19934]
//                       [--stores quorvel,classic,sync,sqlite,lmdb,floor,plain]
//                       [--repeat 5] [--quick]
//        pipeline_bench --profile FOLDER --strace /usr/bin/strace [--n 100] [--sizes 100]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "floor_store.h"
#include "host/host.h"
#include "quorvel.h"
#ifdef QUORVEL_BENCH_SQLITE
#include "sqlite_queue.h"
#endif
#ifdef QUORVEL_BENCH_LMDB
#include "lmdb_queue.h"
#endif

namespace quorvel {
namespace bench {
namespace {

constexpr int kBarrierTimeoutMs = 120000;
// A consumer that has delivered nothing for this long gives up.
constexpr std::int64_t kStallNs = 60LL * 1000000000LL;
constexpr char kMarkPrefix[] = "/quorvel-bench-mark-";

// One side of one store, as the children drive it.
class Side {
 public:
  virtual ~Side() = default;
  virtual bool Open() = 0;
  virtual bool Append(const char* body, int length) = 0;
  // 0 delivered, -3 none waiting, -1 error.
  virtual int Take(char* body, int* length) = 0;
  virtual void Close() {}
  // Whether an empty answer should be followed by a yield before the next
  // try. The library pauses inside Dequeue already.
  virtual bool YieldWhenEmpty() const { return true; }
};

class QuorvelSide : public Side {
 public:
  QuorvelSide(std::string folder, int type) : folder_(std::move(folder)), type_(type) {}
  bool Open() override { return OpenQueue(folder_.c_str(), type_) == QUORVEL_OK; }
  bool Append(const char* body, int length) override {
    return Enqueue(body, length, 0, nullptr) == QUORVEL_OK;
  }
  int Take(char* body, int* length) override {
    char attachment[QUORVEL_ATTACH_NAME_SIZE];
    const int result = Dequeue(body, length, 1, attachment);
    return result == QUORVEL_OK || result == QUORVEL_NO_MESSAGE ? result : -1;
  }
  void Close() override { CloseQueue(type_); }
  bool YieldWhenEmpty() const override { return false; }

 private:
  std::string folder_;
  int type_;
};

#ifdef QUORVEL_BENCH_SQLITE
std::string SqlitePath(const std::string& root) { return root + "queue.db"; }

class SqliteQueueSide : public Side {
 public:
  explicit SqliteQueueSide(std::string path) : path_(std::move(path)) {}
  bool Open() override { return side_.Open(path_); }
  bool Append(const char* body, int length) override { return side_.Append(body, length); }
  int Take(char* body, int* length) override { return side_.Take(body, length); }

 private:
  std::string path_;
  SqliteSide side_;
};
#endif

#ifdef QUORVEL_BENCH_LMDB
std::string LmdbFolder(const std::string& root) { return root + "lmdb/"; }

class LmdbQueueSide : public Side {
 public:
  explicit LmdbQueueSide(std::string folder) : folder_(std::move(folder)) {}
  bool Open() override { return side_.Open(folder_); }
  bool Append(const char* body, int length) override { return side_.Append(body, length); }
  int Take(char* body, int* length) override { return side_.Take(body, length); }

 private:
  std::string folder_;
  LmdbSide side_;
};
#endif

// The floor and its two variants: `store` is "floor", "plain" or
// "floor-locked".
class FloorSide : public Side {
 public:
  FloorSide(std::string folder, bool producer, const std::string& store)
      : folder_(std::move(folder)),
        producer_(producer),
        lock_writes_(store != "plain"),
        lock_reads_(store == "floor-locked") {}
  bool Open() override {
    return producer_ ? producer_side_.Open(folder_, lock_writes_)
                     : consumer_side_.Open(folder_, lock_reads_);
  }
  bool Append(const char* body, int length) override { return producer_side_.Append(body, length); }
  int Take(char* body, int* length) override { return consumer_side_.Take(body, length); }

 private:
  std::string folder_;
  bool producer_;
  bool lock_writes_;
  bool lock_reads_;
  FloorProducer producer_side_;
  FloorConsumer consumer_side_;
};

// The library's stores: the same calls, with the settings of the variant in
// the children's environment.
bool IsLibrary(const std::string& store) {
  return store == "quorvel" || store == "classic" || store == "sync";
}

bool IsFloor(const std::string& store) {
  return store == "floor" || store == "plain" || store == "floor-locked";
}

std::unique_ptr<Side> MakeSide(const std::string& store, const std::string& folder, bool producer) {
  if (IsLibrary(store)) {
    return std::make_unique<QuorvelSide>(folder, producer ? QUORVEL_INPUT : QUORVEL_OUTPUT);
  }
#ifdef QUORVEL_BENCH_SQLITE
  if (store == "sqlite") return std::make_unique<SqliteQueueSide>(SqlitePath(folder));
#endif
#ifdef QUORVEL_BENCH_LMDB
  if (store == "lmdb") return std::make_unique<LmdbQueueSide>(LmdbFolder(folder));
#endif
  if (IsFloor(store)) return std::make_unique<FloorSide>(folder, producer, store);
  return nullptr;
}

// Gives the children started meanwhile the settings of `store` (the library
// reads them once, when it is loaded) and takes them away again at the end.
class StoreEnvironment {
 public:
  explicit StoreEnvironment(const std::string& store) {
    host::SetEnvironment("QUORVEL_PACING", store == "classic" ? "classic" : "");
    host::SetEnvironment("QUORVEL_SYNC", store == "sync" ? "1" : "");
  }
  ~StoreEnvironment() {
    host::SetEnvironment("QUORVEL_PACING", "");
    host::SetEnvironment("QUORVEL_SYNC", "");
  }
  StoreEnvironment(const StoreEnvironment&) = delete;
  StoreEnvironment& operator=(const StoreEnvironment&) = delete;
};

// A system call that strace shows with the text given, so that one call of
// the queue can be cut out of a trace: a status query of a path that does
// not exist.
void Mark(const std::string& what) { host::FileSize(kMarkPrefix + what); }

double ElapsedUs(std::int64_t from, std::int64_t to) {
  return static_cast<double>(to - from) / 1000.0;
}

// The children's common start: open, say ready, wait for go.
bool OpenAndWait(Side* side, const Args& args) {
  if (!side->Open()) {
    std::fprintf(stderr, "%s: cannot open the %s side\n", args.Text("store").c_str(),
                 args.Text("role").c_str());
    return false;
  }
  if (args.Has("ready")) CreateEmptyFile(args.Text("ready"));
  if (args.Has("go") && !WaitForFile(args.Text("go"), kBarrierTimeoutMs)) {
    std::fprintf(stderr, "no go from the parent\n");
    return false;
  }
  return true;
}

int RunProducer(const Args& args) {
  const int size = static_cast<int>(args.Number("size", 100));
  const long count = args.Number("n", 300);
  const bool mark = args.Has("mark");
  std::unique_ptr<Side> side = MakeSide(args.Text("store"), args.Text("dir"), true);
  if (side == nullptr || !OpenAndWait(side.get(), args)) return 2;

  std::vector<char> body(static_cast<std::size_t>(size));
  std::vector<double> latency;
  latency.reserve(static_cast<std::size_t>(count));
  long failures = 0;
  const std::int64_t first = host::NowNs();
  for (long i = 0; i < count; ++i) {
    FillBody(i, &body);
    // A message that was not stored is offered again, so that the consumer
    // still sees every sequence number; the failures are reported.
    for (;;) {
      if (mark) Mark("enqueue-begin-" + std::to_string(i) + ".");
      const std::int64_t before = host::NowNs();
      const bool stored = side->Append(body.data(), size);
      const std::int64_t after = host::NowNs();
      if (mark) Mark("enqueue-end-" + std::to_string(i) + ".");
      if (stored) {
        latency.push_back(ElapsedUs(before, after));
        break;
      }
      if (++failures > 100) {
        std::fprintf(stderr, "the producer gives up after %ld failed appends\n", failures);
        return 3;
      }
    }
  }
  const std::int64_t last = host::NowNs();
  side->Close();

  Report report;
  report.Set("first_ns", static_cast<double>(first));
  report.Set("last_ns", static_cast<double>(last));
  report.Set("rss_kb", static_cast<double>(host::PeakRssKb()));
  report.Set("failures", static_cast<double>(failures));
  report.SetList("latency_us", std::move(latency));
  return report.Save(args.Text("report")) ? 0 : 4;
}

int RunConsumer(const Args& args) {
  const int size = static_cast<int>(args.Number("size", 100));
  const long count = args.Number("n", 300);
  const bool mark = args.Has("mark");
  std::unique_ptr<Side> side = MakeSide(args.Text("store"), args.Text("dir"), false);
  if (side == nullptr || !OpenAndWait(side.get(), args)) return 2;

  std::vector<char> buffer(QUORVEL_BUFFER_SIZE);
  std::vector<double> latency;
  latency.reserve(static_cast<std::size_t>(count));
  long received = 0, polls = 0, errors = 0, mismatches = 0;
  double poll_us = 0, poll_max_us = 0;
  std::int64_t last_delivery = host::NowNs();
  long call = 0;
  while (received < count) {
    if (host::NowNs() - last_delivery > kStallNs) {
      std::fprintf(stderr, "the consumer got %ld of %ld messages and stalled\n", received, count);
      break;
    }
    int length = -1;
    if (mark) Mark("dequeue-begin-" + std::to_string(call));
    const std::int64_t before = host::NowNs();
    const int result = side->Take(buffer.data(), &length);
    const std::int64_t after = host::NowNs();
    if (mark) Mark("dequeue-end-" + std::to_string(call) + "-" + std::to_string(-result));
    ++call;
    if (result == 0) {
      if (length != size || SequenceOfBody(buffer.data(), length) != received) ++mismatches;
      ++received;
      latency.push_back(ElapsedUs(before, after));
      last_delivery = after;
    } else if (result == -3) {
      ++polls;
      poll_us += ElapsedUs(before, after);
      if (ElapsedUs(before, after) > poll_max_us) poll_max_us = ElapsedUs(before, after);
      if (side->YieldWhenEmpty()) std::this_thread::yield();
    } else {
      ++errors;
    }
  }
  if (mark) {
    // One more call with the queue drained, so that the trace holds an
    // empty answer even when every timed call found a message.
    int length = 0;
    Mark("dequeue-begin-" + std::to_string(call));
    const int result = side->Take(buffer.data(), &length);
    Mark("dequeue-end-" + std::to_string(call) + "-" + std::to_string(-result));
  }
  side->Close();

  Report report;
  report.Set("last_ns", static_cast<double>(last_delivery));
  report.Set("rss_kb", static_cast<double>(host::PeakRssKb()));
  report.Set("received", static_cast<double>(received));
  report.Set("polls", static_cast<double>(polls));
  report.Set("poll_mean_us", polls > 0 ? poll_us / static_cast<double>(polls) : 0);
  report.Set("poll_max_us", poll_max_us);
  report.Set("errors", static_cast<double>(errors));
  report.Set("mismatches", static_cast<double>(mismatches));
  report.SetList("latency_us", std::move(latency));
  if (!report.Save(args.Text("report"))) return 4;
  if (mismatches > 0) {
    std::fprintf(stderr, "%ld messages came out of order, short or altered\n", mismatches);
    return 5;
  }
  return received == count ? 0 : 6;
}

// What the parent gathers from one run of one store and size.
struct Run {
  std::string store;
  int round = 0;
  int size = 0;
  long count = 0;
  bool ok = false;
  double seconds = 0;
  Report producer;
  Report consumer;

  double MessagesPerSecond() const { return seconds > 0 ? count / seconds : 0; }
  double MegabytesPerSecond() const {
    return seconds > 0 ? static_cast<double>(count) * size / seconds / 1e6 : 0;
  }
};

// How a child is started: directly, or under a tracing tool.
using Launcher =
    std::function<host::Child(const std::string& role, const std::vector<std::string>& args)>;

host::Child LaunchDirectly(const std::string&, const std::vector<std::string>& args) {
  return StartSelf(args);
}

// Waits for a child's ready file; false when the child ends first or the
// wait runs out.
bool WaitReady(const std::string& path, const host::Child& child) {
  const std::int64_t deadline =
      host::NowNs() + static_cast<std::int64_t>(kBarrierTimeoutMs) * 1000000;
  while (!FileExists(path)) {
    if (child.id == 0 || host::Wait(child, 0) != -1000 || host::NowNs() > deadline) return false;
    host::SleepMs(1);
  }
  return true;
}

Run RunPipeline(const std::string& store, int size, long count, const Launcher& launch,
                const std::vector<std::string>& extra) {
  Run run;
  run.store = store;
  run.size = size;
  run.count = count;
  ScratchQueue scratch;
  if (!scratch.ok()) {
    std::fprintf(stderr, "cannot make a scratch folder\n");
    return run;
  }
  std::string folder = scratch.queue();
  if (store == "sqlite") {
    folder = scratch.root();
#ifdef QUORVEL_BENCH_SQLITE
    if (!CreateSqliteQueue(SqlitePath(folder))) return run;
#else
    return run;
#endif
  } else if (store == "lmdb") {
    folder = scratch.root();
#ifdef QUORVEL_BENCH_LMDB
    if (!host::MakeDirectory(LmdbFolder(folder)) || !CreateLmdbQueue(LmdbFolder(folder))) {
      return run;
    }
#else
    return run;
#endif
  } else if (IsFloor(store)) {
    folder = scratch.root();
    if (!CreateFloorStore(folder)) return run;
  }
  const std::string& root = scratch.root();
  const auto role_args = [&](const std::string& role) {
    std::vector<std::string> words = {"--role",   role,
                                      "--store",  store,
                                      "--dir",    folder,
                                      "--size",   std::to_string(size),
                                      "--n",      std::to_string(count),
                                      "--report", root + role + ".report",
                                      "--ready",  root + role + ".ready",
                                      "--go",     root + "go"};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  };
  // A library consumer on an empty folder creates the first file set; the
  // producer opens only after that, so the two openings never race.
  const int timeout_ms = 120000 + static_cast<int>(count) * 500;
  const StoreEnvironment environment(store);
  host::Child consumer = launch("consume", role_args("consume"));
  host::Child producer{};
  bool ready = WaitReady(root + "consume.ready", consumer);
  if (ready) {
    producer = launch("produce", role_args("produce"));
    ready = WaitReady(root + "produce.ready", producer);
  }
  if (ready) CreateEmptyFile(root + "go");
  if (!ready) {
    std::fprintf(stderr, "%s, %d bytes: a child did not get ready\n", store.c_str(), size);
    if (producer.id != 0) host::Kill(producer);
    if (consumer.id != 0) host::Kill(consumer);
  }
  const int produced = producer.id != 0 ? FinishChild(&producer, timeout_ms) : -1;
  const int consumed = FinishChild(&consumer, timeout_ms);
  if (!ready || produced != 0 || consumed != 0) {
    std::fprintf(stderr, "%s, %d bytes: producer exit %d, consumer exit %d\n", store.c_str(), size,
                 produced, consumed);
    return run;
  }
  if (!run.producer.Load(root + "produce.report") || !run.consumer.Load(root + "consume.report")) {
    return run;
  }
  run.seconds = (run.consumer.Get("last_ns") - run.producer.Get("first_ns")) / 1e9;
  run.ok = true;
  return run;
}

std::string Ms(double microseconds) { return Fixed(microseconds / 1000.0, 3); }

// The rate of `store` at `size` in `round`, or 0 when that run failed.
double RateOf(const std::vector<Run>& runs, const std::string& store, int size, int round) {
  for (const Run& run : runs) {
    if (run.store == store && run.size == size && run.round == round && run.ok) {
      return run.MessagesPerSecond();
    }
  }
  return 0;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Every run, in the order they were made.
void PrintRuns(const std::vector<Run>& runs) {
  std::printf("\n| size (bytes) | round | store | messages | seconds | msg/s | MB/s |\n");
  std::printf("|---:|---:|---|---:|---:|---:|---:|\n");
  for (const Run& run : runs) {
    if (!run.ok) {
      std::printf("| %d | %d | %s | %ld | failed | | |\n", run.size, run.round + 1,
                  run.store.c_str(), run.count);
      continue;
    }
    std::printf("| %d | %d | %s | %ld | %s | %s | %s |\n", run.size, run.round + 1,
                run.store.c_str(), run.count, Fixed(run.seconds, 3).c_str(),
                Fixed(run.MessagesPerSecond(), 1).c_str(),
                Fixed(run.MegabytesPerSecond(), 3).c_str());
  }
}

// Per size and store: the median rate over the rounds with the lowest and
// highest beside it, and the medians of the ratios to the library (fast
// pacing), to SQLite, to LMDB and to the floor, each ratio taken between two
// runs of the same round, with its lowest and highest too.
void PrintSummary(const std::vector<Run>& runs, const std::vector<long>& sizes,
                  const std::vector<std::string>& stores, int rounds) {
  const char* others[] = {"quorvel", "sqlite", "lmdb", "floor"};
  constexpr int kOthers = sizeof others / sizeof others[0];
  std::printf(
      "\n| size (bytes) | store | median msg/s | lowest–highest | median MB/s | x quorvel | "
      "x sqlite | x lmdb | x floor | x floor lowest–highest |\n");
  std::printf("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  const auto span = [](std::vector<double> values, int digits) {
    if (values.empty()) return std::string();
    std::sort(values.begin(), values.end());
    return Fixed(values.front(), digits) + "–" + Fixed(values.back(), digits);
  };
  for (long size_long : sizes) {
    const int size = static_cast<int>(size_long);
    for (const std::string& store : stores) {
      std::vector<double> rates;
      std::vector<double> versus[kOthers];
      for (int round = 0; round < rounds; ++round) {
        const double rate = RateOf(runs, store, size, round);
        if (rate <= 0) continue;
        rates.push_back(rate);
        for (int k = 0; k < kOthers; ++k) {
          const double other = RateOf(runs, others[k], size, round);
          if (other > 0 && store != others[k]) versus[k].push_back(rate / other);
        }
      }
      if (rates.empty()) {
        std::printf("| %d | %s | failed | | | | | | | |\n", size, store.c_str());
        continue;
      }
      const double rate = Median(rates);
      std::string ratio[kOthers];
      for (int k = 0; k < kOthers; ++k) {
        if (!versus[k].empty()) ratio[k] = Fixed(Median(versus[k]), 3);
      }
      std::printf("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", size, store.c_str(),
                  Fixed(rate, 0).c_str(), span(rates, 0).c_str(),
                  Fixed(rate * size / 1e6, 2).c_str(), ratio[0].c_str(), ratio[1].c_str(),
                  ratio[2].c_str(), ratio[3].c_str(), span(versus[3], 3).c_str());
    }
  }
}

void PrintLatency(const std::vector<Run>& runs) {
  std::printf(
      "\n| size (bytes) | store | enqueue p50 | p99 | max | mean | dequeue p50 | p99 | "
      "max | mean | empty polls | poll mean | producer done | producer RSS | "
      "consumer RSS |\n");
  std::printf("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Run& run : runs) {
    if (!run.ok || run.round != 0) continue;
    const Percentiles enqueue = Summarise(run.producer.List("latency_us"));
    const Percentiles dequeue = Summarise(run.consumer.List("latency_us"));
    // When the producer finished, in seconds after the start: against the
    // consumer's end it shows which side set the pace.
    const double producer_done = (run.producer.Get("last_ns") - run.producer.Get("first_ns")) / 1e9;
    std::printf(
        "| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %.0f | %s | %s s | %.0f kB | %.0f kB "
        "|\n",
        run.size, run.store.c_str(), Ms(enqueue.p50).c_str(), Ms(enqueue.p99).c_str(),
        Ms(enqueue.max).c_str(), Ms(enqueue.mean).c_str(), Ms(dequeue.p50).c_str(),
        Ms(dequeue.p99).c_str(), Ms(dequeue.max).c_str(), Ms(dequeue.mean).c_str(),
        run.consumer.Get("polls"), Ms(run.consumer.Get("poll_mean_us")).c_str(),
        Fixed(producer_done, 3).c_str(), run.producer.Get("rss_kb"), run.consumer.Get("rss_kb"));
  }
  std::printf(
      "\nLatencies in milliseconds per call (the first round), measured inside the producer "
      "and consumer processes; dequeue figures are for calls that delivered a message, empty polls "
      "are the calls that found none.\n");
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> words;
  std::stringstream stream(text);
  std::string word;
  while (std::getline(stream, word, ',')) {
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

std::string DefaultStores() {
  std::string stores = "quorvel,classic,sync";
#ifdef QUORVEL_BENCH_SQLITE
  stores += ",sqlite";
#endif
#ifdef QUORVEL_BENCH_LMDB
  stores += ",lmdb";
#endif
  return stores + ",floor,plain";
}

int RunComparison(const Args& args) {
  const bool quick = args.Has("quick");
  const long count = args.Number("n", quick ? 50 : 20000);
  const long classic_count = args.Number("classic-n", quick ? 5 : 200);
  const long sync_count = args.Number("sync-n", quick ? 5 : 1000);
  const int rounds = static_cast<int>(args.Number("repeat", quick ? 1 : 5));
  const std::vector<long> sizes = args.Numbers("sizes", {100, 4000, 19934});
  const std::vector<std::string> stores = Split(args.Text("stores", DefaultStores()));

  std::printf(
      "Pipeline: one producer process, one consumer process; N = %ld (%ld with the classic "
      "pacing, %ld with QUORVEL_SYNC=1); %d round(s); %u cores.\n",
      count, classic_count, sync_count, rounds, std::thread::hardware_concurrency());
  std::vector<Run> runs;
  bool all_ok = true;
  for (long size : sizes) {
    for (int round = 0; round < rounds; ++round) {
      for (const std::string& store : stores) {
        const long n = store == "classic" ? classic_count : store == "sync" ? sync_count : count;
        std::fprintf(stderr, "round %d: %s with %ld messages of %ld bytes...\n", round + 1,
                     store.c_str(), n, size);
        runs.push_back(RunPipeline(store, static_cast<int>(size), n, LaunchDirectly, {}));
        runs.back().round = round;
        all_ok = all_ok && runs.back().ok;
      }
    }
  }
  PrintRuns(runs);
  PrintSummary(runs, sizes, stores, rounds);
  PrintLatency(runs);
  std::fflush(stdout);
  return all_ok ? 0 : 1;
}

std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The word of a mark line: the text after the mark prefix up to the closing
// quote, or "" when the line is no mark.
std::string MarkWord(const std::string& line) {
  const std::size_t at = line.find(kMarkPrefix);
  if (at == std::string::npos) return "";
  const std::size_t from = at + sizeof kMarkPrefix - 1;
  const std::size_t quote = line.find('"', from);
  return line.substr(from, quote == std::string::npos ? std::string::npos : quote - from);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The trace lines of one marked call, the marks left out: the segments run
// from a mark starting with `begin` to the next mark; the first segment
// whose end mark starts with `end` and ends with `result` is taken, after
// skipping `skip` such segments.
std::string CutSegment(const std::string& trace, const std::string& begin, const std::string& end,
                       const std::string& result, int skip) {
  std::istringstream lines(trace);
  std::string line;
  std::string segment;
  bool inside = false;
  while (std::getline(lines, line)) {
    const std::string word = MarkWord(line);
    if (word.empty()) {
      if (inside) segment += line + "\n";
      continue;
    }
    if (StartsWith(word, begin)) {
      inside = true;
      segment.clear();
      continue;
    }
    if (inside && StartsWith(word, end) && EndsWith(word, result) && skip-- <= 0) return segment;
    inside = false;
  }
  return "(no such call in the trace)\n";
}

// Runs the library's pipeline under strace twice: once counting the system
// calls of each child (-c -w: wall time per call kind), once tracing every
// call with its time (-tt -T) so that one Enqueue and one Dequeue can be
// shown in full. Only the children's main threads are traced; the archive
// worker of the consumer runs on a thread of its own.
int RunProfile(const Args& args) {
  const std::string folder = args.Text("profile");
  const std::string strace = args.Text("strace", "/usr/bin/strace");
  const long count = args.Number("n", 100);
  const int size = static_cast<int>(args.Numbers("sizes", {100}).front());
  if (!FileExists(strace)) {
    std::fprintf(stderr, "strace not found at %s (give --strace PATH)\n", strace.c_str());
    return 1;
  }
  host::MakeDirectory(folder);
  const auto under_strace = [&](const std::vector<std::string>& options) {
    return [&, options](const std::string& role, const std::vector<std::string>& child_args) {
      std::vector<std::string> words = options;
      words.push_back("-o");
      words.push_back(folder + "/" + role + (options[0] == "-c" ? "-summary.txt" : "-trace.txt"));
      words.push_back(host::ExecutablePath());
      words.insert(words.end(), child_args.begin(), child_args.end());
      return host::Spawn(strace, words, /*quiet=*/true);
    };
  };
  const Run counted = RunPipeline("quorvel", size, count, under_strace({"-c", "-w"}), {});
  const Run traced = RunPipeline("quorvel", size, count, under_strace({"-tt", "-T"}), {"--mark"});
  if (!counted.ok || !traced.ok) {
    std::fprintf(stderr, "a profiled run failed\n");
    return 1;
  }
  std::printf("Profile: %ld messages of %d bytes through the library, each child under strace.\n",
              count, size);
  std::printf("\n### Producer, strace -c -w (wall time per system call kind, %ld Enqueues)\n\n",
              count);
  std::printf("%s", ReadText(folder + "/produce-summary.txt").c_str());
  std::printf(
      "\n### Consumer, strace -c -w (main thread, %ld delivering Dequeues and %.0f empty "
      "polls)\n\n",
      count, counted.consumer.Get("polls"));
  std::printf("%s", ReadText(folder + "/consume-summary.txt").c_str());
  const int middle = static_cast<int>(count / 2);
  const std::string producer_trace = ReadText(folder + "/produce-trace.txt");
  const std::string consumer_trace = ReadText(folder + "/consume-trace.txt");
  std::printf("\n### One Enqueue (message %d), strace -tt -T\n\n", middle);
  const std::string message = std::to_string(middle) + ".";
  std::printf(
      "%s", CutSegment(producer_trace, "enqueue-begin-" + message, "enqueue-end-" + message, "", 0)
                .c_str());
  // End marks read "dequeue-end-<call>-<minus the result>": "-0" delivered,
  // "-3" found nothing.
  std::printf("\n### One delivering Dequeue (message %d), strace -tt -T\n\n", middle);
  std::printf("%s",
              CutSegment(consumer_trace, "dequeue-begin-", "dequeue-end-", "-0", middle).c_str());
  std::printf("\n### One empty Dequeue (no message waiting), strace -tt -T\n\n");
  std::printf("%s", CutSegment(consumer_trace, "dequeue-begin-", "dequeue-end-", "-3", 0).c_str());
  std::fflush(stdout);
  return 0;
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
  if (args.Has("profile")) return RunProfile(args);
  return RunComparison(args);
}
