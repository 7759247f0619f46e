// Test support: helper processes, scratch queue folders and file bytes.
//
// Process tests run this same test binary again as a helper (a lock holder,
// a producer, a consumer). A helper is a function registered by name:
//
//   QUORVEL_HELPER(hold_lock)(const std::vector<std::string>& args) {
//     ...
//     return 0;  // the helper process's exit code
//   }
//
//   host::Child child = test::StartHelper("hold_lock", {name, ready});
//   ASSERT_TRUE(test::WaitForFile(ready, &child));
//
// The processes signal each other by creating files (Signal, WaitForFile),
// which works the same on every system and leaves a trace when it goes wrong.
#ifndef QUORVEL_TESTS_SUPPORT_HELPER_PROCESS_H_
#define QUORVEL_TESTS_SUPPORT_HELPER_PROCESS_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "host/host.h"

namespace quorvel {
namespace test {

using HelperMain = int (*)(const std::vector<std::string>& args);

// Registers a helper; QUORVEL_HELPER does this before main runs.
bool RegisterHelper(const char* name, HelperMain helper);
// Runs the helper `name` (the test main does this for "--helper NAME ARGS...").
// An unknown name returns 2 after saying so on standard error.
int RunHelper(const std::string& name, const std::vector<std::string>& args);

#define QUORVEL_HELPER(name)                                             \
  static int QuorvelHelper_##name(const std::vector<std::string>& args); \
  [[maybe_unused]] static const bool quorvel_helper_registered_##name =  \
      ::quorvel::test::RegisterHelper(#name, &QuorvelHelper_##name);     \
  static int QuorvelHelper_##name

// Starts this test program as the helper `name` with `args`. A child whose
// id is 0 did not start. `quiet` sends its standard output nowhere.
host::Child StartHelper(const std::string& name, const std::vector<std::string>& args,
                        bool quiet = false);

// How long WaitForFile waits by default. It is a safety limit against a hung
// test, not a measure of anything; nothing should come close to it.
constexpr int kPatienceMs = 60000;

// Waits until `path` exists. Gives up with false after `timeout_ms`, or as
// soon as `child` (when given) has ended without creating the file.
bool WaitForFile(const std::string& path, const host::Child* child = nullptr,
                 int timeout_ms = kPatienceMs);
// Creates the empty file `path`, to wake whoever waits for it.
bool Signal(const std::string& path);

// A path of the build machine as this test program sees it. The Windows
// builds are made on Linux and run under wine, where the build machine's
// root is drive Z:.
std::string BuildMachinePath(const std::string& path);

// Lower-case letters and digits, different on every call and in every process.
std::string RandomTag(std::size_t length);

// The whole content of a file. A file that cannot be read fails the current
// test and reads as empty; check for existence first where that is expected.
std::string ReadFileBytes(const std::string& path);
// Replaces the content of a file; failure fails the current test.
bool WriteFileBytes(const std::string& path, const std::string& bytes);

// What a program that ignores the queue's sharing rules may do to a file
// the queue keeps open: delete it, move it away (to path + ".away"), or put
// a copy of it in its place.
enum class FileChange { Delete, MoveAway, Replace };
// Makes the change; false when the system refused it, as Windows does for a
// file that is open without delete sharing.
bool ChangeUnderneath(const std::string& path, FileChange change);

// A fresh queue folder under the system's temporary folder, removed with
// everything in it (the POSIX lock file included) at the end.
// The folder exists with its Attachment and Archive subfolders. Its name ends
// in a random four-character tag, because the queue names its lock after the
// last four characters of its folder, and tests running in parallel must not
// share a lock.
class TempQueueDir {
 public:
  TempQueueDir();
  ~TempQueueDir();
  TempQueueDir(const TempQueueDir&) = delete;
  TempQueueDir& operator=(const TempQueueDir&) = delete;

  // The queue folder, with a trailing separator.
  const std::string& path() const { return path_; }
  // A file (or folder, without a trailing separator) inside the queue folder.
  std::string File(const std::string& name) const { return path_ + name; }
  // The subfolders, with a trailing separator.
  std::string Attachment() const;
  std::string Archive() const;
  // The four characters at the end of the folder's name.
  const std::string& tag() const { return tag_; }

 private:
  std::string root_;
  std::string path_;
  std::string tag_;
};

// A test fixture with one TempQueueDir, `dir_`.
class QueueDirTest : public ::testing::Test {
 protected:
  TempQueueDir dir_;
};

}  // namespace test
}  // namespace quorvel

#endif  // QUORVEL_TESTS_SUPPORT_HELPER_PROCESS_H_
