// A host program that ends while a side is still open: returning from main,
// calling exit() or ExitProcess, or unloading the library first. The process
// must end promptly every time; in particular its end must never wait for
// the archive worker, which the system may already have stopped. The hang
// this guards against was intermittent, so every way of ending is tried
// many times, each in a real process that loads the shared library the way
// a host program does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "quorvel.h"
#include "support/helper_process.h"

namespace quorvel {
namespace {

using OpenFunction = int(QUORVEL_CALL*)(const char*, int);
using EnqueueFunction = int(QUORVEL_CALL*)(const char*, int, int, const char*);
using DequeueFunction = int(QUORVEL_CALL*)(char*, int*, int, char*);

// How long a child may take to end. A child that is still there after this
// has hung; the limit only keeps the suite from hanging with it.
constexpr int kEndPatienceMs = 60000;
// Runs of each side and way of ending.
constexpr int kRuns = 6;

std::string LibraryPath() { return test::BuildMachinePath(QUORVEL_SHARED_LIBRARY); }

// Loads the library, opens one side, moves one message through it, waits
// past the worker's first pass into its pause, and ends as `how` says:
//   return  return from main with the side open
//   exit    exit() with the side open
//   end     the system's own end of the process (ExitProcess on Windows)
//   unload  unload the library with the side open, wait longer than the
//           worker's pause, then return from main
// Args: library, dir, side, how.
QUORVEL_HELPER(end_with_side_open)(const std::vector<std::string>& args) {
  if (args.size() != 4) return 2;
  const std::string& dir = args[1];
  const int side = std::atoi(args[2].c_str());
  const std::string& how = args[3];
  host::Library library = host::LoadSharedLibrary(args[0]);
  if (library.handle == 0) return 3;
  auto open_queue = reinterpret_cast<OpenFunction>(host::LibrarySymbol(library, "OpenQueue"));
  auto enqueue = reinterpret_cast<EnqueueFunction>(host::LibrarySymbol(library, "Enqueue"));
  auto dequeue = reinterpret_cast<DequeueFunction>(host::LibrarySymbol(library, "Dequeue"));
  if (open_queue == nullptr || enqueue == nullptr || dequeue == nullptr) return 4;
  if (open_queue(dir.c_str(), side) != QUORVEL_OK) return 5;
  if (side == QUORVEL_INPUT) {
    if (enqueue("hello", 5, 0, nullptr) != QUORVEL_OK) return 6;
  } else {
    std::vector<char> body(20001);
    char attachment[64] = {};
    int length = 0;
    dequeue(body.data(), &length, 1, attachment);
  }
  host::SleepMs(700);
  if (how == "exit") std::exit(0);
  if (how == "end") host::EndProcess(0);
  if (how == "unload") {
    host::UnloadSharedLibrary(&library);
    host::SleepMs(1500);
  }
  return 0;
}

class EndWithSideOpenTest : public ::testing::TestWithParam<const char*> {};

TEST_P(EndWithSideOpenTest, ProcessEndsEveryTime) {
  const std::string how = GetParam();
  struct Run {
    std::unique_ptr<test::TempQueueDir> dir;
    int side;
    host::Child child;
  };
  std::vector<Run> runs;
  for (int side : {QUORVEL_INPUT, QUORVEL_OUTPUT}) {
    for (int i = 0; i < kRuns; ++i) {
      Run run{std::make_unique<test::TempQueueDir>(), side, {}};
      run.child = test::StartHelper("end_with_side_open",
                                    {LibraryPath(), run.dir->path(), std::to_string(side), how},
                                    /*quiet=*/true);
      ASSERT_NE(run.child.id, 0);
      runs.push_back(std::move(run));
    }
  }
  // One limit for all of them, which run at the same time.
  const std::int64_t deadline = host::NowNs() + std::int64_t{kEndPatienceMs} * 1000000;
  for (Run& run : runs) {
    const std::int64_t left_ms = (deadline - host::NowNs()) / 1000000;
    const int code = host::Wait(run.child, left_ms > 0 ? static_cast<int>(left_ms) : 0);
    if (code == -1000) {
      host::Kill(run.child);
      host::Wait(run.child, kEndPatienceMs);
      ADD_FAILURE() << "a process that ended by '" << how << "' with side " << run.side
                    << " open never terminated";
    } else {
      EXPECT_EQ(code, 0) << "ended by '" << how << "' with side " << run.side << " open";
    }
    host::Release(&run.child);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, EndWithSideOpenTest,
                         ::testing::Values("return", "exit", "end", "unload"));

}  // namespace
}  // namespace quorvel
