// Running the quorvel tool from a test: the real executable started as a
// child process, its output read back from files. Shared by the tool's
// end-to-end tests and those of the operator's commands; it works the same
// under wine.
#ifndef QUORVEL_TESTS_TOOL_RUN_H_
#define QUORVEL_TESTS_TOOL_RUN_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "support/helper_process.h"

namespace quorvel {
namespace test {

struct ToolOutput {
  int code = -1;
  std::string out;      // line ends as LF
  std::string err;      // line ends as LF
  std::string raw_out;  // the bytes as written
};

// The tool's executable, found from this test program's own location (the
// build puts both in one tree), which also holds under wine. Empty when the
// build has no tool.
inline std::string ToolExecutable() {
#ifdef QUORVEL_TOOL_RELATIVE
  const std::string self = host::ExecutablePath();
  const std::size_t cut = self.find_last_of("/\\");
  std::string relative = QUORVEL_TOOL_RELATIVE;
  for (char& c : relative) {
    if (c == '/') c = platform::PathSeparator();
  }
  return self.substr(0, cut + 1) + relative;
#else
  return "";
#endif
}

// Windows' text mode writes each line end as CR LF; expectations are
// written with LF alone. Elsewhere the bytes stay as written, so that a CR
// the tool writes itself still shows.
inline std::string WithLf(std::string text) {
  if (platform::PathSeparator() != '\\') return text;
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

// Runs the tool with `args` and `input` on its standard input and waits for
// it; the limit only guards against a hang (the demo under wine takes long).
inline ToolOutput Tool(const std::vector<std::string>& args, const std::string& input = "",
                       int timeout_ms = 120000) {
  ToolOutput run;
  const std::string folder = host::MakeTempDirectory("quorvel-op-io-");
  EXPECT_FALSE(folder.empty());
  host::Redirect redirect;
  redirect.input = folder + "in.txt";
  redirect.output = folder + "out.txt";
  redirect.error = folder + "err.txt";
  EXPECT_TRUE(WriteFileBytes(redirect.input, input));
  host::Child child = host::Spawn(ToolExecutable(), args, redirect);
  EXPECT_NE(child.id, 0) << "cannot start " << ToolExecutable();
  if (child.id == 0) return run;
  run.code = host::Wait(child, timeout_ms);
  if (run.code == -1000) {
    host::Kill(child);
    host::Wait(child, 5000);
  }
  host::Release(&child);
  run.raw_out = ReadFileBytes(redirect.output);
  run.out = WithLf(run.raw_out);
  run.err = WithLf(ReadFileBytes(redirect.error));
  host::RemoveTree(folder);
  return run;
}

// A tool process left running (a consumer with --follow, a sender), with its
// output in a file the test can look at while it runs.
class RunningTool {
 public:
  explicit RunningTool(const std::vector<std::string>& args)
      : folder_(host::MakeTempDirectory("quorvel-op-run-")) {
    host::Redirect redirect;
    redirect.output = folder_ + "out.txt";
    redirect.error = folder_ + "err.txt";
    child_ = host::Spawn(ToolExecutable(), args, redirect);
  }
  ~RunningTool() {
    Stop();
    host::RemoveTree(folder_);
  }
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  bool started() const { return child_.id != 0; }
  // What it has written to standard output so far.
  std::string Output() const {
    return host::FileSize(folder_ + "out.txt") > 0 ? ReadFileBytes(folder_ + "out.txt") : "";
  }
  // Waits until its output holds `text`; false when it ended or took too long.
  bool WaitForOutput(const std::string& text, int timeout_ms = kPatienceMs) {
    const std::int64_t deadline = host::NowNs() + std::int64_t{timeout_ms} * 1000000;
    while (Output().find(text) == std::string::npos) {
      if (host::NowNs() > deadline || host::Wait(child_, 0) != -1000) return false;
      host::SleepMs(20);
    }
    return true;
  }
  // Ends it at once, as a kill does.
  void Stop() {
    if (child_.id == 0) return;
    host::Kill(child_);
    host::Wait(child_, 10000);
    host::Release(&child_);
    child_ = host::Child();
  }

 private:
  std::string folder_;
  host::Child child_;
};

}  // namespace test
}  // namespace quorvel

#endif  // QUORVEL_TESTS_TOOL_RUN_H_
