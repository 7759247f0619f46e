// What the consumer-side tests share: the bytes of the store's files written
// out by hand (so that a test states the exact layout it expects instead of
// asking the library's own formatting), a fixture with a scratch queue folder
// under a testing platform pinned to 14 March 2005, and small helpers to open
// the two sides and take messages out.
#ifndef QUORVEL_TESTS_CONSUMER_STORE_H_
#define QUORVEL_TESTS_CONSUMER_STORE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"
#include "support/queue_fields.h"
#include "support/store_bytes.h"

namespace quorvel {
namespace test {

// The day every test's clock shows.
constexpr platform::Date kPinnedDay{2005, 3, 14};

// The file number of the pinned day's file set `sequence`.
inline std::string FileNo(int sequence) {
  std::string digits = std::to_string(sequence);
  return "20050314" + std::string(4 - digits.size(), '0') + digits;
}

// A queue side that is closed when it goes out of scope, so that no test
// leaves a handle open on its folder (Windows could not remove it) or a
// worker running.
class Endpoint : public CFileQueue {
 public:
  ~Endpoint() override { Close(1); }
};

// One Dequeue's outcome.
struct Taken {
  int rc = 0;
  std::string body;
  std::string attachment;
};

class StoreTest : public QueueDirTest {
 protected:
  StoreTest() { os_->PinToday(kPinnedDay); }

  std::string Path(const std::string& name) const { return dir_.File(name); }
  void Put(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(WriteFileBytes(Path(name), bytes));
  }
  // Adds bytes at the end of a file, leaving what is there untouched (the
  // library may hold the file open meanwhile).
  void Append(const std::string& name, const std::string& bytes) {
    std::ofstream out(Path(name), std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ASSERT_TRUE(static_cast<bool>(out)) << "cannot append to " << name;
  }
  std::string Get(const std::string& name) { return ReadFileBytes(Path(name)); }
  bool Has(const std::string& name) { return platform::Default().PathExists(Path(name)); }
  void Remove(const std::string& name) { ASSERT_TRUE(host::RemoveFile(Path(name))); }
  std::string Archived(const std::string& name) { return ReadFileBytes(dir_.Archive() + name); }
  bool HasArchived(const std::string& name) {
    return platform::Default().PathExists(dir_.Archive() + name);
  }

  static std::string PtrIn(int sequence) { return "PTRIN" + FileNo(sequence) + ".DAT"; }
  static std::string PtrOut(int sequence) { return "PTROUT" + FileNo(sequence) + ".DAT"; }
  static std::string Data(int sequence) { return "DATA" + FileNo(sequence) + ".DAT"; }

  // Two file sets of one message each in `dir`: set 0 finished by the
  // writer, set 1 its current one, and the reader at the end of set 0.
  static void PutReaderAtEndOfFinishedSet(const TempQueueDir& dir) {
    const auto put = [&](const std::string& name, const std::string& bytes) {
      ASSERT_TRUE(WriteFileBytes(dir.File(name), bytes));
    };
    put(Data(0), DataRecord("a"));
    put(PtrIn(0), PtrRecord(67, 1));
    put(Data(1), DataRecord("b"));
    put(PtrIn(1), PtrRecord(67, 0));
    put("NOIN.DAT", FileNo(1));
    put("NOOUT.DAT", FileNo(0));
    put(PtrOut(0), PtrRecord(67, 0));
  }

  // A file set as the writer leaves it: the records in DATA, the PTRIN
  // offset at their end with the writer's flag.
  void MakeSet(int sequence, const std::vector<std::string>& records, int flag) {
    std::string data;
    for (const std::string& record : records) data += record;
    Put(Data(sequence), data);
    Put(PtrIn(sequence), PtrRecord(static_cast<long>(data.size()), flag));
  }
  void SetWriter(int sequence) { Put("NOIN.DAT", FileNo(sequence)); }
  void SetReader(int sequence, long offset, int flag = 0) {
    Put("NOOUT.DAT", FileNo(sequence));
    Put(PtrOut(sequence), PtrRecord(offset, flag));
  }

  // Opens the output side the way Open does, but without its archive
  // worker, so that a test sees the reader's files stay where the reader
  // leaves them.
  int OpenReader(CFileQueue& queue) {
    test::Fields(queue).strRootDir = dir_.path();
    test::Fields(queue).strArchiveDir = dir_.Archive();
    test::Fields(queue).strAttachDir = dir_.Attachment();
    return queue.InitOutQueue();
  }

  static Taken Take(CFileQueue& queue, int commit) {
    std::vector<char> buffer(20000, '\x7f');
    char attachment[55];
    std::fill(attachment, attachment + sizeof attachment, '\x7f');
    int length = -12345;
    Taken taken;
    taken.rc = queue.Dequeue(buffer.data(), &length, commit, attachment);
    if (taken.rc == 0) {
      taken.body.assign(buffer.data(), static_cast<std::size_t>(length));
      taken.attachment = std::string(attachment, std::find(attachment, attachment + 55, '\0'));
    }
    return taken;
  }

  // Takes one message from `queue`, consuming it, and expects `body`.
  static void ExpectNext(CFileQueue& queue, const std::string& body) {
    const Taken taken = Take(queue, 1);
    ASSERT_EQ(taken.rc, 0) << "expected " << body;
    EXPECT_EQ(taken.body, body);
  }

  // The names in a folder, sorted, without the POSIX lock file.
  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names = platform::Default().FindFiles(folder + "*");
    names.erase(std::remove(names.begin(), names.end(), platform::kLockFileName), names.end());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Every file of the queue folder and of its Archive folder with its bytes.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> files;
    for (const std::string& name : Names(dir_.path())) {
      if (!host::IsDirectory(Path(name))) files[name] = Get(name);
    }
    for (const std::string& name : Names(dir_.Archive())) files["Archive/" + name] = Archived(name);
    return files;
  }

  // Declared after the folder and before any queue a test fixture adds, so
  // that queues close before the platform goes and the platform goes before
  // the folder.
  platform::ScopedTestingPlatform os_;
};

}  // namespace test
}  // namespace quorvel

#endif  // QUORVEL_TESTS_CONSUMER_STORE_H_
