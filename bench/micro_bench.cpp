// Micro-benchmarks of the pure pieces of the queue: the store formats and
// the sorted directory listing. They show that none of them matters beside
// the 10 ms pauses of a call, and how the listing grows with the folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "store/formats.h"

namespace quorvel {
namespace bench {
namespace {

void BM_FormatDataHeader(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(store::FormatDataHeader("MA", 19934, "attachment-file.txt"));
  }
}
BENCHMARK(BM_FormatDataHeader);

void BM_FormatPtrRecord(benchmark::State& state) {
  long offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store::FormatOffset(offset) + store::FormatFlag(0));
    offset = (offset + 166) % 1400000;
  }
}
BENCHMARK(BM_FormatPtrRecord);

void BM_ParseDecimal(benchmark::State& state) {
  const std::string text = "   1399934 0";
  for (auto _ : state) {
    benchmark::DoNotOptimize(store::ParseDecimal(text.data(), 10));
  }
}
BENCHMARK(BM_ParseDecimal);

void BM_CompareNoCase(benchmark::State& state) {
  const std::string a = "PTRIN202612220417.DAT";
  const std::string b = "ptrin202612220418.dat";
  for (auto _ : state) {
    benchmark::DoNotOptimize(store::CompareNoCase(a, b));
  }
}
BENCHMARK(BM_CompareNoCase);

void BM_NextFileNo(benchmark::State& state) {
  const platform::Date today{2026, 12, 22};
  std::string file_no = "202612220000";
  for (auto _ : state) {
    file_no = store::NextFileNo(file_no, today);
    if (file_no.compare(8, 4, "9000") == 0) file_no = "202612220000";
    benchmark::DoNotOptimize(file_no);
  }
}
BENCHMARK(BM_NextFileNo);

std::vector<std::string> PtrInNames(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back(std::string(store::kInPtrPrefix) + store::MakeFileNo("20261222", i) + ".DAT");
  }
  return names;
}

// Sorting a shuffled listing of N names, as the worker and the reader's
// rollover do after every directory search.
void BM_SortFileList(benchmark::State& state) {
  std::vector<std::string> names = PtrInNames(static_cast<int>(state.range(0)));
  std::mt19937 generator(7);
  std::shuffle(names.begin(), names.end(), generator);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> list = names;
    state.ResumeTiming();
    CFileQueue::SortFileList(list);
    benchmark::DoNotOptimize(list.data());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SortFileList)->Arg(10)->Arg(100)->Arg(1000)->Complexity(benchmark::oNLogN);

// The directory search and sort of ListFiles in a queue folder holding N
// PTRIN files (and as many DATA files, which the pattern must pass over).
void BM_ListFiles(benchmark::State& state) {
  ScratchQueue scratch;
  const int count = static_cast<int>(state.range(0));
  for (const std::string& name : PtrInNames(count)) {
    std::ofstream(scratch.queue() + name) << "         0 0";
    std::ofstream(scratch.queue() + "DATA" + name.substr(5)) << "";
  }
  CFileQueue queue;
  queue.m_strRootDir = scratch.queue();
  std::vector<std::string> list;
  for (auto _ : state) {
    benchmark::DoNotOptimize(queue.ListFiles(store::kInPtrPattern, list));
  }
  if (static_cast<int>(list.size()) != count) state.SkipWithError("the listing missed files");
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ListFiles)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench
}  // namespace quorvel

BENCHMARK_MAIN();
