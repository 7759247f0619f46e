/*
 * Runs named functions in further processes of the test program, and handles the files and folders
 * that tests share with them. Helpers enter a map before main; StartHelper launches the same
 * executable with `--helper` and a name, and RunHelper looks that name up in the new process. The
 * two sides coordinate through files that one creates and the other polls for in WaitForFile.
 */
#include "support/helper_process.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "platform/platform.h"

namespace quorvel {
namespace test {
namespace {

// The map is a local static because registrations run while other source files initialize their
// statics, in no fixed order. A map at namespace scope might not be constructed when the first one
// arrives.
std::map<std::string, HelperMain>& Helpers() {
  static std::map<std::string, HelperMain> helpers;
  return helpers;
}

}  // namespace

bool RegisterHelper(const char* name, HelperMain helper) {
  // All test files share one program, so a second helper of a name would
  // silently replace the first one and run in its place.
  if (!Helpers().emplace(name, helper).second) {
    std::fprintf(stderr, "two helpers are named '%s'\n", name);
    std::abort();
  }
  return true;
}

int RunHelper(const std::string& name, const std::vector<std::string>& args) {
  auto it = Helpers().find(name);
  if (it == Helpers().end()) {
    std::fprintf(stderr, "no helper named '%s'\n", name.c_str());
    return 2;
  }
  return it->second(args);
}

host::Child StartHelper(const std::string& name, const std::vector<std::string>& args, bool quiet) {
  // For a helper `hold_lock` with arguments `a` and `b` the words are `--helper hold_lock a b`.
  std::vector<std::string> words{"--helper", name};
  words.insert(words.end(), args.begin(), args.end());
  return host::Spawn(host::ExecutablePath(), words, quiet);
}

bool WaitForFile(const std::string& path, const host::Child* child, int timeout_ms) {
  // The cast comes before the multiplication: 60000 ms is 60000000000 ns, too much for a 32-bit
  // int.
  std::int64_t deadline = host::NowNs() + static_cast<std::int64_t>(timeout_ms) * 1000000;
  for (;;) {
    if (platform::Default().PathExists(path)) return true;
    // A helper that has ended will not signal any more; say so at once
    // instead of waiting out the limit.
    if (child != nullptr && host::Wait(*child, 0) != -1000) {
      // The child may have created the file after the look above and then ended, so look once
      // more.
      return platform::Default().PathExists(path);
    }
    if (host::NowNs() >= deadline) return false;
    host::SleepMs(2);
  }
}

bool Signal(const std::string& path) { return WriteFileBytes(path, ""); }

// With a backslash separator `/tmp/a` becomes `Z:/tmp/a`; a path without a leading slash stays as
// it is.
std::string BuildMachinePath(const std::string& path) {
  if (platform::PathSeparator() == '\\' && !path.empty() && path[0] == '/') return "Z:" + path;
  return path;
}

std::string RandomTag(std::size_t length) {
  static std::mutex mutex;
  // The clock and the process id make the tags differ between processes
  // even where random_device is not random (as with some MinGW runtimes).
  static std::mt19937_64 generator([] {
    std::random_device device;
    std::seed_seq seed{static_cast<std::uint64_t>(host::NowNs()),
                       static_cast<std::uint64_t>(host::ProcessId()),
                       static_cast<std::uint64_t>(device())};
    return std::mt19937_64(seed);
  }());
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The generator is shared, and drawing from it changes its state, so threads must take turns.
  std::lock_guard<std::mutex> guard(mutex);
  std::string tag;
  for (std::size_t i = 0; i < length; ++i) tag += kAlphabet[generator() % (sizeof kAlphabet - 1)];
  return tag;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return std::string();
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing writes out what is still buffered, so the check below also catches a failure that
  // shows up only then.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
  return static_cast<bool>(out);
}

bool ChangeUnderneath(const std::string& path, FileChange change) {
  switch (change) {
    case FileChange::Delete:
      return std::remove(path.c_str()) == 0;
    case FileChange::MoveAway:
      return std::rename(path.c_str(), (path + ".away").c_str()) == 0;
    case FileChange::Replace: {
      const std::string copy = path + ".new";
      // The copy is complete before the rename puts it in place, so the path never names a
      // half-written file.
      if (!WriteFileBytes(copy, ReadFileBytes(path))) return false;
      return std::rename(copy.c_str(), path.c_str()) == 0;
    }
  }
  return false;
}

TempQueueDir::TempQueueDir() : tag_(RandomTag(4)) {
  const char separator = platform::PathSeparator();
  root_ = host::MakeTempDirectory("quorvel-test-");
  if (root_.empty()) {
    ADD_FAILURE() << "cannot make a temporary folder";
    return;
  }
  // `root_` is joined as it is, so it has to end in a separator already. The tag `k3x9` gives a
  // folder `queue-k3x9`.
  path_ = root_ + "queue-" + tag_ + separator;
  if (!host::MakeDirectory(path_) || !host::MakeDirectory(Attachment()) ||
      !host::MakeDirectory(Archive())) {
    ADD_FAILURE() << "cannot make the queue folder " << path_;
  }
}

TempQueueDir::~TempQueueDir() {
  // An empty root means that no folder was made, so there is nothing to remove.
  if (!root_.empty()) host::RemoveTree(root_);
}

std::string TempQueueDir::Attachment() const {
  return path_ + "Attachment" + platform::PathSeparator();
}

std::string TempQueueDir::Archive() const { return path_ + "Archive" + platform::PathSeparator(); }

}  // namespace test
}  // namespace quorvel
