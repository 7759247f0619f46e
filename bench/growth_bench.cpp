// Growth: how the cost of the queue's calls changes with the number of file
// sets in the queue folder.
//
// For each count K of file sets (default 1, 10, 100 and 1000):
//   1. K file sets wait for the reader, written by hand in the store's
//      formats, one 100-byte message each; the last is the writer's current
//      set. A producer process opens the input side and stores M messages;
//      then a consumer process opens the output side and takes all K + M.
//      Each call is timed inside its process; the consumer's calls that
//      found no message are the ones that moved the reader to the next set.
//      Both processes report their peak resident set size.
//   2. K file sets the reader has left, plus its current one: one archive
//      worker pass (CQueueWorker::ArchivePass on a CFileQueue of its own, in
//      this process) moves all of them into the Archive folder; the pass is
//      timed, and so is a second pass that finds nothing to move.
//
// Usage: growth_bench [--sets 1,10,100,1000] [--messages 50] [--quick]
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "quorvel.h"
#include "store/formats.h"
#include "worker/queue_worker.h"

namespace quorvel {
namespace bench {
namespace {

constexpr int kBodySize = 100;

bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

std::string Record(std::int64_t sequence) {
  std::vector<char> body(kBodySize);
  FillBody(sequence, &body);
  return store::FormatDataHeader("MN", kBodySize, "") + std::string(body.begin(), body.end()) +
         "\r\n";
}

std::string PtrRecord(std::int64_t offset, int flag) {
  return store::FormatOffset(static_cast<long>(offset)) + store::FormatFlag(flag);
}

// Writes `sets` file sets of one message each into the queue folder `root`,
// numbered with today's date and sequences 0000 on; every set but the last
// is finished (flag 1), the last is the writer's current one. With
// `reader_left` the reader has been through all of them: each set has its
// PTROUT file (finished but for the last) and NOOUT.DAT names the last.
bool WriteFileSets(const std::string& root, int sets, bool reader_left) {
  const std::string today = store::FormatDate(platform::Current().Today());
  std::string last;
  for (int i = 0; i < sets; ++i) {
    const std::string file_no = store::MakeFileNo(today, i);
    const std::string record = Record(i);
    const int flag = i + 1 < sets ? 1 : 0;
    const std::int64_t end = static_cast<std::int64_t>(record.size());
    if (!WriteBytes(store::DataPath(root, file_no), record) ||
        !WriteBytes(store::PtrPath(root, store::kInSide, file_no), PtrRecord(end, flag))) {
      return false;
    }
    if (reader_left &&
        !WriteBytes(store::PtrPath(root, store::kOutSide, file_no), PtrRecord(end, flag))) {
      return false;
    }
    last = file_no;
  }
  if (!WriteBytes(store::FileNoPath(root, store::kInSide), last)) return false;
  return !reader_left || WriteBytes(store::FileNoPath(root, store::kOutSide), last);
}

double UsSince(std::int64_t start) { return static_cast<double>(host::NowNs() - start) / 1000.0; }

int RunProducer(const Args& args) {
  const long count = args.Number("n", 50);
  const std::string root = args.Text("dir");
  Report report;
  std::int64_t start = host::NowNs();
  if (OpenQueue(root.c_str(), QUORVEL_INPUT) != QUORVEL_OK) return 2;
  report.Set("open_us", UsSince(start));
  std::vector<double> latency;
  std::vector<char> body(kBodySize);
  // The messages continue the numbering of those already waiting.
  const long first = args.Number("first", 0);
  for (long i = 0; i < count; ++i) {
    FillBody(first + i, &body);
    start = host::NowNs();
    if (Enqueue(body.data(), kBodySize, 0, nullptr) != QUORVEL_OK) return 3;
    latency.push_back(UsSince(start));
  }
  CloseQueue(QUORVEL_INPUT);
  report.Set("rss_kb", static_cast<double>(host::PeakRssKb()));
  report.SetList("enqueue_us", std::move(latency));
  return report.Save(args.Text("report")) ? 0 : 4;
}

int RunConsumer(const Args& args) {
  const long count = args.Number("n", 50);
  const std::string root = args.Text("dir");
  Report report;
  std::int64_t start = host::NowNs();
  if (OpenQueue(root.c_str(), QUORVEL_OUTPUT) != QUORVEL_OK) return 2;
  report.Set("open_us", UsSince(start));
  std::vector<double> delivered, empty;
  std::vector<char> buffer(QUORVEL_BUFFER_SIZE);
  char attachment[QUORVEL_ATTACH_NAME_SIZE];
  long received = 0, mismatches = 0, errors = 0;
  const std::int64_t drain_start = host::NowNs();
  while (received < count && errors < 100) {
    int length = 0;
    start = host::NowNs();
    const int result = Dequeue(buffer.data(), &length, 1, attachment);
    const double took = UsSince(start);
    if (result == QUORVEL_OK) {
      if (length != kBodySize || SequenceOfBody(buffer.data(), length) != received) ++mismatches;
      ++received;
      delivered.push_back(took);
    } else if (result == QUORVEL_NO_MESSAGE) {
      empty.push_back(took);
      // Every set here is finished or holds all it will get, so a run of
      // empty answers means the reader is stuck.
      if (empty.size() > static_cast<std::size_t>(count) * 2 + 10) break;
    } else {
      ++errors;
    }
  }
  report.Set("drain_us", UsSince(drain_start));
  CloseQueue(QUORVEL_OUTPUT);
  report.Set("rss_kb", static_cast<double>(host::PeakRssKb()));
  report.Set("errors", static_cast<double>(errors));
  report.SetList("delivered_us", std::move(delivered));
  report.SetList("empty_us", std::move(empty));
  if (!report.Save(args.Text("report"))) return 4;
  if (mismatches > 0 || received != count) {
    std::fprintf(stderr, "consumer: %ld of %ld messages, %ld out of order\n", received, count,
                 mismatches);
    return 5;
  }
  return 0;
}

struct CallRow {
  int sets = 0;
  bool ok = false;
  Report producer;
  Report consumer;
};

CallRow MeasureCalls(int sets, long messages) {
  CallRow row;
  row.sets = sets;
  ScratchQueue scratch;
  if (!scratch.ok() || !WriteFileSets(scratch.queue(), sets, false)) return row;
  const std::string& root = scratch.root();
  const int timeout_ms = 120000 + (sets + static_cast<int>(messages)) * 200;
  const int produced =
      RunSelf({"--role", "produce", "--dir", scratch.queue(), "--n", std::to_string(messages),
               "--first", std::to_string(sets), "--report", root + "produce.report"},
              timeout_ms);
  const int consumed =
      produced != 0
          ? -1
          : RunSelf({"--role", "consume", "--dir", scratch.queue(), "--n",
                     std::to_string(sets + messages), "--report", root + "consume.report"},
                    timeout_ms);
  if (produced != 0 || consumed != 0) {
    std::fprintf(stderr, "%d sets: producer exit %d, consumer exit %d\n", sets, produced, consumed);
    return row;
  }
  row.ok = row.producer.Load(root + "produce.report") && row.consumer.Load(root + "consume.report");
  return row;
}

struct ArchiveRow {
  int sets = 0;
  bool ok = false;
  double first_pass_us = 0;
  double second_pass_us = 0;
  std::size_t archived = 0;
};

// The archive worker's pass over `sets` left file sets and the reader's
// current one, run on a CFileQueue that is set up by hand and never opened,
// so that no thread of its own runs beside the timed pass.
ArchiveRow MeasureArchivePass(int sets) {
  ArchiveRow row;
  row.sets = sets;
  ScratchQueue scratch;
  if (!scratch.ok() || !WriteFileSets(scratch.queue(), sets + 1, true)) return row;
  CFileQueue queue;
  queue.m_strRootDir = scratch.queue();
  queue.m_strArchiveDir = store::ArchiveDir(scratch.queue());
  queue.m_strAttachDir = store::AttachmentDir(scratch.queue());
  CQueueWorker worker(&queue);
  std::int64_t start = host::NowNs();
  worker.ArchivePass();
  row.first_pass_us = UsSince(start);
  start = host::NowNs();
  worker.ArchivePass();
  row.second_pass_us = UsSince(start);
  row.archived = platform::Current().FindFiles(queue.m_strArchiveDir + "*").size();
  row.ok = row.archived == static_cast<std::size_t>(sets) * 3;
  if (!row.ok) {
    std::fprintf(stderr, "%d sets: %zu files archived, expected %d\n", sets, row.archived,
                 sets * 3);
  }
  return row;
}

std::string Ms(double microseconds) { return Fixed(microseconds / 1000.0, 3); }

int RunGrowth(const Args& args) {
  const bool quick = args.Has("quick");
  const std::vector<long> counts =
      args.Numbers("sets", quick ? std::vector<long>{1, 10} : std::vector<long>{1, 10, 100, 1000});
  const long messages = args.Number("messages", quick ? 5 : 50);
  bool all_ok = true;

  std::vector<CallRow> calls;
  for (long sets : counts) {
    std::fprintf(stderr, "calls with %ld file sets waiting...\n", sets);
    calls.push_back(MeasureCalls(static_cast<int>(sets), messages));
    all_ok = all_ok && calls.back().ok;
  }
  std::printf(
      "Growth: K file sets of one 100-byte message each wait for the reader; the "
      "producer stores %ld more, then the consumer takes all K + %ld.\n",
      messages, messages);
  std::printf(
      "\n| sets | producer open | enqueue p50 | p99 | max | consumer open | "
      "delivering dequeue p50 | p99 | max | moving dequeue mean | p99 | max | "
      "drain total | producer RSS | consumer RSS |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const CallRow& row : calls) {
    if (!row.ok) {
      std::printf("| %d | failed |||||||||||||\n", row.sets);
      continue;
    }
    const Percentiles enqueue = Summarise(row.producer.List("enqueue_us"));
    const Percentiles delivered = Summarise(row.consumer.List("delivered_us"));
    const Percentiles moving = Summarise(row.consumer.List("empty_us"));
    // With one set there is nothing to move to.
    const auto or_dash = [&moving](double value) {
      return moving.count == 0 ? std::string("-") : Ms(value);
    };
    std::printf(
        "| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s s | %.0f kB | "
        "%.0f kB |\n",
        row.sets, Ms(row.producer.Get("open_us")).c_str(), Ms(enqueue.p50).c_str(),
        Ms(enqueue.p99).c_str(), Ms(enqueue.max).c_str(), Ms(row.consumer.Get("open_us")).c_str(),
        Ms(delivered.p50).c_str(), Ms(delivered.p99).c_str(), Ms(delivered.max).c_str(),
        or_dash(moving.mean).c_str(), or_dash(moving.p99).c_str(), or_dash(moving.max).c_str(),
        Fixed(row.consumer.Get("drain_us") / 1e6, 2).c_str(), row.producer.Get("rss_kb"),
        row.consumer.Get("rss_kb"));
  }
  std::printf(
      "\nTimes in milliseconds per call. A moving dequeue is a call that found the "
      "reader at the end of a finished set and moved it to the next one (it answers "
      "\"no message\").\n");

  std::vector<ArchiveRow> passes;
  for (long sets : counts) {
    std::fprintf(stderr, "archive pass over %ld left file sets...\n", sets);
    passes.push_back(MeasureArchivePass(static_cast<int>(sets)));
    all_ok = all_ok && passes.back().ok;
  }
  std::printf(
      "\n| sets left | files moved | archive pass | per set | next pass (nothing to "
      "move) |\n");
  std::printf("|---:|---:|---:|---:|---:|\n");
  for (const ArchiveRow& row : passes) {
    std::printf("| %d | %zu | %s ms | %s ms | %s ms |\n", row.sets, row.archived,
                Ms(row.first_pass_us).c_str(), Ms(row.first_pass_us / row.sets).c_str(),
                Ms(row.second_pass_us).c_str());
  }
  std::fflush(stdout);
  return all_ok ? 0 : 1;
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
  return RunGrowth(args);
}
