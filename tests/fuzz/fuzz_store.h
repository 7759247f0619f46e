// What the fuzz targets share: one scratch queue folder per process, the
// testing platform (so that the store's 10 ms pauses are only counted), and
// an endpoint object whose lock exists, set up once and reused by every input.
#ifndef QUORVEL_TESTS_FUZZ_FUZZ_STORE_H_
#define QUORVEL_TESTS_FUZZ_FUZZ_STORE_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "host/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "store/formats.h"
#include "support/platform/testing_platform.h"
#include "support/queue_fields.h"

namespace quorvel {
namespace fuzz {

// Stops the run with a message: libFuzzer records the input that did it.
#define QUORVEL_FUZZ_CHECK(condition)                                                    \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

inline void WriteBytes(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  WriteBytes(path, bytes.data(), bytes.size());
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Store {
 public:
  static Store& Get() {
    static Store store;
    return store;
  }

  const std::string& dir() const { return dir_; }
  CFileQueue& queue() { return queue_; }
  platform::TestingPlatform& os() { return os_; }
  // The file number every input's files are named with.
  const std::string& file_no() const { return file_no_; }

  // Forgets the calls the wrapper has recorded, and closes every handle.
  void Reset() {
    os_.ResetCounts();
    for (FileHandle* handle : {&test::Fields(queue_).hInNo, &test::Fields(queue_).hInPtr,
                               &test::Fields(queue_).hInData, &test::Fields(queue_).hOutNo,
                               &test::Fields(queue_).hOutPtr, &test::Fields(queue_).hOutData}) {
      queue_.CloseFile(*handle);
    }
  }

 private:
  Store() : file_no_("202001010000") {
    platform::Install(&os_);
    const std::string root = host::MakeTempDirectory("quorvel-fuzz-");
    // The lock is named after the folder's last four characters.
    dir_ = root + "queue-fuzz" + platform::PathSeparator();
    if (root.empty() || !host::MakeDirectory(dir_)) {
      std::fprintf(stderr, "cannot make a scratch queue folder\n");
      std::abort();
    }
    host::MakeDirectory(store::AttachmentDir(dir_));
    host::MakeDirectory(store::ArchiveDir(dir_));
    test::Fields(queue_).strRootDir = dir_;
    test::Fields(queue_).strArchiveDir = store::ArchiveDir(dir_);
    test::Fields(queue_).strAttachDir = store::AttachmentDir(dir_);
    if (queue_.CreateQueueMutex() != 0) {
      std::fprintf(stderr, "cannot make the queue's lock\n");
      std::abort();
    }
  }

  platform::TestingPlatform os_;
  std::string dir_;
  std::string file_no_;
  CFileQueue queue_;
};

}  // namespace fuzz
}  // namespace quorvel

#endif  // QUORVEL_TESTS_FUZZ_FUZZ_STORE_H_
