// The library's console lines in real processes: a producer whose standard
// output is a pipe that nobody reads neither stops the consumer nor (on
// POSIX) itself; a pipe whose reader has gone does not kill the producer;
// QUORVEL_CONSOLE, set in a child's environment, sends the lines to standard
// output, to standard error or nowhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "support/helper_process.h"

namespace quorvel {
namespace {

// A producer that stores `count` messages "m0", "m1", ..., each followed by
// a requested rollover, once the file `go` exists (empty: at once), and
// creates the file `done` at the end. Args: folder, count, go, done.
QUORVEL_HELPER(console_producer)(const std::vector<std::string>& args) {
  const std::string& go = args.at(2);
  if (!go.empty() && !test::WaitForFile(go)) return 4;
  CFileQueue queue;
  if (queue.Open(args.at(0), 0) != 0) return 3;
  const int count = std::stoi(args.at(1));
  for (int i = 0; i < count; ++i) {
    const std::string body = "m" + std::to_string(i);
    if (queue.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr) != 0) return 5;
    if (queue.Enqueue(nullptr, 0, 1, nullptr) != 0) return 6;
  }
  queue.Close(0);
  test::Signal(args.at(3));
  return 0;
}

host::Child StartProducer(const std::string& folder, int count, const std::string& go,
                          const std::string& done, const host::Redirect& redirect) {
  return host::Spawn(host::ExecutablePath(),
                     {"--helper", "console_producer", folder, std::to_string(count), go, done},
                     redirect);
}

// On Windows a console write to a full pipe waits for its reader, as every
// write to a pipe there does; it happens outside the lock all the same.
bool FullPipeMayHoldUpTheProducer() { return platform::PathSeparator() == '\\'; }

class ConsoleTest : public test::QueueDirTest {};

// Far more rollovers than the pipe holds lines for. The consumer, in this
// process, keeps taking messages all along; on POSIX the producer also runs
// to its end, its lines that do not fit being dropped.
TEST_F(ConsoleTest, UnreadOutputPipeStopsNeitherTheConsumerNorTheProducer) {
  constexpr int kCount = 150;
  host::Redirect redirect;
  redirect.output_pipe = true;
  host::Child producer = StartProducer(dir_.path(), kCount, "", dir_.File("done"), redirect);
  ASSERT_NE(producer.id, 0);

  CFileQueue reader;
  ASSERT_EQ(reader.Open(dir_.path(), 1), 0);
  std::vector<char> buffer(20001);
  char name[128];
  int received = 0;
  bool in_order = true;
  bool producer_done = false;
  std::int64_t last_progress = host::NowNs();
  const std::int64_t deadline = host::NowNs() + std::int64_t{test::kPatienceMs} * 1000000;
  while (received < kCount && host::NowNs() < deadline) {
    int length = 0;
    const int result = reader.Dequeue(buffer.data(), &length, 1, name);
    if (result == 0) {
      in_order = in_order && std::string(buffer.data(), length) == "m" + std::to_string(received);
      ++received;
      last_progress = host::NowNs();
      continue;
    }
    ASSERT_EQ(result, -3);
    producer_done = producer_done || host::Wait(producer, 0) != -1000;
    // A producer held up in its own console write publishes nothing more;
    // two quiet seconds with the producer alive show it.
    if (!producer_done && host::NowNs() - last_progress > std::int64_t{2000} * 1000000) break;
    host::SleepMs(1);
  }
  EXPECT_TRUE(in_order);
  // The consumer got something past what the pipe can hold lines for (about
  // 40 rollovers in 4 KiB), however the producer fared.
  EXPECT_GT(received, 50);
  if (received < kCount) {
    EXPECT_TRUE(FullPipeMayHoldUpTheProducer()) << "received " << received;
    host::Kill(producer);
  } else {
    EXPECT_EQ(host::Wait(producer, test::kPatienceMs), 0);
  }
  host::Wait(producer, test::kPatienceMs);
  host::Release(&producer);
  reader.Close(1);
}

// A write to a pipe whose reader has gone raises SIGPIPE on POSIX, which
// ends a process that does not handle it. The producer must run on.
TEST_F(ConsoleTest, ClosedOutputPipeDoesNotKillTheProducer) {
  constexpr int kCount = 10;
  host::Redirect redirect;
  redirect.output_pipe = true;
  host::Child producer =
      StartProducer(dir_.path(), kCount, dir_.File("go"), dir_.File("done"), redirect);
  ASSERT_NE(producer.id, 0);
  host::ClosePipe(&producer);
  ASSERT_TRUE(test::Signal(dir_.File("go")));
  EXPECT_EQ(host::Wait(producer, test::kPatienceMs), 0);
  host::Release(&producer);
  EXPECT_TRUE(platform::Default().PathExists(dir_.File("done")));
}

// QUORVEL_CONSOLE in the child's environment, read when the library loads.
TEST_F(ConsoleTest, ConsoleSettingRoutesTheLines) {
  struct Case {
    const char* value;  // null: not set
    bool to_stdout;
    bool to_stderr;
  };
  const Case cases[] = {
      {nullptr, true, false}, {"stdout", true, false}, {"stderr", false, true},
      {"off", false, false},  {"bogus", true, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    const std::string folder = dir_.File("q" + std::to_string(index) + "-" + dir_.tag());
    const std::string sep(1, platform::PathSeparator());
    ASSERT_TRUE(host::MakeDirectory(folder));
    ASSERT_TRUE(host::MakeDirectory(folder + sep + "Attachment"));
    ASSERT_TRUE(host::MakeDirectory(folder + sep + "Archive"));
    host::Redirect redirect;
    redirect.output = dir_.File("out" + std::to_string(index));
    redirect.error = dir_.File("err" + std::to_string(index));
    if (c.value != nullptr) {
      redirect.environment.push_back(std::string("QUORVEL_CONSOLE=") + c.value);
    } else {
      // Unset for the child even when the test runner has it set.
      redirect.environment.push_back("QUORVEL_CONSOLE=");
    }
    host::Child producer = StartProducer(folder + sep, 1, "", dir_.File("done"), redirect);
    ASSERT_NE(producer.id, 0);
    EXPECT_EQ(host::Wait(producer, test::kPatienceMs), 0);
    host::Release(&producer);

    // The rollover's last line ends with the new file number (and a line
    // end, which a Windows stream in text mode writes as CR CR LF).
    const std::string line_end = test::ReadFileBytes(folder + sep + "NOIN.DAT");
    const std::string out = test::ReadFileBytes(redirect.output);
    const std::string err = test::ReadFileBytes(redirect.error);
    EXPECT_EQ(out.find(line_end) != std::string::npos, c.to_stdout) << out;
    EXPECT_EQ(err.find(line_end) != std::string::npos, c.to_stderr) << err;
    if (!c.to_stdout) {
      EXPECT_EQ(out, "");
    }
    ++index;
  }
}

}  // namespace
}  // namespace quorvel
